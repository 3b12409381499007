"""zorpapi: the ZORPAPI library from Python.

Queues, reservations, the registries' listings and the instance's status, over the installed C
library (libzorpapi, bound with ctypes: nothing to build).  The instance is the one that the
environment variable ZORP_INSTANCE names (default "default") when the package is first imported;
a zorpd must serve it.

    import zorpapi
    jobs = zorpapi.create("JOBS", exist_ok=True)
    jobs.put(b"first")
    data, stamp = jobs.get(timeout=5)
    with jobs.reserve() as element:      # acknowledged when the block succeeds,
        handle(element.data)             # given back to the queue's front when it raises
    print(zorpapi.status())

Every failed call raises a ZorpError of its family (QueueError, MacroError, FunctionError,
HandlerError, HostError) carrying ``family``, ``code`` and the library's ``text``; an empty queue
raises QueueEmpty (also a ``queue.Empty``).  ``python3 -m zorpapi`` is the command-line tool.
"""

from .errors import (FUNCTIONS, HANDLERS, HOST, MACROSPACE, QUEUES, FunctionError, HandlerError, HostError,
                     MacroError, QueueEmpty, QueueError, ZorpError)
from .listings import (REGISTER_BY_ADDRESS, REGISTER_BY_MODULE, FunctionEntry, HandlerEntry, MacroEntry,
                       QueueEntry, Status, exits, functions, handlers, macros, queues, status)
from .data_queues import MAX_ELEMENT, Element, Queue, Reservation, ReservedElement, create
from .registries import deregister_function, function_registered, load_macros, macro_names, save_macros

__version__ = "1.0.0"

__all__ = [
    "FUNCTIONS", "HANDLERS", "HOST", "MACROSPACE", "QUEUES", "FunctionError", "HandlerError", "HostError",
    "MacroError", "QueueEmpty", "QueueError", "ZorpError", "REGISTER_BY_ADDRESS", "REGISTER_BY_MODULE",
    "FunctionEntry", "HandlerEntry", "MacroEntry", "QueueEntry", "Status", "exits", "functions", "handlers",
    "macros", "queues", "status", "MAX_ELEMENT", "Element", "Queue", "Reservation", "ReservedElement", "create",
    "deregister_function", "function_registered", "load_macros", "macro_names", "save_macros",
]
