// Internal operations of the queue family.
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
#include <functional>

#include "core/shared_data.h"
#include "queues/queue_records.h"

namespace zorp {

// ---- The queue segment (queue_space.cpp) ----

// 0 and the block's offset, or 4 when the queue segment cannot hold it (growing by at most one
// 2000-byte step, to 32 steps).
uint16_t QueueSpaceAlloc(uint16_t size, uint16_t *offset);
void QueueSpaceFree(ZpFarPtr block, uint16_t size);
ZpFarPtr QueueSpacePointer(uint16_t offset);
// 0 and a cleared header with the number and a lock of its own, or 4.  The header's block and
// its lock are written to *header and *lockSegment as soon as they are taken (a journal's
// fields, so that an undo finds them); on failure the caller lets go of them.
uint16_t NewQueueHeader(uint16_t number, ZpFarPtr *header, ZpSelector *lockSegment);
// Visits every queue of every session (queue-space lock held).
void ForEachQueue(const std::function<void(QueueHeader &)> &visit);

// ---- A queue's own lock (queue_lock.cpp) ----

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
void ReleaseQueueLock(QueueLock &lock);
void LockQueue(QueueHeader &queue);   // TakeQueueLock(LockOf(queue))
void UnlockQueue(QueueHeader &queue);
// Records, before the links change, what the lock holder is about to do: the
// element added or taken and, for a take, the element after it.  EndPending once it is done.
void BeginPending(QueueHeader &queue, PendingStep step, ZpFarPtr element, ZpFarPtr next);
void EndPending(QueueHeader &queue);
// The calling thread's per-process information block (process ID, thread ID, session), its
// session number and its process ID.
ZpLocalInfo CurrentInfoBlock();
uint16_t CurrentSession();
uint16_t CurrentPid();
// An element's trailer, read or linked (the element must be live).
ElementTrailer ReadTrailer(ZpFarPtr element);
void SetTrailerNext(ZpFarPtr element, ZpFarPtr next);
// Empties the queue (its lock held) and releases its elements: 0, or 12 when the keeper's process
// cannot be asked to let go of them.  The chain is detached at once and released one element at
// a time from the lock's pending record, so that a holder killed in the middle leaves the queue
// empty and the next holder of the lock releases the rest.
uint16_t EmptyQueue(QueueHeader &queue);
// Releases the detached chain that the lock's pending record names (PendingClear), and ends the
// record: 0 or 12.
uint16_t ReleasePendingChain(QueueLock &lock);
// A numbered step of a queue update, where the fault injection may end the process (7xx).
inline void QueueKillPoint(uint16_t point) { ZpHostKillPoint(point); }

// ---- Creation and deletion (queue_admin.cpp) ----

// Undoes the creation or finishes the deletion whose maker died holding the queue-space lock
// (the journal is not idle); every take of that lock asks for it.
void RepairQueueSpaceUpdate();

// ---- Names (queue_names.cpp) ----

// 1 = valid (result is the upper-case name in buffer, or null for a null name), 0 = invalid.
uint16_t CheckQueueName(const char *name, char *buffer, const char **result);
// As CheckQueueName, but a null name is invalid and a session-form prefix is accepted unchanged.
uint16_t CheckAnyQueueName(const char *name, char *buffer, const char **result);
// 0 = the buffer holds the session-form name, 9 = not registered (buffer holds the name).
uint16_t TranslateQueueName(const char *name, char *buffer);
// 0 or 5; the session and queue numbers.
uint16_t ParseSessionQueueName(const char *name, uint16_t *session, uint16_t *number);
// 0, 5 or 9; the header and the header before it in its chain (0 for a session queue).
uint16_t FindQueue(const char *name, ZpFarPtr *header, ZpFarPtr *previous);
// 0, 3 or 4: the name's entry made and linked at the end of the list, its blocks noted in the
// journal as soon as they are taken (an undo frees them).
uint16_t AddQueueName(const char *name, const char *internalName, QueueSpaceJournal &journal);
// Notes the entry of a registered name and its name block in the journal (nameEntry 0: none).
void NoteQueueName(const char *name, QueueSpaceJournal &journal);
// Unlinks the noted entry if it is linked and frees its blocks; harmless to repeat.
void RemoveNotedName(const QueueSpaceJournal &journal);
bool IsReservedQueueName(const char *upperCaseName);                 // "SESSION"
bool HasSessionPrefix(const char *name);                             // "\ZPQUEUE\SESSION\"

// ---- Session queues (queue_init.cpp) ----

// Empties the session queue of `session` (queue-space lock held; it takes the queue's own lock):
// 0, 5, 9, 12, or 10 when pullers wait on it and `refuseWaited`.
uint16_t ClearSessionQueue(uint16_t session, bool refuseWaited);
// Empties the session queues whose numbers the host has given to another Linux session since it
// was last asked, so that no session ever sees what another one left in its "SESSION" queue.
// Every queue call begins with it (no lock held, access to the current queue space taken up);
// while no number has been given again it costs one look at the host.
void ClearReusedSessionQueues();

// ---- Entry and cleanup (queue_presence.cpp) ----

// A queue call in progress: the process has access to the current queue space (taken up at its
// first call and kept; renewed when the queue space has been reset).  False (nothing held) when
// the queue space is not built; the caller returns 1000.  Every true BeginQueueCall is followed
// by one EndQueueCall.
bool BeginQueueCall();
void EndQueueCall();
// Raised each time the queue space is reset (read without a lock).
uint32_t CurrentQueueEpoch();
// True when the queue space has been reset since this call began (its queues are gone).
bool QueueSpaceWasReset();
// BeginQueueCall and the queue-space lock; false (nothing held) when the space is not built.
bool QueueEnter();
void QueueLeave();
void LockQueues();
void UnlockQueues();
// A waiting puller's record, reserved before it counts itself among the waiters, and given back
// after its wait (to be kept for the process's next one).  IdleWaitRecord takes one the process
// keeps (any lock may be held), or 0; NewWaitRecord makes one under the queue-space lock (no
// queue's lock may be held), or 0 when the queue segment has no room.
ZpFarPtr IdleWaitRecord();
ZpFarPtr NewWaitRecord();
void ReturnWaitRecord(ZpFarPtr record);
// The process holds the lock segment of a queue it uses until the queue space is reset, so that
// it never waits on a lock whose memory is gone (queue-space lock held).
void HoldQueueLock(ZpSelector lockSegment);

// ---- Adding and pulling (queue_transfer.cpp) ----

// The queue a checked name leads to, with its lock held: 0 and its header, or 5 / 9 / 1000 (no
// lock held).  The call must be inside BeginQueueCall.
uint16_t LockNamedQueue(const char *checkedName, ZpFarPtr *header);
// ZPQUEUEPULL (reservation null) and ZPQUEUERESERVE.
uint16_t PullElement(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                     uint16_t waitFlag, uint64_t *reservation);

// ---- Reservations (queue_reserve.cpp) ----
// A queue's reservation records are changed under its lock; they are made and freed under the
// queue-space lock (no queue's lock held).

// A record for a reserving pull, made before the queue's lock is taken: 0 when the queue segment
// has no room.  ReleaseRecord frees one that was not used.
ZpFarPtr NewReservationRecord();
void ReleaseReservationRecord(ZpFarPtr record);
// The reserving take of the queue's first element (queue's lock held): 0, 8 or 12, the outputs
// and the reservation ID.  `spare` is a record the caller made, or 0 when the queue has a free
// one (*needRecord is then set to true when it has none, and nothing is changed); it is used up
// or left to the caller (*spareUsed).
uint16_t ReserveFirstElement(QueueHeader &queue, ZpFarPtr spare, bool *spareUsed, bool *needRecord, ZpFarPtr *data,
                             uint16_t *length, QueueTimestamp *stamp, uint64_t *id);
// A plain pull is about to take the queue's first element: a record kept for it as a returned
// reservation is freed for reuse (queue's lock held).
void ForgetReturnedReservation(QueueHeader &queue);
// The elements of the queue that processes now dead had reserved go back to its front, in their
// order, before the caller looks at the queue (queue's lock held).
void ReturnOrphanedReservations(QueueHeader &queue);
// After a reserving take that its process did not finish was undone: the record is the element's
// again as a returned reservation (queue's lock held, from the repair of the lock).
void UndoReserve(QueueLock &lock);
// The ending process's reserved elements go back to their queues (queue-space lock held).
void ReturnReservationsOf(uint16_t pid);
// The queue is deleted: its reserved elements are let go by the keeper's process and every
// record is freed (queue-space and queue's lock held): 0 or 12.
uint16_t DropQueueReservations(QueueHeader &queue, uint16_t keeperQueue);
// The queue's elements are cleared: records of returned elements are freed for reuse.
void ForgetReturnedReservations(QueueHeader &queue);

} // namespace zorp

extern "C" {
// Exit routines, run by the host for an ending process with its identity.
void QueueLockCleanup(uint16_t terminationCode);
void CallerCleanup(uint16_t terminationCode);
void WaiterCleanup(uint16_t terminationCode);
// Registered in the keeper's process by INITQUEUES: returns the instance to its initial state.
void KeeperEndCleanup(uint16_t terminationCode);
}
