// The created queues as the state file keeps them (state/): their names and elements, read
// without taking any element off its queue.
#pragma once

#include <cstdint>
#include <functional>

#include "zorpapi.h"

namespace zorp {

// One created queue: its name, then each element (its stamp, its bytes) in the order in which
// pulls would take them once the reservers of its reserved elements were gone: the reserved
// elements first, oldest reservation first, then the queued ones.  The bytes are valid during
// the call only.
struct CreatedQueueVisitor {
    std::function<void(const char *name)> queue;
    std::function<void(const QueueTimestamp &stamp, const unsigned char *data, uint16_t length)> element;
};
// Visits every created queue, in order of creation, each under its own lock (the queue-space
// lock held throughout): 0, or 1000 when the queue space is not built.  Session queues are not
// visited.
uint16_t VisitCreatedQueues(const CreatedQueueVisitor &visitor);

} // namespace zorp
