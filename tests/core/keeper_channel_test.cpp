// The keeper channel and module resolution in the calling process.  The keeper queue is played by
// a queue that the test creates itself, so that what the channel writes can be read back.
#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "core/keeper_channel.h"
#include "core/resolve.h"
#include "core/shared_data.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class KeeperChannelTest : public zptest::InstanceTest {
protected:
    void TearDown() override {
        ZpHostClearFaults();
        zorp::SetKeeperPid(0);
        zorp::SetQueueState(QueueSpaceUnavailable);
    }
    static uint16_t OwnPid() {
        ZpPidInfo info{};
        EXPECT_EQ(DosGetPID(&info), 0);
        return info.pid;
    }
    // The next element of the queue, or request 0 and length 0 when it is empty.
    static ZpQueueResult Next(uint16_t queue, uint16_t *length) {
        ZpQueueResult result{};
        ZpFarPtr buffer = 1;
        uint8_t priority = 1;
        *length = 0;
        if (DosReadQueue(queue, &result, length, &buffer, 0, 1, &priority, 0) != 0) return ZpQueueResult{};
        EXPECT_EQ(buffer, 0u);
        EXPECT_EQ(priority, 0);
        return result;
    }
};

TEST_F(KeeperChannelTest, WithoutKeeperQueueEverythingFailsAtOnce) {
    const auto start = Clock::now();
    EXPECT_EQ(zorp::KeeperRequest(zorp::KeeperFreeSelector, 5), 0);
    EXPECT_EQ(zorp::FreeViaKeeper(5), 0);
    EXPECT_EQ(zorp::EnsureQueueSpace(), 0);
    EXPECT_LT(Clock::now() - start, 3s) << "a missing queue is not retried";

    zorp::SetQueueState(zorp::QueueSpaceBuilt);
    EXPECT_EQ(zorp::EnsureQueueSpace(), 1) << "a built queue space needs no keeper";
}

TEST_F(KeeperChannelTest, RequestsReachTheQueueOfTheKnownKeeperOnly) {
    uint16_t queue = 0;
    ASSERT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, zorp::KeeperQueueName), 0);
    uint16_t length = 0;

    // No keeper known yet: a queue of that name is accepted, whoever owns it.
    EXPECT_EQ(zorp::KeeperRequest(zorp::KeeperFreeSelector, 1234), 1);
    EXPECT_EQ(Next(queue, &length).request, zorp::KeeperFreeSelector);
    EXPECT_EQ(length, 1234);
    EXPECT_EQ(zorp::KeeperRequest(0x0457, 0), 1) << "an element handle is sent as the request word";
    EXPECT_EQ(Next(queue, &length).request, 0x0457);
    EXPECT_EQ(length, 0);

    // A keeper is known and it is another process: refused, nothing written.
    zptest::Agent other;
    zorp::SetKeeperPid(other.HostPid());
    EXPECT_EQ(zorp::KeeperRequest(zorp::KeeperFreeSelector, 1), 0);
    uint16_t handle = 0;
    EXPECT_EQ(zorp::OpenKeeperQueue(&handle), 0);
    EXPECT_EQ(Next(queue, &length).request, 0);

    zorp::SetKeeperPid(OwnPid());
    EXPECT_EQ(zorp::KeeperRequest(zorp::KeeperBuildQueues, 0), 1);
    EXPECT_EQ(Next(queue, &length).request, zorp::KeeperBuildQueues);
}

TEST_F(KeeperChannelTest, ShortQueueServiceIsRetriedOtherFailuresAreNot) {
    uint16_t queue = 0;
    ASSERT_EQ(DosCreateQueue(&queue, ZP_QUE_FIFO, zorp::KeeperQueueName), 0);
    uint16_t length = 0;

    for (const char *service : {"DosOpenQueue", "DosWriteQueue"}) {
        SCOPED_TRACE(service);
        ASSERT_EQ(ZpHostInjectFault(service, 1, ZP_ERROR_QUE_NO_MEMORY), 0);
        EXPECT_EQ(zorp::KeeperRequest(zorp::KeeperFreeSelector, 7), 1);
        EXPECT_EQ(Next(queue, &length).request, zorp::KeeperFreeSelector);
        EXPECT_EQ(Next(queue, &length).request, 0) << "written exactly once";
    }
    ASSERT_EQ(ZpHostInjectFault("DosWriteQueue", 1, ZP_ERROR_NOT_ENOUGH_MEMORY), 0);
    EXPECT_EQ(zorp::KeeperRequest(zorp::KeeperFreeSelector, 7), 0);
    EXPECT_EQ(Next(queue, &length).request, 0);
}

// A keeper whose process dies is noticed: by a wait for the queue space to be built, at once
// instead of after the 50 readings, and by whoever knows it as the keeper.
TEST_F(KeeperChannelTest, DeathOfTheKeepersProcessIsNoticed) {
    auto keeper = std::make_unique<zptest::Agent>();
    ASSERT_EQ(zptest::Words(keeper->Call(std::string("sysq-create ") + zorp::KeeperQueueName)).at(0), "0");
    const uint16_t keeperPid = keeper->HostPid();
    zorp::SetKeeperPid(keeperPid);
    EXPECT_FALSE(zorp::KeeperGone());
    zorp::SetKeeperPid(0);

    auto waiting = std::async(std::launch::async, [] { return zorp::EnsureQueueSpace(); });
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "it waits for the build";
    const auto killed = Clock::now();
    keeper->Kill();
    keeper->Wait();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_LT(Clock::now() - killed, 3s) << "not the 5 s of readings";

    zorp::SetKeeperPid(keeperPid);
    EXPECT_TRUE(zorp::KeeperGone());
    EXPECT_TRUE(zptest::Eventually([] {
        uint16_t attached = 0;
        return ZpHostLiveProcesses(&attached) == 0 && attached == 1;
    })) << "noticing it starts its ending";
}

TEST_F(KeeperChannelTest, ResolveProcLoadsWhatItNeedsAndReportsTheCallersCodes) {
    const uint16_t codes[2] = {11, 22};
    uint16_t handle = 0;
    ASSERT_EQ(DosGetModHandle("FUNCTEST", &handle), ZP_ERROR_MOD_NOT_FOUND);

    // Not loaded yet: loaded, and the upper-cased procedure name finds the procedure.
    void *address = nullptr;
    EXPECT_EQ(zorp::ResolveProc("FUNCTEST", "RECORDARGS", codes, &address), 0);
    ASSERT_EQ(DosGetModHandle("FUNCTEST", &handle), 0);
    void *expected = nullptr;
    ASSERT_EQ(DosGetProcAddr(handle, "RecordArgs", &expected), 0);
    EXPECT_EQ(address, expected);

    // Already loaded: found again.
    address = nullptr;
    EXPECT_EQ(zorp::ResolveProc("functest", "RegisterWhileRunning", codes, &address), 0);
    EXPECT_NE(address, nullptr);

    EXPECT_EQ(zorp::ResolveProc("NOSUCHMODULE", "RecordArgs", codes, &address), 11);
    EXPECT_EQ(zorp::ResolveProc("FUNCTEST", "NOSUCHPROC", codes, &address), 22);
    EXPECT_EQ(zorp::ResolveProc(nullptr, "RecordArgs", codes, &address), 11);
}

} // namespace
