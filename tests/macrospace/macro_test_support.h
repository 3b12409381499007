// What the macrospace tests and the test agent's macro commands share: reading an image through
// its far pointer, writing files by hand in the macrospace file layout, and a fixture with a
// running zorpd and a scratch directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zorpapi.h"

namespace zpmacro {

// The bytes of an image: `length` bytes from its far pointer, in segments stepping by 1 << shift.
inline std::string ImageBytes(const CountedString &image) {
    std::string bytes;
    if (image.pointer == 0 || image.length == 0) return bytes;
    uint16_t shift = 0;
    DosGetHugeShift(&shift);
    const uint32_t start = ZP_OFFSETOF(image.pointer);
    for (uint32_t done = 0; done < image.length;) {
        const uint32_t at = start + done;
        const ZpSelector selector = ZpSelector(ZP_SELECTOROF(image.pointer) + ((at >> 16) << shift));
        const auto *base = static_cast<const char *>(ZpFarToPointer(ZP_MAKEFAR(selector, 0)));
        if (base == nullptr) return bytes + "<unmapped>";
        const uint32_t piece = std::min<uint32_t>(image.length - done, 0x10000 - (at & 0xFFFF));
        bytes.append(base + (at & 0xFFFF), piece);
        done += piece;
    }
    return bytes;
}

// How many processes hold a segment (0 when it is not live).
inline uint16_t Holders(ZpSelector selector) {
    uint16_t holders = 0;
    ZpHostSegmentHolders(selector, &holders);
    return holders;
}

inline void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

template <typename T>
void AppendLittleEndian(std::string &out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(char((uint64_t(value) >> (8 * i)) & 0xFF));
}

// One record of a hand-written macrospace file.
struct FileRecord {
    std::string name;  // stored NUL-padded to 256 bytes (cut to 256 without a NUL)
    std::string image; // the image bytes
    uint16_t position = 1;
    int64_t declaredSize = -1; // imageSize to declare, when not image.size()
};

// A macrospace file written from the layout: signature, D5 DD, N, 274-byte records, images.
inline std::string MacroFileBytes(const std::vector<FileRecord> &records, int declaredCount = -1,
                                  const std::string &signature = "ZORPKIT 4.00") {
    std::string out = signature;
    out += "\xD5\xDD";
    AppendLittleEndian<uint16_t>(out, uint16_t(declaredCount < 0 ? records.size() : size_t(declaredCount)));
    for (const FileRecord &r : records) {
        AppendLittleEndian<uint32_t>(out, 0); // next
        std::string name = r.name.substr(0, 256);
        name.resize(256, '\0');
        out += name;
        out.append(8, '\0'); // image
        AppendLittleEndian<uint32_t>(out, uint32_t(r.declaredSize < 0 ? r.image.size() : r.declaredSize));
        AppendLittleEndian<uint16_t>(out, r.position);
    }
    for (const FileRecord &r : records) out += r.image;
    return out;
}

// A saved file with the fields that carry memory addresses (`next`, `image`) zeroed, as a
// hand-written file has them.
inline std::string WithoutAddresses(std::string file) {
    if (file.size() < 16) return file;
    uint16_t count = uint16_t(uint8_t(file[14]) | uint8_t(file[15]) << 8);
    for (size_t i = 0; i < count && 16 + (i + 1) * 274 <= file.size(); ++i) {
        file.replace(16 + i * 274, 4, 4, '\0');
        file.replace(16 + i * 274 + 260, 8, 8, '\0');
    }
    return file;
}

// The image the stand-in interpreter makes of a source: "ZIMG", version 1, 0, length, bytes ^ 0x5A.
inline std::string ExpectedImage(const std::string &source) {
    if (source.empty()) return {};
    std::string out = "ZIMG";
    AppendLittleEndian<uint16_t>(out, 1);
    AppendLittleEndian<uint16_t>(out, 0);
    AppendLittleEndian<uint32_t>(out, uint32_t(source.size()));
    for (char c : source) out.push_back(char(c ^ 0x5A));
    return out;
}

} // namespace zpmacro
