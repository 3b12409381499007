// Session queues and the reuse of session numbers: a Linux session keeps its "SESSION" queue
// between its processes, and a number given to another Linux session comes with an empty one.
#include "support/harness.h"
#include "zorpapi.h"

namespace {

using zptest::Agent;
using zptest::Words;
using SessionReuseTest = zptest::InstanceTest;

std::string SessionOf(Agent &agent) { return Words(agent.Call("qsession")).at(1); }

TEST_F(SessionReuseTest, ANumberGivenToAnotherSessionComesWithAnEmptySessionQueue) {
    // Three numbers: the test's own Linux session (zorpd's) takes one.
    const std::vector<std::string> env{"ZORP_SESSIONS=3,0,0", "ZORP_VERSION=10.0"};
    zptest::Daemon daemon(env);
    ASSERT_TRUE(daemon.Start()) << daemon.Output();

    // One command after another in one Linux session: the queue stays as it was left.
    {
        Agent first(env);
        ASSERT_EQ(first.Call("qadd SESSION kept 0"), "0");
        first.Send("exit 0");
        first.Wait();
    }
    Agent again(env);
    EXPECT_EQ(again.Call("qquery SESSION"), "0 1");

    // A session leaves elements and ends; its number is given to a new session once no unused
    // number is left.
    std::string leftNumber, leaverPid;
    {
        Agent leaver(env, true);
        leftNumber = SessionOf(leaver);
        leaverPid = Words(leaver.Call("pid")).at(1);
        ASSERT_EQ(leaver.Call("qadd SESSION left1 0"), "0");
        ASSERT_EQ(leaver.Call("qadd SESSION left2 0"), "0");
        leaver.Send("exit 0");
        leaver.Wait();
    }
    // Its number is free once the process has been ended, not as soon as it has exited.
    ASSERT_EQ(again.Call("waitended " + leaverPid + " 10000"), "0");
    const std::string leftQueue = "\\ZPQUEUE\\SESSION\\" + leftNumber + "\\0";
    EXPECT_EQ(again.Call("qquery " + leftQueue), "0 2") << "kept while the number is not needed";
    Agent other(env, true);
    ASSERT_NE(SessionOf(other), leftNumber) << "an unused number is given first";
    Agent newcomer(env, true);
    ASSERT_EQ(Words(newcomer.Call("pid")).at(0), "0");
    // Before the newcomer has made any queue call, nobody sees the elements any more.
    EXPECT_EQ(again.Call("qquery " + leftQueue), "0 0");
    EXPECT_EQ(SessionOf(newcomer), leftNumber);
    EXPECT_EQ(newcomer.Call("qquery SESSION"), "0 0");
    EXPECT_EQ(newcomer.Call("qpull SESSION 0"), std::to_string(QueueEmpty));
    EXPECT_EQ(again.Call("qquery SESSION"), "0 1") << "other sessions keep theirs";
}

} // namespace
