"""Support of the Python package's tests: a fresh instance for the test process, a zorpd for each
test, the test agent (build/bin/zptestagent) as the C side, and Python child processes.

Run by ctest with ZORP_BUILD_DIR naming the build tree and PYTHONPATH its python/ directory.  The
instance's name carries the tag of the ctest run (build/test-run-tag), as every instance of a test
run does; the test process attaches to it and, as its last process, removes it when it exits.
"""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import time

import pytest

BUILD = os.environ["ZORP_BUILD_DIR"]


def _instance_name() -> str:
    name = f"py{os.getpid()}-{random.getrandbits(24):x}"
    try:
        with open(os.path.join(BUILD, "test-run-tag")) as tag_file:
            tag = tag_file.read().split()
    except FileNotFoundError:
        tag = []
    return name + (f"-r{tag[0]}" if tag else "")


# Before the package is imported (it attaches to the instance that ZORP_INSTANCE names then).
INSTANCE = _instance_name()
os.environ["ZORP_INSTANCE"] = INSTANCE
os.environ["ZORP_MSGPATH"] = os.path.join(BUILD, "bin")
os.environ["ZORP_LIBPATH"] = ":".join(os.path.join(BUILD, d) for d in ("testmodules", "testlib", "lib"))
for setting in ("ZORP_SESSIONS", "ZORP_VERSION", "ZORP_FAULTS"):
    os.environ.pop(setting, None)

WAIT = 10.0  # seconds: a bound that only a hang exceeds


def until(condition, what: str, timeout: float = WAIT):
    """Polls until `condition()` is true (its value), failing the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s")
        time.sleep(0.005)


class Daemon:
    """A zorpd for the test's instance, stopped with SIGTERM at the end of the test."""

    def __init__(self) -> None:
        self.process = subprocess.Popen([os.path.join(BUILD, "bin", "zorpd")], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            self.process.kill()
            self.process.wait()
            pytest.fail(f"zorpd did not start: {line!r}")

    def stop(self) -> None:
        self.process.send_signal(signal.SIGTERM)
        assert self.process.wait(WAIT) == 0


@pytest.fixture
def zorpd():
    daemon = Daemon()
    yield daemon
    daemon.stop()


class Agent:
    """The test agent: one command line in, one reply line out."""

    def __init__(self) -> None:
        self.process = subprocess.Popen([os.path.join(BUILD, "bin", "zptestagent")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)

    def call(self, command: str) -> str:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\n")

    def send(self, command: str) -> None:
        """Starts a command whose reply comes later (a waiting pull): read it with reply()."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def reply(self) -> str:
        return self.process.stdout.readline().rstrip("\n")

    def close(self) -> None:
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


@pytest.fixture
def agent(zorpd):
    a = Agent()
    yield a
    a.close()


def python_child(code: str) -> subprocess.Popen:
    """A Python process running `code` with the package, in the test's instance; its standard
    output is a pipe of text lines."""
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            bufsize=1)


def waiters(name: str) -> int:
    import zorpapi
    return next(q.waiters for q in zorpapi.queues(all=True) if q.name == name)
