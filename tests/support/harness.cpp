// Test harness: fresh instances, the test agent and zorpd as real child processes.
//
// Children get PR_SET_PDEATHSIG so that they never outlive a test process that is killed (a ctest
// timeout, a crash); the destructors kill and reap them on the normal path.  The signal follows the
// thread that started the child, so start agents and daemons on a thread that outlives them (the
// test's own thread).
#include "support/harness.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "zphost.h"

extern char **environ;

namespace zptest {

namespace {

using Clock = std::chrono::steady_clock;

// The environment of a child: ours, with the NAME=VALUE entries of `extra` replacing or adding.
std::vector<std::string> ChildEnvironment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto &entry : extra) {
        std::string name = entry.substr(0, entry.find('='));
        std::erase_if(env, [&](const std::string &have) { return have.compare(0, name.size() + 1, name + "=") == 0; });
        env.push_back(entry);
    }
    return env;
}

std::vector<char *> CStrings(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// How a child's standard streams are connected: -1 keeps the parent's stream.
struct ChildStreams {
    int in = -1, out = -1, err = -1;
};

// fork + exec; the child dies with the test process.  Returns the child's pid, or -1.
pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, ChildStreams streams,
            bool newSession) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = ChildEnvironment(extraEnv);
    std::vector<char *> cargs = CStrings(args), cenv = CStrings(env);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (newSession) setsid();
    if (streams.in >= 0) dup2(streams.in, 0);
    if (streams.out >= 0) dup2(streams.out, 1);
    if (streams.err >= 0) dup2(streams.err, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    signal(SIGPIPE, SIG_DFL);
    execvpe(cargs[0], cargs.data(), cenv.data()); // a bare name is looked for on PATH
    _exit(127);
}

bool MakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Writes all of `data`; a reader that has gone gives false, never SIGPIPE in the test process.
bool WriteAll(int fd, const std::string &data) {
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!ok && errno == EPIPE) {
        timespec zero{};
        sigtimedwait(&pipeSignal, nullptr, &zero); // discard the SIGPIPE that this write raised
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// Reads what is available on `fd` into `buffer`, waiting at most `timeoutMs` for the first byte.
// Returns false at end of file or error.
bool ReadSome(int fd, std::string &buffer, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

// Reads everything that can be read without waiting; closes `fd` at end of file.
void DrainAvailable(int &fd, std::string &buffer) {
    while (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        if (!ReadSome(fd, buffer, 0)) CloseFd(fd);
    }
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `pid` up to `timeout`, then kills it; returns the wait status.
int WaitBounded(pid_t pid, std::chrono::milliseconds timeout, const std::function<void()> &whileWaiting = {}) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "zptest: process %d did not end within %lld ms; killing it\n", static_cast<int>(pid),
                         static_cast<long long>(timeout.count()));
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        if (whileWaiting) whileWaiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void KillAndReap(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// After the last test of the process (its agents and daemons are gone by then): the last process
// of an instance to exit removes it, but a test process that never called the host is not one of
// its processes, and agents that were killed remove nothing.  Attaching here makes this process
// the instance's last one, so that its exit ends the dead agents and removes the instance.
bool g_instanceUsed = false;

class InstanceCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_instanceUsed) ZpHostAttach();
    }
};

[[maybe_unused]] ::testing::Environment *const instanceCleanup = ::testing::AddGlobalTestEnvironment(
    new InstanceCleanup);

} // namespace

std::string BuildPath(const std::string &relative) { return std::string(ZORP_BUILD_DIR) + "/" + relative; }

ScratchDirectory::ScratchDirectory(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        ADD_FAILURE() << "cannot make a scratch directory " << pattern << ": " << std::strerror(errno);
    else
        path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

pid_t StartProcess(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, int outFd,
                   int errFd) {
    return Spawn(argv, extraEnv, {-1, outFd, errFd}, false);
}

namespace {

// The tag of the ctest run under way (see RunTagFile), "" outside one.
std::string RunTag() {
    std::ifstream in(BuildPath(RunTagFile));
    std::string tag;
    in >> tag;
    return tag;
}

} // namespace

std::string UseFreshInstance() {
    std::random_device random;
    std::ostringstream name;
    name << "t" << getpid() << "-" << std::hex << (random() & 0xFFFFFFu);
    if (const std::string tag = RunTag(); !tag.empty()) name << "-r" << tag;
    std::string instance = name.str();
    setenv("ZORP_INSTANCE", instance.c_str(), 1);
    setenv("ZORP_LIBPATH", (BuildPath("testmodules") + ":" + BuildPath("testlib") + ":" + BuildPath("lib")).c_str(), 1);
    setenv("LD_LIBRARY_PATH", BuildPath("testlib").c_str(), 1); // programs started by the test load the test build
    setenv("ZORP_MSGPATH", BuildPath("bin").c_str(), 1);
    // A fresh instance has the host's defaults, whatever the shell that runs the tests has set.
    for (const char *setting : {"ZORP_SESSIONS", "ZORP_VERSION", "ZORP_FAULTS"}) unsetenv(setting);
    g_instanceUsed = true;
    return instance;
}

// ---- Agent ---------------------------------------------------------------------------------

Agent::Agent(std::vector<std::string> extraEnv, bool newSession) {
    int toChild[2], fromChild[2];
    if (!MakePipe(toChild)) return;
    if (!MakePipe(fromChild)) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    pid_ = Spawn({BuildPath("bin/zptestagent")}, extraEnv, {toChild[0], fromChild[1], -1}, newSession);
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
    if (pid_ < 0) {
        CloseFd(toChild_);
        CloseFd(fromChild_);
    }
}

Agent::~Agent() {
    CloseFd(toChild_);
    CloseFd(fromChild_);
    KillAndReap(pid_);
}

void Agent::Send(const std::string &command) {
    if (toChild_ < 0 || !WriteAll(toChild_, command + "\n"))
        std::fprintf(stderr, "zptest: agent %d cannot take command \"%s\"\n", static_cast<int>(pid_), command.c_str());
}

bool Agent::ReplyReady(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (buffered_.find('\n') == std::string::npos) {
        if (fromChild_ < 0) return false;
        int left = RemainingMs(deadline);
        if (!ReadSome(fromChild_, buffered_, left)) {
            CloseFd(fromChild_); // the agent has ended
            return false;
        }
        if (left == 0 && buffered_.find('\n') == std::string::npos) return false;
    }
    return true;
}

std::string Agent::Reply(std::chrono::milliseconds timeout) {
    if (!ReplyReady(timeout)) {
        if (fromChild_ >= 0)
            std::fprintf(stderr, "zptest: agent %d gave no reply within %lld ms\n", static_cast<int>(pid_),
                         static_cast<long long>(timeout.count()));
        return "";
    }
    size_t end = buffered_.find('\n');
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
}

std::string Agent::Call(const std::string &command, std::chrono::milliseconds timeout) {
    Send(command);
    return Reply(timeout);
}

void Agent::Kill(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

int Agent::Wait() {
    if (pid_ <= 0) return -1;
    CloseFd(toChild_); // an agent waiting for its next command ends at end of input
    int status = WaitBounded(pid_, std::chrono::seconds(60));
    pid_ = -1;
    return status;
}

uint16_t Agent::HostPid() {
    if (hostPid_ == 0) {
        auto words = Words(Call("pid"));
        if (words.size() >= 2 && words[0] == "0") hostPid_ = static_cast<uint16_t>(std::stoul(words[1]));
    }
    return hostPid_;
}

// ---- Daemon --------------------------------------------------------------------------------

Daemon::Daemon(std::vector<std::string> extraEnv, std::vector<std::string> options)
    : env_(std::move(extraEnv)), options_(std::move(options)) {}

Daemon::~Daemon() {
    if (pid_ > 0) Stop(SIGTERM);
    CloseFd(out_);
}

bool Daemon::Start(std::chrono::milliseconds timeout) {
    if (pid_ > 0) return false;
    int fds[2];
    if (!MakePipe(fds)) return false;
    std::vector<std::string> argv{BuildPath("bin/zorpd")};
    argv.insert(argv.end(), options_.begin(), options_.end());
    pid_ = Spawn(argv, env_, {-1, fds[1], fds[1]}, false);
    close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0) {
        CloseFd(out_);
        return false;
    }
    auto deadline = Clock::now() + timeout;
    size_t scanned = 0;
    for (;;) {
        // Look for a complete line that begins with "ready".
        size_t end;
        while ((end = output_.find('\n', scanned)) != std::string::npos) {
            if (output_.compare(scanned, 5, "ready") == 0) return true;
            scanned = end + 1;
        }
        int left = RemainingMs(deadline);
        if (left == 0 || !ReadSome(out_, output_, left)) break;
    }
    std::fprintf(stderr, "zptest: zorpd did not get ready; its output:\n%s\n", output_.c_str());
    return false;
}

int Daemon::Stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    // Keep its output flowing while it shuts down, so that a full pipe never stalls it.
    int status = WaitBounded(pid_, std::chrono::seconds(30), [this] { DrainAvailable(out_, output_); });
    pid_ = -1;
    DrainAvailable(out_, output_);
    return status;
}

std::string Daemon::Output() {
    DrainAvailable(out_, output_);
    return output_;
}

// ---- Programs, polling, words --------------------------------------------------------------

RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
              std::chrono::milliseconds timeout) {
    RunResult result;
    int out[2], err[2];
    if (!MakePipe(out)) return result;
    if (!MakePipe(err)) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = Spawn(argv, extraEnv, {devNull, out[1], err[1]}, false);
    if (devNull >= 0) close(devNull);
    close(out[1]);
    close(err[1]);
    int outFd = out[0], errFd = err[0];
    auto deadline = Clock::now() + timeout;
    while (pid > 0 && (outFd >= 0 || errFd >= 0) && RemainingMs(deadline) > 0) {
        pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (poll(p, 2, RemainingMs(deadline)) <= 0) continue;
        if (p[0].revents && !ReadSome(outFd, result.out, 0)) CloseFd(outFd);
        if (p[1].revents && !ReadSome(errFd, result.err, 0)) CloseFd(errFd);
    }
    CloseFd(outFd);
    CloseFd(errFd);
    if (pid <= 0) return result;
    int status = WaitBounded(pid, std::chrono::milliseconds(RemainingMs(deadline)));
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return result;
}

bool Eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string SharedMemoryDirectory() {
    const char *dir = std::getenv("ZORP_SHM_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/dev/shm/zorp-" + std::to_string(geteuid());
}

std::vector<std::string> InstanceFiles(const std::string &instance) {
    std::string pattern = SharedMemoryDirectory() + "/zorp-" + std::to_string(geteuid()) + "-" + instance + "-*";
    glob_t g{};
    std::vector<std::string> files;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) files.push_back(g.gl_pathv[i]);
    globfree(&g);
    return files;
}

std::string Joined(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

namespace {

// Forks a child with a mount namespace of its own in which a fresh tmpfs (of `options`) is
// mounted on `target`, seen by nobody else; the child runs `body` and exits with its result, or
// with NoPrivateTmpfs when it may not mount.  Returns the child's wait status.
int RunWithPrivateMount(const char *target, const std::string &options, const std::function<int()> &body) {
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", target, "tmpfs", 0, options.c_str()) != 0)
            _exit(NoPrivateTmpfs);
        _exit(body());
    }
    int status = -1;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

int RunInPrivateTmpfs(const char *size, const std::function<int(const std::string &dir)> &body) {
    // The mount point is made and removed here, so that nothing stays behind in /tmp even when the
    // child dies.
    char dir[] = "/tmp/zorp-privatefs-XXXXXX";
    if (!mkdtemp(dir)) return -1;
    int status = RunWithPrivateMount(dir, std::string("size=") + size, [&] {
        setenv("ZORP_SHM_DIR", dir, 1);
        return body(dir);
    });
    rmdir(dir);
    return status;
}

int RunWithPrivateDevShm(const std::function<int()> &body) {
    return RunWithPrivateMount("/dev/shm", "size=64m,mode=1777", [&] {
        unsetenv("ZORP_SHM_DIR");
        return body();
    });
}

} // namespace zptest
