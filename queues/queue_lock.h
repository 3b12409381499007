// A queue's own lock and the record of a change its holder is making.
//
// Locks, in the order in which they are taken (a thread that holds one never waits for one above
// it, and holds at most one queue's lock):
//   1. the process's own access record (ProcessAccess in queue_presence.cpp, not shared), while a
//      process takes up or renews its access to the queue space;
//   2. the queue-space lock (`queueLock`): names, creation, deletion, session clearing, the
//      presence list and the queue segment's blocks;
//   3. one queue's own lock (its QueueLock): its elements, count, waiters and turn;
//   4. the process's idle waiting records (queue_presence.cpp), and the host's own locks.
// ZPQUEUEADD and ZPQUEUEPULL take only a queue's own lock once the thread knows the queue; they
// take the queue-space lock only to look a name up.  ZPQUEUEDELETE, ZPQUEUECLEARSESSION,
// ZPQUEUEQUERY, the clean-up of a dead process and the reset of the queue space take the
// queue-space lock, then the queue's.
#pragma once

#include <cstdint>

#include "core/shared_data.h"
#include "queues/queue_records.h"
#include "queues/store_records.h"

namespace zorp {

// 0 and a lock for the queue (a kept one when there is one, else a new segment handed to the
// keeper's process), or 4.  *lockSegment is written before anything else changes.
uint16_t NewQueueLock(ZpFarPtr header, ZpSelector *lockSegment);
// Undoes NewQueueLock as a journal of a creation recorded it: a kept lock is kept again, a new
// one let go of (the keeper's hold; the maker's goes with its end or here).
void UndoNewQueueLock(const QueueSpaceJournal &journal);
// Keeps the lock of a deleted queue for a later one, its generation raised from `generation`
// (the one its queue had); nothing when it is kept already, so that it may be asked again.
void RetireQueueLock(ZpSelector lockSegment, uint32_t generation);
// True when the lock is among those kept for new queues.
bool IsKept(ZpSelector lockSegment);
QueueLock &LockOf(const QueueHeader &queue);
// The queue's lock, or null when its segment is gone: the keeper's process, which holds the lock
// segments, may have ended (letting go of its holds) before its end has reset the queue space.
QueueLock *LiveLockOf(const QueueHeader &queue);
// Taking a queue's lock finishes or undoes the change of a holder that died meanwhile.
void TakeQueueLock(QueueLock &lock);
// The same within `milliseconds`: false when the time ran out.
bool TakeQueueLockWithin(QueueLock &lock, int32_t milliseconds);
void ReleaseQueueLock(QueueLock &lock);
void LockQueue(QueueHeader &queue); // TakeQueueLock(LockOf(queue))
void UnlockQueue(QueueHeader &queue);
// Records, before the links change, what the lock holder is about to do: the
// element added or taken and, for a take, the element after it.  EndPending once it is done.
void BeginPending(QueueHeader &queue, PendingStep step, ZpFarPtr element, ZpFarPtr next);
void EndPending(QueueHeader &queue);
// Links a record at the end or the front of the front list and makes it queued (queue's lock
// held, within a pending step).
void LinkRecord(QueueHeader &queue, RecordRef record, bool atFront);
// Links a record at the overflow list's end and makes it queued (the same).
void LinkOverflow(QueueHeader &queue, RecordRef record);
// The overflow list joins the front list's end (queue's lock held; a pending step of its own).
void JoinOverflow(QueueHeader &queue);
// The overflow list's records move to the ring, first ones first, as many as it has room for
// (queue's lock held, the ring empty; a pending step each): whether any did, so that pulls go on
// through the ring.
bool RefillRing(QueueHeader &queue);

} // namespace zorp
