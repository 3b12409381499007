// Building the segment that a listing export hands out.
#include "core/list_segment.h"

#include <algorithm>
#include <cstring>

namespace zorp {

namespace {
// One byte more than a uint16_t can hold, so offsets and the fill level are kept in size_t.
constexpr size_t SegmentBytes = 65536;
} // namespace

ListSegment::ListSegment(uint16_t allocationFlags, uint16_t count, uint16_t recordSize)
    : recordSize_(recordSize), stringEnd_(sizeof(ZpListHeader) + size_t(count) * recordSize) {
    // Records that would end beyond 65,536 bytes fail before anything is allocated. Size 0 asks
    // DosAllocSeg for the full 64 KiB.
    if (stringEnd_ > SegmentBytes || DosAllocSeg(0, &selector_, allocationFlags) != 0) return;
    base_ = static_cast<unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(selector_, 0)));
    const ZpListHeader header{count, recordSize};
    std::memcpy(base_, &header, sizeof header);
}

void *ListSegment::Record(uint16_t i) { return base_ + sizeof(ZpListHeader) + size_t(i) * recordSize_; }

ZpFarPtr ListSegment::String(const char *text) {
    if (text == nullptr || stringEnd_ >= SegmentBytes) return 0;
    // One byte is kept for the null: with stringEnd_ at 65,530 the room is 5, so a longer string
    // is cut to 5 characters, stringEnd_ becomes 65,536 and later strings get 0.
    const size_t room = SegmentBytes - stringEnd_ - 1;
    const size_t length = std::min(std::strlen(text), room);
    const ZpFarPtr at = ZP_MAKEFAR(selector_, stringEnd_);
    std::memcpy(base_ + stringEnd_, text, length);
    base_[stringEnd_ + length] = '\0';
    stringEnd_ += length + 1;
    return at;
}

} // namespace zorp
