// Image memory of the macrospace: giveable memory that the keeper's process holds, one segment
// for an image below 64 KiB or a huge allocation whose segments step by 1 << shift, and the exact
// file transfers that move images in pieces of at most 32,768 bytes.
#include <cstring>

#include "core/keeper_channel.h"
#include "core/names.h"
#include "core/shared_data.h"
#include "core/update_journal.h"
#include "macrospace/file_io.h"
#include "macrospace/macro_store.h"

namespace zorp {
namespace {

constexpr uint16_t ShareableFlags = ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE;
constexpr uint16_t HalfSegment = 32768;

// One transfer of an image: `count` bytes at `offset` of the image's segment number `segment`.
struct ImagePiece {
    uint16_t segment;
    uint16_t offset;
    uint16_t count;
};

// Calls `move` for each piece of an image of `length` bytes: two halves of every full 64 KiB
// segment, then the partial segment.  Stops at the first piece for which `move` is false.
template <typename Move>
bool ForEachPiece(uint32_t length, Move move) {
    const uint16_t fullSegments = uint16_t(length >> 16);
    for (uint16_t k = 0; k < fullSegments; ++k)
        if (!move(ImagePiece{k, 0, HalfSegment}) || !move(ImagePiece{k, HalfSegment, HalfSegment})) return false;
    const uint16_t partial = uint16_t(length & 0xFFFF);
    return partial == 0 || move(ImagePiece{fullSegments, 0, partial});
}

uint16_t HugeShift() {
    uint16_t shift = 0;
    DosGetHugeShift(&shift);
    return shift;
}

// The native address of a piece; null when it would leave its segment or names no live segment.
void *PieceAddress(const CountedString &image, const ImagePiece &piece, uint16_t shift) {
    const uint32_t offset = uint32_t(ZP_OFFSETOF(image.pointer)) + piece.offset;
    if (offset + piece.count > 0x10000) return nullptr;
    const ZpSelector selector = ZpSelector(ZP_SELECTOROF(image.pointer) + (uint32_t(piece.segment) << shift));
    return ZpFarToPointer(ZP_MAKEFAR(selector, offset));
}

// Giveable memory for `length` (> 0) bytes at offset 0: a huge allocation when asked for or when
// the image needs full segments, else one plain segment.
bool AllocateImage(uint32_t length, bool huge, CountedString *image) {
    ZpSelector selector = 0;
    const uint16_t result = huge || length >= 0x10000 ? DosAllocHuge(uint16_t(length >> 16), uint16_t(length & 0xFFFF),
                                                                     &selector, 0, ShareableFlags)
                                                      : DosAllocSeg(uint16_t(length), &selector, ShareableFlags);
    if (result != 0) return false;
    *image = CountedString{length, ZP_MAKEFAR(selector, 0)};
    return true;
}

} // namespace

void AccessImage(const CountedString &image) {
    if (!ImageIsEmpty(image)) DosGetSeg(ZP_SELECTOROF(image.pointer));
}

void HandImage(const CountedString &image) {
    if (!ImageIsEmpty(image)) ZpHostHandSeg(ZP_SELECTOROF(image.pointer));
}

bool GiveImage(CountedString &image) {
    if (ImageIsEmpty(image)) return true;
    const ZpSelector selector = ZP_SELECTOROF(image.pointer);
    ZpSelector keeperSelector = 0;
    if (DosGiveSeg(selector, KeeperPid(), &keeperSelector) != 0) return false;
    image.pointer = ZP_MAKEFAR(keeperSelector, ZP_OFFSETOF(image.pointer));
    // The access that made, read or wrote the image ends here: the process is not left holding an
    // image that it never handed to a caller, which would outlive the macro until it ends.  In the
    // keeper's process that access is the keeper's hold.
    if (!InKeepersProcess()) DosFreeSeg(selector);
    return true;
}

void ReleaseImage(const CountedString &image, bool tellKeeper) {
    if (ImageIsEmpty(image)) return;
    const ZpSelector selector = ZP_SELECTOROF(image.pointer);
    if (tellKeeper) { // the keeper's hold goes once the update that lets go of the image stands
        ReleaseWhenStanding(selector);
        return;
    }
    DosGetSeg(selector);
    DosFreeSeg(selector);
}

namespace {

// New image memory that has been filled (`filled`) becomes the keeper's: true; otherwise, or
// when the give fails, it is released and the result is false.
bool GiveFilledImage(CountedString &memory, bool filled) {
    if (filled) NoteCreated(ZP_SELECTOROF(memory.pointer)); // before the give: an undo lets go of the keeper's hold
    if (filled && GiveImage(memory)) return true;
    ReleaseImage(memory, false);
    return false;
}

} // namespace

CountedString CopyImageShared(const CountedString &image) {
    if (ImageIsEmpty(image)) return image;
    CountedString copy;
    if (!AllocateImage(image.length, true, &copy)) return EmptyImage;
    const uint16_t shift = HugeShift();
    const bool copied = ForEachPiece(image.length, [&](const ImagePiece &piece) {
        const void *from = PieceAddress(image, piece, shift);
        void *to = PieceAddress(copy, piece, shift);
        if (from == nullptr || to == nullptr) return false;
        std::memmove(to, from, piece.count);
        return true;
    });
    return GiveFilledImage(copy, copied) ? copy : EmptyImage;
}

bool CopyImageOut(const CountedString &image, unsigned char *to) {
    if (ImageIsEmpty(image)) return true;
    AccessImage(image);
    const uint16_t shift = HugeShift();
    uint32_t at = 0;
    const bool copied = ForEachPiece(image.length, [&](const ImagePiece &piece) {
        const void *from = PieceAddress(image, piece, shift);
        if (from == nullptr) return false;
        std::memcpy(to + at, from, piece.count);
        at += piece.count;
        return true;
    });
    CountedString scratch = image; // the keeper already holds it: the returned selector is not kept
    GiveImage(scratch);
    return copied;
}

uint16_t ImageFromBytes(const unsigned char *bytes, uint32_t size, CountedString *image) {
    *image = EmptyImage;
    if (size == 0) return MacroOk;
    CountedString memory;
    if (!AllocateImage(size, false, &memory)) return MacroNoMemory;
    const uint16_t shift = HugeShift();
    uint32_t at = 0;
    const bool copied = ForEachPiece(size, [&](const ImagePiece &piece) {
        void *to = PieceAddress(memory, piece, shift);
        if (to == nullptr) return false;
        std::memcpy(to, bytes + at, piece.count);
        at += piece.count;
        return true;
    });
    if (!GiveFilledImage(memory, copied)) return MacroNoMemory;
    *image = memory;
    return MacroOk;
}

uint16_t ReadImage(uint16_t handle, uint32_t size, CountedString *image) {
    *image = EmptyImage;
    if (size == 0) return MacroOk;
    CountedString memory;
    if (!AllocateImage(size, false, &memory)) return MacroNoMemory;
    const uint16_t shift = HugeShift();
    uint16_t code = MacroOk;
    ForEachPiece(size, [&](const ImagePiece &piece) {
        void *to = PieceAddress(memory, piece, shift);
        code = to == nullptr ? uint16_t(MacroFileFailed) : ReadExact(handle, to, piece.count);
        return code == MacroOk;
    });
    if (code != MacroOk) {
        ReleaseImage(memory, false);
        return code;
    }
    *image = memory;
    return MacroOk;
}

uint16_t WriteImage(uint16_t handle, const CountedString &image) {
    AccessImage(image);
    uint16_t code = MacroOk;
    if (!ImageIsEmpty(image)) {
        const uint16_t shift = HugeShift();
        ForEachPiece(image.length, [&](const ImagePiece &piece) {
            const void *from = PieceAddress(image, piece, shift);
            code = from == nullptr ? uint16_t(MacroFileFailed) : WriteExact(handle, from, piece.count);
            return code == MacroOk;
        });
    }
    CountedString scratch = image; // the keeper already holds it: the returned selector is not kept
    GiveImage(scratch);
    return code;
}

bool NamesEqualWithinLimit(const char *a, const char *b) {
    char left[MacroNameLimit + 1] = {}, right[MacroNameLimit + 1] = {};
    std::strncpy(left, a, MacroNameLimit);
    std::strncpy(right, b, MacroNameLimit);
    return NamesEqual(left, right);
}

} // namespace zorp
