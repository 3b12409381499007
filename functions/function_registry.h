// The function registry: FunctionEntry records in the function registry segment, linked from
// functionHead, newest first.  Every helper here runs with the global lock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpapi.h"

namespace zorp {

// One registration.  Its strings follow it in the segment: name, then (by module) the module and
// procedure names.  The address is a native code address, valid only in the owner's process.
struct __attribute__((packed)) FunctionEntry {
    ZpFarPtr next;      // following entry, null at the end
    ZpFarPtr name;      // as the caller wrote it
    ZpFarPtr module;    // by module: upper-cased unless a path; otherwise null
    ZpFarPtr procedure; // by module: upper-cased; otherwise null
    uint16_t kind;      // RegisterByModule, RegisterByAddress, or any other value given
    uint16_t owner;     // by module: 0xFFFF; otherwise the registering process's ID
    uint64_t address;   // not by module: the entry address in the owner's process
};
static_assert(sizeof(FunctionEntry) == 28);
static_assert(offsetof(FunctionEntry, name) == 4 && offsetof(FunctionEntry, module) == 8 &&
              offsetof(FunctionEntry, procedure) == 12 && offsetof(FunctionEntry, kind) == 16 &&
              offsetof(FunctionEntry, owner) == 18 && offsetof(FunctionEntry, address) == 20);
// The arena corrects the link and the three string pointers that lead each record.
static_assert(offsetof(FunctionEntry, kind) == 4 * sizeof(ZpFarPtr));

constexpr uint16_t ModuleOwner = 0xFFFF;

FunctionEntry ReadEntry(ZpFarPtr entry);
void WriteEntry(ZpFarPtr entry, const FunctionEntry &value);
// Native address of a string in the registry; null for a null pointer.
const char *EntryText(ZpFarPtr text);

// Whether the calling process (the lock holder) may see the entry.
bool VisibleToCaller(const FunctionEntry &entry);
// The first entry of that name visible to the caller (null when none); *previous receives the
// entry before it (null when it is the first).
ZpFarPtr FindFunction(const char *name, ZpFarPtr *previous = nullptr);
// The entry with its strings, as the arena removes it.
uint16_t EntryBlockSize(const FunctionEntry &entry);
// Unlinks nothing: removes an unlinked entry and its strings from the segment.
void RemoveEntryBlock(ZpFarPtr entry, const FunctionEntry &value);

} // namespace zorp

// Exit routine of a process that registered functions by address: removes its address entries, so
// that no process, not even one that later gets the same process ID, finds them.
extern "C" void FunctionOwnerEnded(uint16_t terminationCode);
