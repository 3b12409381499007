// Crash consistency of queue updates and of the host's segment services: a process killed at each
// numbered step of an update in turn (the fault injection's kill action) leaves each queue,
// element by element and byte by byte in order, and the queue names as before the update or as
// after it, once the next holder of the lock or the end of the killed process has repaired it;
// and the segments and process slots in use are exactly those of that state, so nothing that the
// killed update allocated stays held.
#include <cstdio>
#include <memory>

#include "queues/queue_fixture.h"
#include "support/kill_steps.h"
#include "zphost.h"

namespace {

using namespace zqtest;
using zptest::Agent;

struct Scenario {
    std::string name;
    std::vector<std::string> setup;       // commands whose replies must begin with "0"
    std::string update;                   // the update that is killed
    std::string reply = "0";              // the first word of its reply when it completes
    std::vector<std::string> holder = {}; // commands of a process that lives on through the update
};

class QueueCrashTest : public QueueTest {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        if (HasFatalFailure()) return;
        observer_ = std::make_unique<Agent>();
        session_ = SessionOf(*observer_);
        // A segment that the observer holds throughout, for the segment services' scenarios.
        shared_ = Word(observer_->Call("alloc 64 3"), 1);
    }

    // Every queue and the name list as the observer reads them, under the locks (so repaired),
    // and the holders of the observer's segment.
    std::string Queues() {
        return observer_->Call("queue-image") + "\nholders " + observer_->Call("holders " + shared_);
    }

    std::string InUse() {
        EXPECT_EQ(observer_->Call("keeper-sync"), "0");
        ZpHostCounts counts{};
        EXPECT_EQ(ZpHostQueryCounts(&counts), 0);
        return "segments " + std::to_string(counts.segmentsInUse) + " processes " + std::to_string(counts.processes) +
               " records " + Word(observer_->Call("qrecords"), 1);
    }

    // A slot or a segment that a finished end or release frees only a moment later is not a leak.
    void ExpectInUse(const std::string &expected) {
        std::string used;
        EXPECT_TRUE(zptest::Eventually([&] { return (used = InUse()) == expected; }, std::chrono::seconds(10)))
            << used << ", expected " << expected;
    }

    static void End(Agent &agent, bool killed) {
        const uint16_t pid = agent.HostPid();
        if (!killed) agent.Send("exit 0");
        agent.Wait();
        ASSERT_EQ(ZpHostWaitEnded(pid, 20000), 0);
    }

    // Empties the session queue and deletes the created queues, then builds the scenario's
    // starting state, in a process that then ends, and in the scenario's holder, which lives until
    // the next Prepare (so that what it holds, such as reservations, stays through the update and
    // the checks after it).
    void Prepare(const Scenario &scenario) {
        if (holder_ != nullptr) End(*holder_, false);
        holder_.reset();
        Agent setup;
        for (const std::string &name : {std::string("ALPHA"), std::string("BETA"), "S" + session_ + "Q2"})
            setup.Call("qdelete " + name);
        EXPECT_EQ(setup.Call("qclear " + session_), "0");
        for (const std::string &command : scenario.setup) EXPECT_EQ(Code(setup.Call(command)), "0") << command;
        End(setup, false);
        if (scenario.holder.empty()) return;
        holder_ = std::make_unique<Agent>();
        for (const std::string &command : scenario.holder) EXPECT_EQ(Code(holder_->Call(command)), "0") << command;
    }

    // Kills the update at its first, second, ... kill point until it completes without reaching
    // the next one; returns how many kill points it passed.
    int KillAtEveryStep(const Scenario &scenario) {
        SCOPED_TRACE(scenario.name);
        std::string before, after, usedBefore, usedAfter;
        // Twice: the first run makes the queue locks that later runs find kept.
        for (int run = 0; run < 2; ++run) {
            Prepare(scenario);
            before = Queues();
            usedBefore = InUse();
            Agent reference;
            EXPECT_EQ(Code(reference.Call(scenario.update)), scenario.reply);
            End(reference, false);
            after = Queues();
            usedAfter = InUse();
        }
        if (scenario.reply != "0") {
            EXPECT_EQ(after, before);
        }
        const auto run = [&](uint32_t point) {
            Prepare(scenario);
            EXPECT_EQ(Queues(), before);
            Agent updater;
            updater.HostPid();
            EXPECT_EQ(updater.Call("fault KillPoint " + std::to_string(point) + " " + std::to_string(ZP_FAULT_KILL)),
                      "0");
            updater.Send(scenario.update);
            zptest::KilledRun result;
            const std::string reply = updater.Reply();
            result.killed = reply.empty();
            result.reply = Code(reply);
            End(updater, result.killed);
            result.state = Queues();
            return result;
        };
        const int points = zptest::KillAtEveryStep(scenario.name, {before, after, usedBefore, usedAfter},
                                                   scenario.reply, run,
                                                   [this](const std::string &used) { ExpectInUse(used); });
        if (points > 0) killed_ += points;
        return points;
    }

    void KillAtEveryStep(const std::vector<Scenario> &scenarios) {
        for (const Scenario &scenario : scenarios) {
            EXPECT_GT(KillAtEveryStep(scenario), 0);
            if (HasFailure()) return;
        }
    }

    std::unique_ptr<Agent> observer_, holder_;
    std::string session_, shared_;
    int killed_ = 0;
};

TEST_F(QueueCrashTest, CreateDeleteAndClear) {
    const std::string alpha = "qcreate alpha 64", beta = "qcreate beta 64";
    KillAtEveryStep({
        {"create the first queue", {}, alpha},
        {"create after another queue", {beta}, alpha},
        {"create under a taken name", {alpha}, alpha}, // a generated name instead
        {"delete a queue with elements", {alpha, "qadd ALPHA one 0", "qadd ALPHA two 0", beta}, "qdelete ALPHA"},
        {"delete an empty queue", {beta, alpha}, "qdelete BETA"},
        {"clear the session queue",
         {"qadd SESSION x 0", "qadd SESSION yy 0", "qadd SESSION zzz 0"},
         "qclear " + session_},
    });
    std::printf("processes killed: %d\n", killed_);
}

TEST_F(QueueCrashTest, AddAndPull) {
    const std::string alpha = "qcreate alpha 64", one = "qadd ALPHA one 0", two = "qadd ALPHA two 0";
    KillAtEveryStep({
        {"add to an empty queue", {alpha}, "qadd ALPHA new 0"},
        {"add at the end", {alpha, one, two}, "qadd ALPHA new 0"},
        {"add at the front", {alpha, one, two}, "qadd ALPHA new 1"},
        {"pull the only element", {alpha, one}, "qpull ALPHA 0"},
        {"pull the first of three", {alpha, one, two, "qadd ALPHA three 0"}, "qpull ALPHA 0"},
    });
    std::printf("processes killed: %d\n", killed_);
}

// The ring's own steps (a thread that knows the queue adds and pulls without the queue's lock), the
// overflow list behind a full ring, and the ends of a reservation, under the lock (a thread's
// first) and as a state of the ring's slot: a reserver and an acknowledger killed at each step
// give the element back to the front, and an add that finds its slot still reserved a lap later
// moves the reservation, which another process holds, to the reserved list.
TEST_F(QueueCrashTest, RingOverflowAndReservations) {
    const std::string alpha = "qcreate alpha 64", one = "qadd ALPHA one 0", two = "qadd ALPHA two 0";
    const std::string fill = "qproduce ALPHA 7 2048"; // every slot of the ring
    KillAtEveryStep({
        {"add through the ring", {alpha, one}, "qringadd ALPHA new"},
        {"pull through the ring", {alpha, one, two}, "qringpull ALPHA"},
        {"pull behind an element given back to the front", {alpha, one, two, "qadd ALPHA front 1"}, "qringpull ALPHA"},
        {"add to a full ring", {alpha, fill}, "qadd ALPHA new 0"},
        {"add behind the overflow list", {alpha, fill, one}, "qringadd ALPHA new"},
        {"pull the overflow list once the ring is empty",
         {alpha, fill, one, two, "qdrainn ALPHA 2048"},
         "qpull ALPHA 0"},
        {"reserve and acknowledge", {alpha, one, two}, "qreserveack ALPHA 0"},
        {"reserve and acknowledge, keeping the copy", {alpha, one, two}, "qreserveack ALPHA 1"},
        {"reserve and give back", {alpha, one, two}, "qreserveack ALPHA 2"},
        {"reserve through the ring and acknowledge", {alpha, one, two}, "qringreserveack ALPHA 0"},
        {"reserve through the ring and acknowledge, keeping the copy", {alpha, one, two}, "qringreserveack ALPHA 1"},
        {"reserve through the ring and give back", {alpha, one, two}, "qringreserveack ALPHA 2"},
        {"reserve the front list's element in a ring slot and acknowledge",
         {alpha, one, "qadd ALPHA front 1"},
         "qringreserveack ALPHA 0"},
        {"reserve the front list's element in a ring slot and give back",
         {alpha, one, "qadd ALPHA front 1"},
         "qringreserveack ALPHA 2"},
        {"add where the ring's slot is still reserved",
         {alpha, fill},
         "qringadd ALPHA new",
         "0",
         {"qringreserve ALPHA"}},
    });
    std::printf("processes killed: %d\n", killed_);
}

// The segment services themselves: holds taken and let go of, and allocations from the stash.
TEST_F(QueueCrashTest, SegmentServices) {
    KillAtEveryStep({
        {"get and free a segment that another process holds", {}, "getfree " + shared_ + " 3"},
        // A stash's batch taken, used up and handed back.
        {"allocate and free segments", {}, "churn 17"},
    });
    std::printf("processes killed: %d\n", killed_);
}

} // namespace
