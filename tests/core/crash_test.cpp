// Crash consistency of registry updates: a process killed at each numbered step of an update in
// turn (the fault injection's kill action) leaves every registry, entry by entry and byte by
// byte, as it was before the update or as it is after it, once the next holder of the global lock
// has repaired it; and the segments in use are exactly those of that state, so nothing that the
// killed update allocated stays held.
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/kill_steps.h"
#include "zphost.h"

namespace {

using zptest::Agent;
using zptest::ReplyText;

// The agent command that ends the agent at the point-th kill point it passes from now on.
std::string ArmKill(uint32_t point) {
    return "fault KillPoint " + std::to_string(point) + " " + std::to_string(ZP_FAULT_KILL);
}

struct Scenario {
    std::string name;
    std::vector<std::string> setup;    // commands that must each reply "0"
    std::string update;                // the update that is killed
    std::string reply = "0";           // its reply when it completes
    std::vector<std::string> arm = {}; // commands that must reply "0", run first by the updater
};

class CrashTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        if (keeperInAgent_) {
            // No zorpd: the keeper runs in an agent, and only the processes that the test
            // chooses end dead processes.
            keeper_ = std::make_unique<Agent>();
            ASSERT_EQ(keeper_->Call("module-load ZORPINIT"), "0");
        } else {
            ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
        }
        observer_ = std::make_unique<Agent>();
        // The first call has the keeper build the queue space.
        ASSERT_TRUE(
            zptest::Eventually([&] { return observer_->Call("fn-query NONE") == ReplyText(FunctionNotRegistered); }));
        for (int i = 1; i <= 3; ++i) {
            std::ofstream(dir_.Path("m" + std::to_string(i) + ".zrp")) << "say " << i << "\n";
        }
    }

    std::string File(const std::string &name) const { return dir_.Path(name); }

    // Every registry as the observer reads it, under the global lock; it repairs an interrupted
    // update first, as every holder of the lock does.  The processes' IDs in records are masked.
    std::string Registries(const std::set<uint16_t> &pids) {
        std::string masked;
        for (uint16_t pid : pids) masked += " " + std::to_string(pid);
        std::string text;
        for (const std::string kind : {"fn", "sub", "exit", "macro"})
            text += kind + ": " + observer_->Call("registry-image " + kind + masked) + "\n";
        return text;
    }

    // Segments and process slots in use once the keeper has served every release asked for.
    std::string InUse() {
        EXPECT_EQ(observer_->Call("keeper-sync"), "0");
        ZpHostCounts counts{};
        EXPECT_EQ(ZpHostQueryCounts(&counts), 0);
        return "segments " + std::to_string(counts.segmentsInUse) + " processes " + std::to_string(counts.processes);
    }

    // The figures of a reference state, once two readings a moment apart agree.
    std::string SettledInUse() {
        std::string previous, now = InUse();
        for (int i = 0; i < 100 && now != previous; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            previous = now;
            now = InUse();
        }
        return now;
    }

    // The same segments and process slots in use as `expected`, within a generous bound: a slot
    // or a segment that a finished end or release frees only a moment later is not a leak.
    void ExpectInUse(const std::string &expected) {
        std::string used;
        EXPECT_TRUE(zptest::Eventually([&] { return (used = InUse()) == expected; }, std::chrono::seconds(10)))
            << used << ", expected " << expected;
    }

    static void End(Agent &agent, uint16_t pid, bool killed) {
        if (!killed) agent.Send("exit 0");
        agent.Wait();
        ASSERT_EQ(ZpHostWaitEnded(pid, 20000), 0);
    }

    // Empties the registries and builds the scenario's starting state in a process that then
    // ends; returns its ID.
    uint16_t Prepare(const Scenario &scenario) {
        Agent setup;
        const uint16_t pid = setup.HostPid();
        EXPECT_EQ(setup.Call("registries-erase"), "0");
        for (const std::string &command : scenario.setup) EXPECT_EQ(setup.Call(command), "0") << command;
        End(setup, pid, false);
        return pid;
    }

    // Has one process after another take the global lock, and so repair what the killed update
    // left, each killed at the next kill point of the repair, until one completes; returns how many
    // were killed.
    int KillEveryRepair() {
        for (uint32_t point = 1; point < 400; ++point) {
            Agent repairer;
            const uint16_t pid = repairer.HostPid();
            EXPECT_EQ(repairer.Call(ArmKill(point)), "0");
            const bool killed = repairer.Call("lock-take 1").empty();
            if (killed) {
                End(repairer, pid, true);
                continue;
            }
            EXPECT_EQ(repairer.Call("lock-leave 1"), "0");
            End(repairer, pid, false);
            return int(point - 1);
        }
        ADD_FAILURE() << "the repair never completed";
        return 0;
    }

    // Kills the update at its first, second, ... kill point until it completes without reaching
    // the next one; returns how many kill points it passed.  With killRepairs, the repairs that
    // follow each kill are killed at every step too.
    int KillAtEveryStep(const Scenario &scenario, bool killRepairs = false) {
        SCOPED_TRACE(scenario.name);
        const uint16_t referenceSetup = Prepare(scenario);
        const std::string before = Registries({referenceSetup});
        const std::string usedBefore = SettledInUse();
        Agent reference;
        const uint16_t referencePid = reference.HostPid();
        for (const std::string &command : scenario.arm) EXPECT_EQ(reference.Call(command), "0") << command;
        EXPECT_EQ(reference.Call(scenario.update), scenario.reply);
        End(reference, referencePid, false);
        const std::string after = Registries({referenceSetup, referencePid});
        const std::string usedAfter = SettledInUse();
        // A failing update must leave everything as it was.
        if (scenario.reply != "0") {
            EXPECT_EQ(after, before);
            EXPECT_EQ(usedAfter, usedBefore);
        }

        const auto run = [&](uint32_t point) {
            const uint16_t setupPid = Prepare(scenario);
            EXPECT_EQ(Registries({setupPid}), before);
            Agent updater;
            const uint16_t updaterPid = updater.HostPid();
            for (const std::string &command : scenario.arm) EXPECT_EQ(updater.Call(command), "0") << command;
            EXPECT_EQ(updater.Call(ArmKill(point)), "0");
            updater.Send(scenario.update);
            zptest::KilledRun result;
            result.reply = updater.Reply();
            result.killed = result.reply.empty();
            End(updater, updaterPid, result.killed);
            if (result.killed && killRepairs) repairsKilled_ += KillEveryRepair();
            result.state = Registries({setupPid, updaterPid});
            return result;
        };
        return zptest::KillAtEveryStep(scenario.name, {before, after, usedBefore, usedAfter}, scenario.reply, run,
                                       [this](const std::string &used) { ExpectInUse(used); });
    }

    void KillAtEveryStep(const std::vector<Scenario> &scenarios, bool killRepairs = false) {
        for (const Scenario &scenario : scenarios) {
            EXPECT_GT(KillAtEveryStep(scenario, killRepairs), 0);
            if (HasFailure()) return;
        }
    }

    int repairsKilled_ = 0;

    bool keeperInAgent_ = false;
    zptest::Daemon daemon_;
    std::unique_ptr<Agent> keeper_;
    zptest::ScratchDirectory dir_{"crash"};
    std::unique_ptr<Agent> observer_;
};

TEST_F(CrashTest, FunctionRegistryUpdates) {
    const std::string a = "fn-register FA FUNCTEST ProcOne", b = "fn-register FunB functest proctwo",
                      c = "fn-register FC FUNCTEST ProcThree";
    KillAtEveryStep({
        {"register the first function", {}, a},
        {"register growing the segment", {a}, b},
        {"register into room left by a removal", {a, b, c, "fn-deregister FunB"}, "fn-register FD MOD PROC"},
        {"deregister from the middle", {a, b, c}, "fn-deregister FUNB"},
        {"deregister the last function", {a}, "fn-deregister FA"},
        {"erase the table", {a, b, c}, "fn-erase"},
        // The entry grows the segment; the copy of its name finds no memory and it is taken out.
        {"register failing for want of memory", {a}, b, ReplyText(FunctionOutOfMemory), {"fault DosReallocSeg 2 8"}},
    });
}

TEST_F(CrashTest, HandlerRegistryUpdates) {
    const std::string a = "hreg sub SA MODA PROCA 0 userA", b = "hreg sub SB MODB PROCB 0 userB",
                      c = "hreg sub SC MODC PROCC 0", x = "hreg exit XA MODX PROCX 0";
    KillAtEveryStep({
        {"register the first subcommand handler", {}, a},
        {"register a second subcommand handler", {a}, b},
        {"drop a subcommand handler from the middle", {a, b, c}, "hdrop sub SB"},
        {"register an exit handler", {a}, x},
        {"drop the last exit handler", {a, x}, "hdrop exit XA"},
        {"register failing for want of memory", {a}, b, ReplyText(HandlerNoMemory), {"fault DosReallocSeg 2 8"}},
    });
}

TEST_F(CrashTest, MacrospaceUpdates) {
    const std::string a = "mchange MA " + File("m1.zrp") + " 1", b = "mchange MB " + File("m2.zrp") + " 2",
                      c = "mchange MC " + File("m3.zrp") + " 1", saved = File("saved.zpm");
    KillAtEveryStep({
        {"add the first macro", {}, a},
        {"replace a macro's image", {a, b}, "mchange MA " + File("m3.zrp") + " 2"},
        {"reorder a macro", {a, b}, "mreorder MB 1"},
        {"drop a macro from the middle", {a, b, c}, "mdrop MB"},
        {"erase the macrospace", {a, b}, "merase"},
        {"load a file", {a, b, "msave " + saved, "mdrop MA", "mdrop MB", c}, "mload " + saved},
        // The images are read before the names are found taken, and let go of again.
        {"load a file whose name is taken",
         {a, b, "msave " + saved, "mdrop MB"},
         "mload " + saved,
         ReplyText(MacroNameTaken)},
    });
}

// The repair itself may be cut short: the next holder of the lock takes it up again, whether it
// undoes an update (the segment the update made is let go of) or finishes one (the segments it
// let go of are released).
TEST_F(CrashTest, RepairsKilledAtEveryStep) {
    const std::string a = "fn-register FA FUNCTEST ProcOne", b = "fn-register FB FUNCTEST ProcTwo";
    KillAtEveryStep({{"register the first function", {}, a}, {"erase the table", {a, b}, "fn-erase"}}, true);
    EXPECT_GT(repairsKilled_, 0);
    std::printf("repairs killed: %d\n", repairsKilled_);
}

// The exit routines that take a dead process's address registrations out of the function and
// handler registries are updates too.  The process that ends the dead one is killed at each of
// their kill points in turn: each registry is then as before or as after, and the next process
// that ends the dead one completes the removal.
class ExitRoutineCrashTest : public CrashTest {
protected:
    ExitRoutineCrashTest() { keeperInAgent_ = true; }

    // Registrations by address in every registry, between two that stay: a function by module and
    // one of another kind, which every process sees.
    const std::vector<std::string> registrations_ = {
        "hreg sub SV - - 0",   "fn-register-addr FV",   "hreg exit XV - - 0", "fn-register FM MODM PROCM",
        "fn-register-addr FW", "fn-register-addr FK 7", "hreg sub SW - - 0",  "fn-register-addr FX"};
    const std::vector<std::string> staying_ = {"fn-register FM MODM PROCM", "fn-register-addr FK 7"};

    // The registrations of a process that is then killed; returns its ID.
    uint16_t KilledRegistrant() {
        Agent registrant;
        const uint16_t pid = registrant.HostPid();
        for (const std::string &command : registrations_) EXPECT_EQ(registrant.Call(command), "0") << command;
        registrant.Kill();
        registrant.Wait();
        return pid;
    }
};

TEST_F(ExitRoutineCrashTest, EndOfARegistrantKilledAtEveryStep) {
    const Scenario kept{
        "registrations that stay", {"hreg sub SA MODA PROCA 0", "hreg exit XA MODX PROCX 0", "fn-register FA M P"}, ""};
    // What the end must leave: the same registries made without the registrations by address.
    Scenario survivors = kept;
    survivors.setup.insert(survivors.setup.end(), staying_.begin(), staying_.end());
    const std::string expectedAfter = Registries({Prepare(survivors)});

    const uint16_t referenceSetup = Prepare(kept);
    const uint16_t referenceVictim = KilledRegistrant();
    const std::string before = Registries({referenceSetup, referenceVictim});
    EXPECT_EQ(observer_->Call("waitended " + std::to_string(referenceVictim) + " 20000"), "0");
    const std::string after = Registries({referenceSetup, referenceVictim});
    const std::string usedAfter = SettledInUse();
    ASSERT_EQ(after, expectedAfter);

    int killed = 0;
    for (uint32_t point = 1; point < 400; ++point) {
        SCOPED_TRACE("kill point " + std::to_string(point));
        const uint16_t setupPid = Prepare(kept);
        const uint16_t victim = KilledRegistrant();
        const std::set<uint16_t> pids{setupPid, victim};
        EXPECT_EQ(Registries(pids), before);
        // Its first call attaches it, and a process that attaches ends the dead processes it finds
        // (on a thread of its own, so that it may be killed even before it replies).
        Agent ender({"ZORP_FAULTS=KillPoint:" + std::to_string(point) + ":kill"});
        const uint16_t enderPid = ender.HostPid();
        const std::string reply = ender.Call("waitended " + std::to_string(victim) + " 20000");
        if (!reply.empty()) {
            EXPECT_EQ(reply, "0");
            End(ender, enderPid, false);
            EXPECT_EQ(Registries(pids), after);
            ExpectInUse(usedAfter);
            std::printf("end of a registrant: %u kill points\n", point - 1);
            EXPECT_GT(killed, 0);
            return;
        }
        ++killed;
        ender.Wait();
        // Registry by registry, as before or as after.
        std::istringstream lines(Registries(pids)), beforeLines(before), afterLines(after);
        for (std::string line, b, a;
             std::getline(lines, line) && std::getline(beforeLines, b) && std::getline(afterLines, a);)
            EXPECT_TRUE(line == b || line == a) << line << "\nbefore: " << b << "\nafter:  " << a;
        // The next process that ends it completes the removal (and ends the killed ender, which may
        // have died before it told its ID).
        EXPECT_EQ(zptest::Words(observer_->Call("reap"))[0], "0");
        EXPECT_EQ(observer_->Call("waitended " + std::to_string(victim) + " 20000"), "0");
        EXPECT_EQ(Registries(pids), after);
        ExpectInUse(usedAfter);
        if (HasFailure()) return;
    }
    ADD_FAILURE() << "the end of the registrant never completed";
}

} // namespace
