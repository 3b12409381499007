// The host's opt-in diagnostics (ZORP_DEBUG=1).  Included by host/ only.
#pragma once

#include <string>

namespace zphost {

// True when the setting ZORP_DEBUG is "1" (read once per process).
bool DebugEnabled();
// Writes "zorp[INSTANCE]: text" as one line to standard error when diagnostics are on.
void DebugLine(const std::string &text);

} // namespace zphost
