// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), table-driven: the checksum of the state
// file's header and sections.  Crc32c(data, size) is the checksum of the bytes alone; passing the
// previous result as `crc` continues it over more bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorp {

uint32_t Crc32c(const void *data, size_t size, uint32_t crc = 0);

} // namespace zorp
