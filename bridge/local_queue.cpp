/*
 * Separates a missing queue or queue space, which may yet appear and is waited for in steps of 500
 * ms, from other refusals, which return false for the caller to handle.
 */
#include <chrono>

#include "bridge/engine.h"
#include "bridge/relay.h"
#include "zorpapi.h"

namespace zpbridge {

bool WaitForMissingQueue(uint16_t code, FaultState &fault, const std::string &context) {
    if (code != QueueBadName && code != QueueNotRegistered && code != QueueSpaceUnavailable) return false;
    fault.Enter(context, code == QueueSpaceUnavailable ? "no queue space in this instance (is zorpd running?); waiting"
                                                       : "local queue does not exist; waiting for it");
    // A stop ends the pause early and still returns true, so callers test g_stopping themselves.
    Pause(std::chrono::milliseconds(500));
    return true;
}

} // namespace zpbridge
