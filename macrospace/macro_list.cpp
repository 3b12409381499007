// ZPMACROENTRYLIST: every macro with its image size and search-order position, for status tools.
#include <cstring>

#include "core/api_bracket.h"
#include "core/list_segment.h"
#include "core/shared_data.h"
#include "macrospace/macro_store.h"

using namespace zorp;

// A list record and its name take less than the registry record with its 256-byte name field,
// so the list of a full macrospace fits the list segment.
static_assert(sizeof(ZpMacroListEntry) + MacroNameField + 1 <= sizeof(MacroEntry));

extern "C" uint16_t ZPMACROENTRYLIST(ZpSelector *selectorOut, uint16_t allocationFlags) {
    if (selectorOut == nullptr) return MacroNoSuchName;
    return InApiBracket(MacroNotReady, [&] {
        uint16_t count = 0;
        for (ZpFarPtr at = Shared().macroHead; at != 0; at = EntryAt(at)->next) ++count;
        ListSegment list(allocationFlags, count, sizeof(ZpMacroListEntry));
        if (!list.Ok()) return MacroNoMemory;
        uint16_t i = 0;
        for (ZpFarPtr at = Shared().macroHead; at != 0; ++i) {
            const MacroEntry *entry = EntryAt(at);
            // A name loaded from a file may fill its field without a NUL.
            char name[MacroNameField + 1] = {};
            std::memcpy(name, entry->name, MacroNameField);
            ZpMacroListEntry record{};
            record.name = list.String(name);
            record.size = entry->imageSize;
            record.position = entry->position;
            PutRecord(list, i, record);
            at = entry->next;
        }
        *selectorOut = list.Selector();
        return MacroOk;
    });
}
