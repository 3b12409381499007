"""The package across real processes: the test agent as a C client, Python child processes that
are killed or signalled while they wait or hold a reservation."""

import os
import signal

import pytest

from conftest import WAIT, python_child, until, waiters

import zorpapi


def test_a_c_producer_and_a_python_consumer_exchange_elements_both_ways(agent):
    to_python, to_c = zorpapi.create("TOPY"), zorpapi.create("TOC")
    # C adds while Python waits in get(), and ahead of it.
    assert agent.call("qadd TOPY early 0") == "0"
    assert to_python.get(timeout=WAIT).data == b"early"
    assert agent.call("qaddn TOPY 300 0") == "0"  # the bytes 0, 1, 2, ... as a C program writes them
    assert to_python.get(timeout=WAIT).data == bytes(i % 256 for i in range(300))
    # Python adds while C waits in ZPQUEUEPULL.
    agent.send("qpull TOC 1")
    until(lambda: waiters("TOC") == 1, "the agent waits on TOC")
    to_c.put(b"reply")
    words = agent.reply().split()
    assert words[:3] == ["0", "reply", "5"]
    to_c.put(b"\x01\x02\x03")
    assert agent.call("qpull TOC 0").split()[:3] == ["0", "#6", "3"]  # the sum of its bytes


def test_a_reservation_goes_back_to_the_front_when_its_python_process_is_killed(agent):
    q = zorpapi.create("KILLED")
    q.put(b"held")
    q.put(b"second")
    child = python_child(
        "import sys, time, zorpapi\n"
        "with zorpapi.Queue('KILLED').reserve() as e:\n"
        "    print(e.data.decode(), e.reservation, flush=True)\n"
        "    time.sleep(600)\n")
    data, reservation = child.stdout.readline().split()
    assert data == "held"
    assert len(q) == 1
    child.kill()
    child.wait()
    until(lambda: len(q) == 2, "the killed process's reservation is back")
    with q.reserve() as again:
        assert again.data == b"held" and again.reservation == int(reservation)
    assert [e.data for e in q] == [b"second"]
    child.stdout.close()
    child.stderr.close()


WAITING_GET = (
    "import signal, zorpapi\n"
    "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
    "seen = []\n"
    "signal.signal(signal.SIGUSR1, lambda *a: seen.append('usr1'))\n"
    "print('waiting', flush=True)\n"
    "try:\n"
    "    e = zorpapi.Queue('WAITED').get({timeout})\n"
    "    print('got', e.data.decode(), *seen, flush=True)\n"
    "except KeyboardInterrupt:\n"
    "    print('interrupted', *seen, flush=True)\n")


@pytest.mark.parametrize("timeout", ["", "timeout=600"])
@pytest.mark.parametrize("sent, answer", [
    (signal.SIGINT, "interrupted\n"),  # Ctrl-C: KeyboardInterrupt ends the wait, the element stays queued
    (signal.SIGUSR1, "got element usr1\n"),  # a handler that returns: the wait goes on
])
def test_a_signal_during_a_waiting_get(zorpd, timeout, sent, answer):
    q = zorpapi.create("WAITED")
    child = python_child(WAITING_GET.format(timeout=timeout))
    assert child.stdout.readline() == "waiting\n"
    until(lambda: waiters("WAITED") == 1, "the child waits")
    os.kill(child.pid, sent)
    if sent == signal.SIGINT:
        assert child.stdout.readline() == answer
        until(lambda: waiters("WAITED") == 0, "the interrupted child's place in line is given up")
    q.put(b"element")
    if sent == signal.SIGINT:
        assert len(q) == 1 and q.get_nowait().data == b"element"
    else:
        assert child.stdout.readline() == answer
    assert child.wait(WAIT) == 0
    child.stdout.close()
    child.stderr.close()
