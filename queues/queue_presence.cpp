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

namespace {

ZpExitRoutine *RoutineFor(uint16_t kind) { return kind == PresenceWaiting ? WaiterCleanup : CallerCleanup; }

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
    const uint16_t pid = CurrentPid(), session = CurrentSession();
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
    DosExitList(0x81, QueueLockCleanup);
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
    RemovePresence(PresenceInside);
    UnlockQueues();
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
    presence->pid = CurrentPid();
    presence->tid = CurrentTid();
    presence->session = CurrentSession();
    presence->kind = kind;
    presence->header = kind == PresenceWaiting ? header : 0;
    presence->next = Shared().presenceHead;
    Shared().presenceHead = record;
    DosExitList(ZP_EXLST_ADD, RoutineFor(kind));
    return record;
}

void RemovePresence(uint16_t kind) {
    const uint16_t pid = CurrentPid(), tid = CurrentTid(), session = CurrentSession();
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
    if (otherThread) return;
    if (kind == PresenceInside) DosFreeSeg(Shared().queueSegment);
    DosExitList(ZP_EXLST_REMOVE, RoutineFor(kind));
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
