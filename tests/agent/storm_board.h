// The shared record of a lock storm: the test's stop word, then what each looping process of the
// agent's "mstorm" and "qstorm" commands shows of its progress.
#pragma once

#include <atomic>
#include <cstdint>

namespace zpagent {

struct LoopCounters {
    std::atomic<uint32_t> calls;     // calls completed
    std::atomic<uint32_t> sevens;    // ... that gave 7 (the source file could not be opened)
    std::atomic<uint32_t> others;    // ... that gave any other failure
    std::atomic<uint32_t> lastOther; // the last such code
    std::atomic<uint32_t> longest;   // microseconds of the longest call completed
    std::atomic<uint32_t> slow;      // calls that took half a second or more
};

constexpr unsigned StormLoops = 4;

struct StormBoard {
    std::atomic<uint32_t> stop; // not 0: every loop ends after its current call
    uint32_t reserved[3];
    LoopCounters loops[StormLoops];
};
static_assert(sizeof(LoopCounters) == 24 && sizeof(StormBoard) == 16 + 24 * StormLoops);

} // namespace zpagent
