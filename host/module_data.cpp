// Module shared data: one named segment of the instance per module.  The first process that asks
// creates it and runs the initialiser before anyone else can see it (others wait until it is
// ready); every caller holds it, and the last hold's release frees the name for a fresh creation.
//
// Result codes: 87 for a null or too long name or a null output, 8 when the table or the memory is
// full; a creator that dies while initialising is replaced by the next caller.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/control.h"
#include "host/memory.h"
#include "host/process.h"
#include "zphost.h"

namespace zphost {
namespace {

std::mutex g_heldMutex;
std::vector<ZpSelector> g_held; // module data this process holds (a forked child takes them over)

void Remember(ZpSelector s) {
    std::lock_guard<std::mutex> lock(g_heldMutex);
    if (std::find(g_held.begin(), g_held.end(), s) == g_held.end()) g_held.push_back(s);
}

ModuleDataEntry *Find(ControlRegion &c, const char *name) {
    for (auto &e : c.moduleData)
        if (e.state.load(std::memory_order_acquire) != DataFree && strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

void Clear(ModuleDataEntry &e) {
    e.selector = 0;
    e.creatorPid = 0;
    memset(e.name, 0, sizeof e.name);
    e.state.store(DataFree, std::memory_order_release);
}

// The last hold of a module data segment has gone: the entry is free for a fresh creation.
void Released(unsigned entry, ZpSelector selector) {
    ControlRegion &c = Control();
    SharedLock lock(c.moduleMutex);
    ModuleDataEntry &e = c.moduleData[entry];
    if (e.state.load() == DataReady && e.selector == selector) Clear(e);
}

// The calling process let go of a module data segment.
void Forget(ZpSelector selector) {
    std::lock_guard<std::mutex> lock(g_heldMutex);
    g_held.erase(std::remove(g_held.begin(), g_held.end(), selector), g_held.end());
}

// A forked child that has just attached holds the module data its parent held.
void HoldParentsData(unsigned slot, bool forkedChild) {
    if (!forkedChild) return;
    std::lock_guard<std::mutex> lock(g_heldMutex);
    std::vector<ZpSelector> kept;
    for (ZpSelector s : g_held)
        if (SegmentIsLive(s) && AddHolder(s, slot) != HoldResult::NotLive) kept.push_back(s);
    g_held = kept;
}

const RegisterHook releaseHook(ModuleSegmentReleased(), &Released);
const RegisterHook freeHook(ModuleSegmentFreed(), &Forget);
const RegisterHook attachHook(AttachHooks(), &HoldParentsData);

} // namespace
} // namespace zphost

using namespace zphost;

extern "C" uint16_t ZpHostModuleData(const char *name, uint16_t size, ZpModuleDataInit *init, void *context,
                                     ZpSelector *selector, uint16_t *first) {
    if (uint16_t rc = EnterService("ZpHostModuleData")) return rc;
    if (!name || !*name || strlen(name) >= ModuleDataNameLength || !selector || !first)
        return ZP_ERROR_INVALID_PARAMETER;
    ControlRegion &c = Control();
    unsigned slot = OwnSlot(); // the process holds it, also when an exit routine loads the module
    for (;;) {
        ModuleDataEntry *e = nullptr;
        {
            SharedLock lock(c.moduleMutex);
            e = Find(c, name);
            if (!e) {
                // First: take an entry, create and initialise the data while others wait.
                auto it = std::find_if(std::begin(c.moduleData), std::end(c.moduleData),
                                       [](ModuleDataEntry &x) { return x.state.load() == DataFree; });
                if (it == std::end(c.moduleData)) return ZP_ERROR_NOT_ENOUGH_MEMORY;
                e = &*it;
                strcpy(e->name, name);
                e->creatorPid = OwnPid();
                e->selector = 0;
                e->state.store(DataInitialising, std::memory_order_release);
            } else if (e->state.load() == DataInitialising) {
                if (!ProcessIsLive(e->creatorPid)) Clear(*e); // its creator died: start afresh
                e = nullptr;
            } else {
                ZpSelector s = e->selector;
                if (AddHolder(s, slot) != HoldResult::NotLive) {
                    Remember(s);
                    *selector = s;
                    *first = 0;
                    return ZP_NO_ERROR;
                }
                e = nullptr; // being released: its entry is cleared in a moment
            }
        }
        if (!e) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ZpSelector s = 0;
        const uint32_t bytes = size ? uint32_t(size) : 65536u;
        if (uint16_t rc = AllocateObject(slot, {&bytes, 1}, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE, &s)) {
            SharedLock lock(c.moduleMutex);
            Clear(*e);
            return rc;
        }
        unsigned index = unsigned(e - c.moduleData);
        MarkModuleData(s, index);
        if (init) init(ArenaBase() + (size_t(s) << 16), context);
        {
            SharedLock lock(c.moduleMutex);
            e->selector = s;
            e->state.store(DataReady, std::memory_order_release);
        }
        Remember(s);
        *selector = s;
        *first = 1;
        return ZP_NO_ERROR;
    }
}
