// zorpctl instance remove: the end of an instance that outlives its processes (a kept one, whose
// zorpd does not come back), done without attaching to it.
#include "control/zorpctl.h"

namespace zorpctl {

int Instance(const Args &args) {
    if (args.empty() || args[0] != "remove") return Usage("instance needs: remove [--force]");
    bool force = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--force") return Usage("instance remove: unexpected argument '" + args[i] + "'");
        force = true;
    }
    const std::string instance = ZpHostInstanceName();
    const uint16_t code = ZpHostRemoveInstance(force ? 1 : 0);
    if (code == ZP_ERROR_ACCESS_DENIED) {
        Complain("instance " + instance +
                 " is in use: a process is attached to it (stop its processes, or use --force)");
        return CallFailed;
    }
    if (code == ZP_ERROR_FILE_NOT_FOUND) {
        Complain("no instance " + instance + " to remove");
        return CallFailed;
    }
    if (code != 0) return CallError("ZpHostRemoveInstance", ZpFamilyHost, code);
    return Done;
}

} // namespace zorpctl
