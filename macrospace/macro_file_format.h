// The macrospace file, little-endian, without gaps:
//
//   offset 0              12 bytes   signature "ZORPKIT 4.00", no terminator
//   offset 12             2 bytes    magic word 56789 (bytes D5 DD)
//   offset 14             2 bytes    N, the number of records
//   offset 16             N x 274    the records: the bytes of MacroEntry
//   offset 16 + N x 274   ...        the images, one per record in record order, each exactly
//                                    `imageSize` bytes, back to back
//
// The checks below are pure (no host, no keeper): the reader applies each of them before it
// allocates or reads what the file declares, so that a corrupt file never makes it allocate more
// than the file holds or read outside what it allocated.  (An image that a load skips is not
// read, and not checked.)  ParseMacroFile applies them in the same order to a whole file held in
// memory, as a load of every macro does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "macrospace/macro_entry.h"

namespace zorp {

constexpr uint16_t MacroSignatureLength = 12;
constexpr uint16_t MacroFileMagic = 56789;
constexpr uint32_t MacroRecordsOffset = 16;

// MacroOk when the 12 bytes are the signature byte for byte, else MacroBadFile.
uint16_t CheckSignature(const char bytes[MacroSignatureLength], const char *signature);
// MacroOk for the magic word, else MacroBadFile.
uint16_t CheckMagic(uint16_t magic);
// For a count read from a file of `fileSize` bytes: MacroNoMemory when the record part does not
// fit one segment (more than MaxMacros records), MacroFileFailed when the file does not hold it.
uint16_t CheckRecordCount(uint16_t count, uint32_t fileSize);
// MacroFileFailed for a record whose name has no terminator within its field.
uint16_t CheckRecord(const MacroEntry &record);
// MacroFileFailed when an image of `imageSize` bytes starting at `position` runs past the end.
uint16_t CheckImageExtent(uint32_t imageSize, uint32_t position, uint32_t fileSize);

// A whole file in memory: MacroOk and `visit` called for each record in file order with its image
// bytes, or the code with which the reader would refuse the file.
using MacroFileVisitor = std::function<void(const MacroEntry &record, const uint8_t *image)>;
uint16_t ParseMacroFile(const uint8_t *bytes, size_t size, const char *signature, const MacroFileVisitor &visit);

} // namespace zorp
