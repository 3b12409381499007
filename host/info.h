// The information blocks (info.cpp).  Included by host/ only.
#pragma once

namespace zphost {

// Frees the calling thread's per-process information segment (at thread end).
void InfoThreadEnded();

} // namespace zphost
