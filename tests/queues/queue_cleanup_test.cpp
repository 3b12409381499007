// Processes that die inside the queue space: the queue lock, waiting pullers and their turn.
#include <random>
#include <thread>

#include "queues/queue_fixture.h"
#include "zphost.h"

namespace {

using namespace zqtest;
using QueueCleanup = QueueTest;

TEST_F(QueueCleanup, ProcessKilledHoldingTheQueueLockLeavesItFree) {
    zptest::Agent holder, other;
    ASSERT_EQ(other.Call("qquery SESSION"), "0 0");
    ASSERT_EQ(holder.Call("qenter"), "0");
    other.Send("qadd SESSION after 0");
    EXPECT_FALSE(other.ReplyReady(300ms)) << "the lock is held";
    holder.Kill(9);
    ASSERT_TRUE(other.ReplyReady(10s));
    EXPECT_EQ(other.Reply(), "0");
    EXPECT_EQ(other.Call("qquery SESSION"), "0 1");
}

TEST_F(QueueCleanup, ProcessKilledWhileWaitingLowersWaitersAndFreesTheTurn) {
    zptest::Agent owner, puller;
    ASSERT_EQ(owner.Call("qcreate q 64"), "0 Q 0");
    puller.Send("qpull Q 1");
    ASSERT_TRUE(zptest::Eventually([&] { return owner.Call("qheader Q").substr(0, 9) == "0 1 0 1 1"; }));
    puller.Kill(9);
    EXPECT_TRUE(zptest::Eventually([&] { return owner.Call("qheader Q").substr(0, 7) == "0 0 0 0"; }));
    EXPECT_EQ(owner.Call("qdelete Q"), "0");
}

// Of two waiting pullers the first holds the turn.  Killing either one leaves the other as the one
// that gets the next element; the turn is passed on only by the death of the puller holding it.
TEST_F(QueueCleanup, KilledWaiterPassesTheTurnOnlyIfItHeldIt) {
    for (bool killTurnHolder : {false, true}) {
        SCOPED_TRACE(killTurnHolder ? "turn holder killed" : "queued waiter killed");
        zptest::Agent owner;
        auto first = std::make_unique<zptest::Agent>(), second = std::make_unique<zptest::Agent>();
        const std::string queue = killTurnHolder ? "T1" : "T2";
        ASSERT_EQ(owner.Call("qcreate " + queue + " 64"), "0 " + queue + " 0");
        first->Send("qpull " + queue + " 1");
        ASSERT_TRUE(zptest::Eventually([&] { return owner.Call("qheader " + queue).substr(0, 7) == "0 1 0 1"; }));
        second->Send("qpull " + queue + " 1");
        ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader " + queue), 1) == "2"; }));

        zptest::Agent &victim = killTurnHolder ? *first : *second, &survivor = killTurnHolder ? *second : *first;
        victim.Kill(9);
        // One waiter left, and it holds the turn (a turn cleared under a live holder would show 0).
        ASSERT_TRUE(zptest::Eventually([&] { return owner.Call("qheader " + queue).substr(0, 7) == "0 1 0 1"; }));
        ASSERT_EQ(owner.Call("qadd " + queue + " next 0"), "0");
        EXPECT_EQ(Word(survivor.Reply(10s), 1), "next");
        EXPECT_EQ(owner.Call("qheader " + queue).substr(0, 7), "0 0 0 0");
        EXPECT_EQ(owner.Call("qdelete " + queue), "0");
    }
}

// A waiting puller killed at the moment it takes the turn that another passed on leaves the turn
// to its end to pass on: the next waiting puller gets the next element.
TEST_F(QueueCleanup, WaiterKilledTakingTheTurnLeavesItFree) {
    zptest::Agent owner, first, second, third;
    ASSERT_EQ(owner.Call("qcreate k 64"), "0 K 0");
    auto waiters = [&](const std::string &n) {
        return zptest::Eventually([&] { return Word(owner.Call("qheader K"), 1) == n; });
    };
    // A first wait of the victim makes the waiting record that it keeps, so that its next waiting
    // pull passes no kill point before it takes the turn.
    second.Send("qpull K 1");
    ASSERT_TRUE(waiters("1"));
    ASSERT_EQ(owner.Call("qadd K warm 0"), "0");
    ASSERT_EQ(Word(second.Reply(10s), 1), "warm");

    first.Send("qpull K 1");
    ASSERT_TRUE(waiters("1"));
    ASSERT_EQ(second.Call("fault KillPoint 1 " + std::to_string(ZP_FAULT_KILL)), "0");
    second.Send("qpull K 1");
    ASSERT_TRUE(waiters("2"));
    ASSERT_EQ(owner.Call("qadd K one 0"), "0"); // the first takes it and passes the turn on
    EXPECT_EQ(Word(first.Reply(10s), 1), "one");
    EXPECT_EQ(second.Reply(10s), "") << "killed as it took the turn";
    EXPECT_TRUE(zptest::Eventually([&] { return owner.Call("qheader K").substr(0, 7) == "0 0 0 0"; }))
        << owner.Call("qheader K");

    third.Send("qpull K 1");
    ASSERT_TRUE(waiters("1"));
    ASSERT_EQ(owner.Call("qadd K two 0"), "0");
    EXPECT_EQ(Word(third.Reply(10s), 1), "two");
    EXPECT_EQ(owner.Call("qdelete K"), "0");
}

} // namespace

// Processes that add to and pull from one queue (keeping what they pull) are killed at random
// moments, 200 of them, four at a time: every element they made or pulled is then in the queue or
// gone with them, so that once the queue is drained and deleted the segments in use are those of
// before.
TEST_F(QueueCleanup, KilledAddersAndPullersLeaveNoSegmentBehind) {
    zptest::Agent owner;
    ASSERT_EQ(owner.Call("qcreate churn 64"), "0 CHURN 0");
    const auto before = zptest::Words(owner.Call("counts"));
    ASSERT_EQ(before.size(), 5u);
    std::mt19937 random(12);
    std::uniform_int_distribution<int> pause(0, 15);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::unique_ptr<zptest::Agent>> victims;
        std::vector<uint16_t> pids;
        for (int i = 0; i < 4; ++i) {
            victims.push_back(std::make_unique<zptest::Agent>());
            ASSERT_EQ(victims.back()->Call("qquery CHURN").substr(0, 2), "0 ");
            pids.push_back(victims.back()->HostPid());
            victims.back()->Send("qthreads CHURN 2 100000000 keep");
        }
        for (auto &victim : victims) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            victim->Kill(9);
        }
        for (uint16_t pid : pids) ASSERT_EQ(owner.Call("waitended " + std::to_string(pid) + " 20000"), "0");
    }
    while (Code(owner.Call("qpull CHURN 0")) == "0") {
    }
    ASSERT_EQ(owner.Call("qquery CHURN"), "0 0");
    ASSERT_EQ(owner.Call("qdelete CHURN"), "0");
    // The same processes and segments as before: nothing of the killed processes is left.
    auto inUse = [](const std::vector<std::string> &counts) {
        return counts[1] + " processes, " + counts[3] + " segments";
    };
    EXPECT_TRUE(zptest::Eventually([&] { return inUse(zptest::Words(owner.Call("counts"))) == inUse(before); }))
        << inUse(zptest::Words(owner.Call("counts"))) << " against " << inUse(before);
}
