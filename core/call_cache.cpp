#include "core/call_cache.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/keeper_channel.h"
#include "core/names.h"
#include "core/shared_data.h"

namespace zorp {

namespace {

uint32_t &GenerationOf(CachedRegistry registry) {
    SharedData &data = Shared();
    return registry == CachedRegistry::Functions ? data.functionGeneration : data.handlerGeneration;
}

// Names longer than this are looked up under the lock on every call.
constexpr size_t NameRoom = 96;
constexpr unsigned Entries = 8;

struct Entry {
    RegistryStamp stamp; // generation 0: empty
    CallerKey caller;
    void *address;
    char name[NameRoom];
    char module[NameRoom];
};

// One per thread, on the heap (freed when the thread ends): the most recently used entries of
// each registry first.  Nothing in it is shared, so a hit takes no lock.
struct ThreadCache {
    Entry entries[2][Entries];
    unsigned forks; // the process's fork count when `caller` was read
    CallerKey caller;
};

// Only a pointer in thread-local storage, of the initial-exec model: a load, no call, on every use
// (the library may be loaded at run time, so it keeps its static TLS small).
thread_local ThreadCache *t_cache __attribute__((tls_model("initial-exec"))) = nullptr;

pthread_key_t g_cacheKey;
std::once_flag g_setUp;
// A forked child is another process (another process ID): its threads read their caller anew.
std::atomic<unsigned> g_forks{0};

ThreadCache *CacheOfThread() {
    if (t_cache != nullptr) return t_cache;
    std::call_once(g_setUp, [] {
        pthread_key_create(&g_cacheKey, [](void *cache) { delete static_cast<ThreadCache *>(cache); });
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    });
    t_cache = new ThreadCache{};
    pthread_setspecific(g_cacheKey, t_cache);
    return t_cache;
}

Entry *EntriesOf(CachedRegistry registry) {
    return CacheOfThread()->entries[registry == CachedRegistry::Functions ? 0 : 1];
}

const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }

// A caller mostly writes a name the same way each time: the exact comparison first, which is fast.
bool SameName(const char *stored, const char *given) {
    return std::strcmp(stored, given) == 0 || NamesEqual(stored, given);
}

} // namespace

void RegistryChanged(CachedRegistry registry) {
    std::atomic_ref<uint32_t>(GenerationOf(registry)).fetch_add(1, std::memory_order_release);
}

RegistryStamp CurrentStamp(CachedRegistry registry) {
    // The generation first: a reset writes it back to 0 before it raises the epoch, and no address
    // is ever cached with generation 0 (a call finds something only after a registration).
    RegistryStamp stamp;
    stamp.generation = std::atomic_ref<uint32_t>(GenerationOf(registry)).load(std::memory_order_acquire);
    stamp.epoch = std::atomic_ref<uint32_t>(Shared().queueEpoch).load(std::memory_order_acquire);
    return stamp;
}

CallerKey CurrentCaller() {
    ThreadCache &cache = *CacheOfThread();
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (cache.caller.pid != 0 && cache.forks == forks) return cache.caller;
    ZpSelector globalSelector = 0, localSelector = 0;
    if (DosGetInfoSeg(&globalSelector, &localSelector) != 0) return CallerKey{};
    const void *block = ZpFarToPointer(ZP_MAKEFAR(localSelector, 0));
    if (block == nullptr) return CallerKey{};
    ZpLocalInfo info;
    std::memcpy(&info, block, sizeof info);
    cache.caller = CallerKey{info.pid, info.session};
    cache.forks = forks;
    return cache.caller;
}

void *CachedAddress(CachedRegistry registry, const char *name, const char *module, const RegistryStamp &stamp,
                    const CallerKey &caller) {
    Entry *entries = EntriesOf(registry);
    for (unsigned k = 0; k < Entries; ++k) {
        Entry &entry = entries[k];
        if (entry.stamp.generation == 0 || !(entry.stamp == stamp) || !(entry.caller == caller) ||
            !SameName(entry.name, name) || !SameName(entry.module, OrEmpty(module)))
            continue;
        if (k != 0) std::swap(entry, entries[0]); // the names called most stay in front
        // The registries of a keeper whose process has died are about to vanish: the call goes
        // the long way, which gives the family's attach code.
        return KeeperGone() ? nullptr : entries[0].address;
    }
    return nullptr;
}

void CacheAddress(CachedRegistry registry, const char *name, const char *module, const RegistryStamp &stamp,
                  const CallerKey &caller, void *address) {
    module = OrEmpty(module);
    if (stamp.generation == 0 || caller.pid == 0 || std::strlen(name) >= NameRoom || std::strlen(module) >= NameRoom)
        return;
    Entry *entries = EntriesOf(registry);
    std::memmove(entries + 1, entries, sizeof(Entry) * (Entries - 1)); // the oldest goes
    Entry &entry = entries[0];
    entry.stamp = stamp;
    entry.caller = caller;
    entry.address = address;
    std::strcpy(entry.name, name);
    std::strcpy(entry.module, module);
}

} // namespace zorp
