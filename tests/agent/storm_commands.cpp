// Lock storms: a command that loops registry calls until the test says stop, and shows its
// progress in a shared segment, so that a test can see whether calls still complete while
// other looping processes are killed.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "agent/agent.h"
#include "agent/storm_board.h"
#include "zorpapi.h"

namespace {

// "mstorm SEL OFF INDEX NAME FILE" -> "0 <calls> <sevens> <others> <last other code>" once the
// board's stop word is not 0.  Loops ZPMACROCHANGE (NAME from FILE, first position) and
// ZPMACRODROP (NAME), counting on loop INDEX of the storm board at SEL:OFF.
ZP_AGENT_COMMAND("mstorm", [](const zpagent::Args &a) {
    if (a.size() < 5) throw std::invalid_argument("missing word");
    const auto selector = static_cast<ZpSelector>(zpagent::Number(a, 0));
    const auto offset = static_cast<uint16_t>(zpagent::Number(a, 1));
    const auto index = zpagent::Number(a, 2);
    DosGetSeg(selector);
    auto *board = static_cast<zpagent::StormBoard *>(ZpFarToPointer(ZP_MAKEFAR(selector, offset)));
    if (!board || offset + sizeof *board > 0x10000 || index >= zpagent::StormLoops)
        throw std::invalid_argument("no board");
    zpagent::LoopCounters &mine = board->loops[index];
    const std::string &name = a[3], &file = a[4];
    auto count = [&](uint16_t rc) {
        if (rc == MacroSourceUnopened)
            mine.sevens.fetch_add(1);
        else if (rc != MacroOk) {
            mine.lastOther.store(rc);
            mine.others.fetch_add(1);
        }
        mine.calls.fetch_add(1, std::memory_order_release);
    };
    while (board->stop.load(std::memory_order_acquire) == 0) {
        const uint16_t changed = ZPMACROCHANGE(name.c_str(), file.c_str(), 1);
        count(changed);
        if (changed == MacroOk) count(ZPMACRODROP(name.c_str()));
    }
    return "0 " + std::to_string(mine.calls.load()) + " " + std::to_string(mine.sevens.load()) + " " +
           std::to_string(mine.others.load()) + " " + std::to_string(mine.lastOther.load());
});

} // namespace
