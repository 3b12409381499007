// Entering and leaving the queue space, and the presence of processes and waiting pullers.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/shared_data.h"
#include "queues/queue_records.h"

namespace zorp {

// A queue call in progress: the process has access to the current queue space (taken up at its
// first call and kept; renewed when the queue space has been reset).  False (nothing held) when
// the queue space is not built; the caller returns 1000.  Every true BeginQueueCall is followed
// by one EndQueueCall.  A call that neither takes nor reads queued elements (the acknowledgement
// of a reservation, which the clear of a session queue leaves alone) may skip the look at
// sessions reused since the last call, which empties their queues.
bool BeginQueueCall(bool lookAtReusedSessions = true);
void EndQueueCall();
// Raised each time the queue space is reset (read without a lock; inline, as every step of the
// element's path reads it).
inline uint32_t CurrentQueueEpoch() {
    return std::atomic_ref<uint32_t>(Shared().queueEpoch).load(std::memory_order_acquire);
}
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

} // namespace zorp

extern "C" {
// Exit routines, run by the host for an ending process with its identity.
void QueueLockCleanup(uint16_t terminationCode);
void CallerCleanup(uint16_t terminationCode);
void WaiterCleanup(uint16_t terminationCode);
}
