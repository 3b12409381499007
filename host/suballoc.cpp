// Suballocation inside one segment.  The segment starts with a header; free blocks form a list
// sorted by offset, each starting with its link and size.  Blocks are 8-byte aligned and never
// move; callers serialise their use of one segment (the library does so under its queue lock).
//
// Result codes: 12 for a selector that names no live segment, 87 for a bad size or flag, or a
// segment not prepared, 311 when no free block is large enough, 312 for a block that was not
// suballocated (misaligned, outside the area, or overlapping free space).
#include <cstring>

#include "host/control.h"
#include "host/memory.h"
#include "host/process.h"
#include "zphost.h"

namespace zphost {
namespace {

constexpr uint16_t SubSignature = 0x5342; // "SB"
constexpr uint32_t Align = 8;

struct __attribute__((packed)) SubHeader {
    uint32_t areaSize; // bytes managed, header included
    uint16_t freeHead; // offset of the first free block, 0 = none
    uint16_t signature;
};
struct __attribute__((packed)) FreeBlock {
    uint16_t next; // offset of the next free block, 0 = none
    uint16_t reserved;
    uint32_t size;
};
static_assert(sizeof(SubHeader) == Align && sizeof(FreeBlock) == Align);

uint32_t Round(uint32_t n) { return (n + Align - 1) & ~(Align - 1); }

struct Segment {
    unsigned char *base;
    uint32_t size;

    SubHeader header() const {
        SubHeader h;
        memcpy(&h, base, sizeof h);
        return h;
    }
    void setHeader(const SubHeader &h) { memcpy(base, &h, sizeof h); }
    FreeBlock block(uint32_t off) const {
        FreeBlock b;
        memcpy(&b, base + off, sizeof b);
        return b;
    }
    void setBlock(uint32_t off, const FreeBlock &b) { memcpy(base + off, &b, sizeof b); }
    bool prepared() const {
        SubHeader h = header();
        return h.signature == SubSignature && h.areaSize <= size;
    }
};

uint16_t Open(ZpSelector selector, Segment *segment) {
    if (!SegmentIsLive(selector)) return ZP_ERROR_INVALID_ACCESS;
    *segment = Segment{ArenaBase() + (size_t(selector) << 16), SegmentSize(selector)};
    return ZP_NO_ERROR;
}

// Returns [offset, offset + size) to the free list, merging with its neighbours.
uint16_t Release(Segment &seg, uint32_t offset, uint32_t size) {
    SubHeader h = seg.header();
    if (offset % Align || offset < sizeof(SubHeader) || offset + size > h.areaSize) return ZP_ERROR_DOSSUB_BADBLOCK;
    uint32_t prev = 0, cur = h.freeHead;
    while (cur && cur < offset) {
        uint32_t next = seg.block(cur).next;
        if (next && next <= cur) return ZP_ERROR_DOSSUB_BADBLOCK; // a damaged list is never walked forever
        prev = cur;
        cur = next;
    }
    if (prev && prev + seg.block(prev).size > offset) return ZP_ERROR_DOSSUB_BADBLOCK;
    if (cur && offset + size > cur) return ZP_ERROR_DOSSUB_BADBLOCK;
    FreeBlock b{uint16_t(cur), 0, size};
    if (cur && offset + size == cur) {
        FreeBlock c = seg.block(cur);
        b.next = c.next;
        b.size += c.size;
    }
    if (prev) {
        FreeBlock p = seg.block(prev);
        if (prev + p.size == offset) {
            p.size += b.size;
            p.next = b.next;
            seg.setBlock(prev, p);
            return ZP_NO_ERROR;
        }
        p.next = uint16_t(offset);
        seg.setBlock(offset, b); // the block before its link: a caller killed between leaves the list as it was
        seg.setBlock(prev, p);
    } else {
        seg.setBlock(offset, b);
        h.freeHead = uint16_t(offset);
        seg.setHeader(h);
    }
    return ZP_NO_ERROR;
}

} // namespace
} // namespace zphost

using namespace zphost;

extern "C" {

uint16_t DosSubSet(ZpSelector selector, uint16_t flags, uint16_t size) {
    if (uint16_t rc = EnterService("DosSubSet")) return rc;
    Segment seg;
    if (uint16_t rc = Open(selector, &seg)) return rc;
    uint32_t area = (size ? uint32_t(size) : 65536u) & ~(Align - 1);
    if (area > seg.size || area < 2 * Align) return ZP_ERROR_INVALID_PARAMETER;
    if (flags == 1) {
        seg.setHeader(SubHeader{area, uint16_t(Align), SubSignature});
        seg.setBlock(Align, FreeBlock{0, 0, area - Align});
        return ZP_NO_ERROR;
    }
    if (flags != 0 || !seg.prepared()) return ZP_ERROR_INVALID_PARAMETER;
    SubHeader h = seg.header();
    if (area < h.areaSize) return ZP_ERROR_INVALID_PARAMETER;
    if (area == h.areaSize) return ZP_NO_ERROR;
    uint32_t old = h.areaSize;
    h.areaSize = area;
    seg.setHeader(h);
    return Release(seg, old, area - old);
}

uint16_t DosSubAlloc(ZpSelector selector, uint16_t *offset, uint16_t size) {
    if (uint16_t rc = EnterService("DosSubAlloc")) return rc;
    if (!offset || size == 0) return ZP_ERROR_INVALID_PARAMETER;
    Segment seg;
    if (uint16_t rc = Open(selector, &seg)) return rc;
    if (!seg.prepared()) return ZP_ERROR_INVALID_PARAMETER;
    uint32_t need = Round(size);
    SubHeader h = seg.header();
    uint32_t prev = 0, cur = h.freeHead;
    while (cur) {
        FreeBlock b = seg.block(cur);
        if (b.size >= need) {
            if (b.size - need >= Align) { // take the block's tail: the list stays as it is
                b.size -= need;
                seg.setBlock(cur, b);
                *offset = uint16_t(cur + b.size);
            } else {
                if (prev) {
                    FreeBlock p = seg.block(prev);
                    p.next = b.next;
                    seg.setBlock(prev, p);
                } else {
                    h.freeHead = b.next;
                    seg.setHeader(h);
                }
                *offset = uint16_t(cur);
            }
            return ZP_NO_ERROR;
        }
        if (b.next && b.next <= cur) break;
        prev = cur;
        cur = b.next;
    }
    return ZP_ERROR_DOSSUB_NOMEM;
}

uint16_t DosSubFree(ZpSelector selector, uint16_t offset, uint16_t size) {
    if (uint16_t rc = EnterService("DosSubFree")) return rc;
    if (size == 0) return ZP_ERROR_INVALID_PARAMETER;
    Segment seg;
    if (uint16_t rc = Open(selector, &seg)) return rc;
    if (!seg.prepared()) return ZP_ERROR_INVALID_PARAMETER;
    return Release(seg, offset, Round(size));
}

} // extern "C"
