// Holding the termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) of the process.
//
// At attach the host gives each of these signals whose disposition is still the default a handler
// of its own; a handler or "ignore" that the application set is left alone.  Holding and letting
// go only move a process-wide counter (no system call).  The handler records a signal that
// arrives while the counter is not 0; when the last hold ends, the recorded signals are delivered
// with their default action (or to whatever handler the application has installed since).
//
// The handler and the last release both claim the recorded signals with one atomic exchange, so a
// signal that arrives while the last hold is being let go is delivered exactly once.
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "host/process.h"
#include "zphost.h"

namespace {

constexpr int HeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<uint32_t> g_holds{0};   // holds of every thread of the process
std::atomic<uint32_t> g_pending{0}; // bit n: signal n arrived while held

static_assert(std::atomic<uint32_t>::is_always_lock_free, "used in a signal handler");
static_assert(SIGINT < 32 && SIGTERM < 32 && SIGHUP < 32 && SIGQUIT < 32, "signals fit the mask");

void HoldingHandler(int signal);

// Delivers the signals in `mask`: with the default action where the host's handler is still in
// place, otherwise to the application's own disposition.  Async-signal-safe.
void Deliver(uint32_t mask) {
    for (int signal : HeldSignals) {
        if (!(mask & (1u << signal))) continue;
        struct sigaction current {};
        sigaction(signal, nullptr, &current);
        if (current.sa_handler == HoldingHandler) {
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            sigemptyset(&standard.sa_mask);
            sigaction(signal, &standard, nullptr);
        }
        raise(signal);
    }
}

void HoldingHandler(int signal) {
    g_pending.fetch_or(1u << signal);
    if (g_holds.load() == 0) Deliver(g_pending.exchange(0));
}

// At attach: handlers for the held signals.
void InstallHandlers(unsigned, bool) {
    for (int signal : HeldSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
        struct sigaction holding {};
        holding.sa_handler = HoldingHandler;
        sigemptyset(&holding.sa_mask);
        holding.sa_flags = SA_RESTART;
        sigaction(signal, &holding, nullptr);
    }
}

// In a forked child: a fresh hold state.
void ForgetParentHolds() {
    g_holds.store(0);
    g_pending.store(0);
}

const zphost::RegisterHook attachHook(zphost::AttachHooks(), &InstallHandlers);
const zphost::RegisterHook forkHook(zphost::AfterForkHooks(), &ForgetParentHolds);

} // namespace

extern "C" uint16_t DosHoldSignal(uint16_t action) {
    if (uint16_t rc = zphost::EnterService("DosHoldSignal")) return rc;
    if (action == 1) {
        g_holds.fetch_add(1);
        return ZP_NO_ERROR;
    }
    if (action != 0) return ZP_ERROR_INVALID_PARAMETER;
    uint32_t seen = g_holds.load();
    do {
        if (seen == 0) return ZP_ERROR_INVALID_PARAMETER; // nothing is held
    } while (!g_holds.compare_exchange_weak(seen, seen - 1));
    if (seen == 1 && g_pending.load() != 0) Deliver(g_pending.exchange(0));
    return ZP_NO_ERROR;
}
