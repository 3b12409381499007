// The information blocks (info.cpp).  Included by host/ only.
#pragma once

namespace zphost {

// In a forked child: no block yet (the parent's stays the parent's).
void InfoAfterFork();
// Frees the calling thread's per-process information segment (at thread end).
void InfoThreadEnded();

} // namespace zphost
