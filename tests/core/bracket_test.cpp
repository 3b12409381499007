// The bracket of the registry exports with real processes: the keeper handshake of the first
// call, attach failures without a keeper, and the global lock of a process that ends.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "core/shared_data.h"
#include "support/harness.h"
#include "zorpapi.h"

namespace {

using namespace std::chrono_literals;
using zptest::ReplyText;
using Clock = std::chrono::steady_clock;

class BracketTest : public zptest::InstanceTest {
protected:
    static const ZpFSRamSem &Lock() { return zorp::Shared().globalLock; }
};

TEST_F(BracketTest, FirstCallWaitsForTheKeeperToBuildTheQueueSpace) {
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    EXPECT_EQ(zorp::QueueState(), QueueSpaceUnavailable);
    EXPECT_EQ(zorp::KeeperPid(), 0);

    zptest::Agent agent;
    EXPECT_EQ(agent.Call("fn-query Nothing"), ReplyText(FunctionNotRegistered));
    EXPECT_EQ(zorp::QueueState(), zorp::QueueSpaceBuilt);
    EXPECT_NE(zorp::KeeperPid(), 0);
    EXPECT_NE(zorp::KeeperPid(), agent.HostPid());
    EXPECT_EQ(ZPFUNCTIONQUERY("Nothing"), FunctionNotRegistered);
}

TEST_F(BracketTest, WithoutKeeperEveryFamilyFailsAtOnceAndFreesTheLock) {
    const auto start = Clock::now();
    uint16_t position = 0, flag = 0;
    unsigned char userArea[8] = {};
    EXPECT_EQ(ZPFUNCTIONQUERY("x"), FunctionApiUnavailable);
    EXPECT_EQ(ZPFUNCTIONREGISTER("x", "FUNCTEST", "RecordArgs", RegisterByModule), FunctionApiUnavailable);
    EXPECT_EQ(ZPMACROQUERY("x", &position), MacroNotReady);
    EXPECT_EQ(ZPSUBCOMQUERY("x", nullptr, &flag, userArea), HandlerApiUnavailable);
    EXPECT_EQ(ZPEXITEXECUTE("x", nullptr, nullptr, nullptr), ExitUnresolved);
    EXPECT_LT(Clock::now() - start, 3s) << "no retries when there is no keeper queue";
    EXPECT_EQ(zorp::Shared().functionSegment, 0);

    zptest::Agent other;
    EXPECT_EQ(other.Call("lock-try 2000"), "0");
}

// A process that ends while it holds the lock (once or nested, by exit or by SIGKILL) leaves it
// free once it has been ended: its exit routine released every take.
TEST_F(BracketTest, EndedHolderLeavesTheLockFree) {
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    struct Ending {
        int takes;
        const char *how; // "kill" or an agent command that ends it
    };
    for (const Ending &ending : {Ending{1, "kill"}, Ending{3, "kill"}, Ending{2, "exit 0"}}) {
        SCOPED_TRACE(std::to_string(ending.takes) + " takes, " + ending.how);
        zptest::Agent holder;
        ASSERT_EQ(holder.Call("fn-query Nothing"), ReplyText(FunctionNotRegistered));
        const uint16_t pid = holder.HostPid();
        ASSERT_EQ(holder.Call("lock-take " + std::to_string(ending.takes)), "0");
        EXPECT_EQ(Lock().ownerPid, pid);
        EXPECT_EQ(Lock().count, ending.takes);

        if (std::string(ending.how) == "kill")
            holder.Kill(9);
        else
            holder.Send(ending.how);
        holder.Wait();
        ASSERT_EQ(ZpHostWaitEnded(pid, 20000), 0);
        EXPECT_EQ(Lock().count, 0) << "released by the exit routine, not only recovered";

        zptest::Agent next;
        EXPECT_EQ(next.Call("lock-try 5000"), "0");
        EXPECT_EQ(next.Call("fn-query Nothing"), ReplyText(FunctionNotRegistered));
    }
}

TEST_F(BracketTest, EndingProcessThatDoesNotHoldTheLockLeavesItAlone) {
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    zptest::Agent holder, bystander, prober;
    ASSERT_EQ(bystander.Call("fn-query Nothing"), ReplyText(FunctionNotRegistered)); // its exit routine is registered
    ASSERT_EQ(holder.Call("lock-take 2"), "0");
    const uint16_t bystanderPid = bystander.HostPid();
    bystander.Kill(9);
    bystander.Wait();
    ASSERT_EQ(ZpHostWaitEnded(bystanderPid, 20000), 0);

    EXPECT_EQ(Lock().ownerPid, holder.HostPid());
    EXPECT_EQ(Lock().count, 2);
    EXPECT_EQ(prober.Call("lock-try 200"), std::to_string(ZP_ERROR_SEM_TIMEOUT));
    EXPECT_EQ(holder.Call("lock-leave 2"), "0");
    EXPECT_EQ(prober.Call("lock-try 2000"), "0");
}

// Termination signals wait while the process holds the lock, so that no registry is left
// half-changed; the signal takes effect once the last take has been released.
TEST_F(BracketTest, TerminationSignalWaitsUntilTheLockIsReleased) {
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    zptest::Agent holder;
    ASSERT_EQ(holder.Call("lock-take 2"), "0");
    holder.Kill(SIGTERM);
    EXPECT_EQ(holder.Call("lock-leave 1"), "0") << "still running while it holds the lock";
    EXPECT_EQ(Lock().count, 1);

    holder.Send("lock-leave 1");
    const int status = holder.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(Lock().count, 0);
}

} // namespace
