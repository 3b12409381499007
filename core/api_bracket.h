// The bracket of every registry export: ApiEnter (exit routine, global lock, CallerInfo),
// ApiAttach (keeper handshake, access to the registry segments) and ApiLeave.
#pragma once

#include <cstdint>

namespace zorp {

void ApiEnter();
uint16_t ApiAttach(); // 0 = attached, 1 = failed (no keeper, or the keeper's process has died)
void ApiLeave();

// The frame of an export: ApiEnter; ApiAttach, whose failure makes the result `attachFailure` and
// skips the work; the work; ApiLeave exactly once.
template <typename Work>
uint16_t InApiBracket(uint16_t attachFailure, Work work) {
    ApiEnter();
    const uint16_t code = ApiAttach() != 0 ? attachFailure : uint16_t(work());
    ApiLeave();
    return code;
}

// True while a kept instance waits for its next keeper: its registries stay, held by the instance.
bool KeptWithoutKeeper();
// In a kept instance whose keeper's process has died (or is exiting), waits until that process
// has been ended (ending it when nobody does), so that what it held is the instance's.
void AwaitKeptKeepersEnd();

// The frame of an exit routine that takes an ended process's registrations out: as InApiBracket,
// but a kept instance between two keepers is swept too, so that a process that ends meanwhile
// leaves none of its registrations behind for the next keeper (also one that died with the
// keeper and is ended before it).
template <typename Work>
void InSweepBracket(Work work) {
    AwaitKeptKeepersEnd();
    ApiEnter();
    if (KeptWithoutKeeper() || ApiAttach() == 0) work();
    ApiLeave();
}

} // namespace zorp

// Exit routine run by the host when a process ends: frees the global lock if it held it.
extern "C" void ExitCleanup(uint16_t terminationCode);
