// Holding the termination signals (signals.cpp): what attaching and fork tell it.  Included by
// host/ only.
#pragma once

namespace zphost {

void SignalsInstall();                    // at attach: handlers for the held signals
void SignalsAfterFork();                  // in a forked child: a fresh hold state

} // namespace zphost
