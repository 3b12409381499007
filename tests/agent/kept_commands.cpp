// Agent commands for the tests of kept instances: queues filled with numbered elements whose every
// byte is known, a check that pulls a queue empty and tells which elements came back in which
// order, intact or not, and a producer that retries through the gap between two keepers.
//
// Element i of seed S: i as 4 bytes (little-endian), then i % 97 bytes (S * 131 + i * 7 + k * 13)
// mod 256.
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/pulled_element.h"
#include "support/reply_text.h"
#include "zorpapi.h"

namespace {

using zpagent::Args;
using zpagent::Number;
using zptest::ReplyText;

std::string Element(unsigned long seed, uint32_t index) {
    std::string data(4 + index % 97, '\0');
    std::memcpy(data.data(), &index, 4);
    for (size_t k = 4; k < data.size(); ++k)
        data[k] = static_cast<char>((seed * 131 + index * 7 + (k - 4) * 13) & 0xFF);
    return data;
}

// A time stamp as one number that sorts as the time does.
uint64_t Sortable(const QueueTimestamp &s) {
    return ((((uint64_t(s.year) * 13 + s.month) * 32 + s.day) * 24 + s.hours) * 60 + s.minutes) * 6000 +
           uint64_t(s.seconds) * 100 + s.hundredths;
}

uint64_t Now() {
    QueueTimestamp now{};
    DosGetDateTime(&now);
    return Sortable(now);
}

// "qkeptfill NAME SEED COUNT ORDER": adds elements 0 to COUNT - 1 with that add order: "0 NOW"
// (the time once they are in, as Sortable), or the first failing code.
ZP_AGENT_COMMAND("qkeptfill", [](const Args &a) {
    const unsigned long seed = Number(a, 1), count = Number(a, 2);
    const auto order = static_cast<uint16_t>(Number(a, 3));
    for (uint32_t i = 0; i < count; ++i) {
        const std::string data = Element(seed, i);
        if (uint16_t code = ZPQUEUEADD(a[0].c_str(), data.data(), static_cast<uint16_t>(data.size()), order))
            return ReplyText(code);
    }
    return "0 " + std::to_string(Now());
});

// "qkeptproduce NAME SEED COUNT": adds elements 0 to COUNT - 1 one by one, a millisecond apart,
// each retried while the call gives an attach code (no keeper): "0 RETRIES", or the first other
// failing code.
ZP_AGENT_COMMAND("qkeptproduce", [](const Args &a) {
    const unsigned long seed = Number(a, 1), count = Number(a, 2);
    unsigned long retries = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string data = Element(seed, i);
        uint16_t code = 0;
        while ((code = ZPQUEUEADD(a[0].c_str(), data.data(), static_cast<uint16_t>(data.size()), 0)) ==
               QueueSpaceUnavailable) {
            ++retries;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (code != 0) return ReplyText(code);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "0 " + std::to_string(retries);
});

// "qkeptconsume NAME SEED COUNT": pulls COUNT elements, waiting, each pull retried while it gives
// an attach code or ends with 12 (the keeper's process died while it waited): "0 RECEIVED
// WRONG RETRIES", WRONG the elements that were not the next index's bytes; or the first other
// failing code.
ZP_AGENT_COMMAND("qkeptconsume", [](const Args &a) {
    const unsigned long seed = Number(a, 1), count = Number(a, 2);
    unsigned long retries = 0, wrong = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp stamp{};
        uint16_t code = 0;
        while ((code = ZPQUEUEPULL(a[0].c_str(), &data, &length, &stamp, 1)) == QueueSpaceUnavailable ||
               code == QueueSystemFailure) {
            ++retries;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (code != 0) return ReplyText(code) + " after " + std::to_string(i);
        if (std::string(static_cast<const char *>(ZpFarToPointer(data)), length) != Element(seed, i)) ++wrong;
        DosFreeSeg(ZP_SELECTOROF(data));
    }
    return "0 " + std::to_string(count) + " " + std::to_string(wrong) + " " + std::to_string(retries);
});

// "keptholds": "0 KEPT HOLDS": whether the instance is kept, and the objects it holds itself.
ZP_AGENT_COMMAND("keptholds", [](const Args &) {
    ZpHostCounts counts{};
    const uint16_t code = ZpHostQueryCounts(&counts);
    return ReplyText(code) + " " + std::to_string(ZpHostInstanceKept()) + " " + std::to_string(counts.instanceHolds);
});

// "qkeptcheck NAME SEED NOTAFTER": pulls the queue empty: "0 RANGES CORRUPT STAMPS", RANGES the
// indices in the order pulled as runs "a-b" (ascending or descending) joined by ",", CORRUPT the
// elements whose bytes were not those of their index, STAMPS 1 when every stamp is at most
// NOTAFTER and the stamps follow the indices (the order of the adds), else 0.
ZP_AGENT_COMMAND("qkeptcheck", [](const Args &a) {
    const unsigned long seed = Number(a, 1);
    const uint64_t notAfter = std::stoull(a.at(2));
    struct Run {
        uint32_t first, last;
    };
    std::vector<Run> runs;
    std::map<uint32_t, uint64_t> stamps;
    unsigned long corrupt = 0;
    bool stampsOk = true;
    for (;;) {
        const zpagent::PulledElement pulled = zpagent::PullElement(a[0].c_str(), 0);
        if (pulled.code == QueueEmpty) break;
        if (pulled.code != 0) return ReplyText(pulled.code) + " after " + std::to_string(stamps.size());
        const QueueTimestamp &stamp = pulled.stamp;
        uint32_t index = 0;
        if (pulled.bytes.size() >= 4) std::memcpy(&index, pulled.bytes.data(), 4);
        if (pulled.bytes.size() < 4 || pulled.bytes != Element(seed, index)) ++corrupt;
        if (!stamps.emplace(index, Sortable(stamp)).second) ++corrupt; // a duplicate
        stampsOk = stampsOk && Sortable(stamp) <= notAfter;
        Run *last = runs.empty() ? nullptr : &runs.back();
        const bool up = last && last->last >= last->first && index == last->last + 1;
        const bool down = last && last->last <= last->first && index + 1 == last->last;
        if (up || down)
            last->last = index;
        else
            runs.push_back({index, index});
    }
    uint64_t previous = 0;
    for (const auto &[index, stamp] : stamps) {
        stampsOk = stampsOk && stamp >= previous;
        previous = stamp;
    }
    std::string text;
    for (const Run &run : runs)
        text += (text.empty() ? "" : ",") + std::to_string(run.first) + "-" + std::to_string(run.last);
    return "0 " + (text.empty() ? std::string("none") : text) + " " + std::to_string(corrupt) + " " +
           (stampsOk ? "1" : "0");
});

} // namespace
