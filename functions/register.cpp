// Registration and deregistration of external functions.
#include <cstring>

#include "core/api_bracket.h"
#include "core/arena.h"
#include "core/call_cache.h"
#include "core/names.h"
#include "core/registry_sweep.h"
#include "core/shared_data.h"
#include "core/update_journal.h"
#include "functions/function_registry.h"

using namespace zorp;

namespace {

// Builds and links a new entry; FunctionOk, or FunctionOutOfMemory with the registry unchanged.
uint16_t AddEntry(const char *name, const char *module, const void *procedureOrAddress, uint16_t kind) {
    SharedData &data = Shared();
    RegistryUpdate update(&data.functionSegment);
    ZpFarPtr at = 0;
    if (ArenaAlloc(&at, sizeof(FunctionEntry), &data.functionSegment) != 0) return FunctionOutOfMemory;
    KillPoint(301);

    // The strings are copied through locals: the entry's fields are unaligned.
    const ZpSelector selector = data.functionSegment;
    ZpFarPtr namePtr = 0, modulePtr = 0, procedurePtr = 0;
    bool copied = ArenaStrDup(&namePtr, name, selector) != 0;
    if (copied && kind == RegisterByModule) {
        copied = ArenaStrDup(&modulePtr, module, selector) != 0 &&
                 ArenaStrDup(&procedurePtr, static_cast<const char *>(procedureOrAddress), selector) != 0;
    }
    FunctionEntry entry{};
    entry.name = namePtr;
    entry.module = modulePtr;
    entry.procedure = procedurePtr;
    if (!copied) {
        RemoveEntryBlock(at, entry);
        return FunctionOutOfMemory;
    }

    entry.kind = kind;
    if (kind == RegisterByModule) {
        entry.owner = ModuleOwner;
        UpperCaseModuleName(static_cast<char *>(ZpFarToPointer(entry.module)));
        UpperCase(static_cast<char *>(ZpFarToPointer(entry.procedure)));
        KillPoint(302);
    } else {
        entry.address = reinterpret_cast<uintptr_t>(procedureOrAddress);
        entry.owner = CallerPid();
    }
    entry.next = data.functionHead;
    WriteEntry(at, entry);
    RegistryChanged(CachedRegistry::Functions); // before the link, which makes the change
    KillPoint(303);
    data.functionHead = at;
    KillPoint(304);
    return FunctionOk;
}

// An address registration of `pid` goes; entries by module and of other kinds, which every process
// sees, stay.
uint16_t SweptFunctionSize(ZpFarPtr record, uint16_t pid) {
    const FunctionEntry entry = ReadEntry(record);
    return entry.kind == RegisterByAddress && entry.owner == pid ? EntryBlockSize(entry) : 0;
}

} // namespace

extern "C" uint16_t ZPFUNCTIONREGISTER(const char *name, const char *module, const void *procedureOrAddress,
                                       uint16_t kind) {
    // Nothing is read through a null name, and no entry may lead a call to a null address.
    if (name == nullptr || procedureOrAddress == nullptr || (kind == RegisterByModule && module == nullptr))
        return FunctionNotRegistered;
    return InApiBracket(FunctionApiUnavailable, [&] {
        if (FindFunction(name) != 0) return uint16_t(FunctionAlreadyRegistered);
        const uint16_t result = AddEntry(name, module, procedureOrAddress, kind);
        // This process's address entries go when it ends (see FunctionOwnerEnded).
        if (result == FunctionOk && kind == RegisterByAddress) DosExitList(ZP_EXLST_ADD, FunctionOwnerEnded);
        return result;
    });
}

extern "C" uint16_t ZPFUNCTIONDEREGISTER(const char *name) {
    if (name == nullptr) return FunctionNotRegistered;
    return InApiBracket(FunctionApiUnavailable, [&] {
        SharedData &data = Shared();
        ZpFarPtr previous = 0;
        const ZpFarPtr at = FindFunction(name, &previous);
        if (at == 0) return FunctionNotRegistered;
        RegistryUpdate update(&data.functionSegment);
        PreserveSegment();
        const FunctionEntry entry = ReadEntry(at);
        RegistryChanged(CachedRegistry::Functions); // before the unlink: no call begun after this finds it
        if (previous == 0) {
            data.functionHead = entry.next;
        } else {
            FunctionEntry before = ReadEntry(previous);
            before.next = entry.next;
            WriteEntry(previous, before);
        }
        KillPoint(305);
        // Let go of one load of the module in this process, if it has it loaded.
        uint16_t handle = 0;
        if (entry.kind != RegisterByAddress && entry.module != 0 &&
            DosGetModHandle(EntryText(entry.module), &handle) == 0)
            DosFreeModule(handle);
        KillPoint(306);
        RemoveEntryBlock(at, entry);
        return FunctionOk;
    });
}

// Runs for the ended process with its identity: its address entries name code that no process
// can call any more, so they are removed, and the registry keeps its room.
extern "C" void FunctionOwnerEnded(uint16_t) {
    InSweepBracket([] {
        SharedData &data = Shared();
        SweepRecordsOf(CallerPid(), &data.functionSegment, &data.functionHead, SweptFunctionSize,
                       CachedRegistry::Functions, 307);
    });
    DosExitList(ZP_EXLST_EXIT, nullptr);
}
