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
// list has, that reservations are out, or (a waiting pull) that pullers wait in line.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "queues/queue_records.h"
#include "queues/store_records.h"

namespace zorp {

enum class RingResult { Done, Empty, Full, Stale };

// A record claimed at the ring's head (its slot Taking by the claimer's process).
struct RingTaken {
    uint64_t index = 0;
    RecordRef record = 0;
};

inline std::atomic_ref<uint32_t> ModeOf(QueueLock &lock) { return std::atomic_ref<uint32_t>(lock.ring.mode); }

// Puts a complete record that the caller holds in hand at the ring's tail (no lock needed): Done
// (the record is queued, the caller's hand empty), Full when no slot is free, or Stale when the
// lock's generation is no more `generation` (the queue was deleted).
RingResult RingAdd(QueueLock &lock, uint32_t generation, RecordRef record);
// Claims the record at the ring's head (no lock needed): Done and *taken, Empty when the head has
// no complete element, or Stale as above.
RingResult RingTake(QueueLock &lock, uint32_t generation, RingTaken *taken);
// The claimer of *taken has what it needs: the record becomes its record in hand, the slot free.
void FinishTake(QueueLock &lock, const RingTaken &taken);
// The claimed record's slot is free again (the record is the claimer's to place).
void FreeTakenSlot(QueueLock &lock, const RingTaken &taken);
inline uint32_t PositionOf(const RingTaken &taken) { return uint32_t(taken.index & (RingSlots - 1)); }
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
// Sets the mode word from the queue's list, line and reservations (queue's lock held).
void SyncMode(QueueHeader &queue);

// The steps in the ring of the dead process `pid` (0: of every process no longer alive), for its
// end (queue-space lock held): its adds in place are published (no lock needed, so first, before
// any lock is waited for), its records being taken go back to the list's front (queue's lock
// taken for it), or are freed when `queue` is null (the lock of a deleted queue).
bool FinishAddsOf(QueueLock &lock, uint16_t pid); // true when it published any
void ReturnTakesOf(QueueHeader *queue, QueueLock &lock, uint16_t pid);
// A deleted queue's ring (both locks held): every element moved to the list (waiting for adds in
// progress, finishing those of dead processes), then its tail closed to every add.
void CloseRing(QueueHeader &queue);
// A kept lock serves a new queue: its ring opens again, empty (queue-space lock held).
void ReopenRing(QueueLock &lock);

} // namespace zorp
