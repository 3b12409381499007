// Moving a hold on a segment from one process of the instance to another in one step: the pull
// of a queued element takes over the keeper's hold this way, and an add hands its new element to
// the keeper's process, so that the keeper is not on the element's path.
//
// When the two processes' hold bits share a word of the segment's record (slots in the same 64),
// the move is one compare-and-swap of that word and the count does not change, so that a process
// killed in the middle leaves the hold either moved or not.  Otherwise the recipient's hold is
// added before the giver's is removed: the segment lives throughout, and a process that dies in
// between holds it together with the other, never in its place.
#include "core.h"

namespace zphost {
namespace {

bool SlotHolds(const SegmentRecord &r, unsigned slot) {
    return r.holders[slot / 64].load(std::memory_order_acquire) & (1ull << (slot % 64));
}

// The slot of an attached process (live, or dead and not yet ended, whose holds still count).
bool AttachedSlot(uint16_t pid, unsigned *slot) {
    if (pid == 0 || pid == 0xFFFF) return false;
    const unsigned s = Control().pidSlot[pid];
    if (s == 0 || Control().slots[s - 1].pid != pid) return false;
    *slot = s - 1;
    return true;
}

uint64_t Bit(unsigned slot) { return 1ull << (slot % 64); }

bool RecipientStillLive(unsigned slot) {
    return PhaseOf(Control().slots[slot].state.load(std::memory_order_seq_cst)) == kSlotLive;
}

// Moves the hold from `from` to `to`, whose bits share a word, in one step.
uint16_t SwapHolder(SegmentRecord &r, unsigned from, unsigned to) {
    std::atomic<uint64_t> &word = r.holders[from / 64];
    uint64_t seen = word.load(std::memory_order_acquire);
    do {
        if (!(seen & Bit(from))) return ZP_ERROR_ACCESS_DENIED; // its end released it meanwhile
    } while (!word.compare_exchange_weak(seen, (seen & ~Bit(from)) | Bit(to), std::memory_order_acq_rel));
    if (seen & Bit(to)) {
        r.holderCount.fetch_sub(1, std::memory_order_acq_rel); // two holds became one (never the last)
        return ZP_NO_ERROR;
    }
    // As with a give: a reaper that began to end the recipient after the caller's check scans the
    // table without this hold, so it goes back to the giver.
    if (!RecipientStillLive(to)) {
        seen = word.load(std::memory_order_acquire);
        while ((seen & Bit(to)) &&
               !word.compare_exchange_weak(seen, (seen & ~Bit(to)) | Bit(from), std::memory_order_acq_rel)) {
        }
        return ZP_ERROR_INVALID_PARAMETER;
    }
    return ZP_NO_ERROR;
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
    if (!AttachedSlot(fromPid, &from) || !SlotHolds(r, from)) return ZP_ERROR_ACCESS_DENIED;
    if (!ProcessIsLive(toPid) || !AttachedSlot(toPid, &to)) return ZP_ERROR_INVALID_PARAMETER;
    if (from == to) return ZP_NO_ERROR;
    if (from / 64 == to / 64) return SwapHolder(r, from, to);
    const HoldResult added = AddHolder(head, to);
    if (added == HoldResult::NotLive) return ZP_ERROR_INVALID_ACCESS;
    // As with a give: a reaper that began to end the recipient after the check above scans the
    // table without this hold, so it is taken back.
    if (added == HoldResult::Added && !RecipientStillLive(to)) {
        RemoveHolder(head, to);
        return ZP_ERROR_INVALID_PARAMETER;
    }
    RemoveHolder(head, from); // false when the giver's end released it meanwhile: moved all the same
    return ZP_NO_ERROR;
}
