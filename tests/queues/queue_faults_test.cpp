// Failures of the host's services inside queue operations: each gives its code and leaves the
// queue space consistent.  The faults are injected in the agent (the nth call of a service fails).
#include "queues/queue_fixture.h"

namespace {

using namespace zqtest;
using QueueFaults = QueueTest;

struct FaultCase {
    std::string fault; // "SERVICE NTH CODE" for the agent's next calls
    std::string command;
    std::string reply;
    std::string countAfter; // ZPQUEUEQUERY of F afterwards
};

TEST_F(QueueFaults, FailingServicesLeaveTheQueueConsistent) {
    const FaultCase cases[] = {
        // The caller gets no segment for the pulled element: it stays queued.
        {"DosAllocSeg 1 8", "qpull F 0", ReplyText(QueueNoMemory), "0 1"},
        {"DosAllocSeg 1 8", "qreserve F 0", ReplyText(QueueNoMemory), "0 1"},
    };
    zptest::Agent agent;
    ASSERT_EQ(agent.Call("qcreate f 64"), "0 F 0");
    ASSERT_EQ(agent.Call("qadd F old 0"), "0");
    for (const auto &c : cases) {
        ASSERT_EQ(Code(agent.Call("fault " + c.fault)), "0") << c.fault;
        EXPECT_EQ(Code(agent.Call(c.command)), c.reply) << c.fault << ": " << c.command;
        agent.Call("fault " + zptest::Words(c.fault)[0] + " 0 0");
        EXPECT_EQ(agent.Call("qquery F"), c.countAfter) << c.fault;
        EXPECT_EQ(agent.Call("qheader F").substr(0, 2), "0 ") << "the queue lock is free again";
    }
    // Neither a clear nor a delete needs the keeper thread: its queue failing stops neither.
    ASSERT_EQ(Code(agent.Call("fault DosOpenQueue 1 343")), "0");
    EXPECT_EQ(agent.Call("qdelete F"), "0");
    agent.Call("fault DosOpenQueue 0 0");
    EXPECT_EQ(agent.Call("qquery F"), ReplyText(QueueNotRegistered) + " 0");
}

TEST_F(QueueFaults, FailedCreateLeavesNoTrace) {
    zptest::Agent agent;
    const std::string s = SessionOf(agent);
    ASSERT_EQ(agent.Call("qquery SESSION"), "0 0");
    // The allocations of a create: the header, the segment of its lock, the name entry, the name.
    for (const char *fault : {"DosSubAlloc 1 8", "DosAllocSeg 1 8", "DosSubAlloc 2 8", "DosSubAlloc 3 8"}) {
        ASSERT_EQ(Code(agent.Call(std::string("fault ") + fault)), "0");
        EXPECT_EQ(agent.Call("qcreate named 64"), ReplyText(QueueNoMemory) + " - 0") << fault;
        agent.Call("fault " + zptest::Words(fault)[0] + " 0 0");
        EXPECT_EQ(agent.Call("qquery NAMED"), ReplyText(QueueNotRegistered) + " 0") << fault;
        EXPECT_EQ(agent.Call("qquery " + SessionQueue(s, 1)), ReplyText(QueueNotRegistered) + " 0") << fault;
    }
    EXPECT_EQ(agent.Call("qcreate named 64"), "0 NAMED 0");
    EXPECT_EQ(agent.Call("qcreate - 64"), "0 S" + s + "Q2 0") << "number 1 went to the successful create";
}

} // namespace
