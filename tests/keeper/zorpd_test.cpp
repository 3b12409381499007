// zorpd and the keeper: one daemon per instance, a clean stop, and the return of the instance to
// its initial state when the keeper's process ends.
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using ZorpdTest = zptest::InstanceTest;

std::string Code(const std::string &reply) {
    auto words = zptest::Words(reply);
    return words.empty() ? "" : words[0];
}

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

// The keeper's process ends, killed or stopped: the registries and queues it held are gone, a
// waiting puller returns 12, calls give the attach codes until a new zorpd runs, and then
// everything works as in a fresh instance.
TEST_F(ZorpdTest, EndOfTheKeepersProcessReturnsTheInstanceToItsInitialState) {
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto daemon = std::make_unique<zptest::Daemon>();
        ASSERT_TRUE(daemon->Start()) << daemon->Output();
        zptest::Agent client, puller;
        ASSERT_EQ(client.Call("fn-register-addr OLDFN"), "0");
        ASSERT_EQ(client.Call("qcreate old 64"), "0 OLD 0");
        ASSERT_EQ(client.Call("qadd SESSION lost 0"), "0");
        puller.Send("qpull OLD 1");
        ASSERT_TRUE(zptest::Eventually([&] { return zptest::Words(client.Call("qheader OLD"))[1] == "1"; }));

        daemon->Stop(signal);
        zptest::Agent newcomer; // a process that attaches ends the dead ones it finds
        EXPECT_EQ(Code(newcomer.Call("pid")), "0");
        ASSERT_TRUE(puller.ReplyReady(20s)) << "the waiting puller is woken";
        EXPECT_EQ(puller.Reply(), "12");
        EXPECT_TRUE(zptest::Eventually([&] { return client.Call("fn-query OLDFN") == "60"; }));
        EXPECT_EQ(Code(client.Call("qquery OLD")), "1000");

        daemon = std::make_unique<zptest::Daemon>();
        ASSERT_TRUE(daemon->Start()) << "the next zorpd is never blocked: " << daemon->Output();
        EXPECT_EQ(client.Call("fn-query OLDFN"), "30");
        EXPECT_EQ(client.Call("qquery OLD"), "9 0");
        EXPECT_EQ(client.Call("qquery SESSION"), "0 0");
        EXPECT_EQ(client.Call("fn-register-addr NEWFN"), "0");
        EXPECT_EQ(client.Call("qcreate old 64"), "0 OLD 0");
        EXPECT_EQ(puller.Call("qadd OLD again 0"), "0");
        EXPECT_EQ(zptest::Words(puller.Call("qpull OLD 1"))[1], "again");
        daemon->Stop(SIGTERM);
    }
}

} // namespace
