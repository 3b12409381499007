// The registry segment arena.  Each registry keeps its records and their strings packed in one
// shared segment, given to the keeper's process so that it outlives its creator.  Records lie at
// arbitrary offsets, so everything here reads and writes them with memcpy.
#include "core/arena.h"

#include <cstring>

#include "core/shared_data.h"
#include "core/update_journal.h"

namespace zorp {

namespace {

constexpr uint32_t MaxUsedBytes = 0xFFFF; // usedBytes is a 16-bit count
constexpr uint16_t SegmentFlags = ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE;

unsigned char *SegmentBase(ZpSelector selector) {
    return static_cast<unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(selector, 0)));
}

ArenaHeader ReadHeader(const unsigned char *base) {
    ArenaHeader header;
    std::memcpy(&header, base, sizeof header);
    return header;
}

void WriteHeader(unsigned char *base, const ArenaHeader &header) { std::memcpy(base, &header, sizeof header); }

// The macrospace's selector variable holds 1, not 0, while it has no segment; its records carry
// only their link.
bool IsMacrospace(ZpSelector selector) { return selector == Shared().macroSegment; }

uint16_t CreateSegment(ZpFarPtr *result, uint16_t size, ZpSelector *selectorVariable, bool macrospace) {
    if (size + 4u > MaxUsedBytes) return 1;
    ZpSelector selector = 0;
    if (DosAllocSeg(static_cast<uint16_t>(size + 4), &selector, SegmentFlags) != 0) return 1;
    KillPoint(101);
    unsigned char *base = SegmentBase(selector);
    WriteHeader(base, ArenaHeader{static_cast<uint16_t>(macrospace ? 1 : 4), 4});
    KillPoint(102);
    // Noted before the give: an update killed once the keeper's process holds it lets go of it.
    NoteCreated(selector);
    ZpSelector keeperSelector = 0;
    if (DosGiveSeg(selector, KeeperPid(), &keeperSelector) != 0) {
        DosFreeSeg(selector);
        return 1;
    }
    *selectorVariable = keeperSelector;
    KillPoint(103);
    WriteHeader(base, ArenaHeader{static_cast<uint16_t>(macrospace ? 1 : 4), static_cast<uint16_t>(size + 4)});
    KillPoint(104);
    *result = ZP_MAKEFAR(keeperSelector, 4);
    return 0;
}

uint16_t AppendToSegment(ZpFarPtr *result, uint16_t size, ZpSelector *selectorVariable) {
    const ZpSelector selector = *selectorVariable;
    unsigned char *base = SegmentBase(selector);
    uint32_t currentSize = 0;
    if (base == nullptr || DosSizeSeg(selector, &currentSize) != 0) return 1;
    ArenaHeader header = ReadHeader(base);
    const uint32_t needed = uint32_t{header.usedBytes} + size;
    if (needed > MaxUsedBytes) return 1;
    if (needed > currentSize) {
        if (DosReallocSeg(static_cast<uint16_t>(needed), selector) != 0) return 1;
        KillPoint(105);
        ZpSelector keeperSelector = 0;
        if (DosGiveSeg(selector, KeeperPid(), &keeperSelector) != 0) return 1;
        *selectorVariable = keeperSelector;
        KillPoint(106);
    }
    *result = ZP_MAKEFAR(*selectorVariable, header.usedBytes);
    header.usedBytes = static_cast<uint16_t>(needed);
    WriteHeader(SegmentBase(*selectorVariable), header);
    KillPoint(107);
    return 0;
}

} // namespace

ZpFarPtr Lowered(ZpFarPtr pointer, uint16_t removedOffset, uint16_t removedSize) {
    if (pointer == 0 || ZP_OFFSETOF(pointer) <= removedOffset) return pointer;
    return ZP_MAKEFAR(ZP_SELECTOROF(pointer), ZP_OFFSETOF(pointer) - removedSize);
}

uint16_t ArenaAlloc(ZpFarPtr *result, uint16_t size, ZpSelector *selectorVariable) {
    const bool macrospace = IsMacrospace(*selectorVariable);
    const uint16_t failed = DosGetSeg(*selectorVariable) != 0
                                ? CreateSegment(result, size, selectorVariable, macrospace)
                                : AppendToSegment(result, size, selectorVariable);
    if (failed) *result = 0;
    return failed;
}

void ArenaFree(uint16_t offset, uint16_t size, ZpSelector *selectorVariable, ZpFarPtr *listHead) {
    const ZpSelector selector = *selectorVariable;
    unsigned char *base = SegmentBase(selector);
    if (base == nullptr) return;
    ArenaHeader header = ReadHeader(base);
    const uint16_t pointerCount = header.pointerCount;
    if (pointerCount == 0 || pointerCount > 4 || offset < sizeof(ArenaHeader) ||
        uint32_t{offset} + size > header.usedBytes)
        return; // not a block of this segment

    PreserveSegment();
    const ZpFarPtr oldHead = *listHead;
    *listHead = Lowered(*listHead, offset, size);
    KillPoint(108);

    // Walk the list as it was (nothing has moved yet), lowering every pointer beyond the block.
    // The walk stays within the bytes in use, so a damaged link cannot lead it astray.
    for (ZpFarPtr record = oldHead; record != 0;) {
        const uint16_t at = ZP_OFFSETOF(record);
        if (at < sizeof(ArenaHeader) || at + 4u * pointerCount > header.usedBytes) break;
        ZpFarPtr pointers[4] = {};
        std::memcpy(pointers, base + at, 4u * pointerCount);
        const ZpFarPtr next = pointers[0];
        for (uint16_t i = 0; i < pointerCount; ++i) pointers[i] = Lowered(pointers[i], offset, size);
        std::memcpy(base + at, pointers, 4u * pointerCount);
        KillPoint(109);
        record = next;
    }

    header.usedBytes = static_cast<uint16_t>(header.usedBytes - size);
    if (header.usedBytes <= sizeof(ArenaHeader)) {
        const bool macrospace = IsMacrospace(selector);
        ReleaseWhenStanding(selector);
        *selectorVariable = macrospace ? 1 : 0;
        KillPoint(110);
        *listHead = 0;
        return;
    }
    std::memmove(base + offset, base + offset + size, header.usedBytes - offset);
    KillPoint(111);
    WriteHeader(base, header);
    KillPoint(112);
}

uint16_t ArenaStrDup(ZpFarPtr *destination, const char *source, ZpSelector selector) {
    if (source == nullptr) return 1;
    const size_t length = std::strlen(source) + 1;
    ZpSelector privateSelector = selector;
    if (length > MaxUsedBytes || ArenaAlloc(destination, static_cast<uint16_t>(length), &privateSelector) != 0) {
        *destination = 0;
        return 0;
    }
    std::memcpy(ZpFarToPointer(*destination), source, length);
    KillPoint(113);
    return 1;
}

} // namespace zorp
