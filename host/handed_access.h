// Handed accesses (handed_access.cpp): access to a segment that a service of the library hands to
// its caller (ZpHostHandSeg), kept by the calling process beside its hold, so that the library's
// own get and free of the same segment in the same process (a drop of the macro whose image it
// handed out) never ends it.  A process has at most one hold and one handed access per object:
// DosFreeSeg ends one of the two, and the hold bit goes with the last.  Only the process itself
// reads or changes its handed accesses, so they live in its own memory; its end releases its hold
// bit, and them with it.  Included by host/ only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zphost.h"

namespace zphost {

// How many handed accesses the process has: while none, a get or a free asks nothing more.
extern std::atomic<size_t> g_handedCount;
inline bool AnyHandedAccess() { return g_handedCount.load(std::memory_order_acquire) != 0; }

// The calling process (its own slot, which holds `head`) begins a handed access of the object;
// `heldBesides` says whether it held the object before the access began.  Nothing changes when it
// has one already.
void BeginHandedAccess(ZpSelector head, bool heldBesides);
// DosGetSeg of an object that the calling process holds: a hold beside its handed access.
void NoteHoldBeside(ZpSelector head);
// DosFreeSeg by the calling process: true when the free ends a handed access and the process
// keeps its hold bit for the hold it has besides; false when the hold bit is to go.
bool EndHandedAccess(ZpSelector head);

} // namespace zphost
