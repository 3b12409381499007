// Instances: isolation, sessions and their maxima, removal by the last normal exit, refusal of
// another user's or another layout's instance, and the place of the instance files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/harness.h"
#include "zphost.h"

namespace {

using namespace std::chrono_literals;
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
    std::string control = zptest::SharedMemoryDirectory() + "/zorp-" + std::to_string(geteuid()) + "-" + instance_ +
                          "-control";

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

// Planting a file at the path of one of the instance's files: "link" (a symbolic link, which any
// user can make) or "foreign" (a regular file of another user, which needs root to make here).
bool Plant(const std::string &path, const std::string &kind) {
    if (kind == "link") return symlink("/tmp/zorp-planted-target", path.c_str()) == 0;
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (fd < 0) return false;
    close(fd);
    return chown(path.c_str(), 4242, 4242) == 0;
}

std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

// A planted file is refused with a message that names it and tells how to choose another place,
// and the refused attach leaves nothing of its own behind (a lock file, a sized control file).
TEST_F(InstanceTest, PlantedInstanceFilesAreRefusedByNameAndNothingIsLeftBehind) {
    zptest::ScratchDirectory dir("zorp-planted");
    const std::vector<std::string> env{"ZORP_SHM_DIR=" + dir.Path()};
    const std::string prefix = "zorp-" + std::to_string(geteuid()) + "-" + instance_ + "-";
    std::vector<std::string> kinds{"link"};
    if (geteuid() == 0) kinds.push_back("foreign");
    for (const std::string &kind : kinds)
        for (const std::string suffix : {"lock", "control", "arena"}) {
            SCOPED_TRACE(kind + " " + suffix);
            const std::string planted = dir.Path(prefix + suffix);
            ASSERT_TRUE(Plant(planted, kind));
            auto refused = zptest::Run({zptest::BuildPath("bin/zorpd")}, env, 20s);
            EXPECT_NE(refused.status, 0);
            EXPECT_NE(refused.err.find("refusing " + planted), std::string::npos) << refused.err;
            EXPECT_NE(refused.err.find("ZORP_SHM_DIR"), std::string::npos) << refused.err;
            EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{prefix + suffix});
            ASSERT_EQ(unlink(planted.c_str()), 0);
        }
    Agent agent(env);
    EXPECT_EQ(Words(agent.Call("pid")).at(0), "0");
    agent.Send("exit 0");
    agent.Wait();
    EXPECT_TRUE(Entries(dir.Path()).empty());
    if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to plant; only links were planted";
}

// By default the files live in the user's own /dev/shm/zorp-UID, made 0700 on first use; a
// directory there that is not the user's own private directory is refused by name.  Tried in a
// private /dev/shm, so that nobody else's instances are touched.
TEST_F(InstanceTest, DefaultDirectoryIsTheUsersOwnAndAPlantedOneIsRefused) {
    const int status = zptest::RunWithPrivateDevShm([] {
        const std::string dir = "/dev/shm/zorp-" + std::to_string(geteuid());
        int failures = 0;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
            failures += ok ? 0 : 1;
        };
        struct Case {
            const char *name;
            std::function<bool()> plant;
        };
        std::vector<Case> cases{
            {"symbolic link", [&] { return symlink("/tmp", dir.c_str()) == 0; }},
            {"plain file", [&] { return close(open(dir.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }},
            {"mode 0755", [&] { return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0755) == 0; }},
        };
        if (geteuid() == 0)
            cases.push_back({"another user's",
                             [&] { return mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), 4242, 4242) == 0; }});
        for (const Case &c : cases) {
            check(c.plant(), std::string("planting ") + c.name);
            auto refused = zptest::Run({zptest::BuildPath("bin/zorpd")}, {}, std::chrono::seconds(20));
            check(refused.status != 0, std::string(c.name) + ": refused");
            check(refused.err.find("refusing the directory " + dir) != std::string::npos &&
                      refused.err.find("ZORP_SHM_DIR") != std::string::npos,
                  std::string(c.name) + ": the message names it and the way out: " + refused.err);
            std::error_code ignored;
            std::filesystem::remove(dir, ignored);
        }
        {
            Agent agent({"TMPDIR=/var/tmp", "XDG_RUNTIME_DIR=/nonexistent"});
            check(Words(agent.Call("pid")).at(0) == "0", "an attach that makes the directory");
            struct stat st {};
            check(lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 &&
                      st.st_uid == geteuid(),
                  "made as a directory of mode 0700 of the user");
            check(!InstanceFiles(getenv("ZORP_INSTANCE")).empty(), "the instance's files are in it");
            agent.Send("exit 0");
            agent.Wait();
        }
        check(InstanceFiles(getenv("ZORP_INSTANCE")).empty(), "removed by the last exit");
        return failures;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == zptest::NoPrivateTmpfs)
        GTEST_SKIP() << "no private /dev/shm can be mounted here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    if (geteuid() != 0) GTEST_SKIP() << "another user's directory needs root to plant";
}

// The processes of an instance all die: the next process that uses the name ends them, releasing
// what they held, and so does zorpd when it starts.  An instance of another layout whose
// processes are all dead is made afresh instead of being refused.
TEST_F(InstanceTest, AnInstanceWhoseProcessesAllDiedIsReclaimedByTheNextProcess) {
    for (const bool byDaemon : {false, true}) {
        SCOPED_TRACE(byDaemon ? "zorpd" : "a process");
        std::string selector;
        {
            Agent dead;
            auto allocated = Words(dead.Call("alloc 60000 3"));
            ASSERT_EQ(allocated.at(0), "0");
            selector = allocated.at(1);
            dead.Kill();
            dead.Wait();
        }
        ASSERT_FALSE(InstanceFiles(instance_).empty()) << "a killed process removes nothing";
        zptest::Daemon daemon;
        if (byDaemon) {
            ASSERT_TRUE(daemon.Start()) << daemon.Output();
        }
        Agent next;
        EXPECT_TRUE(zptest::Eventually([&] { return next.Call("live") == (byDaemon ? "0 2" : "0 1"); }));
        // Its selector may have been given again since, but not to a segment of this size.
        EXPECT_NE(next.Call("size " + selector), "0 60000") << "what the dead process held is released";
        if (byDaemon) daemon.Stop();
        next.Send("exit 0");
        next.Wait();
        EXPECT_TRUE(InstanceFiles(instance_).empty());
    }

    Agent old;
    ASSERT_EQ(Words(old.Call("pid")).at(0), "0");
    old.Kill();
    old.Wait();
    const std::string control = zptest::SharedMemoryDirectory() + "/zorp-" + std::to_string(geteuid()) + "-" +
                                instance_ + "-control";
    int fd = open(control.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint32_t otherLayout = 999;
    ASSERT_EQ(pwrite(fd, &otherLayout, 4, 8), 4);
    close(fd);
    Agent fresh;
    auto pid = Words(fresh.Call("pid"));
    EXPECT_EQ(pid.at(0), "0");
    EXPECT_EQ(fresh.Call("live"), "0 1") << "a fresh instance, without the dead process";
    fresh.Send("exit 0");
    fresh.Wait();
    EXPECT_TRUE(InstanceFiles(instance_).empty());
}

} // namespace
