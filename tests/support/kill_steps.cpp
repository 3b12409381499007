/*
 * Calls the supplied run with rising kill points and sorts each interrupted run into undone or
 * finished by its state image, stopping at a failure or at the first run that no kill interrupts.
 */
#include "support/kill_steps.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zptest {

int KillAtEveryStep(const std::string &name, const UpdateStates &states, const std::string &reply,
                    const std::function<KilledRun(uint32_t point)> &run,
                    const std::function<void(const std::string &used)> &expectInUse) {
    int undone = 0, finished = 0;
    // The bound only ends a loop whose runs report a kill at every point.
    for (uint32_t point = 1; point < 400; ++point) {
        SCOPED_TRACE("kill point " + std::to_string(point));
        const KilledRun result = run(point);
        if (!result.killed) {
            EXPECT_EQ(result.reply, reply);
            EXPECT_EQ(result.state, states.after);
            expectInUse(states.usedAfter);
            // A first unkilled run at point 8 means 7 kill points.
            std::printf("%s: %u kill points, %d undone, %d finished\n", name.c_str(), point - 1, undone, finished);
            return int(point - 1);
        }
        if (result.state == states.before) {
            ++undone;
            expectInUse(states.usedBefore);
        } else {
            ++finished;
            EXPECT_EQ(result.state, states.after) << "before:\n" << states.before;
            expectInUse(states.usedAfter);
        }
        // HasFailure covers the whole test, so an earlier failure also ends the loop here.
        if (::testing::Test::HasFailure()) return -1;
    }
    ADD_FAILURE() << "the update never completed";
    return -1;
}

} // namespace zptest
