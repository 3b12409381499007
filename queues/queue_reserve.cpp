// ZPQUEUERESERVE and ZPQUEUEACKNOWLEDGE: a pull that hands a copy of the element over but keeps
// its record in the element store until the caller acknowledges it, so that an element whose
// puller dies before it has finished with it is not lost: it goes back to its queue's front.
//
// A reserved record (RecordReserved by its reserver) keeps its reservation ID, also when it goes
// back to its queue, so that the element has the same ID when it is reserved again, and names the
// segment of the reserver's copy.  Its room in the store is the record itself: an acknowledgement
// frees it at once, a returned one when it is taken again.  It stands in one of two places:
// - In the ring, as the state of the slot it was taken from (Reserved by its process): a reserve
//   claims the head's slot as a pull does, without the queue's lock, and leaves the record there;
//   the head moves on past it, and its acknowledgement claims the slot back by compare and swap
//   (the reserving thread remembers where it put each ID; another thread of the process looks at
//   every slot).  This is the element's path, so it takes no lock and writes no shared count; an
//   acknowledgement by the name the thread found the queue by does not check or look it up again.
// - On the queue's reserved list (QueueLock::reservations, newest first, changed under the queue's
//   lock), off the element's path: a reservation whose slot the tail needs again a lap later moves
//   there, so that reservations are bounded by the store and never stop the ring; so do those of a
//   dead reserver before they go back, those of a queue being deleted, and reservations made under
//   the queue's lock (a thread's first one, a front list, waiting pullers).  While the list has
//   records every pull takes the lock.
// The elements of a process that died go back to the front of their queue, in the order of their
// IDs, in the first pull that finds the process dead (so that no pull sees the queue without them),
// or in the process's exit routines (ReturnReservationsOf), whichever comes first.  For a pull
// without the lock to find that out, each process that reserves through a queue's ring is named on
// the queue's lock (QueueRing::reservers, at most ReserverSlots of them; others reserve under the
// lock) until it ends, and a pull makes sure that every one named lives before it takes.
//
// Every step under the lock is a pending change of the queue's lock: a reserving take is undone by
// the next holder, a record given back to the front, moved to the list or taken off it for its
// acknowledgement is finished (queue_lock.cpp); the ring's steps are slot states (queue_ring.cpp).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "core/shared_data.h"
#include "core/thread_heap.h"
#include "queues/element_store.h"
#include "queues/queue_lock.h"
#include "queues/queue_names.h"
#include "queues/queue_presence.h"
#include "queues/queue_reserve.h"
#include "queues/queue_ring.h"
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

// Returns the reserved records of the list that `dead` picks by their reserver: newest first, each
// to the front, so that the oldest ends up first and a process's elements keep their order.
template <typename Dead>
void ReturnReserved(QueueHeader &queue, Dead dead) {
    std::vector<std::pair<uint64_t, RecordRef>> picked;
    for (RecordRef record = ReservationsOf(queue); record != 0; record = RecordAt(record).next)
        if (dead(uint16_t(RecordAt(record).state & 0xFFFF))) picked.emplace_back(RecordAt(record).reservation, record);
    std::sort(picked.begin(), picked.end(), [](auto &a, auto &b) { return a.first > b.first; });
    for (auto &[id, record] : picked) ReturnToFront(queue, record);
}

// The entries name processes from the first on, with no gap (a departing one's place is taken
// by the last), so that a look stops at the first free entry.
std::atomic_ref<uint16_t> Reserver(QueueLock &lock, unsigned i) {
    return std::atomic_ref<uint16_t>(lock.ring.reservers[i]);
}

// Names `pid` on the lock (queue's lock held): false when every entry names another process.
bool AddReserver(QueueLock &lock, uint16_t pid) {
    for (unsigned i = 0; i < ReserverSlots; ++i) {
        const uint16_t named = Reserver(lock, i).load(std::memory_order_relaxed);
        if (named == pid) return true;
        if (named == 0) {
            Reserver(lock, i).store(pid, std::memory_order_seq_cst);
            return true;
        }
    }
    return false;
}

// The ring's reservations of `pid` move to the list and its name leaves the lock (queue's lock
// held).  A look without the lock meanwhile sees the last entry twice at most.
void DropReserver(QueueHeader &queue, uint16_t pid) {
    EvictReservationsOf(queue, pid);
    QueueLock &lock = LockOf(queue);
    unsigned last = 0;
    while (last + 1 < ReserverSlots && Reserver(lock, last + 1).load(std::memory_order_relaxed) != 0) ++last;
    for (unsigned i = 0; i <= last; ++i)
        if (Reserver(lock, i).load(std::memory_order_relaxed) == pid) {
            Reserver(lock, i).store(Reserver(lock, last).load(std::memory_order_relaxed), std::memory_order_release);
            Reserver(lock, last).store(0, std::memory_order_release);
            return;
        }
}

bool NamesReserver(QueueLock &lock, uint16_t pid) {
    for (unsigned i = 0; i < ReserverSlots; ++i) {
        const uint16_t named = Reserver(lock, i).load(std::memory_order_acquire);
        if (named == pid) return true;
        if (named == 0) return false;
    }
    return false;
}

// The queues (lock and generation of a queue space) on whose locks the process is named.
struct JoinedQueue {
    const QueueLock *lock = nullptr;
    uint32_t generation = 0, epoch = 0;
    uint16_t pid = 0; // a forked child is not named where its parent is
    bool operator==(const JoinedQueue &) const = default;
};
std::mutex g_joinedMutex;
std::vector<JoinedQueue> g_joined;
thread_local JoinedQueue t_joined __attribute__((tls_model("initial-exec")));

// Where the reserving thread put a reservation through the ring, by its ID.
struct RingReservation {
    uint64_t id = 0;
    QueueLock *lock = nullptr;
    uint32_t generation = 0, epoch = 0;
    RingTaken at;
};
using RememberedReservations = std::array<RingReservation, 64>;
RingReservation &Remembered(uint64_t id) {
    RememberedReservations &remembered = ThreadHeap<RememberedReservations>::Get();
    return remembered[id % remembered.size()];
}

// Claims the caller's process's reservation `id` in the ring as a take: where the reserving thread
// put it, else (when `look`) wherever it is in the ring.
bool ClaimRingReservation(QueueLock &lock, uint32_t generation, uint64_t id, bool look, RingTaken *taken) {
    RingReservation &r = Remembered(id);
    if (r.id == id && r.lock == &lock && r.generation == generation && r.epoch == CurrentQueueEpoch() &&
        RecordAt(r.at.record).reservation == id && ClaimReservation(lock, r.at.index, r.at.record, taken)) {
        r.id = 0;
        return true;
    }
    RingTaken found;
    return look && FindReservation(lock, id, &found) && ClaimReservation(lock, found.index, found.record, taken);
}

// Ends (keep flag 0 or 1) the reservation `id` where this thread put it in the ring of `lock`,
// without the queue's lock: true with the copy's segment, the record freed, or false (nothing done).
bool AcknowledgeInRing(QueueLock &lock, uint32_t generation, uint64_t id, ZpSelector *copy) {
    RingTaken taken;
    if (!ClaimRingReservation(lock, generation, id, false, &taken)) return false;
    *copy = RecordAt(taken.record).copy;
    FinishTake(lock, taken);
    FreeRecord(taken.record);
    return true;
}

// AcknowledgeInRing for the queue this thread knows by `name` as given, when the reservation was
// put in its ring by this thread: without checking the name or looking it up again, which would
// give what the reserve found.  False when it is not so (nothing done).
bool AcknowledgeRemembered(const char *name, uint64_t id, ZpSelector *copy) {
    const RingReservation &r = Remembered(id);
    if (r.id != id || name == nullptr || !BeginQueueCall(false)) return false;
    // Within the call, so that the queue space cannot be reset between the look and the claim.
    const bool acknowledged = KnownAs(name, r.lock, r.generation) && AcknowledgeInRing(*r.lock, r.generation, id, copy);
    EndQueueCall();
    return acknowledged;
}

// An acknowledgement under the queue's lock, of a reservation in the ring or on the list: 0 with
// the copy's segment and the record to free (keep flag 0 or 1), or 5 / 9 / 1000 / 13.
uint16_t AcknowledgeLocked(const char *checked, uint64_t id, uint16_t keepFlag, ZpSelector *copy,
                           RecordRef *acknowledged) {
    ZpFarPtr queuePointer = 0;
    if (uint16_t code = LockNamedQueue(checked, &queuePointer)) return code;
    QueueHeader &queue = *At<QueueHeader>(queuePointer);
    QueueLock &lock = LockOf(queue);
    uint16_t code = QueueNotRegistered;
    // The list first: a reservation made under the lock is there, mostly at its front.
    const uint32_t mine = RecordState(RecordReserved, CurrentPid());
    for (RecordRef record = ReservationsOf(queue); record != 0; record = RecordAt(record).next) {
        ElementRecord &r = RecordAt(record);
        if (r.state != mine || r.reservation != id) continue;
        *copy = r.copy;
        if (keepFlag == GiveBack) {
            ReturnToFront(queue, record);
        } else {
            HoldRecord(record);
            BeginPending(queue, PendingAcknowledge, record, 0);
            UnlinkReserved(lock, record);
            QueueKillPoint(786);
            r.state = RecordState(RecordHeld, CurrentPid());
            EndPending(queue);
            *acknowledged = record;
        }
        code = QueueOk;
        break;
    }
    RingTaken taken;
    if (code != QueueOk && ClaimRingReservation(lock, lock.ring.generation, id, true, &taken)) {
        *copy = RecordAt(taken.record).copy;
        if (keepFlag == GiveBack) {
            MoveTakenToList(queue, taken, true);
            DosSemClear(&queue.elementReady);
        } else {
            FinishTake(lock, taken);
            *acknowledged = taken.record;
        }
        code = QueueOk;
    }
    UnlockQueue(queue);
    return code;
}

} // namespace

void LinkReserved(QueueLock &lock, RecordRef record) {
    RecordAt(record).next = lock.reservations;
    lock.reservations = record;
}

bool HasReservers(QueueLock &lock) { return Reserver(lock, 0).load(std::memory_order_relaxed) != 0; }

bool ReserverGone(QueueLock &lock) {
    const uint16_t me = CurrentPid();
    for (unsigned i = 0; i < ReserverSlots; ++i) {
        const uint16_t pid = Reserver(lock, i).load(std::memory_order_relaxed);
        if (pid == 0) return false;
        if (pid != me && ZpHostProcessAlive(pid) == 0) return true;
    }
    return false;
}

bool JoinReservers(QueueLock &lock, uint32_t generation) {
    const JoinedQueue wanted{&lock, generation, CurrentQueueEpoch(), CurrentPid()};
    if (t_joined == wanted) return true;
    std::lock_guard guard(g_joinedMutex);
    std::erase_if(g_joined, [&](const JoinedQueue &joined) { return joined.epoch != wanted.epoch; });
    bool joined = std::find(g_joined.begin(), g_joined.end(), wanted) != g_joined.end();
    if (!joined) {
        TakeQueueLock(lock);
        if (lock.ring.generation != generation || QueueSpaceWasReset()) {
            ReleaseQueueLock(lock);
            return false;
        }
        joined = AddReserver(lock, wanted.pid);
        UnlockQueue(*At<QueueHeader>(lock.header));
        if (joined) g_joined.push_back(wanted);
    }
    if (joined) t_joined = wanted;
    return joined;
}

uint64_t ReserveInRing(QueueLock &lock, uint32_t generation, const RingTaken &taken, ZpSelector copy) {
    ElementRecord &r = RecordAt(taken.record);
    if (r.reservation == 0) r.reservation = NextReservationId();
    r.copy = copy;
    std::atomic_ref<uint32_t>(r.state).store(RecordState(RecordReserved, CurrentPid()), std::memory_order_release);
    const uint64_t id = r.reservation;
    if (ReserveTaken(lock, generation, taken))
        Remembered(id) = RingReservation{id, &lock, generation, CurrentQueueEpoch(), taken};
    return id;
}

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
    QueueKillPoint(782);
    // A process named on the lock keeps it in the ring, where it acknowledges without the lock.
    RingTaken placed;
    if (NamesReserver(lock, CurrentPid()) && PlaceReservation(lock, record, &placed)) {
        QueueKillPoint(783);
        Remembered(r.reservation) = RingReservation{r.reservation, &lock, lock.ring.generation, CurrentQueueEpoch(),
                                                    placed};
    } else {
        LinkReserved(lock, record);
    }
    EndPending(queue);
    *id = r.reservation;
    return QueueOk;
}

void ReturnOrphanedReservations(QueueHeader &queue) {
    // The caller's own process lives (as ReserverGone takes it).
    const uint16_t me = CurrentPid();
    QueueLock &lock = LockOf(queue);
    for (unsigned i = 0; i < ReserverSlots;) {
        const uint16_t pid = Reserver(lock, i).load(std::memory_order_relaxed);
        if (pid == 0) break;
        if (pid != me && ZpHostProcessAlive(pid) == 0)
            DropReserver(queue, pid); // the last one takes its place, which is looked at again
        else
            ++i;
    }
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
        if (lock == nullptr) return;
        const bool inRing = NamesReserver(*lock, pid);
        if (!inRing && std::atomic_ref<uint32_t>(lock->reservations).load(std::memory_order_acquire) == 0) return;
        LockQueue(queue);
        if (inRing) DropReserver(queue, pid);
        ReturnReserved(queue, [pid](uint16_t owner) { return owner == pid; });
        UnlockQueue(queue);
    });
}

void DropQueueReservations(QueueHeader &queue) {
    // Those of the ring first join the list.  The list's head moves on past each record before it
    // is freed, so that a deletion finished by the next holder of the queue-space lock goes on
    // from where its maker died.
    EvictReservationsOf(queue, 0);
    for (unsigned i = ReserverSlots; i-- > 0;) Reserver(LockOf(queue), i).store(0, std::memory_order_release);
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
    ZpSelector copy = 0;
    if (keepFlag != GiveBack && AcknowledgeRemembered(name, reservation, &copy))
        return keepFlag == KeepNone && DosFreeSeg(copy) != 0 ? QueueSystemFailure : QueueOk;
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (QueueState() != QueueSpaceBuilt || !BeginQueueCall()) return QueueSpaceUnavailable;
    RecordRef acknowledged = 0;
    uint16_t code = QueueOk;
    // A reservation where this thread put it in the ring ends without the lock, unless it goes
    // back to the queue's front.
    uint32_t generation = 0;
    QueueLock *known = keepFlag != GiveBack ? KnownQueue(checked, &generation) : nullptr;
    if (known == nullptr || !AcknowledgeInRing(*known, generation, reservation, &copy)) {
        code = AcknowledgeLocked(checked, reservation, keepFlag, &copy, &acknowledged);
        if (acknowledged != 0) FreeRecord(acknowledged);
    }
    EndQueueCall();
    if (code == 0 && (keepFlag == KeepNone || keepFlag == GiveBack) && DosFreeSeg(copy) != 0) code = QueueSystemFailure;
    return code;
}
