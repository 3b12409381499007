// Registering, dropping and querying subcommand and exit handlers, and the six exports that do it.
#include <cstring>

#include "core/api_bracket.h"
#include "core/arena.h"
#include "core/call_cache.h"
#include "core/names.h"
#include "core/shared_data.h"
#include "core/update_journal.h"
#include "handlers/handler_registry.h"

namespace zorp {

// Copies the block's strings after the record: the name, then for a module registration the module
// and procedure names.  false as soon as one copy fails; *size counts the record and what was copied.
static bool CopyStrings(ZpFarPtr at, const HandlerEntry &block, bool byModule, ZpSelector selector, uint16_t *size) {
    const char *sources[3] = {block.name, byModule ? block.dllname : nullptr, byModule ? block.dllproc : nullptr};
    ZpFarPtr copies[3] = {};
    *size = HandlerEntrySize;
    for (int i = 0; i < 3; ++i) {
        if (sources[i] == nullptr) continue;
        if (!ArenaStrDup(&copies[i], sources[i], selector)) return false;
        *size = static_cast<uint16_t>(*size + std::strlen(sources[i]) + 1);
        // Written at once, so that ArenaFree of a partly built entry sees what it holds.
        StoredHandlerEntry &entry = *EntryAt(at);
        entry.name = copies[0];
        entry.dllname = copies[1];
        entry.dllproc = copies[2];
    }
    return true;
}

uint16_t RegisterHandler(const HandlerEntry *block, HandlerKind kind) {
    if (block == nullptr || block->name == nullptr) return HandlerNotRegistered;
    return InApiBracket(HandlerApiUnavailable, [&]() -> uint16_t {
        const bool byModule = HasText(block->dllname);
        const uint16_t duplicate = byModule ? CheckModuleDuplicate(*block, kind) : CheckAddressDuplicate(*block, kind);
        if (duplicate == HandlerNotRegistered) return HandlerNotRegistered;
        if (!byModule) DosExitList(ZP_EXLST_ADD, EndingProcessSweep);

        const HandlerRegistry registry = RegistryOf(kind);
        RegistryUpdate update(registry.segment);
        ZpFarPtr at = 0;
        if (ArenaAlloc(&at, HandlerEntrySize, registry.segment) != 0) return HandlerNoMemory;
        std::memset(EntryAt(at), 0, HandlerEntrySize);
        KillPoint(501);
        uint16_t size = 0;
        if (!CopyStrings(at, *block, byModule, *registry.segment, &size)) {
            ArenaFree(ZP_OFFSETOF(at), size, registry.segment, registry.head);
            return HandlerNoMemory;
        }

        StoredHandlerEntry &entry = *EntryAt(at);
        entry.procaddr = byModule ? 0 : reinterpret_cast<uintptr_t>(block->procaddr);
        std::memcpy(entry.userArea, block->userArea, sizeof entry.userArea);
        entry.drop = byModule ? block->drop : 1;
        entry.Pid = CallerPid();
        entry.Session = CallerSession();
        entry.next = *registry.head;
        RegistryChanged(CachedRegistry::Handlers); // before the link, which makes the change
        KillPoint(502);
        *registry.head = at;
        KillPoint(503);
        return duplicate;
    });
}

// Who may drop an entry: drop 0 anyone, 1 only the registering process (any session), else nobody.
static bool MayDrop(const StoredHandlerEntry &entry) {
    if (entry.drop == 0) return true;
    return entry.drop == 1 && entry.Pid == CallerPid();
}

// Releases the calling process's use of the entry's module; best effort.
static void ReleaseModule(StoredHandlerEntry &entry) {
    uint16_t module = 0;
    const uint16_t found = DosGetModHandle(TextAt(entry.dllname), &module);
    entry.modhand = module;
    if (found == ZP_NO_ERROR) DosFreeModule(module);
}

uint16_t DropHandler(const char *name, const char *dllname, HandlerKind kind) {
    const HandlerRegistry registry = RegistryOf(kind);
    ZpFarPtr previous = 0;
    for (ZpFarPtr at = *registry.head; at != 0; previous = at, at = EntryAt(at)->next) {
        StoredHandlerEntry &entry = *EntryAt(at);
        if (!NamesEqual(TextAt(entry.name), name)) continue;
        if (HasText(dllname) && (entry.dllname == 0 || !NamesEqual(TextAt(entry.dllname), dllname))) continue;
        // Only the newest matching entry is considered.
        if (!MayDrop(entry)) return HandlerDropDenied;
        RegistryChanged(CachedRegistry::Handlers); // before the unlink: no call begun after this finds it
        RegistryUpdate update(registry.segment);
        PreserveSegment();
        if (previous != 0)
            EntryAt(previous)->next = entry.next;
        else
            *registry.head = entry.next;
        KillPoint(504);
        if (entry.dllname != 0) ReleaseModule(entry);
        KillPoint(505);
        ArenaFree(ZP_OFFSETOF(at), HandlerBlockSize(entry), registry.segment, registry.head);
        return HandlerOk;
    }
    return HandlerNotRegistered;
}

uint16_t QueryHandler(const char *name, const char *dllname, uint16_t *registeredFlag, unsigned char *userArea,
                      HandlerKind kind) {
    if (name == nullptr) return HandlerNotRegistered;
    return InApiBracket(HandlerApiUnavailable, [&] {
        const ZpFarPtr at = FindHandler(name, dllname, kind);
        if (registeredFlag != nullptr) *registeredFlag = at != 0 ? 1 : 0;
        if (at != 0 && userArea != nullptr) std::memcpy(userArea, EntryAt(at)->userArea, sizeof EntryAt(at)->userArea);
        return at != 0 ? HandlerOk : HandlerNotRegistered;
    });
}

// The drop exports' bracket around DropHandler.
static uint16_t DropInBracket(const char *name, const char *dllname, HandlerKind kind) {
    if (name == nullptr) return HandlerNotRegistered;
    return InApiBracket(HandlerApiUnavailable, [&] { return DropHandler(name, dllname, kind); });
}

} // namespace zorp

using zorp::HandlerKind;

extern "C" {

uint16_t ZPSUBCOMREGISTER(const HandlerEntry *entry) { return zorp::RegisterHandler(entry, HandlerKind::Subcommand); }

uint16_t ZPEXITREGISTER(const HandlerEntry *entry) { return zorp::RegisterHandler(entry, HandlerKind::Exit); }

uint16_t ZPSUBCOMDROP(const char *name, const char *dllname) {
    return zorp::DropInBracket(name, dllname, HandlerKind::Subcommand);
}

uint16_t ZPEXITDROP(const char *name, const char *dllname) {
    return zorp::DropInBracket(name, dllname, HandlerKind::Exit);
}

uint16_t ZPSUBCOMQUERY(const char *name, const char *dllname, uint16_t *registeredFlag, unsigned char userArea[8]) {
    return zorp::QueryHandler(name, dllname, registeredFlag, userArea, HandlerKind::Subcommand);
}

uint16_t ZPEXITQUERY(const char *name, const char *dllname, uint16_t *registeredFlag, unsigned char userArea[8]) {
    return zorp::QueryHandler(name, dllname, registeredFlag, userArea, HandlerKind::Exit);
}

} // extern "C"
