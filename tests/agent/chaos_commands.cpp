// Commands of the leak test.
//   chaos SEED MS SOURCE CALLS      -> "0 <calls>": random registry and queue calls on small pools
//                                      of names, for MS milliseconds; CALLS names their kinds
//                                      (functions,handlers,macros,queues,elements); SOURCE is a
//                                      program for the macros
//   held                            -> "0 <live> <held> <others>": the live selectors (that have a
//                                      holder), those of them that the registries and queues hold
//                                      now (registry segments, macro images, the queue segment,
//                                      the queues' locks, kept or in use), then
//                                      the others, each as selector:size:holders[:element] (at
//                                      most 40 of them)
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "core/shared_data.h"
#include "macrospace/macro_entry.h"
#include "queues/queue_presence.h"
#include "zorpapi.h"

namespace {

using zpagent::Args;
using zpagent::Number;

uint16_t ChaosSubcom(void *, void *, void *) { return 0; }
uint16_t ChaosExit(void *, void *) { return 0; }

// The kinds of calls that "chaos" makes, as its CALLS word names them.
struct CallKind {
    const char *name;
    void (*call)(std::mt19937 &random, const std::string &source);
};

std::string Pick(std::mt19937 &random, const char *prefix) { return prefix + std::to_string(random() % 6); }
std::string PickQueue(std::mt19937 &random) { return random() % 3 == 0 ? "SESSION" : Pick(random, "Q"); }

void HandlerCall(std::mt19937 &random, bool exit) {
    const std::string name = Pick(random, "H");
    HandlerEntry block{};
    block.name = name.c_str();
    if (random() % 2) {
        exit ? ZPEXITDROP(block.name, "") : ZPSUBCOMDROP(block.name, "");
        return;
    }
    block.procaddr = exit ? reinterpret_cast<void *>(&ChaosExit) : reinterpret_cast<void *>(&ChaosSubcom);
    exit ? ZPEXITREGISTER(&block) : ZPSUBCOMREGISTER(&block);
}

const CallKind CallKinds[] = {
    {"functions",
     [](std::mt19937 &random, const std::string &) {
         const std::string name = Pick(random, "F");
         if (random() % 2)
             ZPFUNCTIONREGISTER(name.c_str(), "FUNCTEST", "RecordArgs", RegisterByModule);
         else
             ZPFUNCTIONDEREGISTER(name.c_str());
     }},
    {"handlers", [](std::mt19937 &random, const std::string &) { HandlerCall(random, random() % 2 != 0); }},
    {"macros",
     [](std::mt19937 &random, const std::string &source) {
         const std::string name = Pick(random, "M");
         if (random() % 2)
             ZPMACROCHANGE(name.c_str(), source.c_str(), 1);
         else
             ZPMACRODROP(name.c_str());
     }},
    {"queues", // created and deleted; a name taken already gives a generated one, which goes again
     [](std::mt19937 &random, const std::string &) {
         const std::string name = Pick(random, "Q");
         char made[64];
         uint16_t duplicate = 0;
         if (random() % 2)
             ZPQUEUEDELETE(name.c_str());
         else if (ZPQUEUECREATE(made, sizeof made, name.c_str(), &duplicate) == 0 && duplicate)
             ZPQUEUEDELETE(made);
     }},
    {"elements", // added, and pulled (twice as often) without waiting
     [](std::mt19937 &random, const std::string &) {
         const std::string queue = PickQueue(random);
         if (random() % 3 == 0) {
             const std::string data(random() % 200, 'x');
             ZPQUEUEADD(queue.c_str(), data.data(), static_cast<uint16_t>(data.size()),
                        static_cast<uint16_t>(random() % 2));
             return;
         }
         ZpFarPtr element = 0;
         uint16_t length = 0;
         QueueTimestamp stamp{};
         if (ZPQUEUEPULL(queue.c_str(), &element, &length, &stamp, 0) == 0) DosFreeSeg(ZP_SELECTOROF(element));
     }},
};

// "chaos SEED MILLISECONDS SOURCE CALLS": CALLS names the kinds, comma-separated.  The results are
// not looked at (any code is a possible answer under the storm), but memory that the library
// hands out is given back.
ZP_AGENT_COMMAND("chaos", [](const Args &a) {
    std::mt19937 random(static_cast<unsigned>(Number(a, 0)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Number(a, 1));
    const std::string source = a.at(2), wanted = "," + a.at(3) + ",";
    std::vector<const CallKind *> kinds;
    for (const CallKind &kind : CallKinds)
        if (wanted.find("," + std::string(kind.name) + ",") != std::string::npos) kinds.push_back(&kind);
    if (kinds.empty()) return std::string("error no such calls");
    unsigned long calls = 0;
    for (; std::chrono::steady_clock::now() < until; ++calls) kinds[random() % kinds.size()]->call(random, source);
    return "0 " + std::to_string(calls);
});

template <typename T>
T Read(ZpFarPtr at) {
    T value{};
    if (const void *p = ZpFarToPointer(at)) std::memcpy(&value, p, sizeof value);
    return value;
}

ZP_AGENT_COMMAND("held", [](const Args &) {
    zorp::SharedData &data = zorp::Shared();
    std::set<ZpSelector> held;
    DosFSRamSemRequest(&data.globalLock, -1);
    zorp::LockQueues();
    for (ZpSelector registry : {data.functionSegment, data.subcomSegment, data.exitSegment, data.macroSegment})
        if (registry > 1) held.insert(registry);
    uint16_t shift = 0;
    DosGetHugeShift(&shift);
    for (ZpFarPtr at = data.macroHead; at != 0;) {
        const auto entry = Read<zorp::MacroEntry>(at);
        if (!zorp::ImageIsEmpty(entry.image)) {
            const uint32_t segments = (ZP_OFFSETOF(entry.image.pointer) + entry.image.length + 0xFFFFu) / 0x10000u;
            for (uint32_t k = 0; k < segments; ++k)
                held.insert(ZpSelector(ZP_SELECTOROF(entry.image.pointer) + (k << shift)));
        }
        at = entry.next;
    }
    if (zorp::QueueState() == 1) {
        held.insert(data.queueSegment);
        for (unsigned session = 0; session <= data.sessionCount; ++session)
            for (ZpFarPtr at = Read<ZpFarPtr>(data.sessionTable + session * sizeof(ZpFarPtr)); at != 0;) {
                const auto queue = Read<zorp::QueueHeader>(at);
                held.insert(queue.lockSegment); // its elements are records of the store, not segments
                at = queue.next;
            }
        for (ZpSelector lock = data.freeQueueLocks; lock != 0;
             lock = Read<zorp::QueueLock>(ZP_MAKEFAR(lock, 0)).nextFree)
            held.insert(lock);
    }
    zorp::UnlockQueues();
    DosFSRamSemClear(&data.globalLock);
    unsigned live = 0, heldLive = 0, listed = 0;
    std::string others;
    for (unsigned selector = 2; selector <= 0xFFFC; ++selector) {
        uint16_t holders = 0;
        if (ZpHostSegmentHolders(static_cast<ZpSelector>(selector), &holders) != 0 || holders == 0) continue;
        ++live;
        if (held.count(static_cast<ZpSelector>(selector))) {
            ++heldLive;
        } else if (listed++ < 40) {
            uint32_t size = 0;
            DosSizeSeg(static_cast<ZpSelector>(selector), &size);
            // A queue element ends in a trailer that names its own selector and length.
            const auto trailer = size >= sizeof(zorp::ElementTrailer)
                                     ? Read<zorp::ElementTrailer>(
                                           ZP_MAKEFAR(selector, size - sizeof(zorp::ElementTrailer)))
                                     : zorp::ElementTrailer{};
            const bool element = trailer.handle == selector && trailer.length + sizeof trailer == size;
            others += " " + std::to_string(selector) + ":" + std::to_string(size) + ":" + std::to_string(holders) +
                      (element ? ":element" : "");
        }
    }
    return "0 " + std::to_string(live) + " " + std::to_string(heldLive) + others;
});

} // namespace
