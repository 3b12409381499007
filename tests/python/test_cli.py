"""python3 -m zorpapi: status, list KIND and queue add|pull, as zorpctl has them."""

import json
import os
import subprocess
import sys

import pytest

import zorpapi


def cli(*args, input=None, check=None):
    done = subprocess.run([sys.executable, "-m", "zorpapi", *args], input=input, capture_output=True)
    if check is not None:
        assert done.returncode == check, done.stderr.decode()
    return done


def test_status_tells_whether_a_keeper_serves_the_instance():
    without = cli("status", check=1)
    assert b"keeper       none" in without.stdout and b"no keeper serves instance" in without.stderr


def test_status_and_list_in_text_and_json(agent):
    assert agent.call("fn-register Greet FUNCTEST RecordArgs") == "0"
    zorpapi.create("LISTED").put(b"x")
    text = cli("status", check=0).stdout.decode()
    assert f"instance     {os.environ['ZORP_INSTANCE']}\n" in text and "functions    1\n" in text
    assert "queues       1 created" in text
    status = json.loads(cli("--json", "status", check=0).stdout)
    assert status["keeper"]["linuxPid"] > 0 and status["registries"]["functions"] == 1
    lines = cli("list", "functions", check=0).stdout.decode().splitlines()
    assert lines[0].split() == ["NAME", "KIND", "MODULE", "PROCEDURE", "OWNER"]
    assert lines[1].split() == ["Greet", "module", "FUNCTEST", "RECORDARGS", "any"]
    [queue] = json.loads(cli("list", "queues", "--json", check=0).stdout)
    assert (queue["name"], queue["elements"]) == ("LISTED", 1)
    assert cli("list", "nothing").returncode == 2


def test_queue_add_and_pull_move_lines_and_raw_bytes(zorpd):
    q = zorpapi.create("LINES")
    cli("queue", "add", "LINES", input=b"one\ntwo\nlast without a feed", check=0)
    cli("queue", "add", "LINES", "--lifo", "--", "-front", check=0)
    assert [e.data for e in q] == [b"-front", b"one", b"two", b"last without a feed"]
    for data in (b"a", b"b"):
        q.put(data)
    assert cli("queue", "pull", "LINES", "--count", "1", check=0).stdout == b"a\n"
    assert cli("queue", "pull", "LINES", check=0).stdout == b"b\n"
    failed = cli("queue", "pull", "LINES", check=1)
    assert b"code 8" in failed.stderr
    raw = bytes(range(256)) + b"\n\n"
    cli("queue", "add", "LINES", "--raw", input=raw, check=0)
    assert cli("queue", "pull", "LINES", "--raw", check=0).stdout == raw
    too_long = cli("queue", "add", "LINES", input=b"ok\n" + b"x" * (zorpapi.MAX_ELEMENT + 1) + b"\n", check=1)
    assert b"line 2 is longer" in too_long.stderr and [e.data for e in q] == [b"ok"]
    assert b"ZPQUEUEADD NOSUCH: code 5" in cli("queue", "add", "NOSUCH", "x", check=1).stderr


def test_an_element_that_cannot_be_written_goes_back_to_the_front(zorpd):
    q = zorpapi.create("PIPE")
    q.put(b"first")
    q.put(b"second")
    read, write = os.pipe()
    os.close(read)  # the reader has gone before the element is written
    done = subprocess.run([sys.executable, "-m", "zorpapi", "queue", "pull", "PIPE"], stdout=write,
                          stderr=subprocess.PIPE)
    os.close(write)
    assert done.returncode == 1 and b"it is back at the front of PIPE" in done.stderr
    assert [e.data for e in q] == [b"first", b"second"]
