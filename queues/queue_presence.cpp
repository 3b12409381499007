// Entering and leaving the queue space, the presence records of threads inside a queue operation
// or waiting in a pull, and the exit routines that repair the queue space when a process ends.
//
// Exit routines run on the host's exit thread of a live process, with the ending process's
// identity, while other processes may be inside queue operations: PurgePresence therefore works
// under the queue lock.  If the ending process itself held the lock, the take recovers it (the
// lock is robust against a dead owner), whichever of the routines runs first.
#include <atomic>
#include <cstring>

#include "core/shared_data.h"
#include "queues/queue_space.h"

namespace zorp {

// The exit routines are each added once per host process: adding one costs the host a lookup of
// the library's path, and a routine that finds nothing of its process to repair does nothing, so
// it may stay on the list.  A forked child is a new host process (another ID) with an empty exit
// list, and adds them again.
void AddExitRoutineOnce(ExitRoutineRegistration &registration, uint16_t pid) {
    if (registration.addedFor.load(std::memory_order_acquire) == pid) return;
    if (DosExitList(ZP_EXLST_ADD, registration.routine) == 0) registration.addedFor.store(pid, std::memory_order_release);
}

namespace {

ExitRoutineRegistration lockCleanup{QueueLockCleanup}, callerCleanup{CallerCleanup}, waiterCleanup{WaiterCleanup};

bool BelongsToCaller(const PresenceRecord &record, uint16_t pid, uint16_t session, uint16_t kind) {
    return record.pid == pid && record.session == session && record.kind == kind;
}

void Unlink(ZpFarPtr previous, ZpFarPtr record, ZpFarPtr next) {
    if (previous == 0)
        Shared().presenceHead = next;
    else
        At<PresenceRecord>(previous)->next = next;
    QueueSpaceFree(record, sizeof(PresenceRecord));
}

// Removes every record of the ending process of that kind; a waiting puller's queue gets its
// waiter count back and, if that puller had the turn, the turn is passed on.
void PurgePresence(uint16_t kind) {
    const ZpLocalInfo caller = CurrentInfoBlock();
    const uint16_t pid = caller.pid, session = caller.session;
    LockQueues();
    ZpFarPtr previous = 0;
    for (ZpFarPtr record = Shared().presenceHead; record != 0;) {
        PresenceRecord *presence = At<PresenceRecord>(record);
        const ZpFarPtr next = presence->next;
        if (!BelongsToCaller(*presence, pid, session, kind)) {
            previous = record;
            record = next;
            continue;
        }
        if (kind == PresenceWaiting)
            if (QueueHeader *header = At<QueueHeader>(presence->header)) {
                if (header->waiters != 0) --header->waiters;
                if (presence->flags & PresenceHoldsTurn) DosSemClear(&header->pullerTurn);
            }
        Unlink(previous, record, next);
        record = next;
    }
    UnlockQueues();
}

} // namespace

void LockQueues() { DosFSRamSemRequest(&Shared().queueLock, -1); }
void UnlockQueues() { DosFSRamSemClear(&Shared().queueLock); }

bool QueueEnter() {
    AddExitRoutineOnce(lockCleanup, CurrentPid());
    LockQueues();
    // The queue space may have been reset (the keeper's process ended) since the caller looked.
    if (QueueState() != 1) {
        UnlockQueues();
        return false;
    }
    DosHoldSignal(1);
    DosGetSeg(Shared().queueSegment);
    AddPresence(PresenceInside, 0);
    DosHoldSignal(0);
    return true;
}

void QueueLeave() {
    const ZpSelector segment = Shared().queueSegment;
    const bool last = RemovePresence(PresenceInside);
    UnlockQueues();
    // The last thread of the process inside a queue operation gives up its access to the segment,
    // after the lock, which is held only while the queue bookkeeping changes.
    if (last) DosFreeSeg(segment);
}

void QueueLeaveReset(ZpSelector oldSegment) {
    UnlockQueues();
    DosFreeSeg(oldSegment);
}

ZpFarPtr AddPresence(uint16_t kind, ZpFarPtr header) {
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
    presence->header = kind == PresenceWaiting ? header : 0;
    presence->next = Shared().presenceHead;
    Shared().presenceHead = record;
    AddExitRoutineOnce(kind == PresenceWaiting ? waiterCleanup : callerCleanup, presence->pid);
    return record;
}

bool RemovePresence(uint16_t kind) {
    const ZpLocalInfo caller = CurrentInfoBlock();
    const uint16_t pid = caller.pid, tid = caller.tid, session = caller.session;
    bool otherThread = false;
    ZpFarPtr previous = 0;
    for (ZpFarPtr record = Shared().presenceHead; record != 0;) {
        const PresenceRecord *presence = At<PresenceRecord>(record);
        const ZpFarPtr next = presence->next;
        if (BelongsToCaller(*presence, pid, session, kind) && presence->tid == tid) {
            Unlink(previous, record, next);
        } else {
            otherThread = otherThread || BelongsToCaller(*presence, pid, session, kind);
            previous = record;
        }
        record = next;
    }
    return !otherThread;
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
