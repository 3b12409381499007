// Ending processes: a dead process's slot is claimed by one reaper (CAS on its state), its exit
// routines run here with its identity, then its holds, its system queues, its session reference
// and its process ID are released.  The reaper thread wakes on pidfds and scans every few
// milliseconds (an exec'd process gives no pidfd event, only its released lock).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <new>
#include <thread>

#include "host/control.h"
#include "host/descriptors.h"
#include "host/exit_list.h"
#include "host/memory.h"
#include "host/process.h"
#include "host/reaper.h"
#include "host/system_queue.h"
#include "zphost.h"

namespace zphost {
namespace {

constexpr int ScanMilliseconds = 5;
constexpr uint32_t RoutineAttempts = 2;

// Ends in progress on threads of this process, claims included: a claim is counted before it is
// made, so that a thread that finds a slot claimed by this process can wait for its end.
std::atomic<int> g_endingHere{0};

// The routine told of every process that this process ends (ZpHostObserveProcessEnds).
struct Observer {
    ZpProcessEndObserver *routine = nullptr;
    void *context = nullptr;
};
std::mutex g_observerMutex;
Observer g_observer;

Observer CurrentObserver() {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    return g_observer;
}

// True when `slot` holds a dead process that no live process is ending.
bool Claimable(unsigned slot, uint64_t state) {
    ControlRegion &c = Control();
    uint32_t phase = PhaseOf(state);
    if (phase == SlotFree || slot == OwnSlot()) return false;
    if (phase == SlotLive && SlotIsAlive(slot)) return false;
    if (phase == SlotEnding) {
        unsigned reaper = unsigned(state >> 16) & 0xFFFF;
        uint16_t reaperPid = uint16_t(state >> 32);
        if (reaper < ProcessSlots && c.slots[reaper].pid == reaperPid &&
            PhaseOf(c.slots[reaper].state.load()) == SlotLive && SlotIsAlive(reaper))
            return false;
    }
    return true;
}

// Claims `slot` when its process is dead and nobody live is ending it.  The claim is made under
// the table lock, under which slots are also freed and taken: a slot that another reaper ended and
// a new process took since the first look is never claimed on that stale look.
bool TryClaim(unsigned slot) {
    ProcessSlot &p = Control().slots[slot];
    if (!Claimable(slot, p.state.load(std::memory_order_acquire))) return false;
    TableLock lock;
    uint64_t state = p.state.load(std::memory_order_acquire);
    if (!Claimable(slot, state)) return false;
    g_endingHere.fetch_add(1);
    if (!p.state.compare_exchange_strong(state, SlotState(SlotEnding, OwnSlot(), OwnPid()))) {
        g_endingHere.fetch_sub(1);
        return false;
    }
    p.endAttempts.fetch_add(1);
    return true;
}

// Requests for the repair thread: it looks at the process table again until no request came in
// while it looked.  Counted as an end in progress for its whole life, so that the process's exit
// waits for it.
std::atomic<uint32_t> g_repairRequests{0};

void RepairLoop() {
    for (uint32_t seen = g_repairRequests.load();; seen = g_repairRequests.load()) {
        uint16_t ended = 0;
        EndDeadProcessesNow(&ended);
        if (g_repairRequests.compare_exchange_strong(seen, 0)) break;
    }
    g_endingHere.fetch_sub(1);
}

struct ReaperThread {
    std::mutex mutex;
    std::thread thread;
    int wake = -1;
    bool running = false;
};
ReaperThread g_reaper;

int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return AboveStandardStreams(int(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return -1;
#endif
}

void ReaperLoop(int wake) {
    std::map<unsigned, std::pair<pid_t, int>> watched; // slot -> (Linux pid, pidfd)
    for (;;) {
        uint16_t ended = 0;
        EndDeadProcessesNow(&ended);
        ControlRegion &c = Control();
        for (auto it = watched.begin(); it != watched.end();) {
            ProcessSlot &p = c.slots[it->first];
            if (PhaseOf(p.state.load()) == SlotFree || p.linuxPid != it->second.first) {
                if (it->second.second >= 0) close(it->second.second);
                it = watched.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<pollfd> fds{{wake, POLLIN, 0}};
        for (unsigned s = 0; s < ProcessSlots; ++s) {
            ProcessSlot &p = c.slots[s];
            if (s == OwnSlot() || PhaseOf(p.state.load(std::memory_order_acquire)) != SlotLive) continue;
            auto it = watched.find(s);
            if (it == watched.end()) it = watched.emplace(s, std::make_pair(p.linuxPid, PidFd(p.linuxPid))).first;
            if (it->second.second >= 0) fds.push_back({it->second.second, POLLIN, 0});
        }
        poll(fds.data(), fds.size(), ScanMilliseconds);
        if (fds[0].revents & POLLIN) break;
    }
    for (auto &w : watched)
        if (w.second.second >= 0) close(w.second.second);
}

// True when some other slot holds a dead process that nobody is ending.
bool AnyDeadProcess() {
    ControlRegion &c = Control();
    for (unsigned s = 0; s < ProcessSlots; ++s) {
        if (s == OwnSlot()) continue;
        uint32_t phase = PhaseOf(c.slots[s].state.load(std::memory_order_acquire));
        if (phase == SlotEnding || (phase == SlotLive && !SlotIsAlive(s))) return true;
    }
    return false;
}

} // namespace

bool ClaimOwnSlot() {
    uint64_t live = SlotState(SlotLive);
    g_endingHere.fetch_add(1);
    if (Control().slots[OwnSlot()].state.compare_exchange_strong(live, SlotState(SlotEnding, OwnSlot(), OwnPid())))
        return true;
    g_endingHere.fetch_sub(1);
    return false;
}

void EndClaimedProcess(unsigned slot) {
    ControlRegion &c = Control();
    ProcessSlot &p = c.slots[slot];
    Identity dead{p.pid, uint16_t(ZP_EXIT_THREAD_ID), p.session, uint16_t(slot)};
    uint16_t code = p.normalExit.load() != ExitNone ? ZP_TC_EXIT : ZP_TC_KILLED;
    ZpProcessEnd end{};
    end.pid = dead.pid;
    end.session = dead.session;
    end.linuxPid = p.linuxPid;
    end.terminationCode = code;
    end.wasDaemon = uint16_t(p.daemon);
    // Reapers that died while ending it most likely died of its routines: then they are skipped.
    if (p.endAttempts.load() <= RoutineAttempts) {
        const auto routines = SnapshotExitList(slot);
        end.exitRoutines = uint16_t(routines.size());
        RunExitRoutines(routines, dead, code);
    }
    ClearExitList(slot);
    end.segmentsReleased = ReleaseSegmentsOf(slot);
    end.queuesDeleted = uint16_t(QueuesProcessEnded(dead.pid));
    if (p.daemon && code == ZP_TC_KILLED) {
        TableLock lock;
        c.deadDaemon = DeadDaemon{end.pid, 0, end.linuxPid};
    }
    FreeSlot(slot);
    g_endingHere.fetch_sub(1);
    const Observer observer = CurrentObserver();
    if (observer.routine) observer.routine(&end, observer.context);
}

void WaitForEndsInProgress() {
    // Bounded: a routine that never returns must not keep the process from exiting.
    for (int i = 0; i < 5000 && g_endingHere.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

uint16_t EndDeadProcessesNow(uint16_t *ended) {
    uint16_t n = 0;
    for (unsigned s = 0; s < ProcessSlots; ++s)
        if (TryClaim(s)) {
            EndClaimedProcess(s);
            ++n;
        }
    *ended = n;
    return ZP_NO_ERROR;
}

namespace {

// Ends the dead processes on a thread of this process (started unless one runs) and returns at once.
void RepairInBackground() {
    // Not once the process has begun to exit: no new thread may run while it ends.
    if (!IsAttached() || Control().slots[OwnSlot()].normalExit.load() != ExitNone) return;
    if (g_repairRequests.fetch_add(1) != 0) return; // the running thread looks again
    g_endingHere.fetch_add(1);
    try {
        std::thread(RepairLoop).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the next request, reaper or waiter ends them.
        g_repairRequests.store(0);
        g_endingHere.fetch_sub(1);
    }
}

// At attach: repair what crashed processes left, on a thread of our own (never inside the attach).
void RepairAfterAttach(unsigned, bool) {
    if (AnyDeadProcess()) RepairInBackground();
}
const RegisterHook attachHook(AttachHooks(), &RepairAfterAttach);

void ForgetParentThreads() {
    // The child has no reaper thread; forget the parent's without touching it.
    new (&g_reaper.mutex) std::mutex();
    new (&g_reaper.thread) std::thread();
    if (g_reaper.wake >= 0) close(g_reaper.wake);
    g_reaper.wake = -1;
    g_reaper.running = false;
    g_endingHere.store(0);
    g_repairRequests.store(0);
}
const RegisterHook forkHook(AfterForkHooks(), &ForgetParentThreads);

} // namespace

void StopReaperThread() {
    std::lock_guard<std::mutex> lock(g_reaper.mutex);
    if (!g_reaper.running) return;
    uint64_t one = 1;
    if (write(g_reaper.wake, &one, sizeof one) < 0) { /* the thread also stops on its next scan */
    }
    g_reaper.thread.join();
    close(g_reaper.wake);
    g_reaper.wake = -1;
    g_reaper.running = false;
}

} // namespace zphost

using namespace zphost;

extern "C" {

uint16_t ZpHostEndDeadProcesses(uint16_t *ended) {
    if (uint16_t rc = EnterService()) return rc;
    uint16_t n = 0;
    EndDeadProcessesNow(&n);
    // A dead process that another thread of this process is ending (the repair thread that
    // attaching starts, the reaper thread) was skipped above: it is ended only once that is done.
    WaitForEndsInProgress();
    if (ended) *ended = n;
    return ZP_NO_ERROR;
}

uint16_t ZpHostRepairInBackground(void) {
    if (uint16_t rc = EnterService()) return rc;
    RepairInBackground();
    return ZP_NO_ERROR;
}

uint16_t ZpHostStartReaper(void) {
    if (uint16_t rc = EnterService()) return rc;
    std::lock_guard<std::mutex> lock(g_reaper.mutex);
    if (g_reaper.running) return ZP_NO_ERROR;
    g_reaper.wake = AboveStandardStreams(eventfd(0, EFD_CLOEXEC));
    if (g_reaper.wake < 0) return ZP_ERROR_NOT_ENOUGH_MEMORY;
    try {
        g_reaper.thread = std::thread(ReaperLoop, g_reaper.wake);
    } catch (const std::system_error &) {
        close(g_reaper.wake);
        g_reaper.wake = -1;
        return ZP_ERROR_NOT_ENOUGH_MEMORY;
    }
    g_reaper.running = true;
    return ZP_NO_ERROR;
}

uint16_t ZpHostObserveProcessEnds(ZpProcessEndObserver *observer, void *context) {
    {
        // Before the attach, whose repair of the instance tells the observer of its ends.
        std::lock_guard<std::mutex> lock(g_observerMutex);
        g_observer = Observer{observer, context};
    }
    return EnterService();
}

uint16_t ZpHostStopReaper(void) {
    if (uint16_t rc = EnterService()) return rc;
    StopReaperThread();
    return ZP_NO_ERROR;
}

uint16_t ZpHostWaitEnded(uint16_t pid, int32_t timeout) {
    if (uint16_t rc = EnterService()) return rc;
    if (pid == OwnPid()) return ZP_ERROR_INVALID_PARAMETER; // it would never end while we wait
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    ControlRegion &c = Control();
    for (;;) {
        unsigned s = pid ? c.pidSlot[pid] : 0;
        if (s == 0 || c.slots[s - 1].pid != pid || PhaseOf(c.slots[s - 1].state.load()) == SlotFree) return ZP_NO_ERROR;
        // Without a reaper nearby, the waiter ends it itself.
        if (TryClaim(s - 1)) {
            EndClaimedProcess(s - 1);
            continue;
        }
        if (timeout >= 0 && std::chrono::steady_clock::now() >= deadline) return ZP_ERROR_SEM_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // extern "C"
