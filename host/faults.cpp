// Fault injection: the nth call of a named service in this process fails with a chosen code and
// does nothing else.  Faults come from ZpHostInjectFault or, for a child, from ZORP_FAULTS
// ("Service:nth:code,..."; nth counts that service's calls from the start of the process).  The
// code "kill" (ZP_FAULT_KILL) ends the process with SIGKILL at that call instead: with the
// "KillPoint" service it stops a change of shared state at one of its numbered steps, as a crash
// would.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/instance.h"
#include "host/service_entry.h"
#include "zphost.h"

namespace zphost {
namespace {

struct Fault {
    uint32_t remaining; // calls until the failing one (1 = the next)
    uint16_t code;
};

std::mutex g_mutex; // guards everything here
std::map<std::string, Fault> g_faults;
bool g_environmentRead = false;

// The entry word's EntryFaultsQuiet follows the table once the environment has been read.
void Changed() { SetEntryBit(EntryFaultsQuiet, g_environmentRead && g_faults.empty()); }

void Arm(const std::string &service, uint32_t nth, uint16_t code) {
    if (nth == 0)
        g_faults.erase(service);
    else
        g_faults[service] = Fault{nth, code};
    Changed();
}

// Reads ZORP_FAULTS once; the caller holds g_mutex.
void ReadEnvironmentLocked() {
    if (g_environmentRead) return;
    g_environmentRead = true;
    Changed();
    const char *setting = getenv("ZORP_FAULTS");
    if (!setting) return;
    std::string all(setting);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        size_t a = item.find(':'), b = a == std::string::npos ? a : item.find(':', a + 1);
        if (b != std::string::npos) {
            char *stop = nullptr;
            unsigned long nth = strtoul(item.c_str() + a + 1, &stop, 10);
            const char *codeText = item.c_str() + b + 1;
            unsigned long code = std::strcmp(codeText, "kill") == 0 ? ZP_FAULT_KILL : strtoul(codeText, nullptr, 10);
            if (!IsFaultService(item.substr(0, a)))
                ReportInstanceProblem("zorp: ignoring ZORP_FAULTS item \"" + item +
                                      "\": no fault-injectable service \"" + item.substr(0, a) + "\"");
            else if (stop == item.c_str() + b && code <= 0xFFFF)
                Arm(item.substr(0, a), uint32_t(nth), uint16_t(code));
        } else if (!item.empty()) {
            ReportInstanceProblem("zorp: ignoring ZORP_FAULTS item \"" + item + "\" (want Service:nth:code)");
        }
        start = end + 1;
    }
}

} // namespace

bool FaultCounted(const char *service, uint16_t *code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ReadEnvironmentLocked();
    if (!service) return false;
    auto it = g_faults.find(service);
    if (it == g_faults.end() || --it->second.remaining != 0) return false;
    *code = it->second.code;
    Arm(service, 0, 0);
    if (*code == ZP_FAULT_KILL) kill(getpid(), SIGKILL);
    return true;
}

} // namespace zphost

extern "C" {

uint16_t ZpHostInjectFault(const char *service, uint32_t nth, uint16_t code) {
    if (!service || !zphost::IsFaultService(service)) return ZP_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(zphost::g_mutex);
    zphost::ReadEnvironmentLocked();
    zphost::Arm(service, nth, code);
    return ZP_NO_ERROR;
}

// The point's number names the step for whoever reads the code; the count of points passed decides
// where the process ends.  A fault with another code than ZP_FAULT_KILL has nothing to fail here.
void ZpHostKillPoint(uint16_t point) { zphost::KillPoint(point); }

void ZpHostClearFaults(void) {
    std::lock_guard<std::mutex> lock(zphost::g_mutex);
    zphost::ReadEnvironmentLocked();
    zphost::g_faults.clear();
    zphost::Changed();
}

} // extern "C"
