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

} // namespace zorp

// Exit routine run by the host when a process ends: frees the global lock if it held it.
extern "C" void ExitCleanup(uint16_t terminationCode);
