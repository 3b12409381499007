// The two relays.  Each runs on a thread of its own until the bridge stops; false when it cannot
// go on (the reason is logged).
#pragma once

#include <nats/nats.h>

#include "bridge/log.h"
#include "bridge/options.h"

namespace zpbridge {

// Local queue to stream: every element is taken with a reserving pull, published with its
// reservation ID as message ID, and acknowledged locally once the engine has acked it.
bool RunOutbound(natsConnection *connection, Mapping &mapping, const Options &options, Counters &counters);
// Stream to local queue: a durable pull consumer; a message is acked once the local add is done.
bool RunInbound(natsConnection *connection, Mapping &mapping, const Options &options, Counters &counters);

// The largest element the local queues take.
constexpr int MaxElementBytes = 65472;

} // namespace zpbridge
