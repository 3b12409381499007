// The shared file of the queue chaos run: the counter that hands out element IDs, the ID each
// process is in the middle of (ID + 1; 0 = none), the duplicates seen, and a bit per ID sent and
// per ID received.
#pragma once

#include <atomic>
#include <cstdint>

namespace zptest {

constexpr uint64_t StopElement = ~uint64_t{0};
constexpr unsigned ChaosSlots = 64;

struct ChaosLedger {
    uint64_t total;
    uint64_t next;
    uint64_t duplicates;
    uint64_t pending[ChaosSlots];
    static uint64_t Bytes(uint64_t total) { return sizeof(ChaosLedger) + 2 * ((total + 63) / 64) * 8; }
    uint64_t *SentBits() { return reinterpret_cast<uint64_t *>(this + 1); }
    uint64_t *ReceivedBits() { return SentBits() + (total + 63) / 64; }
    // Sets the ID's bit: false when it was set already.
    static bool Mark(uint64_t *bits, uint64_t id) {
        const uint64_t bit = uint64_t{1} << (id % 64);
        return (std::atomic_ref<uint64_t>(bits[id / 64]).fetch_or(bit) & bit) == 0;
    }
    static bool IsSet(const uint64_t *bits, uint64_t id) { return (bits[id / 64] >> (id % 64)) & 1; }
};

} // namespace zptest
