// Addresses that calls by name have resolved, kept per thread until the registry they came from
// changes.  Every change of the function registry or of the handler registries raises that
// registry's generation (under the global lock); a call reads the generation without the lock and
// uses its cached address only while the generation, the instance's epoch and the caller are the
// ones it was resolved with, and while the keeper's process lives.  So calls from many processes do not queue on the global lock, and a
// function or handler removed before a call begins is never called by it.
#pragma once

#include <cstdint>

namespace zorp {

enum class CachedRegistry { Functions, Handlers };

// Under the global lock, by every change of the registry (the handler registries share one),
// before the change is made: a process killed in the middle of it has raised it already.
void RegistryChanged(CachedRegistry registry);

// The state a cached address was resolved in: the registry's generation and the epoch of the
// instance (raised when the keeper's process ends and everything returns to its initial state).
struct RegistryStamp {
    uint32_t epoch = 0;
    uint32_t generation = 0;
    bool operator==(const RegistryStamp &) const = default;
};
RegistryStamp CurrentStamp(CachedRegistry registry);

// The calling thread's process ID and session number, the caller that decides what a name finds.
struct CallerKey {
    uint16_t pid = 0;
    uint16_t session = 0;
    bool operator==(const CallerKey &) const = default;
};
CallerKey CurrentCaller();

// The address cached for `name` (and `module`, null = empty; names compared as the registries
// compare them) with that stamp and caller, or null.
void *CachedAddress(CachedRegistry registry, const char *name, const char *module, const RegistryStamp &stamp,
                    const CallerKey &caller);
void CacheAddress(CachedRegistry registry, const char *name, const char *module, const RegistryStamp &stamp,
                  const CallerKey &caller, void *address);

} // namespace zorp
