// ZPQUEUERESERVE and ZPQUEUEACKNOWLEDGE: a pull that hands the element's data over but leaves the
// element held by the keeper's process until the caller acknowledges it, so that an element whose
// puller dies before it has finished with it is not lost: it goes back to its queue's front.
//
// Each queue keeps its reservation records in a list of its own (QueueLock::reservations),
// changed under the queue's lock.  A record is in one of three states:
// - reserved (an element and its reserving process): the element is out of the queue, held by
//   the keeper's process, and the reserver has access to it;
// - returned (an element, process 0): the element is in the queue again after its reserver died,
//   and keeps its ID for its next reservation; the pull that takes it frees the record;
// - free (no element): ready for the queue's next reservation.
// Records are made under the queue-space lock when a queue has no free one, and freed only with
// their queue.  The elements of a process that died go back to the front of their queue at once in
// the first pull that finds the process dead (so that no pull sees the queue without them), or in
// the process's exit routines (ReturnReservationsOf), whichever comes first.
//
// Every step keeps the queue consistent if its process dies in the middle: a reserving take is a
// pending change of the queue's lock (PendingReserve), undone by the next holder; a record is made
// a returned one for the front element before that take begins; an acknowledgement moves the
// keeper's hold to the caller before it frees the record, and a returned element is first given
// back to the keeper's process (from a reserver that may have died after that move).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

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

ReservationRecord &RecordAt(ZpFarPtr record) { return *At<ReservationRecord>(record); }
ZpFarPtr &ReservationsOf(QueueHeader &queue) { return LockOf(queue).reservations; }

// A fresh ID.  The first of an instance starts at a random point, so that the IDs of two
// instances, or of one instance before and after a reset, do not meet.
uint64_t NextReservationId() {
    std::atomic_ref<uint64_t> serial(Shared().reservationSerial);
    uint64_t current = serial.load(std::memory_order_relaxed);
    if (current == 0) {
        std::random_device random;
        const uint64_t start = (static_cast<uint64_t>(random()) << 32 | random()) >> 1;
        serial.compare_exchange_strong(current, start, std::memory_order_relaxed);
    }
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool ElementLive(ZpFarPtr element) { return ZpFarToPointer(ZP_MAKEFAR(ZP_SELECTOROF(element), 0)) != nullptr; }

// The keeper's process holds the element of a reserver that died (taking over the reserver's
// hold if the reserver had begun to acknowledge): false when the element is gone.
bool KeeperKeeps(ZpFarPtr element, uint16_t pid) {
    const uint16_t rc = ZpHostMoveHold(ZP_SELECTOROF(element), pid, KeeperPid());
    return rc == 0 || (rc == ZP_ERROR_ACCESS_DENIED && ElementLive(element));
}

void ReturnToFront(QueueHeader &queue, ReservationRecord &r) {
    if (!KeeperKeeps(r.element, r.pid)) {
        r = ReservationRecord{r.next, 0, 0, {}, 0};
        return;
    }
    BeginPending(queue, PendingAddFirst, r.element, 0);
    r.pid = 0;
    SetTrailerNext(r.element, queue.first);
    if (queue.first == 0) queue.last = r.element;
    queue.first = r.element;
    ++queue.count;
    EndPending(queue);
    DosSemClear(&queue.elementReady);
}

// Returns the reserved elements that `dead` picks: newest first, each to the front, so that the
// oldest ends up first and a process's elements keep their order.
template <typename Dead>
void ReturnReserved(QueueHeader &queue, Dead dead) {
    std::vector<ReservationRecord *> picked;
    for (ZpFarPtr record = ReservationsOf(queue); record != 0; record = RecordAt(record).next) {
        ReservationRecord &r = RecordAt(record);
        if (r.element != 0 && r.pid != 0 && dead(r.pid)) picked.push_back(&r);
    }
    std::sort(picked.begin(), picked.end(), [](auto *a, auto *b) { return a->id > b->id; });
    for (ReservationRecord *r : picked) ReturnToFront(queue, *r);
}

} // namespace

ZpFarPtr NewReservationRecord() {
    LockQueues();
    uint16_t offset = 0;
    ZpFarPtr record = 0;
    if (!QueueSpaceWasReset() && QueueSpaceAlloc(sizeof(ReservationRecord), &offset) == 0) {
        record = QueueSpacePointer(offset);
        std::memset(&RecordAt(record), 0, sizeof(ReservationRecord));
    }
    UnlockQueues();
    return record;
}

void ReleaseReservationRecord(ZpFarPtr record) {
    LockQueues();
    if (!QueueSpaceWasReset()) QueueSpaceFree(record, sizeof(ReservationRecord));
    UnlockQueues();
}

uint16_t ReserveFirstElement(QueueHeader &queue, ZpFarPtr spare, bool *spareUsed, bool *needRecord, ZpFarPtr *data,
                             uint16_t *length, QueueTimestamp *stamp, uint64_t *id) {
    const ZpFarPtr element = queue.first;
    if (element == 0) return QueueEmpty;
    ZpFarPtr returned = 0, free = 0;
    for (ZpFarPtr record = ReservationsOf(queue); record != 0 && returned == 0; record = RecordAt(record).next) {
        const ReservationRecord &r = RecordAt(record);
        if (r.element == element && r.pid == 0) returned = record;
        if (r.element == 0 && free == 0) free = record;
    }
    ZpFarPtr use = returned != 0 ? returned : free != 0 ? free : spare;
    if (use == 0) {
        *needRecord = true;
        return QueueOk;
    }
    if (use == spare) {
        RecordAt(spare).next = ReservationsOf(queue);
        ReservationsOf(queue) = spare;
        *spareUsed = true;
    }
    const ZpSelector handle = ZP_SELECTOROF(element);
    if (DosGetSeg(handle) != 0) return QueueSystemFailure;
    ReservationRecord &r = RecordAt(use);
    if (use != returned) {
        // A returned record for the front element: consistent before the take begins.
        r.id = NextReservationId();
        r.pid = 0;
        r.element = element;
    }
    const ElementTrailer trailer = ReadTrailer(element);
    BeginPending(queue, PendingReserve, element, use);
    queue.first = trailer.next;
    if (queue.first == 0) queue.last = 0;
    --queue.count;
    r.pid = CurrentPid();
    EndPending(queue);
    *data = ZP_MAKEFAR(handle, 0);
    *length = trailer.length;
    std::memcpy(stamp, &trailer.stamp, sizeof *stamp);
    *id = r.id;
    return QueueOk;
}

void ForgetReturnedReservation(QueueHeader &queue) {
    for (ZpFarPtr record = ReservationsOf(queue); record != 0; record = RecordAt(record).next) {
        ReservationRecord &r = RecordAt(record);
        if (r.pid == 0 && r.element != 0 && r.element == queue.first) r.element = 0;
    }
}

void ForgetReturnedReservations(QueueHeader &queue) {
    for (ZpFarPtr record = ReservationsOf(queue); record != 0; record = RecordAt(record).next)
        if (RecordAt(record).pid == 0) RecordAt(record).element = 0;
}

void ReturnOrphanedReservations(QueueHeader &queue) {
    if (ReservationsOf(queue) == 0) return;
    uint16_t livePid = 0, deadPid = 0; // the host's last answers, for the runs of one process
    ReturnReserved(queue, [&](uint16_t pid) {
        if (pid == livePid) return false;
        if (pid == deadPid) return true;
        if (ZpHostProcessAlive(pid)) {
            livePid = pid;
            return false;
        }
        deadPid = pid;
        return true;
    });
}

void UndoReserve(QueueLock &lock) { RecordAt(lock.pendingNext).pid = 0; }

void ReturnReservationsOf(uint16_t pid) {
    ForEachQueue([pid](QueueHeader &queue) {
        QueueLock *lock = LiveLockOf(queue);
        if (lock == nullptr || std::atomic_ref<ZpFarPtr>(lock->reservations).load(std::memory_order_acquire) == 0)
            return;
        LockQueue(queue);
        ReturnReserved(queue, [pid](uint16_t owner) { return owner == pid; });
        UnlockQueue(queue);
    });
}

uint16_t DropQueueReservations(QueueHeader &queue, uint16_t keeperQueue) {
    uint16_t code = QueueOk;
    // The list's head moves on before each record is freed, so that a deletion finished by the
    // next holder of the queue-space lock goes on from where its maker died.
    for (ZpFarPtr record = ReservationsOf(queue); record != 0; record = ReservationsOf(queue)) {
        const ReservationRecord r = RecordAt(record);
        // A reserved element is let go by the keeper's process; its reserver keeps its own access.
        if (r.element != 0 && r.pid != 0 && ZpHostMoveHold(ZP_SELECTOROF(r.element), KeeperPid(), r.pid) != 0 &&
            WriteKeeperQueue(keeperQueue, ZP_SELECTOROF(r.element), 0) == 0)
            code = QueueSystemFailure;
        ReservationsOf(queue) = r.next;
        QueueSpaceFree(record, sizeof(ReservationRecord));
    }
    return code;
}

} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZPQUEUERESERVE(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                                   uint16_t waitFlag, uint64_t *reservation) {
    if (reservation == nullptr) return waitFlag > 1 ? QueueBadWaitFlag : QueueBadName;
    return PullElement(name, data, dataLength, timeStamp, waitFlag, reservation);
}

extern "C" uint16_t ZPQUEUEACKNOWLEDGE(const char *name, uint64_t reservation, uint16_t keepFlag) {
    if (keepFlag > 1) return QueueBadWaitFlag;
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (QueueState() != QueueSpaceBuilt || !BeginQueueCall()) return QueueSpaceUnavailable;
    ZpFarPtr queuePointer = 0;
    ZpSelector handle = 0;
    uint16_t code = LockNamedQueue(checked, &queuePointer);
    if (code == 0) {
        QueueHeader &queue = *At<QueueHeader>(queuePointer);
        const uint16_t pid = CurrentPid();
        code = QueueNotRegistered;
        for (ZpFarPtr record = ReservationsOf(queue); record != 0; record = RecordAt(record).next) {
            ReservationRecord &r = RecordAt(record);
            if (r.element == 0 || r.pid != pid || r.id != reservation) continue;
            handle = ZP_SELECTOROF(r.element);
            // The caller holds the element alone from here on; then the record is free.
            code = ZpHostMoveHold(handle, KeeperPid(), pid) == 0 ? uint16_t{QueueOk} : uint16_t{QueueSystemFailure};
            if (code == 0) {
                r.element = 0;
                r.pid = 0;
            }
            break;
        }
        UnlockQueue(queue);
    }
    EndQueueCall();
    if (code == 0 && keepFlag == 0 && DosFreeSeg(handle) != 0) code = QueueSystemFailure;
    return code;
}
