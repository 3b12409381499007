// Files through the host's file services as the macrospace uses them: opened for this process
// alone, read and written in exact transfers.
#pragma once

#include <cstdint>

namespace zorp {

// Opens an existing file for reading with others denied reading and writing: the host's result.
uint16_t OpenForReading(const char *fileName, uint16_t *handle);
// Opens a file for reading and writing with others denied both, creating it when it is missing
// (an existing file is not emptied): the host's result.
uint16_t OpenForWriting(const char *fileName, uint16_t *handle);
// The end-of-data size of an open file (DosQFileInfo level 1); false when the query fails.
bool QueryFileSize(uint16_t handle, uint32_t *size);
// Moves the file position `count` bytes forward; false when the host refuses the move.
bool SkipForward(uint16_t handle, uint32_t count);
// One DosRead/DosWrite that must move exactly `count` bytes: MacroOk or MacroFileFailed.
uint16_t ReadExact(uint16_t handle, void *buffer, uint16_t count);
uint16_t WriteExact(uint16_t handle, const void *buffer, uint16_t count);

} // namespace zorp
