// Agent commands for the host's semaphores, signal holding and files.  Semaphores are named by a
// selector and an offset in a gettable segment (the command gains access to it first).
#include "agent/agent.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/reply_text.h"
#include "zphost.h"

namespace {

using zptest::ReplyText;

long Signed(const zpagent::Args &args, size_t index) {
    if (index >= args.size()) throw std::invalid_argument("missing number");
    try {
        return std::stol(args[index]);
    } catch (const std::exception &) {
        throw std::invalid_argument("bad number");
    }
}

// The native address of SEL OFF (arguments 0 and 1), after gaining access to the segment.
template <typename T>
T *SharedAt(const zpagent::Args &args) {
    auto selector = static_cast<ZpSelector>(zpagent::Number(args, 0));
    auto offset = static_cast<uint16_t>(zpagent::Number(args, 1));
    DosGetSeg(selector);
    void *address = ZpFarToPointer(ZP_MAKEFAR(selector, offset));
    if (!address) throw std::invalid_argument("no segment");
    return static_cast<T *>(address);
}

// "fs-take SEL OFF TIMEOUT" -> "<rc> <ownerPid> <ownerTid> <count>"
ZP_AGENT_COMMAND("fs-take", [](const zpagent::Args &a) {
    auto *semaphore = SharedAt<ZpFSRamSem>(a);
    uint16_t rc = DosFSRamSemRequest(semaphore, static_cast<int32_t>(Signed(a, 2)));
    return ReplyText(rc) + " " + std::to_string(semaphore->ownerPid) + " " + std::to_string(semaphore->ownerTid) + " " +
           std::to_string(semaphore->count);
});

// "fs-clear SEL OFF" -> "<rc>"
ZP_AGENT_COMMAND("fs-clear",
                 [](const zpagent::Args &a) { return ReplyText(DosFSRamSemClear(SharedAt<ZpFSRamSem>(a))); });

ZP_AGENT_COMMAND("sem-set", [](const zpagent::Args &a) { return ReplyText(DosSemSet(SharedAt<uint32_t>(a))); });
ZP_AGENT_COMMAND("sem-clear", [](const zpagent::Args &a) { return ReplyText(DosSemClear(SharedAt<uint32_t>(a))); });

// "sem-clearset SEL OFF": a clear followed at once by a set.
ZP_AGENT_COMMAND("sem-clearset", [](const zpagent::Args &a) {
    uint32_t *semaphore = SharedAt<uint32_t>(a);
    uint16_t rc = DosSemClear(semaphore);
    return ReplyText(rc ? rc : DosSemSet(semaphore));
});

// "sem-request SEL OFF TIMEOUT", "sem-wait SEL OFF TIMEOUT" -> "<rc>"
ZP_AGENT_COMMAND("sem-request", [](const zpagent::Args &a) {
    return ReplyText(DosSemRequest(SharedAt<uint32_t>(a), static_cast<int32_t>(Signed(a, 2))));
});
ZP_AGENT_COMMAND("sem-wait", [](const zpagent::Args &a) {
    return ReplyText(DosSemWait(SharedAt<uint32_t>(a), static_cast<int32_t>(Signed(a, 2))));
});

// "sem-count SEL OFF N": N times, under DosSemRequest of the word at OFF, raises the plain 32-bit
// counter that follows it by a read, a yield and a write (lost updates show a broken exclusion).
ZP_AGENT_COMMAND("sem-count", [](const zpagent::Args &a) {
    uint32_t *semaphore = SharedAt<uint32_t>(a);
    unsigned long rounds = zpagent::Number(a, 2);
    auto *counter = reinterpret_cast<volatile uint32_t *>(semaphore + 1);
    for (unsigned long i = 0; i < rounds; ++i) {
        if (uint16_t rc = DosSemRequest(semaphore, -1)) return ReplyText(rc);
        uint32_t value = *counter;
        sched_yield();
        *counter = value + 1;
        if (uint16_t rc = DosSemClear(semaphore)) return ReplyText(rc);
    }
    return std::string("0");
});

// "hold ACTION" -> "<rc>"
ZP_AGENT_COMMAND("hold", [](const zpagent::Args &a) {
    return ReplyText(DosHoldSignal(static_cast<uint16_t>(zpagent::Number(a, 0))));
});

// "default SIG": the default disposition (a test's parent may have left the signal ignored); to be
// sent before the agent attaches.
ZP_AGENT_COMMAND("default", [](const zpagent::Args &a) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    return std::string(sigaction(static_cast<int>(zpagent::Number(a, 0)), &standard, nullptr) == 0 ? "0" : "error");
});

// "catch SIG": the application's own handler, which counts; "caught" -> "0 <count>".
std::atomic<int> g_caughtSignals{0};
ZP_AGENT_COMMAND("catch", [](const zpagent::Args &a) {
    struct sigaction own {};
    own.sa_handler = [](int) { g_caughtSignals.fetch_add(1); };
    sigemptyset(&own.sa_mask);
    return std::string(sigaction(static_cast<int>(zpagent::Number(a, 0)), &own, nullptr) == 0 ? "0" : "error");
});
ZP_AGENT_COMMAND("caught", [](const zpagent::Args &) { return "0 " + std::to_string(g_caughtSignals.load()); });

// "file-open NAME FLAGS MODE" -> "<rc> <handle> <action>", "file-close HANDLE" -> "<rc>"
ZP_AGENT_COMMAND("file-open", [](const zpagent::Args &a) {
    if (a.empty()) throw std::invalid_argument("missing name");
    uint16_t handle = 0, action = 0;
    uint16_t rc = DosOpen(a[0].c_str(), &handle, &action, 0, 0, static_cast<uint16_t>(zpagent::Number(a, 1)),
                          static_cast<uint16_t>(zpagent::Number(a, 2)), 0);
    return ReplyText(rc) + " " + std::to_string(handle) + " " + std::to_string(action);
});
ZP_AGENT_COMMAND("file-close", [](const zpagent::Args &a) {
    return ReplyText(DosClose(static_cast<uint16_t>(zpagent::Number(a, 0))));
});

} // namespace
