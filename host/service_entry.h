// The one way into the host: every service begins with EnterService, which attaches the calling
// process on its first call and applies a fault injected into the service.  Included by host/ only.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/fault_services.h"
#include "zphost.h"

namespace zphost {

// The word every call looks at first: EntryAttached once the process is attached, EntryFaultsQuiet
// while no fault is set (once the fault settings have been read).  Both set: nothing to do.
enum EntryBit : uint32_t { EntryAttached = 1, EntryFaultsQuiet = 2 };
extern std::atomic<uint32_t> g_entryState;
inline void SetEntryBit(EntryBit bit, bool set) {
    if (set)
        g_entryState.fetch_or(bit, std::memory_order_acq_rel);
    else
        g_entryState.fetch_and(~uint32_t(bit), std::memory_order_acq_rel);
}
inline bool IsAttached() { return g_entryState.load(std::memory_order_acquire) & EntryAttached; }

// Attaches the process (instance files, process slot, liveness lock, the hooks of the other
// parts); 0 or a host result code.  Reached through EnterService only.
uint16_t AttachProcess();
// Counts a call of `service` (null: none, the settings are only read); true (with the code) when
// this call must fail.
bool FaultCounted(const char *service, uint16_t *code);

// What EnterService does when the word says there is something to do; out of line, so that the
// common case stays a load and a branch in every service.
[[gnu::noinline]] inline uint16_t EnterServiceSlowly(const char *service) {
    if (!IsAttached())
        if (uint16_t rc = AttachProcess()) return rc;
    uint16_t code = 0;
    if (!(g_entryState.load(std::memory_order_acquire) & EntryFaultsQuiet) && FaultCounted(service, &code)) return code;
    return ZP_NO_ERROR;
}

// 0, or the code the service returns at once: the attach failed, or a fault was injected into
// `service` (FaultService::Uncounted() for the services that fault injection does not count).
inline uint16_t EnterService(FaultService service = FaultService::Uncounted()) {
    if (g_entryState.load(std::memory_order_acquire) == (EntryAttached | EntryFaultsQuiet)) [[likely]]
        return ZP_NO_ERROR;
    return EnterServiceSlowly(service.name);
}

// A numbered step of a change of the host's records, where the fault injection may end the
// process (the "KillPoint" service; 6xx numbers).  While no fault is set it costs one load and a
// branch that is always taken the same way.
inline void KillPoint(uint16_t) {
    uint16_t code = 0;
    if (!(g_entryState.load(std::memory_order_acquire) & EntryFaultsQuiet)) (void)FaultCounted("KillPoint", &code);
}

} // namespace zphost
