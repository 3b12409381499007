// Exit lists.  A routine is recorded by the canonical path of its shared library and its exported
// name, so that another process can resolve it after this one has died and run it there with the
// dead process's identity.
//
// Result codes: 1 for an unknown function code, 87 for a null routine or one that is not an
// exported symbol of a shared library, 87 when removing a routine that is not in the list, 8 when
// the list is full.  Adding a routine that is already there changes nothing and gives 0.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/control.h"
#include "host/exit_list.h"
#include "host/info.h"
#include "host/process.h"
#include "zphost.h"

namespace zphost {
namespace {

std::mutex g_mutex; // this process's changes of its own list, and the cache below

// Routines already named, by address: the library adds its routine on every call, and naming one
// costs a path resolution.  An entry is used only while the path table still holds its path.
struct NamedRoutine {
    std::string path, symbol;
    int pathIndex;
};
std::map<void *, NamedRoutine> g_named;

bool CanonicalPath(const char *path, std::string *out) {
    char buffer[PATH_MAX];
    if (!path || !realpath(path, buffer)) return false;
    *out = buffer;
    return true;
}

// The library and exported name of `routine`, checked to resolve to that very address.
bool NameRoutine(ZpExitRoutine *routine, ExitRoutineName *name) {
    Dl_info info{};
    void *address = reinterpret_cast<void *>(routine);
    if (!dladdr(address, &info) || !info.dli_sname || info.dli_saddr != address) return false;
    std::string exe;
    if (!CanonicalPath(info.dli_fname, &name->path) || name->path.size() >= PathLength ||
        strlen(info.dli_sname) >= SymbolLength)
        return false;
    if (CanonicalPath("/proc/self/exe", &exe) && exe == name->path) return false; // not loadable elsewhere
    void *handle = dlopen(name->path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    bool same = handle && dlsym(handle, info.dli_sname) == address;
    if (handle) dlclose(handle);
    name->symbol = info.dli_sname;
    return same;
}

// Index of the path in the instance's module path table (added when missing); -1 when full.
int InternPath(const std::string &path) {
    ControlRegion &c = Control();
    SharedLock lock(c.moduleMutex);
    int empty = -1;
    for (unsigned i = 0; i < ModulePaths; ++i) {
        ModulePath &m = c.modulePaths[i];
        if (m.length == path.size() && memcmp(m.path, path.data(), path.size()) == 0) return int(i);
        if (m.length == 0 && empty < 0) empty = int(i);
    }
    if (empty < 0) return -1;
    ModulePath &m = c.modulePaths[empty];
    memcpy(m.path, path.data(), path.size());
    m.path[path.size()] = 0;
    m.length = uint16_t(path.size());
    return empty;
}

int FindEntry(ProcessSlot &p, unsigned pathIndex, const std::string &symbol) {
    for (unsigned i = 0; i < p.exitCount && i < ExitRoutines; ++i)
        if (p.exits[i].modulePath == pathIndex && symbol == p.exits[i].symbol) return int(i);
    return -1;
}

// The routine's cached name (made when missing); null with *rc set when it cannot be named.
const NamedRoutine *Name(ZpExitRoutine *routine, uint16_t *rc) {
    void *address = reinterpret_cast<void *>(routine);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_named.find(address);
        if (it != g_named.end()) {
            const ModulePath &m = Control().modulePaths[it->second.pathIndex];
            if (m.length == it->second.path.size() && memcmp(m.path, it->second.path.data(), m.length) == 0)
                return &it->second;
        }
    }
    ExitRoutineName name;
    if (!NameRoutine(routine, &name)) {
        *rc = ZP_ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    int pathIndex = InternPath(name.path);
    if (pathIndex < 0) {
        *rc = ZP_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    return &(g_named[address] = NamedRoutine{name.path, name.symbol, pathIndex});
}

} // namespace

std::vector<ExitRoutineName> SnapshotExitList(unsigned slot) {
    ControlRegion &c = Control();
    ProcessSlot &p = c.slots[slot];
    std::vector<ExitRoutineName> list;
    for (unsigned i = 0; i < p.exitCount && i < ExitRoutines; ++i) {
        const ExitEntry &e = p.exits[i];
        if (e.modulePath >= ModulePaths) continue;
        const ModulePath &m = c.modulePaths[e.modulePath];
        list.push_back(
            {std::string(m.path, strnlen(m.path, PathLength)), std::string(e.symbol, strnlen(e.symbol, SymbolLength))});
    }
    return list;
}

void ClearExitList(unsigned slot) { Control().slots[slot].exitCount = 0; }

void RunExitRoutines(const std::vector<ExitRoutineName> &routines, const Identity &identity, uint16_t code) {
    if (routines.empty()) return;
    auto run = [&] {
        // Libraries are loaded as this process (their own set-up holds what they need), and only
        // then does the thread take the dead process's identity.
        std::vector<ZpExitRoutine *> resolved;
        for (const auto &r : routines)
            if (void *h = dlopen(r.path.c_str(), RTLD_NOW | RTLD_NODELETE))
                if (void *f = dlsym(h, r.symbol.c_str())) resolved.push_back(reinterpret_cast<ZpExitRoutine *>(f));
        InfoThreadEnded(); // a block of this thread's own identity must not show to the routines
        SetIdentityOverride(&identity);
        for (ZpExitRoutine *routine : resolved) routine(code);
        InfoThreadEnded();
        SetIdentityOverride(nullptr);
    };
    try {
        std::thread(run).join();
    } catch (const std::system_error &) {
        run(); // no thread to spare: this one acts as the exit thread for the while
    }
}

} // namespace zphost

using namespace zphost;

extern "C" uint16_t DosExitList(uint16_t functionCode, ZpExitRoutine *routine) {
    if (uint16_t rc = EnterService("DosExitList")) return rc;
    unsigned function = functionCode == 0x81 ? 1u : functionCode & 0xFFu; // the high byte orders adds
    if (function == ZP_EXLST_EXIT) return ZP_NO_ERROR;
    if (function != ZP_EXLST_ADD && function != ZP_EXLST_REMOVE) return ZP_ERROR_INVALID_FUNCTION;
    if (!routine) return ZP_ERROR_INVALID_PARAMETER;
    uint16_t rc = ZP_NO_ERROR;
    const NamedRoutine *named = Name(routine, &rc);
    if (!named) return rc;
    std::lock_guard<std::mutex> lock(g_mutex);
    // On an exit thread, the list is the dead process's (already taken; changes are harmless).
    ProcessSlot &p = Control().slots[CurrentIdentity().slot];
    unsigned pathIndex = unsigned(named->pathIndex);
    std::string symbol = named->symbol;
    int at = FindEntry(p, pathIndex, symbol);
    if (function == ZP_EXLST_ADD) {
        if (at >= 0) return ZP_NO_ERROR;
        if (p.exitCount >= ExitRoutines) return ZP_ERROR_NOT_ENOUGH_MEMORY;
        ExitEntry &e = p.exits[p.exitCount];
        e.modulePath = uint16_t(pathIndex);
        memset(e.symbol, 0, sizeof e.symbol);
        memcpy(e.symbol, symbol.data(), symbol.size());
        std::atomic_ref<uint16_t>(p.exitCount).store(uint16_t(p.exitCount + 1), std::memory_order_release);
        return ZP_NO_ERROR;
    }
    if (at < 0) return ZP_ERROR_INVALID_PARAMETER;
    for (unsigned i = unsigned(at); i + 1 < p.exitCount; ++i) p.exits[i] = p.exits[i + 1];
    std::atomic_ref<uint16_t>(p.exitCount).store(uint16_t(p.exitCount - 1), std::memory_order_release);
    return ZP_NO_ERROR;
}
