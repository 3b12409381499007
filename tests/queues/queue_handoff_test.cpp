// How elements change hands: threads of one process on one queue, changes left half made by a
// killed process, time stamps in queue order, the reserved
// record of a waiting puller, and the order of the queue-space lock and a queue's own lock.

#include "queues/queue_fixture.h"

namespace {

using namespace zqtest;
using QueueHandoff = QueueTest;

TEST_F(QueueHandoff, ThreadsOfOneProcessNeitherLoseNorFailElements) {
    zptest::Agent agent;
    ASSERT_EQ(agent.Call("qcreate shared 64"), "0 SHARED 0");
    for (const char *threads : {"2", "4", "8"})
        EXPECT_EQ(agent.Call(std::string("qthreads SHARED ") + threads + " 5000", 120s), "0 0 0 0")
            << threads << " threads";
    EXPECT_EQ(agent.Call("qquery SHARED"), "0 0");
}

// A process killed in the middle of an add or a take under the queue's lock: its end finishes the
// add (the element is queued once) or undoes the take (the element is at the front again), and
// every record in the queue is a queued one.
TEST_F(QueueHandoff, ChangesLeftHalfMadeByAKilledProcessAreFinishedOrUndone) {
    struct Case {
        std::string half;
        std::vector<std::string> pulls;
    };
    const Case cases[] = {
        {"add 0", {"a", "b", "h"}}, {"add 1", {"a", "b", "h"}}, {"add 2", {"a", "b", "h"}},
        {"take 0", {"a", "b"}},     {"take 1", {"a", "b"}},     {"take 2", {"a", "b"}},
        {"reserve 0", {"a", "b"}},  {"reserve 1", {"a", "b"}},  {"reserve 2", {"a", "b"}},
    };
    zptest::Agent owner;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.half);
        ASSERT_EQ(owner.Call("qcreate half 64"), "0 HALF 0");
        ASSERT_EQ(owner.Call("qadd HALF a 0"), "0");
        ASSERT_EQ(owner.Call("qadd HALF b 0"), "0");
        zptest::Agent victim;
        auto reply = zptest::Words(victim.Call("qhalf HALF " + c.half));
        ASSERT_EQ(reply.size(), 2u);
        ASSERT_EQ(reply[0], "0");
        const uint16_t pid = victim.HostPid();
        victim.Kill(9);
        ASSERT_EQ(owner.Call("waitended " + std::to_string(pid) + " 10000"), "0");
        auto header = zptest::Words(owner.Call("qheader HALF"));
        ASSERT_EQ(header.size(), 5 + c.pulls.size());
        EXPECT_EQ(header[2], std::to_string(c.pulls.size()));
        for (size_t i = 5; i < header.size(); ++i)
            EXPECT_EQ(owner.Call("qrecord " + header[i]), "0 queued") << header[i];
        for (const auto &expected : c.pulls) EXPECT_EQ(Word(owner.Call("qpull HALF 0"), 1), expected);
        EXPECT_EQ(owner.Call("qpull HALF 0"), ReplyText(QueueEmpty));
        ASSERT_EQ(owner.Call("qdelete HALF"), "0");
    }
}

// Two adds wait for the queue's lock, started 30 ms apart; whichever is linked first, the stamps
// follow the queue's order, and both were taken once the lock was theirs.
TEST_F(QueueHandoff, TimeStampsFollowTheQueuesOrder) {
    zptest::Agent holder, first, second, puller;
    ASSERT_EQ(holder.Call("qcreate stamps 64"), "0 STAMPS 0");
    for (auto *agent : {&first, &second}) ASSERT_EQ(agent->Call("qquery STAMPS"), "0 0");
    ASSERT_EQ(holder.Call("qlock STAMPS"), "0");
    first.Send("qadd STAMPS one 0");
    EXPECT_EQ(holder.Call("sleep 30"), "0");
    second.Send("qadd STAMPS two 0");
    EXPECT_FALSE(second.ReplyReady(300ms)) << "the lock is held";
    const long released = NowHundredths();
    ASSERT_EQ(holder.Call("qunlock"), "0");
    ASSERT_EQ(first.Reply(10s), "0");
    ASSERT_EQ(second.Reply(10s), "0");
    auto a = zptest::Words(puller.Call("qpull STAMPS 0")), b = zptest::Words(puller.Call("qpull STAMPS 0"));
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(b.size(), 5u);
    if (NowHundredths() < released) GTEST_SKIP() << "ran across midnight";
    EXPECT_LE(Hundredths(a[4]), Hundredths(b[4])) << a[1] << " " << a[4] << ", " << b[1] << " " << b[4];
    EXPECT_GE(Hundredths(a[4]), released - 1) << "stamped before it could be linked: " << a[4];
}

// Without room in the queue segment for a waiting puller's record, a waiting pull changes nothing
// and says so; with room, a killed waiter gives its place back.
TEST_F(QueueHandoff, WaitingPullWithoutRoomForItsRecordGives4) {
    zptest::Agent filler, puller;
    const std::string s = SessionOf(filler);
    ASSERT_EQ(puller.Call("qquery SESSION"), "0 0");
    auto filled = zptest::Words(filler.Call("qfill", 60s));
    ASSERT_EQ(filled.size(), 2u);
    ASSERT_EQ(filled[0], ReplyText(QueueNoMemory));
    ASSERT_EQ(Code(filler.Call("qexhaust")), "0");
    EXPECT_EQ(puller.Call("qpull S" + s + "Q1 1", 10s), ReplyText(QueueNoMemory));
    EXPECT_EQ(filler.Call("qheader S" + s + "Q1").substr(0, 9), "0 0 0 0 0") << "no waiter counted, no turn taken";
    ASSERT_EQ(filler.Call("qdelete S" + s + "Q2"), "0");

    puller.Send("qpull S" + s + "Q1 1");
    ASSERT_TRUE(zptest::Eventually([&] { return Word(filler.Call("qheader S" + s + "Q1"), 1) == "1"; }));
    puller.Kill(9);
    EXPECT_TRUE(zptest::Eventually([&] { return filler.Call("qheader S" + s + "Q1").substr(0, 7) == "0 0 0 0"; }));
    EXPECT_EQ(filler.Call("qdelete S" + s + "Q1"), "0");
}

// A process that holds a queue's own lock is killed while a delete or a clear waits for that lock
// under the queue-space lock, and other calls wait for the queue-space lock: all of them go on.
TEST_F(QueueHandoff, DeleteAndClearWaitingForAKilledLockHolderGoOn) {
    zptest::Agent owner, other;
    const std::string s = SessionOf(owner);
    ASSERT_EQ(owner.Call("qcreate doomed 64"), "0 DOOMED 0");
    ASSERT_EQ(owner.Call("qadd DOOMED x 0"), "0");
    ASSERT_EQ(other.Call("qadd SESSION y 0"), "0");
    const std::pair<std::string, std::string> cases[] = {{"DOOMED", "qdelete DOOMED"}, {"SESSION", "qclear " + s}};
    for (const auto &[queue, command] : cases) {
        SCOPED_TRACE(command);
        zptest::Agent holder;
        ASSERT_EQ(holder.Call("qlock " + queue), "0");
        owner.Send(command);
        EXPECT_FALSE(owner.ReplyReady(300ms)) << "waits for the queue's lock";
        other.Send("qcreate - 64");
        EXPECT_FALSE(other.ReplyReady(300ms)) << "waits for the queue-space lock";
        holder.Kill(9);
        EXPECT_EQ(owner.Reply(10s), "0");
        EXPECT_EQ(Code(other.Reply(10s)), "0");
    }
    EXPECT_EQ(other.Call("qquery DOOMED"), ReplyText(QueueNotRegistered) + " 0");
    EXPECT_EQ(other.Call("qquery " + SessionQueue(s)), "0 0");
}

// The end of a killed waiting puller needs the queue's lock, which another process holds: it
// waits for it, and then the queue is free of the waiter.
TEST_F(QueueHandoff, KilledWaitersCleanUpWaitsForTheQueuesLock) {
    zptest::Agent owner, holder, puller;
    ASSERT_EQ(owner.Call("qcreate wait 64"), "0 WAIT 0");
    const uint16_t pid = puller.HostPid();
    puller.Send("qpull WAIT 1");
    ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader WAIT"), 1) == "1"; }));
    ASSERT_EQ(holder.Call("qlock WAIT"), "0");
    puller.Kill(9);
    EXPECT_EQ(holder.Call("sleep 300"), "0");
    ASSERT_EQ(holder.Call("qunlock"), "0");
    EXPECT_EQ(owner.Call("waitended " + std::to_string(pid) + " 10000"), "0");
    EXPECT_EQ(owner.Call("qheader WAIT").substr(0, 7), "0 0 0 0");
    EXPECT_EQ(owner.Call("qdelete WAIT"), "0");
}

} // namespace
