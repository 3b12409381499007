// The keeper's process as a client of its own queue space: a process that loaded ZORPINIT itself,
// or one that called INITQUEUES itself, makes every kind of queue call beside other processes,
// and ends; the queue space it held is never freed under anyone while it lives.
#include "queues/queue_fixture.h"

namespace {

using namespace zqtest;
using QueueKeeperProcess = zptest::InstanceTest;

using Step = std::pair<zptest::Agent *, std::pair<std::string, std::string>>; // agent, command, expected

// The keeper's process and another one take turns on a queue and a session queue, each call of
// the keeper's process ending between the other's; then the keeper's process exits.  The steps
// after the common ones depend on whether a keeper thread runs (deletes and clears need its queue).
void UseQueuesBeside(zptest::Agent &keeper, zptest::Agent &other, bool keeperThread) {
    const std::string s = Word(keeper.Call("qsession"), 1);
    ASSERT_EQ(Word(keeper.Call("qspace"), 5), std::to_string(keeper.HostPid())) << "it is the keeper's process";
    const std::string segment = Word(keeper.Call("qspace"), 2);
    std::vector<Step> steps = {
        {&keeper, {"qcreate mixed 64", "0 MIXED 0"}},
        {&keeper, {"qadd MIXED a 0", "0"}},
        {&other, {"qadd MIXED b 0", "0"}},
        {&keeper, {"qpull MIXED 0", "a"}},
        {&other, {"qpull MIXED 0", "b"}},
        {&other, {"qadd MIXED c 0", "0"}},
        {&keeper, {"qpull MIXED 0", "c"}},
        {&keeper, {"qadd SESSION d 0", "0"}},
        {&other, {"qadd MIXED f 0", "0"}},
    };
    const std::vector<Step> withKeeper = {
        {&keeper, {"qclear " + s, "0"}},
        {&keeper, {"qdelete MIXED", "0"}},
        {&other, {"qquery MIXED", ReplyText(QueueNotRegistered)}},
        {&other, {"qcreate mixed 64", "0 MIXED 0"}},
        {&keeper, {"qadd MIXED g 0", "0"}},
        {&other, {"qpull MIXED 0", "g"}},
    };
    const std::vector<Step> withoutKeeper = {
        {&other, {"qpull MIXED 0", "f"}},
        {&keeper, {"qdelete MIXED", "0"}}, // the elements' records need no keeper thread to go
        {&other, {"qquery MIXED", ReplyText(QueueNotRegistered)}},
        {&keeper, {"qpull SESSION 0", "d"}},
    };
    steps.insert(steps.end(), (keeperThread ? withKeeper : withoutKeeper).begin(),
                 (keeperThread ? withKeeper : withoutKeeper).end());
    for (const auto &[agent, step] : steps) {
        // A pull is checked by the data it got, a query by its code, the rest by the whole reply.
        const std::string reply = agent->Call(step.first);
        const std::string got = step.first.rfind("qpull", 0) == 0    ? Word(reply, 1)
                                : step.first.rfind("qquery", 0) == 0 ? Code(reply)
                                                                     : reply;
        EXPECT_EQ(got, step.second) << step.first << ": " << reply;
        EXPECT_NE(other.Call("holders " + segment), "0 0") << "the queue segment after " << step.first;
    }
    const uint16_t pid = keeper.HostPid();
    keeper.Send("exit 0");
    EXPECT_EQ(keeper.Wait(), 0);
    ASSERT_TRUE(zptest::Eventually([&] {
        return Code(other.Call("reap")) == "0" && other.Call("waitended " + std::to_string(pid) + " 100") == "0";
    }));
    EXPECT_EQ(Code(other.Call("qquery MIXED")), ReplyText(QueueSpaceUnavailable)) << "its queue space went with it";
}

TEST_F(QueueKeeperProcess, ProcessThatLoadedZorpinitUsesItsQueues) {
    zptest::Agent keeper, other;
    ASSERT_EQ(keeper.Call("qloadinit"), "0");
    // Its keeper thread starts in this process; once its queue exists it builds the queue space.
    ASSERT_TRUE(zptest::Eventually([&] { return keeper.Call("qquery SESSION") == "0 0"; }));
    UseQueuesBeside(keeper, other, true);
}

TEST_F(QueueKeeperProcess, ProcessThatCalledInitqueuesUsesItsQueues) {
    zptest::Agent keeper, other;
    ASSERT_EQ(keeper.Call("qinit " + std::to_string(keeper.HostPid()) + " 3"), "0");
    UseQueuesBeside(keeper, other, false);
}

} // namespace
