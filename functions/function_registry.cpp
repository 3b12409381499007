/*
 * Handles registrations as whole copies: ReadEntry takes a record out of the segment, the caller
 * edits the copy and WriteEntry puts it back, so unaligned fields are never accessed in place.
 * FindFunction walks the links from functionHead and also yields the predecessor that an unlink
 * needs.
 */
#include "functions/function_registry.h"

#include <cstring>

#include "core/arena.h"
#include "core/names.h"
#include "core/shared_data.h"

namespace zorp {

FunctionEntry ReadEntry(ZpFarPtr entry) {
    FunctionEntry value;
    std::memcpy(&value, ZpFarToPointer(entry), sizeof value);
    return value;
}

void WriteEntry(ZpFarPtr entry, const FunctionEntry &value) {
    std::memcpy(ZpFarToPointer(entry), &value, sizeof value);
}

const char *EntryText(ZpFarPtr text) { return text == 0 ? nullptr : static_cast<const char *>(ZpFarToPointer(text)); }

bool VisibleToCaller(const FunctionEntry &entry) {
    return entry.kind != RegisterByAddress || entry.owner == CallerPid();
}

ZpFarPtr FindFunction(const char *name, ZpFarPtr *previous) {
    ZpFarPtr before = 0;
    for (ZpFarPtr at = Shared().functionHead; at != 0;) {
        const FunctionEntry entry = ReadEntry(at);
        if (VisibleToCaller(entry) && NamesEqual(EntryText(entry.name), name)) {
            // Written only on a match; after a miss the caller's variable keeps its old value.
            if (previous != nullptr) *previous = before;
            return at;
        }
        before = at;
        at = entry.next;
    }
    return 0;
}

static size_t StoredLength(ZpFarPtr text) { return text == 0 ? 0 : std::strlen(EntryText(text)) + 1; }

uint16_t EntryBlockSize(const FunctionEntry &entry) {
    // A by-address entry named "ABS" takes 28 + 4 + 0 + 0 = 32 bytes: null strings add nothing, an
    // empty one adds its NUL.
    return static_cast<uint16_t>(sizeof(FunctionEntry) + StoredLength(entry.name) + StoredLength(entry.module) +
                                 StoredLength(entry.procedure));
}

void RemoveEntryBlock(ZpFarPtr entry, const FunctionEntry &value) {
    SharedData &data = Shared();
    // The size is measured from the stored strings, so they must still be intact here.
    ArenaFree(ZP_OFFSETOF(entry), EntryBlockSize(value), &data.functionSegment, &data.functionHead);
}

} // namespace zorp
