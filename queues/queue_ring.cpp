// A queue's ring (queue_ring.h): slots whose states record every step of an add or a take, so that
// whoever ends a dead process can finish or undo it.
//
// An add claims the tail's slot from Empty to Adding by its process with the complete record in it
// (in hand until then: the end of its process frees it), makes the record queued and publishes the
// slot as Full; a dead adder's Adding slot is published by its end.  A pull claims the head's Full
// slot as Taking by its process, copies the element out and frees the slot; a dead puller's Taking
// slot goes back to the queue's front by its end.  The tail and the head move on by compare and
// swap after each claim, helped on by every thread that finds the slot at them claimed, so that a
// thread killed between its claim and its move stops no other.  Every word of a slot names the lap
// of the index it serves, so that a thread that read an index long ago claims nothing with it.
//
// A reserve claims the head's slot as a pull does and then leaves the record in it as Reserved by
// its process; so may a reserve under the queue's lock in a free slot just behind the head (one
// that the tail reaches a lap later).  The acknowledgement claims it back as Taking and frees it as
// a pull does; the tail that needs the slot again while it is still reserved moves the reservation
// to the reserved list under the lock first (EvictAt).  A slot of the ring is thus free again for
// the tail's next lap in every case, and a reservation holds no slot that an add waits for.
#include "queues/queue_ring.h"

#include <sched.h>

#include <vector>

#include "queues/element_store.h"
#include "queues/queue_lock.h"
#include "queues/queue_reserve.h"
#include "queues/queue_space.h"

namespace zorp {

namespace {

constexpr uint64_t Mask = RingSlots - 1;
constexpr uint64_t LapMask = (1ull << 29) - 1;
constexpr uint64_t StepLapMask = (1ull << 13) - 1;

uint64_t LapOf(uint64_t index) { return (index >> RingShift) & LapMask; }
uint64_t Plain(SlotState state, uint64_t index, RecordRef record = 0) {
    return LapOf(index) << 35 | uint64_t(state) << 32 | record;
}
uint64_t Step(SlotState state, uint64_t index, RecordRef record) {
    return uint64_t(CurrentPid()) << 48 | (LapOf(index) & StepLapMask) << 35 | uint64_t(state) << 32 | record;
}
SlotState StateOf(uint64_t word) { return SlotState((word >> 32) & 7); }
RecordRef RecordOf(uint64_t word) { return RecordRef(word); }
uint16_t PidOf(uint64_t word) { return uint16_t(word >> 48); }
bool IsStep(uint64_t word) {
    const SlotState state = StateOf(word);
    return state == SlotAdding || state == SlotTaking || state == SlotMoving || state == SlotReserved;
}
// Whether the word belongs to that index (not to one a lap before or after it).
bool OfIndex(uint64_t word, uint64_t index) {
    if (IsStep(word)) return ((word >> 35) & StepLapMask) == (LapOf(index) & StepLapMask);
    return (word >> 35) == LapOf(index);
}
// The index of a step's slot at `position`, from an index at most one ring above it.
uint64_t IndexOfStep(uint64_t word, uint64_t position, uint64_t near) {
    uint64_t index = (near & ~Mask) | position;
    if (index > near) index -= RingSlots;
    if (!OfIndex(word, index)) index -= RingSlots;
    return index;
}

std::atomic_ref<uint64_t> Word(uint64_t &word) { return std::atomic_ref<uint64_t>(word); }
std::atomic_ref<uint64_t> SlotAt(QueueRing &ring, uint64_t index) { return Word(ring.slots[index & Mask]); }
void MoveOn(uint64_t &counter, uint64_t from) {
    Word(counter).compare_exchange_strong(from, from + 1, std::memory_order_acq_rel);
}
// Whether the head's slot at `index` was claimed (taken, moved or reserved) or claimed and freed
// already, so that the head moves on past it.
bool TakenAlready(uint64_t word, uint64_t index) {
    return (IsStep(word) && StateOf(word) != SlotAdding && OfIndex(word, index)) ||
           (StateOf(word) == SlotEmpty && OfIndex(word, index + RingSlots));
}

void FreeSlot(QueueRing &ring, uint64_t index) {
    SlotAt(ring, index).store(Plain(SlotEmpty, index + RingSlots), std::memory_order_release);
}

// Claims the head's record as `state` (Taking or Moving) for the caller.
RingResult Claim(QueueLock &lock, uint32_t generation, SlotState state, RingTaken *taken) {
    QueueRing &ring = lock.ring;
    for (;;) {
        const uint64_t head = Word(ring.head).load(std::memory_order_acquire);
        // The generation is read after the index: an index of a queue made since on this lock is
        // read with that queue's generation, and one of the deleted queue claims nothing.
        if (GenerationOf(lock) != generation) return RingResult::Stale;
        uint64_t word = SlotAt(ring, head).load(std::memory_order_acquire);
        const SlotState found = StateOf(word);
        if (found == SlotFull && OfIndex(word, head)) {
            if (state == SlotTaking) HoldRecord(RecordOf(word));
            if (!SlotAt(ring, head)
                     .compare_exchange_strong(word, Step(state, head, RecordOf(word)), std::memory_order_seq_cst))
                continue;
            QueueKillPoint(755);
            MoveOn(ring.head, head);
            *taken = RingTaken{head, RecordOf(word)};
            return RingResult::Done;
        }
        if (TakenAlready(word, head)) {
            MoveOn(ring.head, head);
            continue;
        }
        if (!OfIndex(word, head) && Word(ring.head).load(std::memory_order_acquire) != head) continue;
        return RingResult::Empty; // nothing complete at the head (empty, being added, or closed)
    }
}

void PublishDeadAdd(QueueRing &ring, uint64_t position, uint64_t word) {
    const uint64_t index = IndexOfStep(word, position, Word(ring.tail).load(std::memory_order_acquire));
    std::atomic_ref<uint32_t>(RecordAt(RecordOf(word)).state)
        .store(RecordState(RecordQueued), std::memory_order_release);
    SlotAt(ring, index).store(Plain(SlotFull, index, RecordOf(word)), std::memory_order_seq_cst);
}

bool Picked(uint64_t word, SlotState state, uint16_t pid) {
    if (StateOf(word) != state) return false;
    return pid != 0 ? PidOf(word) == pid : ZpHostProcessAlive(PidOf(word)) == 0;
}

} // namespace

RingResult ClaimTail(QueueLock &lock, uint32_t generation, RecordRef record, uint64_t *index) {
    QueueRing &ring = lock.ring;
    for (;;) {
        const uint64_t tail = Word(ring.tail).load(std::memory_order_acquire);
        if (GenerationOf(lock) != generation) return RingResult::Stale;
        uint64_t word = SlotAt(ring, tail).load(std::memory_order_acquire);
        if (word == Plain(SlotEmpty, tail)) {
            if (!SlotAt(ring, tail)
                     .compare_exchange_strong(word, Step(SlotAdding, tail, record), std::memory_order_seq_cst))
                continue;
            QueueKillPoint(751);
            MoveOn(ring.tail, tail);
            *index = tail;
            return RingResult::Done;
        }
        if (StateOf(word) == SlotClosed) return RingResult::Stale;
        // Claimed for this index, or claimed, published and taken already (an adder that died
        // before it moved the tail on): the tail moves on past it.
        if (OfIndex(word, tail) || word == Plain(SlotEmpty, tail + RingSlots)) {
            MoveOn(ring.tail, tail);
            continue;
        }
        if (Word(ring.tail).load(std::memory_order_acquire) != tail) continue;
        // The slot still holds an element of the lap before, being taken or reserved.
        return StateOf(word) == SlotReserved ? RingResult::Reserved : RingResult::Full;
    }
}

void PublishAdd(QueueLock &lock, uint64_t index, RecordRef record) {
    SlotAt(lock.ring, index).store(Plain(SlotFull, index, record), std::memory_order_seq_cst);
}

RingResult RingAdd(QueueLock &lock, uint32_t generation, RecordRef record) {
    uint64_t index = 0;
    const RingResult result = ClaimTail(lock, generation, record, &index);
    if (result != RingResult::Done) return result;
    std::atomic_ref<uint32_t>(RecordAt(record).state).store(RecordState(RecordQueued), std::memory_order_release);
    ReleaseHold();
    QueueKillPoint(752);
    PublishAdd(lock, index, record);
    return RingResult::Done;
}

bool FindAddOf(QueueLock &lock, RecordRef record, uint16_t pid, uint64_t *index) {
    for (uint64_t position = 0; position < RingSlots; ++position) {
        const uint64_t word = Word(lock.ring.slots[position]).load(std::memory_order_acquire);
        if (StateOf(word) != SlotAdding || RecordOf(word) != record || PidOf(word) != pid) continue;
        *index = IndexOfStep(word, position, Word(lock.ring.tail).load(std::memory_order_acquire));
        return true;
    }
    return false;
}

RingResult RingTake(QueueLock &lock, uint32_t generation, RingTaken *taken) {
    return Claim(lock, generation, SlotTaking, taken);
}

void FinishTake(QueueLock &lock, const RingTaken &taken) {
    std::atomic_ref<uint32_t>(RecordAt(taken.record).state)
        .store(RecordState(RecordHeld, CurrentPid()), std::memory_order_release);
    QueueKillPoint(756);
    FreeSlot(lock.ring, taken.index);
}

void FreeTakenSlot(QueueLock &lock, const RingTaken &taken) { FreeSlot(lock.ring, taken.index); }

bool ClaimedBeforeEmptied(QueueLock &lock, const RingTaken &taken) {
    // Only a pull's claim: a reservation (its record reserved) stays through a clear, and one in a
    // slot behind the head may stand below keptFrom.
    return taken.index < lock.ring.keptFrom &&
           std::atomic_ref<uint32_t>(RecordAt(taken.record).state).load(std::memory_order_acquire) ==
               RecordState(RecordQueued);
}

void FreeTaken(QueueLock &lock, const RingTaken &taken) {
    HoldRecord(taken.record);
    FinishTake(lock, taken);
    FreeRecord(taken.record);
}

void ForgetClaims(QueueLock &lock) { lock.ring.keptFrom = Word(lock.ring.head).load(std::memory_order_acquire); }

bool ReserveTaken(QueueLock &lock, uint32_t generation, const RingTaken &taken) {
    ReleaseHold();
    QueueKillPoint(753);
    SlotAt(lock.ring, taken.index).store(Step(SlotReserved, taken.index, taken.record), std::memory_order_seq_cst);
    QueueKillPoint(754);
    // Read after the store: a deletion that raised the generation before it looks at the slots
    // afterwards (and moves this reservation out with the others), else this one ends it here.
    if (GenerationOf(lock) == generation) return true;
    RingTaken again;
    if (ClaimReservation(lock, taken.index, taken.record, &again)) {
        FinishTake(lock, again);
        FreeRecord(taken.record);
    }
    return false;
}

bool ClaimReservation(QueueLock &lock, uint64_t index, RecordRef record, RingTaken *taken) {
    HoldRecord(record);
    uint64_t word = Step(SlotReserved, index, record);
    if (!SlotAt(lock.ring, index)
             .compare_exchange_strong(word, Step(SlotTaking, index, record), std::memory_order_seq_cst)) {
        ReleaseHold();
        return false;
    }
    QueueKillPoint(774);
    *taken = RingTaken{index, record};
    return true;
}

bool PlaceReservation(QueueLock &lock, RecordRef record, RingTaken *placed) {
    QueueRing &ring = lock.ring;
    const uint64_t head = Word(ring.head).load(std::memory_order_acquire);
    // A slot behind the head that is free for its next lap, as the taken ones are: claimed from
    // that word, which is also what the tail claims a lap later (then it finds the reservation).
    for (uint64_t back = 1; back <= 8 && back <= head; ++back) {
        const uint64_t index = head - back;
        uint64_t word = Plain(SlotEmpty, index + RingSlots);
        if (SlotAt(ring, index)
                .compare_exchange_strong(word, Step(SlotReserved, index, record), std::memory_order_seq_cst)) {
            *placed = RingTaken{index, record};
            return true;
        }
    }
    return false;
}

bool RingHoldsReservation(QueueLock &lock, RecordRef record, uint16_t pid) {
    for (const uint64_t &slot : lock.ring.slots) {
        const uint64_t word = std::atomic_ref<const uint64_t>(slot).load(std::memory_order_acquire);
        if (StateOf(word) == SlotReserved && RecordOf(word) == record && PidOf(word) == pid) return true;
    }
    return false;
}

bool FindReservation(QueueLock &lock, uint64_t id, RingTaken *found) {
    const uint16_t me = CurrentPid();
    for (uint64_t position = 0; position < RingSlots; ++position) {
        const uint64_t word = Word(lock.ring.slots[position]).load(std::memory_order_acquire);
        if (StateOf(word) != SlotReserved || PidOf(word) != me || RecordAt(RecordOf(word)).reservation != id) continue;
        // The caller's own reservation was made before it asks: below the tail read now.
        *found = RingTaken{IndexOfStep(word, position, Word(lock.ring.tail).load(std::memory_order_acquire)),
                           RecordOf(word)};
        return true;
    }
    return false;
}

namespace {

// Moves the reservation `word` at `index` to the reserved list (queue's lock held), as a pending
// step: nothing when it has been acknowledged meanwhile.
void EvictAt(QueueHeader &queue, uint64_t index, uint64_t word) {
    QueueLock &lock = LockOf(queue);
    const RecordRef record = RecordOf(word);
    BeginPending(queue, PendingEvict, record, FromRing | uint32_t(index & Mask));
    if (!SlotAt(lock.ring, index)
             .compare_exchange_strong(word, Step(SlotMoving, index, record), std::memory_order_seq_cst)) {
        EndPending(queue);
        return;
    }
    QueueKillPoint(767);
    LinkReserved(lock, record);
    QueueKillPoint(768);
    FreeSlot(lock.ring, index);
    EndPending(queue);
}

} // namespace

void EvictTailReservation(QueueHeader &queue) {
    QueueRing &ring = LockOf(queue).ring;
    const uint64_t index = Word(ring.tail).load(std::memory_order_acquire) - RingSlots;
    const uint64_t word = SlotAt(ring, index).load(std::memory_order_acquire);
    if (StateOf(word) == SlotReserved && OfIndex(word, index)) EvictAt(queue, index, word);
}

void EvictReservationsOf(QueueHeader &queue, uint16_t pid) {
    QueueRing &ring = LockOf(queue).ring;
    for (uint64_t position = 0; position < RingSlots; ++position) {
        const uint64_t word = Word(ring.slots[position]).load(std::memory_order_acquire);
        if (StateOf(word) != SlotReserved || (pid != 0 && PidOf(word) != pid)) continue;
        EvictAt(queue, IndexOfStep(word, position, Word(ring.tail).load(std::memory_order_acquire)), word);
    }
}

void FinishEvictOf(QueueLock &lock) {
    const uint32_t position = lock.pendingNext & ~FromRing;
    const uint64_t word = Word(lock.ring.slots[position]).load(std::memory_order_acquire);
    // Not claimed yet (the list as before) or its slot freed (the record on the list): done.
    if (StateOf(word) != SlotMoving || RecordOf(word) != lock.pendingElement || PidOf(word) != lock.pendingPid) return;
    lock.reservations = lock.savedReservations;
    LinkReserved(lock, lock.pendingElement);
    ReleaseMovedSlot(lock, position, lock.pendingElement, lock.pendingPid);
}

void MoveTakenToList(QueueHeader &queue, const RingTaken &taken, bool atFront) {
    BeginPending(queue, atFront ? PendingAddFirst : PendingAddLast, taken.record, FromRing | PositionOf(taken));
    QueueKillPoint(757);
    FreeSlot(LockOf(queue).ring, taken.index);
    LinkRecord(queue, taken.record, atFront);
    ReleaseHold();
    EndPending(queue);
}

bool MoveRingHead(QueueHeader &queue) {
    QueueLock &lock = LockOf(queue);
    BeginPending(queue, PendingMove, 0, 0);
    RingTaken taken;
    if (Claim(lock, lock.ring.generation, SlotMoving, &taken) != RingResult::Done) {
        EndPending(queue);
        return false;
    }
    lock.pendingElement = taken.record;
    QueueKillPoint(758);
    FreeSlot(lock.ring, taken.index);
    QueueKillPoint(759);
    LinkRecord(queue, taken.record, false);
    EndPending(queue);
    return true;
}

void MoveRingToList(QueueHeader &queue) {
    // As many as the ring held when it began: adds that go on meanwhile do not keep it moving.
    for (uint32_t moved = 0; moved < RingSlots && MoveRingHead(queue); ++moved) {
    }
}

void ReleaseMovedSlot(QueueLock &lock, uint32_t position, RecordRef record, uint16_t pid) {
    QueueRing &ring = lock.ring;
    const uint64_t word = Word(ring.slots[position]).load(std::memory_order_acquire);
    if (!IsStep(word) || RecordOf(word) != record || PidOf(word) != pid) return;
    FreeSlot(ring, IndexOfStep(word, position, Word(ring.head).load(std::memory_order_acquire)));
}

void FinishMoveOf(QueueHeader &queue, QueueLock &lock) {
    QueueRing &ring = lock.ring;
    for (uint64_t position = 0; position < RingSlots; ++position) {
        const uint64_t word = Word(ring.slots[position]).load(std::memory_order_acquire);
        if (StateOf(word) != SlotMoving || PidOf(word) != lock.pendingPid) continue;
        lock.pendingElement = RecordOf(word);
        ReleaseMovedSlot(lock, uint32_t(position), RecordOf(word), lock.pendingPid);
    }
    if (lock.pendingElement != 0) LinkRecord(queue, lock.pendingElement, false);
}

uint32_t ElementCount(QueueHeader &queue) {
    uint32_t count = queue.count + LockOf(queue).overflowCount;
    for (uint64_t &slot : LockOf(queue).ring.slots)
        if (StateOf(Word(slot).load(std::memory_order_acquire)) == SlotFull) ++count;
    return count;
}

namespace {

// What the ring has at its head for a pull: the first slot past those taken already.
uint64_t HeadWord(QueueRing &ring, uint64_t *index) {
    uint64_t head = Word(ring.head).load(std::memory_order_acquire);
    uint64_t word = 0;
    for (uint32_t passed = 0; passed <= RingSlots; ++passed, ++head) {
        word = SlotAt(ring, head).load(std::memory_order_seq_cst);
        if (!TakenAlready(word, head)) break;
    }
    *index = head;
    return word;
}

} // namespace

bool RingIsEmpty(QueueLock &lock) {
    uint64_t index = 0;
    const uint64_t word = HeadWord(lock.ring, &index);
    return StateOf(word) != SlotAdding && StateOf(word) != SlotFull;
}

bool LooksEmpty(QueueHeader &queue) {
    if (queue.first != 0) return false;
    QueueLock &lock = LockOf(queue);
    uint64_t index = 0;
    const uint64_t word = HeadWord(lock.ring, &index);
    if (StateOf(word) == SlotFull && OfIndex(word, index)) return false;
    // The overflow list follows the ring: it is taken once the ring has nothing, not even an add
    // in progress.
    return lock.overflowFirst == 0 || StateOf(word) == SlotAdding;
}

std::vector<RecordRef> QueuedRecords(QueueHeader &queue) {
    std::vector<RecordRef> records;
    for (RecordRef record = queue.first; record != 0 && records.size() <= queue.count; record = RecordAt(record).next)
        records.push_back(record);
    QueueLock &lock = LockOf(queue);
    const uint64_t head = Word(lock.ring.head).load(std::memory_order_acquire);
    for (uint64_t index = head; index < head + RingSlots; ++index) {
        const uint64_t word = SlotAt(lock.ring, index).load(std::memory_order_acquire);
        if (StateOf(word) == SlotFull && OfIndex(word, index)) records.push_back(RecordOf(word));
    }
    const size_t limit = records.size() + lock.overflowCount;
    for (RecordRef record = lock.overflowFirst; record != 0 && records.size() <= limit; record = RecordAt(record).next)
        records.push_back(record);
    return records;
}

std::vector<RecordRef> ReservedRecords(QueueHeader &queue) {
    QueueLock &lock = LockOf(queue);
    std::vector<RecordRef> records;
    for (uint64_t &slot : lock.ring.slots) {
        const uint64_t word = Word(slot).load(std::memory_order_acquire);
        if (StateOf(word) == SlotReserved) records.push_back(RecordOf(word));
    }
    for (RecordRef record = lock.reservations; record != 0; record = RecordAt(record).next) records.push_back(record);
    return records;
}

void SyncMode(QueueHeader &queue) {
    QueueLock &lock = LockOf(queue);
    const uint32_t mode = (queue.first != 0 ? ModeFront : 0) | (queue.waiters != 0 ? ModeWaiters : 0) |
                          (lock.reservations != 0 ? ModeReserved : 0) | (lock.overflowFirst != 0 ? ModeOverflow : 0) |
                          (HasReservers(lock) ? ModeReservers : 0);
    // Stored in order with every load after it: a puller that joins the line looks at the ring
    // only once every adder can see its mark.
    if (ModeOf(lock).load(std::memory_order_relaxed) != mode) ModeOf(lock).store(mode, std::memory_order_seq_cst);
}

bool FinishAddsOf(QueueLock &lock, uint16_t pid) {
    // The record of a move from the overflow list that its maker left unfinished is published by
    // the repair of that step (under the queue's lock), which first takes it off the list; the
    // step is read before the slots, and the repair publishes before it ends the step.
    RecordRef refilled = 0;
    if (std::atomic_ref<uint16_t>(lock.pendingStep).load(std::memory_order_acquire) == PendingRefill)
        refilled = lock.pendingElement;
    bool published = false;
    for (uint64_t position = 0; position < RingSlots; ++position) {
        const uint64_t word = Word(lock.ring.slots[position]).load(std::memory_order_acquire);
        if (!Picked(word, SlotAdding, pid) || (refilled != 0 && RecordOf(word) == refilled)) continue;
        PublishDeadAdd(lock.ring, position, word);
        published = true;
    }
    return published;
}

void ReturnTakesOf(QueueHeader *queue, QueueLock &lock, uint16_t pid) {
    QueueRing &ring = lock.ring;
    // A deleted queue's reservations have gone with it, but for one that its process made as the
    // queue was deleted (ReserveTaken) and did not live to end.
    auto picked = [&] {
        std::vector<RingTaken> found;
        const uint64_t head = Word(ring.head).load(std::memory_order_acquire);
        for (uint64_t back = 0; back <= RingSlots; ++back) { // newest first
            const uint64_t word = SlotAt(ring, head - back).load(std::memory_order_acquire);
            if ((Picked(word, SlotTaking, pid) || (queue == nullptr && Picked(word, SlotReserved, pid))) &&
                OfIndex(word, head - back))
                found.push_back(RingTaken{head - back, RecordOf(word)});
        }
        return found;
    };
    if (picked().empty()) return;
    if (queue == nullptr) { // a deleted queue's: freed
        for (const RingTaken &taken : picked()) FreeTaken(lock, taken);
        return;
    }
    LockQueue(*queue); // its take may have finished a step on these slots already: looked at again
    for (const RingTaken &taken : picked()) {
        if (ClaimedBeforeEmptied(lock, taken))
            FreeTaken(lock, taken);
        else
            MoveTakenToList(*queue, taken, true);
    }
    DosSemClear(&queue->elementReady);
    UnlockQueue(*queue);
}

void CloseRing(QueueHeader &queue) {
    QueueLock &lock = LockOf(queue);
    QueueRing &ring = lock.ring;
    for (;;) {
        FinishAddsOf(lock, 0);
        MoveRingToList(queue);
        const uint64_t head = Word(ring.head).load(std::memory_order_acquire);
        uint64_t word = SlotAt(ring, head).load(std::memory_order_acquire);
        if (StateOf(word) == SlotClosed && OfIndex(word, head)) break;
        if (word == Plain(SlotEmpty, head) &&
            SlotAt(ring, head).compare_exchange_strong(word, Plain(SlotClosed, head), std::memory_order_seq_cst))
            break;
        if (StateOf(word) == SlotAdding) sched_yield(); // an add in progress publishes without any lock
        // A take of a dead process at the head a lap on holds it: freed now.  A live one that
        // finds no segment frees its own once it sees the generation raised.
        ReturnTakesOf(nullptr, lock, 0);
    }
}

void ReopenRing(QueueLock &lock) {
    QueueRing &ring = lock.ring;
    const uint64_t head = Word(ring.head).load(std::memory_order_acquire);
    const uint64_t word = SlotAt(ring, head).load(std::memory_order_acquire);
    if (StateOf(word) == SlotClosed && OfIndex(word, head)) {
        FreeSlot(ring, head);
        Word(ring.tail).store(head + 1, std::memory_order_release);
        Word(ring.head).store(head + 1, std::memory_order_release);
    }
    ForgetClaims(lock); // a claim of the deleted queue's never joins the new one
    ModeOf(lock).store(0, std::memory_order_release);
}

} // namespace zorp
