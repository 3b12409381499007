// Operations on the macrospace list and on image memory that the macrospace exports share.
// All of them run under the global lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "macrospace/macro_entry.h"

namespace zorp {

// The native address of the entry at a far pointer of the registry segment.
MacroEntry *EntryAt(ZpFarPtr entry);

struct MacroMatch {
    ZpFarPtr entry = 0;    // the first entry whose name equals the given one; 0 when none
    ZpFarPtr previous = 0; // the entry before it; 0 when the match is the head
};
MacroMatch FindMacro(const char *name);
// Unlinks the matched entry, releases its image (keeper told) and removes its record; macroCount
// is the caller's to lower.
void RemoveEntry(const MacroMatch &match);

// Makes an image addressable in the calling process (DosGetSeg on its selector).
void AccessImage(const CountedString &image);
// Hands the image to a caller (ZPMACROFUNCTIONEXECUTE): the calling process gets an access to it
// that lasts until it frees it or ends, whatever the macrospace does with the image meanwhile.
void HandImage(const CountedString &image);
// Gives the image memory to the keeper's process; the keeper's selector replaces the image's, and
// the calling process lets go of its own access.  False when the give fails (the image is then
// left as it was, still held by the caller).
bool GiveImage(CountedString &image);
// Frees the caller's access and, when tellKeeper, asks the keeper to free its hold too.
void ReleaseImage(const CountedString &image, bool tellKeeper);
// A copy of the image in new memory given to the keeper; the empty image when allocation fails.
CountedString CopyImageShared(const CountedString &image);

// The image's `length` bytes copied to `to`: false when one of its segments is not there.
bool CopyImageOut(const CountedString &image, unsigned char *to);
// New memory with the `size` bytes at `bytes`, given to the keeper (the empty image for 0 bytes):
// MacroOk, or MacroNoMemory with nothing left allocated.
uint16_t ImageFromBytes(const unsigned char *bytes, uint32_t size, CountedString *image);

// Adds a macro at the head of the search list (global lock held, within a RegistryUpdate):
// `fill` sets the new entry's image and imageSize, or returns its failure, which takes the entry
// back.  The name is copied as far as the name field holds it (at most `nameLength` bytes).
uint16_t AddMacroEntry(const char *name, size_t nameLength, uint16_t position,
                       const std::function<uint16_t(MacroEntry *)> &fill);

// New giveable memory of `size` bytes filled from the file; the empty image and the code on
// failure (MacroNoMemory, MacroFileFailed), with nothing left allocated.
uint16_t ReadImage(uint16_t handle, uint32_t size, CountedString *image);
// The image's bytes written to the file; the image memory is given to the keeper again after.
uint16_t WriteImage(uint16_t handle, const CountedString &image);

// Appends a name and a line feed to the text of a name listing, whose NUL is at `end`; returns the
// new end.  The text segment has room for MaxMacros names of MacroNameField - 1 characters.
size_t AppendListLine(char *text, size_t end, const char *name);

// Names equal over their first MacroNameLimit characters (how loading compares a file's names).
bool NamesEqualWithinLimit(const char *a, const char *b);

} // namespace zorp
