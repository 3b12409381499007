// The instance's files (instance.cpp): where they live, opening, creating and checking them,
// mapping the control region and the arena, removing them.  Included by host/ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/hook_list.h"

namespace zphost {

// Opens the instance's lock file and returns it with an flock held; creates or checks the control
// region and the arena and maps them (at the same addresses as before, in a forked child).
// 0 or a host result code (the reason is printed on stderr).
uint16_t OpenInstance(int *lockFd);
// What the last OpenInstance of this process found: whether it made the instance (no process had
// it), and the layout version of an instance of another build that it removed first (0 none,
// UnknownLayout when its header could not be read).
constexpr uint32_t UnknownLayout = 0xFFFFFFFF;
struct InstanceOrigin {
    bool made = false;
    uint32_t replacedLayout = 0;
};
InstanceOrigin LastAttachOrigin();
// Removes every file of the instance (the caller holds the flock of the lock file).
void RemoveInstanceFiles();
// True while `fd` is the instance's lock file (not one that a forced removal unlinked).
bool IsInstanceLockFile(int fd);
// Run when the files of the instance are removed (its last exit, or a stale instance of another
// layout), under the flock of the lock file: the parts with files of their own remove them.
HookList<> &InstanceRemovalHooks();
// Prints a message about the instance on stderr, once per process for each text.
void ReportInstanceProblem(const std::string &message);
std::string InstanceName();

// Path of one of the instance's shared-memory files: <ZORP_SHM_DIR>/zorp-<uid>-<instance>-<suffix>.
std::string InstanceFilePath(const char *suffix);
// Opens (creating it with mode 0600 when missing) an instance file with O_NOFOLLOW, refuses one
// that another user owns, and makes it `size` bytes long; -1 on failure.  *created tells who made it.
int OpenInstanceFile(const char *suffix, size_t size, bool *created);

} // namespace zphost
