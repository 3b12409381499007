// Macrospace files: saving macros with their images, loading them back, listing a file's names.
// The global lock is held for the whole call, file input and output included.
#include <cstring>

#include "core/arena.h"
#include "core/names.h"
#include "core/shared_data.h"
#include "core/update_journal.h"
#include "macrospace/file_io.h"
#include "macrospace/macro_file.h"
#include "macrospace/macro_file_format.h"
#include "core/api_bracket.h"
#include "macrospace/macro_store.h"

namespace zorp {
namespace {

bool NameInList(uint16_t count, const char *const *names, const char *name) {
    for (uint16_t i = 0; i < count; ++i)
        if (names[i] != nullptr && NamesEqual(names[i], name)) return true;
    return false;
}

bool Selected(uint16_t count, const char *const *names, const char *name) {
    return count == 0 || NameInList(count, names, name);
}

// The entries to be saved, in list order, in a table of far pointers in a new unshared segment
// (*table stays 0 when the macrospace is empty); macroSelected counts them.
uint16_t SelectMacros(uint16_t count, const char *const *names, ZpSelector *table) {
    SharedData &shared = Shared();
    shared.macroSelected = 0;
    *table = 0;
    if (shared.macroCount == 0) return MacroOk;
    if (DosAllocSeg(uint16_t(shared.macroCount * sizeof(ZpFarPtr)), table, 0) != 0) {
        *table = 0;
        return MacroNoMemory;
    }
    auto *entries = static_cast<ZpFarPtr *>(ZpFarToPointer(ZP_MAKEFAR(*table, 0)));
    for (ZpFarPtr at = shared.macroHead; at != 0 && shared.macroSelected < shared.macroCount; at = EntryAt(at)->next)
        if (Selected(count, names, EntryAt(at)->name)) entries[shared.macroSelected++] = at;
    return MacroOk;
}

// Writes the signature, the magic word, N, the selected records and their images.
uint16_t WriteMacroFile(uint16_t handle, const ZpFarPtr *entries, uint16_t selected) {
    const uint16_t magic = MacroFileMagic;
    uint16_t code = WriteExact(handle, Shared().macroSignature, MacroSignatureLength);
    if (code == MacroOk) code = WriteExact(handle, &magic, sizeof magic);
    if (code == MacroOk) code = WriteExact(handle, &selected, sizeof selected);
    for (uint16_t i = 0; i < selected && code == MacroOk; ++i)
        code = WriteExact(handle, EntryAt(entries[i]), sizeof(MacroEntry));
    for (uint16_t i = 0; i < selected && code == MacroOk; ++i) code = WriteImage(handle, EntryAt(entries[i])->image);
    return code;
}

// Opens a macrospace file and checks its first 14 bytes; on success it stays open at N.
uint16_t OpenMacroFile(const char *fileName, uint16_t *handle) {
    if (OpenForReading(fileName, handle) != 0) return MacroFileFailed;
    char signature[MacroSignatureLength];
    uint16_t magic = 0;
    uint16_t code = ReadExact(*handle, signature, sizeof signature);
    if (code == MacroOk) code = CheckSignature(signature, Shared().macroSignature);
    if (code == MacroOk) code = ReadExact(*handle, &magic, sizeof magic);
    if (code == MacroOk) code = CheckMagic(magic);
    if (code != MacroOk) DosClose(*handle);
    return code;
}

ZpFarPtr ScratchRecord(ZpSelector scratch, uint16_t index) { return ZP_MAKEFAR(scratch, index * sizeof(MacroEntry)); }

// Reads or skips every record's image in file order (selected ones become the keeper's).  An
// image that is read is checked against what the file still holds before memory is allocated for
// it; one that is skipped is only passed over, so an image that runs past the end matters only
// when a selected image lies behind it.
uint16_t ReadImages(uint16_t count, const char *const *names, uint16_t handle, MacroEntry *records,
                    uint16_t recordCount, uint32_t fileSize) {
    uint32_t position = MacroRecordsOffset + uint32_t(recordCount) * sizeof(MacroEntry);
    for (uint16_t i = 0; i < recordCount; ++i) {
        MacroEntry &record = records[i];
        if (Selected(count, names, record.name)) {
            if (CheckImageExtent(record.imageSize, position, fileSize) != MacroOk) return MacroFileFailed;
            CountedString image;
            if (uint16_t code = ReadImage(handle, record.imageSize, &image); code != MacroOk) return code;
            if (!ImageIsEmpty(image))
                NoteCreated(ZP_SELECTOROF(image.pointer)); // before the give: an undo lets go of the keeper's hold
            if (!GiveImage(image)) { // an image the keeper does not hold must not enter the macrospace
                ReleaseImage(image, false);
                return MacroNoMemory;
            }
            record.image = image;
        } else {
            // The host refuses a move beyond 4 GiB, so `position` never wraps.
            if (!SkipForward(handle, record.imageSize)) return MacroFileFailed;
        }
        position += record.imageSize;
    }
    return MacroOk;
}

// Removes the records that are not selected from the scratch list, counting them off
// macroSelected; returns the new head of the list.
ZpFarPtr KeepSelected(uint16_t count, const char *const *names, ZpFarPtr head) {
    ZpFarPtr previous = 0;
    for (ZpFarPtr at = head; at != 0;) {
        MacroEntry *record = EntryAt(at);
        const ZpFarPtr next = record->next;
        if (Selected(count, names, record->name)) {
            previous = at;
        } else {
            if (previous == 0)
                head = next;
            else
                EntryAt(previous)->next = next;
            --Shared().macroSelected;
        }
        at = next;
    }
    return head;
}

bool NameClash(ZpFarPtr scratchHead) {
    for (ZpFarPtr at = Shared().macroHead; at != 0; at = EntryAt(at)->next)
        for (ZpFarPtr record = scratchHead; record != 0; record = EntryAt(record)->next)
            if (NamesEqualWithinLimit(EntryAt(at)->name, EntryAt(record)->name)) return true;
    return false;
}

// Copies the scratch list into the registry segment and puts the chain of copies, in reverse
// order, at the head of the macrospace.  On failure the copies are freed again, newest first.
uint16_t AddCopies(ZpFarPtr scratchHead) {
    SharedData &shared = Shared();
    ZpFarPtr chain = 0, chainEnd = 0;
    for (ZpFarPtr record = scratchHead; record != 0; record = EntryAt(record)->next) {
        ZpFarPtr copy = 0;
        if (ArenaAlloc(&copy, sizeof(MacroEntry), &shared.macroSegment) != 0) {
            while (chain != 0) {
                const ZpFarPtr next = EntryAt(chain)->next;
                ArenaFree(ZP_OFFSETOF(chain), sizeof(MacroEntry), &shared.macroSegment, &shared.macroHead);
                chain = next;
            }
            return MacroNoMemory;
        }
        std::memcpy(EntryAt(copy), EntryAt(record), sizeof(MacroEntry));
        EntryAt(copy)->next = chain;
        KillPoint(406);
        if (chain == 0) chainEnd = copy;
        chain = copy;
    }
    EntryAt(chainEnd)->next = shared.macroHead;
    shared.macroHead = chain;
    KillPoint(407);
    shared.macroCount = uint16_t(shared.macroCount + shared.macroSelected);
    return MacroOk;
}

// The records of an open file after its N: images read, names checked, selected macros added.
uint16_t LoadRecords(uint16_t count, const char *const *names, uint16_t handle, ZpSelector scratch,
                     uint16_t recordCount, uint32_t fileSize) {
    auto *records = static_cast<MacroEntry *>(ZpFarToPointer(ScratchRecord(scratch, 0)));
    for (uint16_t i = 0; i < recordCount; ++i) {
        records[i].next = i + 1 < recordCount ? ScratchRecord(scratch, uint16_t(i + 1)) : 0;
        records[i].image = EmptyImage;
    }
    uint16_t code = ReadImages(count, names, handle, records, recordCount, fileSize);
    ZpFarPtr head = ScratchRecord(scratch, 0);
    if (code == MacroOk && count != 0) head = KeepSelected(count, names, head);
    if (code == MacroOk && Shared().macroSelected == 0) return MacroOk;
    if (code == MacroOk && NameClash(head)) code = MacroNameTaken;
    if (code == MacroOk) code = AddCopies(head);
    if (code != MacroOk) {
        for (uint16_t i = 0; i < recordCount; ++i) // records left out of the list hold no image
            ReleaseImage(records[i].image, true);
        Shared().macroSelected = 0;
    }
    return code;
}

uint16_t ReadMacroFile(uint16_t count, const char *const *names, uint16_t handle) {
    uint16_t &recordCount = Shared().macroSelected;
    if (ReadExact(handle, &recordCount, sizeof recordCount) != MacroOk) return MacroFileFailed;
    if (recordCount == 0) return MacroOk;
    uint32_t fileSize = 0;
    if (!QueryFileSize(handle, &fileSize)) return MacroFileFailed;
    if (uint16_t code = CheckRecordCount(recordCount, fileSize); code != MacroOk) return code;
    const uint16_t records = recordCount;
    ZpSelector scratch = 0;
    if (DosAllocSeg(uint16_t(records * sizeof(MacroEntry)), &scratch, 0) != 0) return MacroNoMemory;
    auto *record = static_cast<MacroEntry *>(ZpFarToPointer(ScratchRecord(scratch, 0)));
    uint16_t code = ReadExact(handle, record, uint16_t(records * sizeof(MacroEntry)));
    for (uint16_t i = 0; i < records && code == MacroOk; ++i) code = CheckRecord(record[i]);
    if (code == MacroOk) code = LoadRecords(count, names, handle, scratch, records, fileSize);
    DosFreeSeg(scratch);
    return code;
}

} // namespace

uint16_t ListMacroFile(const char *fileName, char *text) {
    uint16_t handle = 0;
    uint16_t code = OpenMacroFile(fileName, &handle);
    if (code != MacroOk) return code;
    uint16_t records = 0;
    code = ReadExact(handle, &records, sizeof records);
    if (code == MacroOk && records > MaxMacros) // more names than the text segment is sized for
        code = MacroNoMemory;
    size_t end = 0;
    for (uint16_t i = 0; i < records && code == MacroOk; ++i) {
        MacroEntry record;
        code = ReadExact(handle, &record, sizeof record);
        if (code == MacroOk) code = CheckRecord(record);
        if (code == MacroOk) end = AppendListLine(text, end, record.name);
    }
    if (DosClose(handle) != 0 && code == MacroOk) code = MacroFileFailed;
    return code;
}

} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZPMACROSAVE(uint16_t count, const char *const *names, const char *fileName) {
    if (fileName == nullptr) return MacroNoSuchName;
    if (names == nullptr) count = 0;
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        ZpSelector table = 0;
        if (SelectMacros(count, names, &table) != MacroOk) return MacroNoMemory;
        uint16_t code = MacroOk;
        const uint16_t selected = Shared().macroSelected;
        uint16_t handle = 0;
        if (selected == 0) {
            code = MacroNoSuchName;
        } else if (OpenForWriting(fileName, &handle) != 0) {
            code = MacroFileFailed;
        } else {
            const auto *entries = static_cast<const ZpFarPtr *>(ZpFarToPointer(ZP_MAKEFAR(table, 0)));
            code = WriteMacroFile(handle, entries, selected);
            if (DosClose(handle) != 0) code = MacroFileFailed;
            if (code != MacroOk) {
                DosDelete(fileName, 0);
                code = MacroFileFailed;
            }
        }
        if (table != 0) DosFreeSeg(table);
        return code;
    });
}

extern "C" uint16_t ZPMACROLOAD(uint16_t count, const char *const *names, const char *fileName) {
    if (fileName == nullptr) return MacroNoSuchName;
    if (names == nullptr) count = 0;
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        RegistryUpdate update(&Shared().macroSegment);
        uint16_t handle = 0;
        uint16_t code = OpenMacroFile(fileName, &handle);
        if (code != MacroOk) return code;
        code = ReadMacroFile(count, names, handle);
        if (DosClose(handle) != 0 && code == MacroOk) {
            // A failed load leaves nothing of the file: the macros it put at the head go again.
            for (uint16_t added = Shared().macroSelected; added > 0; --added) {
                RemoveEntry(MacroMatch{Shared().macroHead, 0});
                --Shared().macroCount;
            }
            Shared().macroSelected = 0;
            code = MacroFileFailed;
        }
        return code;
    });
}
