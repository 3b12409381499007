// Building the queue space through the keeper, its session table, and emptying session queues.
#include <chrono>

#include "queues/queue_fixture.h"

namespace {

using namespace zqtest;
using Clock = std::chrono::steady_clock;
using QueueInit = QueueTest;

// The qspace reading comes before any queue call and still shows 1000, so reading the state does
// not itself start a build. The qquery that follows succeeds only once the space exists, so its
// reply covers the whole wait for the keeper.
TEST_F(QueueInit, FirstCallHasTheKeeperBuildTheQueueSpace) {
    zptest::Agent agent;
    EXPECT_EQ(Word(agent.Call("qspace"), 1), "1000");
    const auto start = Clock::now();
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 0");
    EXPECT_LT(Clock::now() - start, 6s) << "within the 50 readings";
    auto space = zptest::Words(agent.Call("qspace"));
    // Later checks index into these words, so the count is asserted first. Word 4 is the session
    // count and word 5 the process that holds the space.
    ASSERT_EQ(space.size(), 7u);
    EXPECT_EQ(space[1], "1");
    EXPECT_NE(space[2], "0") << "the queue segment exists";
    EXPECT_EQ(space[4], "3");
    EXPECT_NE(space[5], "0");
    EXPECT_NE(space[5], std::to_string(agent.HostPid())) << "the keeper's process, not the caller, holds it";
}

TEST_F(QueueInit, SecondBuildChangesNothing) {
    zptest::Agent agent;
    ASSERT_EQ(agent.Call("qadd SESSION kept 0"), "0");
    const std::string before = agent.Call("qspace");
    // 65533 is -3 as an unsigned 16-bit number (65536 - 3).
    EXPECT_EQ(agent.Call("qkeeper 65533 0"), "1") << "request -3 once more";
    // The count 9 differs from the 3 in use, so a build that took effect would show up in the
    // qspace comparison below.
    EXPECT_EQ(agent.Call("qinit " + std::to_string(agent.HostPid()) + " 9"), "0");
    // The pause leaves time for a late effect of the keeper request to appear before the state is
    // compared.
    EXPECT_EQ(agent.Call("sleep 200"), "0");
    EXPECT_EQ(agent.Call("qspace"), before);
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 1") << "the session queue keeps its element";
}

// Queue numbers run from 0 up to and including the session count, so a count of 3 gives queues 0
// to 3 and 4 is the first bad name.
TEST_F(QueueInit, ThreeSessionsGiveFourSessionQueues) {
    zptest::Agent agent;
    for (int s = 0; s <= 3; ++s) EXPECT_EQ(agent.Call("qquery " + SessionQueue(std::to_string(s))), "0 0") << s;
    EXPECT_EQ(Code(agent.Call("qquery " + SessionQueue("4"))), ReplyText(QueueBadName));
}

class QueueInitWideHost : public QueueTest {
    const char *Sessions() const override { return "100,100,100"; }
};

// The three counts add up to 300, and 300 - 256 = 44, so queue 44 is the last that exists and 45
// is refused.
TEST_F(QueueInitWideHost, OnlyTheLow8BitsOfTheSessionCountAreUsed) {
    zptest::Agent agent;
    EXPECT_EQ(agent.Call("qquery " + SessionQueue("44")), "0 0");
    EXPECT_EQ(Code(agent.Call("qquery " + SessionQueue("45"))), ReplyText(QueueBadName));
    EXPECT_EQ(Word(agent.Call("qspace"), 4), "44");
}

class QueueInitOldHost : public QueueTest {
    const char *Sessions() const override { return "5,100,100"; }
    const char *Version() const override { return "10.0"; }
};

// Only the first of the three counts is used here: the result is 5, where the full sum would be
// 205.
TEST_F(QueueInitOldHost, Version10CountsFullScreenSessionsOnly) {
    zptest::Agent agent;
    EXPECT_EQ(agent.Call("qquery " + SessionQueue("5")), "0 0");
    EXPECT_EQ(Word(agent.Call("qspace"), 4), "5");
}

TEST_F(QueueInit, ClearSessionFreesEveryElement) {
    zptest::Agent agent, other({}, true);
    const std::string s = SessionOf(agent);
    for (const char *data : {"a", "b", "c"}) ASSERT_EQ(agent.Call(std::string("qadd SESSION ") + data + " 0"), "0");
    ASSERT_EQ(agent.Call("qcreate own 64"), "0 OWN 0");
    ASSERT_EQ(agent.Call("qadd OWN stays 0"), "0");
    // The record names are read while the elements are still queued. Five leading words plus one
    // word for each of the three elements make 8, which is why the loop below starts at index 5.
    auto header = zptest::Words(agent.Call("qheader SESSION"));
    ASSERT_EQ(header.size(), 8u);

    EXPECT_EQ(other.Call("qclear " + s), "0") << "any process may clear any session";
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 0");
    EXPECT_EQ(agent.Call("qquery OWN"), "0 1") << "created queues keep their elements";
    for (size_t i = 5; i < header.size(); ++i) EXPECT_EQ(agent.Call("qrecord " + header[i]), "0 free") << header[i];
    EXPECT_EQ(other.Call("qclear " + s), "0") << "an empty session queue clears too";
    EXPECT_EQ(other.Call("qclear 4"), ReplyText(QueueBadName));
}

TEST_F(QueueInit, ClearSessionWhilePullerWaitsIsBusy) {
    zptest::Agent agent, puller;
    const std::string s = SessionOf(agent);
    puller.Send("qpull SESSION 1");
    // Send does not wait for the pull, so the test polls until the header counts one waiter;
    // clearing earlier could find nobody waiting.
    ASSERT_TRUE(zptest::Eventually([&] { return Word(agent.Call("qheader SESSION"), 1) == "1"; }));
    EXPECT_EQ(agent.Call("qclear " + s), ReplyText(QueueBusy));
    ASSERT_EQ(agent.Call("qadd SESSION go 0"), "0");
    EXPECT_EQ(Word(puller.Reply(10s), 1), "go");
    EXPECT_EQ(agent.Call("qclear " + s), "0");
}

using QueueWithoutKeeper = zptest::InstanceTest;

TEST_F(QueueWithoutKeeper, EveryExportReturns1000) {
    zptest::Agent agent;
    const std::string commands[] = {"qquery SESSION", "qadd SESSION x 0", "qpull SESSION 0", "qcreate - 64",
                                    "qdelete NAME"};
    for (const auto &command : commands)
        EXPECT_EQ(Code(agent.Call(command)), ReplyText(QueueSpaceUnavailable)) << command;
    // The clock starts after the loop, so time spent by the other calls does not count against the
    // clear.
    const auto start = Clock::now();
    EXPECT_EQ(agent.Call("qclear 1"), ReplyText(QueueSpaceUnavailable));
    EXPECT_LT(Clock::now() - start, 1s) << "ZPQUEUECLEARSESSION asks no keeper";
    EXPECT_EQ(Word(agent.Call("qspace"), 1), "1000");
}

} // namespace
