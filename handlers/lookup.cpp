// Lookups and duplicate tests of the handler registries.  Lists run newest first, so a walk that
// stops at the first match finds the newest entry.  Called only inside a global-lock bracket.
#include <cstring>

#include "core/names.h"
#include "core/shared_data.h"
#include "handlers/handler_registry.h"

namespace zorp {

HandlerRegistry RegistryOf(HandlerKind kind) {
    SharedData &shared = Shared();
    if (kind == HandlerKind::Exit) return {&shared.exitSegment, &shared.exitHead};
    return {&shared.subcomSegment, &shared.subcomHead};
}

uint16_t HandlerBlockSize(const StoredHandlerEntry &entry) {
    uint16_t size = HandlerEntrySize;
    for (ZpFarPtr text : {entry.name, entry.dllname, entry.dllproc})
        if (text != 0) size = static_cast<uint16_t>(size + std::strlen(TextAt(text)) + 1);
    return size;
}

static bool NameIs(const StoredHandlerEntry &entry, const char *name) { return NamesEqual(TextAt(entry.name), name); }

// The entry's module equals `dllname` (the entry must have one).
static bool ModuleIs(const StoredHandlerEntry &entry, const char *dllname) {
    return entry.dllname != 0 && NamesEqual(TextAt(entry.dllname), dllname);
}

static bool IsCaller(const StoredHandlerEntry &entry) {
    return entry.Pid == CallerPid() && entry.Session == CallerSession();
}

ZpFarPtr FindOwnHandler(const char *name, HandlerKind kind) {
    for (ZpFarPtr at = *RegistryOf(kind).head; at != 0; at = EntryAt(at)->next)
        if (NameIs(*EntryAt(at), name) && IsCaller(*EntryAt(at))) return at;
    return 0;
}

ZpFarPtr FindModuleHandler(const char *name, const char *dllname, HandlerKind kind) {
    for (ZpFarPtr at = *RegistryOf(kind).head; at != 0; at = EntryAt(at)->next) {
        const StoredHandlerEntry &entry = *EntryAt(at);
        if (entry.dllproc == 0 || !HasText(TextAt(entry.dllproc))) continue;
        if (NameIs(entry, name) && (!HasText(dllname) || ModuleIs(entry, dllname))) return at;
    }
    return 0;
}

ZpFarPtr FindHandler(const char *name, const char *dllname, HandlerKind kind) {
    if (HasText(dllname)) return FindModuleHandler(name, dllname, kind);
    ZpFarPtr own = FindOwnHandler(name, kind);
    return own != 0 ? own : FindModuleHandler(name, "", kind);
}

// Walks every entry of the block's name: 10 once one exists, 30 (and stop) at one for which
// `sameHolder` holds.
template <typename SameHolder>
static uint16_t CheckDuplicate(const HandlerEntry &block, HandlerKind kind, SameHolder sameHolder) {
    uint16_t result = HandlerOk;
    for (ZpFarPtr at = *RegistryOf(kind).head; at != 0; at = EntryAt(at)->next) {
        const StoredHandlerEntry &entry = *EntryAt(at);
        if (!NameIs(entry, block.name)) continue;
        if (sameHolder(entry)) return HandlerNotRegistered;
        result = HandlerDuplicate;
    }
    return result;
}

uint16_t CheckAddressDuplicate(const HandlerEntry &block, HandlerKind kind) {
    return CheckDuplicate(block, kind, [](const StoredHandlerEntry &entry) { return IsCaller(entry); });
}

uint16_t CheckModuleDuplicate(const HandlerEntry &block, HandlerKind kind) {
    return CheckDuplicate(block, kind,
                          [&block](const StoredHandlerEntry &entry) { return ModuleIs(entry, block.dllname); });
}

} // namespace zorp
