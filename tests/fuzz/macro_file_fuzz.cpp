// Fuzz target for the checks that the macrospace file reader applies to a file's bytes: whatever
// the bytes, the checks never read outside the buffer, and every file they accept has each
// record's name terminated within its field and each image inside the file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "macrospace/macro_file_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *const end = data + size;
    uint32_t imageBytes = 0, records = 0;
    const uint16_t code = zorp::ParseMacroFile(
        data, size, "ZORPKIT 4.00", [&](const zorp::MacroEntry &record, const uint8_t *image) {
            if (std::memchr(record.name, '\0', sizeof record.name) == nullptr) __builtin_trap();
            if (image < data || record.imageSize > size_t(end - image)) __builtin_trap();
            volatile uint8_t sum = 0;
            for (uint32_t i = 0; i < record.imageSize; ++i) // touches every byte: an overread is caught
                sum = uint8_t(sum + image[i]);
            imageBytes += record.imageSize;
            ++records;
        });
    const bool known = code == MacroOk || code == MacroNoMemory || code == MacroFileFailed || code == MacroBadFile;
    if (!known) __builtin_trap();
    if (code == MacroOk && zorp::MacroRecordsOffset + records * sizeof(zorp::MacroEntry) + imageBytes > size &&
        records > 0)
        __builtin_trap();
    return 0;
}
