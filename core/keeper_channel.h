// The keeper channel: requests to the keeper thread through its system queue.
#pragma once

#include <cstdint>

#include "core/keeper_protocol.h"

namespace zorp {

uint16_t KeeperRequest(uint16_t request, uint16_t data);                     // 1 = written
uint16_t FreeViaKeeper(uint16_t selector);                                   // KeeperRequest(-2, selector)
uint16_t OpenKeeperQueue(uint16_t *handleOut);                               // 1 = open and the keeper's
uint16_t WriteKeeperQueue(uint16_t handle, uint16_t request, uint16_t data); // 1 = written
uint16_t EnsureQueueSpace();                                                 // 1 = the queue space is built

// True when the calling process is the keeper's: its own hold on what the keeper holds is that hold
// (holds are a set), so it lets go itself instead of asking its keeper thread as well.
bool InKeepersProcess();

// True when a keeper is known and its process has died (or is exiting): the caller returns its
// family's attach code at once.  The ending of the dead process is started on a thread of its own,
// since its exit routines take the locks that the caller may hold.
bool KeeperGone();

// A waiting puller's wait until a semaphore of its queue is clear (ZpHostSemWaitInterruptible),
// until `deadline` (MonotonicMilliseconds; negative: no limit) while the keeper's process lives.
// 0, the host's code of a failed wait (121 when the deadline has passed, 95 when a signal handler
// installed without SA_RESTART ended it), or 12 (QueueSystemFailure) within a second of the death
// of the keeper's process.  The wait is made in slices: a clear that another thread follows at
// once by a set between two slices is not seen, so a semaphore waited on so must be set only by
// its waiter, or be one that is of no use to the waiter once set again (a turn that another
// puller took meanwhile).
uint16_t WaitWhileKeeperLives(uint32_t *semaphore, int64_t deadline = -1);
// Milliseconds of the monotonic clock.
int64_t MonotonicMilliseconds();

} // namespace zorp
