// ZPQUEUEADD and ZPQUEUEPULL: elements in and out of a queue, and the wait of a puller.
//
// Waiting pullers line up on the queue's pullerTurn; the one that has the turn waits for an add
// on elementReady.  The turn holder sets elementReady itself, under the queue lock and only after
// seeing the queue empty, so that the only thing that can change it before the wait begins is an
// add clearing it: an add is never missed and no puller sleeps while elements are queued.
#include <cstring>
#include <unordered_map>

#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

constexpr uint16_t GiveableGettable = ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE;
constexpr uint16_t WaitEndedByReset = 0xFFFF; // the queue space was reset while waiting

// Threads of this process waiting on a queue, per queue segment (changed under the queue lock):
// after a reset the last of them gives up the process's access to the old segment.
std::unordered_map<ZpSelector, int> waitingThreads;

ElementTrailer ReadTrailer(ZpFarPtr element) {
    ElementTrailer trailer;
    std::memcpy(&trailer, At<unsigned char>(element), sizeof trailer);
    return trailer;
}

void SetTrailerNext(ZpFarPtr element, ZpFarPtr next) {
    std::memcpy(At<unsigned char>(element) + offsetof(ElementTrailer, next), &next, sizeof next);
}

// The queue this thread found last by a name that means the same queue to every caller (not
// "SESSION"): it stays that name's queue until a queue is deleted or the queue space is reset.
struct FoundQueue {
    char name[NameBufferSize];
    uint32_t epoch, deletions;
    ZpFarPtr header = 0;
};
thread_local FoundQueue lastFound;

// Finds the queue a checked name leads to (queue lock held): 0 and its header, or 5 / 9.
uint16_t LocateQueue(const char *checkedName, ZpFarPtr *header) {
    const SharedData &data = Shared();
    if (lastFound.header != 0 && lastFound.epoch == data.queueEpoch && lastFound.deletions == data.queueDeletions &&
        std::strcmp(lastFound.name, checkedName) == 0) {
        *header = lastFound.header;
        return QueueOk;
    }
    char target[NameBufferSize];
    TranslateQueueName(checkedName, target);
    ZpFarPtr previous = 0;
    const uint16_t code = FindQueue(target, header, &previous);
    lastFound.header = 0;
    if (code == 0 && !IsReservedQueueName(checkedName)) {
        std::strcpy(lastFound.name, checkedName);
        lastFound.epoch = data.queueEpoch;
        lastFound.deletions = data.queueDeletions;
        lastFound.header = *header;
    }
    return code;
}

// A new element segment held by the keeper's process (and, until the add ends, the adder).
uint16_t NewElementSegment(uint16_t length, ZpSelector *handle) {
    ZpSelector selector = 0;
    if (DosAllocSeg(static_cast<uint16_t>(length + sizeof(ElementTrailer)), &selector, GiveableGettable) != 0)
        return QueueNoMemory;
    if (DosGiveSeg(selector, KeeperPid(), handle) != 0) {
        DosFreeSeg(selector);
        return QueueSystemFailure;
    }
    return QueueOk;
}

// Copies the data into a new element segment and stamps it (outside the queue lock: the lock is
// held only while the queue's links change).
uint16_t MakeElement(const void *data, uint16_t length, ZpSelector *handle) {
    if (uint16_t code = NewElementSegment(length, handle)) return code;
    unsigned char *segment = At<unsigned char>(ZP_MAKEFAR(*handle, 0));
    if (length != 0) std::memcpy(segment, data, length);
    ElementTrailer trailer{};
    trailer.handle = *handle;
    trailer.length = length;
    ZpDateTime now{};
    DosGetDateTime(&now);
    std::memcpy(&trailer.stamp, &now, sizeof trailer.stamp);
    std::memcpy(segment + length, &trailer, sizeof trailer);
    return QueueOk;
}

// Links the element at the end (order 0) or the front (order 1) and wakes the waiting puller:
// 0, or 12 when the last element cannot be reached (not linked) or let go again (linked).
uint16_t LinkElement(QueueHeader &queue, ZpSelector handle, uint16_t length, uint16_t order, bool *linked) {
    const ZpFarPtr element = ZP_MAKEFAR(handle, length);
    uint16_t code = QueueOk;
    *linked = true;
    if (queue.first == 0) {
        queue.first = queue.last = element;
    } else if (order == 1) {
        SetTrailerNext(element, queue.first);
        queue.first = element;
    } else if (DosGetSeg(ZP_SELECTOROF(queue.last)) != 0) {
        code = QueueSystemFailure;
        *linked = false;
    } else {
        const ZpSelector lastHandle = ZP_SELECTOROF(queue.last);
        SetTrailerNext(queue.last, element);
        queue.last = element;
        if (DosFreeSeg(lastHandle) != 0) code = QueueSystemFailure;
    }
    // The count follows the chain: a linked element is counted even when giving up the access to
    // its predecessor failed.
    if (*linked) ++queue.count;
    DosSemClear(&queue.elementReady);
    return code;
}

// Waits (queue lock held on entry and on return) until the queue has an element and this puller
// has its turn: 0, the host's code of a failed wait, or WaitEndedByReset.
uint16_t WaitForElement(ZpFarPtr queuePointer, uint32_t epoch) {
    QueueHeader &queue = *At<QueueHeader>(queuePointer);
    const ZpSelector segment = ZP_SELECTOROF(queuePointer);
    ++queue.waiters;
    ++waitingThreads[segment];
    const ZpFarPtr presence = AddPresence(PresenceWaiting, queuePointer);
    auto resetSeen = [&] {
        if (Shared().queueEpoch == epoch) return false;
        DosSemClear(&queue.pullerTurn); // pass the wake-up on to the next waiting puller
        return true;
    };

    UnlockQueues();
    uint16_t rc = DosSemRequest(&queue.pullerTurn, -1);
    LockQueues();
    if (resetSeen()) return WaitEndedByReset;
    if (rc == 0) {
        if (presence != 0) At<PresenceRecord>(presence)->flags |= PresenceHoldsTurn;
        while (queue.count == 0) {
            DosSemSet(&queue.elementReady);
            UnlockQueues();
            rc = DosSemWait(&queue.elementReady, -1);
            LockQueues();
            if (resetSeen()) return WaitEndedByReset;
            if (rc != 0) break;
        }
        DosSemClear(&queue.pullerTurn);
    }
    RemovePresence(PresenceWaiting);
    --queue.waiters;
    --waitingThreads[segment];
    return rc;
}

// After a reset: the lock is let go, and the last waiting thread of this process gives up the
// access to the old queue segment.
void LeaveAfterReset(ZpSelector oldSegment) {
    const bool last = --waitingThreads[oldSegment] == 0;
    if (last) waitingThreads.erase(oldSegment);
    UnlockQueues();
    if (last) DosFreeSeg(oldSegment);
}

uint16_t TakeFirstElement(QueueHeader &queue, ZpFarPtr *data, uint16_t *length, QueueTimestamp *stamp) {
    const ZpFarPtr element = queue.first;
    if (element == 0) return QueueEmpty;
    const ZpSelector handle = ZP_SELECTOROF(element);
    if (DosGetSeg(handle) != 0) return QueueSystemFailure;
    const ElementTrailer trailer = ReadTrailer(element);
    queue.first = trailer.next;
    if (queue.first == 0) queue.last = 0;
    --queue.count;
    *data = ZP_MAKEFAR(handle, 0);
    *length = trailer.length;
    std::memcpy(stamp, &trailer.stamp, sizeof *stamp);
    return QueueOk;
}

} // namespace

} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZPQUEUEADD(const char *name, const void *data, uint16_t dataLength, uint16_t orderFlag) {
    EnsureQueueSpace();
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (QueueState() != 1) return QueueSpaceUnavailable;
    if (orderFlag > 1) return QueueBadOrder;
    if (dataLength > MaxElementData) return QueueDataTooLong;
    if (data == nullptr && dataLength != 0) return QueueBadName; // no bytes to copy: bad argument
    ZpSelector handle = 0;
    const uint16_t made = MakeElement(data, dataLength, &handle);
    bool linked = false;
    uint16_t code = QueueSpaceUnavailable;
    if (QueueEnter()) {
        ZpFarPtr queue = 0;
        code = LocateQueue(checked, &queue);
        if (code == 0) code = made;
        if (code == 0) code = LinkElement(*At<QueueHeader>(queue), handle, dataLength, orderFlag, &linked);
        QueueLeave();
    }
    if (made != 0) return code;
    DosFreeSeg(handle); // the adder's own hold; a queued element is the keeper's process's alone
    if (!linked) KeeperRequest(handle, 0); // not queued: the keeper's process lets go of it too
    return code;
}

// The pull of ZPQUEUEPULL, and with a reservation output the reserving pull: the element stays
// held by the keeper's process and is recorded as reserved by the caller.
uint16_t zorp::PullElement(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                           uint16_t waitFlag, uint64_t *reservation) {
    EnsureQueueSpace();
    if (waitFlag > 1) return QueueBadWaitFlag;
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (QueueState() != 1) return QueueSpaceUnavailable;
    if (data == nullptr || dataLength == nullptr || timeStamp == nullptr) return QueueBadName;
    if (!QueueEnter()) return QueueSpaceUnavailable;

    const uint32_t epoch = Shared().queueEpoch;
    const ZpSelector segment = Shared().queueSegment;
    ZpFarPtr queuePointer = 0, record = 0;
    uint16_t code = LocateQueue(checked, &queuePointer);
    QueueHeader *queue = code == 0 ? At<QueueHeader>(queuePointer) : nullptr;
    if (code == 0) ReturnOrphanedReservations(queuePointer);
    if (code == 0 && queue->count == 0 && waitFlag == 0) code = QueueEmpty;
    if (code == 0 && reservation != nullptr) code = NewReservation(&record);
    // A waiting pull joins the pullers already waiting, even when elements are there; a pull
    // without waiting takes the first element at once (it never blocks).
    if (code == 0 && waitFlag == 1 && (queue->count == 0 || queue->waiters != 0)) {
        code = WaitForElement(queuePointer, epoch);
        if (code == WaitEndedByReset) {
            LeaveAfterReset(segment);
            return QueueSystemFailure;
        }
        if (code == 0) ReturnOrphanedReservations(queuePointer);
    }
    const ZpFarPtr element = code == 0 ? queue->first : 0;
    if (code == 0) code = TakeFirstElement(*queue, data, dataLength, timeStamp);
    if (code == 0 && reservation != nullptr) *reservation = BindReservation(record, queuePointer, element);
    else if (record != 0) DiscardReservation(record);
    if (code == 0 && reservation == nullptr) ForgetReturnedReservation(element);
    QueueLeave();
    // The element is the caller's now; the keeper's process is asked to let go of it (after the
    // lock, which is held only while the links change).  A reserved element stays the keeper's.
    if (code == 0 && reservation == nullptr && KeeperRequest(ZP_SELECTOROF(*data), 0) != 1) code = QueueSystemFailure;
    return code;
}

extern "C" uint16_t ZPQUEUEPULL(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                                uint16_t waitFlag) {
    return PullElement(name, data, dataLength, timeStamp, waitFlag, nullptr);
}
