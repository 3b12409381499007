// A queue's ring: the FIFO handoff of elements between adders and pullers without the queue's lock.
//
// A queue's elements stand in three parts, in this order: its front list (QueueHeader first/last),
// its ring and its overflow list (QueueLock overflowFirst/Last); the lists change under the queue's
// lock only, each change a pending step.  A FIFO add claims the ring's tail, or joins the overflow
// list when the ring is full or the list has records already (so that order holds); a LIFO add and
// an element given back go to the front list.  A pull takes the front list's first element when
// there is one (under the lock), else the ring's head, else (under the lock, once the ring has
// nothing) the overflow list, which then joins the front list whole.  An add takes the lock only
// while the mode word says that the overflow list has records; a pull while it says that the front
// list has, that the reserved list has records, that a process that reserves through the ring has
// died, or (a waiting pull) that pullers wait in line.  A reservation is a state of the slot that
// its element was taken from; the head moves on past it (see queue_reserve.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "queues/queue_records.h"
#include "queues/store_records.h"

namespace zorp {

// Reserved: the add found the tail's slot still holding a reservation of the lap before.
enum class RingResult { Done, Empty, Full, Stale, Reserved };

// A record claimed at the ring's head (its slot Taking by the claimer's process).
struct RingTaken {
    uint64_t index = 0;
    RecordRef record = 0;
};

inline std::atomic_ref<uint32_t> ModeOf(QueueLock &lock) { return std::atomic_ref<uint32_t>(lock.ring.mode); }
// The lock's generation, raised when its queue is deleted (read without the lock).
inline uint32_t GenerationOf(QueueLock &lock) {
    return std::atomic_ref<uint32_t>(lock.ring.generation).load(std::memory_order_acquire);
}

// Puts a complete record that the caller holds in hand at the ring's tail (no lock needed): Done
// (the record is queued, the caller's hand empty), Full when no slot is free, Reserved when the
// slot is held by a reservation (EvictTailReservation moves it out of the way), or Stale when the
// lock's generation is no more `generation` (the queue was deleted).
RingResult RingAdd(QueueLock &lock, uint32_t generation, RecordRef record);
// RingAdd's steps for a record that is queued already (on the overflow list, queue's lock held):
// the tail's slot claimed as Adding by the caller (Done and its index, or as RingAdd), and that
// slot published.
RingResult ClaimTail(QueueLock &lock, uint32_t generation, RecordRef record, uint64_t *index);
void PublishAdd(QueueLock &lock, uint64_t index, RecordRef record);
// Where `record` is being added by `pid` (repairs, queue's lock held): true and its index.
bool FindAddOf(QueueLock &lock, RecordRef record, uint16_t pid, uint64_t *index);
// Claims the record at the ring's head (no lock needed): Done and *taken, Empty when the head has
// no complete element, or Stale as above.
RingResult RingTake(QueueLock &lock, uint32_t generation, RingTaken *taken);
// The claimer of *taken has what it needs: the record becomes its record in hand, the slot free.
void FinishTake(QueueLock &lock, const RingTaken &taken);
// The claimed record's slot is free again (the record is the claimer's to place).
void FreeTakenSlot(QueueLock &lock, const RingTaken &taken);
// The claimer of *taken, which has made its record reserved by its process (state, ID, copy),
// leaves it in the slot as Reserved by its process, the head past it (no lock needed): true, or
// false when the queue was deleted meanwhile (the reservation then ended with it, the record freed).
bool ReserveTaken(QueueLock &lock, uint32_t generation, const RingTaken &taken);
// Claims the caller's process's reservation of `record` at ring index `index` as a take (the
// record in the caller's hand, FinishTake or MoveTakenToList next): false when it is not there
// (acknowledged, moved to the reserved list, or gone with its queue).
bool ClaimReservation(QueueLock &lock, uint64_t index, RecordRef record, RingTaken *taken);
// Puts a record that the caller has made reserved by its process (state, ID, copy) in a free slot
// just behind the head as Reserved, as if it had been reserved there (queue's lock held): true and
// where, or false when the ring has no such slot.
bool PlaceReservation(QueueLock &lock, RecordRef record, RingTaken *placed);
// Whether a slot holds `record` reserved by `pid` (repairs, queue's lock held).
bool RingHoldsReservation(QueueLock &lock, RecordRef record, uint16_t pid);
// Looks at every slot for the caller's process's reservation with that ID: true and where it is.
bool FindReservation(QueueLock &lock, uint64_t id, RingTaken *found);
// Moves the reservation in the tail's slot, a lap old, to the reserved list, so that adds go on
// through the ring (queue's lock held; each move a pending step).
void EvictTailReservation(QueueHeader &queue);
// Moves the ring's reservations of process `pid` (0: of every process) to the reserved list (the same).
void EvictReservationsOf(QueueHeader &queue, uint16_t pid);
// Repair of a PendingEvict whose maker died (queue's lock held): the record it had claimed is on
// the reserved list and its slot freed.
void FinishEvictOf(QueueLock &lock);
inline uint32_t PositionOf(const RingTaken &taken) { return uint32_t(taken.index & (RingSlots - 1)); }
// Whether a pull's claimed record went with a clear of its queue or with its deleted queue (the
// lock held): its claimer, giving it back, frees it (FreeTaken) instead.
bool ClaimedBeforeEmptied(QueueLock &lock, const RingTaken &taken);
// Frees a claimed record and its slot (no lock needed: the claimer owns both).
void FreeTaken(QueueLock &lock, const RingTaken &taken);
// Marks every element claimed until now as gone with a clear or a deleted queue (lock held).
void ForgetClaims(QueueLock &lock);
// Moves a claimed record to the front or the end of the list (queue's lock held), as a pending
// step that the next holder finishes.
void MoveTakenToList(QueueHeader &queue, const RingTaken &taken, bool atFront);
// Moves the ring's head element to the list's end (queue's lock held): false when it has none.
bool MoveRingHead(QueueHeader &queue);
// Moves the ring's elements to the list's end, as many as the ring can hold (queue's lock held).
void MoveRingToList(QueueHeader &queue);
// Repair of a move whose maker died (queue's lock held): the slot is freed if it still holds it.
void ReleaseMovedSlot(QueueLock &lock, uint32_t position, RecordRef record, uint16_t pid);
// Repair of a PendingMove whose maker died (queue's lock held, the list as before the move): the
// record it had claimed, if any, is linked at the list's end and its slot freed.
void FinishMoveOf(QueueHeader &queue, QueueLock &lock);
// The queue's elements, list and ring (queue's lock held), and whether it has none that a pull
// could take now.
uint32_t ElementCount(QueueHeader &queue);
bool LooksEmpty(QueueHeader &queue);
// Whether the ring has no element, not even one being added.
bool RingIsEmpty(QueueLock &lock);
// The queue's records in order, list then ring (queue's lock held), for status and test tools.
std::vector<RecordRef> QueuedRecords(QueueHeader &queue);
// The queue's reserved records, in its ring's slots and on its reserved list (queue's lock held).
std::vector<RecordRef> ReservedRecords(QueueHeader &queue);
// Sets the mode word from the queue's list, line and reservations (queue's lock held).
void SyncMode(QueueHeader &queue);

// The steps in the ring of the dead process `pid` (0: of every process no longer alive), for its
// end (queue-space lock held): its adds in place are published (no lock needed, so first, before
// any lock is waited for), its records being taken go back to the list's front (queue's lock
// taken for it), or are freed when `queue` is null (the lock of a deleted queue, with any
// reservation of that process left in its ring).
bool FinishAddsOf(QueueLock &lock, uint16_t pid); // true when it published any
void ReturnTakesOf(QueueHeader *queue, QueueLock &lock, uint16_t pid);
// A deleted queue's ring (both locks held): every element moved to the list (waiting for adds in
// progress, finishing those of dead processes), then its tail closed to every add.
void CloseRing(QueueHeader &queue);
// A kept lock serves a new queue: its ring opens again, empty (queue-space lock held).
void ReopenRing(QueueLock &lock);

} // namespace zorp
