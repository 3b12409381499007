// Host processes: IDs, threads, fork, module shared data, waiting for an end, the daemon lock.
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

#include "support/harness.h"
#include "zphost.h"

namespace {

using zptest::Agent;
using zptest::Words;
using ProcessTest = zptest::InstanceTest;

// Starts five agents beside the test process and checks that no two of the six share a process ID,
// then that a second thread in this process gets a number other than 1.
TEST_F(ProcessTest, IdsAreUniqueAndThreadsCountFromOne) {
    ZpPidInfo me{};
    ASSERT_EQ(DosGetPID(&me), 0);
    EXPECT_EQ(me.tid, 1);
    // The agents are kept in the vector so that all of them are alive together; an agent that had
    // ended could leave its ID free for another.
    std::vector<std::unique_ptr<Agent>> agents;
    // Starts with the test's own ID, so an agent that was given the same one is caught too.
    std::set<uint16_t> pids{me.pid};
    for (int i = 0; i < 5; ++i) {
        agents.push_back(std::make_unique<Agent>());
        auto info = Words(agents.back()->Call("info")); // RC PID PARENT TID SESSION ...
        ASSERT_EQ(info.at(0), "0");
        uint16_t pid = static_cast<uint16_t>(std::stoul(info[1]));
        EXPECT_NE(pid, 0);
        EXPECT_NE(pid, 0xFFFF);
        EXPECT_TRUE(pids.insert(pid).second) << "pid " << pid << " twice";
        EXPECT_EQ(info[2], std::to_string(me.pid)) << "the parent is the test process";
        EXPECT_EQ(info[3], "1");
    }
    uint16_t tid = 0;
    // The thread is joined before tid is read, so the plain variable needs no other protection.
    std::thread([&] {
        ZpPidInfo other{};
        DosGetPID(&other);
        tid = other.tid;
    }).join();
    EXPECT_GT(tid, 1);
    EXPECT_NE(tid, ZP_EXIT_THREAD_ID);
    EXPECT_EQ(DosGetPID(nullptr), ZP_ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, ForkedChildIsNewProcessHoldingOnlyModuleData) {
    // The agent learns this path from its environment; its exit routine leaves lines there if it
    // runs.
    std::string probe = "/tmp/zorp-exitprobe-" + instance_;
    Agent parent({"ZORP_EXITPROBE_FILE=" + probe});
    // The reply holds the result code, the selector and whether this call created the data, so the
    // 1 in third place means it is new.
    auto data = Words(parent.Call("moddata FORKDATA 100"));
    ASSERT_EQ(data.at(0), "0");
    ASSERT_EQ(data.at(2), "1");
    ASSERT_EQ(parent.Call("exitadd ProbeExit"), "0");
    auto child = Words(parent.Call("forkhold " + data[1])); // RC CHILDPID HOLDERS
    ASSERT_EQ(child.at(0), "0");
    EXPECT_NE(child[1], std::to_string(parent.HostPid()));
    EXPECT_EQ(child[2], "2") << "parent and child hold the module data";
    // The child must have ended before the holders are counted again; otherwise the count could
    // still be 2.
    ASSERT_EQ(ZpHostWaitEnded(static_cast<uint16_t>(std::stoul(child[1])), 10000), 0);
    EXPECT_EQ(parent.Call("holders " + data[1]), "0 1");
    // A file that was never created reads as empty, so the loop below finds a line only if an exit
    // routine wrote one.
    std::ifstream in(probe);
    std::string line;
    while (std::getline(in, line)) ADD_FAILURE() << "exit routine ran for the child: " << line;
    unlink(probe.c_str());
}

TEST_F(ProcessTest, EachThreadHasItsOwnInformationBlockUntilItEnds) {
    ZpSelector global = 0, mine = 0, theirs = 0;
    ASSERT_EQ(DosGetInfoSeg(&global, &mine), 0);
    uint16_t theirTid = 0, holdersWhileRunning = 0;
    std::thread([&] {
        ZpSelector unused = 0;
        ASSERT_EQ(DosGetInfoSeg(&unused, &theirs), 0);
        ZpPidInfo info{};
        DosGetPID(&info);
        theirTid = info.tid;
        // Counted inside the thread, because the block loses its holder when the thread ends. The
        // values are checked after the join.
        ZpHostSegmentHolders(theirs, &holdersWhileRunning);
        const auto *block = static_cast<const ZpLocalInfo *>(ZpFarToPointer(ZP_MAKEFAR(theirs, 0)));
        // A failed ASSERT here leaves only the lambda, so the checks after the join still run.
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->tid, theirTid);
    }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(holdersWhileRunning, 1);
    // Starts at 1 so that the expected 0 has to come from the call.
    uint16_t holders = 1;
    ASSERT_EQ(ZpHostSegmentHolders(theirs, &holders), 0);
    EXPECT_EQ(holders, 0) << "the block goes with its thread";
    const auto *block = static_cast<const ZpLocalInfo *>(ZpFarToPointer(ZP_MAKEFAR(mine, 0)));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->tid, 1);
}

TEST_F(ProcessTest, LivenessFollowsTheProcessNotTheThreadThatAttachedIt) {
    // A child whose first host call came from a thread that has ended is live all the same; a
    // killed or exec'd process is not live from that moment on, before any reaper has ended it.
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ZpPidInfo info{};
        // The thread makes the child's first host call and is joined before the ID is sent, so by
        // the time the parent knows the ID that thread is gone.
        std::thread([&] { DosGetPID(&info); }).join();
        (void)!write(toParent[1], &info.pid, sizeof info.pid);
        // Keeps the child alive until the parent kills it.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives an end of file here
    // instead of a read that waits forever.
    close(toParent[1]);
    uint16_t childPid = 0;
    ASSERT_EQ(read(toParent[0], &childPid, sizeof childPid), ssize_t(sizeof childPid));
    close(toParent[0]);
    ZpSelector sel = 0, given = 0;
    // Giving a segment serves as the test for life: it succeeds for a live process and fails with
    // an invalid parameter for a dead one.
    ASSERT_EQ(DosAllocSeg(100, &sel, ZP_SEG_GIVEABLE), 0);
    EXPECT_EQ(DosGiveSeg(sel, childPid, &given), 0) << "the child lives on after its first thread";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    Agent agent, execs;
    // Both IDs are noted while the agents run, since the checks below need the IDs of processes
    // that are gone by then.
    const uint16_t agentPid = agent.HostPid(), beforeExec = execs.HostPid();
    EXPECT_EQ(DosGiveSeg(sel, agentPid, &given), 0);
    agent.Kill(9);
    agent.Wait();
    EXPECT_EQ(DosGiveSeg(sel, agentPid, &given), ZP_ERROR_INVALID_PARAMETER) << "a dead process takes nothing";
    EXPECT_EQ(DosGiveSeg(sel, childPid, &given), ZP_ERROR_INVALID_PARAMETER);
    // The agent still answers after the exec, so the process itself lives on; it is only the
    // earlier host ID that must stop being accepted.
    ASSERT_EQ(execs.Call("exec"), "0");
    EXPECT_EQ(DosGiveSeg(sel, beforeExec, &given), ZP_ERROR_INVALID_PARAMETER) << "exec ends the old host process";
    EXPECT_EQ(DosFreeSeg(sel), 0);
}

// Carries what the initialiser needs through its untyped context pointer. The agent is not owned
// and must outlive the call.
struct InitContext {
    Agent *other;
    std::string name;
};

TEST_F(ProcessTest, ModuleDataIsInitialisedOnceBeforeAnyoneSeesIt) {
    Agent other;
    InitContext context{&other, "SHARED"};
    ZpSelector sel = 0;
    uint16_t first = 0;
    // It captures nothing, so it can be passed as a plain function pointer; its state comes in
    // through ctx.
    auto init = [](void *data, void *ctx) {
        auto *c = static_cast<InitContext *>(ctx);
        // Send leaves the reply for later. Waiting for it here could block for good, as the other
        // process is to get its answer only after this initialiser is done.
        c->other->Send("moddata " + c->name + " 100"); // asks while we initialise
        // Gives the request time to arrive while the data is still unfinished; without the pause
        // the other process might ask too late to test anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        memcpy(data, "ready", 5);
    };
    ASSERT_EQ(ZpHostModuleData("SHARED", 100, init, &context, &sel, &first), 0);
    EXPECT_EQ(first, 1);
    auto reply = Words(other.Reply());
    ASSERT_EQ(reply.at(0), "0");
    EXPECT_EQ(reply[1], std::to_string(sel));
    EXPECT_EQ(reply[2], "0");
    // Reads 5 bytes from offset 0 and must see the finished text, not the zeros that were there
    // before it.
    EXPECT_EQ(other.Call("peek " + reply[1] + " 0 5"), "0 ready");

    // Starts at 9 so that the 0 expected below must have been written by the call.
    uint16_t again = 9;
    ZpSelector same = 0;
    EXPECT_EQ(ZpHostModuleData("SHARED", 100, nullptr, nullptr, &same, &again), 0);
    EXPECT_EQ(same, sel);
    EXPECT_EQ(again, 0);
    uint16_t holders = 0;
    EXPECT_EQ(ZpHostSegmentHolders(sel, &holders), 0);
    // This process has asked twice by now, yet the count is 2 with the agent included: holders are
    // processes, not requests.
    EXPECT_EQ(holders, 2);
    // Gone with the last holder; the next caller starts afresh.
    EXPECT_EQ(DosFreeSeg(sel), 0);
    EXPECT_EQ(other.Call("free " + reply[1]), "0");
    EXPECT_EQ(ZpHostModuleData("SHARED", 100, nullptr, nullptr, &same, &again), 0);
    EXPECT_EQ(again, 1);
    // With no initialiser the new data starts at zero; the "ready" of the earlier data must not
    // reappear.
    EXPECT_EQ(static_cast<const char *>(ZpFarToPointer(ZP_MAKEFAR(same, 0)))[0], 0);
    EXPECT_EQ(ZpHostModuleData(nullptr, 100, nullptr, nullptr, &same, &again), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ZpHostModuleData("X", 100, nullptr, nullptr, nullptr, &again), ZP_ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, WaitingForALiveProcessTimesOutAndTheDaemonLockHasOneHolder) {
    Agent first, second;
    // The agent is alive and idle, so the wait can end only by running out of time.
    EXPECT_EQ(ZpHostWaitEnded(first.HostPid(), 50), ZP_ERROR_SEM_TIMEOUT);
    EXPECT_EQ(first.Call("daemonlock"), "0");
    EXPECT_EQ(first.Call("daemonlock"), "0") << "its holder may ask again";
    EXPECT_EQ(second.Call("daemonlock"), std::to_string(ZP_ERROR_ACCESS_DENIED));
    first.Kill();
    first.Wait();
    // Nobody released the lock; the death of its holder alone must make it available to the second
    // agent.
    EXPECT_EQ(second.Call("daemonlock"), "0");
}

} // namespace
