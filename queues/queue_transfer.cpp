// ZPQUEUEADD and ZPQUEUEPULL: elements in and out of a queue, and the wait of a puller.
//
// Both work under the queue's own lock alone once the thread knows the queue (a name is looked
// up under the queue-space lock only the first time a thread uses it).  Ownership moves with the
// element in one host step under that lock: an add hands its new element from the adder to the
// keeper's process as it links it, a pull takes over the keeper's hold as it unlinks it, so an
// element is held by its adder until it is queued, by the keeper's process while it is queued and
// by its puller once pulled, and the keeper thread is never asked to let go of it.
//
// Waiting pullers line up on the queue's pullerTurn, which is taken and passed on only under the
// queue's lock; the one that has the turn waits for an add on elementReady.  The turn holder sets
// elementReady itself, under the queue's lock and only after seeing the queue empty, so that the
// only thing that can change it before the wait begins is an add clearing it: an add is never
// missed and no puller sleeps while elements are queued.
#include <cstring>

#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "queues/queue_lock.h"
#include "queues/queue_names.h"
#include "queues/queue_presence.h"
#include "queues/queue_reserve.h"
#include "queues/queue_space.h"
#include "queues/queue_transfer.h"

namespace zorp {

namespace {

constexpr uint16_t GiveableGettable = ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE;
constexpr uint16_t WaitEndedByReset = 0xFFFF; // the queue space was reset while waiting

// The queue this thread found last by a name that means the same queue to every caller (not
// "SESSION"): it stays that name's queue while its lock keeps its generation (a deletion raises
// it) in the same queue space.
struct FoundQueue {
    char name[NameBufferSize];
    uint32_t epoch, generation;
    ZpSelector lockSegment = 0;
};
thread_local FoundQueue t_lastFound;

// Looks a checked name up under the queue-space lock: 0 and its lock and generation, or 5 / 9 /
// 1000.  The process holds the lock segment from then on.
uint16_t LookUpQueue(const char *checkedName, ZpSelector *lockSegment, uint32_t *generation) {
    LockQueues();
    char target[NameBufferSize];
    TranslateQueueName(checkedName, target);
    ZpFarPtr header = 0, previous = 0;
    const uint16_t code = QueueSpaceWasReset() ? uint16_t{QueueSpaceUnavailable}
                                               : FindQueue(target, &header, &previous);
    if (code == 0) {
        *lockSegment = At<QueueHeader>(header)->lockSegment;
        *generation = At<QueueLock>(ZP_MAKEFAR(*lockSegment, 0))->generation;
        HoldQueueLock(*lockSegment);
    }
    const uint32_t epoch = CurrentQueueEpoch();
    UnlockQueues();
    t_lastFound.lockSegment = 0;
    if (code == 0 && !IsReservedQueueName(checkedName)) {
        std::strcpy(t_lastFound.name, checkedName);
        t_lastFound.epoch = epoch;
        t_lastFound.generation = *generation;
        t_lastFound.lockSegment = *lockSegment;
    }
    return code;
}

// A new element segment held by the adder, with the data and a trailer (its time stamp is set
// when it is linked).
uint16_t MakeElement(const void *data, uint16_t length, ZpSelector *handle) {
    if (DosAllocSeg(static_cast<uint16_t>(length + sizeof(ElementTrailer)), handle, GiveableGettable) != 0)
        return QueueNoMemory;
    unsigned char *segment = At<unsigned char>(ZP_MAKEFAR(*handle, 0));
    if (length != 0) std::memcpy(segment, data, length);
    ElementTrailer trailer{};
    trailer.handle = *handle;
    trailer.length = length;
    std::memcpy(segment + length, &trailer, sizeof trailer);
    return QueueOk;
}

// Stamps the element, hands it to the keeper's process and links it at the end (order 0) or the
// front (order 1), and clears elementReady for the waiting puller (queue's lock held): 0, or 12
// when the keeper's process cannot take it (not linked).  *wake tells whether the puller must be
// woken, which the caller does once it has let go of the lock: woken now, the puller would only
// wait for the lock (on a busy machine, often behind the adder that it preempted).  An adder that
// dies in between leaves the puller asleep until its next look at the keeper (its time slice),
// when it finds elementReady cleared.  The stamp is taken here, under the lock that orders the
// links, so that the stamps of a queue follow its order.
uint16_t LinkElement(QueueHeader &queue, ZpSelector handle, uint16_t length, uint16_t order, uint16_t *wake) {
    const ZpFarPtr element = ZP_MAKEFAR(handle, length);
    ZpDateTime now{};
    DosGetDateTime(&now);
    std::memcpy(At<unsigned char>(element) + offsetof(ElementTrailer, stamp), &now, sizeof now);
    BeginPending(queue, order == 1 ? PendingAddFirst : PendingAddLast, element, 0);
    QueueKillPoint(761);
    if (ZpHostMoveHold(handle, CurrentPid(), KeeperPid()) != 0) {
        EndPending(queue);
        return QueueSystemFailure;
    }
    if (queue.first == 0) {
        queue.first = queue.last = element;
    } else if (order == 1) {
        SetTrailerNext(element, queue.first);
        QueueKillPoint(763);
        queue.first = element;
    } else {
        SetTrailerNext(queue.last, element);
        QueueKillPoint(763);
        queue.last = element;
    }
    ++queue.count;
    QueueKillPoint(765);
    EndPending(queue);
    ZpHostSemClearLater(&queue.elementReady, wake);
    return QueueOk;
}

// Takes the turn when it is free (queue's lock held): true when the turn was free, with the result
// of the take in *rc.  Only a holder of the queue's lock takes or passes the turn, so it cannot
// change between the look and the take, and the puller is recorded as its holder before it takes
// it: whatever step a killed puller died at, its end finds the record and passes the turn on
// (passing on a turn that was still free changes nothing).
bool TakeTurnIfFree(QueueHeader &queue, PresenceRecord &presence, uint16_t *rc) {
    if (DosSemWait(&queue.pullerTurn, 0) != 0) return false;
    presence.flags |= PresenceHoldsTurn;
    *rc = DosSemRequest(&queue.pullerTurn, 0);
    if (*rc != 0) presence.flags &= ~PresenceHoldsTurn;
    QueueKillPoint(781);
    return true;
}

// Waits (queue's lock held on entry and on return) until the queue has an element and this
// puller has its turn: 0, the host's code of a failed wait, or WaitEndedByReset.  `record` is the
// puller's reserved presence record, so that the death of its process lowers `waiters` again.
uint16_t WaitForElement(ZpFarPtr queuePointer, ZpFarPtr record) {
    QueueHeader &queue = *At<QueueHeader>(queuePointer);
    PresenceRecord &presence = *At<PresenceRecord>(record);
    ++queue.waiters;
    presence.header = queuePointer;
    presence.flags = PresenceActive;

    // While another puller has the turn, this one waits until it is passed on (without the
    // queue's lock) and looks again under the lock.
    uint16_t rc = 0;
    while (!TakeTurnIfFree(queue, presence, &rc)) {
        UnlockQueue(queue);
        rc = WaitWhileKeeperLives(&queue.pullerTurn);
        LockQueue(queue);
        if (QueueSpaceWasReset()) return WaitEndedByReset;
        if (rc != 0) break;
    }
    if (rc == 0) {
        while (queue.count == 0) {
            DosSemSet(&queue.elementReady);
            UnlockQueue(queue);
            rc = WaitWhileKeeperLives(&queue.elementReady);
            LockQueue(queue);
            if (QueueSpaceWasReset()) {
                DosSemClear(&queue.pullerTurn); // pass the wake-up on to the next waiting puller
                return WaitEndedByReset;
            }
            if (rc != 0) break;
        }
        DosSemClear(&queue.pullerTurn);
    }
    presence.flags = 0;
    --queue.waiters;
    return rc;
}

// Takes the first element over from the keeper's process and unlinks it (queue's lock held):
// 0, 8 when there is none, or 12 when the hold cannot be taken over (the queue unchanged).
uint16_t TakeFirstElement(QueueHeader &queue, ZpFarPtr *data, uint16_t *length, QueueTimestamp *stamp) {
    const ZpFarPtr element = queue.first;
    if (element == 0) return QueueEmpty;
    const ZpSelector handle = ZP_SELECTOROF(element);
    const ElementTrailer trailer = ReadTrailer(element);
    BeginPending(queue, PendingTake, element, trailer.next);
    QueueKillPoint(771);
    if (ZpHostMoveHold(handle, KeeperPid(), CurrentPid()) != 0) {
        EndPending(queue);
        return QueueSystemFailure;
    }
    queue.first = trailer.next;
    if (queue.first == 0) queue.last = 0;
    QueueKillPoint(773);
    --queue.count;
    EndPending(queue);
    *data = ZP_MAKEFAR(handle, 0);
    *length = trailer.length;
    std::memcpy(stamp, &trailer.stamp, sizeof *stamp);
    return QueueOk;
}

} // namespace

uint16_t LockNamedQueue(const char *checkedName, ZpFarPtr *found) {
    ZpSelector lockSegment = 0;
    uint32_t generation = 0;
    if (t_lastFound.lockSegment != 0 && t_lastFound.epoch == CurrentQueueEpoch() &&
        std::strcmp(t_lastFound.name, checkedName) == 0) {
        lockSegment = t_lastFound.lockSegment;
        generation = t_lastFound.generation;
    } else if (uint16_t code = LookUpQueue(checkedName, &lockSegment, &generation)) {
        return code;
    }
    for (;;) {
        QueueLock &lock = *At<QueueLock>(ZP_MAKEFAR(lockSegment, 0));
        TakeQueueLock(lock);
        if (QueueSpaceWasReset()) {
            ReleaseQueueLock(lock);
            return QueueSpaceUnavailable;
        }
        if (lock.generation == generation) {
            *found = lock.header;
            return QueueOk;
        }
        // Deleted since it was looked up (and perhaps made again under the same name).
        ReleaseQueueLock(lock);
        if (uint16_t code = LookUpQueue(checkedName, &lockSegment, &generation)) return code;
    }
}

} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZPQUEUEADD(const char *name, const void *data, uint16_t dataLength, uint16_t orderFlag) {
    EnsureQueueSpace();
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (QueueState() != QueueSpaceBuilt) return QueueSpaceUnavailable;
    if (orderFlag > 1) return QueueBadOrder;
    if (dataLength > MaxElementData) return QueueDataTooLong;
    if (data == nullptr && dataLength != 0) return QueueBadName; // no bytes to copy: bad argument
    if (!BeginQueueCall()) return QueueSpaceUnavailable;
    // The element is made before the queue's lock is taken, which is held only while it is linked.
    ZpSelector handle = 0;
    uint16_t code = MakeElement(data, dataLength, &handle);
    ZpFarPtr queuePointer = 0;
    if (uint16_t found = LockNamedQueue(checked, &queuePointer)) {
        if (code == 0) DosFreeSeg(handle);
        code = found;
    } else {
        QueueHeader &queue = *At<QueueHeader>(queuePointer);
        uint16_t wake = 0;
        if (code == 0) code = LinkElement(queue, handle, dataLength, orderFlag, &wake);
        UnlockQueue(queue);
        if (wake) ZpHostSemWake(&queue.elementReady);
        if (code == QueueSystemFailure) DosFreeSeg(handle); // not queued: still the adder's alone
    }
    EndQueueCall();
    return code;
}

// The pull of ZPQUEUEPULL and, with a reservation output, of ZPQUEUERESERVE: the element then
// stays the keeper's process's, recorded as reserved by the caller, who gains access to it.
uint16_t zorp::PullElement(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                           uint16_t waitFlag, uint64_t *reservation) {
    EnsureQueueSpace();
    if (waitFlag > 1) return QueueBadWaitFlag;
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (QueueState() != QueueSpaceBuilt) return QueueSpaceUnavailable;
    if (data == nullptr || dataLength == nullptr || timeStamp == nullptr) return QueueBadName;
    if (!BeginQueueCall()) return QueueSpaceUnavailable;

    ZpFarPtr record = 0; // the presence record of a wait, reserved before the puller counts itself
    ZpFarPtr spare = 0;  // a reservation record made for a reserving pull
    uint16_t code = QueueOk;
    for (;;) {
        ZpFarPtr queuePointer = 0;
        if ((code = LockNamedQueue(checked, &queuePointer)) != 0) break;
        QueueHeader &queue = *At<QueueHeader>(queuePointer);
        ReturnOrphanedReservations(queue);
        if (queue.count == 0 && waitFlag == 0) code = QueueEmpty;
        // A waiting pull joins the pullers already waiting, even when elements are there; a pull
        // without waiting takes the first element at once (it never blocks).
        if (code == 0 && waitFlag == 1 && (queue.count == 0 || queue.waiters != 0)) {
            if (record == 0 && (record = IdleWaitRecord()) == 0) {
                // A new record needs the queue-space lock: let go of the queue's lock, make one
                // and look again.  Without room, the pull changes nothing.
                UnlockQueue(queue);
                if ((record = NewWaitRecord()) == 0) {
                    code = QueueNoMemory;
                    break;
                }
                continue;
            }
            code = WaitForElement(queuePointer, record);
            if (code == WaitEndedByReset) {
                UnlockQueue(queue);
                record = 0; // it belonged to the old queue space
                spare = 0;
                code = QueueSystemFailure;
                break;
            }
            if (code == 0) ReturnOrphanedReservations(queue);
        }
        if (code == 0 && reservation != nullptr) {
            bool spareUsed = false, needRecord = false;
            code = ReserveFirstElement(queue, spare, &spareUsed, &needRecord, data, dataLength, timeStamp, reservation);
            if (spareUsed) spare = 0;
            if (needRecord) {
                // As for the wait record: made under the queue-space lock, then the queue again.
                UnlockQueue(queue);
                if ((spare = NewReservationRecord()) == 0) {
                    code = QueueNoMemory;
                    break;
                }
                continue;
            }
        } else if (code == 0) {
            ForgetReturnedReservation(queue);
            code = TakeFirstElement(queue, data, dataLength, timeStamp);
        }
        UnlockQueue(queue);
        break;
    }
    if (record != 0) ReturnWaitRecord(record);
    if (spare != 0) ReleaseReservationRecord(spare);
    EndQueueCall();
    return code;
}

extern "C" uint16_t ZPQUEUEPULL(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                                uint16_t waitFlag) {
    return PullElement(name, data, dataLength, timeStamp, waitFlag, nullptr);
}
