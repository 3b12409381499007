"""The registries and queues of the instance as lists of dataclasses, and its status."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Callable, TypeVar

from . import _library as lib
from .errors import FunctionError, HandlerError, HostError, MacroError, QueueError, ZorpError

_PRIVATE = 0  # the list segments are the caller's own
QUEUE_SEGMENT_LIMIT = 64000
REGISTER_BY_MODULE, REGISTER_BY_ADDRESS = 1, 2
_EVERY_PROCESS = 0xFFFF
_QUEUE_NO_MEMORY = 4


def _text(far: int) -> str | None:
    """The string a list record names; None for a null far pointer."""
    if far == 0:
        return None
    return ctypes.string_at(lib.ZpFarToPointer(far)).decode("utf-8", "surrogateescape")


def linux_pid(host_pid: int) -> int | None:
    """The Linux process ID of a live attached process given by its host process ID, else None."""
    if host_pid in (0, _EVERY_PROCESS):
        return None
    pid = ctypes.c_int32()
    return pid.value if lib.ZpHostLinuxPid(host_pid, ctypes.byref(pid)) == 0 else None


@dataclass(frozen=True)
class FunctionEntry:
    """A registered external function (newest first in ``functions()``)."""

    name: str
    kind: int  # REGISTER_BY_MODULE, REGISTER_BY_ADDRESS or the other kind value it was given
    module: str | None  # by module: the module's name (upper-cased unless a path)
    procedure: str | None  # by module: the procedure's name, upper-cased
    owner: int | None  # the registering process's host ID; None for a registration by module


@dataclass(frozen=True)
class HandlerEntry:
    """A registered subcommand or exit handler (newest first)."""

    name: str
    module: str | None  # by module: the module as registered; None by address
    procedure: str | None
    drop: int  # who may drop it: 0 any process, 1 only the registering one, otherwise none
    pid: int  # host process ID of the registering process
    session: int


@dataclass(frozen=True)
class MacroEntry:
    """A macro of the macrospace, in search-list order (the newest addition first)."""

    name: str
    size: int  # bytes of its image
    position: int  # search-order position: 1 or 2


@dataclass(frozen=True)
class QueueEntry:
    """A queue: the session queues in session order, each followed by the queues created in it."""

    name: str  # a created queue's name; for a session queue its session-form name
    count: int  # elements now in it
    waiters: int  # pullers now waiting on it
    session: int
    number: int  # 0 for a session queue, 1 to 998 for a created queue


@dataclass(frozen=True)
class Status:
    """What the instance holds, as ``zorpctl status`` shows it.  ``keeper_pid`` is None when no
    keeper (zorpd) serves the instance; the queue-space and registry figures are then None too."""

    instance: str
    keeper_pid: int | None  # Linux process ID of the keeper's process
    keeper_host_pid: int | None
    processes: int
    sessions: int
    segments_in_use: int
    segments_free: int
    queue_segment_bytes: int | None = None
    queue_sessions: int | None = None
    element_store_kib: int | None = None
    element_store_limit_kib: int | None = None
    element_store_full: bool | None = None
    functions: int | None = None
    handlers: int | None = None
    exits: int | None = None
    macros: int | None = None
    queues: int | None = None  # created queues
    queues_listed: int | None = None  # the created queues and the session queues

    @property
    def keeper(self) -> bool:
        return self.keeper_pid is not None


Record = TypeVar("Record")


class _ListSegment:
    """A listing segment (a header, the records, their strings) while it is read; freed after."""

    def __init__(self, selector: int) -> None:
        self.selector = selector
        self.base = lib.ZpFarToPointer(selector << 16)

    def __enter__(self) -> "_ListSegment":
        return self

    def __exit__(self, *exc) -> None:
        lib.DosFreeSeg(self.selector)

    def records(self, record_type):
        header = lib.ListHeader.from_address(self.base)
        first = self.base + ctypes.sizeof(lib.ListHeader)
        return [record_type.from_buffer_copy(ctypes.string_at(first + i * header.recordSize,
                                                              ctypes.sizeof(record_type)))
                for i in range(header.count)]


def _listing(call: Callable[[ctypes._Pointer], int], name: str, error: type[ZorpError], record_type,
             convert: Callable) -> list:
    selector = ctypes.c_uint16()
    code = call(ctypes.byref(selector))
    if code:
        raise error(code, name)
    with _ListSegment(selector.value) as segment:
        return [convert(record) for record in segment.records(record_type)]


def functions() -> list[FunctionEntry]:
    """Every registered external function of every process, newest first."""
    return _listing(lambda s: lib.ZPFUNCTIONENTRYLIST(s, _PRIVATE), "ZPFUNCTIONENTRYLIST", FunctionError,
                    lib.FunctionListEntry,
                    lambda e: FunctionEntry(_text(e.name) or "", e.kind, _text(e.module), _text(e.procedure),
                                            None if e.owner == _EVERY_PROCESS else e.owner))


def _handler(e) -> HandlerEntry:
    return HandlerEntry(_text(e.name) or "", _text(e.dllname), _text(e.dllproc), e.drop, e.pid, e.session)


def handlers() -> list[HandlerEntry]:
    """The subcommand-handler registry, newest first."""
    return _listing(lambda s: lib.ZPSUBCOMLIST(s, _PRIVATE), "ZPSUBCOMLIST", HandlerError, lib.HandlerListEntry,
                    _handler)


def exits() -> list[HandlerEntry]:
    """The exit-handler registry, newest first."""
    return _listing(lambda s: lib.ZPEXITLIST(s, _PRIVATE), "ZPEXITLIST", HandlerError, lib.HandlerListEntry,
                    _handler)


def macros() -> list[MacroEntry]:
    """The macros of the macrospace, in search-list order."""
    return _listing(lambda s: lib.ZPMACROENTRYLIST(s, _PRIVATE), "ZPMACROENTRYLIST", MacroError,
                    lib.MacroListEntry, lambda e: MacroEntry(_text(e.name) or "", e.size, e.position))


def queues(all: bool = False) -> list[QueueEntry]:
    """The queues: every created queue, and the session queues that hold elements or have waiting
    pullers (every session queue with ``all=True``)."""
    entries = _listing(lambda s: lib.ZPQUEUELIST(s, _PRIVATE, None), "ZPQUEUELIST", QueueError, lib.QueueListEntry,
                       lambda e: QueueEntry(_text(e.name) or "", e.count, e.waiters, e.session, e.number))
    return [e for e in entries if all or e.number != 0 or e.count != 0 or e.waiters != 0]


def status() -> Status:
    """The instance, its keeper and a count per registry.  Raises only when the host cannot be
    asked; an instance without a keeper gives a Status whose ``keeper`` is False."""
    counts = lib.HostCounts()
    code = lib.ZpHostQueryCounts(ctypes.byref(counts))
    if code:
        raise HostError(code, "ZpHostQueryCounts")
    instance = lib.ZpHostInstanceName().decode("utf-8", "surrogateescape")
    space = lib.QueueSpaceInfo()
    selector = ctypes.c_uint16()
    space_code = lib.ZPQUEUELIST(ctypes.byref(selector), _PRIVATE, ctypes.byref(space))
    listed = None
    if space_code == 0:
        with _ListSegment(selector.value) as segment:
            listed = lib.ListHeader.from_address(segment.base).count
    # Without room for the list (a full instance) the figures still tell whether a keeper serves it.
    keeper = linux_pid(space.keeperPid) if space_code in (0, _QUEUE_NO_MEMORY) else None
    host = dict(instance=instance, processes=counts.processes, sessions=counts.sessions,
                segments_in_use=counts.segmentsInUse, segments_free=counts.segmentsFree)
    if keeper is None:
        return Status(keeper_pid=None, keeper_host_pid=None, **host)
    return Status(keeper_pid=keeper, keeper_host_pid=space.keeperPid, **host,
                  queue_segment_bytes=space.segmentSize, queue_sessions=space.sessions,
                  element_store_kib=space.storeKiBInUse, element_store_limit_kib=space.storeKiBLimit,
                  element_store_full=bool(space.storeFull), functions=len(functions()), handlers=len(handlers()),
                  exits=len(exits()), macros=len(macros()), queues=space.createdQueues,
                  queues_listed=listed)
