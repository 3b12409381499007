// Files through the host's file services: exclusive opens, exact transfers, size and skips.
#include "macrospace/file_io.h"

#include <cstdint>

#include "zorpapi.h"

namespace zorp {
namespace {

constexpr uint16_t OpenExisting = ZP_OPEN_IF_EXISTS_OPEN | ZP_OPEN_IF_MISSING_FAIL;
constexpr uint16_t OpenOrCreate = ZP_OPEN_IF_EXISTS_OPEN | ZP_OPEN_IF_MISSING_CREATE; // not emptied
// The three flags are shared by both modes, so reading and writing differ only in the access bits:
// 0x6010 against 0x6012.
constexpr uint16_t ExclusiveMode = ZP_OPEN_DENY_READWRITE | ZP_OPEN_FAIL_ERRORS | ZP_OPEN_WRITE_THROUGH;
constexpr uint16_t ReadOnlyExclusive = ZP_OPEN_ACCESS_READ | ExclusiveMode;
constexpr uint16_t ReadWriteExclusive = ZP_OPEN_ACCESS_READWRITE | ExclusiveMode;
static_assert(ReadOnlyExclusive == 0x6010 && ReadWriteExclusive == 0x6012);
constexpr uint16_t SeekFromCurrent = 1;

} // namespace

uint16_t OpenForReading(const char *fileName, uint16_t *handle) {
    uint16_t action = 0;
    return DosOpen(fileName, handle, &action, 0, 0, OpenExisting, ReadOnlyExclusive, 0);
}

uint16_t OpenForWriting(const char *fileName, uint16_t *handle) {
    uint16_t action = 0;
    return DosOpen(fileName, handle, &action, 0, 0, OpenOrCreate, ReadWriteExclusive, 0);
}

bool QueryFileSize(uint16_t handle, uint32_t *size) {
    ZpFileStatus status{};
    if (DosQFileInfo(handle, 1, &status, sizeof status) != 0) return false;
    *size = status.fileSize;
    return true;
}

bool SkipForward(uint16_t handle, uint32_t count) {
    uint32_t newPosition = 0;
    // The host takes a signed distance, so a count above INT32_MAX would turn negative and move
    // backwards; 0x80000000 is refused here before the host is called.
    return count <= INT32_MAX && DosChgFilePtr(handle, int32_t(count), SeekFromCurrent, &newPosition) == 0;
}

// The 16-bit count limits one transfer to 65,535 bytes; 239 records of 274 bytes, 65,486 in all,
// still fit.
uint16_t ReadExact(uint16_t handle, void *buffer, uint16_t count) {
    uint16_t moved = 0;
    // A read that meets the end of the file succeeds with fewer bytes: 274 asked with 100 left
    // gives moved = 100, hence MacroFileFailed.
    return DosRead(handle, buffer, count, &moved) == 0 && moved == count ? MacroOk : MacroFileFailed;
}

uint16_t WriteExact(uint16_t handle, const void *buffer, uint16_t count) {
    uint16_t moved = 0;
    // A short write counts as a failure even when the host returns 0.
    return DosWrite(handle, buffer, count, &moved) == 0 && moved == count ? MacroOk : MacroFileFailed;
}

} // namespace zorp
