// The reserving pull and its acknowledgement: where a reserved element is kept, and what becomes
// of the reserved elements of a process that dies.
#include <csignal>

#include "queues/queue_fixture.h"
#include "zphost.h"

namespace {

using namespace zqtest;
using QueueReserve = QueueTest;

TEST_F(QueueReserve, ReservedElementStaysInTheStoreUntilAcknowledged) {
    zptest::Agent owner, other;
    ASSERT_EQ(owner.Call("qcreate q 64"), "0 Q 0");
    for (const char *data : {"a", "b", "c", "d"}) ASSERT_EQ(owner.Call(std::string("qadd Q ") + data + " 0"), "0");
    const auto records = zptest::Words(owner.Call("qheader Q"));
    ASSERT_EQ(records.size(), 9u);

    const std::string first = owner.Call("qreserve Q 0");
    ASSERT_EQ(Word(first, 1), "a") << first;
    const std::string id = Word(first, 2), selector = Word(first, 3);
    EXPECT_EQ(owner.Call("qquery Q"), "0 3") << "a reserved element is not counted";
    EXPECT_EQ(Word(owner.Call("qrecord " + records[5]), 1), "reserved");
    EXPECT_EQ(owner.Call("qholders " + selector), "0 1") << "the reserver's copy";
    EXPECT_EQ(other.Call("qack Q " + id + " 0"), ReplyText(QueueNotRegistered))
        << "only the reserving process acknowledges";
    EXPECT_EQ(owner.Call("qack Q " + id + " 0"), "0");
    EXPECT_EQ(owner.Call("qholders " + selector), "0 0") << "acknowledged: the copy is freed";
    EXPECT_EQ(owner.Call("qrecord " + records[5]), "0 free") << "and the record at once";
    EXPECT_EQ(owner.Call("qack Q " + id + " 0"), ReplyText(QueueNotRegistered));

    const std::string second = owner.Call("qreserve Q 1");
    ASSERT_EQ(Word(second, 1), "b");
    EXPECT_NE(Word(second, 2), id);
    EXPECT_EQ(owner.Call("qack Q " + Word(second, 2) + " 1"), "0");
    EXPECT_EQ(owner.Call("qholders " + Word(second, 3)), "0 1") << "kept: the caller holds its copy";
    EXPECT_EQ(owner.Call("qrecord " + records[6]), "0 free");
    EXPECT_EQ(owner.Call("qfree " + Word(second, 3)), "0");

    // Keep flag 2: back to the front with its ID and stamp, the copy freed.
    const std::string third = owner.Call("qreserve Q 0");
    ASSERT_EQ(Word(third, 1), "c");
    EXPECT_EQ(owner.Call("qack Q " + Word(third, 2) + " 2"), "0");
    EXPECT_EQ(owner.Call("qholders " + Word(third, 3)), "0 0");
    EXPECT_EQ(owner.Call("qquery Q"), "0 2");
    const std::string again = owner.Call("qreserve Q 0");
    EXPECT_EQ(Word(again, 1), "c");
    EXPECT_EQ(Word(again, 2), Word(third, 2)) << "the same ID";
    EXPECT_EQ(owner.Call("qack Q " + Word(again, 2) + " 2"), "0");
    EXPECT_EQ(Word(owner.Call("qpull Q 0"), 1), "c");

    // Argument errors, and a delete that takes the reserved element with it.
    EXPECT_EQ(owner.Call("qreserve Q 2"), ReplyText(QueueBadWaitFlag));
    EXPECT_EQ(owner.Call("qreserve nosuch 0"), ReplyText(QueueBadName));
    EXPECT_EQ(owner.Call("qack Q 1 3"), ReplyText(QueueBadWaitFlag));
    const std::string fourth = owner.Call("qreserve Q 0");
    ASSERT_EQ(Word(fourth, 1), "d");
    EXPECT_EQ(owner.Call("qreserve Q 0"), ReplyText(QueueEmpty));
    EXPECT_EQ(owner.Call("qdelete Q"), "0");
    EXPECT_EQ(owner.Call("qrecord " + records[8]), "0 free");
    EXPECT_EQ(owner.Call("qholders " + Word(fourth, 3)), "0 1") << "the reserver's copy stays";
    EXPECT_EQ(owner.Call("qack Q " + Word(fourth, 2) + " 0"), ReplyText(QueueBadName)) << "the queue is gone";
}

// A reserving process is killed with three reserved elements.  They go back to the front in their
// order before the element that was never reserved, keep their IDs, and wake a waiting puller.
// zorpd, which would end the dead process at once, is stopped meanwhile, so the pull itself finds
// the process dead: a thread's first, under the queue's lock, or one through the ring after
// reservations that are states of its slots; the last round lets zorpd's exit routine do it while
// a puller waits.  zorpd is stopped only once it has ended the processes of the round before, so
// that it is not stopped in the middle of that work (holding what the pull waits for).
TEST_F(QueueReserve, KilledReserverGivesItsElementsBackToTheFront) {
    enum Round { FoundByLockedPull, FoundByRingPull, PullerWaits };
    std::vector<uint16_t> roundBefore;
    for (Round round : {FoundByLockedPull, FoundByRingPull, PullerWaits}) {
        for (uint16_t pid : roundBefore) ASSERT_EQ(ZpHostWaitEnded(pid, 20000), 0);
        const bool pullerWaits = round == PullerWaits;
        SCOPED_TRACE(pullerWaits                ? "exit routine, puller waiting"
                     : round == FoundByRingPull ? "found dead by a pull through the ring"
                                                : "found dead by the pull");
        zptest::Agent owner, puller;
        auto reserver = std::make_unique<zptest::Agent>();
        const std::string queue = pullerWaits ? "W" : round == FoundByRingPull ? "R" : "F";
        const std::string reserve = round == FoundByRingPull ? "qringreserve " : "qreserve ";
        roundBefore = {owner.HostPid(), puller.HostPid(), reserver->HostPid()};
        ASSERT_EQ(owner.Call("qcreate " + queue + " 64"), "0 " + queue + " 0");
        for (const char *data : {"a", "b", "c", "d"}) ASSERT_EQ(owner.Call("qadd " + queue + " " + data + " 0"), "0");
        std::vector<std::string> ids;
        for (const char *data : {"a", "b", "c"}) {
            const std::string reply = reserver->Call(reserve + queue + " 0");
            ASSERT_EQ(Word(reply, 1), data) << reply;
            ids.push_back(Word(reply, 2));
        }
        if (pullerWaits) {
            ASSERT_EQ(Word(owner.Call("qpull " + queue + " 0"), 1), "d");
            puller.Send("qreserve " + queue + " 1");
            ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader " + queue), 1) == "1"; }));
            reserver->Kill(9);
            const std::string woken = puller.Reply(10s);
            EXPECT_EQ(Word(woken, 1), "a") << woken;
            EXPECT_EQ(Word(woken, 2), ids[0]) << "the same element keeps its ID";
            EXPECT_EQ(owner.Call("qquery " + queue), "0 2");
            EXPECT_EQ(Word(owner.Call("qpull " + queue + " 0"), 1), "b");
            EXPECT_EQ(Word(owner.Call("qpull " + queue + " 0"), 1), "c");
        } else {
            ASSERT_EQ(kill(daemon_.LinuxPid(), SIGSTOP), 0);
            reserver->Kill(9);
            reserver->Wait();
            const std::string again = puller.Call(reserve + queue + " 0");
            kill(daemon_.LinuxPid(), SIGCONT);
            EXPECT_EQ(Word(again, 1), "a") << again;
            EXPECT_EQ(Word(again, 2), ids[0]);
            for (const char *data : {"b", "c", "d"}) EXPECT_EQ(Word(owner.Call("qpull " + queue + " 0"), 1), data);
            EXPECT_EQ(puller.Call("qack " + queue + " " + Word(again, 2) + " 0"), "0");
        }
        EXPECT_EQ(owner.Call("qpull " + queue + " 0"), ReplyText(QueueEmpty));
    }
}

} // namespace
