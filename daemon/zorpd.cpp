// zorpd: the system process of a host instance.  It keeps the instance alive, ends dead processes
// (the reaper), and loads ZORPINIT, whose one-time initialisation starts the keeper thread here.
// It prints one line beginning with "ready" (with its Linux process ID) once the keeper queue
// exists, tells systemd that it is ready when systemd started it, and runs until SIGINT or
// SIGTERM, which stop it with status 0 (1 when some of its output could not be written); its end
// releases everything held for the instance, unless --keep marked the instance as kept: then what
// its keeper held passes to the instance, and the next zorpd takes it up before it says "ready".
//
// It logs one line per event to standard error: its start, each killed process it ended and what
// that released, the recovery of an instance whose previous zorpd was killed, and its stop.
// --verbose also logs the end of every process that exited; --quiet keeps only the errors.
// --state FILE keeps the instance's durable part in FILE across reboots (zorpd-state(5)): written
// at a clean stop, loaded before the ready line when this zorpd made the instance.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/keeper_protocol.h"
#include "programs/checked_output.h"
#include "state/state_file.h"
#include "zorpapi.h"

namespace {

const char UsageText[] =
    "Usage: zorpd [--keep] [--verbose | --quiet] [--state FILE]\n"
    "Keeps the ZORPAPI instance named by ZORP_INSTANCE (default \"default\") alive: runs its keeper,\n"
    "ends its dead processes, and stops with status 0 on SIGINT or SIGTERM.\n"
    "\n"
    "  --keep      the instance outlives this zorpd: its queues, elements, registrations and\n"
    "              macros stay for the next zorpd, which takes them up (any zorpd does)\n"
    "  --verbose   also log the end of each process that exited\n"
    "  --quiet     log only errors to standard error\n"
    "  --state FILE  write the instance's queues, registrations by module and macros to FILE\n"
    "              when stopped, and load them from FILE unless a kept instance is taken up (zorpd-state(5))\n"
    "  --help      this text\n"
    "  --version   the version\n";

// Log lines go to standard error from a thread of their own, so that a slow or stuck reader of
// standard error never stalls the reaper that reports an ended process.  Lines beyond a bound
// wait for no one: they are counted and the count is logged instead.
class Log {
public:
    void Start() {
        writer_ = std::thread([this] { Write(); });
    }
    void Line(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        std::lock_guard<std::mutex> lock(mutex_);
        if (lines_.size() >= MaxPending) {
            ++dropped_;
            return;
        }
        lines_.push_back(std::string("zorpd[") + ZpHostInstanceName() + "]: " + text + "\n");
        ready_.notify_one();
    }
    // Writes what is pending (waiting at most a second for the reader), then ends the writer.
    void Finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        ready_.notify_one();
        const bool drained = done_.wait_for(lock, std::chrono::seconds(1), [this] { return finished_; });
        lock.unlock();
        if (drained)
            writer_.join();
        else
            writer_.detach(); // blocked on standard error: the process ends without it
        stuck_ = !drained;
    }
    // True when Finish left the writer blocked on standard error (which nobody may touch then).
    bool Stuck() const { return stuck_; }

private:
    static constexpr size_t MaxPending = 1024;
    void Write() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !lines_.empty() || dropped_ != 0; });
            if (lines_.empty() && dropped_ == 0) break;
            std::string text;
            if (!lines_.empty()) {
                text = std::move(lines_.front());
                lines_.pop_front();
            } else {
                text = "zorpd: " + std::to_string(dropped_) + " log lines were dropped (standard error was not read)\n";
                dropped_ = 0;
            }
            lock.unlock();
            if (std::fwrite(text.data(), 1, text.size(), stderr) == text.size()) std::fflush(stderr);
            lock.lock();
        }
        finished_ = true;
        done_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable ready_, done_;
    std::deque<std::string> lines_;
    unsigned long dropped_ = 0;
    bool stopping_ = false, finished_ = false, stuck_ = false;
    std::thread writer_;
};

Log g_log;
bool g_quiet = false;
bool g_verbose = false;
bool g_keep = false;
const char *g_statePath = nullptr;

#define INFO(...)                              \
    do {                                       \
        if (!g_quiet) g_log.Line(__VA_ARGS__); \
    } while (0)

int Fail(const char *what, uint16_t rc) {
    g_log.Line("%s (host code %u: %s)", what, unsigned(rc), ZpResultText(ZpFamilyHost, rc));
    g_log.Finish();
    return 1;
}

std::string Counted(unsigned n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// Called by the host on the thread that ended a dead process.  Clients end all the time, so one
// that exited is logged only when asked to be; a killed one was repaired, which is always told.
void ProcessEnded(const ZpProcessEnd *end, void *) {
    const bool killed = end->terminationCode != ZP_TC_EXIT;
    if (!killed && !g_verbose) return;
    INFO("ended dead process %d (host pid %u, session %u, %s%s): %s run, %s released, %s deleted", int(end->linuxPid),
         unsigned(end->pid), unsigned(end->session), killed ? "killed" : "exited", end->wasDaemon ? ", a zorpd" : "",
         Counted(end->exitRoutines, "exit routine").c_str(), Counted(end->segmentsReleased, "segment").c_str(),
         Counted(end->queuesDeleted, "system queue").c_str());
}

// True once the keeper queue exists and belongs to this process.
bool KeeperQueueReady(uint16_t ownPid) {
    uint16_t owner = 0, queue = 0;
    if (DosOpenQueue(&owner, &queue, zorp::KeeperQueueName) != 0) return false;
    DosCloseQueue(queue);
    return owner == ownPid;
}

// Asks the keeper thread to stop (request -1) and waits a little for it to close its queue, so that
// no client writes requests that nobody will read while the process ends.
void StopKeeper(uint16_t ownPid) {
    uint16_t owner = 0, queue = 0;
    if (DosOpenQueue(&owner, &queue, zorp::KeeperQueueName) != 0) return;
    if (owner == ownPid) DosWriteQueue(queue, zorp::KeeperStop, 0, 0, 0);
    DosCloseQueue(queue);
    for (int attempt = 0; attempt < 200 && KeeperQueueReady(ownPid); ++attempt) DosSleep(5);
}

// A kept instance whose keeper's process has ended holds what that keeper held: the keeper
// thread of this process takes it up on request -3 (INITQUEUES), and names this process the
// keeper's once it has taken everything.  True once a queue call is served again.  (Whatever
// this process holds when it ends is kept with the instance, so the check allocates nothing.)
bool TakeUpKeptInstance(uint16_t ownPid) {
    uint16_t owner = 0, queue = 0;
    if (DosOpenQueue(&owner, &queue, zorp::KeeperQueueName) != 0) return false;
    const bool sent = owner == ownPid && DosWriteQueue(queue, zorp::KeeperBuildQueues, 0, 0, 0) == 0;
    DosCloseQueue(queue);
    for (int attempt = 0; sent && attempt < 3000; ++attempt) {
        uint32_t count = 0;
        if (ZPQUEUEQUERY("SESSION", &count) != QueueSpaceUnavailable) return true;
        DosSleep(10);
    }
    return false;
}

// Loads the state file into registries and queues that this zorpd's keeper built afresh: false
// (logged) when the file is refused or cannot be put back.  A kept instance that was taken up
// keeps what it holds, which is newer than the file.
bool LoadState(bool tookUpKeptInstance) {
    if (tookUpKeptInstance) {
        INFO("the kept instance was taken up: the state file %s is not loaded", g_statePath);
        return true;
    }
    char message[512] = {};
    switch (ZpStateLoad(g_statePath, message, sizeof message)) {
    case 0:
        INFO("loaded the state file %s: %s", g_statePath, message);
        return true;
    case 2:
        INFO("no state file %s yet: the instance starts empty", g_statePath);
        return true;
    case 3:
        g_log.Line("cannot load the state file %s: %s", g_statePath, message);
        break;
    default:
        g_log.Line("refusing the state file %s: %s", g_statePath, message);
    }
    g_log.Finish();
    return false;
}

// Writes the state file at a clean stop, while the keeper still serves: false (logged) on failure.
bool SaveState() {
    char message[512] = {};
    if (ZpStateSave(g_statePath, message, sizeof message) != 0) {
        g_log.Line("cannot write the state file %s: %s", g_statePath, message);
        return false;
    }
    INFO("wrote the state file %s: %s", g_statePath, message);
    return true;
}

// Reads the options.  *exit tells that the program ends at once with the status returned: 0 after
// --help or --version, 2 after a usage error.
int ReadArguments(int argc, char **argv, bool *exit) {
    *exit = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quiet") == 0) {
            g_quiet = true;
        } else if (std::strcmp(argv[i], "--verbose") == 0) {
            g_verbose = true;
        } else if (std::strcmp(argv[i], "--keep") == 0) {
            g_keep = true;
        } else if (std::strcmp(argv[i], "--state") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            g_statePath = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(UsageText, stdout);
            *exit = true;
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("zorpd %s\n", ZORP_VERSION_TEXT);
            *exit = true;
            return 0;
        } else {
            std::fprintf(stderr, "zorpd: unknown argument '%s'\n%s", argv[i], UsageText);
            *exit = true;
            return 2;
        }
    }
    return 0;
}

int Serve(int argc, char **argv) {
    bool exit = false;
    const int status = ReadArguments(argc, argv, &exit);
    if (exit) return status;

    // The termination signals are taken by sigwait below; every thread (the host's included, all
    // started later) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    g_log.Start();

    if (uint16_t rc = ZpHostAttach()) return Fail("cannot attach the host instance", rc);
    uint16_t madeInstance = 0;
    uint32_t replacedLayout = 0;
    ZpHostInstanceOrigin(&madeInstance, &replacedLayout);
    if (replacedLayout != 0)
        INFO(
            "removed the instance of another build (layout version %u), to which no process was attached, and "
            "made it afresh",
            unsigned(replacedLayout));
    if (uint16_t rc = ZpHostDaemonLock()) {
        if (rc == ZP_ERROR_ACCESS_DENIED) {
            g_log.Line("another zorpd already serves the instance");
            g_log.Finish();
            return 1;
        }
        return Fail("cannot take the daemon lock", rc);
    }
    INFO("starting: Linux pid %d%s", int(getpid()), g_keep ? ", the instance is kept" : "");
    // Marked before any end of a previous zorpd is repaired here, so that its end keeps it too.
    if (g_keep) ZpHostSetKept(1);
    ZpHostObserveProcessEnds(ProcessEnded, nullptr);
    // A previous zorpd that was killed is ended first, so that its keeper is gone before ours starts.
    uint16_t ended = 0;
    ZpHostEndDeadProcesses(&ended);
    if (uint16_t rc = ZpHostStartReaper()) return Fail("cannot start ending dead processes", rc);

    uint16_t module = 0;
    char failName[256] = {};
    if (uint16_t rc = DosLoadModule(failName, sizeof failName, "ZORPINIT", &module))
        return Fail("cannot load ZORPINIT", rc);

    ZpPidInfo self{};
    DosGetPID(&self);
    bool ready = false;
    for (int attempt = 0; attempt < 3000 && !(ready = KeeperQueueReady(self.pid)); ++attempt) DosSleep(10);
    if (!ready) return Fail("the keeper did not start", 0);
    // The keeper starts only once the previous keeper's process has been wholly ended (by this
    // process or another), so by now a killed predecessor is on record.
    uint16_t previousPid = 0;
    int32_t previousLinuxPid = 0;
    const bool previousKilled = ZpHostPreviousDaemon(&previousPid, &previousLinuxPid) == 0 && previousPid != 0;
    // Whatever this zorpd's option, a kept instance that waits for a keeper is taken up: the
    // option decides only what becomes of it when this zorpd ends.
    ZpHostCounts counts{};
    const bool tookUp = ZpHostQueryCounts(&counts) == 0 && counts.instanceHolds != 0;
    if (tookUp) {
        if (!TakeUpKeptInstance(self.pid)) return Fail("the keeper did not take up the kept instance", 0);
        INFO(
            "took up the kept instance: its queues, elements, registrations and macros are as before (%s "
            "held for it)",
            Counted(counts.instanceHolds, "segment").c_str());
    } else if (previousKilled) {
        INFO(
            "recovered the instance: the previous zorpd (Linux pid %d, host pid %u) had been killed; its keeper's "
            "registries and queues were released and start afresh",
            int(previousLinuxPid), unsigned(previousPid));
    }
    if (!g_keep) ZpHostSetKept(0);
    if (g_statePath != nullptr && !LoadState(tookUp)) return 1;
    // A ready line that cannot be written is logged, and makes the final status 1; the instance
    // is served all the same.
    if (std::printf("ready instance=%s pid=%d\n", ZpHostInstanceName(), int(getpid())) < 0 || std::fflush(stdout) != 0)
        g_log.Line("cannot write the ready line to standard output: %s", std::strerror(errno));
    sd_notify(0, "READY=1");
    INFO("ready: the keeper runs (host pid %u)", unsigned(self.pid));

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    sd_notify(0, "STOPPING=1");
    INFO("stopping on %s", signal == SIGINT ? "SIGINT" : "SIGTERM");
    const bool saved = g_statePath == nullptr || SaveState();
    // Clients stop using what the keeper holds from here on, not only once this process has gone.
    ZpHostBeginExit();
    StopKeeper(self.pid);
    ZpHostStopReaper();
    ZpHostObserveProcessEnds(nullptr, nullptr);
    INFO("stopped");
    g_log.Finish();
    return saved ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const int status = Serve(argc, argv);
    return zpprograms::OutputChecked("zorpd", status, !g_log.Stuck());
}
