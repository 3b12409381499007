// zpbridge's log: one line per event on standard error, with the time in UTC.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zpbridge {

void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What a relay has done, read by the counter lines (every ten seconds and at exit).
struct Counters {
    std::atomic<uint64_t> relayed{0};      // messages relayed and acknowledged on both sides
    std::atomic<uint64_t> retried{0};      // publishes, adds or pulls tried again after a failure
    std::atomic<uint64_t> duplicates{0};   // out: repeats the stream dropped; in: redeliveries
    std::atomic<uint64_t> tooLarge{0};     // in: messages sent on to SUBJECT.too-large
    std::atomic<uint64_t> deadLettered{0}; // out: elements the engine refused for good, set aside
};

// Logs a fault once when it begins (or changes), not at every retry, and its end.
class FaultState {
public:
    // Returns true when `what` differs from the fault logged last (then it is logged).
    bool Enter(const std::string &context, const std::string &what);
    void Clear(const std::string &context, const char *recovered);

private:
    std::string current_;
};

} // namespace zpbridge
