// The state file of `zorpd --state FILE`: what zorpd calls in ZORPAPI to write the instance's
// durable part at a clean stop and to load it into a new instance (state_format.h describes the
// file, zorpd-state(5) documents it).  Exported by name for zorpd, not declared in zorpapi.h.
#pragma once

#include <cstdint>

extern "C" {

// Writes the instance's state to `path` atomically: a new file beside it ("PATH.new", mode 0600)
// written whole (through DosWrite, in pieces of 32 KiB) and synced, renamed over `path`, and the directory synced; a previous file stays
// whole until the rename.  0 and a summary in `message`, or 1 and the reason.
uint16_t ZpStateSave(const char *path, char *message, uint16_t messageSize);
// Loads the state file at `path` into the instance, which should hold nothing yet: 0 and a summary
// in `message`; 2 when there is no file at `path`; 1 and the reason when the file is refused
// (not a regular file of the user's, another format version, another user's state, damaged,
// truncated), in which case nothing is loaded; 3 and the failed call when putting its content
// back fails part way (the instance then holds what was put back before it).
uint16_t ZpStateLoad(const char *path, char *message, uint16_t messageSize);
}
