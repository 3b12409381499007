// Segments of the arena (memory.cpp): their holders, allocation and release.  Included by
// host/ only.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "host/control.h"
#include "host/hook_list.h"

namespace zphost {

// Asked on every use of a far pointer, hence inline.
inline bool SelectorInRange(ZpSelector selector) { return selector >= FirstSelector && selector <= LastSelector; }
inline ZpSelector HeadOf(ZpSelector selector) {
    const uint16_t head = Control().segments[selector].head;
    return head ? head : selector;
}
inline bool SegmentIsLive(ZpSelector selector) {
    return SelectorInRange(selector) &&
           HolderCountOf(Control().segments[HeadOf(selector)].hold.load(std::memory_order_acquire)) > 0;
}
inline uint32_t SegmentSize(ZpSelector selector) { return Control().segments[selector].size; }
// Allocates an object of `count` segments (sizes 1..65536 each) held by `slot`.
uint16_t AllocateObject(unsigned slot, std::span<const uint32_t> sizes, uint16_t flags, ZpSelector *first);
enum class HoldResult { Added, AlreadyHeld, NotLive };
HoldResult AddHolder(ZpSelector head, unsigned slot);
// False when `slot` did not hold it.  The last hold releases the object.
bool RemoveHolder(ZpSelector head, unsigned slot);
// A change of an object's holders (SegmentRecord::hold): BeginHoldChange takes the object's hold
// lock and records the slots whose bits the change may set or clear (`second` may be NoSlot);
// false, nothing taken, when the object is not live.  Between the two, only the holder changes
// the object's hold bits (SetHolderBit).  FinishHoldChange sets the count from the bits and ends
// the change; the last hold gone releases the object.
constexpr unsigned NoSlot = 0x3FF;
bool BeginHoldChange(ZpSelector head, unsigned first, unsigned second);
void FinishHoldChange(ZpSelector head);
inline bool HolderBit(const SegmentRecord &r, unsigned slot) {
    return r.holders[slot / 64].load(std::memory_order_acquire) & (1ull << (slot % 64));
}
inline void SetHolderBit(SegmentRecord &r, unsigned slot, bool held) {
    std::atomic<uint64_t> &word = r.holders[slot / 64];
    const uint64_t bits = word.load(std::memory_order_relaxed), bit = 1ull << (slot % 64);
    word.store(held ? bits | bit : bits & ~bit, std::memory_order_release);
}
// Releases every hold of `slot` and returns the free selectors its stash had (a process that has
// been ended); the number of objects whose hold it released.
unsigned ReleaseSegmentsOf(unsigned slot);
// Ties a segment to a module data entry: its release and its frees are then told to the hooks
// below (which the module data code registers).
void MarkModuleData(ZpSelector selector, unsigned entry);
// The last hold of a marked segment has gone (its entry, its selector).
HookList<unsigned, ZpSelector> &ModuleSegmentReleased();
// The calling process freed its own hold of a marked segment (DosFreeSeg).
HookList<ZpSelector> &ModuleSegmentFreed();

} // namespace zphost
