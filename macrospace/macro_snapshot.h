// The macrospace as the state file keeps it (state/): each macro's name, position and image.
#pragma once

#include <cstdint>
#include <functional>

namespace zorp {

// Visits every macro in search-list order with its name (NUL-terminated, as stored), position
// and image bytes (valid during the call only), under the global lock: MacroOk, MacroNotReady,
// or MacroNoMemory when an image cannot be read.
uint16_t VisitMacros(
    const std::function<void(const char *name, uint16_t position, const unsigned char *image, uint32_t size)> &visit);
// Adds the macro at the head of the search list with its image bytes and position as saved:
// MacroOk; MacroNameTaken when the name is in the macrospace already; MacroNoMemory; MacroNotReady.
// Adding a list's macros last to first gives that list's order.
uint16_t RestoreMacro(const char *name, uint16_t position, const unsigned char *image, uint32_t size);

} // namespace zorp
