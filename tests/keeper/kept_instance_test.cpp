// A kept instance (zorpd --keep) across the end of its zorpd, killed or stopped: the next zorpd
// takes it up, and every queue with its elements, the reservations of live processes, the
// registrations and the macros are as before; in the gap the calls get their attach codes.  A kill
// of the zorpd that takes it up, at each of its steps, loses and leaks nothing.  zorpctl tells a
// kept instance and removes one.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using zptest::Agent;
using zptest::Code;
using zptest::Daemon;
using zptest::Words;

// Later than any time stamp of the tests (Sortable of the agent's kept commands).
const std::string AnyTime = "999999999999999";

class KeptInstanceTest : public zptest::InstanceTest {
protected:
    // A kept instance outlives the test's processes: it goes as a user removes one.
    void TearDown() override {
        Ctl({"instance", "remove", "--force"});
        EXPECT_TRUE(zptest::InstanceFiles(instance_).empty()) << zptest::Joined(zptest::InstanceFiles(instance_));
    }

    static zptest::RunResult Ctl(const std::vector<std::string> &args) {
        std::vector<std::string> argv{zptest::BuildPath("bin/zorpctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        return zptest::Run(argv);
    }
    // What the registries hold, as zorpctl lists them.
    static std::string Registries() {
        std::string text;
        for (const char *registry : {"functions", "handlers", "exits", "macros"}) text += Ctl({"list", registry}).out;
        return text;
    }
    // A zorpd with --keep that has said ready.
    static std::unique_ptr<Daemon> StartKept(std::vector<std::string> env = {}) {
        auto daemon = std::make_unique<Daemon>(std::move(env), std::vector<std::string>{"--keep"});
        EXPECT_TRUE(daemon->Start()) << daemon->Output();
        return daemon;
    }
    // Its log says so (the log is written on a thread of its own, perhaps after the ready line).
    static bool TookUp(Daemon &daemon) {
        return zptest::Eventually(
            [&] { return daemon.Output().find("took up the kept instance") != std::string::npos; }, 10s);
    }
    std::string Source() {
        const std::string path = dir_.Path("prog.zrp");
        std::ofstream(path) << "say 'kept'\n";
        return path;
    }
    zptest::ScratchDirectory dir_{"zpkept"};
};

// The filled queues and registrations survive a SIGKILL of zorpd and then a SIGTERM, each
// followed by a new zorpd; a producer and a consumer that retry on the attach codes run through
// both gaps; a reserver that lives acknowledges after each, one that died in the gap has its
// elements back at the front and its address registration gone.
TEST_F(KeptInstanceTest, KillAndStopOfZorpdEachFollowedByANewOneLoseNothing) {
    // Attached before zorpd, so that whoever ends the dead processes ends it before the keeper.
    auto doomed = std::make_unique<Agent>();
    ASSERT_EQ(Code(doomed->Call("counts")), "0");
    auto daemon = StartKept();
    Agent filler, holder, producer, consumer, waiter;
    for (const char *queue : {"FIFOQ", "LIFOQ", "THIRDQ", "GAPQ", "EMPTYQ"})
        ASSERT_EQ(Ctl({"queue", "create", queue}).status, 0);
    // 100,000 elements in three queues.
    std::string fill;
    for (const char *command :
         {"qkeptfill FIFOQ 1 40000 0", "qkeptfill LIFOQ 2 30000 1", "qkeptfill THIRDQ 3 30000 0"}) {
        fill = filler.Call(command, 60s);
        ASSERT_EQ(Code(fill), "0") << command << ": " << fill;
    }
    const std::string filled = Words(fill).at(1);
    ASSERT_EQ(holder.Call("fn-register FMOD FUNCTEST RecordArgs"), "0");
    ASSERT_EQ(holder.Call("fn-register-addr FADDR"), "0");
    ASSERT_EQ(holder.Call("hreg sub SMOD HANDLERTEST FORTYTWOHANDLER 0"), "0");
    ASSERT_EQ(holder.Call("hreg exit XMOD HANDLERTEST FORTYTWOHANDLER 0"), "0");
    ASSERT_EQ(Ctl({"macro", "change", "One", Source()}).status, 0);
    ASSERT_EQ(Ctl({"macro", "change", "Two", Source(), "--position", "2"}).status, 0);
    const std::string registries = Registries();
    ASSERT_EQ(holder.Call("qreservemany FIFOQ 100"), "0 100");  // elements 0 to 99
    ASSERT_EQ(doomed->Call("qreservemany FIFOQ 100"), "0 100"); // 100 to 199, back at the front later
    ASSERT_EQ(doomed->Call("fn-register-addr DOOMED"), "0");

    producer.Send("qkeptproduce GAPQ 4 1500");
    consumer.Send("qkeptconsume GAPQ 4 1500");
    waiter.Send("qpull EMPTYQ 1");
    std::this_thread::sleep_for(200ms);

    // Round 1: SIGKILL, and the reserver with the address registration dies with zorpd (just
    // before it, while zorpd is stopped, so that nobody ends it first).
    kill(daemon->LinuxPid(), SIGSTOP);
    doomed->Kill(SIGKILL);
    doomed->Wait();
    daemon->Stop(SIGKILL);
    EXPECT_EQ(Code(waiter.Reply(10s)), "12") << "a waiting pull ends with 12";
    {
        Agent probe;
        EXPECT_EQ(probe.Call("fn-query FMOD"), "60");
        EXPECT_EQ(probe.Call("mquery One"), "9 0");
        EXPECT_EQ(Code(probe.Call("hquery sub SMOD")), "1004");
        EXPECT_EQ(probe.Call("hexec exit XMOD"), "0 65535");
        EXPECT_EQ(Code(probe.Call("qquery FIFOQ")), "1000");
        EXPECT_EQ(probe.Call("keptholds").rfind("0 1 ", 0), 0u);
        EXPECT_NE(Words(probe.Call("keptholds")).at(2), "0") << "the instance holds what the keeper held";
    }
    const auto unattended = Ctl({"status"});
    EXPECT_EQ(unattended.status, 1);
    EXPECT_NE(unattended.out.find("kept         yes, unattended"), std::string::npos) << unattended.out;
    std::this_thread::sleep_for(300ms);
    daemon = StartKept();
    EXPECT_TRUE(TookUp(*daemon)) << daemon->Output();
    EXPECT_EQ(Registries(), registries) << "the dead process's address registration went in the gap";
    EXPECT_EQ(holder.Call("qackall FIFOQ 0"), "0") << "a live reservation is acknowledged after the adoption";
    ASSERT_EQ(holder.Call("qreservemany FIFOQ 100"), "0 100"); // the dead one's 100 to 199
    EXPECT_EQ(Code(holder.Call("fn-call FADDR 0")), "0");
    EXPECT_EQ(Code(filler.Call("fn-call FMOD 0")), "0");
    EXPECT_EQ(filler.Call("hexec exit XMOD"), "0 42") << "the exit handler by module is reached again";
    const auto served = Ctl({"status"});
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_NE(served.out.find("kept         yes:"), std::string::npos) << served.out;

    // Round 2: SIGTERM.
    EXPECT_EQ(daemon->Stop(SIGTERM), 0);
    std::this_thread::sleep_for(300ms);
    daemon = StartKept();
    EXPECT_TRUE(TookUp(*daemon)) << daemon->Output();
    EXPECT_EQ(Registries(), registries);
    EXPECT_EQ(holder.Call("qackall FIFOQ 0"), "0");
    EXPECT_EQ(Words(filler.Call("keptholds")).at(2), "0") << "the new keeper took up every hold";

    // Every element once, byte for byte, in its order, with the stamps of its add.
    EXPECT_EQ(filler.Call("qkeptcheck FIFOQ 1 " + filled, 60s), "0 200-39999 0 1");
    EXPECT_EQ(filler.Call("qkeptcheck LIFOQ 2 " + filled, 60s), "0 29999-0 0 1");
    EXPECT_EQ(filler.Call("qkeptcheck THIRDQ 3 " + filled, 60s), "0 0-29999 0 1");
    const auto produced = Words(producer.Reply(60s)), consumed = Words(consumer.Reply(60s));
    ASSERT_EQ(produced.size(), 2u);
    EXPECT_EQ(produced[0], "0");
    EXPECT_NE(produced[1], "0") << "the producer ran through a gap";
    ASSERT_EQ(consumed.size(), 4u) << zptest::Joined(consumed);
    EXPECT_EQ(consumed[0] + " " + consumed[1] + " " + consumed[2], "0 1500 0") << "every element once, in order";
    EXPECT_EQ(filler.Call("qrecords"), "0 0") << "no record of the store is left in use";
}

// The zorpd that takes a kept instance up is killed at each of its steps in turn; after each kill
// the instance holds again everything the keeper held, and the zorpd that finally gets through
// finds the queue, the reservation, the registration and the macro as they were, with as many
// segments in use as before.
TEST_F(KeptInstanceTest, TakingUpKilledAtEachStepLosesAndLeaksNothing) {
    setenv("ZORP_SESSIONS", "1,0,0", 1); // few session queues: few holds, few steps
    auto daemon = StartKept();
    Agent holder, probe;
    ASSERT_EQ(Ctl({"queue", "create", "JOBS"}).status, 0);
    const std::string fill = holder.Call("qkeptfill JOBS 5 1000 0");
    ASSERT_EQ(Code(fill), "0") << fill;
    ASSERT_EQ(holder.Call("qreservemany JOBS 10"), "0 10");
    ASSERT_EQ(holder.Call("fn-register FMOD FUNCTEST RecordArgs"), "0");
    ASSERT_EQ(Ctl({"macro", "change", "One", Source()}).status, 0);
    const std::string registries = Registries();
    // The segments in use while a zorpd that took the instance up serves it.
    daemon->Stop(SIGKILL);
    daemon = StartKept();
    const std::string inUseBefore = Words(probe.Call("counts")).at(3);

    daemon->Stop(SIGKILL);
    ASSERT_EQ(Code(probe.Call("reap")), "0");
    const std::string kept = probe.Call("keptholds");
    ASSERT_EQ(kept.rfind("0 1 ", 0), 0u) << kept;
    int killed = 0;
    for (int point = 1; point < 1000; ++point) {
        Daemon adopter({"ZORP_FAULTS=KillPoint:" + std::to_string(point) + ":kill"}, {"--keep"});
        if (adopter.Start()) break; // through every step (its end, perhaps killed too, passes it on)
        ++killed;
        adopter.Stop(SIGKILL); // reaped already: it killed itself
        ASSERT_EQ(Code(probe.Call("reap")), "0");
        ASSERT_EQ(probe.Call("keptholds"), kept) << "killed at step " << point;
    }
    EXPECT_GT(killed, 3);
    std::printf("the zorpd that takes the instance up was killed at %d steps\n", killed);
    daemon = StartKept(); // a zorpd without faults (the loop's last one has ended)
    EXPECT_EQ(Words(probe.Call("keptholds")).at(2), "0");
    EXPECT_TRUE(zptest::Eventually([&] { return Words(probe.Call("counts")).at(3) == inUseBefore; }))
        << probe.Call("counts") << " in use before: " << inUseBefore;
    EXPECT_EQ(Registries(), registries);
    EXPECT_EQ(holder.Call("qackall JOBS 0"), "0");
    EXPECT_EQ(holder.Call("qkeptcheck JOBS 5 " + AnyTime), "0 10-999 0 1");
    EXPECT_EQ(holder.Call("qrecords"), "0 0");
}

// A kept instance is refused removal while a process is attached, outlives its last process (zorpd
// itself), and goes with zorpctl instance remove; a zorpd without --keep takes one up too, and its
// own end then releases it, as by default.
TEST_F(KeptInstanceTest, InstanceRemoveAndAZorpdWithoutKeep) {
    auto daemon = StartKept();
    ASSERT_EQ(Ctl({"queue", "create", "JOBS"}).status, 0);
    ASSERT_EQ(Ctl({"queue", "add", "JOBS", "one"}).status, 0);
    const auto refused = Ctl({"instance", "remove"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is in use"), std::string::npos) << refused.err;
    EXPECT_EQ(daemon->Stop(SIGTERM), 0);
    daemon.reset();
    EXPECT_FALSE(zptest::InstanceFiles(instance_).empty()) << "a kept instance outlives its processes";
    const auto json = Ctl({"--json", "status"});
    EXPECT_NE(json.out.find("\"kept\": true, \"unattended\": true"), std::string::npos) << json.out;

    Daemon plain;
    ASSERT_TRUE(plain.Start()) << plain.Output();
    EXPECT_TRUE(TookUp(plain)) << plain.Output();
    EXPECT_EQ(Ctl({"queue", "pull", "JOBS"}).out, "one\n");
    EXPECT_EQ(Ctl({"status"}).out.find("kept"), std::string::npos) << "the mark went";
    EXPECT_EQ(plain.Stop(SIGTERM), 0);
    EXPECT_TRUE(zptest::Eventually([&] { return zptest::InstanceFiles(instance_).empty(); }))
        << "its stop released the instance";

    daemon = StartKept();
    EXPECT_EQ(Ctl({"queue", "query", "JOBS"}).status, 1) << "a new instance";
    EXPECT_EQ(daemon->Stop(SIGTERM), 0);
    daemon.reset();
    const auto removed = Ctl({"instance", "remove"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(zptest::InstanceFiles(instance_).empty());
    const auto again = Ctl({"instance", "remove"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no instance"), std::string::npos) << again.err;
}

// A forced removal under an attached process: a new instance made meanwhile under the same name is
// not the old process's to remove when it exits last.
TEST_F(KeptInstanceTest, ForcedRemovalLeavesTheNextInstanceAlone) {
    Agent old;
    ASSERT_EQ(Code(old.Call("counts")), "0");
    EXPECT_EQ(Ctl({"instance", "remove"}).status, 1);
    const auto forced = Ctl({"instance", "remove", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(zptest::InstanceFiles(instance_).empty());
    Agent next;
    ASSERT_EQ(Code(next.Call("counts")), "0");
    const auto files = zptest::InstanceFiles(instance_);
    ASSERT_FALSE(files.empty());
    old.Send("exit 0");
    old.Wait();
    EXPECT_EQ(zptest::InstanceFiles(instance_), files);
    EXPECT_EQ(Words(next.Call("counts")).at(1), "1") << "the new instance has its one process";
}

} // namespace
