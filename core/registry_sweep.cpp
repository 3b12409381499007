#include "core/registry_sweep.h"

#include <cstring>

#include "core/arena.h"
#include "core/update_journal.h"

namespace zorp {

namespace {

// Every record leads with its link (the arena's first pointer); records lie at any offset.
ZpFarPtr LinkOf(ZpFarPtr record) {
    ZpFarPtr next = 0;
    std::memcpy(&next, ZpFarToPointer(record), sizeof next);
    return next;
}

void SetLink(ZpFarPtr record, ZpFarPtr next) { std::memcpy(ZpFarToPointer(record), &next, sizeof next); }

} // namespace

void SweepRecordsOf(uint16_t pid, ZpSelector *segment, ZpFarPtr *head, SweptBlockSize sweptSize,
                    CachedRegistry registry, uint16_t killPoint) {
    RegistryUpdate update(segment);
    ZpFarPtr previous = 0;
    ZpFarPtr at = *head;
    while (at != 0) {
        ZpFarPtr next = LinkOf(at);
        const uint16_t size = sweptSize(at, pid);
        if (size == 0) {
            previous = at;
            at = next;
            continue;
        }
        RegistryChanged(registry);
        PreserveSegment();
        if (previous != 0)
            SetLink(previous, next);
        else
            *head = next;
        KillPoint(killPoint);
        ArenaFree(ZP_OFFSETOF(at), size, segment, head);
        // Whatever lay above the freed block has moved down by its size.
        previous = Lowered(previous, ZP_OFFSETOF(at), size);
        next = Lowered(next, ZP_OFFSETOF(at), size);
        at = next;
    }
}

} // namespace zorp
