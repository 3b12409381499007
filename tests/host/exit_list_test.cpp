// Exit lists: routines of a process that ended (killed, exited, exec'd) run after its death in
// another process with its identity; then its holds and system queues are gone.
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "support/harness.h"
#include "zphost.h"

namespace {

using zptest::Agent;
using zptest::Eventually;
using zptest::Words;

// Gives each test a probe file of its own, into which the exit routines write one line per run.
// The routines run in other processes, so a file is how the test learns of them.
class ExitListTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        probe_ = "/tmp/zorp-exitprobe-" + instance_;
        // Removes what an earlier run may have left under the same name, because old lines would
        // spoil the counts.
        unlink(probe_.c_str());
        setenv("ZORP_EXITPROBE_FILE", probe_.c_str(), 1); // agents and any reaper inherit it
    }
    void TearDown() override { unlink(probe_.c_str()); }

    // The probe's lines about host process `pid`.
    std::vector<std::string> ProbeLines(uint16_t pid) {
        std::ifstream in(probe_);
        std::vector<std::string> lines;
        // The spaces on both sides make the match exact: for process 12 the key matches neither
        // "pid=123" nor "infopid=12".
        std::string line, key = " pid=" + std::to_string(pid) + " ";
        while (std::getline(in, line))
            if (line.find(key) != std::string::npos) lines.push_back(line);
        return lines;
    }
    std::string probe_;
};

// Returns the value of the first word that starts with `name=`, or an empty string if there is
// none. Only the start of a word counts, so asking for "tid" does not pick up "infotid".
std::string Field(const std::string &line, const std::string &name) {
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        if (word.rfind(name + "=", 0) == 0) return word.substr(name.size() + 1);
    return "";
}

TEST_F(ExitListTest, KilledProcessRoutinesRunWithItsIdentityAndItsResourcesGo) {
    Agent victim({}, /*newSession=*/true);
    // Kept from before the kill, since the session number is compared later with what the routines
    // saw.
    auto who = Words(victim.Call("pid"));
    uint16_t pid = victim.HostPid();
    ASSERT_EQ(victim.Call("exitadd ProbeExit"), "0");
    ASSERT_EQ(victim.Call("exitadd ProbeExitSecond"), "0");
    ASSERT_EQ(victim.Call("exitadd ProbeExit"), "0") << "adding twice records it once";
    uint16_t sel = static_cast<uint16_t>(std::stoul(Words(victim.Call("alloc 100 3")).at(1)));
    ASSERT_EQ(Words(victim.Call("sysq-create \\QUEUES\\VICTIM")).at(0), "0");
    ZpPidInfo me{};
    ASSERT_EQ(DosGetPID(&me), 0);
    // This process takes a hold of its own, so the segment outlives the victim and its holders can
    // still be counted.
    ASSERT_EQ(DosGetSeg(sel), 0);

    victim.Kill();
    victim.Wait();
    // Returns once the dead process has been ended completely, so the probe file and the resources
    // can be checked without polling.
    ASSERT_EQ(ZpHostWaitEnded(pid, 10000), 0);

    auto lines = ProbeLines(pid);
    // ProbeExit was added twice but must run once, in the order of its first addition and before
    // ProbeExitSecond.
    ASSERT_EQ(lines.size(), 2u) << "each routine once";
    // The space is part of the comparison, because "ProbeExit" alone is also the start of
    // "ProbeExitSecond".
    EXPECT_EQ(lines[0].substr(0, 10), "ProbeExit ");
    EXPECT_EQ(lines[1].substr(0, 16), "ProbeExitSecond ");
    for (const auto &line : lines) {
        EXPECT_EQ(Field(line, "code"), std::to_string(ZP_TC_KILLED)) << line;
        EXPECT_EQ(Field(line, "session"), who.at(3)) << line;
        EXPECT_EQ(Field(line, "infopid"), std::to_string(pid)) << line;
        EXPECT_EQ(Field(line, "tid"), std::to_string(ZP_EXIT_THREAD_ID)) << line;
        EXPECT_EQ(Field(line, "infotid"), std::to_string(ZP_EXIT_THREAD_ID)) << line;
    }
    uint16_t holders = 0;
    EXPECT_EQ(ZpHostSegmentHolders(sel, &holders), 0);
    EXPECT_EQ(holders, 1) << "the dead process's hold is released, ours stays";
    uint16_t queue = 0, owner = 0;
    // The queue belonged to the victim, so its name must be gone along with the process.
    EXPECT_EQ(DosOpenQueue(&owner, &queue, "\\QUEUES\\VICTIM"), ZP_ERROR_QUE_NAME_NOT_EXIST);
    ZpPidInfo after{};
    ASSERT_EQ(DosGetPID(&after), 0);
    // The routines ran under the victim's identity in another process. This process must still see
    // its own id afterwards.
    EXPECT_EQ(after.pid, me.pid) << "the exit thread's identity is not the reaper's";
}

TEST_F(ExitListTest, NormalExitAndExecGiveTheirCodes) {
    Agent exits, execs;
    uint16_t exitPid = exits.HostPid(), execPid = execs.HostPid();
    ASSERT_EQ(exits.Call("exitadd ProbeExit"), "0");
    ASSERT_EQ(execs.Call("exitadd ProbeExit"), "0");
    // The selector is taken from the old image, so that the test can check later that its segment
    // went away with it.
    uint16_t sel = static_cast<uint16_t>(std::stoul(Words(execs.Call("alloc 10 0")).at(1)));
    exits.Send("exit 0");
    exits.Wait();
    ASSERT_EQ(execs.Call("exec"), "0");
    ASSERT_EQ(ZpHostWaitEnded(exitPid, 10000), 0);
    ASSERT_EQ(ZpHostWaitEnded(execPid, 10000), 0);
    auto exited = ProbeLines(exitPid), execed = ProbeLines(execPid);
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(Field(exited[0], "code"), std::to_string(ZP_TC_EXIT));
    ASSERT_EQ(execed.size(), 1u);
    // To the exit routines an exec looks like a kill: the old image ends without a normal exit.
    EXPECT_EQ(Field(execed[0], "code"), std::to_string(ZP_TC_KILLED));
    EXPECT_EQ(ZpFarToPointer(ZP_MAKEFAR(sel, 0)), nullptr) << "the old image's private segment is gone";
    EXPECT_NE(Words(execs.Call("pid")).at(1), std::to_string(execPid)) << "the new image is a new host process";
}

TEST_F(ExitListTest, ReaperAndAttachingProcessesEndTheDeadWithoutBeingAsked) {
    {
        // The inner block ends the newcomer before the second half, so that it cannot do the
        // reaper's work there.
        Agent victim;
        uint16_t pid = victim.HostPid();
        ASSERT_EQ(victim.Call("exitadd ProbeExit"), "0");
        victim.Kill();
        victim.Wait();
        // Nobody waits for it: a process that attaches repairs it on a thread of its own.
        Agent newcomer;
        EXPECT_EQ(Words(newcomer.Call("pid")).at(0), "0");
        EXPECT_TRUE(Eventually([&] { return ProbeLines(pid).size() == 1; }));
        // The count of 1 leaves room for the newcomer alone. The test process makes no direct host
        // call in this block, as that could add it to the count.
        EXPECT_TRUE(Eventually([&] { return Words(newcomer.Call("live"))[1] == "1"; }));
    }
    ASSERT_EQ(ZpHostStartReaper(), 0);
    Agent victim;
    uint16_t pid = victim.HostPid();
    ASSERT_EQ(victim.Call("exitadd ProbeExit"), "0");
    victim.Kill();
    victim.Wait();
    // No process attaches after this kill and nobody waits for the victim by id, so the running
    // reaper has to find it.
    EXPECT_TRUE(Eventually([&] { return ProbeLines(pid).size() == 1; }));
    EXPECT_EQ(ZpHostStopReaper(), 0);
}

TEST_F(ExitListTest, RoutinesThatKillTheirReaperAreGivenUpAfterTwoTries) {
    Agent victim;
    uint16_t pid = victim.HostPid();
    // This routine brings down the process that runs it, so each try costs one reaper.
    ASSERT_EQ(victim.Call("exitadd ProbeCrash"), "0");
    victim.Kill();
    victim.Wait();
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A fresh agent for each try, since the previous one died while running the routine.
        Agent reaper;
        reaper.Send("reap");
        EXPECT_FALSE(reaper.ReplyReady(std::chrono::seconds(10))) << "the routine kills it";
        reaper.Wait();
    }
    Agent last;
    // The wait is made in an agent, so that a third run of the routine would not take the test
    // process down.
    EXPECT_EQ(last.Call("waitended " + std::to_string(pid) + " 10000"), "0");
    // One line for each of the two tries: the third process ends the victim without running the
    // routine again.
    EXPECT_EQ(ProbeLines(pid).size(), 2u);
    EXPECT_TRUE(Eventually([&] { return last.Call("live") == "0 1"; })) << "the dead reapers are ended too";
}

TEST_F(ExitListTest, RemovedRoutinesDoNotRunAndBadRequestsAreRefused) {
    Agent agent;
    uint16_t pid = agent.HostPid();
    EXPECT_EQ(agent.Call("exitadd ProbeExit"), "0");
    EXPECT_EQ(agent.Call("exitremove ProbeExit"), "0");
    // The first removal took out the only entry, so the second finds nothing to remove and is
    // refused.
    EXPECT_EQ(agent.Call("exitremove ProbeExit"), std::to_string(ZP_ERROR_INVALID_PARAMETER));
    agent.Kill();
    agent.Wait();
    ASSERT_EQ(ZpHostWaitEnded(pid, 10000), 0);
    EXPECT_TRUE(ProbeLines(pid).empty());

    EXPECT_EQ(DosExitList(ZP_EXLST_ADD, nullptr), ZP_ERROR_INVALID_PARAMETER);
    // A function of the test program itself is no exported symbol of a shared library.
    EXPECT_EQ(DosExitList(ZP_EXLST_ADD, [](uint16_t) {}), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosExitList(7, nullptr), ZP_ERROR_INVALID_FUNCTION);
    // Ending an exit routine is accepted even here, outside of one, and the call returns to the
    // test.
    EXPECT_EQ(DosExitList(ZP_EXLST_EXIT, nullptr), 0);
}

} // namespace
