// The queue segment and its blocks, the caller's identity, and the release of queued elements.
#pragma once

#include <cstdint>
#include <functional>

#include "queues/queue_records.h"

namespace zorp {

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
// The calling thread's per-process information block (process ID, thread ID, session), its
// session number and its process ID.
ZpLocalInfo CurrentInfoBlock();
uint16_t CurrentSession();
uint16_t CurrentPid();
// BeginQueueCall and EndQueueCall bracket a queue call, within which CurrentPid reads the
// identity noted at its outermost beginning (calls nest).
void NoteCallIdentity();
void ForgetCallIdentity();
// Empties the queue (its lock held) and frees its records: 0.  The ring's elements are moved to
// the list, then the list's chain is detached at once and
// freed one record at a time from the lock's pending record, so that a holder killed in the
// middle leaves the queue empty and the next holder of the lock frees the rest.
uint16_t EmptyQueue(QueueHeader &queue);
// Frees the detached chain that the lock's pending record names (PendingClear), and ends the
// record: 0.
uint16_t ReleasePendingChain(QueueLock &lock);
// A numbered step of a queue update, where the fault injection may end the process (7xx).
inline void QueueKillPoint(uint16_t point) { ZpHostKillPoint(point); }

} // namespace zorp
