// Crash-consistent registry updates.  Every change of a registry (its list, its segment and its
// fields in the shared data) runs as one RegistryUpdate under the global lock.  The update journal
// (SharedData::journal) keeps what an undo needs before anything changes: the registry's fields,
// its segment's bytes in use, and the bytes that are changed in place (PreserveSegment).  Segments
// that the update allocates are noted, so that an undo lets go of them; segments that it lets go
// of are released only once it stands, so that an undo still finds them.  When a holder of the
// lock dies in the middle, the next holder finds the journal busy (ApiEnter) and undoes the update
// (or, once it stands, finishes its releases): the registry is as before or as after, never
// between, and no segment of the killed update stays held.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/shared_data.h"
#include "zorpapi.h"

namespace zorp {

class RegistryUpdate {
public:
    // Begins an update of the registry whose selector variable (in the shared data) is `segment`.
    // An update begun while another is open is part of that one.
    explicit RegistryUpdate(ZpSelector *segment);
    // The update stands: the segments it let go of are released.
    ~RegistryUpdate();
    RegistryUpdate(const RegistryUpdate &) = delete;
    RegistryUpdate &operator=(const RegistryUpdate &) = delete;

private:
    bool opened_;
};

// Called before the first change of bytes that the registry segment had in use when the update
// began (a link, a field, a compaction); the first call in an update keeps them for an undo.
void PreserveSegment();
// A segment that the update allocated and gave to the keeper's process: an undo lets go of it.
void NoteCreated(ZpSelector selector);
// Lets go of a registry segment or an image, the caller's hold and the keeper's, once the update
// stands; at once when no update is open.
void ReleaseWhenStanding(ZpSelector selector);

// A numbered step of an update, where the fault injection may end the process (ZpHostKillPoint).
// The numbers name the code they stand in: 1xx the arena, 2xx this journal, 3xx the function
// registry, 4xx the macrospace, 5xx the handler registries.
inline void KillPoint(uint16_t point) { ZpHostKillPoint(point); }

// Finishes or undoes the update whose holder died (the journal is not idle).
void RepairInterruptedUpdate();
// After the outermost take of the global lock: one load when no update was interrupted.
inline void RepairIfInterrupted(SharedData &data) {
    if (std::atomic_ref<UpdateState>(data.journal.state).load(std::memory_order_acquire) != UpdateState::Idle)
        RepairInterruptedUpdate();
}

} // namespace zorp
