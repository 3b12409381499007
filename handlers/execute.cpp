// Resolving and calling handlers.  The lookup, the resolution and the caching of the address in
// the entry happen under the global lock; the handler runs after its release, through the address
// copied while the lock was held, so it may call the library again (and the entry may be dropped
// meanwhile without harm).  ZPSUBCOMEXECUTE keeps the address per thread until the handler
// registries change (core/call_cache.h), so a repeated execute takes no lock and leaves the
// entry's procaddr as the last resolution wrote it.
#include "core/api_bracket.h"
#include "core/call_cache.h"
#include "core/resolve.h"
#include "core/shared_data.h"
#include "handlers/handler_registry.h"

namespace zorp {

// The entry's callable address in the calling process: its own address for a registration by
// address, else the procedure resolved (and cached in procaddr) from its module.
static uint16_t ResolveEntry(StoredHandlerEntry &entry, void **address) {
    const uint16_t *codes = Shared().handlerLoadCodes;
    if (entry.dllname == 0) {
        if (entry.procaddr == 0) return codes[0]; // an address registration without an address cannot be called
        *address = reinterpret_cast<void *>(static_cast<uintptr_t>(entry.procaddr));
        return HandlerOk;
    }
    if (entry.dllproc == 0) return codes[1];
    void *resolved = nullptr;
    const uint16_t result = ResolveProc(TextAt(entry.dllname), TextAt(entry.dllproc), codes, &resolved);
    if (result != 0) return result;
    entry.procaddr = reinterpret_cast<uintptr_t>(resolved);
    *address = resolved;
    return HandlerOk;
}

uint16_t ResolveHandler(const char *name, const char *dllname, HandlerKind kind, void **address, RegistryStamp *stamp) {
    if (name == nullptr) return HandlerNotRegistered;
    return InApiBracket(HandlerApiUnavailable, [&] {
        if (stamp != nullptr) *stamp = CurrentStamp(CachedRegistry::Handlers); // steady while the lock is held
        const ZpFarPtr at = FindHandler(name, dllname, kind);
        return at != 0 ? ResolveEntry(*EntryAt(at), address) : uint16_t(HandlerNotRegistered);
    });
}

} // namespace zorp

using zorp::HandlerKind;

extern "C" {

uint16_t ZPSUBCOMLOAD(const char *name, const char *dllname) {
    void *address = nullptr;
    return zorp::ResolveHandler(name, dllname, HandlerKind::Subcommand, &address);
}

uint16_t ZPSUBCOMEXECUTE(const char *name, const char *dllname, void *handlerArg1, void *handlerArg2,
                         uint16_t *resultWord, void *handlerArg3) {
    using namespace zorp;
    if (name == nullptr) return HandlerNotRegistered;
    // The address this thread resolved before, while the registries have not changed since.
    const CallerKey caller = CurrentCaller();
    void *address = CachedAddress(CachedRegistry::Handlers, name, dllname, CurrentStamp(CachedRegistry::Handlers),
                                  caller);
    if (address == nullptr) {
        RegistryStamp stamp;
        const uint16_t result = ResolveHandler(name, dllname, HandlerKind::Subcommand, &address, &stamp);
        if (result != HandlerOk) return result;
        CacheAddress(CachedRegistry::Handlers, name, dllname, stamp, caller, address);
    }
    const uint16_t value = reinterpret_cast<ZpSubcomProc *>(address)(handlerArg1, handlerArg2, handlerArg3);
    if (resultWord != nullptr) *resultWord = value;
    return HandlerOk;
}

uint16_t ZPEXITEXECUTE(const char *name, const char *dllname, void *exitArg1, void *exitArg2) {
    void *address = nullptr;
    if (zorp::ResolveHandler(name, dllname != nullptr ? dllname : "", HandlerKind::Exit, &address) != HandlerOk)
        return ExitUnresolved;
    return reinterpret_cast<ZpExitProc *>(address)(exitArg1, exitArg2);
}

} // extern "C"
