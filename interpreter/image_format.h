// The image that the stand-in interpreter "ZORP" makes of a program (little-endian):
//
//   offset 0    4 bytes   "ZIMG"
//   offset 4    2 bytes   format version, 1
//   offset 6    2 bytes   0
//   offset 8    4 bytes   length of the source
//   offset 12   ...       the source's bytes, each XORed with 0x5A
//
// An empty source gives the empty image (length 0, null pointer).  A source with a line that
// begins with "#error" is refused: the call succeeds with return code 1 and no image.
#pragma once

#include <cstdint>

namespace zorpkit {

constexpr char ImageMagic[4] = {'Z', 'I', 'M', 'G'};
constexpr uint16_t ImageVersion = 1;
constexpr uint32_t ImageHeaderSize = 12;
constexpr uint8_t ImageByteMask = 0x5A;
constexpr char RefusedLine[] = "#error";

struct __attribute__((packed)) ImageHeader {
    char magic[4];
    uint16_t version;
    uint16_t reserved;
    uint32_t sourceLength;
};
static_assert(sizeof(ImageHeader) == ImageHeaderSize);

// Return codes of a translation (the function result is 0 whenever the call itself was sound).
constexpr int16_t TranslationRefused = 1;
constexpr int16_t TranslationNoMemory = 8;
// Function result for a call that does not have the translation's form.
constexpr uint16_t BadCall = 1;

} // namespace zorpkit
