// A kept instance: the mark that it outlives its processes, and the holds of the instance itself
// (the hold bits of InstanceSlot, a slot that no process ever takes).  When the keeper's process
// of a kept instance ends, its holds pass to the instance instead of being released; the next
// keeper takes them up.  In between, a release that would have been asked of the keeper lets go
// of the instance's hold.
//
// Each hold passes in one change of the object's holders (BeginHoldChange): the recipient's bit
// is set, then the giver's cleared, so a process killed in the middle leaves the object held by
// the giver, by both or by the recipient, never by nobody; whoever meets the change next puts the
// count right from its record.
#include <algorithm>
#include <span>

#include "host/control.h"
#include "host/memory.h"
#include "host/process.h"
#include "zphost.h"

namespace zphost {
namespace {

// True when the object stays with a process whose holds pass to the instance: one that no other
// process could get (its information blocks, its private memory), and module data unless they are
// in `moduleData` (a module's data belong to the processes that have it loaded, so they stay
// unless the caller keeps them on purpose).
bool StaysWithProcess(const SegmentRecord &r, ZpSelector s, std::span<const ZpSelector> moduleData) {
    if ((r.flags & ZP_SEG_GETTABLE) == 0) return true;
    return r.moduleEntry != 0 && std::find(moduleData.begin(), moduleData.end(), s) == moduleData.end();
}

// Passes the hold of slot `from` on every object to slot `to` (every one, or those that do not
// stay with the process).  The number of objects passed.
unsigned PassHolds(unsigned from, unsigned to, std::span<const ZpSelector> moduleData, bool everyObject) {
    ControlRegion &c = Control();
    unsigned passed = 0;
    for (unsigned s = FirstSelector; s <= LastSelector; ++s) {
        SegmentRecord &r = c.segments[s];
        if (r.head != 0 || !HolderBit(r, from) || !SegmentIsLive(ZpSelector(s))) continue;
        if (!everyObject && StaysWithProcess(r, ZpSelector(s), moduleData)) continue;
        if (!BeginHoldChange(ZpSelector(s), from, to)) continue;
        if (HolderBit(r, from)) {
            r.holders[to / 64].fetch_or(1ull << (to % 64), std::memory_order_seq_cst);
            KillPoint(641);
            SetHolderBit(r, from, false);
            KillPoint(642);
            ++passed;
        }
        FinishHoldChange(ZpSelector(s));
    }
    return passed;
}

} // namespace
} // namespace zphost

using namespace zphost;

extern "C" {

uint16_t ZpHostSetKept(uint16_t kept) {
    if (uint16_t rc = EnterService()) return rc;
    Control().kept.store(kept ? 1 : 0, std::memory_order_release);
    return ZP_NO_ERROR;
}

uint16_t ZpHostInstanceKept(void) {
    if (EnterService() != ZP_NO_ERROR) return 0;
    return Control().kept.load(std::memory_order_acquire);
}

uint16_t ZpHostPassHoldsToInstance(const ZpSelector *moduleData, uint16_t count, uint32_t *passed) {
    if (uint16_t rc = EnterService()) return rc;
    if (!passed || (count != 0 && !moduleData)) return ZP_ERROR_INVALID_PARAMETER;
    // The calling process, or the ending process whose exit routine calls.
    *passed = PassHolds(CurrentIdentity().slot, InstanceSlot, {moduleData, count}, false);
    return ZP_NO_ERROR;
}

uint16_t ZpHostTakeInstanceHolds(uint32_t *taken) {
    if (uint16_t rc = EnterService()) return rc;
    if (!taken) return ZP_ERROR_INVALID_PARAMETER;
    *taken = PassHolds(InstanceSlot, OwnSlot(), {}, true);
    return ZP_NO_ERROR;
}

uint16_t ZpHostReleaseInstanceHold(ZpSelector selector) {
    if (uint16_t rc = EnterService()) return rc;
    if (!SegmentIsLive(selector)) return ZP_ERROR_INVALID_ACCESS;
    return RemoveHolder(HeadOf(selector), InstanceSlot) ? ZP_NO_ERROR : ZP_ERROR_ACCESS_DENIED;
}

} // extern "C"
