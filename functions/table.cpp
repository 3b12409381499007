// Query, table list and table erase of the function registry.
#include <cstring>

#include "core/api_bracket.h"
#include "core/call_cache.h"
#include "core/shared_data.h"
#include "core/update_journal.h"
#include "functions/function_registry.h"

using namespace zorp;

extern "C" uint16_t ZPFUNCTIONQUERY(const char *name) {
    return InApiBracket(FunctionApiUnavailable, [&] {
        // A null name skips the lookup and gives FunctionOk once the bracket is entered.
        return (name == nullptr || FindFunction(name) != 0) ? FunctionOk : FunctionNotRegistered;
    });
}

namespace {

// Every name, newest first, each followed by the list separator, as one string in `list`.  The
// registry's segment holds at least 29 bytes per entry, so the lines always fit the 64 KiB.
void WriteNameList(char *list) {
    constexpr size_t ListSize = 65536;
    const char *separator = Shared().listSeparator;
    const size_t separatorLength = std::strlen(separator);
    size_t used = 0;
    list[0] = '\0';
    // No visibility test here: address entries of other or ended processes are listed too.
    for (ZpFarPtr at = Shared().functionHead; at != 0;) {
        const FunctionEntry entry = ReadEntry(at);
        const char *name = EntryText(entry.name);
        const size_t nameLength = name == nullptr ? 0 : std::strlen(name);
        if (used + nameLength + separatorLength + 1 > ListSize) break;
        std::memcpy(list + used, name, nameLength);
        // The extra byte copies the separator's NUL, which the next name overwrites. With a
        // two-character separator, "ABS" moves used from 0 to 5 and leaves the NUL at offset 5.
        std::memcpy(list + used + nameLength, separator, separatorLength + 1);
        used += nameLength + separatorLength;
        at = entry.next;
    }
}

} // namespace

extern "C" uint16_t ZPFUNCTIONTABLELIST(ZpSelector *selectorOut, uint16_t allocationFlags) {
    if (selectorOut == nullptr) return FunctionNotRegistered;
    return InApiBracket(FunctionApiUnavailable, [&] {
        ZpSelector list = 0;
        // Size 0 asks DosAllocSeg for a full 64 KiB segment, matching ListSize in WriteNameList.
        if (DosAllocSeg(0, &list, allocationFlags) != 0) return FunctionOutOfMemory;
        WriteNameList(static_cast<char *>(ZpFarToPointer(ZP_MAKEFAR(list, 0))));
        *selectorOut = list;
        return FunctionOk;
    });
}

extern "C" uint16_t ZPFUNCTIONTABLEERASE(void) {
    return InApiBracket(FunctionApiUnavailable, [] {
        SharedData &data = Shared();
        if (data.functionHead == 0) return FunctionNotRegistered;
        // Comes before the first unlink, so addresses cached under the earlier stamp stop matching
        // before entries disappear.
        RegistryChanged(CachedRegistry::Functions);
        RegistryUpdate update(&data.functionSegment);
        PreserveSegment();
        // Erases entries of every kind and owner. The head is read afresh each turn because
        // RemoveEntryBlock passes it to the arena, which corrects links when it removes a block; a
        // next pointer saved from an earlier turn could be stale.
        while (data.functionHead != 0) {
            const ZpFarPtr first = data.functionHead;
            const FunctionEntry entry = ReadEntry(first);
            // Unlinked before its block is freed, so the list never leads to a removed record.
            data.functionHead = entry.next;
            KillPoint(308);
            RemoveEntryBlock(first, entry);
        }
        return FunctionOk;
    });
}
