// Lock storms: a command that loops registry calls until the test says stop, and shows its
// progress in a shared segment, so that a test can see whether calls still complete while
// other looping processes are killed.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "agent/agent.h"
#include "zorpapi.h"

namespace {

// What each looping process shows: calls completed, calls that gave 7 (source not opened) and
// calls that gave any other failure, with the last such code.
struct LoopCounters {
    std::atomic<uint32_t> calls, sevens, others, lastOther;
};
static_assert(sizeof(LoopCounters) == 16);

// "mstorm SEL OFF INDEX NAME FILE" -> "0 <calls> <sevens> <others> <last other code>" once the
// 32-bit word at SEL:OFF is not 0.  Loops ZPMACROCHANGE (NAME from FILE, first position) and
// ZPMACRODROP (NAME); counters of INDEX at SEL:OFF + 16 + 16 * INDEX.
ZP_AGENT_COMMAND("mstorm", [](const zpagent::Args &a) {
    if (a.size() < 5) throw std::invalid_argument("missing word");
    const auto selector = static_cast<ZpSelector>(zpagent::Number(a, 0));
    const auto offset = static_cast<uint16_t>(zpagent::Number(a, 1));
    const auto index = zpagent::Number(a, 2);
    DosGetSeg(selector);
    auto *base = static_cast<unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(selector, offset)));
    if (!base || offset + 16 + 16 * (index + 1) > 0x10000) throw std::invalid_argument("no segment");
    auto *stop = reinterpret_cast<std::atomic<uint32_t> *>(base);
    auto *mine = reinterpret_cast<LoopCounters *>(base + 16 + 16 * index);
    const std::string &name = a[3], &file = a[4];
    auto count = [&](uint16_t rc) {
        if (rc == 7) mine->sevens.fetch_add(1);
        else if (rc != 0) {
            mine->lastOther.store(rc);
            mine->others.fetch_add(1);
        }
        mine->calls.fetch_add(1, std::memory_order_release);
    };
    while (stop->load(std::memory_order_acquire) == 0) {
        const uint16_t changed = ZPMACROCHANGE(name.c_str(), file.c_str(), 1);
        count(changed);
        if (changed == MacroOk) count(ZPMACRODROP(name.c_str()));
    }
    return "0 " + std::to_string(mine->calls.load()) + " " + std::to_string(mine->sevens.load()) + " " +
           std::to_string(mine->others.load()) + " " + std::to_string(mine->lastOther.load());
});

} // namespace
