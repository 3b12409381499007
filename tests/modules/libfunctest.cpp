// External functions for the function tests, loaded by name ("FUNCTEST").
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "zorpapi.h"

extern "C" {

// Writes what it received into the buffer that arg2 points to (at least 256 bytes):
// "<name> <arg1> <fourth argument> <fifth argument>", the last two read as strings.  Returns
// arg1 + 1.
uint16_t RecordArgs(const char *name, uint16_t arg1, void *arg2, void *arg4, void *arg3) {
    std::snprintf(static_cast<char *>(arg2), 256, "%s %u %s %s", name, static_cast<unsigned>(arg1),
                  arg4 ? static_cast<const char *>(arg4) : "-", arg3 ? static_cast<const char *>(arg3) : "-");
    return static_cast<uint16_t>(arg1 + 1);
}

// As RecordArgs, with "again " before what it writes: another function of the same module.
uint16_t RecordArgsAgain(const char *name, uint16_t arg1, void *arg2, void *arg4, void *arg3) {
    char recorded[240];
    const uint16_t result = RecordArgs(name, arg1, recorded, arg4, arg3);
    std::snprintf(static_cast<char *>(arg2), 256, "again %s", recorded);
    return result;
}

// Registers the function named by its fifth argument (by module, as RecordArgs) from another
// thread while it runs, so that it shows the library's lock is free during the call (the lock
// may be taken again by the thread that holds it).  Returns the registration's result, or 65535
// when it did not complete within a few seconds.
uint16_t RegisterWhileRunning(const char *, uint16_t, void *, void *, void *arg3) {
    const char *name = static_cast<const char *>(arg3);
    auto result = std::make_shared<std::promise<uint16_t>>();
    std::future<uint16_t> done = result->get_future();
    std::thread([name, result] {
        result->set_value(ZPFUNCTIONREGISTER(name, "FUNCTEST", "RecordArgs", RegisterByModule));
    }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 65535;
    return done.get();
}

} // extern "C"
