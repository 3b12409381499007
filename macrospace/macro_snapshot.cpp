// Reading and putting back the macrospace for the state file.
#include "macrospace/macro_snapshot.h"

#include <cstring>
#include <vector>

#include "core/api_bracket.h"
#include "core/shared_data.h"
#include "core/update_journal.h"
#include "macrospace/macro_store.h"

namespace zorp {

// Walks the macrospace list from its head and passes each macro with its image bytes to a
// callback, and puts a single macro back from such bytes. The walk reuses one buffer, resized for
// every image, so a visitor must copy what it wants to keep. Putting back opens a registry update
// because it changes the list, while the walk writes to no entry.
uint16_t VisitMacros(
    const std::function<void(const char *name, uint16_t position, const unsigned char *image, uint32_t size)> &visit) {
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        std::vector<unsigned char> bytes;
        for (ZpFarPtr at = Shared().macroHead; at != 0; at = EntryAt(at)->next) {
            const MacroEntry *entry = EntryAt(at);
            // A name loaded from a macrospace file may fill its field without a NUL.
            char name[MacroNameField + 1] = {};
            std::memcpy(name, entry->name, MacroNameField);
            const uint32_t size = ImageIsEmpty(entry->image) ? 0 : entry->image.length;
            bytes.resize(size);
            // An empty image copies nothing and still reaches the visitor, with size 0.
            if (!CopyImageOut(entry->image, bytes.data())) return MacroNoMemory;
            visit(name, entry->position, bytes.data(), size);
        }
        return MacroOk;
    });
}

uint16_t RestoreMacro(const char *name, uint16_t position, const unsigned char *image, uint32_t size) {
    if (name == nullptr) return MacroNoSuchName;
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        RegistryUpdate update(&Shared().macroSegment);
        if (FindMacro(name).entry != 0) return MacroNameTaken;
        // The full field width keeps a name of 255 or 256 characters from being cut to
        // MacroNameLimit.
        return AddMacroEntry(name, MacroNameField, position, [&](MacroEntry *entry) {
            const uint16_t code = ImageFromBytes(image, size, &entry->image);
            entry->imageSize = size;
            return code;
        });
    });
}

} // namespace zorp
