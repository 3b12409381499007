// ZPQUEUERESERVE and ZPQUEUEACKNOWLEDGE: a pull that hands a copy of the element over but keeps
// its record in the element store until the caller acknowledges it, so that an element whose
// puller dies before it has finished with it is not lost: it goes back to its queue's front.
//
// A reserved record (RecordReserved by its reserver) is on its queue's reserved list
// (QueueLock::reservations, newest first), changed under the queue's lock; it names the segment
// of the reserver's copy and keeps its reservation ID, also when it goes back to its queue, so
// that the element has the same ID when it is reserved again.  Its room in the store is the
// record itself: an acknowledgement frees it at once, a returned one when it is taken again.
// The elements of a process that died go back to the front of their queue at once in the first
// pull that finds the process dead (so that no pull sees the queue without them), or in the
// process's exit routines (ReturnReservationsOf), whichever comes first.
//
// Every step is a pending change of the queue's lock: a reserving take is undone by the next
// holder, a record given back to the front or taken off the list for its acknowledgement is
// finished (queue_lock.cpp).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "core/shared_data.h"
#include "queues/element_store.h"
#include "queues/queue_lock.h"
#include "queues/queue_names.h"
#include "queues/queue_presence.h"
#include "queues/queue_reserve.h"
#include "queues/queue_space.h"
#include "queues/queue_transfer.h"

namespace zorp {

namespace {

constexpr uint16_t KeepNone = 0, KeepCopy = 1, GiveBack = 2;

RecordRef &ReservationsOf(QueueHeader &queue) { return LockOf(queue).reservations; }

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

// A reserved record goes back to the queue's front (queue's lock held).
void ReturnToFront(QueueHeader &queue, RecordRef record) {
    BeginPending(queue, PendingReturnFront, record, 0);
    UnlinkReserved(LockOf(queue), record);
    QueueKillPoint(785);
    LinkRecord(queue, record, true);
    EndPending(queue);
    DosSemClear(&queue.elementReady);
}

// Returns the reserved records that `dead` picks by their reserver: newest first, each to the
// front, so that the oldest ends up first and a process's elements keep their order.
template <typename Dead>
void ReturnReserved(QueueHeader &queue, Dead dead) {
    std::vector<std::pair<uint64_t, RecordRef>> picked;
    for (RecordRef record = ReservationsOf(queue); record != 0; record = RecordAt(record).next)
        if (dead(uint16_t(RecordAt(record).state & 0xFFFF))) picked.emplace_back(RecordAt(record).reservation, record);
    std::sort(picked.begin(), picked.end(), [](auto &a, auto &b) { return a.first > b.first; });
    for (auto &[id, record] : picked) ReturnToFront(queue, record);
}

} // namespace

void UnlinkReserved(QueueLock &lock, RecordRef record) {
    for (RecordRef *link = &lock.reservations; *link != 0; link = &RecordAt(*link).next)
        if (*link == record) {
            *link = RecordAt(record).next;
            return;
        }
}

uint16_t ReserveFirstElement(QueueHeader &queue, ZpFarPtr *data, uint16_t *length, QueueTimestamp *stamp,
                             uint64_t *id) {
    RecordRef record = 0;
    if (uint16_t code = UnlinkFirst(queue, PendingReserve, data, length, stamp, &record)) return code;
    ElementRecord &r = RecordAt(record);
    QueueLock &lock = LockOf(queue);
    if (r.reservation == 0) r.reservation = NextReservationId();
    r.copy = ZP_SELECTOROF(*data);
    r.state = RecordState(RecordReserved, CurrentPid());
    r.next = lock.reservations;
    QueueKillPoint(782);
    lock.reservations = record;
    EndPending(queue);
    *id = r.reservation;
    return QueueOk;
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

void ReturnReservationsOf(uint16_t pid) {
    ForEachQueue([pid](QueueHeader &queue) {
        QueueLock *lock = LiveLockOf(queue);
        if (lock == nullptr || std::atomic_ref<uint32_t>(lock->reservations).load(std::memory_order_acquire) == 0)
            return;
        LockQueue(queue);
        ReturnReserved(queue, [pid](uint16_t owner) { return owner == pid; });
        UnlockQueue(queue);
    });
}

void DropQueueReservations(QueueHeader &queue) {
    // The list's head moves on past each record before it is freed, so that a deletion finished
    // by the next holder of the queue-space lock goes on from where its maker died.
    for (RecordRef record; (record = ReservationsOf(queue)) != 0;) {
        HoldRecord(record);
        RecordAt(record).state = RecordState(RecordHeld, CurrentPid());
        ReservationsOf(queue) = RecordAt(record).next;
        FreeRecord(record);
    }
}

} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZPQUEUERESERVE(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                                   uint16_t waitFlag, uint64_t *reservation) {
    if (reservation == nullptr) return waitFlag > 1 ? QueueBadWaitFlag : QueueBadName;
    return PullElement(name, data, dataLength, timeStamp, waitFlag, reservation, -1);
}

extern "C" uint16_t ZPQUEUEACKNOWLEDGE(const char *name, uint64_t reservation, uint16_t keepFlag) {
    if (keepFlag > GiveBack) return QueueBadWaitFlag;
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (QueueState() != QueueSpaceBuilt || !BeginQueueCall()) return QueueSpaceUnavailable;
    ZpFarPtr queuePointer = 0;
    ZpSelector copy = 0;
    RecordRef acknowledged = 0;
    uint16_t code = LockNamedQueue(checked, &queuePointer);
    if (code == 0) {
        QueueHeader &queue = *At<QueueHeader>(queuePointer);
        const uint32_t mine = RecordState(RecordReserved, CurrentPid());
        code = QueueNotRegistered;
        for (RecordRef record = ReservationsOf(queue); record != 0; record = RecordAt(record).next) {
            ElementRecord &r = RecordAt(record);
            if (r.state != mine || r.reservation != reservation) continue;
            copy = r.copy;
            if (keepFlag == GiveBack) {
                ReturnToFront(queue, record);
            } else {
                HoldRecord(record);
                BeginPending(queue, PendingAcknowledge, record, 0);
                UnlinkReserved(LockOf(queue), record);
                QueueKillPoint(786);
                r.state = RecordState(RecordHeld, CurrentPid());
                EndPending(queue);
                acknowledged = record;
            }
            code = QueueOk;
            break;
        }
        UnlockQueue(queue);
    }
    if (acknowledged != 0) FreeRecord(acknowledged);
    EndQueueCall();
    if (code == 0 && (keepFlag == KeepNone || keepFlag == GiveBack) && DosFreeSeg(copy) != 0) code = QueueSystemFailure;
    return code;
}
