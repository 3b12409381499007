// The exit routine of processes that registered handlers by address: such a handler can only be
// called inside its own process, so its entries go when the process ends (the host runs this after
// the death, SIGKILL included, with the ending process's identity as the caller).
#include "core/api_bracket.h"
#include "core/registry_sweep.h"
#include "core/shared_data.h"
#include "handlers/handler_registry.h"

namespace zorp {

// An address registration of `pid` goes; module registrations stay.
static uint16_t SweptHandlerSize(ZpFarPtr record, uint16_t pid) {
    const StoredHandlerEntry &entry = *EntryAt(record);
    return entry.Pid == pid && entry.dllname == 0 ? HandlerBlockSize(entry) : 0;
}

static void SweepRegistry(HandlerKind kind, uint16_t pid) {
    const HandlerRegistry registry = RegistryOf(kind);
    SweepRecordsOf(pid, registry.segment, registry.head, SweptHandlerSize, CachedRegistry::Handlers, 506);
}

} // namespace zorp

extern "C" void EndingProcessSweep(uint16_t) {
    zorp::InSweepBracket([] {
        const uint16_t pid = zorp::CallerPid();
        zorp::SweepRegistry(zorp::HandlerKind::Subcommand, pid);
        zorp::SweepRegistry(zorp::HandlerKind::Exit, pid);
    });
    DosExitList(ZP_EXLST_EXIT, EndingProcessSweep);
}
