// ZPQUEUEADD, ZPQUEUEPULL and ZPQUEUEPULLTIMED: elements in and out of a queue, and the wait of a
// puller.
//
// Once the thread knows the queue (a name is looked up under the queue-space lock only the first
// time a thread uses it), a FIFO add and a pull go through the queue's ring without any lock
// while its mode word allows (queue_ring.h), else under the queue's own lock alone.  An add fills
// a record of the element store before it claims a slot or takes the lock; a pull copies the
// record into a segment of its caller's (from the process's own stash of selectors) and frees the
// record after letting go of the slot or the lock.  The keeper thread is never asked for anything,
// and no selector is spent on a queued element.
//
// Waiting pullers line up on the queue's pullerTurn, which is taken and passed on only under the
// queue's lock; the one that has the turn waits for an add on elementReady.  The turn holder sets
// elementReady itself, under the queue's lock and only after seeing the queue empty, so that the
// only thing that can change it before the wait begins is an add clearing it: an add is never
// missed and no puller sleeps while elements are queued.  A wait that runs out (a timed pull) or
// that a signal handler ends (installed without SA_RESTART, as mq_receive is ended) gives the
// turn on and leaves the line, so the queue is as if the puller had never waited.  A puller marks
// the line in the mode word before it looks at the ring for the last time, and an add through the
// ring looks at the mode word after it has published: one of the two sees the other, so an add
// that takes no lock wakes (under the lock) whoever may have gone to sleep.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/keeper_channel.h"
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

constexpr uint16_t GiveableGettable = ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE;
constexpr uint16_t WaitEndedByReset = 0xFFFF; // the queue space was reset while waiting
constexpr uint16_t QueueTakeLocked = 0xFFFE;  // a pull that the ring cannot serve now

// A waiting pull looks at an empty ring, and an add at a full one, again for about 50 us before
// it waits in line or joins the overflow list, while another processor may take its turn
// meanwhile: Again() pauses and says whether to look once more.
class BriefLooks {
public:
    bool Again() {
        static const bool others = sysconf(_SC_NPROCESSORS_ONLN) > 1;
        if (!others) return false;
        if ((++looks_ & 31) == 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
            if (start_ == 0) start_ = ns;
            if (ns - start_ > 50000) return false;
        }
        __builtin_ia32_pause();
        return true;
    }

private:
    unsigned looks_ = 0;
    int64_t start_ = 0;
};

// The queues this thread found last by names that mean the same queue to every caller (not
// "SESSION"), the latest first: each stays that name's queue while its lock keeps its generation
// (a deletion raises it) in the same queue space.  A few of them, so that a thread that goes back
// and forth between queues (a request and its reply) looks none up again; on the heap, freed when
// the thread ends, as the library keeps its static TLS small.
struct FoundQueue {
    char name[NameBufferSize];
    uint32_t epoch, generation;
    ZpSelector lockSegment = 0;
    QueueLock *lock = nullptr;
};
using FoundQueues = std::array<FoundQueue, 4>;

FoundQueue *FoundByName(const char *checkedName) {
    FoundQueues *queues = ThreadHeap<FoundQueues>::IfMade();
    if (queues == nullptr) return nullptr;
    const uint32_t epoch = CurrentQueueEpoch();
    for (FoundQueue &found : *queues)
        if (found.lockSegment != 0 && found.epoch == epoch && std::strcmp(found.name, checkedName) == 0) return &found;
    return nullptr;
}

// The thread's local time of the current second, converted at most once a second; the stamp
// keeps the hundredths of the clock.
struct StampClock {
    time_t second = -1;
    ZpDateTime local{};
};
thread_local StampClock t_clock __attribute__((tls_model("initial-exec")));

void StampNow(QueueTimestamp *stamp) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    while (now.tv_sec != t_clock.second) {
        // The conversion reads the clock itself: it is of `now`'s second when the clock read
        // after it is still in that second.
        DosGetDateTime(&t_clock.local);
        timespec after{};
        clock_gettime(CLOCK_REALTIME, &after);
        if (after.tv_sec == now.tv_sec) t_clock.second = now.tv_sec;
        now = after;
    }
    ZpDateTime result = t_clock.local;
    result.hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
    std::memcpy(stamp, &result, sizeof result);
}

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
        *generation = At<QueueLock>(ZP_MAKEFAR(*lockSegment, 0))->ring.generation;
        HoldQueueLock(*lockSegment);
    }
    const uint32_t epoch = CurrentQueueEpoch();
    UnlockQueues();
    if (FoundQueue *stale = FoundByName(checkedName)) stale->lockSegment = 0;
    if (code == 0 && !IsReservedQueueName(checkedName)) {
        FoundQueues &queues = ThreadHeap<FoundQueues>::Get();
        std::move_backward(queues.begin(), queues.end() - 1, queues.end());
        FoundQueue &found = queues.front();
        std::strcpy(found.name, checkedName);
        found.epoch = epoch;
        found.generation = *generation;
        found.lockSegment = *lockSegment;
        found.lock = At<QueueLock>(ZP_MAKEFAR(*lockSegment, 0));
    }
    return code;
}

// A new record held in hand by the adder, with the data and the time stamp (`stamp`, or now when
// null): 0, or 4 when the store has no room.
uint16_t MakeElement(const void *data, uint16_t length, RecordRef *record, const QueueTimestamp *stamp = nullptr) {
    if ((*record = NewRecord(length)) == 0) return QueueNoMemory;
    if (length != 0) std::memcpy(RecordData(*record), data, length);
    if (stamp != nullptr)
        std::memcpy(&RecordAt(*record).stamp, stamp, sizeof *stamp);
    else
        StampNow(&RecordAt(*record).stamp);
    return QueueOk;
}

// Puts the record at the ring's tail (queue's lock held), moving a lap-old reservation out of its
// slot: false when the ring is full.
bool AddToRingLocked(QueueHeader &queue, RecordRef record) {
    QueueLock &lock = LockOf(queue);
    RingResult result;
    while ((result = RingAdd(lock, lock.ring.generation, record)) == RingResult::Reserved) EvictTailReservation(queue);
    return result == RingResult::Done;
}

// Adds the record at the end (order 0: through the ring, or the overflow list when the ring is full
// or the list has records) or the front (order 1: the front list), and clears
// elementReady for the waiting puller (queue's lock held).  *wake tells whether the puller must
// be woken, which the caller does once it has let go of the lock: woken now, the puller would only
// wait for the lock (on a busy machine, often behind the adder that it preempted).  An adder that
// dies in between leaves the puller asleep until its next look at the keeper (its time slice),
// when it finds elementReady cleared.  A record whose stamp is kept (restamp false) keeps it.
void LinkElement(QueueHeader &queue, RecordRef record, uint16_t order, uint16_t *wake, bool restamp = true) {
    QueueLock &lock = LockOf(queue);
    // Stamped again under the lock that orders the lists, so that the stamps of the adds that
    // waited for it follow the queue's order.
    if (restamp) StampNow(&RecordAt(record).stamp);
    if (order == 1) {
        BeginPending(queue, PendingAddFirst, record, 0);
        QueueKillPoint(761);
        LinkRecord(queue, record, true);
        QueueKillPoint(765);
        EndPending(queue);
        ReleaseHold();
    } else if (lock.overflowFirst != 0 || !AddToRingLocked(queue, record)) {
        BeginPending(queue, PendingOverflow, record, 0);
        QueueKillPoint(762);
        LinkOverflow(queue, record);
        QueueKillPoint(763);
        EndPending(queue);
        ReleaseHold();
    }
    ZpHostSemClearLater(&queue.elementReady, wake);
}

// The add's record (made with result `made`) linked in the queue under its lock: the add's
// result.  The record is freed when the queue cannot be found.
uint16_t LinkUnderLock(const char *checked, uint16_t made, RecordRef record, uint16_t order, bool restamp) {
    ZpFarPtr queuePointer = 0;
    if (uint16_t found = LockNamedQueue(checked, &queuePointer)) {
        if (made == 0) FreeRecord(record);
        return found;
    }
    QueueHeader &queue = *At<QueueHeader>(queuePointer);
    uint16_t wake = 0;
    if (made == 0) LinkElement(queue, record, order, &wake, restamp);
    UnlockQueue(queue);
    if (wake) ZpHostSemWake(&queue.elementReady);
    return made;
}

// After an add through the ring: pullers that wait in line are woken under the queue's lock.
void WakeLineAfterRingAdd(QueueLock &lock, uint32_t generation) {
    if ((ModeOf(lock).load(std::memory_order_seq_cst) & ModeWaiters) == 0) return;
    TakeQueueLock(lock);
    uint16_t wake = 0;
    QueueHeader *queue = lock.ring.generation == generation ? At<QueueHeader>(lock.header) : nullptr;
    if (queue != nullptr) ZpHostSemClearLater(&queue->elementReady, &wake);
    ReleaseQueueLock(lock);
    if (wake) ZpHostSemWake(&queue->elementReady);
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
// puller has its turn, or until `deadline` (negative: none): 0, 8 when the time ran out, the
// host's code of a failed or interrupted wait, or WaitEndedByReset.  `record` is the puller's
// reserved presence record, so that the death of its process lowers `waiters` again.
uint16_t WaitForElement(ZpFarPtr queuePointer, ZpFarPtr record, int64_t deadline) {
    QueueHeader &queue = *At<QueueHeader>(queuePointer);
    PresenceRecord &presence = *At<PresenceRecord>(record);
    ++queue.waiters;
    presence.header = queuePointer;
    presence.flags = PresenceActive;
    SyncMode(queue); // adds through the ring see the line before this puller looks at the ring

    // While another puller has the turn, this one waits until it is passed on (without the
    // queue's lock) and looks again under the lock.
    uint16_t rc = 0;
    while (!TakeTurnIfFree(queue, presence, &rc)) {
        UnlockQueue(queue);
        rc = WaitWhileKeeperLives(&queue.pullerTurn, deadline);
        LockQueue(queue);
        if (QueueSpaceWasReset()) return WaitEndedByReset;
        if (rc != 0) break;
    }
    if (rc == 0) {
        while (LooksEmpty(queue)) {
            DosSemSet(&queue.elementReady);
            UnlockQueue(queue);
            rc = WaitWhileKeeperLives(&queue.elementReady, deadline);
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
    return rc == ZP_ERROR_SEM_TIMEOUT ? uint16_t{QueueEmpty} : rc;
}

// Copies the first record into a new segment of the caller's and unlinks it (queue's lock held):
// 0 and the record, now in the caller's hand (freed by the caller once it has let go of the lock),
// 8 when there is none, or 4 when the caller cannot get a segment (the queue unchanged).
uint16_t TakeFirstElement(QueueHeader &queue, ZpFarPtr *data, uint16_t *length, QueueTimestamp *stamp,
                          RecordRef *taken) {
    if (uint16_t code = UnlinkFirst(queue, PendingTake, data, length, stamp, taken)) return code;
    RecordAt(*taken).state = RecordState(RecordHeld, CurrentPid());
    EndPending(queue);
    return QueueOk;
}

// A pull through the ring, while the mode word lets it take no lock: 0 and the outputs (the
// record freed, or with a `reservation` output reserved in its slot), 8 when the ring has nothing
// complete at its head, 4 when the caller gets no segment (the record back at the queue's front),
// or QueueTakeLocked when the pull must go under the queue's lock.
uint16_t PullThroughRing(QueueLock &lock, uint32_t generation, uint16_t waitFlag, ZpFarPtr *data, uint16_t *length,
                         QueueTimestamp *stamp, uint64_t *reservation) {
    const uint32_t mode = ModeOf(lock).load(std::memory_order_acquire);
    if ((mode & (ModeFront | ModeReserved)) != 0 || (waitFlag == 1 && (mode & ModeWaiters) != 0) ||
        ((mode & ModeReservers) != 0 && ReserverGone(lock)))
        return QueueTakeLocked;
    RingTaken taken;
    const RingResult result = RingTake(lock, generation, &taken, reservation == nullptr);
    if (result == RingResult::Empty)
        return waitFlag == 0 && (mode & ModeOverflow) == 0 ? uint16_t{QueueEmpty} : QueueTakeLocked;
    if (result != RingResult::Done) return QueueTakeLocked;
    const uint16_t code = CopyToSegment(taken.record, data, length, stamp);
    if (code == 0 && reservation != nullptr) {
        *reservation = ReserveInRing(lock, generation, taken, ZP_SELECTOROF(*data));
        return QueueOk;
    }
    if (code == 0) {
        FinishTake(lock, taken);
        FreeRecord(taken.record);
        return QueueOk;
    }
    // No segment: the record goes back to the front under the lock, and wakes a puller that
    // waits for it.  It is freed instead when the queue was cleared since the claim, or deleted:
    // they took it with them.  The lock is waited for in short turns, since a delete that holds
    // it may wait for this very claim's slot: the raised generation tells that it was deleted.
    bool locked = false;
    while (GenerationOf(lock) == generation && !(locked = TakeQueueLockWithin(lock, 1))) {
    }
    if (locked && lock.ring.generation == generation && !ClaimedBeforeEmptied(lock, taken)) {
        QueueHeader &queue = *At<QueueHeader>(lock.header);
        MoveTakenToList(queue, taken, true);
        DosSemClear(&queue.elementReady);
        UnlockQueue(queue);
        return code;
    }
    if (locked) ReleaseQueueLock(lock);
    FreeTaken(lock, taken);
    return code;
}

} // namespace

QueueLock *KnownQueue(const char *checkedName, uint32_t *generation) {
    const FoundQueue *found = FoundByName(checkedName);
    if (found == nullptr) return nullptr;
    *generation = found->generation;
    return found->lock;
}

bool KnownAs(const char *name, const QueueLock *lock, uint32_t generation) {
    const FoundQueue *found = FoundByName(name);
    return found != nullptr && found->lock == lock && found->generation == generation;
}

uint16_t LockNamedQueue(const char *checkedName, ZpFarPtr *found) {
    ZpSelector lockSegment = 0;
    uint32_t generation = 0;
    if (const FoundQueue *known = FoundByName(checkedName)) {
        lockSegment = known->lockSegment;
        generation = known->generation;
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
        if (lock.ring.generation == generation) {
            *found = lock.header;
            return QueueOk;
        }
        // Deleted since it was looked up (and perhaps made again under the same name).
        ReleaseQueueLock(lock);
        if (uint16_t code = LookUpQueue(checkedName, &lockSegment, &generation)) return code;
    }
}

uint16_t UnlinkFirst(QueueHeader &queue, PendingStep step, ZpFarPtr *data, uint16_t *length, QueueTimestamp *stamp,
                     RecordRef *record) {
    QueueLock &lock = LockOf(queue);
    RingTaken taken;
    // Once the ring has nothing, not even an add in progress, the overflow list's first records
    // move to it, so that the pulls after this one go on without the lock; what does not move
    // (its tail blocked) joins the front list.
    if (queue.first == 0 && lock.overflowFirst != 0 && RingIsEmpty(lock)) RefillRing(queue);
    if (queue.first == 0 && RingTake(lock, lock.ring.generation, &taken) == RingResult::Done) {
        // The ring's head, claimed by this process: until the step below begins, the end of the
        // process gives it back to the front.
        *record = taken.record;
        if (uint16_t code = CopyToSegment(*record, data, length, stamp)) {
            MoveTakenToList(queue, taken, true);
            return code;
        }
        BeginPending(queue, step, *record, FromRing | PositionOf(taken));
        QueueKillPoint(772);
        FreeTakenSlot(lock, taken);
        return QueueOk;
    }
    if (queue.first == 0) {
        if (!RingIsEmpty(lock)) return QueueEmpty; // an add in progress comes first
        JoinOverflow(queue);
        if (queue.first == 0) return QueueEmpty;
    }
    *record = queue.first;
    if (uint16_t code = CopyToSegment(*record, data, length, stamp)) return code;
    ElementRecord &r = RecordAt(*record);
    if (step == PendingTake) HoldRecord(*record);
    BeginPending(queue, step, *record, r.next);
    QueueKillPoint(771);
    queue.first = r.next;
    if (queue.first == 0) queue.last = 0;
    QueueKillPoint(773);
    --queue.count;
    return QueueOk;
}

uint16_t CopyToSegment(RecordRef record, ZpFarPtr *data, uint16_t *length, QueueTimestamp *stamp) {
    const ElementRecord &r = RecordAt(record);
    ZpSelector handle = 0;
    if (DosAllocSeg(static_cast<uint16_t>(r.length + sizeof(ElementTrailer)), &handle, GiveableGettable) != 0)
        return QueueNoMemory;
    unsigned char *segment = At<unsigned char>(ZP_MAKEFAR(handle, 0));
    if (r.length != 0) std::memcpy(segment, RecordData(record), r.length);
    ElementTrailer trailer{};
    trailer.handle = handle;
    trailer.length = r.length;
    std::memcpy(&trailer.stamp, &r.stamp, sizeof trailer.stamp);
    std::memcpy(segment + r.length, &trailer, sizeof trailer);
    *data = ZP_MAKEFAR(handle, 0);
    *length = r.length;
    std::memcpy(stamp, &r.stamp, sizeof *stamp);
    return QueueOk;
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
    // The element is made before a slot is claimed or the queue's lock is taken, which is held
    // only while it is linked.
    RecordRef record = 0;
    uint16_t code = MakeElement(data, dataLength, &record);
    uint32_t generation = 0;
    if (code == 0 && orderFlag == 0)
        if (QueueLock *lock = KnownQueue(checked, &generation);
            lock != nullptr && (ModeOf(*lock).load(std::memory_order_acquire) & ModeOverflow) == 0) {
            // A full ring is looked at a little longer while pullers on other processors empty
            // it, before the add goes to the overflow list (and every add after it, until the
            // list is taken).
            RingResult result = RingAdd(*lock, generation, record);
            for (BriefLooks looks; result == RingResult::Full && looks.Again();)
                result = RingAdd(*lock, generation, record);
            if (result == RingResult::Done) {
                WakeLineAfterRingAdd(*lock, generation);
                EndQueueCall();
                return QueueOk;
            }
        }
    code = LinkUnderLock(checked, code, record, orderFlag, true);
    EndQueueCall();
    return code;
}

uint16_t zorp::AddStampedElement(const char *name, const void *data, uint16_t dataLength, const QueueTimestamp &stamp) {
    EnsureQueueSpace();
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckQueueName(name, checkedBuffer, &checked) == 0 || checked == nullptr) return QueueBadName;
    if (dataLength > MaxElementData) return QueueDataTooLong;
    if (data == nullptr && dataLength != 0) return QueueBadName;
    if (QueueState() != QueueSpaceBuilt || !BeginQueueCall()) return QueueSpaceUnavailable;
    RecordRef record = 0;
    uint16_t code = MakeElement(data, dataLength, &record, &stamp);
    code = LinkUnderLock(checked, code, record, 0, false);
    EndQueueCall();
    return code;
}

// The pull of ZPQUEUEPULL, ZPQUEUEPULLTIMED and, with a reservation output, of ZPQUEUERESERVE (the
// record then stays in the store, reserved by the caller).  A waiting pull waits without a time
// limit when `milliseconds` is negative, else at most that long.
uint16_t zorp::PullElement(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                           uint16_t waitFlag, uint64_t *reservation, int64_t milliseconds) {
    EnsureQueueSpace();
    if (waitFlag > 1) return QueueBadWaitFlag;
    char checkedBuffer[NameBufferSize];
    const char *checked = nullptr;
    if (CheckAnyQueueName(name, checkedBuffer, &checked) == 0) return QueueBadName;
    if (QueueState() != QueueSpaceBuilt) return QueueSpaceUnavailable;
    if (data == nullptr || dataLength == nullptr || timeStamp == nullptr) return QueueBadName;
    if (!BeginQueueCall()) return QueueSpaceUnavailable;
    const int64_t deadline = milliseconds < 0 ? -1 : MonotonicMilliseconds() + milliseconds;
    uint32_t generation = 0;
    QueueLock *lock = KnownQueue(checked, &generation);
    // A reserving process is named on the queue's lock before it reserves through the ring.
    if (lock != nullptr && (reservation == nullptr || JoinReservers(*lock, generation))) {
        // A waiting pull that finds the ring empty looks at it a little longer before it goes to
        // the line, so that an add on another processor hands over through the slot alone.
        constexpr uint32_t others = ModeFront | ModeWaiters | ModeOverflow | ModeReserved;
        for (BriefLooks looks;;) {
            if (const uint16_t code = PullThroughRing(*lock, generation, waitFlag, data, dataLength, timeStamp,
                                                      reservation);
                code != QueueTakeLocked) {
                EndQueueCall();
                return code;
            }
            if (waitFlag == 0 || (ModeOf(*lock).load(std::memory_order_relaxed) & others) || !looks.Again()) break;
        }
    }

    ZpFarPtr record = 0; // the presence record of a wait, reserved before the puller counts itself
    RecordRef taken = 0; // the record a plain pull took, freed once the queue's lock is let go
    uint16_t code = QueueOk;
    for (;;) {
        ZpFarPtr queuePointer = 0;
        if ((code = LockNamedQueue(checked, &queuePointer)) != 0) break;
        QueueHeader &queue = *At<QueueHeader>(queuePointer);
        ReturnOrphanedReservations(queue);
        if (waitFlag == 0 && LooksEmpty(queue)) code = QueueEmpty;
        // A waiting pull joins the pullers already waiting, even when elements are there; a pull
        // without waiting takes the first element at once (it never blocks).
        if (code == 0 && waitFlag == 1 && (queue.waiters != 0 || LooksEmpty(queue))) {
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
            code = WaitForElement(queuePointer, record, deadline);
            if (code == WaitEndedByReset) {
                UnlockQueue(queue);
                record = 0; // it belonged to the old queue space
                code = QueueSystemFailure;
                break;
            }
            if (code == 0) ReturnOrphanedReservations(queue);
        }
        const bool take = code == 0;
        if (take && reservation != nullptr)
            code = ReserveFirstElement(queue, data, dataLength, timeStamp, reservation);
        else if (take)
            code = TakeFirstElement(queue, data, dataLength, timeStamp, &taken);
        UnlockQueue(queue);
        // A pull through the ring may have taken what this waiting puller saw: it waits again.
        if (take && code == QueueEmpty && waitFlag == 1) continue;
        break;
    }
    if (taken != 0) FreeRecord(taken);
    if (record != 0) ReturnWaitRecord(record);
    EndQueueCall();
    return code;
}

extern "C" uint16_t ZPQUEUEPULL(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                                uint16_t waitFlag) {
    return PullElement(name, data, dataLength, timeStamp, waitFlag, nullptr, -1);
}

extern "C" uint16_t ZPQUEUEPULLTIMED(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                                     uint32_t milliseconds) {
    return PullElement(name, data, dataLength, timeStamp, milliseconds == 0 ? 0 : 1, nullptr,
                       milliseconds == 0 ? -1 : int64_t(milliseconds));
}
