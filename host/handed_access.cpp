// Handed accesses of the calling process (see handed_access.h): a short list in the process's own
// memory.  Few processes have any, and those few at a time, so a get or a free of a process
// without one costs a single load.
#include "host/handed_access.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "host/hook_list.h"
#include "host/process.h"

namespace zphost {
namespace {

struct HandedAccess {
    ZpSelector head;
    bool heldBesides; // the process holds the object for more than the handed access
};

struct HandedList {
    std::mutex mutex;
    std::vector<HandedAccess> accesses;
    std::atomic<size_t> count{0}; // accesses.size(), read without the mutex
};
HandedList g_handed;

HandedAccess *Find(ZpSelector head) {
    auto at = std::find_if(g_handed.accesses.begin(), g_handed.accesses.end(),
                           [&](const HandedAccess &access) { return access.head == head; });
    return at == g_handed.accesses.end() ? nullptr : &*at;
}

void ForgetParentAccesses() {
    // A forked child holds none of its parent's segments, so it has none of its handed accesses.
    new (&g_handed.mutex) std::mutex();
    g_handed.accesses.clear();
    g_handed.count.store(0, std::memory_order_relaxed);
}
const RegisterHook forkHook(AfterForkHooks(), &ForgetParentAccesses);

} // namespace

void BeginHandedAccess(ZpSelector head, bool heldBesides) {
    std::lock_guard<std::mutex> lock(g_handed.mutex);
    if (Find(head) != nullptr) return;
    g_handed.accesses.push_back(HandedAccess{head, heldBesides});
    g_handed.count.store(g_handed.accesses.size(), std::memory_order_release);
}

void NoteHoldBeside(ZpSelector head) {
    if (g_handed.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> lock(g_handed.mutex);
    if (HandedAccess *access = Find(head)) access->heldBesides = true;
}

bool EndHandedAccess(ZpSelector head) {
    if (g_handed.count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(g_handed.mutex);
    HandedAccess *access = Find(head);
    if (access == nullptr) return false;
    const bool keepHold = access->heldBesides;
    *access = g_handed.accesses.back();
    g_handed.accesses.pop_back();
    g_handed.count.store(g_handed.accesses.size(), std::memory_order_release);
    return keepHold;
}

} // namespace zphost
