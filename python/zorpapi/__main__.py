"""python3 -m zorpapi: the instance's status, its listings, and queues from a shell.

The same commands as zorpctl's ``status``, ``list KIND`` and ``queue add|pull NAME``, with the same
output and exit statuses: 0 done, 1 a call failed (its result code and text on standard error), 2
usage.  A pulled element is written under a reservation: one that cannot be written (the reader
went away, Ctrl-C, a kill) goes back to the front of its queue.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Sequence

from . import listings
from .errors import QueueEmpty, ZorpError
from .data_queues import MAX_ELEMENT, Queue

DONE, CALL_FAILED, USAGE = 0, 1, 2


def complain(text: str) -> None:
    print(f"zorpapi: {text}", file=sys.stderr)


def table(columns: Sequence[str], rows: list[Sequence[str]]) -> None:
    """Columns padded to their widest cell, the heading in capitals."""
    widths = [max([len(c)] + [len(r[i]) for r in rows]) for i, c in enumerate(columns)]
    for row in [[c.upper() for c in columns]] + rows:
        print("  ".join(cell.ljust(widths[i]) if i + 1 < len(row) else cell for i, cell in enumerate(row)))


def show(value: str | None) -> str:
    return "-" if value is None else value


def kind_text(kind: int) -> str:
    return {listings.REGISTER_BY_MODULE: "module", listings.REGISTER_BY_ADDRESS: "address"}.get(kind, f"kind {kind}")


def drop_text(drop: int) -> str:
    return "any" if drop == 0 else "owner" if drop == 1 else "none"


def list_command(args) -> int:
    kind = args.kind
    if kind == "functions":
        entries = listings.functions()
        columns = ["name", "kind", "module", "procedure", "owner"]
        rows = [[e.name, kind_text(e.kind), show(e.module), show(e.procedure),
                 "any" if e.owner is None else str(e.owner)] for e in entries]
        objects = [dict(name=e.name, kind=e.kind, module=e.module, procedure=e.procedure,
                        owner=0xFFFF if e.owner is None else e.owner,
                        kindName={1: "module", 2: "address"}.get(e.kind, "other"),
                        ownerPid=None if e.owner is None else listings.linux_pid(e.owner)) for e in entries]
    elif kind in ("handlers", "exits"):
        entries = listings.handlers() if kind == "handlers" else listings.exits()
        columns = ["name", "module", "procedure", "drop", "pid", "session"]
        rows = [[e.name, show(e.module), show(e.procedure), drop_text(e.drop), str(e.pid), str(e.session)]
                for e in entries]
        objects = [dict(name=e.name, module=e.module, procedure=e.procedure, drop=e.drop, pid=e.pid,
                        session=e.session, kindName="module" if e.module is not None else "address",
                        ownerPid=listings.linux_pid(e.pid)) for e in entries]
    elif kind == "macros":
        entries = listings.macros()
        columns = ["name", "size", "position"]
        rows = [[e.name, str(e.size), str(e.position)] for e in entries]
        objects = [dict(name=e.name, size=e.size, position=e.position) for e in entries]
    else:
        entries = listings.queues(all=args.all)
        columns = ["name", "elements", "waiters", "session", "number"]
        rows = [[e.name, str(e.count), str(e.waiters), str(e.session), str(e.number)] for e in entries]
        objects = [dict(name=e.name, elements=e.count, waiters=e.waiters, session=e.session, number=e.number)
                   for e in entries]
    if args.json:
        print(json.dumps(objects))
    else:
        table(columns, rows)
    return DONE


def status_command(args) -> int:
    s = listings.status()
    if args.json:
        out = dict(instance=s.instance,
                   keeper=dict(hostPid=s.keeper_host_pid, linuxPid=s.keeper_pid) if s.keeper else None,
                   processes=s.processes, sessions=s.sessions, segmentsInUse=s.segments_in_use,
                   segmentsFree=s.segments_free, segmentsFull=s.segments_free == 0)
        if s.keeper:
            out.update(queueSegmentBytes=s.queue_segment_bytes, queueSegmentLimit=listings.QUEUE_SEGMENT_LIMIT,
                       queueSessions=s.queue_sessions, elementStoreKiB=s.element_store_kib,
                       elementStoreLimitKiB=s.element_store_limit_kib, elementStoreFull=s.element_store_full,
                       registries=dict(functions=s.functions, handlers=s.handlers, exits=s.exits, macros=s.macros,
                                       queues=s.queues))
        print(json.dumps(out))
    else:
        print(f"instance     {s.instance}")
        print(f"keeper       running, Linux pid {s.keeper_pid} (host pid {s.keeper_host_pid})" if s.keeper
              else "keeper       none")
        print(f"processes    {s.processes} live\nsessions     {s.sessions}")
        print(f"segments     {s.segments_in_use} in use, {s.segments_free} free{', full' if s.segments_free == 0 else ''}")
        if s.keeper:
            print(f"queue space  {s.queue_segment_bytes} of {listings.QUEUE_SEGMENT_LIMIT} bytes, "
                  f"session queues for {s.queue_sessions} sessions")
            print(f"elements     {s.element_store_kib} of {s.element_store_limit_kib} KiB"
                  f"{', full' if s.element_store_full else ''}")
            for name in ("functions", "handlers", "exits", "macros"):
                print(f"{name:<12} {getattr(s, name)}")
            print(f"{'queues':<12} {s.queues} created, {s.queues_listed} with the session queues")
    sys.stdout.flush()
    if not s.keeper:
        complain(f"no keeper serves instance {s.instance} (start zorpd)")
        return CALL_FAILED
    return DONE


def lines(stream) -> tuple[int, bytes]:
    """Each line of the stream without its line feed, numbered from 1; a last line without one counts."""
    number = 0
    for number, line in enumerate(stream, 1):
        yield number, line[:-1] if line.endswith(b"\n") else line


def add_command(args) -> int:
    queue = Queue(args.name)
    if args.raw and args.data:
        return usage("queue add --raw takes its element from standard input only")
    if args.data:
        elements = ((i, os.fsencode(d)) for i, d in enumerate(args.data, 1))
    elif args.raw:
        elements = iter([(1, sys.stdin.buffer.read())])
    else:
        elements = lines(sys.stdin.buffer)
    for number, data in elements:
        if len(data) > MAX_ELEMENT:
            what = f"line {number}" if not args.raw and not args.data else f"an element of {len(data)} bytes"
            complain(f"{what} is longer than the element limit of {MAX_ELEMENT} bytes"
                     + ("; the lines before it were added" if not args.raw and not args.data else ""))
            return CALL_FAILED
        queue.put(data, lifo=args.lifo)
    return DONE


def pull_command(args) -> int:
    queue = Queue(args.name)
    count = 1 if args.raw else args.count
    if args.raw and args.count not in (None, 1):
        return usage("queue pull --raw moves exactly one element")
    out = sys.stdout.buffer
    pulled = 0
    while count is None or pulled < count:
        try:
            with queue.reserve(wait=args.wait) as element:
                out.write(element.data if args.raw else element.data + b"\n")
                out.flush()
        except QueueEmpty:
            break
        except OSError as error:  # the element went back to the front of the queue
            # Nothing more reaches the output; Python's own flush at the exit must not complain.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            complain(f"cannot write the element ({error.strerror or error}); it is back at the front of {queue.name}")
            return CALL_FAILED
        pulled += 1
    if pulled == 0 and not args.wait:
        raise QueueEmpty(8, f"ZPQUEUERESERVE {queue.name}")
    return DONE


def usage(text: str) -> int:
    complain(f"{text} (see --help)")
    return USAGE


def parser() -> argparse.ArgumentParser:
    json_option = argparse.ArgumentParser(add_help=False)
    json_option.add_argument("--json", action="store_true", default=argparse.SUPPRESS, help="print JSON")
    top = argparse.ArgumentParser(prog="python3 -m zorpapi", parents=[json_option],
                                  description="The status, registries and queues of the ZORPAPI instance named by "
                                              "ZORP_INSTANCE.",
                                  epilog="Exit status: 0 done, 1 a call failed, 2 usage error.")
    top.add_argument("--version", action="version", version="zorpapi 1.0.0")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    status = commands.add_parser("status", parents=[json_option], help="the instance, its keeper and a count per "
                                                                       "registry")
    status.set_defaults(run=status_command)
    listing = commands.add_parser("list", parents=[json_option], help="one line per entry of a registry")
    listing.add_argument("kind", choices=["functions", "handlers", "exits", "macros", "queues"])
    listing.add_argument("--all", action="store_true", help="queues: every session queue too")
    listing.set_defaults(run=list_command)
    queue = commands.add_parser("queue", help="add to or pull from a queue")
    queue_commands = queue.add_subparsers(dest="queue_command", required=True, metavar="add|pull")
    add = queue_commands.add_parser("add", help="add each DATA, or each line of standard input, as one element")
    add.add_argument("name")
    add.add_argument("data", nargs="*")
    add.add_argument("--lifo", action="store_true", help="at the front of the queue")
    add.add_argument("--raw", action="store_true", help="all of standard input as one element")
    add.set_defaults(run=add_command)
    pull = queue_commands.add_parser("pull", help="write elements to standard output, one per line")
    pull.add_argument("name")
    pull.add_argument("--wait", action="store_true", help="wait for elements")
    pull.add_argument("--count", type=positive, help="at most N elements")
    pull.add_argument("--raw", action="store_true", help="one element's bytes exactly")
    pull.set_defaults(run=pull_command)
    return top


def positive(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("a positive number is needed")
    return value


def main(argv: Sequence[str] | None = None) -> int:
    words = list(sys.argv[1:] if argv is None else argv)
    # "--" ends the options of queue add: what follows is data, whatever it looks like (argparse
    # would hand it to the subcommand's parser as it does not do for nested commands).
    after = words[words.index("--") + 1:] if "--" in words else []
    words = words[:len(words) - len(after) - 1] if "--" in words else words
    args = parser().parse_args(words)
    if after and args.run is not add_command:
        return usage("only queue add takes data after --")
    if after:
        args.data += after
    args.json = getattr(args, "json", False)
    try:
        return args.run(args)
    except ZorpError as error:
        complain(str(error))
        return CALL_FAILED
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
