// The calling process in the instance (process.cpp): its identity, the process table and its
// lock, liveness.  Included by host/ only.
#pragma once

#include <cstdint>

#include "host/hook_list.h"
#include "host/service_entry.h"

// Thread-local data read on every call: the initial-exec model spares a __tls_get_addr call each
// time (a few bytes of the static TLS reserve, which also covers a library loaded later).
#define ZP_FAST_TLS __attribute__((tls_model("initial-exec")))

namespace zphost {

// The identity of the calling thread: its process's host ID, its own thread ID and the session.
// On the thread that runs a dead process's exit routines it is the dead process's identity, with
// thread ID ZP_EXIT_THREAD_ID.
struct Identity {
    uint16_t pid = 0;
    uint16_t tid = 0;
    uint16_t session = 0;
    uint16_t slot = 0; // index of the process's slot in the instance's process table
};
const Identity &CurrentIdentity();
// The calling thread acts as `identity` (exit routines of a dead process); null ends that.
void SetIdentityOverride(const Identity *identity);

// The slot of the calling process itself (not the identity of an exit thread).
uint16_t OwnSlot();
uint16_t OwnPid();
uint16_t ParentPidOf(const Identity &identity);
// True while the process in `slot` holds its liveness lock (the caller's own slot counts).
bool SlotIsAlive(unsigned slot);
// True while host process `pid` is attached and alive.
bool ProcessIsLive(uint16_t pid);

// Serialises changes of the process and session tables across the instance (recursive within a
// process).
class TableLock {
public:
    TableLock();
    ~TableLock();
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};
// Frees a process's slot once it has been ended: its session reference and its process ID.
void FreeSlot(unsigned slot);

// False once the instance's files were removed under the attached process (a forced removal):
// the files at the instance's paths are then another instance's.
bool StillInInstanceFiles();
// The calling process removed the instance at its exit: it is no longer attached, and never
// attaches again (under the table lock).
void LeaveRemovedInstance();

// Run in a forked child, before it attaches: each part forgets what belongs to the parent.
HookList<> &AfterForkHooks();
// Run once the process has attached (under the attach lock), with its slot and whether it is a
// forked child whose parent was attached.
HookList<unsigned, bool> &AttachHooks();

} // namespace zphost
