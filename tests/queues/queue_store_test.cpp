// The element store behind the queues: a budget that an add cannot pass, a full store that never
// stops a pull, a clear, a delete or a status, reservations that give their room back, and waits
// that a timeout or a signal ends with the puller's place in line given back.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "queues/queue_fixture.h"

namespace {

using namespace zqtest;

// An instance whose element store holds 2 MiB: about 16,000 elements of 64 bytes.
class QueueStore : public QueueTest {
protected:
    void SetUp() override {
        setenv("ZORP_QUEUE_MEMORY", "2M", 1);
        QueueTest::SetUp();
    }
    void TearDown() override {
        unsetenv("ZORP_QUEUE_MEMORY");
        QueueTest::TearDown();
    }
    static std::vector<std::string> Store(zptest::Agent &agent) { return zptest::Words(agent.Call("qstore")); }
};

// A producer that keeps retrying on a full store is killed, round after round: afterwards every
// pull, the clear of the session queue, the delete of a created queue and zorpctl status work, the
// status naming the store as full; and once drained, the store holds no page.
TEST_F(QueueStore, AFullStoreNeverStopsAPullAClearADeleteOrAStatus) {
    zptest::Agent owner;
    const std::string s = SessionOf(owner);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool created = round % 2 == 1;
        const std::string queue = created ? "FULLQ" : "SESSION";
        if (created) {
            ASSERT_EQ(owner.Call("qcreate fullq 64"), "0 FULLQ 0");
        }
        zptest::Agent filler;
        auto filled = zptest::Words(filler.Call("qfillstore " + queue + " 64", 120s));
        ASSERT_EQ(filled.size(), 2u);
        ASSERT_EQ(filled[0], ReplyText(QueueNoMemory));
        ASSERT_GT(std::stoul(filled[1]), 1000u);
        {
            zptest::Agent producer;
            const uint16_t pid = producer.HostPid();
            producer.Send("qaddretry " + queue);
            EXPECT_FALSE(producer.ReplyReady(20ms)) << "it retries";
            producer.Kill(9);
            ASSERT_EQ(owner.Call("waitended " + std::to_string(pid) + " 10000"), "0");
        }
        const auto status = zptest::Run({zptest::BuildPath("bin/zorpctl"), "status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_NE(status.out.find("keeper       running"), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("KiB, full"), std::string::npos) << status.out;

        zptest::Agent puller;
        EXPECT_EQ(Word(puller.Call("qpull " + queue + " 0"), 1), std::string(64, 'f'));
        EXPECT_EQ(puller.Call("qquery " + queue), "0 " + std::to_string(std::stoul(filled[1]) - 1));
        EXPECT_EQ(puller.Call(created ? "qdelete FULLQ" : "qclear " + s), "0");
        EXPECT_EQ(Code(puller.Call("qquery " + queue)), created ? ReplyText(QueueNotRegistered) : "0");
    }
    EXPECT_EQ(owner.Call("qquery SESSION"), "0 0");
    EXPECT_TRUE(zptest::Eventually([&] { return Store(owner)[1] == "0"; })) << owner.Call("qstore");
}

// The budget is kept to, and the pages of a drained store go back as its users end.
TEST_F(QueueStore, AnAddBeyondTheBudgetGives4AndADrainGivesThePagesBack) {
    zptest::Agent filler, puller;
    ASSERT_EQ(filler.Call("qcreate big 64"), "0 BIG 0");
    const auto filled = zptest::Words(filler.Call("qfillstore BIG 64", 60s));
    ASSERT_EQ(filled[0], ReplyText(QueueNoMemory));
    const auto full = Store(filler);
    ASSERT_EQ(full.size(), 4u);
    EXPECT_LE(std::stoull(full[1]), std::stoull(full[2]));
    EXPECT_GE(std::stoull(full[1]) * 10, std::stoull(full[2]) * 9) << "most of the budget was usable";
    EXPECT_LE(std::stoull(full[1]), 128ull * std::stoull(filled[1])) << "at most 128 bytes per 64-byte element";
    EXPECT_EQ(full[3], "1");
    EXPECT_EQ(filler.Call("qaddn BIG 64 1"), ReplyText(QueueNoMemory)) << "LIFO too";
    EXPECT_EQ(filler.Call("qquery BIG"), "0 " + filled[1]) << "a refused add changes nothing";
    const uint16_t fillerPid = filler.HostPid();
    filler.Send("exit 0");
    filler.Wait();
    ASSERT_EQ(puller.Call("waitended " + std::to_string(fillerPid) + " 10000"), "0");
    for (unsigned long i = 0; i < std::stoul(filled[1]); ++i) ASSERT_EQ(Code(puller.Call("qpull BIG 0")), "0") << i;
    EXPECT_LE(std::stoull(Store(puller)[1]) * 10, std::stoull(full[1])) << "at most a tenth stays after the drain";
    const uint16_t pullerPid = puller.HostPid();
    puller.Send("exit 0");
    puller.Wait();
    zptest::Agent observer;
    ASSERT_EQ(observer.Call("waitended " + std::to_string(pullerPid) + " 10000"), "0");
    EXPECT_EQ(Store(observer)[1], "0") << "its cache went back with its end";
}

// Thousands of reservations at once take no room of the queue segment, and acknowledged they give
// their records back at once: queues can still be created and pulls can still wait.
TEST_F(QueueStore, AcknowledgedReservationsGiveTheirRoomBack) {
    zptest::Agent owner, other({}, true);
    const std::string otherSession = SessionOf(other);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(owner.Call("qfillstore SESSION 8", 60s).substr(0, 2), ReplyText(QueueNoMemory) + " ");
        const auto reserved = zptest::Words(owner.Call("qreservemany SESSION 3000", 60s));
        ASSERT_EQ(reserved.size(), 2u);
        EXPECT_EQ(reserved[0], "0");
        EXPECT_EQ(owner.Call("qackall SESSION 0", 60s), "0");
        const auto created = zptest::Words(owner.Call("qcreate - 64"));
        EXPECT_EQ(created[0], "0");
        EXPECT_EQ(owner.Call("qdelete " + created[1]), "0");
        EXPECT_EQ(owner.Call("qclear " + SessionOf(owner)), "0");
    }
    other.Send("qpull SESSION 1");
    EXPECT_FALSE(other.ReplyReady(100ms)) << "waits";
    EXPECT_EQ(Code(owner.Call("qadd " + SessionQueue(otherSession) + " go 0")), "0");
    EXPECT_EQ(Word(other.Reply(10s), 1), "go");
}

// SIGTERM for the agent's thread that waits (its main thread: the process's other threads, the
// host's, may take a signal sent to the process, as with mq_receive).
int SignalWaiter(zptest::Agent &agent) { return int(syscall(SYS_tgkill, agent.LinuxPid(), agent.LinuxPid(), SIGTERM)); }

// A signal whose handler was installed without SA_RESTART ends a waiting pull, a timed pull and a
// waiting reserve with 95 and gives the place in line back; with SA_RESTART the wait goes on.
TEST_F(QueueStore, ASignalEndsAWaitUnlessItsHandlerRestarts) {
    zptest::Agent owner;
    ASSERT_EQ(owner.Call("qcreate sig 64"), "0 SIG 0");
    for (const char *pull : {"qpull SIG 1", "qpulltimed SIG 60000", "qreserve SIG 1"}) {
        SCOPED_TRACE(pull);
        zptest::Agent puller;
        ASSERT_EQ(puller.Call("qquery SIG"), "0 0");
        ASSERT_EQ(puller.Call("catch " + std::to_string(SIGTERM)), "0");
        puller.Send(pull);
        ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader SIG"), 1) == "1"; }));
        // A signal handled just before the thread goes to sleep cannot end the sleep (as with
        // mq_receive): it is sent again until the wait has ended.
        for (int i = 0; i < 50 && !puller.ReplyReady(100ms); ++i) ASSERT_EQ(SignalWaiter(puller), 0);
        EXPECT_EQ(puller.Reply(10s), "95");
        EXPECT_EQ(owner.Call("qheader SIG").substr(0, 7), "0 0 0 0") << "no waiter, no turn held";
        ASSERT_EQ(owner.Call("qadd SIG kept 0"), "0");
        EXPECT_EQ(owner.Call("qquery SIG"), "0 1") << "nothing taken";

        ASSERT_EQ(puller.Call("qpull SIG 0").substr(0, 7), "0 kept ");
        ASSERT_EQ(puller.Call("catchrestart " + std::to_string(SIGTERM)), "0");
        puller.Send(pull);
        ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader SIG"), 1) == "1"; }));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(SignalWaiter(puller), 0);
        EXPECT_FALSE(puller.ReplyReady(300ms)) << "the wait goes on";
        ASSERT_EQ(owner.Call("qadd SIG late 0"), "0");
        EXPECT_EQ(Word(puller.Reply(10s), 1), "late");
    }
}

// ZPQUEUEPULLTIMED: 0 ms does not wait, a wait that runs out gives 8 and leaves the line, and an
// element added in time is returned.
TEST_F(QueueStore, TimedPullRunsOutAndGivesItsPlaceBack) {
    zptest::Agent owner, timed, patient;
    ASSERT_EQ(owner.Call("qcreate timed 64"), "0 TIMED 0");
    EXPECT_EQ(timed.Call("qpulltimed TIMED 0"), ReplyText(QueueEmpty));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timed.Call("qpulltimed TIMED 200"), ReplyText(QueueEmpty));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(owner.Call("qheader TIMED").substr(0, 7), "0 0 0 0");

    // A timed puller ahead of a patient one runs out; the patient one is served next.
    timed.Send("qpulltimed TIMED 300");
    ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader TIMED"), 1) == "1"; }));
    patient.Send("qpull TIMED 1");
    ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader TIMED"), 1) == "2"; }));
    EXPECT_EQ(timed.Reply(10s), ReplyText(QueueEmpty));
    ASSERT_EQ(owner.Call("qadd TIMED first 0"), "0");
    EXPECT_EQ(Word(patient.Reply(10s), 1), "first");

    timed.Send("qpulltimed TIMED 20000");
    ASSERT_TRUE(zptest::Eventually([&] { return Word(owner.Call("qheader TIMED"), 1) == "1"; }));
    ASSERT_EQ(owner.Call("qadd TIMED intime 0"), "0");
    EXPECT_EQ(Word(timed.Reply(10s), 1), "intime");
    EXPECT_EQ(owner.Call("qdelete TIMED"), "0");
}

// The budget a new instance's store gets from ZORP_QUEUE_MEMORY: within 1 MiB and 16 GiB, a
// number too large for its suffix capped, never wrapped round to a small one.
struct BudgetCase {
    const char *setting;
    unsigned long long bytes;
};
void PrintTo(const BudgetCase &budget, std::ostream *out) { *out << budget.setting; }
class StoreBudget : public QueueTest, public testing::WithParamInterface<BudgetCase> {
protected:
    void SetUp() override {
        setenv("ZORP_QUEUE_MEMORY", GetParam().setting, 1);
        QueueTest::SetUp();
    }
    void TearDown() override {
        unsetenv("ZORP_QUEUE_MEMORY");
        QueueTest::TearDown();
    }
};

TEST_P(StoreBudget, IsTheSettingWithinItsBounds) {
    zptest::Agent agent;
    ASSERT_EQ(agent.Call("qcreate budget 64"), "0 BUDGET 0");
    EXPECT_EQ(zptest::Words(agent.Call("qstore"))[2], std::to_string(GetParam().bytes));
}

constexpr unsigned long long GiB = 1ull << 30;
INSTANTIATE_TEST_SUITE_P(Settings, StoreBudget,
                         testing::Values(BudgetCase{"3M", 3ull << 20}, BudgetCase{"512K", 1ull << 20},
                                         BudgetCase{"16384M", 16 * GiB}, BudgetCase{"17179869185G", 16 * GiB},
                                         BudgetCase{"99999999999999999999999", 16 * GiB}),
                         [](const testing::TestParamInfo<BudgetCase> &test) {
                             return std::string(test.param.setting);
                         });

} // namespace
