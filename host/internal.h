// What the files of the host layer need from one another (never included outside host/).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/service_entry.h"

namespace zphost {

// The identity of the calling thread: its process's host ID, its own thread ID and the session.
// On the thread that runs a dead process's exit routines it is the dead process's identity, with
// thread ID ZP_EXIT_THREAD_ID.
struct Identity {
    uint16_t pid = 0;
    uint16_t tid = 0;
    uint16_t session = 0;
    uint16_t slot = 0;      // index of the process's slot in the instance's process table
};

const Identity &CurrentIdentity();

// Path of one of the instance's shared-memory files: <ZORP_SHM_DIR>/zorp-<uid>-<instance>-<suffix>.
std::string InstanceFilePath(const char *suffix);
// Opens (creating it with mode 0600 when missing) an instance file with O_NOFOLLOW, refuses one
// that another user owns, and makes it `size` bytes long; -1 on failure.  *created tells who made it.
int OpenInstanceFile(const char *suffix, size_t size, bool *created);

// True while host process `pid` is attached and alive.
bool ProcessIsLive(uint16_t pid);

// Hooks that the process and instance machinery calls in the other parts of the host.
void SignalsInstall();                    // at attach: handlers for the held signals
void SignalsAfterFork();                  // in a forked child: a fresh hold state
void QueuesAfterFork();                   // in a forked child: no queue handles
unsigned QueuesProcessEnded(uint16_t pid); // a process was ended: delete the queues it owns (how many)
void QueuesRemoveInstance();              // the instance is being removed: remove queue files

// The directory that holds libzphost.so (canonical; it does not move while the process runs).
const std::string &HostLibraryDirectory();

} // namespace zphost
