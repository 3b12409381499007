// The segment that a listing export hands to its caller: a ZpListHeader, `count` fixed-size
// records, then the records' strings, which the records name by far pointer into the segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpapi.h"

namespace zorp {

class ListSegment {
public:
    // Allocates the 64 KiB segment in the calling process with the caller's allocation flags;
    // Ok() is false when that failed.
    ListSegment(uint16_t allocationFlags, uint16_t count, uint16_t recordSize);
    bool Ok() const { return base_ != nullptr; }
    ZpSelector Selector() const { return selector_; }
    // The native address of record i (0 to count - 1); a new segment's bytes are 0.
    void *Record(uint16_t i);
    // Copies the string behind the records; its far pointer, or 0 for a null string.  A string
    // that would not fit is cut (the listings are sized so that this never happens).
    ZpFarPtr String(const char *text);

private:
    ZpSelector selector_ = 0;
    unsigned char *base_ = nullptr;
    uint16_t recordSize_ = 0;
    size_t stringEnd_ = 0;
};

// Records of a listing are copied in with memcpy: the packed public types have alignment 1.
template <typename Record>
void PutRecord(ListSegment &list, uint16_t i, const Record &record) {
    __builtin_memcpy(list.Record(i), &record, sizeof record);
}

} // namespace zorp
