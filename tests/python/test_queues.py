"""The Queue object and create(), in one process against a real zorpd."""

from datetime import datetime, timedelta, timezone

import pytest

import zorpapi


def test_put_get_in_order_with_lifo_at_the_front_and_stamps_as_datetimes(zorpd):
    q = zorpapi.create("ORDER")
    before = datetime.now(timezone.utc)
    for data in (b"one", bytearray(b"two"), memoryview(b"\0three\xff")):
        q.put(data)
    q.put(b"", lifo=True)
    assert len(q) == 4
    got = [q.get() for _ in range(4)]
    assert [e.data for e in got] == [b"", b"one", b"two", b"\0three\xff"]
    data, stamp = got[1]
    assert data == b"one"
    assert stamp.tzinfo is not None
    # The library stamps in hundredths of a second.
    assert before - timedelta(seconds=0.02) <= stamp <= datetime.now(timezone.utc)
    assert got[0].timestamp >= got[1].timestamp  # the LIFO add came last
    assert len(q) == 0


def test_get_nowait_and_timeouts_raise_queue_empty(zorpd):
    q = zorpapi.create("EMPTY")
    with pytest.raises(zorpapi.QueueEmpty) as empty:
        q.get_nowait()
    error = empty.value
    assert isinstance(error, zorpapi.QueueError) and isinstance(error, zorpapi.ZorpError)
    assert (error.family, error.code, error.text) == (zorpapi.QUEUES, 8, "the queue is empty")
    import queue
    assert isinstance(error, queue.Empty)
    with pytest.raises(zorpapi.QueueEmpty):
        q.get(timeout=0)
    with pytest.raises(zorpapi.QueueEmpty):
        q.get(timeout=0.05)
    with pytest.raises(ValueError):
        q.get(timeout=-1)
    q.put(b"x")
    assert q.get(timeout=5).data == b"x"


def test_iteration_pulls_until_empty_and_iter_waits_until_the_timeout(zorpd):
    q = zorpapi.create("ITER")
    for i in range(5):
        q.put(b"%d" % i)
    assert [e.data for e in q] == [b"0", b"1", b"2", b"3", b"4"]
    assert list(q) == []
    q.put(b"a")
    q.put(b"b")
    assert [e.data for e in q.iter(timeout=0.05)] == [b"a", b"b"]
    q.put(b"c")
    assert [e.data for e in q.iter(wait=False)] == [b"c"]


def test_clear_counts_what_it_discarded_and_delete_removes_the_queue(zorpd):
    q = zorpapi.create("GONE")
    for _ in range(3):
        q.put(b"x")
    assert q.clear() == 3
    assert len(q) == 0
    q.delete()
    with pytest.raises(zorpapi.QueueError) as error:
        len(q)
    assert error.value.code in (5, 9)
    assert "GONE" in str(error.value)


def test_create_generates_a_name_when_taken_or_returns_the_existing_queue(zorpd):
    first = zorpapi.create("jobs")
    assert (first.name, first.created, first.name_taken) == ("JOBS", True, False)
    second = zorpapi.create("JOBS")
    assert second.created and second.name_taken and second.name != "JOBS"
    existing = zorpapi.create("Jobs", exist_ok=True)
    assert existing == first and not existing.created and not existing.name_taken
    generated = zorpapi.create()
    assert generated.created and not generated.name_taken
    names = {q.name for q in zorpapi.queues()}
    assert {"JOBS", second.name, generated.name} <= names
    assert len(names) == 3  # exist_ok left no generated queue behind
    with pytest.raises(ValueError):
        zorpapi.create(exist_ok=True)


@pytest.mark.parametrize("call, code", [
    (lambda: zorpapi.create("no spaces"), 5),
    (lambda: zorpapi.create("SESSION"), 5),
    (lambda: zorpapi.Queue("NOSUCH").put(b"x"), 5),
    (lambda: zorpapi.Queue("NOSUCH").get_nowait(), 5),
    (lambda: zorpapi.Queue("NOSUCH").delete(), 5),
    (lambda: zorpapi.Queue("\\ZPQUEUE\\SESSION\\999\\0").put(b"x"), 5),
    (lambda: zorpapi.Queue("A\0B"), 5),  # a NUL would cut the name short in C
    (lambda: zorpapi.create("A\0B"), 5),
])
def test_bad_names_raise_the_queue_familys_code(zorpd, call, code):
    zorpapi.create("A")  # what a name cut at its NUL would reach
    with pytest.raises(zorpapi.QueueError) as error:
        call()
    assert error.value.code == code and error.value.family == zorpapi.QUEUES
    assert error.value.text == zorpapi.errors.lib.ZpResultText(zorpapi.QUEUES, code).decode()
    assert len(zorpapi.Queue("A")) == 0


def test_data_beyond_the_limit_is_refused_and_nothing_is_added(zorpd):
    q = zorpapi.create("BIG")
    q.put(b"m" * zorpapi.MAX_ELEMENT)
    for size in (zorpapi.MAX_ELEMENT + 1, 0x10000, 0x10001 + 3):  # the last two would wrap in 16 bits
        with pytest.raises(zorpapi.QueueError) as error:
            q.put(b"x" * size)
        assert error.value.code == 2
    assert len(q) == 1 and len(q.get().data) == zorpapi.MAX_ELEMENT


def test_the_session_queue_is_a_queue_like_the_others(zorpd):
    q = zorpapi.Queue("SESSION")
    q.put(b"mine")
    assert len(q) == 1 and q.get_nowait().data == b"mine"


def test_a_reservation_is_acknowledged_when_its_block_succeeds(zorpd):
    q = zorpapi.create("RESERVE")
    q.put(b"job")
    q.put(b"next")
    with q.reserve() as element:
        assert element.data == b"job" and element.reservation != 0
        assert len(q) == 1  # a reserved element is not counted
    assert [e.data for e in q] == [b"next"]
    with pytest.raises(zorpapi.QueueEmpty):
        with q.reserve(wait=False):
            pass


def test_a_reservation_gives_the_element_back_to_the_front_when_its_block_raises(zorpd):
    q = zorpapi.create("GIVEBACK")
    q.put(b"job")
    q.put(b"later")
    with pytest.raises(KeyError):
        with q.reserve() as element:
            first_id, first_stamp = element.reservation, element.timestamp
            raise KeyError("the handler failed")
    assert len(q) == 2
    with q.reserve() as again:  # the same element, at the front, with its ID and stamp
        assert (again.data, again.reservation, again.timestamp) == (b"job", first_id, first_stamp)
    assert [e.data for e in q] == [b"later"]


def test_a_failed_acknowledgement_raises_after_a_block_that_succeeded(zorpd):
    q = zorpapi.create("DELETED")
    q.put(b"job")
    with pytest.raises(zorpapi.QueueError) as error:
        with q.reserve():
            q.delete()  # deleting the queue releases its reserved elements
    assert error.value.code == 5 and "ZPQUEUEACKNOWLEDGE" in error.value.call


def test_without_a_keeper_every_call_raises_its_familys_not_available_code():
    q = zorpapi.Queue("ANY")
    for call in (lambda: q.put(b"x"), q.get_nowait, lambda: len(q), zorpapi.create, zorpapi.queues):
        with pytest.raises(zorpapi.QueueError) as error:
            call()
        assert error.value.code == 1000
    for call, family, code in ((zorpapi.functions, zorpapi.FunctionError, 60), (zorpapi.macros, zorpapi.MacroError, 9),
                               (zorpapi.handlers, zorpapi.HandlerError, 1004),
                               (lambda: zorpapi.deregister_function("F"), zorpapi.FunctionError, 60)):
        with pytest.raises(family) as error:
            call()
        assert error.value.code == code and error.value.family == family.family
    s = zorpapi.status()
    assert not s.keeper and s.functions is None and s.instance.startswith("py")
