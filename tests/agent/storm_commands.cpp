// Lock storms: commands that loop calls until the test says stop, and show their progress in a
// shared segment, so that a test can see whether calls still complete, and how long the longest
// took, while other looping processes are killed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "agent/agent.h"
#include "agent/storm_board.h"
#include "zorpapi.h"

namespace {

// The storm board at SEL:OFF (the first two words).
zpagent::StormBoard &BoardOf(const zpagent::Args &a) {
    const auto selector = static_cast<ZpSelector>(zpagent::Number(a, 0));
    const auto offset = static_cast<uint16_t>(zpagent::Number(a, 1));
    DosGetSeg(selector);
    auto *board = static_cast<zpagent::StormBoard *>(ZpFarToPointer(ZP_MAKEFAR(selector, offset)));
    if (!board || offset + sizeof *board > 0x10000) throw std::invalid_argument("no board");
    return *board;
}

// The loop of the board that the third word names.
zpagent::LoopCounters &LoopOf(zpagent::StormBoard &board, const zpagent::Args &a) {
    const auto index = zpagent::Number(a, 2);
    if (index >= zpagent::StormLoops) throw std::invalid_argument("no such loop");
    return board.loops[index];
}

bool Stopped(const zpagent::StormBoard &board) { return board.stop.load(std::memory_order_acquire) != 0; }

// Counts a completed call on the loop: `expected` results are not failures, `seven` is counted
// apart; the call's duration raises the loop's longest, and a slow call is counted as well.
class LoopCounting {
public:
    static constexpr uint32_t SlowMicroseconds = 500000;

    explicit LoopCounting(zpagent::LoopCounters &loop) : loop_(loop) {}

    template <typename Call>
    uint16_t Count(Call call, std::initializer_list<uint16_t> expected, uint16_t seven = 0xFFFF) {
        const auto start = std::chrono::steady_clock::now();
        const uint16_t rc = call();
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                start);
        const auto microseconds = static_cast<uint32_t>(took.count());
        if (microseconds > loop_.longest.load(std::memory_order_relaxed))
            loop_.longest.store(microseconds, std::memory_order_relaxed);
        if (microseconds >= SlowMicroseconds) loop_.slow.fetch_add(1);
        if (rc == seven) {
            loop_.sevens.fetch_add(1);
        } else if (std::find(expected.begin(), expected.end(), rc) == expected.end()) {
            loop_.lastOther.store(rc);
            loop_.others.fetch_add(1);
        }
        loop_.calls.fetch_add(1, std::memory_order_release);
        return rc;
    }
    std::string Reply() const {
        return "0 " + std::to_string(loop_.calls.load()) + " " + std::to_string(loop_.sevens.load()) + " " +
               std::to_string(loop_.others.load()) + " " + std::to_string(loop_.lastOther.load());
    }

private:
    zpagent::LoopCounters &loop_;
};

// "mstorm SEL OFF INDEX NAME FILE" -> "0 <calls> <sevens> <others> <last other code>" once the
// board's stop word is not 0.  Loops ZPMACROCHANGE (NAME from FILE, first position) and
// ZPMACRODROP (NAME), counting on loop INDEX of the storm board at SEL:OFF.
ZP_AGENT_COMMAND("mstorm", [](const zpagent::Args &a) {
    if (a.size() < 5) throw std::invalid_argument("missing word");
    zpagent::StormBoard &board = BoardOf(a);
    LoopCounting counting(LoopOf(board, a));
    const std::string &name = a[3], &file = a[4];
    while (!Stopped(board)) {
        const uint16_t changed = counting.Count([&] { return ZPMACROCHANGE(name.c_str(), file.c_str(), 1); }, {MacroOk},
                                                MacroSourceUnopened);
        if (changed == MacroOk)
            counting.Count([&] { return ZPMACRODROP(name.c_str()); }, {MacroOk}, MacroSourceUnopened);
    }
    return counting.Reply();
});

// "qstorm SEL OFF INDEX NAME" -> the same reply as "mstorm".  Loops ZPQUEUEDELETE (NAME: the queue
// of the last round, or one that a killed process of the same NAME left) and ZPQUEUECREATE (NAME);
// a generated name given instead is deleted again, so that the queues stay few.
ZP_AGENT_COMMAND("qstorm", [](const zpagent::Args &a) {
    if (a.size() < 4) throw std::invalid_argument("missing word");
    zpagent::StormBoard &board = BoardOf(a);
    LoopCounting counting(LoopOf(board, a));
    const std::string &name = a[3];
    char made[64];
    while (!Stopped(board)) {
        counting.Count([&] { return ZPQUEUEDELETE(name.c_str()); }, {QueueOk, QueueBadName});
        uint16_t duplicate = 0;
        if (counting.Count([&] { return ZPQUEUECREATE(made, sizeof made, name.c_str(), &duplicate); }, {QueueOk}) ==
                QueueOk &&
            duplicate)
            counting.Count([&] { return ZPQUEUEDELETE(made); }, {QueueOk});
    }
    return counting.Reply();
});

} // namespace
