// Test harness: every test runs in a fresh host instance of its own and drives real processes
// (the test agent and zorpd) in it.  ctest runs each test in a process of its own, so the fixture
// can name the instance before the test process first touches the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/reply_text.h"

namespace zptest {

// Absolute paths inside the build tree.
std::string BuildPath(const std::string &relative); // e.g. BuildPath("bin/zorpd")

// A ctest run writes a tag of its own to this file of the build tree (Instances.TagTheRun) and
// ends by looking for instances whose names carry it (Instances.NoneLeftBehind): every instance a
// test makes is named "...-rTAG...", so that the check sees this run's instances only.
constexpr const char *RunTagFile = "test-run-tag";

// Gives the test process (and every child started afterwards) a fresh, unique instance named
// "tPID-RANDOM-rTAG" (without "-rTAG" outside a ctest run): sets ZORP_INSTANCE, ZORP_LIBPATH
// (build/testmodules, build/testlib, build/lib), ZORP_MSGPATH and LD_LIBRARY_PATH (build/testlib:
// the test build of ZORPAPI, which the test process itself uses).  Must run before the first host
// call of the process.  Returns the instance name.
std::string UseFreshInstance();

// A test agent process (build/bin/zptestagent).  Commands are single lines; each gets one reply
// line, whose first word is the command's result ("0", "30", ...) or "error" for a bad command.
class Agent {
public:
    // extraEnv entries are NAME=VALUE; newSession starts the agent in a new Linux session.
    explicit Agent(std::vector<std::string> extraEnv = {}, bool newSession = false);
    ~Agent(); // kills the agent if it still runs
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    std::string Call(const std::string &command, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends a command without waiting for its reply (for a call that blocks); read it with Reply.
    void Send(const std::string &command);
    std::string Reply(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True when a reply line arrives within the timeout (it is kept for Reply).
    bool ReplyReady(std::chrono::milliseconds timeout);

    void Kill(int signal = 9);
    int Wait(); // waits for the process; its wait status
    pid_t LinuxPid() const { return pid_; }
    uint16_t HostPid(); // asks the agent ("pid") once and caches it

private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::string buffered_;
    uint16_t hostPid_ = 0;
};

// zorpd for the test's instance.
class Daemon {
public:
    explicit Daemon(std::vector<std::string> extraEnv = {}, std::vector<std::string> options = {});
    ~Daemon();                                                                // stops it (SIGTERM) if it still runs
    bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20)); // true once "ready"
    int Stop(int signal = 15); // sends the signal and waits: the wait status
    pid_t LinuxPid() const { return pid_; }
    std::string Output(); // what it printed on stdout/stderr so far

private:
    std::vector<std::string> env_, options_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// Runs a program to its end: exit status (or 128 + signal), standard output and standard error.
struct RunResult {
    int status = -1;
    std::string out, err;
};
RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Starts a program in the background (it dies with the test process) with its standard output
// and standard error on the given descriptors (-1 keeps the test's).  Returns its pid, or -1.
pid_t StartProcess(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, int outFd = -1,
                   int errFd = -1);

// Polls `condition` until it is true or the timeout passes (a generous bound against hangs).
bool Eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Splits a reply line into words.
std::vector<std::string> Words(const std::string &line);
// The first word of a reply: its result code ("" for an empty reply).
inline std::string Code(const std::string &reply) {
    auto words = Words(reply);
    return words.empty() ? "" : words[0];
}

// The directory of the instances' files (ZORP_SHM_DIR, else the user's /dev/shm/zorp-UID) and the
// paths of the files of `instance` in it.
std::string SharedMemoryDirectory();
std::vector<std::string> InstanceFiles(const std::string &instance);
std::string Joined(const std::vector<std::string> &words); // for failure messages

// Runs `body` in a forked child whose shared-memory directory is a private tmpfs of `size`
// ("10m"), so that it can fill the file system without touching the machine's.  Returns the
// child's wait status: body's result as exit status, or NoPrivateTmpfs when the child may not
// mount one (the test is then skipped).
constexpr int NoPrivateTmpfs = 77;
int RunInPrivateTmpfs(const char *size, const std::function<int(const std::string &dir)> &body);
// Runs `body` in a forked child that sees a private, empty tmpfs at /dev/shm and has no
// ZORP_SHM_DIR, so that the default place of the instance files can be tampered with; the same
// results as RunInPrivateTmpfs.
int RunWithPrivateDevShm(const std::function<int()> &body);

// A directory of the test's own under the system's temporary directory, removed with everything
// in it when the object goes.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string &prefix);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    const std::string &Path() const { return path_; }
    std::string Path(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Fixture: a fresh instance for the test.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override { instance_ = UseFreshInstance(); }
    std::string instance_;
};

} // namespace zptest
