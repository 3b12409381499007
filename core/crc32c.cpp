// CRC-32C, one table lookup per byte.
#include "core/crc32c.h"

#include <array>

namespace zorp {

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Low bit first: for n = 128, seven plain shifts leave 1 and the eighth yields 0x82F63B78.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> Table = MakeTable();

} // namespace

uint32_t Crc32c(const void *data, size_t size, uint32_t crc) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    // Undoes the previous call's final inversion, so a continued checksum equals one pass over the
    // joined bytes; with size 0, `crc` comes back unchanged.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace zorp
