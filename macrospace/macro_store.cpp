// The macrospace list: lookup by name, dropping and erasing macros, positions, and the listing of
// the macrospace's names.
#include <algorithm>
#include <cstring>

#include "core/arena.h"
#include "core/names.h"
#include "core/shared_data.h"
#include "core/update_journal.h"
#include "macrospace/macro_file.h"
#include "core/api_bracket.h"
#include "macrospace/macro_store.h"

namespace zorp {
namespace {

// Keeps the singly linked list of macros in the registry segment and builds the exported calls on
// it. A lookup yields the entry together with its predecessor, which removal needs to relink the
// list. The exports that remove macros open a RegistryUpdate first, while a reorder changes just
// one field of an entry. Adding raises macroCount itself, but removal leaves the count to its
// caller.
bool ValidPosition(uint16_t position) { return position == 1 || position == 2; }

} // namespace

// Unlinks the entry, then lets go of its image, and frees the block last because the image is read
// from it. A previous of 0 stands for the head of the list: passing it with a later entry would
// cut off everything before that entry.
void RemoveEntry(const MacroMatch &match) {
    PreserveSegment();
    MacroEntry *entry = EntryAt(match.entry);
    if (match.previous == 0)
        Shared().macroHead = entry->next;
    else
        EntryAt(match.previous)->next = entry->next;
    KillPoint(401);
    ReleaseImage(entry->image, true);
    ArenaFree(ZP_OFFSETOF(match.entry), sizeof(MacroEntry), &Shared().macroSegment, &Shared().macroHead);
}

MacroEntry *EntryAt(ZpFarPtr entry) { return static_cast<MacroEntry *>(ZpFarToPointer(entry)); }

MacroMatch FindMacro(const char *name) {
    MacroMatch match;
    for (ZpFarPtr at = Shared().macroHead; at != 0;) {
        const MacroEntry *entry = EntryAt(at);
        if (entry == nullptr) break;
        if (NamesEqual(entry->name, name)) {
            match.entry = at;
            return match;
        }
        match.previous = at;
        at = entry->next;
    }
    // A fresh match, since match.previous holds the last entry visited by now.
    return MacroMatch{};
}

// The entry stays out of the list until `fill` has succeeded, so a failure only has to free the
// block. The position is stored as given, without a range check.
uint16_t AddMacroEntry(const char *name, size_t nameLength, uint16_t position,
                       const std::function<uint16_t(MacroEntry *)> &fill) {
    SharedData &shared = Shared();
    ZpFarPtr added = 0;
    if (ArenaAlloc(&added, sizeof(MacroEntry), &shared.macroSegment) != 0) return MacroNoMemory;
    MacroEntry *entry = EntryAt(added);
    std::memset(entry, 0, sizeof *entry);
    // On the zeroed record a nameLength of 254 always leaves a NUL; with 256 a long name can fill
    // the whole field.
    std::strncpy(entry->name, name, std::min<size_t>(nameLength, MacroNameField));
    if (uint16_t code = fill(entry); code != MacroOk) {
        ArenaFree(ZP_OFFSETOF(added), sizeof(MacroEntry), &shared.macroSegment, &shared.macroHead);
        return code;
    }
    entry->position = position;
    // Linked to the old head before macroHead moves, so the list is whole at either kill point.
    entry->next = shared.macroHead;
    KillPoint(410);
    shared.macroHead = added;
    KillPoint(411);
    ++shared.macroCount;
    return MacroOk;
}

// Returns the offset of the NUL, which the next call overwrites: "AB" at 0 returns 3, and "C" at 3
// then returns 5.
size_t AppendListLine(char *text, size_t end, const char *name) {
    const size_t length = std::strlen(name);
    std::memcpy(text + end, name, length);
    text[end + length] = '\n';
    text[end + length + 1] = '\0';
    return end + length + 1;
}

} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZPMACRODROP(const char *name) {
    if (name == nullptr) return MacroNoSuchName;
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        const MacroMatch match = FindMacro(name);
        if (match.entry == 0) return MacroNoSuchName;
        // Opened after the lookup, so an unknown name starts no update.
        RegistryUpdate update(&Shared().macroSegment);
        RemoveEntry(match);
        KillPoint(402);
        --Shared().macroCount;
        return MacroOk;
    });
}

extern "C" uint16_t ZPMACROERASE(void) {
    return InApiBracket(MacroNotReady, []() -> uint16_t {
        if (Shared().macroHead == 0) return MacroNoSuchName;
        RegistryUpdate update(&Shared().macroSegment);
        while (Shared().macroHead != 0) RemoveEntry(MacroMatch{Shared().macroHead, 0});
        KillPoint(403);
        Shared().macroHead = 0;
        // RemoveEntry does not count, so the total is cleared once here.
        Shared().macroCount = 0;
        return MacroOk;
    });
}

extern "C" uint16_t ZPMACROQUERY(const char *name, uint16_t *position) {
    if (name == nullptr || position == nullptr) return MacroNoSuchName;
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        const MacroMatch match = FindMacro(name);
        if (match.entry == 0) return MacroNoSuchName;
        *position = EntryAt(match.entry)->position;
        return MacroOk;
    });
}

extern "C" uint16_t ZPMACROREORDER(const char *name, uint16_t position) {
    if (name == nullptr) return MacroNoSuchName;
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        // Checked before the lookup: position 3 gives MacroBadPosition even for an unknown name.
        if (!ValidPosition(position)) return MacroBadPosition;
        const MacroMatch match = FindMacro(name);
        if (match.entry == 0) return MacroNoSuchName;
        // One 16-bit store: the macrospace is as before or as after it.
        KillPoint(404);
        EntryAt(match.entry)->position = position;
        KillPoint(405);
        return MacroOk;
    });
}

extern "C" uint16_t ZPMACROSPACELIST(ZpSelector *selectorOut, uint16_t allocationFlags, const char *fileName) {
    if (selectorOut == nullptr) return MacroNoSuchName;
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        // A full segment: 239 names of at most 255 characters, each with its line feed, and the NUL.
        if (DosAllocSeg(0, selectorOut, allocationFlags) != 0) return MacroNoMemory;
        char *text = static_cast<char *>(ZpFarToPointer(ZP_MAKEFAR(*selectorOut, 0)));
        // An empty macrospace appends no line, so this NUL makes the result an empty string.
        text[0] = '\0';
        if (fileName != nullptr) return ListMacroFile(fileName, text);
        size_t end = 0;
        for (ZpFarPtr at = Shared().macroHead; at != 0; at = EntryAt(at)->next)
            end = AppendListLine(text, end, EntryAt(at)->name);
        return MacroOk;
    });
}
