// Macrospace files as the other macrospace exports use them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorp {

// The names of a macrospace file, in file order, each followed by a line feed, into `text`.
uint16_t ListMacroFile(const char *fileName, char *text);

// Opens a file for reading with others denied reading and writing: the host's result.
uint16_t OpenForReading(const char *fileName, uint16_t *handle);
// The end-of-data size of an open file (DosQFileInfo level 1); false when the query fails.
bool QueryFileSize(uint16_t handle, uint32_t *size);

} // namespace zorp
