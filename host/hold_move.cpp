// Moving a hold on a segment from one process of the instance to another in one step: the pull
// of a queued element takes over the keeper's hold this way, and an add hands its new element to
// the keeper's process, so that the keeper is not on the element's path.
//
// The move is one change of the segment's holders (BeginHoldChange): the recipient's bit is set,
// then the giver's cleared, and the count follows the bits when the change ends.  A process
// killed in the middle leaves the record of the change, from which the end of that process puts
// the count right: the segment is held by the giver, by both or by the recipient, never by nobody.
#include "host/control.h"
#include "host/memory.h"
#include "host/process.h"
#include "zphost.h"

namespace zphost {
namespace {

// The slot of an attached process (live, or dead and not yet ended, whose holds still count).
bool AttachedSlot(uint16_t pid, unsigned *slot) {
    if (pid == 0 || pid == 0xFFFF) return false;
    const unsigned s = Control().pidSlot[pid];
    if (s == 0 || Control().slots[s - 1].pid != pid) return false;
    *slot = s - 1;
    return true;
}

bool RecipientStillLive(unsigned slot) {
    return PhaseOf(Control().slots[slot].state.load(std::memory_order_seq_cst)) == SlotLive;
}

} // namespace
} // namespace zphost

using namespace zphost;

extern "C" uint16_t ZpHostMoveHold(ZpSelector selector, uint16_t fromPid, uint16_t toPid) {
    if (uint16_t rc = EnterService("ZpHostMoveHold")) return rc;
    if (!SegmentIsLive(selector)) return ZP_ERROR_INVALID_ACCESS;
    const ZpSelector head = HeadOf(selector);
    SegmentRecord &r = Control().segments[head];
    unsigned from = 0, to = 0;
    if (!AttachedSlot(fromPid, &from) || !HolderBit(r, from)) return ZP_ERROR_ACCESS_DENIED;
    if (!ProcessIsLive(toPid) || !AttachedSlot(toPid, &to)) return ZP_ERROR_INVALID_PARAMETER;
    if (from == to) return ZP_NO_ERROR;
    if (!BeginHoldChange(head, from, to)) return ZP_ERROR_INVALID_ACCESS;
    uint16_t rc = ZP_ERROR_ACCESS_DENIED; // unless the giver holds it still (its end may have released it)
    if (HolderBit(r, from)) {
        const bool recipientHeld = HolderBit(r, to);
        // A full barrier before the recipient's phase is read: a reaper that began to end it
        // after the check above either sees this bit in its scan or is seen here, and then the
        // hold stays with the giver, as with a give.
        r.holders[to / 64].fetch_or(1ull << (to % 64), std::memory_order_seq_cst);
        KillPoint(611);
        if (RecipientStillLive(to)) {
            SetHolderBit(r, from, false);
            rc = ZP_NO_ERROR;
        } else {
            SetHolderBit(r, to, recipientHeld);
            rc = ZP_ERROR_INVALID_PARAMETER;
        }
        KillPoint(612);
    }
    FinishHoldChange(head);
    return rc;
}
