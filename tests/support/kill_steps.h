// The verdict loop of the crash tests: an update is killed at its first, second, ... kill point
// until it completes, and each kill must have left all of the update undone or all of it done.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zptest {

// The two states that a killed update may leave behind, as images of the records and of the
// segments in use.
struct UpdateStates {
    std::string before, after;
    std::string usedBefore, usedAfter;
};

// One run of the update with a kill armed at a step.
struct KilledRun {
    bool killed = false;
    std::string reply; // compared with the completed update's expected reply
    std::string state; // the records' image once the run (and the repair of a kill) is over
};

// Runs `run(point)` for point 1, 2, ... until the update completes without reaching that point;
// checks every run's state against `states` (the segments in use through `expectInUse`) and the
// completed run's reply against `reply`.  Returns how many kill points the update passed, or -1
// after a failure.
int KillAtEveryStep(const std::string &name, const UpdateStates &states, const std::string &reply,
                    const std::function<KilledRun(uint32_t point)> &run,
                    const std::function<void(const std::string &used)> &expectInUse);

} // namespace zptest
