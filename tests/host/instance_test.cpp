// Instances: isolation, sessions and their maxima, removal by the last normal exit, and refusal
// of another user's or another layout's instance.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "support/harness.h"
#include "zphost.h"

namespace {

using zptest::Agent;
using zptest::InstanceFiles;
using zptest::Words;
using InstanceTest = zptest::InstanceTest;

// The test process stays out of these instances: agents create them and the last exits normally.
TEST_F(InstanceTest, SessionsGetSmallNumbersBoundedByTheMaxima) {
    std::vector<std::string> env{"ZORP_SESSIONS=2,5,5", "ZORP_VERSION=10.0"};
    Agent a(env), sameSession(env), b(env, true);
    auto info = Words(a.Call("info")); // RC PID PARENT TID SESSION MAJOR MINOR FS WIN GFX SHIFT
    ASSERT_EQ(info.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(info.begin() + 5, info.end()),
              (std::vector<std::string>{"10", "0", "2", "5", "5", "3"}));
    std::string sa = Words(a.Call("pid")).at(3), sb = Words(b.Call("pid")).at(3);
    EXPECT_EQ(Words(sameSession.Call("pid")).at(3), sa);
    EXPECT_NE(sa, sb);
    EXPECT_TRUE(sa == "1" || sa == "2") << sa;
    EXPECT_TRUE(sb == "1" || sb == "2") << sb;
    {
        Agent third(env, true);
        EXPECT_EQ(Words(third.Call("pid")).at(0), std::to_string(ZP_ERROR_INSTANCE)) << "only 2 numbers at 10.0";
    }
    // A number is given again once no live process has it.
    uint16_t bPid = b.HostPid();
    b.Kill();
    b.Wait();
    EXPECT_EQ(a.Call("waitended " + std::to_string(bPid) + " 10000"), "0");
    Agent fourth(env, true);
    EXPECT_EQ(Words(fourth.Call("pid")).at(3), sb);
    fourth.Send("exit 0");
    fourth.Wait();
    sameSession.Send("exit 0");
    sameSession.Wait();
    a.Send("exit 0");
    a.Wait();
    EXPECT_TRUE(InstanceFiles(instance_).empty());
}

TEST_F(InstanceTest, InstancesSeeNothingOfEachOther) {
    Agent here, there({"ZORP_INSTANCE=" + instance_ + "-b"});
    EXPECT_EQ(Words(here.Call("moddata ISOLATED 10")).at(2), "1");
    EXPECT_EQ(Words(there.Call("moddata ISOLATED 10")).at(2), "1");
    Agent alsoHere;
    EXPECT_EQ(Words(alsoHere.Call("pid")).at(0), "0");
    EXPECT_EQ(here.Call("live"), "0 2");
    EXPECT_EQ(there.Call("live"), "0 1");
    there.Send("exit 0");
    there.Wait();
    EXPECT_TRUE(InstanceFiles(instance_ + "-b").empty());
    alsoHere.Send("exit 0");
    alsoHere.Wait();
    EXPECT_FALSE(InstanceFiles(instance_).empty()) << "one process is still attached";
    here.Send("exit 0");
    here.Wait();
    EXPECT_TRUE(InstanceFiles(instance_).empty()) << "the last normal exit removes every file";
}

// Processes that exit at the same moment each see the others still alive; the last of them to
// decide waits for the others to die and removes the instance.
TEST_F(InstanceTest, ProcessesExitingTogetherStillRemoveTheInstance) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Agent>> agents;
        for (int i = 0; i < 4; ++i) {
            agents.push_back(std::make_unique<Agent>());
            ASSERT_EQ(Words(agents.back()->Call("pid")).at(0), "0");
        }
        for (auto &agent : agents) agent->Send("exit 0");
        for (auto &agent : agents) EXPECT_EQ(agent->Wait(), 0);
        EXPECT_TRUE(InstanceFiles(instance_).empty()) << zptest::Joined(InstanceFiles(instance_));
    }
}

TEST_F(InstanceTest, AnotherUsersOrAnotherLayoutsInstanceIsRefused) {
    Agent first;
    ASSERT_EQ(Words(first.Call("sysq-create \\QUEUES\\FILES")).at(0), "0");
    auto files = InstanceFiles(instance_);
    ASSERT_GE(files.size(), 3u);
    std::string control = zptest::SharedMemoryDirectory() + "/zorp-" + std::to_string(geteuid()) + "-" + instance_ + "-control";

    int fd = open(control.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t version = 0, wrong = 999;
    ASSERT_EQ(pread(fd, &version, 4, 8), 4);
    ASSERT_EQ(pwrite(fd, &wrong, 4, 8), 4);
    {
        Agent other;
        EXPECT_EQ(Words(other.Call("pid")).at(0), std::to_string(ZP_ERROR_INSTANCE));
    }
    ASSERT_EQ(pwrite(fd, &version, 4, 8), 4);
    close(fd);

    if (geteuid() == 0) {
        for (const auto &f : files) ASSERT_EQ(chown(f.c_str(), 4242, 4242), 0);
        {
            Agent other;
            EXPECT_EQ(Words(other.Call("pid")).at(0), std::to_string(ZP_ERROR_INSTANCE));
        }
        for (const auto &f : files) ASSERT_EQ(chown(f.c_str(), 0, 0), 0);
    }
    Agent again;
    EXPECT_EQ(Words(again.Call("pid")).at(0), "0");
    again.Send("exit 0");
    again.Wait();
    first.Send("exit 0");
    first.Wait();
    EXPECT_TRUE(InstanceFiles(instance_).empty());
    if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
}

} // namespace
