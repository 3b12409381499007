// The macrospace record: one MacroEntry per macro in the macrospace registry segment, and the
// very same 274 bytes as the record of a macrospace file.  Entries form one list from
// Shared().macroHead along `next`; images lie apart, in memory held by the keeper's process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpapi.h"

namespace zorp {

constexpr uint16_t MacroNameField = 256; // bytes of the name field
constexpr uint16_t MacroNameLimit = 254; // characters that a stored name keeps at most

struct __attribute__((packed)) MacroEntry {
    ZpFarPtr next;             // next entry of the list; null in the last one
    char name[MacroNameField]; // NUL-terminated, the caller's letter case
    CountedString image;       // the translated program; {0, null} when empty
    uint32_t imageSize;        // bytes of the image as a file stores them
    uint16_t position;         // search-order position (1 or 2 when set by the exports)
};
static_assert(sizeof(MacroEntry) == 274);
static_assert(offsetof(MacroEntry, name) == 4);
static_assert(offsetof(MacroEntry, image) == 260);
static_assert(offsetof(MacroEntry, imageSize) == 268);
static_assert(offsetof(MacroEntry, position) == 272);

// The registry segment holds at most this many entries: (65,536 - 4) / 274.
constexpr uint16_t MaxMacros = 239;

inline bool ImageIsEmpty(const CountedString &image) { return image.pointer == 0 || image.length == 0; }
constexpr CountedString EmptyImage{0, 0};

} // namespace zorp
