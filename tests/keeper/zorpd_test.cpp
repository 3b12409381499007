// zorpd and the keeper: one daemon per instance, a clean stop, and the return of the instance to
// its initial state when the keeper's process ends, noticed by every process that is there.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "keeper/keeper_end.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using zptest::ReplyText;
using ZorpdTest = zptest::InstanceTest;

using zktest::Code, zktest::ExpectAttachCodes, zktest::RegisterInEveryFamily;

TEST_F(ZorpdTest, SecondDaemonForALiveInstanceRefuses) {
    zptest::Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    auto second = zptest::Run({zptest::BuildPath("bin/zorpd")}, {}, 20s);
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("another zorpd"), std::string::npos) << second.err;
    EXPECT_EQ(second.out.find("ready"), std::string::npos);
    zptest::Agent agent;
    EXPECT_EQ(agent.Call("qquery SESSION"), "0 0") << "the first one still serves";
}

TEST_F(ZorpdTest, StopSignalsEndItWithStatus0AndLeaveNothingBehind) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        zptest::Daemon daemon;
        ASSERT_TRUE(daemon.Start()) << daemon.Output();
        {
            zptest::Agent agent;
            ASSERT_EQ(agent.Call("qadd SESSION left 0"), "0");
            ASSERT_EQ(agent.Call("fn-register-addr LEFT"), "0");
        }
        const int status = daemon.Stop(signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.Output();
        EXPECT_TRUE(zptest::Eventually([&] { return zptest::InstanceFiles(instance_).empty(); }, 10s))
            << "left: " << zptest::Joined(zptest::InstanceFiles(instance_));
    }
}

TEST_F(ZorpdTest, KilledDaemonNeverBlocksTheNextOne) {
    auto daemon = std::make_unique<zptest::Daemon>();
    ASSERT_TRUE(daemon->Start()) << daemon->Output();
    zptest::Agent client;
    ASSERT_EQ(client.Call("qadd SESSION x 0"), "0");
    daemon->Stop(SIGKILL);
    // Nothing has ended the dead daemon yet: the next one does it before its keeper starts.
    daemon = std::make_unique<zptest::Daemon>();
    ASSERT_TRUE(daemon->Start()) << daemon->Output();
    EXPECT_EQ(client.Call("qquery SESSION"), "0 0");
}

// The keeper's process ends, killed or stopped, and no zorpd follows and no new process attaches:
// the processes already there notice it themselves.  A waiting puller returns 12 within about a
// second, every export of every family gives its attach code from the first call on, in old and
// new processes, and the instance is reset by one of them.  A new zorpd then serves a fresh system.
TEST_F(ZorpdTest, EndOfTheKeepersProcessIsNoticedByEveryProcessWithoutANewDaemon) {
    zptest::ScratchDirectory scratch("zorpd-keeper-end");
    const std::string source = scratch.Path("old.zrp");
    std::ofstream(source) << "say 'old'\n";
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto daemon = std::make_unique<zptest::Daemon>();
        ASSERT_TRUE(daemon->Start()) << daemon->Output();
        zptest::Agent client, puller;
        RegisterInEveryFamily(client, source);
        puller.Send("qpull OLD 1");
        ASSERT_TRUE(zptest::Eventually([&] { return zptest::Words(client.Call("qheader OLD"))[1] == "1"; }));

        const auto stopped = std::chrono::steady_clock::now();
        daemon->Stop(signal);
        ASSERT_TRUE(puller.ReplyReady(10s)) << "the waiting puller notices the keeper's end itself";
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  stopped);
        EXPECT_EQ(puller.Reply(), ReplyText(QueueSystemFailure));
        std::printf("keeper's end to the waiting puller's 12: %lld ms\n", static_cast<long long>(waited.count()));

        ExpectAttachCodes(client);
        {
            zptest::Agent newcomer;
            ExpectAttachCodes(newcomer);
        }
        EXPECT_TRUE(zptest::Eventually([&] { return zptest::Words(client.Call("qspace")).at(5) == "0"; }))
            << "the dead keeper is ended and the instance reset: " << client.Call("qspace");
        ExpectAttachCodes(client);

        daemon = std::make_unique<zptest::Daemon>();
        ASSERT_TRUE(daemon->Start()) << "the next zorpd is never blocked: " << daemon->Output();
        zktest::ExpectFreshSystem(client);
        EXPECT_EQ(puller.Call("qadd OLD again 0"), "0");
        EXPECT_EQ(zptest::Words(puller.Call("qpull OLD 1"))[1], "again");
        daemon->Stop(SIGTERM);
    }
}

} // namespace
