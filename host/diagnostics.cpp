// Opt-in diagnostics: with the host setting ZORP_DEBUG=1 the host writes one line to standard
// error for each failed module load and for each attach of the library that found no keeper.
// Without it the host and the library stay silent, as the system intends.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/diagnostics.h"
#include "host/instance.h"
#include "zphost.h"

namespace zphost {

bool DebugEnabled() {
    static const bool enabled = [] {
        const char *setting = std::getenv("ZORP_DEBUG");
        return setting != nullptr && std::strcmp(setting, "1") == 0;
    }();
    return enabled;
}

void DebugLine(const std::string &text) {
    if (!DebugEnabled()) return;
    // One write per line, so that lines of several threads or processes never interleave.
    const std::string line = "zorp[" + InstanceName() + "]: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace zphost

extern "C" void ZpHostReportNoKeeper(const char *detail) {
    zphost::DebugLine(std::string("no keeper serves the instance (") + (detail ? detail : "no detail") +
                      "); is zorpd running?");
}
