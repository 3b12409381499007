"""Result codes as exceptions: one family of exception classes, one class per result family."""

from __future__ import annotations

import queue as _queue

from . import _library as lib

# The result families of ZpResultText.
FUNCTIONS, MACROSPACE, QUEUES, HANDLERS, HOST = 0, 1, 2, 3, 4

QUEUE_EMPTY = 8
INTERRUPTED = 95  # the host's code of a wait that a signal ended


class ZorpError(Exception):
    """A call of the library returned a result code other than 0.

    Attributes:
        family: the result family (``FUNCTIONS``, ``MACROSPACE``, ``QUEUES``, ``HANDLERS``, ``HOST``).
        code: the result code.
        text: the library's text for the code (``ZpResultText``).
        call: the export that returned it, with the name it was given when there was one.
    """

    family: int = HOST

    def __init__(self, code: int, call: str = "") -> None:
        self.code = code
        self.call = call
        self.text = lib.ZpResultText(self.family, code).decode("utf-8", "replace")
        super().__init__(f"{call + ': ' if call else ''}code {code} ({self.text})")


class FunctionError(ZorpError):
    """A result code of the external-function family."""

    family = FUNCTIONS


class MacroError(ZorpError):
    """A result code of the macrospace family."""

    family = MACROSPACE


class QueueError(ZorpError):
    """A result code of the queue family."""

    family = QUEUES


class QueueEmpty(QueueError, _queue.Empty):
    """The queue had no element (code 8): without waiting, or when the time to wait ran out.

    It is also a ``queue.Empty``, as the standard library's queues raise it.
    """


class HandlerError(ZorpError):
    """A result code of the subcommand and exit handler families."""

    family = HANDLERS


class HostError(ZorpError):
    """A result code of the host layer."""

    family = HOST


def queue_error(code: int, call: str) -> QueueError:
    """The exception for a queue call's result code."""
    return QueueEmpty(code, call) if code == QUEUE_EMPTY else QueueError(code, call)


def encoded(name: str | bytes | None, error: type[ZorpError], bad_name_code: int, call: str) -> bytes | None:
    """A name as the library takes it: bytes without a NUL (which would end it early in C).

    A name with a NUL in it is refused with the family's code for a bad name, as the library
    refuses a name that it cannot use.
    """
    if name is None:
        return None
    data = name.encode("utf-8", "surrogateescape") if isinstance(name, str) else bytes(name)
    if b"\0" in data:
        raise error(bad_name_code, call)
    return data
