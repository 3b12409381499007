// Agent commands for the state file's tests: queues filled with elements whose bytes tell their
// index, drained and checked against them, and time stamps as comparable numbers.
//   stfill NAME COUNT ORDER SEED    -> "0 COUNT": adds elements 0 to COUNT - 1 (ORDER 0 FIFO, 1 LIFO)
//   streserve NAME COUNT            -> "0 KEY..." : reserves COUNT elements, their stamps' keys
//   stdrain NAME COUNT ORDER SEED   -> "0 pulled=N wrong=W monotonic=M latest=KEY first=KEY,..."
//       pulls until the queue is empty: element k must be index k (ORDER 0) or COUNT-1-k (ORDER 1)
//       byte for byte (wrong counts those that are not, and any beyond COUNT); monotonic=1 when
//       the stamps never go back in the order of the adds; first: the keys of the first three.
//   stnow                           -> "0 KEY": the host's clock as a stamp key
// A stamp key is the decimal number YYYYMMDDhhmmsshh.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/pulled_element.h"
#include "zorpapi.h"

namespace {

using zpagent::Args;
using zpagent::Number;

// Element `index` of a queue filled with `seed`: its length varies from 0 to 1,499 bytes, its
// first bytes are the index, the rest follow from the index and the seed.
std::vector<unsigned char> Pattern(unsigned long seed, unsigned long index) {
    const size_t length = index % 997 == 5 ? 0 : (index * 131 + seed) % 1500;
    std::vector<unsigned char> bytes(length);
    for (size_t j = 0; j < length; ++j) bytes[j] = static_cast<unsigned char>(index * 31 + j * 7 + seed);
    if (length != 0) std::memcpy(bytes.data(), &index, std::min(length, sizeof index));
    return bytes;
}

unsigned long long Key(const QueueTimestamp &s) {
    return ((((((unsigned long long)s.year * 100 + s.month) * 100 + s.day) * 100 + s.hours) * 100 + s.minutes) * 100 +
            s.seconds) *
               100 +
           s.hundredths;
}

ZP_AGENT_COMMAND("stfill", [](const Args &a) {
    const unsigned long count = Number(a, 1), order = Number(a, 2), seed = Number(a, 3);
    for (unsigned long i = 0; i < count; ++i) {
        const std::vector<unsigned char> bytes = Pattern(seed, i);
        if (uint16_t rc = ZPQUEUEADD(a[0].c_str(), bytes.data(), uint16_t(bytes.size()), uint16_t(order)))
            return std::to_string(rc) + " at " + std::to_string(i);
    }
    return "0 " + std::to_string(count);
});

ZP_AGENT_COMMAND("streserve", [](const Args &a) {
    std::string reply = "0";
    for (unsigned long i = 0; i < Number(a, 1); ++i) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp stamp{};
        uint64_t id = 0;
        if (uint16_t rc = ZPQUEUERESERVE(a[0].c_str(), &data, &length, &stamp, 0, &id)) return std::to_string(rc);
        DosFreeSeg(ZP_SELECTOROF(data));
        reply += " " + std::to_string(Key(stamp));
    }
    return reply;
});

ZP_AGENT_COMMAND("stdrain", [](const Args &a) {
    const unsigned long count = Number(a, 1), order = Number(a, 2), seed = Number(a, 3);
    unsigned long pulled = 0, wrong = 0;
    unsigned long long latest = 0, previous = 0;
    bool monotonic = true;
    std::string first;
    for (;;) {
        const zpagent::PulledElement element = zpagent::PullElement(a[0].c_str(), 0);
        if (element.code == QueueEmpty) break;
        if (element.code != 0) return std::to_string(element.code) + " after " + std::to_string(pulled);
        const unsigned long index = order == 0 ? pulled : count - 1 - pulled;
        const std::vector<unsigned char> expected = pulled < count ? Pattern(seed, index)
                                                                   : std::vector<unsigned char>{};
        if (pulled >= count || std::string(expected.begin(), expected.end()) != element.bytes) ++wrong;
        const unsigned long long key = Key(element.stamp);
        // In the order of the adds: the pull order for FIFO, its reverse for LIFO.
        if (pulled != 0 && (order == 0 ? key < previous : key > previous)) monotonic = false;
        previous = key;
        latest = std::max(latest, key);
        if (pulled < 3) first += (pulled == 0 ? "" : ",") + std::to_string(key);
        ++pulled;
    }
    return "0 pulled=" + std::to_string(pulled) + " wrong=" + std::to_string(wrong) +
           " monotonic=" + (monotonic ? "1" : "0") + " latest=" + std::to_string(latest) + " first=" + first;
});

ZP_AGENT_COMMAND("stnow", [](const Args &) {
    ZpDateTime now{};
    DosGetDateTime(&now);
    QueueTimestamp stamp{};
    std::memcpy(&stamp, &now, sizeof stamp);
    return "0 " + std::to_string(Key(stamp));
});

} // namespace
