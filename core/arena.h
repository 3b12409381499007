// The registry segment arena: records and their strings packed in one shared segment per
// registry, compacted on removal with every far pointer fixed up.
#pragma once

#include <cstdint>

#include "zorpapi.h"

namespace zorp {

// Header at offset 0 of every registry segment.
struct __attribute__((packed)) ArenaHeader {
    uint16_t pointerCount; // leading far pointers of every record: the link, then string pointers
    uint16_t usedBytes;    // bytes in use, header included
};
static_assert(sizeof(ArenaHeader) == 4);

// 0 = success (result holds the new space), 1 = failure (result null, registry unchanged).
uint16_t ArenaAlloc(ZpFarPtr *result, uint16_t size, ZpSelector *selectorVariable);
// Removes an unlinked block of `size` bytes at `offset`, correcting listHead and every pointer.
void ArenaFree(uint16_t offset, uint16_t size, ZpSelector *selectorVariable, ZpFarPtr *listHead);
// A pointer into the segment as it is once ArenaFree removed the block of `removedSize` bytes at
// `removedOffset`: lowered by the block's size when it lies beyond the block, else unchanged.
ZpFarPtr Lowered(ZpFarPtr pointer, uint16_t removedOffset, uint16_t removedSize);
// 1 = success, 0 = failure (destination null).  A null source allocates nothing and succeeds.
uint16_t ArenaStrDup(ZpFarPtr *destination, const char *source, ZpSelector selector);

} // namespace zorp
