// The test harness and the agent's basic commands: what every cross-process test relies on.
#include <sys/wait.h>

#include "support/harness.h"
#include "zphost.h"

namespace {

using zptest::Agent;
using zptest::InstanceTest;
using zptest::ReplyText;
using zptest::Words;

using AgentTest = InstanceTest;

TEST_F(AgentTest, RepliesOneLinePerCommandAndRejectsBadOnes) {
    Agent agent;
    auto pid = Words(agent.Call("pid"));
    // The reply has four words: the return code first, the host process id second and the session
    // number last.
    ASSERT_EQ(pid.size(), 4u);
    EXPECT_EQ(pid[0], "0");
    EXPECT_NE(pid[1], "0");
    EXPECT_EQ(agent.HostPid(), std::stoul(pid[1]));
    EXPECT_EQ(agent.Call("nosuchcommand 1 2"), "error unknown");
    EXPECT_EQ(agent.Call("sleep"), "error usage");
    // The whole argument must be a number; leading digits followed by other text are a usage
    // error, not a sleep of 12.
    EXPECT_EQ(agent.Call("sleep 12x"), "error usage");
    EXPECT_EQ(agent.Call("sleep 1"), "0");
    // Commands sent together are answered in order.
    agent.Send("sleep 1");
    // Both commands are sent before a reply is read, so this fails if the agent drops a waiting
    // command or swaps the answers.
    agent.Send("pid");
    EXPECT_EQ(agent.Reply(), "0");
    EXPECT_EQ(Words(agent.Reply())[0], "0");
    EXPECT_FALSE(agent.ReplyReady(std::chrono::milliseconds(50))) << "no reply without a command";
}

TEST_F(AgentTest, AgentsAreProcessesOfTheTestsInstance) {
    Agent first, second({}, /*newSession=*/true);
    ZpPidInfo mine{};
    ASSERT_EQ(DosGetPID(&mine), 0);
    EXPECT_NE(first.HostPid(), 0);
    EXPECT_NE(first.HostPid(), second.HostPid());
    EXPECT_NE(first.HostPid(), mine.pid);
    EXPECT_NE(Words(first.Call("pid"))[3], Words(second.Call("pid"))[3]) << "a new session has its own number";
    uint16_t live = 0;
    ASSERT_EQ(ZpHostLiveProcesses(&live), 0);
    // The two agents and this process make three. The check allows more, since other processes may
    // be attached to the instance.
    EXPECT_GE(live, 3);
}

TEST_F(AgentTest, EndingByExitAndBySignal) {
    Agent exits, aborts, killed;
    // The ids are fetched while the agents still run, because an ended agent can no longer be
    // asked.
    uint16_t ids[] = {exits.HostPid(), aborts.HostPid(), killed.HostPid()};
    exits.Send("exit 3");
    int status = exits.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    aborts.Send("abort");
    status = aborts.Wait();
    // The abort command ends the agent by signal 9, not by the signal that the C library's abort()
    // raises.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == 9) << status;
    killed.Kill(15);
    status = killed.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == 15) << status;
    uint16_t ended = 0;
    for (uint16_t id : ids) {
        // The sweep ends what is already known to be dead. Its result is ignored, as the wait
        // below decides for each id.
        ZpHostEndDeadProcesses(&ended);
        EXPECT_EQ(ZpHostWaitEnded(id, 10000), 0) << id;
    }
}

TEST_F(AgentTest, ExecAndForkMakeNewHostProcesses) {
    Agent agent;
    uint16_t before = agent.HostPid();
    auto fork = Words(agent.Call("forkcheck"));
    ASSERT_EQ(fork.size(), 3u);
    // The reply gives the code, the agent's own id and then a different id for the forked child.
    EXPECT_EQ(fork[0], "0");
    EXPECT_EQ(std::stoul(fork[1]), before);
    EXPECT_NE(fork[2], fork[1]);

    // The same Agent object goes on talking to the new image, so its command channel must survive
    // the exec.
    EXPECT_EQ(agent.Call("exec"), "0");
    auto after = Words(agent.Call("pid"));
    ASSERT_EQ(after.size(), 4u);
    EXPECT_NE(std::stoul(after[1]), before) << "the new image is a new host process";
    uint16_t ended = 0;
    ZpHostEndDeadProcesses(&ended);
    EXPECT_EQ(ZpHostWaitEnded(before, 10000), 0) << "exec ends the old host process";
}

TEST_F(AgentTest, EnvironmentReachesTheAgent) {
    // The setting names a call, which use of it fails, and the code it returns: the first DosSleep
    // gives 87, the second works again.
    Agent agent({"ZORP_FAULTS=DosSleep:1:87"});
    EXPECT_EQ(agent.Call("sleep 1"), ReplyText(ZP_ERROR_INVALID_PARAMETER)) << "a fault set in the agent's environment";
    EXPECT_EQ(agent.Call("sleep 1"), "0");
}

TEST_F(AgentTest, DaemonStartsReadyAndStopsCleanly) {
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    // The line break put in front lets "ready" match at the very start of the output as well as on
    // a later line, but not in the middle of one.
    EXPECT_NE(("\n" + daemon.Output()).find("\nready"), std::string::npos) << daemon.Output();
    int status = daemon.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << daemon.Output();
}

TEST(HarnessTest, RunCapturesOutputStatusAndEndsHangs) {
    auto done = zptest::Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(done.status, 3);
    EXPECT_EQ(done.out, "out\n");
    EXPECT_EQ(done.err, "err\n");
    auto hung = zptest::Run({"/bin/sleep", "30"}, {}, std::chrono::milliseconds(200));
    // The sleep would take 30 seconds but is killed after 200 milliseconds. An end by signal is
    // reported as 128 plus its number, so 137 here.
    EXPECT_EQ(hung.status, 128 + 9);
    auto env = zptest::Run({"/bin/sh", "-c", "echo $ZP_X"}, {"ZP_X=given"});
    EXPECT_EQ(env.out, "given\n");
}

} // namespace
