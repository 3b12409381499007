// Adding and pulling across processes: order, lengths, argument checks, waiting pullers, and many
// producers and consumers at once.

#include "queues/queue_fixture.h"

namespace {

using namespace zqtest;
using QueueTransfer = QueueTest;

// An order flag of 0 puts the element behind those queued and 1 puts it in front of them; a pull
// takes the front one. In the last case the queue goes A, then A B, then A B C, and D with flag 1
// makes it D A B C.
TEST_F(QueueTransfer, OrderFlagsGiveFifoAndLifo) {
    struct Case {
        std::vector<std::pair<std::string, int>> adds;
        std::vector<std::string> pulls;
    };
    const Case cases[] = {
        {{{"A", 0}, {"B", 0}, {"C", 0}}, {"A", "B", "C"}},
        {{{"A", 1}, {"B", 1}, {"C", 1}}, {"C", "B", "A"}},
        {{{"A", 0}, {"B", 1}}, {"B", "A"}},
        {{{"A", 1}, {"B", 0}, {"C", 0}, {"D", 1}}, {"D", "A", "B", "C"}},
    };
    zptest::Agent agent;
    // The cases share one session queue, so each must leave it empty: an element left over would
    // be counted in the next case and pulled in place of its first.
    for (const auto &c : cases) {
        for (const auto &[data, order] : c.adds)
            ASSERT_EQ(agent.Call("qadd SESSION " + data + " " + std::to_string(order)), "0");
        EXPECT_EQ(agent.Call("qquery SESSION"), "0 " + std::to_string(c.adds.size()));
        for (const auto &expected : c.pulls) EXPECT_EQ(Word(agent.Call("qpull SESSION 0"), 1), expected);
        EXPECT_EQ(agent.Call("qpull SESSION 0"), ReplyText(QueueEmpty));
        EXPECT_EQ(agent.Call("qquery SESSION"), "0 0");
    }
}

TEST_F(QueueTransfer, AQueueDeletedElsewhereIsNeverReachedAgainByItsName) {
    // The adder has just used the name; another process deletes the queue, makes a new queue in
    // its place and the name again elsewhere.
    zptest::Agent adder, other;
    // The reply gives the name in upper case, and later calls use that form.
    ASSERT_EQ(adder.Call("qcreate q1 64"), "0 Q1 0");
    ASSERT_EQ(adder.Call("qadd Q1 first 0"), "0");
    ASSERT_EQ(Word(other.Call("qpull Q1 0"), 1), "first");
    ASSERT_EQ(other.Call("qdelete Q1"), "0");
    EXPECT_EQ(adder.Call("qadd Q1 lost 0"), ReplyText(QueueBadName)) << "the name is gone";
    // Q2 is made before the name Q1 returns, so that it can take the place the deleted queue had.
    // In the other order the new Q1 could land there itself and the test would tell nothing.
    ASSERT_EQ(other.Call("qcreate q2 64"), "0 Q2 0");
    ASSERT_EQ(other.Call("qcreate q1 64"), "0 Q1 0");
    ASSERT_EQ(adder.Call("qadd Q1 second 0"), "0");
    EXPECT_EQ(Word(other.Call("qpull Q1 0"), 1), "second");
    // An add that went by a remembered place instead of the name would show up here as "0 1".
    EXPECT_EQ(other.Call("qquery Q2"), "0 0");
}

TEST_F(QueueTransfer, LengthsFromZeroTo65472) {
    zptest::Agent agent;
    ASSERT_EQ(agent.Call("qaddn SESSION 0 0"), "0");
    ASSERT_EQ(agent.Call("qaddn SESSION 65472 0"), "0");
    EXPECT_EQ(agent.Call("qaddn SESSION 65473 0"), ReplyText(QueueDataTooLong));

    auto empty = zptest::Words(agent.Call("qpull SESSION 0"));
    // The reply has five words: the code, the data, the length, the selector and the time. Empty
    // data is written as "-", which keeps the later words at their positions.
    ASSERT_EQ(empty.size(), 5u);
    EXPECT_EQ(empty[1], "-");
    EXPECT_EQ(empty[2], "0");
    unsigned long sum = 0;
    // A long element comes back as "#" and the sum of its bytes, the byte at i being i % 256.
    // 65472 bytes are 255 full runs of 0 to 255 and one of 0 to 191: 255 * 32640 + 18336 =
    // 8341536.
    for (unsigned i = 0; i < 65472; ++i) sum += i % 256;
    auto full = zptest::Words(agent.Call("qpull SESSION 0"));
    ASSERT_EQ(full.size(), 5u);
    EXPECT_EQ(full[1], "#" + std::to_string(sum)) << "the bytes arrive unchanged";
    EXPECT_EQ(full[2], "65472");
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 0") << "the refused element was never queued";
}

TEST_F(QueueTransfer, ArgumentsAreCheckedInOrderAndChangeNothing) {
    zptest::Agent agent;
    // A command with two wrong arguments shows by its code which is checked first. A malformed
    // name is refused ahead of the order flag, but a well-formed one that is not registered only
    // after it: NOTREG with flag 2 gives the order flag's code.
    const std::pair<std::string, std::string> cases[] = {
        {"qadd bad\\name x 2", ReplyText(QueueBadName)},    // the name before the order flag
        {"qaddn NOTREG 65473 2", ReplyText(QueueBadOrder)}, // the order flag before the length
        {"qaddn SESSION 65473 0", ReplyText(QueueDataTooLong)},
        {"qadd - x 0", ReplyText(QueueBadName)},
        {"qadd NOTREG x 0", ReplyText(QueueBadName)}, // an ordinary name that is not registered
        {"qadd \\ZPQUEUE\\SESSION\\1\\5 x 0", ReplyText(QueueNotRegistered)},
        {"qadd \\ZPQUEUE\\SESSION\\9 x 0", ReplyText(QueueBadName)},
        {"qpull bad\\name 2", ReplyText(QueueBadWaitFlag)}, // the wait flag before the name
        {"qpull - 0", ReplyText(QueueBadName)},
        {"qpull NOTREG 1", ReplyText(QueueBadName)},
        {"qpull SESSION 0", ReplyText(QueueEmpty)},
    };
    for (const auto &[command, code] : cases) EXPECT_EQ(agent.Call(command), code) << command;
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 0");
}

TEST_F(QueueTransfer, WaitingPullReturnsWithAnotherProcesssAdd) {
    zptest::Agent puller, adder;
    const std::string queue = SessionQueue(SessionOf(puller));
    puller.Send("qpull SESSION 1");
    // The second word of the header counts the waiting pullers. The add must come after the puller
    // has joined the line, or the pull could find the element there and never wait.
    ASSERT_TRUE(zptest::Eventually([&] { return Word(adder.Call("qheader " + queue), 1) == "1"; }));
    EXPECT_FALSE(puller.ReplyReady(300ms)) << "nothing to pull yet";

    // The element's time must lie between the clock readings around the add, with a hundredth of a
    // second of slack on either side: readings of 1000 and 1002 allow 999 to 1003. The clock
    // starts again at midnight, so a smaller second reading skips the check.
    const long before = NowHundredths();
    ASSERT_EQ(adder.Call("qadd " + queue + " hello 0"), "0");
    const long after = NowHundredths();
    auto reply = zptest::Words(puller.Reply(10s));
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(reply[1], "hello");
    if (after >= before) { // not across midnight
        EXPECT_GE(Hundredths(reply[4]), before - 1) << reply[4];
        EXPECT_LE(Hundredths(reply[4]), after + 1) << reply[4];
    }
    EXPECT_EQ(adder.Call("qheader " + queue).substr(0, 7), "0 0 0 0") << "no waiter, no element, turn free";
}

TEST_F(QueueTransfer, OneAddReleasesExactlyOneOfTwoWaitingPullers) {
    zptest::Agent creator, first, second;
    ASSERT_EQ(creator.Call("qcreate work 64"), "0 WORK 0");
    first.Send("qpull work 1");
    second.Send("qpull WORK 1");
    // Both pullers must be in line before the add, or the second might only be late instead of
    // left waiting.
    ASSERT_TRUE(zptest::Eventually([&] { return Word(creator.Call("qheader WORK"), 1) == "2"; }));

    ASSERT_EQ(creator.Call("qadd WORK one 0"), "0");
    // The two pulls were sent to separate processes, so either may be first in line. The pointers
    // record which one was served, and the rest of the test holds for both outcomes.
    zptest::Agent *winner = nullptr, *waiting = nullptr;
    ASSERT_TRUE(zptest::Eventually([&] {
        if (first.ReplyReady(10ms))
            winner = &first, waiting = &second;
        else if (second.ReplyReady(10ms))
            winner = &second, waiting = &first;
        return winner != nullptr;
    }));
    EXPECT_EQ(Word(winner->Reply(), 1), "one");
    EXPECT_FALSE(waiting->ReplyReady(500ms)) << "the other puller keeps waiting";
    EXPECT_EQ(Word(creator.Call("qheader WORK"), 1), "1");

    ASSERT_EQ(creator.Call("qadd WORK two 0"), "0");
    EXPECT_EQ(Word(waiting->Reply(10s), 1), "two");
    EXPECT_EQ(creator.Call("qdelete WORK"), "0");
}

TEST_F(QueueTransfer, PullWithoutWaitingNeverBlocksBesideWaiters) {
    zptest::Agent creator, waiter, other;
    ASSERT_EQ(creator.Call("qcreate q 64"), "0 Q 0");
    waiter.Send("qpull Q 1");
    ASSERT_TRUE(zptest::Eventually([&] { return Word(creator.Call("qheader Q"), 1) == "1"; }));
    EXPECT_EQ(other.Call("qpull Q 0", 5s), ReplyText(QueueEmpty)) << "empty: returns at once although a puller waits";
    ASSERT_EQ(creator.Call("qadd Q x 0"), "0");
    // The pull that did not wait has not taken the waiter's place in line: the next element still
    // goes to the waiter.
    EXPECT_EQ(Word(waiter.Reply(10s), 1), "x");
}

TEST_F(QueueTransfer, PulledElementBelongsToTheCaller) {
    zptest::Agent adder, puller;
    ASSERT_EQ(adder.Call("qadd SESSION mine 0"), "0");
    // The sixth word of the header names the record of the queued element. It has to be read
    // before the pull, which empties the queue.
    const std::string record = Word(adder.Call("qheader SESSION"), 5);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(adder.Call("qrecord " + record), "0 queued") << "queued: a record of the store, no segment";

    auto pulled = zptest::Words(puller.Call("qpullkeep SESSION 0"));
    ASSERT_EQ(pulled.size(), 5u);
    EXPECT_EQ(pulled[1], "mine");
    const std::string selector = pulled[3];
    // The pull made a segment of the puller's own with the copy; the record is free again.
    EXPECT_EQ(adder.Call("holders " + selector), "0 1");
    EXPECT_EQ(adder.Call("qrecord " + record), "0 free");
    EXPECT_EQ(puller.Call("qfree " + selector), "0");
    EXPECT_EQ(adder.Call("holders " + selector), "0 0");

    // A puller killed after its pull returned takes its element with it.
    ASSERT_EQ(adder.Call("qadd SESSION dies 0"), "0");
    auto kept = zptest::Words(puller.Call("qpullkeep " + SessionQueue(SessionOf(adder)) + " 0"));
    ASSERT_EQ(kept.size(), 5u);
    // The pid is asked for before the kill, as a dead agent cannot answer.
    const uint16_t pid = puller.HostPid();
    puller.Kill(9);
    // The holders are counted only once the puller's end is known; asked earlier, the segment
    // might still have its holder.
    EXPECT_EQ(adder.Call("waitended " + std::to_string(pid) + " 10000"), "0");
    EXPECT_EQ(adder.Call("holders " + kept[3]), "0 0");
}

// Producers in processes of their own stop after their elements; consumers drain the queue until
// one "STOP" each: every element arrives exactly once, and each producer's in its order.
TEST_F(QueueTransfer, ManyProducersAndConsumersMoveEveryElementOnce) {
    constexpr int Producers = 3, Consumers = 3, PerProducer = 3000;
    zptest::Agent creator;
    ASSERT_EQ(creator.Call("qcreate stream 64"), "0 STREAM 0");
    std::vector<std::unique_ptr<zptest::Agent>> producers, consumers;
    for (int i = 0; i < Consumers; ++i) {
        consumers.push_back(std::make_unique<zptest::Agent>(std::vector<std::string>{}, i == 0));
        consumers.back()->Send("qconsume STREAM");
    }
    for (int i = 0; i < Producers; ++i) {
        producers.push_back(std::make_unique<zptest::Agent>());
        producers.back()->Send("qproduce STREAM " + std::to_string(i) + " " + std::to_string(PerProducer));
    }
    // Each producer replies when its elements are added, so the STOPs, added with order flag 0,
    // stand behind all of them. Added sooner, they could end the consumers with elements still
    // queued.
    for (auto &p : producers) ASSERT_EQ(p->Reply(120s), "0");
    for (int i = 0; i < Consumers; ++i) ASSERT_EQ(creator.Call("qadd STREAM STOP 0"), "0");

    std::map<std::string, std::pair<long, long>> total; // producer: count, sum
    long received = 0;
    for (auto &c : consumers) {
        auto words = zptest::Words(c->Reply(120s));
        // A consumer replies with the code, its number of elements and 1 if the order held, then
        // one producer:count:sum word for each producer it saw. One that got no elements has just
        // the first three.
        ASSERT_GE(words.size(), 3u);
        ASSERT_EQ(words[0], "0");
        EXPECT_EQ(words[2], "1") << "a consumer saw a producer's elements out of order";
        received += std::stol(words[1]);
        for (size_t i = 3; i < words.size(); ++i) {
            // "1:1200:1799400" has its colons at 1 and 6, which gives producer "1", count 1200 and
            // sum 1799400. The map entry starts at zero for a producer not seen before, and the
            // parts from several consumers add up in it.
            const auto first = words[i].find(':'), second = words[i].rfind(':');
            auto &t = total[words[i].substr(0, first)];
            t.first += std::stol(words[i].substr(first + 1, second - first - 1));
            t.second += std::stol(words[i].substr(second + 1));
        }
    }
    EXPECT_EQ(received, Producers * PerProducer);
    // The loop below visits only producers that some consumer saw; this check catches one that is
    // missing altogether.
    ASSERT_EQ(total.size(), static_cast<size_t>(Producers));
    for (const auto &[producer, t] : total) {
        EXPECT_EQ(t.first, PerProducer) << producer;
        // Each producer's numbers run from 0 to 2999 and sum to 3000 * 2999 / 2 = 4498500. The
        // count alone would still be right if one element were lost and another arrived twice.
        EXPECT_EQ(t.second, long(PerProducer) * (PerProducer - 1) / 2) << producer;
    }
    EXPECT_EQ(creator.Call("qquery STREAM"), "0 0");
    EXPECT_EQ(creator.Call("qheader STREAM").substr(0, 7), "0 0 0 0");
}

} // namespace
