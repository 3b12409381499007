// The exit routine of processes that registered handlers by address: such a handler can only be
// called inside its own process, so its entries go when the process ends (the host runs this after
// the death, SIGKILL included, with the ending process's identity as the caller).
#include "core/api_bracket.h"
#include "core/arena.h"
#include "core/call_cache.h"
#include "core/shared_data.h"
#include "core/update_journal.h"
#include "handlers/handler_registry.h"

namespace zorp {

// Removes every address registration of `pid` from one registry.  Module registrations stay.
static void SweepRegistry(HandlerKind kind, uint16_t pid) {
    const HandlerRegistry registry = RegistryOf(kind);
    RegistryUpdate update(registry.segment);
    ZpFarPtr previous = 0;
    ZpFarPtr at = *registry.head;
    while (at != 0) {
        StoredHandlerEntry &entry = *EntryAt(at);
        const ZpFarPtr next = entry.next; // lies below this entry: the freeing does not move it
        if (entry.Pid != pid || entry.dllname != 0) {
            previous = at;
            at = next;
            continue;
        }
        RegistryChanged(CachedRegistry::Handlers);
        PreserveSegment();
        if (previous != 0)
            EntryAt(previous)->next = next;
        else
            *registry.head = next;
        KillPoint(506);
        const uint16_t size = HandlerBlockSize(entry);
        ArenaFree(ZP_OFFSETOF(at), size, registry.segment, registry.head);
        // The predecessor lies above the freed block and has moved down with everything there.
        if (previous != 0) previous = ZP_MAKEFAR(ZP_SELECTOROF(previous), ZP_OFFSETOF(previous) - size);
        at = next;
    }
}

} // namespace zorp

extern "C" void EndingProcessSweep(uint16_t) {
    zorp::InApiBracket(0, [] {
        const uint16_t pid = zorp::CallerPid();
        zorp::SweepRegistry(zorp::HandlerKind::Subcommand, pid);
        zorp::SweepRegistry(zorp::HandlerKind::Exit, pid);
        return 0;
    });
    DosExitList(ZP_EXLST_EXIT, EndingProcessSweep);
}
