// Creation and deletion of queues.
#pragma once

namespace zorp {

// Undoes the creation or finishes the deletion whose maker died holding the queue-space lock
// (the journal is not idle); every take of that lock asks for it.
void RepairQueueSpaceUpdate();

} // namespace zorp
