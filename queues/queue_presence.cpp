// Entering and leaving the queue space, the presence records of processes that use it and of
// threads waiting in a pull, and the exit routines that repair the queue space when a process ends.
//
// A process takes up its access to the queue space once, at its first queue call: it gains access
// to the queue segment and puts one presence record of its own (kind 2) in the presence list, and
// keeps both between calls.  When the queue space has been reset (the keeper's process ended), the
// next call takes up the new one and gives up the old segment once no thread of the process still
// works in it.  Waiting pullers use kind-1 records that the process keeps for its later waits.
//
// Exit routines run on the host's exit thread of a live process, with the ending process's
// identity, while other processes may be inside queue operations: PurgePresence therefore works
// under the queue-space lock, and under the lock of each queue that a dead puller waited on.  If
// the ending process itself held one of them, the take recovers it (the locks are robust against a
// dead owner), whichever of the routines runs first.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "core/thread_heap.h"
#include "core/fork_fresh.h"
#include "queues/element_store.h"
#include "queues/queue_admin.h"
#include "queues/queue_init.h"
#include "queues/queue_lock.h"
#include "queues/queue_presence.h"
#include "queues/queue_reserve.h"
#include "queues/queue_ring.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

// The three exit routines are each added once per host process: adding one costs the host a
// lookup of the library's path, and a routine that finds nothing of its process to repair does
// nothing, so it may stay on the list.  A forked child is a new host process (another ID) with an
// empty exit list, and adds them again.
struct ExitRoutineRegistration {
    ZpExitRoutine *routine;
    std::atomic<uint16_t> addedFor{0}; // host process ID that added it
};
ExitRoutineRegistration g_lockCleanup{QueueLockCleanup}, g_callerCleanup{CallerCleanup}, g_waiterCleanup{WaiterCleanup};

void AddExitRoutineOnce(ExitRoutineRegistration &registration, uint16_t pid) {
    if (registration.addedFor.load(std::memory_order_acquire) == pid) return;
    if (DosExitList(ZP_EXLST_ADD, registration.routine) == 0)
        registration.addedFor.store(pid, std::memory_order_release);
}

// The queue calls in progress on one thread, written by that thread alone with plain stores: the
// thread that gives up retired segments makes every thread of the process pass a full barrier
// first (an asymmetric fence, membarrier), so that it either sees a call that began or that call
// sees the renewed access.  Each on a line of its own, as its thread writes it on every call.
struct alignas(64) CallSlot {
    std::atomic<uint32_t> depth{0};
    std::atomic<bool> used{false}; // a live thread owns it
};
constexpr unsigned CallSlots = 128; // threads beyond them count on the process's counter

// Whether the process may use the call slots: 0 not asked yet, 1 registered for the fence, -1
// refused by the kernel (then every call counts on the counter).
constexpr int FencesUnknown = 0, FencesRegistered = 1, FencesRefused = -1;

// The calling process's access to the queue space (native data of the process).
struct ProcessAccess {
    std::mutex mutex;                // taking up and renewing the access
    std::atomic<bool> joined{false}; // the process has access to the queue space of `epoch`
    std::atomic<uint32_t> epoch{0};
    std::atomic<int> callsInProgress{0}; // the calls of threads that have no slot
    std::atomic<bool> retiredWaiting{false};
    std::atomic<int> fences{FencesUnknown};
    std::array<CallSlot, CallSlots> slots;
    ZpSelector segment = 0;            // the queue segment it holds (under `mutex`)
    std::vector<ZpSelector> retired;   // old queue and lock segments to give up (under `mutex`)
    std::vector<ZpSelector> heldLocks; // lock segments it holds (under the queue-space lock)
    std::bitset<65536> holdsLock;
    std::mutex idleMutex;              // innermost: the idle waiting records
    std::vector<ZpFarPtr> idleRecords; // kind-1 records of this process, not now waiting
    uint32_t idleEpoch = 0;            // the queue space they belong to
};
ProcessAccess *g_access = new ProcessAccess; // never destroyed: exit routines may run late

// A forked child is a new host process that holds nothing of its parent's queue space.
void ForgetAccessInChild() { MakeAfreshInChild(g_access); }
const int forkHandler = pthread_atfork(nullptr, nullptr, ForgetAccessInChild);

bool BelongsTo(const PresenceRecord &record, uint16_t pid, uint16_t session, uint16_t kind) {
    return record.pid == pid && record.session == session && record.kind == kind;
}

void Unlink(ZpFarPtr previous, ZpFarPtr record, ZpFarPtr next) {
    if (previous == 0)
        Shared().presenceHead = next;
    else
        At<PresenceRecord>(previous)->next = next;
    QueueSpaceFree(record, sizeof(PresenceRecord));
}

// A new record of the calling thread at the front of the presence list (queue-space lock held),
// or 0 when the queue segment has no room.
ZpFarPtr AddPresence(uint16_t kind) {
    uint16_t offset = 0;
    if (QueueSpaceAlloc(sizeof(PresenceRecord), &offset) != 0) return 0;
    const ZpFarPtr record = QueueSpacePointer(offset);
    PresenceRecord *presence = At<PresenceRecord>(record);
    std::memset(presence, 0, sizeof *presence);
    const ZpLocalInfo caller = CurrentInfoBlock();
    presence->pid = caller.pid;
    presence->tid = caller.tid;
    presence->session = caller.session;
    presence->kind = kind;
    presence->next = Shared().presenceHead;
    Shared().presenceHead = record;
    AddExitRoutineOnce(kind == PresenceWaiting ? g_waiterCleanup : g_callerCleanup, presence->pid);
    return record;
}

// Takes up the access to the current queue space; false when it is not built.
bool Join() {
    std::lock_guard guard(g_access->mutex);
    if (g_access->joined.load(std::memory_order_acquire) &&
        g_access->epoch.load(std::memory_order_acquire) == CurrentQueueEpoch())
        return true;
    AddExitRoutineOnce(g_lockCleanup, CurrentPid());
    AddExitRoutineOnce(g_callerCleanup, CurrentPid());
    if (!MapElementStore()) return false;
    LockQueues();
    if (QueueState() != QueueSpaceBuilt) {
        UnlockQueues();
        return false;
    }
    DosHoldSignal(1);
    if (g_access->joined.load(std::memory_order_acquire)) {
        g_access->retired.push_back(g_access->segment);
        for (ZpSelector lock : g_access->heldLocks) {
            g_access->retired.push_back(lock);
            g_access->holdsLock[lock] = false;
        }
        g_access->heldLocks.clear();
    }
    g_access->segment = Shared().queueSegment;
    DosGetSeg(g_access->segment);
    AddPresence(PresenceInside); // without room the process simply goes on without a record
    g_access->epoch.store(CurrentQueueEpoch(), std::memory_order_release);
    g_access->joined.store(true, std::memory_order_release);
    if (!g_access->retired.empty()) g_access->retiredWaiting.store(true, std::memory_order_release);
    DosHoldSignal(0);
    UnlockQueues();
    return true;
}

bool UsesCallSlots() {
    int state = g_access->fences.load(std::memory_order_acquire);
    if (state == FencesUnknown) {
        state = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? FencesRegistered
                                                                                              : FencesRefused;
        g_access->fences.store(state, std::memory_order_release);
    }
    return state == FencesRegistered;
}

// The calling thread's slot in the access it took it from; freed when the thread ends.
struct ThreadCalls {
    ProcessAccess *access = nullptr;
    CallSlot *slot = nullptr; // none: the thread's calls count on the process's counter
    ~ThreadCalls() {
        if (slot != nullptr) slot->used.store(false, std::memory_order_release);
    }
};

// The calling thread's slot, or null; a forked child's thread takes one in the child's access.
CallSlot *CallSlotOfThread() {
    ThreadCalls &calls = ThreadHeap<ThreadCalls>::Get();
    if (calls.access == g_access) [[likely]]
        return calls.slot;
    calls.access = g_access;
    calls.slot = nullptr;
    if (!UsesCallSlots()) return nullptr;
    for (CallSlot &slot : g_access->slots) {
        bool used = false;
        if (slot.used.compare_exchange_strong(used, true, std::memory_order_acq_rel)) {
            calls.slot = &slot;
            break;
        }
    }
    return calls.slot;
}

void EnterCall() {
    if (CallSlot *slot = CallSlotOfThread()) {
        slot->depth.store(slot->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst); // the barrier's other half is the fence
    } else {
        g_access->callsInProgress.fetch_add(1, std::memory_order_seq_cst);
    }
}

// Whether the thread's (with a slot) or the counted threads' last call ended.
bool LeaveCall() {
    if (CallSlot *slot = CallSlotOfThread()) {
        const uint32_t depth = slot->depth.load(std::memory_order_relaxed) - 1;
        slot->depth.store(depth, std::memory_order_release);
        return depth == 0;
    }
    return g_access->callsInProgress.fetch_sub(1, std::memory_order_seq_cst) == 1;
}

// Whether no call of the process is in progress (its mutex held).
bool NoCallInProgress() {
    if (g_access->callsInProgress.load(std::memory_order_seq_cst) != 0) return false;
    if (g_access->fences.load(std::memory_order_acquire) != FencesRegistered) return true;
    // Every thread passes a full barrier: a slot's call that began before it shows, and any call
    // that begins after it sees the renewed access.
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) return false;
    for (const CallSlot &slot : g_access->slots)
        if (slot.depth.load(std::memory_order_acquire) != 0) return false;
    return true;
}

// Gives up the old queue segments once no call of the process is in progress: a call that began
// before the renewal may still work in one of them; any later call works in the new one.
void GiveUpRetired() {
    std::vector<ZpSelector> segments;
    {
        std::lock_guard guard(g_access->mutex);
        if (!NoCallInProgress()) return;
        segments.swap(g_access->retired);
        g_access->retiredWaiting.store(false, std::memory_order_release);
    }
    for (ZpSelector segment : segments) DosFreeSeg(segment);
}

// Finishes or undoes the changes that the ending process left half made under the lock of a
// queue (queue-space lock held).  This runs before the host releases the ending process's holds,
// so an element it was taking is still there to be put back.
void RepairChangesOf(uint16_t pid) {
    // Its adds in the rings first: they need no lock, and a puller that holds a queue's lock may
    // be waiting for one of them.
    ForEachQueue([pid](QueueHeader &queue) {
        QueueLock *lock = LiveLockOf(queue);
        if (lock == nullptr || !FinishAddsOf(*lock, pid)) return;
        LockQueue(queue);
        DosSemClear(&queue.elementReady);
        UnlockQueue(queue);
    });
    ForEachQueue([pid](QueueHeader &queue) {
        QueueLock *lock = LiveLockOf(queue);
        if (lock == nullptr) return;
        if (std::atomic_ref<uint16_t>(lock->pendingStep).load(std::memory_order_acquire) != PendingNone &&
            lock->pendingPid == pid) {
            LockQueue(queue); // the take after the dead owner repairs the change
            UnlockQueue(queue);
        }
        ReturnTakesOf(&queue, *lock, pid);
    });
    for (ZpSelector kept = Shared().freeQueueLocks; kept != 0;) {
        QueueLock *lock = At<QueueLock>(ZP_MAKEFAR(kept, 0));
        if (lock == nullptr) break;
        ReturnTakesOf(nullptr, *lock, pid);
        kept = lock->nextFree;
    }
}

// Removes every record of the ending process of that kind; a waiting puller's queue gets its
// waiter count back and, if that puller had the turn, the turn is passed on.
void PurgePresence(uint16_t kind) {
    const ZpLocalInfo caller = CurrentInfoBlock();
    const uint16_t pid = caller.pid, session = caller.session;
    LockQueues();
    // The process that runs the routine may never have used a queue: it maps the store first.
    if (kind == PresenceInside && QueueState() == QueueSpaceBuilt && MapElementStore()) {
        RepairChangesOf(pid);
        ReturnReservationsOf(pid);
        ReturnCachesOf(pid);
    }
    ZpFarPtr previous = 0;
    for (ZpFarPtr record = Shared().presenceHead; record != 0;) {
        PresenceRecord *presence = At<PresenceRecord>(record);
        const ZpFarPtr next = presence->next;
        if (!BelongsTo(*presence, pid, session, kind)) {
            previous = record;
            record = next;
            continue;
        }
        if (kind == PresenceWaiting && (presence->flags & PresenceActive))
            if (QueueHeader *header = At<QueueHeader>(presence->header)) {
                LockQueue(*header);
                if (header->waiters != 0) --header->waiters;
                if (presence->flags & PresenceHoldsTurn) DosSemClear(&header->pullerTurn);
                UnlockQueue(*header);
            }
        Unlink(previous, record, next);
        record = next;
    }
    UnlockQueues();
}

} // namespace

uint32_t CurrentQueueEpoch() { return std::atomic_ref<uint32_t>(Shared().queueEpoch).load(std::memory_order_acquire); }

void LockQueues() {
    DosFSRamSemRequest(&Shared().queueLock, -1);
    // A holder that died in the middle of a creation or deletion left the journal busy.
    if (std::atomic_ref<QueueUpdate>(Shared().queueJournal.update).load(std::memory_order_acquire) != QueueUpdate::None)
        RepairQueueSpaceUpdate();
}
void UnlockQueues() { DosFSRamSemClear(&Shared().queueLock); }

bool BeginQueueCall() {
    NoteCallIdentity();
    EnterCall();
    // A keeper whose process has died holds queues that are about to vanish: none is used.
    if (QueueState() == QueueSpaceBuilt && !KeeperGone() &&
        ((g_access->joined.load(std::memory_order_acquire) &&
          g_access->epoch.load(std::memory_order_acquire) == CurrentQueueEpoch()) ||
         Join())) {
        ClearReusedSessionQueues();
        return true;
    }
    EndQueueCall();
    return false;
}

void EndQueueCall() {
    if (LeaveCall() && g_access->retiredWaiting.load(std::memory_order_acquire)) GiveUpRetired();
    ForgetCallIdentity();
}

bool QueueSpaceWasReset() { return g_access->epoch.load(std::memory_order_acquire) != CurrentQueueEpoch(); }

bool QueueEnter() {
    if (!BeginQueueCall()) return false;
    LockQueues();
    // The queue space may have been reset (the keeper's process ended) since the caller looked.
    if (QueueState() == QueueSpaceBuilt && !QueueSpaceWasReset()) return true;
    UnlockQueues();
    EndQueueCall();
    return false;
}

void QueueLeave() {
    UnlockQueues();
    EndQueueCall();
}

ZpFarPtr IdleWaitRecord() {
    std::lock_guard guard(g_access->idleMutex);
    if (g_access->idleEpoch != g_access->epoch.load(std::memory_order_acquire)) {
        g_access->idleRecords.clear(); // records of a queue space that is gone
        g_access->idleEpoch = g_access->epoch.load(std::memory_order_acquire);
    }
    if (g_access->idleRecords.empty()) return 0;
    const ZpFarPtr record = g_access->idleRecords.back();
    g_access->idleRecords.pop_back();
    // Another thread of the process than the one that made it may wait with it now.
    At<PresenceRecord>(record)->tid = CurrentInfoBlock().tid;
    return record;
}

ZpFarPtr NewWaitRecord() {
    LockQueues();
    const ZpFarPtr record = QueueSpaceWasReset() ? 0 : AddPresence(PresenceWaiting);
    UnlockQueues();
    return record;
}

void HoldQueueLock(ZpSelector lockSegment) {
    if (g_access->holdsLock[lockSegment] || DosGetSeg(lockSegment) != 0) return;
    g_access->holdsLock[lockSegment] = true;
    g_access->heldLocks.push_back(lockSegment);
}

void ReturnWaitRecord(ZpFarPtr record) {
    std::lock_guard guard(g_access->idleMutex);
    if (g_access->idleEpoch == g_access->epoch.load(std::memory_order_acquire) && !QueueSpaceWasReset())
        g_access->idleRecords.push_back(record);
}

} // namespace zorp

extern "C" void QueueLockCleanup(uint16_t) {
    ZpFSRamSem &lock = zorp::Shared().queueLock;
    const uint16_t owner = std::atomic_ref<uint16_t>(lock.ownerPid).load(std::memory_order_acquire);
    if (owner != 0 && owner == zorp::CurrentPid()) {
        zorp::LockQueues();
        zorp::UnlockQueues();
    }
    DosExitList(ZP_EXLST_EXIT, nullptr);
}

extern "C" void CallerCleanup(uint16_t) {
    zorp::PurgePresence(zorp::PresenceInside);
    DosExitList(ZP_EXLST_EXIT, nullptr);
}

extern "C" void WaiterCleanup(uint16_t) {
    zorp::PurgePresence(zorp::PresenceWaiting);
    DosExitList(ZP_EXLST_EXIT, nullptr);
}
