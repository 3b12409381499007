/*
 * Writes time-stamped lines to standard error from any thread, and lets a retry loop report a
 * fault once rather than at each try.
 */
#include "bridge/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace zpbridge {

namespace {
std::mutex g_logLock;
}

void Log(const char *format, ...) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    // Longer messages are cut to 1023 characters.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The line is formatted before the lock is taken, so threads wait only for the write.
    std::lock_guard<std::mutex> hold(g_logLock);
    std::fprintf(stderr, "%s.%03ldZ zpbridge: %s\n", stamp, now.tv_nsec / 1000000, text);
    std::fflush(stderr);
}

bool FaultState::Enter(const std::string &context, const std::string &what) {
    // Only the exact text is compared, so a varying detail in it would log every retry.
    if (what == current_) return false;
    current_ = what;
    Log("%s: %s", context.c_str(), what.c_str());
    return true;
}

void FaultState::Clear(const std::string &context, const char *recovered) {
    if (current_.empty()) return;
    current_.clear();
    Log("%s: %s", context.c_str(), recovered);
}

} // namespace zpbridge
