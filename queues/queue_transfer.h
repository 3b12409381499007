// Adding and pulling.
#pragma once

#include <cstdint>

#include "queues/queue_records.h"

namespace zorp {

// The queue a checked name leads to, with its lock held: 0 and its header, or 5 / 9 / 1000 (no
// lock held).  The call must be inside BeginQueueCall.
uint16_t LockNamedQueue(const char *checkedName, ZpFarPtr *header);
// ZPQUEUEPULL (reservation null) and ZPQUEUERESERVE.
uint16_t PullElement(const char *name, ZpFarPtr *data, uint16_t *dataLength, QueueTimestamp *timeStamp,
                     uint16_t waitFlag, uint64_t *reservation);

} // namespace zorp
