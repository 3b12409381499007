// One pull of a queued element for the agent's commands that read a queue through: its result,
// its bytes (copied out, its segment freed at once) and its time stamp.
#pragma once

#include <string>

#include "zorpapi.h"

namespace zpagent {

struct PulledElement {
    uint16_t code = 0;
    std::string bytes;
    QueueTimestamp stamp{};
};

inline PulledElement PullElement(const char *name, uint16_t waitFlag) {
    PulledElement pulled;
    ZpFarPtr data = 0;
    uint16_t length = 0;
    pulled.code = ZPQUEUEPULL(name, &data, &length, &pulled.stamp, waitFlag);
    if (pulled.code != 0) return pulled;
    pulled.bytes.assign(static_cast<const char *>(ZpFarToPointer(data)), length);
    DosFreeSeg(ZP_SELECTOROF(data));
    return pulled;
}

} // namespace zpagent
