// The calling process in the instance: attaching (a slot of the process table, a host process ID,
// a session number and a liveness lock), thread IDs, the identity of the calling thread and fork.
// What the other parts do at attach and in a forked child they register in the hook lists here.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "host/control.h"
#include "host/instance.h"
#include "host/process.h"
#include "zphost.h"

namespace zphost {
namespace {

struct ProcessState {
    std::recursive_mutex mutex; // attach and the table lock within this process
    int tableDepth = 0;
    int lockFd = -1;
    uint16_t pid = 0, parentPid = 0, session = 0, slot = 0;
    bool forkedChild = false;
    bool removed = false; // this process removed the instance at its exit

    std::atomic<uint32_t> threadCounter{0};
};
ProcessState g_process;

// Read on every call (ZP_FAST_TLS).
thread_local uint16_t t_tid ZP_FAST_TLS = 0;
thread_local const Identity *t_override ZP_FAST_TLS = nullptr;
thread_local Identity t_identity ZP_FAST_TLS;

// An open-file-description lock request on one byte; for F_OFD_GETLK, *found receives the type of
// a conflicting lock (F_UNLCK when there is none).
bool LockByte(int fd, off_t byte, short type, int command, short *found = nullptr) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = byte;
    l.l_len = 1;
    bool ok = fcntl(fd, command, &l) == 0;
    if (found) *found = l.l_type;
    return ok;
}

uint16_t NextPid(ControlRegion &c) {
    for (unsigned tries = 0; tries < 0xFFFE; ++tries) {
        c.pidCursor = uint16_t(c.pidCursor >= 0xFFFE ? 1 : c.pidCursor + 1);
        if (c.pidSlot[c.pidCursor] == 0) return c.pidCursor;
    }
    return 0;
}

// The Linux session's host number: the one it had, else a number no live process has.
uint16_t TakeSession(ControlRegion &c, int linuxSession) {
    int unused = -1, idle = -1;
    for (unsigned i = 0; i < c.sessionCount; ++i) {
        SessionRecord &s = c.sessions[i];
        if (s.used && s.linuxSession == linuxSession) {
            ++s.references;
            return uint16_t(i + 1);
        }
        if (!s.used && unused < 0) unused = int(i);
        if (s.used && s.references == 0 && idle < 0) idle = int(i);
    }
    int chosen = unused >= 0 ? unused : idle;
    if (chosen < 0) return 0;
    if (unused < 0) { // another Linux session had this number: what it left must not be seen
        const unsigned number = unsigned(chosen) + 1;
        c.reusedSessions[number / 32].fetch_or(1u << (number % 32), std::memory_order_release);
    }
    SessionRecord &s = c.sessions[chosen];
    s.used = 1;
    s.linuxSession = linuxSession;
    s.references = 1;
    return uint16_t(chosen + 1);
}

uint16_t HostPidOfLinuxPid(ControlRegion &c, pid_t linuxPid) {
    for (unsigned s = 0; s < ProcessSlots; ++s) {
        ProcessSlot &p = c.slots[s];
        if (PhaseOf(p.state.load(std::memory_order_acquire)) == SlotLive && p.linuxPid == linuxPid && SlotIsAlive(s))
            return p.pid;
    }
    return 0;
}

// Under the table lock: a free slot locked for this process, its ID and session.
uint16_t ClaimSlot() {
    ControlRegion &c = Control();
    for (unsigned s = 0; s < InstanceSlot; ++s) {
        ProcessSlot &p = c.slots[s];
        if (PhaseOf(p.state.load(std::memory_order_acquire)) != SlotFree) continue;
        if (!LockByte(g_process.lockFd, SlotLockBase + off_t(s), F_WRLCK, F_OFD_SETLK)) continue;
        uint16_t pid = NextPid(c);
        uint16_t session = pid ? TakeSession(c, getsid(0)) : 0;
        if (!pid || !session) {
            LockByte(g_process.lockFd, SlotLockBase + off_t(s), F_UNLCK, F_OFD_SETLK);
            ReportInstanceProblem(pid ? "zorp: every session number of instance \"" + InstanceName() +
                                            "\" is in use; refusing to attach"
                                      : "zorp: no free process ID in instance \"" + InstanceName() + "\"");
            return ZP_ERROR_INSTANCE;
        }
        p.pid = pid;
        p.parentPid = HostPidOfLinuxPid(c, getppid());
        p.session = session;
        p.exitCount = 0;
        p.daemon = 0;
        p.linuxPid = getpid();
        // Made once with the instance and never again: a process that ended its own slot in its
        // exit may still hold it, and is waited for (it dies at once) instead of being overwritten.
        LockShared(p.running);
        p.normalExit.store(ExitNone);
        p.endAttempts.store(0);
        c.pidSlot[pid] = uint16_t(s + 1);
        g_process.pid = pid;
        g_process.parentPid = p.parentPid;
        g_process.session = session;
        g_process.slot = uint16_t(s);
        p.state.store(SlotState(SlotLive), std::memory_order_release);
        return ZP_NO_ERROR;
    }
    ReportInstanceProblem("zorp: every process slot of instance \"" + InstanceName() + "\" is in use");
    return ZP_ERROR_TOO_MANY_PROCESSES;
}

void AfterForkInChild() {
    // The child is a new host process: it attaches on its first call.  The parent's liveness lock
    // belongs to the parent's open file description, which the child must not keep.
    new (&g_process.mutex) std::recursive_mutex();
    g_process.tableDepth = 0;
    if (g_process.lockFd >= 0) close(g_process.lockFd);
    g_process.lockFd = -1;
    g_process.forkedChild = IsAttached();
    g_process.removed = false;
    SetEntryBit(EntryAttached, false);
    g_process.threadCounter.store(0);
    t_tid = 0;
    t_override = nullptr;
    AfterForkHooks().Run();
}

std::once_flag g_forkHook;

} // namespace

uint16_t AttachProcess() {
    std::lock_guard<std::recursive_mutex> lock(g_process.mutex);
    if (IsAttached()) return ZP_NO_ERROR;
    if (g_process.removed) return ZP_ERROR_INSTANCE;
    std::call_once(g_forkHook, [] { pthread_atfork(nullptr, nullptr, AfterForkInChild); });
    int fd = -1;
    uint16_t rc = OpenInstance(&fd);
    if (rc != ZP_NO_ERROR) return rc;
    g_process.lockFd = fd;
    rc = ClaimSlot();
    flock(fd, LOCK_UN);
    if (rc != ZP_NO_ERROR) {
        close(fd);
        g_process.lockFd = -1;
        return rc;
    }
    SetEntryBit(EntryAttached, true);
    const bool forkedChild = g_process.forkedChild;
    g_process.forkedChild = false;
    AttachHooks().Run(g_process.slot, forkedChild);
    return ZP_NO_ERROR;
}

HookList<> &AfterForkHooks() {
    static constinit HookList<> hooks;
    return hooks;
}

HookList<unsigned, bool> &AttachHooks() {
    static constinit HookList<unsigned, bool> hooks;
    return hooks;
}

bool StillInInstanceFiles() { return IsInstanceLockFile(g_process.lockFd); }

void LeaveRemovedInstance() {
    g_process.removed = true; // a call from a later exit handler must not make the instance anew
    SetEntryBit(EntryAttached, false);
}

const Identity &CurrentIdentity() {
    if (t_override) return *t_override;
    if (EnterService() != ZP_NO_ERROR) {
        t_identity = Identity{};
        return t_identity;
    }
    if (t_tid == 0) {
        uint32_t n = g_process.threadCounter.fetch_add(1);
        t_tid = uint16_t(n % 0xFFFEu + 1); // 1..0xFFFE: never 0 nor the exit thread's ID
    }
    t_identity = Identity{g_process.pid, t_tid, g_process.session, g_process.slot};
    return t_identity;
}

void SetIdentityOverride(const Identity *identity) { t_override = identity; }

uint16_t OwnSlot() { return g_process.slot; }
uint16_t OwnPid() { return g_process.pid; }

uint16_t ParentPidOf(const Identity &identity) {
    return identity.slot == g_process.slot ? g_process.parentPid : Control().slots[identity.slot].parentPid;
}

bool SlotIsAlive(unsigned slot) {
    if (IsAttached() && slot == g_process.slot) return true;
    if (g_process.lockFd < 0) return false;
    short found = F_UNLCK;
    if (!LockByte(g_process.lockFd, SlotLockBase + off_t(slot), F_WRLCK, F_OFD_GETLK, &found))
        return true; // unknown: never end a process on a guess
    return found != F_UNLCK;
}

namespace {

// Liveness without a system call in the common case.  The slot's `running` mutex is robust and held
// by the thread that attached; when that thread ends (and the death or exec of the process ends
// it), the C library or the kernel marks the mutex's futex word owner-died.  Only a word marked
// so, or not yet set, sends the question on to the liveness lock.
bool SlotSeemsAlive(unsigned slot) {
    constexpr uint32_t OwnerDied = 0x40000000;
    const uint32_t word = MutexHolderWord(reinterpret_cast<pthread_mutex_t *>(Control().slots[slot].running.storage));
    return (word != 0 && !(word & OwnerDied)) || SlotIsAlive(slot);
}

} // namespace

bool ProcessIsLive(uint16_t pid) {
    if (EnterService() != ZP_NO_ERROR || pid == 0 || pid == 0xFFFF) return false;
    ControlRegion &c = Control();
    unsigned s = c.pidSlot[pid];
    if (s == 0) return false;
    ProcessSlot &p = c.slots[s - 1];
    return p.pid == pid && PhaseOf(p.state.load(std::memory_order_acquire)) == SlotLive && SlotSeemsAlive(s - 1);
}

TableLock::TableLock() {
    g_process.mutex.lock();
    if (g_process.tableDepth++ == 0 && g_process.lockFd >= 0) flock(g_process.lockFd, LOCK_EX);
}

TableLock::~TableLock() {
    if (--g_process.tableDepth == 0 && g_process.lockFd >= 0) flock(g_process.lockFd, LOCK_UN);
    g_process.mutex.unlock();
}

void FreeSlot(unsigned slot) {
    TableLock lock;
    ControlRegion &c = Control();
    ProcessSlot &p = c.slots[slot];
    if (p.session >= 1 && p.session <= c.sessionCount && c.sessions[p.session - 1].references > 0)
        --c.sessions[p.session - 1].references;
    if (c.pidSlot[p.pid] == slot + 1) c.pidSlot[p.pid] = 0;
    p.exitCount = 0;
    p.normalExit.store(ExitNone);
    p.pid = 0;
    p.linuxPid = 0;
    p.state.store(SlotState(SlotFree), std::memory_order_release);
    c.endedCount.fetch_add(1, std::memory_order_release);
}

} // namespace zphost

using namespace zphost;

extern "C" {

uint16_t ZpHostAttach(void) { return EnterService(); }

uint16_t DosGetPID(ZpPidInfo *info) {
    if (uint16_t rc = EnterService("DosGetPID")) return rc;
    if (!info) return ZP_ERROR_INVALID_PARAMETER;
    const Identity &id = CurrentIdentity();
    info->pid = id.pid;
    info->tid = id.tid;
    info->parentPid = ParentPidOf(id);
    return ZP_NO_ERROR;
}

uint16_t ZpHostInstanceOrigin(uint16_t *made, uint32_t *replacedLayout) {
    if (uint16_t rc = EnterService()) return rc;
    if (!made || !replacedLayout) return ZP_ERROR_INVALID_PARAMETER;
    const InstanceOrigin origin = LastAttachOrigin();
    *made = origin.made ? 1 : 0;
    *replacedLayout = origin.replacedLayout;
    return ZP_NO_ERROR;
}

uint16_t ZpHostLiveProcesses(uint16_t *count) {
    if (uint16_t rc = EnterService()) return rc;
    if (!count) return ZP_ERROR_INVALID_PARAMETER;
    uint16_t n = 0;
    for (unsigned s = 0; s < ProcessSlots; ++s)
        if (PhaseOf(Control().slots[s].state.load(std::memory_order_acquire)) != SlotFree) ++n;
    *count = n;
    return ZP_NO_ERROR;
}

uint16_t ZpHostProcessAlive(uint16_t pid) {
    if (EnterService() != ZP_NO_ERROR || !ProcessIsLive(pid)) return 0;
    // A process whose normal exit has begun still lives for the host, but no longer serves.
    const unsigned s = Control().pidSlot[pid];
    const ProcessSlot &p = Control().slots[s == 0 ? 0 : s - 1];
    return s != 0 && p.pid == pid && p.normalExit.load() == ExitNone ? 1 : 0;
}

uint16_t ZpHostBeginExit(void) {
    if (uint16_t rc = EnterService()) return rc;
    Control().slots[g_process.slot].normalExit.store(ExitBegun);
    return ZP_NO_ERROR;
}

uint16_t ZpHostTakeReusedSessions(uint32_t reused[8]) {
    if (EnterService() != ZP_NO_ERROR) return 0;
    uint16_t count = 0;
    for (unsigned w = 0; w < 8; ++w) {
        std::atomic<uint32_t> &word = Control().reusedSessions[w];
        uint32_t bits = word.load(std::memory_order_acquire);
        if (reused) reused[w] = bits = bits ? word.exchange(0, std::memory_order_acq_rel) : 0;
        if (bits) count = uint16_t(count + __builtin_popcount(bits)); // a call of its own without -mpopcnt
    }
    return count;
}

uint16_t ZpHostDaemonLock(void) {
    if (uint16_t rc = EnterService()) return rc;
    if (!LockByte(g_process.lockFd, DaemonLockByte, F_WRLCK, F_OFD_SETLK)) return ZP_ERROR_ACCESS_DENIED;
    Control().slots[g_process.slot].daemon = 1;
    return ZP_NO_ERROR;
}

uint16_t ZpHostPreviousDaemon(uint16_t *pid, int32_t *linuxPid) {
    if (uint16_t rc = EnterService()) return rc;
    if (!pid || !linuxPid) return ZP_ERROR_INVALID_PARAMETER;
    ControlRegion &c = Control();
    if (!c.slots[g_process.slot].daemon) return ZP_ERROR_ACCESS_DENIED;
    TableLock lock;
    *pid = c.deadDaemon.pid;
    *linuxPid = c.deadDaemon.linuxPid;
    c.deadDaemon = DeadDaemon{};
    return ZP_NO_ERROR;
}

uint16_t ZpHostLinuxPid(uint16_t pid, int32_t *linuxPid) {
    if (uint16_t rc = EnterService()) return rc;
    if (!linuxPid) return ZP_ERROR_INVALID_PARAMETER;
    ControlRegion &c = Control();
    TableLock lock;
    const unsigned s = pid ? c.pidSlot[pid] : 0;
    if (s == 0 || c.slots[s - 1].pid != pid || PhaseOf(c.slots[s - 1].state.load()) == SlotFree)
        return ZP_ERROR_INVALID_PARAMETER;
    *linuxPid = c.slots[s - 1].linuxPid;
    return ZP_NO_ERROR;
}

// No attach: the name is known before the instance is, and messages about an attach name it.
const char *ZpHostInstanceName(void) {
    static const std::string name = InstanceName();
    return name.c_str();
}

} // extern "C"
