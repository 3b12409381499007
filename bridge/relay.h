// The two relays.  Each runs on a thread of its own until the bridge stops.
#pragma once

#include <memory>

#include <nats/nats.h>

#include "bridge/log.h"
#include "bridge/options.h"

namespace zpbridge {

class Relay {
public:
    virtual ~Relay() = default;
    // Relays until the bridge stops; false when it cannot go on (the reason is logged).  The
    // client may still call into the relay until the connection is destroyed, so a relay is
    // destroyed only after that.
    virtual bool Run(natsConnection *connection) = 0;
};

// Local queue to stream: every element is taken with a reserving pull, published with its
// reservation ID as message ID, and acknowledged locally once the engine has acked it.
std::unique_ptr<Relay> MakeOutbound(Mapping &mapping, const Options &options, Counters &counters);
// Stream to local queue: a durable pull consumer; a message is acked once the local add is done.
std::unique_ptr<Relay> MakeInbound(Mapping &mapping, const Options &options, Counters &counters);

// A local queue that does not exist (or an instance without queue space, no zorpd) is waited
// for: the fault is logged once and the call sleeps a while, true.  False for any other code.
bool WaitForMissingQueue(uint16_t code, FaultState &fault, const std::string &context);

// The largest element the local queues take.
constexpr int MaxElementBytes = 65472;

} // namespace zpbridge
