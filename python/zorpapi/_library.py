"""The C library, loaded with ctypes, and the prototypes of the exports that the package calls.

The library is looked for first where this package was installed beside it (the relative path
that the installation wrote into ``_location.py``: ``PREFIX/lib`` seen from the package), then
through the loader's usual paths (``LD_LIBRARY_PATH``, the loader cache, the system directories).
"""

from __future__ import annotations

import ctypes
import os
from ctypes import POINTER, c_char_p, c_int32, c_uint16, c_uint32, c_uint64, c_void_p

try:
    from ._location import LIBRARY_DIR as _RELATIVE_LIBRARY_DIR
except ImportError:  # the package as it is in the source tree: only the loader's paths
    _RELATIVE_LIBRARY_DIR = None

LIBRARY_NAME = "libzorpapi.so.1"  # which brings the host layer, libzphost.so.1, with it


class LibraryNotFound(ImportError):
    """The ZORPAPI library could not be loaded from any place that was tried."""


def _library_dir() -> str | None:
    if _RELATIVE_LIBRARY_DIR is None:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, _RELATIVE_LIBRARY_DIR))


def _load() -> ctypes.CDLL:
    tried = []
    directory = _library_dir()
    if directory is not None:
        path = os.path.join(directory, LIBRARY_NAME)
        if os.path.exists(path):
            try:
                return ctypes.CDLL(path)
            except OSError as error:
                tried.append(str(error))
        else:
            tried.append(f"{path}: no such file")
    try:
        return ctypes.CDLL(LIBRARY_NAME)
    except OSError as error:
        tried.append(f"the loader's paths (LD_LIBRARY_PATH, ldconfig's cache): {error}")
    raise LibraryNotFound(
        f"cannot load the ZORPAPI library {LIBRARY_NAME}; tried " + "; ".join(tried)
        + ". Install zorpapi (make install, then ldconfig as root) or name its lib directory in LD_LIBRARY_PATH."
    )


# The host layer's exports are found through the library, which links it.
api = host = _load()


class QueueTimestamp(ctypes.Structure):
    """The 11-byte date and time of a queued element (local time), as the library writes it."""

    _pack_ = 1
    _fields_ = [
        ("hours", ctypes.c_uint8),
        ("minutes", ctypes.c_uint8),
        ("seconds", ctypes.c_uint8),
        ("hundredths", ctypes.c_uint8),
        ("day", ctypes.c_uint8),
        ("month", ctypes.c_uint8),
        ("year", c_uint16),
        ("timezone", ctypes.c_int16),
        ("weekday", ctypes.c_uint8),
    ]


class ListHeader(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("count", c_uint16), ("recordSize", c_uint16)]


class FunctionListEntry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", c_uint32), ("module", c_uint32), ("procedure", c_uint32), ("kind", c_uint16),
                ("owner", c_uint16)]


class HandlerListEntry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", c_uint32), ("dllname", c_uint32), ("dllproc", c_uint32), ("drop", c_uint16),
                ("pid", c_uint16), ("session", c_uint16), ("reserved", c_uint16)]


class MacroListEntry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", c_uint32), ("size", c_uint32), ("position", c_uint16), ("reserved", c_uint16)]


class QueueListEntry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", c_uint32), ("count", c_uint32), ("waiters", c_uint16), ("session", c_uint16),
                ("number", c_uint16), ("reserved", c_uint16)]


class QueueSpaceInfo(ctypes.Structure):
    _fields_ = [("keeperPid", c_uint16), ("sessions", c_uint16), ("segmentSize", c_uint16),
                ("createdQueues", c_uint16), ("storeKiBInUse", c_uint32), ("storeKiBLimit", c_uint32),
                ("storeFull", c_uint16), ("reserved", c_uint16)]


class HostCounts(ctypes.Structure):
    _fields_ = [("processes", c_uint32), ("sessions", c_uint32), ("segmentsInUse", c_uint32),
                ("segmentsFree", c_uint32)]


# The records' sizes as the header defines them.
assert ctypes.sizeof(QueueTimestamp) == 11
assert ctypes.sizeof(ListHeader) == 4
assert ctypes.sizeof(FunctionListEntry) == 16
assert ctypes.sizeof(HandlerListEntry) == 20
assert ctypes.sizeof(MacroListEntry) == 12
assert ctypes.sizeof(QueueListEntry) == 16
assert ctypes.sizeof(QueueSpaceInfo) == 20
assert ctypes.sizeof(HostCounts) == 16


def _declare(library: ctypes.CDLL, name: str, restype, *argtypes):
    function = getattr(library, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


P16, P32, P64 = POINTER(c_uint16), POINTER(c_uint32), POINTER(c_uint64)

ZpFarToPointer = _declare(host, "ZpFarToPointer", c_void_p, c_uint32)
DosFreeSeg = _declare(host, "DosFreeSeg", c_uint16, c_uint16)
ZpHostInstanceName = _declare(host, "ZpHostInstanceName", c_char_p)
ZpHostLinuxPid = _declare(host, "ZpHostLinuxPid", c_uint16, c_uint16, POINTER(c_int32))
ZpHostQueryCounts = _declare(host, "ZpHostQueryCounts", c_uint16, POINTER(HostCounts))

ZpResultText = _declare(api, "ZpResultText", c_char_p, c_uint16, c_uint16)

ZPQUEUECREATE = _declare(api, "ZPQUEUECREATE", c_uint16, c_char_p, c_uint16, c_char_p, P16)
ZPQUEUEDELETE = _declare(api, "ZPQUEUEDELETE", c_uint16, c_char_p)
ZPQUEUEQUERY = _declare(api, "ZPQUEUEQUERY", c_uint16, c_char_p, P32)
ZPQUEUEADD = _declare(api, "ZPQUEUEADD", c_uint16, c_char_p, c_char_p, c_uint16, c_uint16)
ZPQUEUEPULL = _declare(api, "ZPQUEUEPULL", c_uint16, c_char_p, P32, P16, POINTER(QueueTimestamp), c_uint16)
ZPQUEUEPULLTIMED = _declare(api, "ZPQUEUEPULLTIMED", c_uint16, c_char_p, P32, P16, POINTER(QueueTimestamp),
                            c_uint32)
ZPQUEUERESERVE = _declare(api, "ZPQUEUERESERVE", c_uint16, c_char_p, P32, P16, POINTER(QueueTimestamp), c_uint16,
                          P64)
ZPQUEUEACKNOWLEDGE = _declare(api, "ZPQUEUEACKNOWLEDGE", c_uint16, c_char_p, c_uint64, c_uint16)
ZPQUEUELIST = _declare(api, "ZPQUEUELIST", c_uint16, P16, c_uint16, POINTER(QueueSpaceInfo))

ZPFUNCTIONQUERY = _declare(api, "ZPFUNCTIONQUERY", c_uint16, c_char_p)
ZPFUNCTIONDEREGISTER = _declare(api, "ZPFUNCTIONDEREGISTER", c_uint16, c_char_p)
ZPFUNCTIONENTRYLIST = _declare(api, "ZPFUNCTIONENTRYLIST", c_uint16, P16, c_uint16)
ZPSUBCOMLIST = _declare(api, "ZPSUBCOMLIST", c_uint16, P16, c_uint16)
ZPEXITLIST = _declare(api, "ZPEXITLIST", c_uint16, P16, c_uint16)
ZPMACROENTRYLIST = _declare(api, "ZPMACROENTRYLIST", c_uint16, P16, c_uint16)
ZPMACROSPACELIST = _declare(api, "ZPMACROSPACELIST", c_uint16, P16, c_uint16, c_char_p)
ZPMACROSAVE = _declare(api, "ZPMACROSAVE", c_uint16, c_uint16, POINTER(c_char_p), c_char_p)
ZPMACROLOAD = _declare(api, "ZPMACROLOAD", c_uint16, c_uint16, POINTER(c_char_p), c_char_p)

# Python's own check for pending signals: runs their handlers, and raises what a handler raised
# (KeyboardInterrupt for SIGINT) as the exception of this call.
PyErr_CheckSignals = _declare(ctypes.pythonapi, "PyErr_CheckSignals", ctypes.c_int)
