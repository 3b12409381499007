// The stand-in ZORP interpreter: the entry point ZORPKIT translates a program (option "//T") into
// the image described in image_format.h.  It reads the source and writes the image through far
// pointers, in segments that step by 1 << shift for 64 KiB or more.
#include <cstring>
#include <vector>

#include "interpreter/image_format.h"
#include "macrospace/interpreter_call.h"

namespace zorpkit {
namespace {

// The bytes of memory named by a far pointer and a length, addressed by index across segments.
class SegmentedBytes {
public:
    SegmentedBytes(ZpFarPtr start, uint32_t length) : offset_(ZP_OFFSETOF(start)) {
        uint16_t shift = 0;
        DosGetHugeShift(&shift);
        const uint32_t segments = length == 0 ? 0 : (offset_ + length - 1) / 0x10000 + 1;
        for (uint32_t k = 0; k < segments; ++k) {
            const ZpSelector selector = ZpSelector(ZP_SELECTOROF(start) + (k << shift));
            auto *base = static_cast<uint8_t *>(ZpFarToPointer(ZP_MAKEFAR(selector, 0)));
            valid_ = valid_ && base != nullptr;
            bases_.push_back(base);
        }
    }
    bool Valid() const { return valid_; }
    uint8_t &operator[](uint32_t index) {
        const uint32_t at = offset_ + index;
        return bases_[at >> 16][at & 0xFFFF];
    }

private:
    uint32_t offset_;
    std::vector<uint8_t *> bases_;
    bool valid_ = true;
};

bool IsTranslateCall(uint16_t argumentCount, const CountedString *arguments) {
    if (argumentCount != 1 || arguments == nullptr || arguments[0].length != 3) return false;
    const auto *option = static_cast<const char *>(ZpFarToPointer(arguments[0].pointer));
    return option != nullptr && std::memcmp(option, "//T", 3) == 0;
}

bool HasRefusedLine(SegmentedBytes &source, uint32_t length) {
    const uint32_t marker = sizeof RefusedLine - 1;
    for (uint32_t lineStart = 0; lineStart < length;) {
        uint32_t i = 0;
        while (i < marker && lineStart + i < length && source[lineStart + i] == uint8_t(RefusedLine[i])) ++i;
        if (i == marker) return true;
        while (lineStart < length && source[lineStart] != '\n') ++lineStart;
        ++lineStart;
    }
    return false;
}

// Memory of the calling process for the image: one segment, or a huge allocation for 64 KiB or more.
bool AllocateImage(uint32_t length, ZpSelector *selector) {
    if (length >= 0x10000) return DosAllocHuge(uint16_t(length >> 16), uint16_t(length & 0xFFFF), selector, 0, 0) == 0;
    return DosAllocSeg(uint16_t(length), selector, 0) == 0;
}

} // namespace
} // namespace zorpkit

using namespace zorpkit;

extern "C" uint16_t ZORPKIT(uint16_t argumentCount, const CountedString *arguments, const char *programName,
                            CountedString *sourceAndImage, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                            int16_t *returnCode, uint16_t, uint16_t) {
    if (!IsTranslateCall(argumentCount, arguments) || programName == nullptr || sourceAndImage == nullptr ||
        returnCode == nullptr)
        return BadCall;
    const CountedString source = sourceAndImage[0];
    sourceAndImage[1] = CountedString{0, 0};
    *returnCode = 0;
    if (source.length == 0 || source.pointer == 0) return 0;
    SegmentedBytes input(source.pointer, source.length);
    if (!input.Valid()) return BadCall;
    if (HasRefusedLine(input, source.length)) {
        *returnCode = TranslationRefused;
        return 0;
    }
    if (source.length > UINT32_MAX - ImageHeaderSize) {
        *returnCode = TranslationNoMemory;
        return 0;
    }
    const uint32_t length = ImageHeaderSize + source.length;
    ZpSelector selector = 0;
    if (!AllocateImage(length, &selector)) {
        *returnCode = TranslationNoMemory;
        return 0;
    }
    SegmentedBytes output(ZP_MAKEFAR(selector, 0), length);
    ImageHeader header{};
    std::memcpy(header.magic, ImageMagic, sizeof header.magic);
    header.version = ImageVersion;
    header.sourceLength = source.length;
    const auto *headerBytes = reinterpret_cast<const uint8_t *>(&header);
    for (uint32_t i = 0; i < ImageHeaderSize; ++i) output[i] = headerBytes[i];
    for (uint32_t i = 0; i < source.length; ++i) output[ImageHeaderSize + i] = uint8_t(input[i] ^ ImageByteMask);
    sourceAndImage[1] = CountedString{length, ZP_MAKEFAR(selector, 0)};
    return 0;
}
