// Checks of a macrospace file's bytes, shared by the file reader and the fuzz target.
#include "macrospace/macro_file_format.h"

#include <cstring>
#include <vector>

namespace zorp {

uint16_t CheckSignature(const char bytes[MacroSignatureLength], const char *signature) {
    // All 12 bytes are compared whatever their values, since the signature in the file has no
    // terminator to stop at.
    return std::memcmp(bytes, signature, MacroSignatureLength) == 0 ? MacroOk : MacroBadFile;
}

uint16_t CheckMagic(uint16_t magic) { return magic == MacroFileMagic ? MacroOk : MacroBadFile; }

uint16_t CheckRecordCount(uint16_t count, uint32_t fileSize) {
    if (count > MaxMacros) return MacroNoMemory;
    // With 274-byte records, a count of 2 needs 16 + 548 = 564 bytes: a 564-byte file passes and a
    // 563-byte file gives MacroFileFailed.
    return MacroRecordsOffset + uint32_t(count) * sizeof(MacroEntry) <= fileSize ? MacroOk : MacroFileFailed;
}

uint16_t CheckRecord(const MacroEntry &record) {
    return std::memchr(record.name, '\0', sizeof record.name) != nullptr ? MacroOk : MacroFileFailed;
}

uint16_t CheckImageExtent(uint32_t imageSize, uint32_t position, uint32_t fileSize) {
    // Testing `position` first keeps the subtraction from wrapping, and subtracting avoids a sum
    // that could overflow for a huge `imageSize`. At position 564 of a 600-byte file, 36 bytes
    // pass and 37 fail.
    return position <= fileSize && imageSize <= fileSize - position ? MacroOk : MacroFileFailed;
}

uint16_t ParseMacroFile(const uint8_t *bytes, size_t size, const char *signature, const MacroFileVisitor &visit) {
    if (size < MacroSignatureLength) return MacroFileFailed;
    if (uint16_t code = CheckSignature(reinterpret_cast<const char *>(bytes), signature); code != MacroOk) return code;
    // Only the magic word has to be present here, so a 14-byte file with a wrong one gives
    // MacroBadFile rather than MacroFileFailed.
    if (size < MacroRecordsOffset - 2) return MacroFileFailed;
    uint16_t magic, count;
    std::memcpy(&magic, bytes + MacroSignatureLength, 2);
    if (uint16_t code = CheckMagic(magic); code != MacroOk) return code;
    if (size < MacroRecordsOffset) return MacroFileFailed;
    std::memcpy(&count, bytes + MacroRecordsOffset - 2, 2);
    // No records is a valid file: `visit` is not called and any bytes after the count are ignored.
    if (count == 0) return MacroOk;
    // Files beyond 4 GiB are not macrospace files the reader can address: their size saturates.
    const uint32_t fileSize = size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
    if (uint16_t code = CheckRecordCount(count, fileSize); code != MacroOk) return code;
    std::vector<MacroEntry> records(count);
    std::memcpy(records.data(), bytes + MacroRecordsOffset, count * sizeof(MacroEntry));
    for (const MacroEntry &record : records)
        if (uint16_t code = CheckRecord(record); code != MacroOk) return code;
    uint32_t position = MacroRecordsOffset + count * sizeof(MacroEntry);
    std::vector<const uint8_t *> images;
    for (const MacroEntry &record : records) {
        if (uint16_t code = CheckImageExtent(record.imageSize, position, fileSize); code != MacroOk) return code;
        images.push_back(bytes + position);
        // The extent check has just passed, so the sum stays within `fileSize` and cannot wrap.
        position += record.imageSize;
    }
    // Visiting waits until every record and extent has passed, so a refused file yields no partial
    // calls. The records live only until the return; the image pointers lead into the caller's
    // bytes.
    for (size_t i = 0; i < records.size(); ++i) visit(records[i], images[i]);
    return MacroOk;
}

} // namespace zorp
