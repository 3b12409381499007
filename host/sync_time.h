// Time limits of the host's waits, in milliseconds as the services take them.
#pragma once

#include <cstdint>
#include <ctime>

namespace zphost {

// The absolute time `milliseconds` from now on `clock`.
inline timespec DeadlineAfter(clockid_t clock, int32_t milliseconds) {
    timespec now{};
    clock_gettime(clock, &now);
    int64_t nanoseconds = now.tv_nsec + static_cast<int64_t>(milliseconds % 1000) * 1000000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + milliseconds / 1000 + nanoseconds / 1000000000;
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return deadline;
}

} // namespace zphost
