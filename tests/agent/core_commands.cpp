// Commands of the registry core: holding and probing the global lock.
#include <cstdint>
#include <string>

#include "agent/agent.h"
#include "core/api_bracket.h"
#include "core/shared_data.h"

namespace {

// "lock-take N" -> "0": takes the global lock N times through the bracket (nested takes).
ZP_AGENT_COMMAND("lock-take", [](const zpagent::Args &a) {
    for (unsigned long i = zpagent::Number(a, 0); i > 0; --i) zorp::ApiEnter();
    return std::string("0");
});

// "lock-leave N" -> "0": releases it N times.
ZP_AGENT_COMMAND("lock-leave", [](const zpagent::Args &a) {
    for (unsigned long i = zpagent::Number(a, 0); i > 0; --i) zorp::ApiLeave();
    return std::string("0");
});

// "lock-try MS" -> rc: whether this process can take the global lock within MS milliseconds
// (released again at once when it could).
ZP_AGENT_COMMAND("lock-try", [](const zpagent::Args &a) {
    ZpFSRamSem &lock = zorp::Shared().globalLock;
    const uint16_t rc = DosFSRamSemRequest(&lock, static_cast<int32_t>(zpagent::Number(a, 0)));
    if (rc == 0) DosFSRamSemClear(&lock);
    return std::to_string(rc);
});

} // namespace
