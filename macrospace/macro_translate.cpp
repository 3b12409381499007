// Putting a program into the macrospace from a source file through the interpreter, and handing
// a macro's image to a caller.
#include <cstring>

#include "core/shared_data.h"
#include "core/update_journal.h"
#include "macrospace/interpreter_call.h"
#include "macrospace/file_io.h"
#include "core/api_bracket.h"
#include "macrospace/macro_store.h"

namespace zorp {
namespace {

// Reads the whole source file into new memory: MacroSourceUnopened, MacroFileFailed or
// MacroNoMemory when that fails (nothing is then left allocated).
uint16_t ReadSource(const char *fileName, CountedString *source) {
    *source = EmptyImage;
    uint16_t handle = 0;
    if (OpenForReading(fileName, &handle) != 0) return MacroSourceUnopened;
    uint32_t size = 0;
    // A failed size query skips the read, so source is still empty and the file is closed below
    // all the same.
    uint16_t code = QueryFileSize(handle, &size) ? ReadImage(handle, size, source) : uint16_t(MacroFileFailed);
    // The file is closed on success and failure alike; a close error counts only when nothing
    // failed earlier, so the first failure's code is the one returned.
    if (DosClose(handle) != 0 && code == MacroOk) code = MacroFileFailed;
    if (code != MacroOk) {
        // A failed close can follow a complete read, so memory may still be held here. The keeper
        // was never given it, hence false.
        ReleaseImage(*source, false);
        *source = EmptyImage;
    }
    return code;
}

// The option text "//T" in memory of its own, so that a CountedString can point at it.
bool PrepareOption(ZpSelector *selector, CountedString *option) {
    const char *text = Shared().translateOption;
    const uint16_t length = uint16_t(std::strlen(text));
    // The segment has room for the NUL, but the length passed on leaves it out: a text of 3
    // characters takes 4 bytes and gives length 3.
    if (DosAllocSeg(uint16_t(length + 1), selector, 0) != 0) return false;
    std::memcpy(ZpFarToPointer(ZP_MAKEFAR(*selector, 0)), text, length + 1u);
    *option = CountedString{length, ZP_MAKEFAR(*selector, 0)};
    return true;
}

// Loads the interpreter, has it translate sourceAndImage[0] into sourceAndImage[1], frees it.
uint16_t CallInterpreter(const char *fileName, CountedString sourceAndImage[2]) {
    const SharedData &shared = Shared();
    ZpSelector optionSelector = 0;
    CountedString arguments[1];
    if (!PrepareOption(&optionSelector, &arguments[0])) return MacroNoMemory;
    uint16_t code = MacroOk;
    uint16_t module = 0;
    if (DosLoadModule(nullptr, 0, shared.interpreterModule, &module) != 0) {
        code = MacroFileFailed;
    } else {
        void *entry = nullptr;
        int16_t returnCode = 0;
        // The entry's own result is tested before returnCode: a failed call gives MacroFileFailed
        // whatever returnCode holds, and a completed call with a nonzero returnCode gives
        // MacroNoMemory.
        if (DosGetProcAddr(module, shared.interpreterEntry, &entry) != 0)
            code = MacroFileFailed;
        else if (reinterpret_cast<ZorpKitProc *>(entry)(1, arguments, fileName, sourceAndImage, 0, 0, 0, 0, 0,
                                                        &returnCode, 0, 0) != 0)
            code = MacroFileFailed;
        else if (returnCode != 0)
            code = MacroNoMemory;
        // Reached once the module is loaded, even when the entry was not found; the entry's
        // address must not be used after this.
        DosFreeModule(module);
    }
    DosFreeSeg(optionSelector);
    return code;
}

// Translates a source file; on success sets the entry's image and imageSize, nothing else.
uint16_t TranslateMacroFile(const char *fileName, MacroEntry *entry) {
    CountedString source;
    if (uint16_t code = ReadSource(fileName, &source); code != MacroOk) return code;
    // The image starts empty, so the release at the end has a defined value to work on even when
    // the interpreter was never reached.
    CountedString sourceAndImage[2] = {source, EmptyImage};
    uint16_t code = CallInterpreter(fileName, sourceAndImage);
    ReleaseImage(source, false);
    const CountedString &image = sourceAndImage[1];
    if (code == MacroOk) {
        // An empty translation is a success and must not go through CopyImageShared, whose empty
        // result means that allocation failed.
        if (ImageIsEmpty(image)) {
            entry->image = image;
            entry->imageSize = 0;
        } else if (const CountedString copy = CopyImageShared(image); ImageIsEmpty(copy)) {
            code = MacroNoMemory;
        } else {
            entry->image = copy;
            entry->imageSize = image.length;
        }
    }
    // The entry refers to the copy given to the keeper, so the interpreter's own image is released
    // on success and failure alike.
    ReleaseImage(image, false);
    return code;
}

} // namespace
} // namespace zorp

using namespace zorp;

extern "C" uint16_t ZPMACROCHANGE(const char *name, const char *sourceFile, uint16_t position) {
    if (name == nullptr || sourceFile == nullptr) return MacroNoSuchName;
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        if (position != 1 && position != 2) return MacroBadPosition;
        SharedData &shared = Shared();
        RegistryUpdate update(&shared.macroSegment);
        if (const MacroMatch match = FindMacro(name); match.entry != 0) {
            // The translation goes into a local entry first, so a failure returns with the
            // existing macro's image, size and position untouched.
            MacroEntry replacement{};
            if (uint16_t code = TranslateMacroFile(sourceFile, &replacement); code != MacroOk) return code;
            KillPoint(408);
            PreserveSegment();
            MacroEntry *entry = EntryAt(match.entry);
            // The old image must be released before the next assignment overwrites the only
            // reference to it here; the keeper holds it too, hence true.
            ReleaseImage(entry->image, true);
            entry->image = replacement.image;
            KillPoint(409);
            entry->imageSize = replacement.imageSize;
            entry->position = position;
            return MacroOk;
        }
        // For a new name the translation fills the list entry directly, as AddMacroEntry takes the
        // entry back when the callback returns a failure.
        return AddMacroEntry(name, MacroNameLimit, position,
                             [&](MacroEntry *entry) { return TranslateMacroFile(sourceFile, entry); });
    });
}

extern "C" uint16_t ZPMACROFUNCTIONEXECUTE(const char *name, CountedString *image) {
    if (name == nullptr || image == nullptr) return MacroNoSuchName;
    return InApiBracket(MacroNotReady, [&]() -> uint16_t {
        const MacroMatch match = FindMacro(name);
        if (match.entry == 0) return MacroNoSuchName;
        // The caller's structure is written only after the name was found; lookup, copy and
        // handing over share one bracket, so the macro cannot be replaced in between.
        std::memcpy(image, &EntryAt(match.entry)->image, sizeof *image);
        HandImage(*image);
        return MacroOk;
    });
}
