// Exit lists (exit_list.cpp): a process's routines, read and run when it is ended.  Included by
// host/ only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/process.h"

namespace zphost {

struct ExitRoutineName {
    std::string path, symbol;
};
std::vector<ExitRoutineName> SnapshotExitList(unsigned slot);
// Runs the routines on a dedicated thread of this process acting as `identity`.
void RunExitRoutines(const std::vector<ExitRoutineName> &routines, const Identity &identity, uint16_t terminationCode);
void ClearExitList(unsigned slot);

} // namespace zphost
