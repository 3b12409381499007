// A queue's own lock (a QueueLock in a segment of its own), and the repair of a change of the
// queue's links that its holder did not finish.
//
// The holder records what it is about to do (BeginPending) before it touches the links and clears
// the record when it is done, so a record that the next holder finds means that the previous one
// died in the middle (the lock is robust: a take after a dead owner succeeds).  The change is then
// finished or undone, so that the queue is as before it or as after it, never in between, and no
// record is lost or left outside every queue and list:
// - an add is finished: its record is complete before the add begins, so it is queued as meant;
// - a take or a reserving take is undone: its taker had not returned, so the record is at the
//   front again; but a reserving take whose record stands reserved in a ring slot is done;
// - a reserved record given back to the front, or leaving the reserved list for its
//   acknowledgement, is finished (an acknowledged record is then freed by the end of its taker's
//   process, which finds it in hand);
// - a clear is finished: the queue is empty and the rest of its detached chain is freed;
// - a record moved from the ring to the list is linked there and its slot freed, and so is a
//   reservation moved from its slot to the reserved list;
// - a record moving from the overflow list to the ring is published there once it has its slot,
//   else it stays on the list.
// The repair may run on the exit thread of a dead process, with that process's identity.
#include <atomic>

#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "queues/element_store.h"
#include "queues/queue_lock.h"
#include "queues/queue_presence.h"
#include "queues/queue_reserve.h"
#include "queues/queue_ring.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

constexpr uint16_t GiveableGettable = ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE;

std::atomic_ref<uint16_t> Step(QueueLock &lock) { return std::atomic_ref<uint16_t>(lock.pendingStep); }

void UnlinkOverflowHead(QueueLock &lock) {
    lock.overflowFirst = RecordAt(lock.overflowFirst).next;
    if (lock.overflowFirst == 0) lock.overflowLast = 0;
    --lock.overflowCount;
}

void RestoreSaved(QueueHeader &queue, QueueLock &lock) {
    queue.first = lock.savedFirst;
    queue.last = lock.savedLast;
    queue.count = lock.savedCount;
    if (lock.savedLast != 0) RecordAt(lock.savedLast).next = 0;
    lock.overflowFirst = lock.savedOverflowFirst;
    lock.overflowLast = lock.savedOverflowLast;
    lock.overflowCount = lock.savedOverflowCount;
    if (lock.savedOverflowLast != 0) RecordAt(lock.savedOverflowLast).next = 0;
}

void Repair(QueueLock &lock) {
    QueueHeader &queue = *At<QueueHeader>(lock.header);
    const RecordRef record = lock.pendingElement;
    switch (lock.pendingStep) {
    case PendingClear:
        queue.first = queue.last = 0;
        queue.count = 0;
        ReleasePendingChain(lock);
        break;
    case PendingAddLast:
    case PendingAddFirst:
        RestoreSaved(queue, lock);
        if (lock.pendingNext & FromRing) ReleaseMovedSlot(lock, lock.pendingNext & ~FromRing, record, lock.pendingPid);
        LinkRecord(queue, record, lock.pendingStep == PendingAddFirst);
        DosSemClear(&queue.elementReady);
        break;
    case PendingMove:
        RestoreSaved(queue, lock);
        FinishMoveOf(queue, lock);
        break;
    case PendingOverflow:
        RestoreSaved(queue, lock);
        LinkOverflow(queue, record);
        DosSemClear(&queue.elementReady);
        break;
    case PendingJoin:
        RestoreSaved(queue, lock);
        break;
    case PendingEvict:
        FinishEvictOf(lock);
        break;
    case PendingRefill: // finished once its slot was claimed, else undone
        RestoreSaved(queue, lock);
        if (uint64_t index = 0; FindAddOf(lock, record, lock.pendingPid, &index)) {
            UnlinkOverflowHead(lock);
            PublishAdd(lock, index, record);
        }
        break;
    case PendingTake:
    case PendingReserve:
        // A reserving take whose record is in a ring slot as its reservation already is done.
        if (lock.pendingStep == PendingReserve && RingHoldsReservation(lock, record, lock.pendingPid)) break;
        RestoreSaved(queue, lock);
        lock.reservations = lock.savedReservations;
        if (lock.pendingNext & FromRing) { // taken at the ring's head: back at the front
            ReleaseMovedSlot(lock, lock.pendingNext & ~FromRing, record, lock.pendingPid);
            LinkRecord(queue, record, true);
            break;
        }
        RecordAt(record).next = lock.pendingNext;
        RecordAt(record).state = RecordState(RecordQueued);
        break;
    case PendingReturnFront:
        UnlinkReserved(lock, record);
        RestoreSaved(queue, lock);
        LinkRecord(queue, record, true);
        DosSemClear(&queue.elementReady);
        break;
    case PendingAcknowledge:
        UnlinkReserved(lock, record);
        RecordAt(record).state = RecordState(RecordHeld, lock.pendingPid);
        break;
    default:
        break;
    }
    Step(lock).store(PendingNone, std::memory_order_release);
    SyncMode(queue);
}

} // namespace

uint16_t NewQueueLock(ZpFarPtr header, ZpSelector *lockSegment) {
    SharedData &data = Shared();
    if (data.freeQueueLocks != 0) {
        *lockSegment = data.freeQueueLocks;
        QueueLock &lock = *At<QueueLock>(ZP_MAKEFAR(*lockSegment, 0));
        data.freeQueueLocks = lock.nextFree;
        QueueKillPoint(732);
        lock.nextFree = 0;
        lock.header = header;
        ReopenRing(lock);
        return QueueOk;
    }
    if (DosAllocSeg(sizeof(QueueLock), lockSegment, GiveableGettable) != 0) {
        *lockSegment = 0;
        return QueueNoMemory;
    }
    QueueKillPoint(733);
    QueueLock &lock = *At<QueueLock>(ZP_MAKEFAR(*lockSegment, 0));
    lock.lock.size = sizeof(ZpFSRamSem);
    lock.header = header;
    if (ZpHostMoveHold(*lockSegment, CurrentPid(), KeeperPid()) != 0) {
        DosFreeSeg(*lockSegment);
        *lockSegment = 0;
        return QueueNoMemory;
    }
    QueueKillPoint(734);
    return QueueOk;
}

void UndoNewQueueLock(const QueueSpaceJournal &journal) {
    SharedData &data = Shared();
    if (journal.lockSegment == 0) return;
    if (journal.lockWasKept != 0) {
        if (data.freeQueueLocks != journal.keptLocksBefore) { // taken off the kept ones: back on top
            At<QueueLock>(ZP_MAKEFAR(journal.lockSegment, 0))->nextFree = data.freeQueueLocks;
            data.freeQueueLocks = journal.lockSegment;
        }
        return;
    }
    // The maker's hold (if the move has not happened) goes with the maker's end, or here when the
    // maker undoes its own creation; the keeper's hold through the keeper.  Asked of a segment
    // that the keeper does not hold, the keeper refuses harmlessly.
    DosFreeSeg(journal.lockSegment);
    if (CurrentPid() != KeeperPid()) FreeViaKeeper(journal.lockSegment);
}

bool IsKept(ZpSelector lockSegment) {
    for (ZpSelector kept = Shared().freeQueueLocks; kept != 0; kept = At<QueueLock>(ZP_MAKEFAR(kept, 0))->nextFree)
        if (kept == lockSegment) return true;
    return false;
}

void RetireQueueLock(ZpSelector lockSegment, uint32_t generation) {
    SharedData &data = Shared();
    QueueLock &lock = *At<QueueLock>(ZP_MAKEFAR(lockSegment, 0));
    if (IsKept(lockSegment)) return;
    // `header` stays until the lock serves another queue: a change of the old one that its
    // holder did not finish is still repaired on the queue it began on.
    std::atomic_ref<uint32_t>(lock.ring.generation).store(generation + 1, std::memory_order_seq_cst);
    lock.nextFree = data.freeQueueLocks;
    QueueKillPoint(731);
    data.freeQueueLocks = lockSegment;
}

QueueLock &LockOf(const QueueHeader &queue) {
    // The lock segments live as long as the queue space: the thread keeps the address of the last
    // one it used for that space.
    thread_local struct {
        ZpSelector selector = 0;
        uint32_t epoch = 0;
        QueueLock *lock = nullptr;
    } t_last __attribute__((tls_model("initial-exec")));
    const uint32_t epoch = CurrentQueueEpoch();
    if (t_last.selector != queue.lockSegment || t_last.epoch != epoch || t_last.lock == nullptr) {
        t_last.lock = At<QueueLock>(ZP_MAKEFAR(queue.lockSegment, 0));
        t_last.selector = queue.lockSegment;
        t_last.epoch = epoch;
    }
    return *t_last.lock;
}
QueueLock *LiveLockOf(const QueueHeader &queue) { return At<QueueLock>(ZP_MAKEFAR(queue.lockSegment, 0)); }

bool TakeQueueLockWithin(QueueLock &lock, int32_t milliseconds) {
    if (DosFSRamSemRequest(&lock.lock, milliseconds) != 0) return false;
    if (Step(lock).load(std::memory_order_acquire) != PendingNone) Repair(lock);
    return true;
}

void TakeQueueLock(QueueLock &lock) { TakeQueueLockWithin(lock, -1); }

void ReleaseQueueLock(QueueLock &lock) { DosFSRamSemClear(&lock.lock); }

void LockQueue(QueueHeader &queue) { TakeQueueLock(LockOf(queue)); }
void UnlockQueue(QueueHeader &queue) {
    SyncMode(queue);
    ReleaseQueueLock(LockOf(queue));
}

void BeginPending(QueueHeader &queue, PendingStep step, ZpFarPtr element, ZpFarPtr next) {
    QueueLock &lock = LockOf(queue);
    lock.pendingPid = CurrentPid();
    lock.pendingElement = element;
    lock.pendingNext = next;
    lock.savedFirst = queue.first;
    lock.savedLast = queue.last;
    lock.savedCount = queue.count;
    lock.savedOverflowFirst = lock.overflowFirst;
    lock.savedOverflowLast = lock.overflowLast;
    lock.savedOverflowCount = lock.overflowCount;
    lock.savedReservations = lock.reservations;
    // The record is complete before the step says it is there; the links change after it.
    Step(lock).store(step, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void LinkRecord(QueueHeader &queue, RecordRef record, bool atFront) {
    ElementRecord &r = RecordAt(record);
    if (queue.first == 0) {
        r.next = 0;
        queue.first = queue.last = record;
    } else if (atFront) {
        r.next = queue.first;
        queue.first = record;
    } else {
        r.next = 0;
        RecordAt(queue.last).next = record;
        queue.last = record;
    }
    r.state = RecordState(RecordQueued);
    ++queue.count;
}

void LinkOverflow(QueueHeader &queue, RecordRef record) {
    QueueLock &lock = LockOf(queue);
    ElementRecord &r = RecordAt(record);
    r.next = 0;
    if (lock.overflowFirst == 0)
        lock.overflowFirst = record;
    else
        RecordAt(lock.overflowLast).next = record;
    lock.overflowLast = record;
    r.state = RecordState(RecordQueued);
    ++lock.overflowCount;
}

void JoinOverflow(QueueHeader &queue) {
    QueueLock &lock = LockOf(queue);
    if (lock.overflowFirst == 0) return;
    BeginPending(queue, PendingJoin, lock.overflowFirst, 0);
    if (queue.first == 0)
        queue.first = lock.overflowFirst;
    else
        RecordAt(queue.last).next = lock.overflowFirst;
    QueueKillPoint(766);
    queue.last = lock.overflowLast;
    queue.count += lock.overflowCount;
    lock.overflowFirst = lock.overflowLast = 0;
    lock.overflowCount = 0;
    EndPending(queue);
}

bool RefillRing(QueueHeader &queue) {
    QueueLock &lock = LockOf(queue);
    bool moved = false;
    // Each record is claimed a slot (not yet one a pull can take), then leaves the list, then is
    // published once the step has ended.
    for (RecordRef record; (record = lock.overflowFirst) != 0; moved = true) {
        BeginPending(queue, PendingRefill, record, 0);
        uint64_t index = 0;
        if (ClaimTail(lock, lock.ring.generation, record, &index) != RingResult::Done) {
            EndPending(queue);
            break;
        }
        QueueKillPoint(764);
        UnlinkOverflowHead(lock);
        QueueKillPoint(769);
        EndPending(queue);
        PublishAdd(lock, index, record);
    }
    return moved;
}

void EndPending(QueueHeader &queue) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Step(LockOf(queue)).store(PendingNone, std::memory_order_release);
}

} // namespace zorp
