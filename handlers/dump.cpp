// ZPSUBCOMDUMP: the subcommand-handler registry printed to standard output in five lines per entry
// (under the global lock), or its list head handed to the caller.
#include "core/api_bracket.h"
#include "core/formatter.h"
#include "core/shared_data.h"
#include "handlers/handler_registry.h"

namespace zorp {

static void PrintEntry(const SharedData &shared, const StoredHandlerEntry &entry) {
    const char *dllname = entry.dllname != 0 ? TextAt(entry.dllname) : shared.dumpEmptyModule;
    const char *dllproc = entry.dllproc != 0 ? TextAt(entry.dllproc) : shared.dumpEmptyProcedure;
    PrintToStdout(shared.dumpSeparator);
    // Only the low 16 bits of the address are shown: the offset part of the system's far address.
    PrintToStdout(shared.dumpNameLine, TextAt(entry.name),
                  static_cast<unsigned>(static_cast<uint16_t>(entry.procaddr)));
    PrintToStdout(shared.dumpModuleLine, dllname, static_cast<unsigned>(entry.modhand));
    PrintToStdout(shared.dumpProcedureLine, dllproc, static_cast<unsigned>(entry.drop));
    PrintToStdout(shared.dumpSessionLine, static_cast<unsigned>(entry.Session), static_cast<unsigned>(entry.Pid));
}

} // namespace zorp

extern "C" uint16_t ZPSUBCOMDUMP(ZpFarPtr *headOut) {
    using namespace zorp;
    return InApiBracket(HandlerApiUnavailable, [&] {
        const SharedData &shared = Shared();
        if (headOut != nullptr) {
            *headOut = shared.subcomHead;
            return HandlerOk;
        }
        for (ZpFarPtr at = shared.subcomHead; at != 0; at = EntryAt(at)->next) PrintEntry(shared, *EntryAt(at));
        PrintToStdout(shared.dumpSeparatorEnd);
        return HandlerOk;
    });
}
