// The ring's lock-free steps against the steps under the queue's lock and the end of a process:
// an adder killed between its claim and the tail's move; a pull through the ring that claimed the
// head's element but finds no segment for it while a wait, a delete, a reuse of the queue's lock
// or a clear goes on (the puller is stopped with SIGSTOP in that state, so that the interleaving
// is the same on every run); a record in hand of two threads of a killed process.

#include <signal.h>

#include "queues/queue_fixture.h"

namespace {

using namespace zqtest;
using QueueRing = QueueTest;

// "qring" fields: head, tail, overflow count, Full slots, Taking slots.
std::string RingField(zptest::Agent &observer, const std::string &queue, size_t field) {
    return Word(observer.Call("qring " + queue), field);
}

// The puller (which knows the queue) pulls through the ring while `holder` has the queue's lock:
// it claims the head's element, finds no segment (its allocation fails) and waits for the lock to
// give the element back.  It is stopped there, and then the holder lets the lock go.
void ClaimHeadAndStop(zptest::Agent &puller, zptest::Agent &holder, zptest::Agent &observer, const std::string &queue) {
    ASSERT_EQ(puller.Call("fault DosAllocSeg 1 8"), "0");
    puller.Send("qpull " + queue + " 0");
    ASSERT_TRUE(zptest::Eventually([&] { return RingField(observer, queue, 5) == "1"; }));
    puller.Kill(SIGSTOP);
    ASSERT_EQ(holder.Call("qunlock"), "0");
}

// An adder killed after it claimed the tail's slot, before it moved the tail on: its end publishes
// the element, which is pulled before any other add comes.  The next add still goes through the
// ring, not behind a tail that the head has passed.
TEST_F(QueueRing, AnAdderKilledAtAnyStepLeavesTheTailUsable) {
    zptest::Agent owner;
    for (int point = 1; point <= 5; ++point) {
        SCOPED_TRACE("kill point " + std::to_string(point));
        ASSERT_EQ(owner.Call("qcreate tail 64"), "0 TAIL 0");
        zptest::Agent adder;
        ASSERT_EQ(adder.Call("qringadd TAIL warm"), "0"); // knows the queue and has a cache
        ASSERT_EQ(Word(owner.Call("qpull TAIL 0"), 1), "warm");
        const uint16_t pid = adder.HostPid();
        ASSERT_EQ(adder.Call("fault KillPoint " + std::to_string(point) + " " + std::to_string(ZP_FAULT_KILL)), "0");
        adder.Send("qringadd TAIL one");
        const bool killed = adder.Reply().empty();
        if (!killed) adder.Send("exit 0");
        adder.Wait();
        ASSERT_EQ(owner.Call("waitended " + std::to_string(pid) + " 10000"), "0");
        while (Code(owner.Call("qpull TAIL 0")) == "0") {
        }
        ASSERT_EQ(owner.Call("qringadd TAIL two"), "0");
        EXPECT_EQ(RingField(owner, "TAIL", 3), "0")
            << "the add went to the overflow list: " << owner.Call("qring TAIL");
        EXPECT_EQ(RingField(owner, "TAIL", 4), "1") << owner.Call("qring TAIL");
        ASSERT_EQ(owner.Call("qdelete TAIL"), "0");
        if (HasFailure()) return;
    }
}

// A waiting puller looks at the queue while another pull has its element claimed, and sleeps;
// that pull then finds no segment and gives the element back to the front: the waiter gets it.
TEST_F(QueueRing, AnElementGivenBackForWantOfASegmentWakesTheWaitingPuller) {
    zptest::Agent owner, waiter, adder, puller, holder;
    ASSERT_EQ(owner.Call("qcreate wake 64"), "0 WAKE 0");
    for (auto *agent : {&adder, &puller}) agent->Call("qack WAKE 0 0"); // each knows the queue
    waiter.Send("qpull WAKE 1");
    ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader WAKE"), 1) == "1"; }));
    ASSERT_EQ(holder.Call("qlock WAKE"), "0");
    adder.Send("qadd WAKE e 0"); // through the ring; waits for the lock to wake the line
    ASSERT_TRUE(zptest::Eventually([&] { return RingField(owner, "WAKE", 4) == "1"; }));
    ASSERT_NO_FATAL_FAILURE(ClaimHeadAndStop(puller, holder, owner, "WAKE"));
    EXPECT_EQ(adder.Reply(10s), "0");
    // The waiter was woken, found the element claimed and sleeps again.
    ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader WAKE"), 4) == "1"; }));
    puller.Kill(SIGCONT);
    EXPECT_EQ(puller.Reply(10s), ReplyText(QueueNoMemory));
    const bool woken = waiter.ReplyReady(5s);
    EXPECT_TRUE(woken) << "the waiter sleeps with the element queued";
    if (!woken) {
        ASSERT_EQ(owner.Call("qadd WAKE x 0"), "0");
    }
    EXPECT_EQ(Word(waiter.Reply(10s), 1), "e");
}

// A pull through the ring has the element of a queue claimed when the queue is deleted and its
// lock serves a new queue; the puller then dies: the element goes with the deleted queue, not
// into the new one.
TEST_F(QueueRing, AnElementOfADeletedQueueNeverAppearsInTheQueueThatReusesItsLock) {
    zptest::Agent owner, puller, holder;
    ASSERT_EQ(owner.Call("qcreate old 64"), "0 OLD 0");
    ASSERT_EQ(owner.Call("qadd OLD one 0"), "0");
    puller.Call("qack OLD 0 0");
    const uint16_t pid = puller.HostPid();
    ASSERT_EQ(holder.Call("qlock OLD"), "0");
    ASSERT_NO_FATAL_FAILURE(ClaimHeadAndStop(puller, holder, owner, "OLD"));
    ASSERT_EQ(owner.Call("qdelete OLD"), "0");
    ASSERT_EQ(owner.Call("qcreate new 64"), "0 NEW 0"); // on the deleted queue's kept lock
    puller.Kill(SIGKILL);
    ASSERT_EQ(owner.Call("waitended " + std::to_string(pid) + " 10000"), "0");
    EXPECT_EQ(owner.Call("qquery NEW"), "0 0");
    EXPECT_EQ(owner.Call("qpull NEW 0"), ReplyText(QueueEmpty));
    EXPECT_EQ(owner.Call("qdelete NEW"), "0");
}

// A pull through the ring has an element claimed while the ring's other 2047 slots are filled and
// emptied, so that the ring's head comes round to that slot a lap later; then the queue is
// deleted, and the puller waits for the queue's lock to give the element back: the delete ends.
TEST_F(QueueRing, DeleteEndsWhileAPullerWaitsToGiveBackAnElementOfTheLapBefore) {
    zptest::Agent owner, puller, holder, other, deleter;
    ASSERT_EQ(owner.Call("qcreate lapped 64"), "0 LAPPED 0");
    ASSERT_EQ(owner.Call("qadd LAPPED first 0"), "0");
    for (auto *agent : {&puller, &other}) agent->Call("qack LAPPED 0 0");
    ASSERT_EQ(holder.Call("qlock LAPPED"), "0");
    ASSERT_NO_FATAL_FAILURE(ClaimHeadAndStop(puller, holder, owner, "LAPPED"));
    ASSERT_EQ(other.Call("qproduce LAPPED 1 2047", 60s), "0");
    ASSERT_EQ(other.Call("qdrainn LAPPED 2047", 60s), "0");
    auto ring = zptest::Words(owner.Call("qring LAPPED"));
    ASSERT_EQ(ring.size(), 6u);
    ASSERT_EQ(ring[5], "1") << "the claimed slot";
    deleter.Send("qdelete LAPPED");
    EXPECT_FALSE(deleter.ReplyReady(300ms)) << "the puller (stopped) still has the element";
    puller.Kill(SIGCONT); // it now waits for the queue's lock to give the element back
    const bool ended = deleter.ReplyReady(10s);
    EXPECT_TRUE(ended) << "the delete spins on the claimed slot, holding the lock that the puller waits for";
    if (!ended) deleter.Kill(SIGKILL);
    EXPECT_EQ(puller.Reply(20s), ReplyText(QueueNoMemory));
    if (ended) {
        EXPECT_EQ(deleter.Reply(), "0");
    }
    EXPECT_EQ(owner.Call("qquery LAPPED"), ReplyText(QueueNotRegistered) + " 0");
}

// A clear of a session queue while a pull through the ring has its element claimed; the pull then
// finds no segment: the element queued before the clear does not outlive it.
TEST_F(QueueRing, AClearLeavesNoElementThatAFailedPullGivesBack) {
    zptest::Agent owner, puller, holder;
    const std::string s = SessionOf(owner), queue = SessionQueue(s);
    ASSERT_EQ(owner.Call("qadd SESSION before 0"), "0");
    puller.Call("qack " + queue + " 0 0");
    ASSERT_EQ(holder.Call("qlock " + queue), "0");
    ASSERT_NO_FATAL_FAILURE(ClaimHeadAndStop(puller, holder, owner, queue));
    ASSERT_EQ(owner.Call("qclear " + s), "0");
    puller.Kill(SIGCONT);
    EXPECT_EQ(puller.Reply(10s), ReplyText(QueueNoMemory));
    EXPECT_EQ(owner.Call("qquery " + queue), "0 0");
    EXPECT_EQ(owner.Call("qpull SESSION 0"), ReplyText(QueueEmpty));
}

// A thread reserves an element taken at the ring's head, another thread of its process
// acknowledges it, and the process is killed at every step of that: the record is freed once, so
// that the store hands out a distinct record for each later element.
TEST_F(QueueRing, AReservationAcknowledgedByAnotherThreadOfAKilledProcessIsFreedOnce) {
    zptest::Agent owner;
    ASSERT_EQ(owner.Call("qcreate held 64"), "0 HELD 0");
    for (int point = 1; point <= 6; ++point) {
        SCOPED_TRACE("kill point " + std::to_string(point));
        ASSERT_EQ(owner.Call("qadd HELD x 0"), "0");
        zptest::Agent victim;
        const uint16_t pid = victim.HostPid();
        auto reserved = zptest::Words(victim.Call("qreserve HELD 0"));
        ASSERT_EQ(reserved.size(), 4u);
        ASSERT_EQ(victim.Call("fault KillPoint " + std::to_string(point) + " " + std::to_string(ZP_FAULT_KILL)), "0");
        victim.Send("qackthread HELD " + reserved[2] + " 0");
        const bool killed = victim.Reply().empty();
        if (!killed) victim.Send("exit 0");
        victim.Wait();
        ASSERT_EQ(owner.Call("waitended " + std::to_string(pid) + " 10000"), "0");
        while (Code(owner.Call("qpull HELD 0")) == "0") {
        }
        // A new process's first records come from the chunks' free lists.
        zptest::Agent adder;
        for (const char *data : {"a", "b", "c"}) ASSERT_EQ(adder.Call(std::string("qadd HELD ") + data + " 0"), "0");
        for (const char *data : {"a", "b", "c"}) EXPECT_EQ(Word(owner.Call("qpull HELD 0"), 1), data);
        EXPECT_EQ(owner.Call("qpull HELD 0"), ReplyText(QueueEmpty));
        if (HasFailure()) return; // the store's free lists may be broken from here on
    }
}

} // namespace
