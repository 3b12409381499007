// Calling a registered external function.  The lookup and the resolution of its address happen
// under the global lock; the function runs after the lock is released, so it may call the
// library again.  The address is kept per thread until the function registry changes, so that a
// repeated call needs no lock at all (core/call_cache.h).
#include "core/api_bracket.h"
#include "core/call_cache.h"
#include "core/resolve.h"
#include "core/shared_data.h"
#include "functions/function_registry.h"

using namespace zorp;

namespace {

// The callable address of a visible entry of that name, or the family's code why there is none.
uint16_t LocateFunction(const char *name, void **address) {
    const ZpFarPtr at = FindFunction(name);
    if (at == 0) return FunctionNotRegistered;
    const FunctionEntry entry = ReadEntry(at);
    if (entry.kind == RegisterByAddress) {
        *address = reinterpret_cast<void *>(static_cast<uintptr_t>(entry.address));
        return FunctionOk;
    }
    const uint16_t codes[2] = {Shared().functionLoadCodes[0], Shared().functionLoadCodes[1]};
    return ResolveProc(EntryText(entry.module), EntryText(entry.procedure), codes, address);
}

} // namespace

extern "C" uint16_t ZPFUNCTIONCALL(const char *name, uint16_t functionArg1, void *functionArg2,
                                   uint16_t *functionResult, void *functionArg3, void *functionArg4) {
    if (name == nullptr || functionResult == nullptr) return FunctionNotRegistered;
    const CallerKey caller = CurrentCaller();
    void *address = CachedAddress(CachedRegistry::Functions, name, nullptr, CurrentStamp(CachedRegistry::Functions),
                                  caller);
    if (address == nullptr) {
        RegistryStamp stamp;
        const uint16_t result = InApiBracket(FunctionApiUnavailable, [&] {
            stamp = CurrentStamp(CachedRegistry::Functions); // steady while the lock is held
            return LocateFunction(name, &address);
        });
        if (result != FunctionOk) return result;
        CacheAddress(CachedRegistry::Functions, name, nullptr, stamp, caller, address);
    }

    auto *procedure = reinterpret_cast<ZpFunctionProc *>(address);
    *functionResult = procedure(name, functionArg1, functionArg2, functionArg4, functionArg3);
    return FunctionOk;
}
