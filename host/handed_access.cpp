// Handed accesses of the calling process (see handed_access.h): a short list in the process's own
// memory.  Few processes have any, and those few at a time.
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
    std::vector<HandedAccess> accesses; // g_handedCount of them
};
HandedList g_handed;

void Counted() { g_handedCount.store(g_handed.accesses.size(), std::memory_order_release); }

HandedAccess *Find(ZpSelector head) {
    auto at = std::find_if(g_handed.accesses.begin(), g_handed.accesses.end(),
                           [&](const HandedAccess &access) { return access.head == head; });
    return at == g_handed.accesses.end() ? nullptr : &*at;
}

void ForgetParentAccesses() {
    // A forked child holds none of its parent's segments, so it has none of its handed accesses.
    new (&g_handed.mutex) std::mutex();
    g_handed.accesses.clear();
    g_handedCount.store(0, std::memory_order_relaxed);
}
const RegisterHook forkHook(AfterForkHooks(), &ForgetParentAccesses);

} // namespace

std::atomic<size_t> g_handedCount{0};

void BeginHandedAccess(ZpSelector head, bool heldBesides) {
    std::lock_guard<std::mutex> lock(g_handed.mutex);
    if (Find(head) != nullptr) return;
    g_handed.accesses.push_back(HandedAccess{head, heldBesides});
    Counted();
}

void NoteHoldBeside(ZpSelector head) {
    std::lock_guard<std::mutex> lock(g_handed.mutex);
    if (HandedAccess *access = Find(head)) access->heldBesides = true;
}

bool EndHandedAccess(ZpSelector head) {
    std::lock_guard<std::mutex> lock(g_handed.mutex);
    HandedAccess *access = Find(head);
    if (access == nullptr) return false;
    const bool keepHold = access->heldBesides;
    *access = g_handed.accesses.back();
    g_handed.accesses.pop_back();
    Counted();
    return keepHold;
}

} // namespace zphost
