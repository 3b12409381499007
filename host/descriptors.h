// The descriptors the host opens (descriptors.cpp).  Included by host/ only.
//
// A program may be started with standard input, output or error closed; the kernel then gives
// the next open the lowest free number, 0, 1 or 2, and whatever the program writes to "standard
// output" would land in the host's file (an instance file, the lock file, a file of DosOpen).
// So every descriptor the host opens comes from here and is never 0, 1 or 2; it is close-on-exec.
#pragma once

#include <dirent.h>
#include <sys/types.h>

namespace zphost {

// `fd` when it is above 2 (or negative); otherwise a close-on-exec duplicate above 2, and `fd` is
// closed.  -1 with errno when no duplicate can be made (then `fd` is closed too).
int AboveStandardStreams(int fd);
// open(2) with O_CLOEXEC added, its result kept above the standard streams.
int OpenDescriptor(const char *path, int flags, mode_t mode = 0);
// opendir(3) on a descriptor of OpenDescriptor; null with errno on failure.
DIR *OpenDirectory(const char *path);

} // namespace zphost
