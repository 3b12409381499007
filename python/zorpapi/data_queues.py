"""External data queues: named queues of byte strings shared by every process of the instance."""

from __future__ import annotations

import ctypes
import math
import threading
import time
from datetime import datetime, timedelta, timezone
from typing import Iterator

from . import _library as lib
from .errors import INTERRUPTED, QUEUE_EMPTY, QueueEmpty, QueueError, encoded, queue_error

MAX_ELEMENT = 65472  # bytes of one element
_DATA_TOO_LONG, _BAD_NAME, _SYSTEM_FAILURE = 2, 5, 12
_WAIT_LIMIT_MS = 0xFFFFFFFF  # the longest single timed wait; longer ones wait again


class _Outputs(threading.local):
    """The output arguments of a pull, one set per thread, made once and reused."""

    def __init__(self) -> None:
        self.far = ctypes.c_uint32()
        self.length = ctypes.c_uint16()
        self.stamp = lib.QueueTimestamp()
        self.reservation = ctypes.c_uint64()
        self.refs = (ctypes.byref(self.far), ctypes.byref(self.length), ctypes.byref(self.stamp))
        self.reservation_ref = ctypes.byref(self.reservation)


_outputs = _Outputs()
_zones: dict[int, timezone] = {}


def _datetime(stamp: bytes) -> datetime:
    s = lib.QueueTimestamp.from_buffer_copy(stamp)
    zone = _zones.get(s.timezone)
    if zone is None:
        zone = _zones.setdefault(s.timezone, timezone(timedelta(minutes=s.timezone)))
    return datetime(s.year, s.month, s.day, s.hours, s.minutes, s.seconds, s.hundredths * 10000, tzinfo=zone)


class Element:
    """A pulled element: its bytes and when it was added.

    ``data`` is the element's bytes; ``timestamp`` the time of its add as an aware ``datetime``
    (local time, with the offset from UTC that the adding process had; the library keeps
    hundredths of a second).  An element unpacks as ``data, timestamp = queue.get()``.
    """

    __slots__ = ("data", "_stamp")

    def __init__(self, data: bytes, stamp: bytes) -> None:
        self.data = data
        self._stamp = stamp

    @property
    def timestamp(self) -> datetime:
        return _datetime(self._stamp)

    def __iter__(self) -> Iterator:
        yield self.data
        yield self.timestamp

    def __repr__(self) -> str:
        return f"{type(self).__name__}(data={self.data!r}, timestamp={self.timestamp.isoformat()})"


class ReservedElement(Element):
    """An element taken with a reservation (see ``Queue.reserve``); ``reservation`` is its ID."""

    __slots__ = ("reservation",)

    def __init__(self, data: bytes, stamp: bytes, reservation: int) -> None:
        super().__init__(data, stamp)
        self.reservation = reservation


def _interrupted() -> None:
    """A wait ended by a signal: runs Python's handlers, so that KeyboardInterrupt (or whatever a
    handler raises) propagates; when no handler raises, the caller waits again."""
    lib.PyErr_CheckSignals()


_ZPQUEUEPULL, _ZpFarToPointer, _DosFreeSeg, _string_at = lib.ZPQUEUEPULL, lib.ZpFarToPointer, lib.DosFreeSeg, ctypes.string_at


def _copied(outputs: _Outputs) -> tuple[bytes, bytes]:
    """The pulled element's bytes and stamp, copied out of the segment and the outputs."""
    length = outputs.length.value
    data = _string_at(_ZpFarToPointer(outputs.far.value), length) if length else b""
    return data, bytes(outputs.stamp)


def _taken(outputs: _Outputs) -> Element:
    """The pulled element, copied out, its segment freed."""
    far = outputs.far.value
    length = outputs.length.value
    element = Element(_string_at(_ZpFarToPointer(far), length) if length else b"", bytes(outputs.stamp))
    _DosFreeSeg(far >> 16)
    return element


class Queue:
    """A named queue of the instance: a created queue, ``"SESSION"`` (the caller's session queue) or
    a session-form name.  Making a Queue object does not create the queue (see ``create``).

    Attributes:
        name: the queue's name (for a created queue, as registered: upper-cased).
        created: True when ``create`` made the queue (False for a Queue made by name, and for an
            existing queue that ``create(..., exist_ok=True)`` returned).
        name_taken: True when ``create`` was asked for a name that another queue had, and made
            this queue under a generated name instead.
    """

    def __init__(self, name: str, *, created: bool = False, name_taken: bool = False) -> None:
        self.name = name
        self.created = created
        self.name_taken = name_taken
        self._name = encoded(name, QueueError, _BAD_NAME, "queue name")

    def __repr__(self) -> str:
        return f"Queue({self.name!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Queue) and self._name == other._name

    def __hash__(self) -> int:
        return hash(self._name)

    def _call(self, call: str) -> str:
        return f"{call} {self.name}"

    def put(self, data: bytes, *, lifo: bool = False) -> None:
        """Adds a copy of ``data`` (any bytes-like object, 0 to 65,472 bytes) at the end of the queue,
        or at its front with ``lifo=True``.  Raises QueueError (code 2 for data too long)."""
        if not isinstance(data, bytes):
            data = bytes(data)
        if len(data) > 0xFFFF:  # beyond what the length argument holds: the library's own code
            raise QueueError(_DATA_TOO_LONG, self._call("ZPQUEUEADD"))
        code = lib.ZPQUEUEADD(self._name, data, len(data), 1 if lifo else 0)
        if code:
            raise queue_error(code, self._call("ZPQUEUEADD"))

    def _pull(self, wait: bool) -> Element:
        # The path of every element: the library's functions bound once, no call that it can spare.
        outputs = _outputs
        far, length, stamp = outputs.refs
        flag = 1 if wait else 0
        code = _ZPQUEUEPULL(self._name, far, length, stamp, flag)
        while code == INTERRUPTED:
            _interrupted()
            code = _ZPQUEUEPULL(self._name, far, length, stamp, flag)
        if code:
            raise queue_error(code, self._call("ZPQUEUEPULL"))
        return _taken(outputs)

    def _pull_timed(self, timeout: float) -> Element:
        outputs = _outputs
        far, length, stamp = outputs.refs
        deadline = time.monotonic() + timeout
        milliseconds = math.ceil(timeout * 1000)
        while True:
            code = lib.ZPQUEUEPULLTIMED(self._name, far, length, stamp, min(milliseconds, _WAIT_LIMIT_MS))
            left = deadline - time.monotonic()
            if code == INTERRUPTED:
                _interrupted()
            elif not (code == QUEUE_EMPTY and milliseconds > _WAIT_LIMIT_MS):
                break
            if left <= 0:
                code = QUEUE_EMPTY
                break
            milliseconds = math.ceil(left * 1000)
        if code:
            raise queue_error(code, self._call("ZPQUEUEPULLTIMED"))
        return _taken(outputs)

    def get(self, timeout: float | None = None) -> Element:
        """Takes the first element, waiting for one: for ever (``timeout=None``) or at most ``timeout``
        seconds, after which QueueEmpty is raised (0 does not wait).  Waiting pullers are served one
        at a time, in turn.  A signal whose Python handler raises ends the wait with that exception
        (KeyboardInterrupt for Ctrl-C), the element staying queued and the place in line given up;
        after a handler that returns, the wait goes on."""
        if timeout is None:
            return self._pull(True)
        if timeout < 0:
            raise ValueError("timeout must be a number of seconds of at least 0")
        return self._pull_timed(timeout)

    def get_nowait(self) -> Element:
        """Takes the first element at once, even while other pullers wait in line; QueueEmpty when
        there is none."""
        return self._pull(False)

    def __iter__(self) -> Iterator[Element]:
        """Pulls without waiting until the queue is empty."""
        return self.iter(wait=False)

    def iter(self, wait: bool = True, timeout: float | None = None) -> Iterator[Element]:
        """Pulls element after element: with ``wait``, waiting for each (for ever, or until no element
        came within ``timeout`` seconds); without, until the queue is empty."""
        try:
            while True:
                yield self.get(timeout) if wait else self._pull(False)
        except QueueEmpty:
            return

    def reserve(self, *, wait: bool = True) -> "Reservation":
        """A reserving pull as a context manager::

            with queue.reserve() as element:
                handle(element.data)

        Entering takes the first element (waiting for one, or raising QueueEmpty when ``wait`` is
        False and the queue is empty); the element stays reserved by this process meanwhile.  When
        the block ends normally the element is acknowledged (gone for good); when it raises, the
        element goes back to the front of the queue (same reservation ID and time stamp) and the
        exception propagates.  Should the process die inside the block, the element goes back to
        the queue's front as well."""
        return Reservation(self, wait)

    def __len__(self) -> int:
        """The number of elements in the queue (reserved ones not counted)."""
        count = ctypes.c_uint32()
        code = lib.ZPQUEUEQUERY(self._name, ctypes.byref(count))
        if code:
            raise queue_error(code, self._call("ZPQUEUEQUERY"))
        return count.value

    def __bool__(self) -> bool:
        return True  # a Queue object is never false, whatever its length

    def clear(self) -> int:
        """Discards every element now in the queue: how many there were."""
        removed = 0
        for _ in self:
            removed += 1
        return removed

    def delete(self) -> None:
        """Deletes the created queue with its elements (QueueError 10 while pullers wait on it)."""
        code = lib.ZPQUEUEDELETE(self._name)
        if code:
            raise queue_error(code, self._call("ZPQUEUEDELETE"))


class Reservation:
    """The context manager of ``Queue.reserve``; entering gives a ``ReservedElement``."""

    _ACKNOWLEDGE, _GIVE_BACK = 0, 2

    def __init__(self, queue: Queue, wait: bool) -> None:
        self.queue = queue
        self.wait = wait
        self.element: ReservedElement | None = None
        self._selector = 0

    def __enter__(self) -> ReservedElement:
        if self.element is not None:
            raise RuntimeError("a reservation is entered only once")
        outputs = _outputs
        far, length, stamp = outputs.refs
        name = self.queue._name
        while True:
            code = lib.ZPQUEUERESERVE(name, far, length, stamp, 1 if self.wait else 0, outputs.reservation_ref)
            if code != INTERRUPTED:
                break
            _interrupted()
        if code:
            raise queue_error(code, self.queue._call("ZPQUEUERESERVE"))
        data, stamp_bytes = _copied(outputs)
        self._selector = outputs.far.value >> 16
        self.element = ReservedElement(data, stamp_bytes, outputs.reservation.value)
        return self.element

    def __exit__(self, exc_type, exc, traceback) -> bool:
        keep = self._ACKNOWLEDGE if exc_type is None else self._GIVE_BACK
        assert self.element is not None
        code = lib.ZPQUEUEACKNOWLEDGE(self.queue._name, self.element.reservation, keep)
        if code and code != _SYSTEM_FAILURE:
            lib.DosFreeSeg(self._selector)  # a failed acknowledgement leaves the copy to the caller
        if code and exc_type is None:
            raise queue_error(code, self.queue._call("ZPQUEUEACKNOWLEDGE"))
        return False


def create(name: str | None = None, *, exist_ok: bool = False) -> Queue:
    """Creates a queue and returns it.

    ``name``: the name wanted (upper-cased by the library), or None for a generated name "SsQn".
    When another queue has the name already, the queue is created under a generated name instead
    and the returned Queue has ``name_taken`` True; with ``exist_ok=True`` the existing queue is
    returned instead (``created`` False) and nothing is made.
    """
    if exist_ok and name is None:
        raise ValueError("exist_ok needs a name")
    requested = encoded(name, QueueError, _BAD_NAME, "ZPQUEUECREATE")
    buffer = ctypes.create_string_buffer(256)
    duplicate = ctypes.c_uint16()
    code = lib.ZPQUEUECREATE(buffer, len(buffer), requested, ctypes.byref(duplicate))
    call = "ZPQUEUECREATE" + (f" {name}" if name is not None else "")
    if code:
        raise queue_error(code, call)
    made = buffer.value.decode("utf-8", "surrogateescape")
    if duplicate.value and exist_ok:
        # The generated queue goes again at once, so that asking again leaks nothing.
        Queue(made).delete()
        assert name is not None
        return Queue(name.upper())  # as registered (a name that was taken is ASCII)
    return Queue(made, created=True, name_taken=bool(duplicate.value))
