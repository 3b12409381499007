// Session queues and the reset of the queue space.
#pragma once

#include <cstdint>

#include "queues/queue_records.h"

namespace zorp {

// Empties the session queue of `session` (queue-space lock held; it takes the queue's own lock):
// 0, 5, 9, 12, or 10 when pullers wait on it and `refuseWaited`.
uint16_t ClearSessionQueue(uint16_t session, bool refuseWaited);
// Empties the session queues whose numbers the host has given to another Linux session since it
// was last asked, so that no session ever sees what another one left in its "SESSION" queue.
// Every queue call begins with it (no lock held, access to the current queue space taken up);
// while no number has been given again it costs one look at the host.
void ClearReusedSessionQueues();

} // namespace zorp

extern "C" {
// Registered in the keeper's process by INITQUEUES: returns the instance to its initial state.
void KeeperEndCleanup(uint16_t terminationCode);
}
