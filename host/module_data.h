// Module shared data (module_data.cpp): what the segment code tells it.  Included by host/ only.
#pragma once

#include <cstdint>

#include "zphost.h"

namespace zphost {

// The last hold of a module data segment has gone: the entry is free for a fresh creation.
void ModuleDataReleased(unsigned entry, ZpSelector selector);
// The calling process let go of a module data segment.
void ModuleDataForget(ZpSelector selector);
// A forked child that has just attached: hold the module data its parent held.
void ModuleDataAfterForkAttach(unsigned slot);

} // namespace zphost
