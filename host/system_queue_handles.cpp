// Queue handles: per process, 16-bit, 1 to HandleCount.  Each handle is one atomic word, so the
// write path finds its queue with a single load and threads of a process never wait for each
// other to open, use or close handles.  New handles are taken round-robin, so a closed handle
// is not handed out again at once.
#include "host/system_queue.h"

#include "host/process.h"

#include <atomic>

namespace zphost::sysqueue {

namespace {

constexpr uint32_t HandleCount = 4096;

// bit 63: open; bit 62: the creator's handle; bits 32-47: slot; bits 0-31: stamp.
constexpr uint64_t OpenBit = uint64_t{1} << 63, CreatorBit = uint64_t{1} << 62;

std::atomic<uint64_t> g_handles[HandleCount];
std::atomic<uint32_t> g_nextHandle{0};

uint64_t Encode(const HandleTarget &target) {
    return OpenBit | (target.creator ? CreatorBit : 0) | (uint64_t{target.slot} << 32) | target.stamp;
}

HandleTarget Decode(uint64_t word) {
    return HandleTarget{static_cast<uint16_t>(word >> 32), static_cast<uint32_t>(word), (word & CreatorBit) != 0};
}

std::atomic<uint64_t> *Entry(uint16_t handle) {
    return handle >= 1 && handle <= HandleCount ? &g_handles[handle - 1] : nullptr;
}

} // namespace

bool NewHandle(const HandleTarget &target, uint16_t *handle) {
    const uint64_t word = Encode(target);
    for (uint32_t tries = 0; tries < HandleCount; ++tries) {
        uint32_t index = g_nextHandle.fetch_add(1, std::memory_order_relaxed) % HandleCount;
        uint64_t expected = 0;
        if (g_handles[index].compare_exchange_strong(expected, word, std::memory_order_acq_rel)) {
            *handle = static_cast<uint16_t>(index + 1);
            return true;
        }
    }
    return false;
}

bool FindHandle(uint16_t handle, HandleTarget *target) {
    std::atomic<uint64_t> *entry = Entry(handle);
    uint64_t word = entry ? entry->load(std::memory_order_acquire) : 0;
    if (!(word & OpenBit)) return false;
    *target = Decode(word);
    return true;
}

bool TakeHandle(uint16_t handle, HandleTarget *target) {
    std::atomic<uint64_t> *entry = Entry(handle);
    uint64_t word = entry ? entry->exchange(0, std::memory_order_acq_rel) : 0;
    if (!(word & OpenBit)) return false;
    *target = Decode(word);
    return true;
}

namespace {

// A forked child is a new host process: it owns no queue and has no handle.
void ForgetParentHandles() {
    for (auto &entry : g_handles) entry.store(0, std::memory_order_relaxed);
}
const RegisterHook forkHook(AfterForkHooks(), &ForgetParentHandles);

} // namespace
} // namespace zphost::sysqueue
