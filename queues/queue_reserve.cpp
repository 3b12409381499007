// ZPQUEUERESERVE and ZPQUEUEACKNOWLEDGE: a pull that hands the element's data over but leaves the
// element held by the keeper's process until the caller acknowledges it, so that an element whose
// puller dies before it has finished with it is not lost: it goes back to its queue's front.
//
// Every reserved element has a ReservationRecord in the list headed by reservationHead (newest
// first), changed under the queue lock.  When the reserving process dies, its elements return to
// their queues: at once in the first pull that finds the process dead (so that no pull sees the
// queue without them), or in ReservationCleanup, its exit routine, whichever comes first.  A
// returned element keeps its record (owner 0) while it is queued, so that its next reservation
// gives the same ID; the pull or the deletion that takes it out of the queue drops the record.
#include <cstring>
#include <random>

#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

ExitRoutineRegistration reservationCleanup{ReservationCleanup};

ReservationRecord &RecordAt(ZpFarPtr record) { return *At<ReservationRecord>(record); }

// A fresh ID: the first of an instance starts at a random point, so that IDs of two instances,
// or of one instance before and after a restart, do not meet.
uint64_t NextReservationId() {
    uint64_t &serial = Shared().reservationSerial;
    if (serial == 0) {
        std::random_device random;
        serial = (static_cast<uint64_t>(random()) << 32 | random()) >> 1;
    }
    return ++serial;
}

// Walks the list, unlinking (and freeing) the records for which `drop` says so.
template <typename Visit>
void WalkReservations(Visit visit) {
    ZpFarPtr previous = 0;
    for (ZpFarPtr record = Shared().reservationHead; record != 0;) {
        const ZpFarPtr next = RecordAt(record).next;
        if (visit(RecordAt(record))) {
            if (previous == 0)
                Shared().reservationHead = next;
            else
                RecordAt(previous).next = next;
            QueueSpaceFree(record, sizeof(ReservationRecord));
        } else {
            previous = record;
        }
        record = next;
    }
}

// The element goes back to the front of its queue; walking from the newest record to the oldest,
// the oldest ends up first, so a process's elements keep their order.
void ReturnToFront(ReservationRecord &reservation) {
    QueueHeader &queue = *At<QueueHeader>(reservation.queue);
    // The keeper's process holds the element, so its segment is live: writing its trailer needs no
    // access of the caller's own (the caller may be the keeper's process, whose hold must stay).
    std::memcpy(At<unsigned char>(reservation.element) + offsetof(ElementTrailer, next), &queue.first,
                sizeof queue.first);
    queue.first = reservation.element;
    if (queue.last == 0) queue.last = reservation.element;
    ++queue.count;
    reservation.pid = 0;
    DosSemClear(&queue.elementReady);
}

} // namespace

uint16_t NewReservation(ZpFarPtr *record) {
    uint16_t offset = 0;
    if (QueueSpaceAlloc(sizeof(ReservationRecord), &offset) != 0) return QueueNoMemory;
    *record = QueueSpacePointer(offset);
    std::memset(&RecordAt(*record), 0, sizeof(ReservationRecord));
    return QueueOk;
}

void DiscardReservation(ZpFarPtr record) { QueueSpaceFree(record, sizeof(ReservationRecord)); }

uint64_t BindReservation(ZpFarPtr record, ZpFarPtr queue, ZpFarPtr element) {
    const uint16_t pid = CurrentPid();
    AddExitRoutineOnce(reservationCleanup, pid);
    for (ZpFarPtr returned = Shared().reservationHead; returned != 0; returned = RecordAt(returned).next) {
        ReservationRecord &reservation = RecordAt(returned);
        if (reservation.pid == 0 && reservation.element == element && reservation.queue == queue) {
            reservation.pid = pid;
            DiscardReservation(record);
            return reservation.id;
        }
    }
    ReservationRecord &reservation = RecordAt(record);
    reservation.queue = queue;
    reservation.element = element;
    reservation.pid = pid;
    reservation.id = NextReservationId();
    reservation.next = Shared().reservationHead;
    Shared().reservationHead = record;
    return reservation.id;
}

void ForgetReturnedReservation(ZpFarPtr element) {
    if (Shared().reservationHead == 0) return;
    WalkReservations([&](const ReservationRecord &r) { return r.pid == 0 && r.element == element; });
}

void ReturnOrphanedReservations(ZpFarPtr queue) {
    if (Shared().reservationHead == 0) return;
    uint16_t deadPid = 0, livePid = 0; // the last answers of the host, for runs of one process
    WalkReservations([&](ReservationRecord &r) {
        if (r.pid == 0 || r.queue != queue || r.pid == livePid) return false;
        if (r.pid != deadPid) {
            if (ZpHostProcessLive(r.pid)) {
                livePid = r.pid;
                return false;
            }
            deadPid = r.pid;
        }
        ReturnToFront(r);
        return false;
    });
}

uint16_t DropQueueReservations(ZpFarPtr queue, uint16_t keeperQueue, bool releaseReserved) {
    uint16_t code = QueueOk;
    WalkReservations([&](const ReservationRecord &r) {
        if (r.queue != queue || (r.pid != 0 && !releaseReserved)) return false;
        // A reserved element is the keeper's to let go of; its reserver keeps its own access.
        if (r.pid != 0 && WriteKeeperQueue(keeperQueue, ZP_SELECTOROF(r.element), 0) == 0) code = QueueSystemFailure;
        return true;
    });
    return code;
}

} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZPQUEUERESERVE(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                                   uint16_t waitFlag, uint64_t *reservation) {
    if (reservation == nullptr) return waitFlag > 1 ? QueueBadWaitFlag : QueueBadName;
    return PullElement(name, data, dataLength, timeStamp, waitFlag, reservation);
}

extern "C" uint16_t ZPQUEUEACKNOWLEDGE(uint64_t reservation, uint16_t keepFlag) {
    if (keepFlag > 1) return QueueBadWaitFlag;
    if (QueueState() != 1 || !QueueEnter()) return QueueSpaceUnavailable;
    const uint16_t pid = CurrentPid();
    ZpFarPtr element = 0;
    WalkReservations([&](const ReservationRecord &r) {
        if (element != 0 || r.pid != pid || r.id != reservation) return false;
        element = r.element;
        return true;
    });
    QueueLeave();
    if (element == 0) return QueueNotRegistered;
    const ZpSelector handle = ZP_SELECTOROF(element);
    uint16_t code = QueueOk;
    if (keepFlag == 0 && DosFreeSeg(handle) != 0) code = QueueSystemFailure;
    if (KeeperRequest(handle, 0) != 1) code = QueueSystemFailure;
    return code;
}

extern "C" void ReservationCleanup(uint16_t) {
    const uint16_t pid = CurrentPid();
    LockQueues();
    if (QueueState() == 1)
        WalkReservations([&](ReservationRecord &r) {
            if (r.pid == pid) ReturnToFront(r);
            return false;
        });
    UnlockQueues();
    DosExitList(ZP_EXLST_EXIT, nullptr);
}
