// Holding the termination signals, in real agent processes.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "support/harness.h"
#include "zphost.h"

namespace {

using zptest::Agent;

class SignalsTest : public zptest::InstanceTest {};

bool KilledBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

// Attaches the agent with `signal` at its default disposition, whatever the test inherited.
void AttachWithDefault(Agent &agent, int signal) {
    ASSERT_EQ(agent.Call("default " + std::to_string(signal)), "0");
    agent.HostPid(); // attached: the host's handler is in place
}

// A held signal is delivered when the last of the nested holds ends, and not before.
TEST_F(SignalsTest, HeldSignalArrivesWhenTheLastHoldEnds) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        Agent agent;
        AttachWithDefault(agent, signal);
        ASSERT_EQ(agent.Call("hold 1"), "0");
        ASSERT_EQ(agent.Call("hold 1"), "0");
        ASSERT_EQ(kill(agent.LinuxPid(), signal), 0);
        EXPECT_EQ(agent.Call("sleep 20"), "0"); // still alive while held
        EXPECT_EQ(agent.Call("hold 0"), "0");
        EXPECT_EQ(agent.Call("sleep 20"), "0"); // one hold is left
        agent.Send("hold 0");
        EXPECT_TRUE(KilledBy(agent.Wait(), signal)) << "signal " << signal;
    }
}

TEST_F(SignalsTest, UnheldSignalKillsAsUsual) {
    Agent agent;
    AttachWithDefault(agent, SIGTERM);
    ASSERT_EQ(agent.Call("hold 1"), "0");
    ASSERT_EQ(agent.Call("hold 0"), "0");
    ASSERT_EQ(kill(agent.LinuxPid(), SIGTERM), 0);
    EXPECT_TRUE(KilledBy(agent.Wait(), SIGTERM));
}

// A handler that the application installed before the host attached stays in charge.
TEST_F(SignalsTest, ApplicationHandlerIsLeftAlone) {
    Agent agent;
    ASSERT_EQ(agent.Call("catch 15"), "0");
    agent.HostPid();
    ASSERT_EQ(kill(agent.LinuxPid(), SIGTERM), 0);
    EXPECT_TRUE(zptest::Eventually([&] { return agent.Call("caught") == "0 1"; }));
}

TEST_F(SignalsTest, UnbalancedOrUnknownActionsAreRefused) {
    EXPECT_EQ(DosHoldSignal(0), ZP_ERROR_INVALID_PARAMETER); // nothing held
    EXPECT_EQ(DosHoldSignal(2), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosHoldSignal(1), 0);
    EXPECT_EQ(DosHoldSignal(0), 0);
    EXPECT_EQ(DosHoldSignal(0), ZP_ERROR_INVALID_PARAMETER);
}

} // namespace
