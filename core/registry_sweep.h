// Taking an ended process's registrations out of a registry list.  Registrations by address hold
// a code address that only their own process could call, so they go when that process ends; the
// exit routines of the function and handler families do it through this one walk.
#pragma once

#include <cstdint>

#include "core/call_cache.h"
#include "zorpapi.h"

namespace zorp {

// The size of the record's block (the record and its strings) when it is one of `pid`'s
// registrations that go; 0 when the record stays.
using SweptBlockSize = uint16_t (*)(ZpFarPtr record, uint16_t pid);

// Unlinks and frees, as one update of the registry whose selector variable and list head are
// `segment` and `head`, every record for which `sweptSize` is not 0, so that a holder killed at
// any step leaves the list as before or as after.  `killPoint` numbers the step between an
// unlink and its freeing.  Runs with the global lock held.
void SweepRecordsOf(uint16_t pid, ZpSelector *segment, ZpFarPtr *head, SweptBlockSize sweptSize,
                    CachedRegistry registry, uint16_t killPoint);

} // namespace zorp
