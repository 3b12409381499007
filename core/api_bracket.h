// The bracket of every registry export: ApiEnter (exit routine, global lock, CallerInfo),
// ApiAttach (keeper handshake, access to the registry segments) and ApiLeave.
#pragma once

#include <cstdint>

namespace zorp {

void ApiEnter();
uint16_t ApiAttach();   // 0 = attached, 1 = failed
void ApiLeave();

} // namespace zorp

// Exit routine run by the host when a process ends: frees the global lock if it held it.
extern "C" void ExitCleanup(uint16_t terminationCode);
