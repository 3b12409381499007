// Processes of a benchmark that start their measurement together, and how a process times its part.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "bench/bench.h"

namespace zpbench {

// The vector is taken by value, so sorting leaves the caller's order alone. With an even count the
// upper of the two middle values is returned, not their mean: {1, 2, 3, 4} gives index 2, which is
// 3.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Wall and processor medians are taken apart, so the two numbers returned may come from different
// runs.
Rate Median(const std::vector<Rate> &rates) {
    std::vector<double> wall, processor;
    for (const Rate &r : rates) {
        wall.push_back(r.wall);
        processor.push_back(r.processor);
    }
    return Rate{Median(wall), Median(processor)};
}

namespace {

double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

// An operation that returns false drops the whole timing. The processor rate counts the calling
// thread's time alone, so work that an operation hands to other threads shows only in the wall
// rate.
Rate TimeOperations(long operations, const std::function<bool()> &operation) {
    const double wall = Seconds(CLOCK_MONOTONIC), processor = Seconds(CLOCK_THREAD_CPUTIME_ID);
    for (long i = 0; i < operations; ++i)
        if (!operation()) return Rate{};
    return Rate{double(operations) / (Seconds(CLOCK_MONOTONIC) - wall),
                double(operations) / (Seconds(CLOCK_THREAD_CPUTIME_ID) - processor)};
}

Rate RunTogether(long processes, const std::function<bool()> &setUp, const std::function<Rate()> &measure) {
    // ready: each process says it is set; go: its end starts them all; results: their rates;
    // release: its end lets them end.
    int ready[2], go[2], results[2], release[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results) != 0 || pipe(release) != 0) return Rate{};
    std::vector<pid_t> children;
    for (long p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child < 0) break;
        if (child > 0) {
            children.push_back(child);
            continue;
        }
        // The child must drop its own copy of go[1], since its read of go ends only when no
        // process holds that end open.
        for (int end : {ready[0], go[1], results[0], release[1]}) close(end);
        Rate rate;
        char byte = 1;
        if (setUp() && write(ready[1], &byte, 1) == 1 && read(go[0], &byte, 1) == 0) rate = measure();
        if (write(results[1], &rate, sizeof rate) != sizeof rate) rate = Rate{};
        while (read(release[0], &byte, 1) > 0) {
        }
        std::exit(rate.wall > 0 ? 0 : 1); // a normal exit, which the host ends as such
    }
    for (int end : {ready[1], go[0], results[1], release[0]}) close(end);
    bool ok = children.size() == size_t(processes);
    for (size_t k = 0; ok && k < children.size(); ++k) {
        char byte = 0;
        ok = read(ready[0], &byte, 1) == 1;
    }
    // One close gives every waiting child end-of-file at once, where a byte for each would start
    // them one after another.
    close(go[1]);
    Rate sum;
    for (size_t k = 0; ok && k < children.size(); ++k) {
        Rate rate;
        ok = read(results[0], &rate, sizeof rate) == sizeof rate && rate.wall > 0;
        sum.wall += rate.wall;
        sum.processor += rate.processor;
    }
    // The children stay alive until here, so none of them does its exit work while another still
    // measures.
    close(release[1]);
    for (pid_t child : children) {
        if (!ok) kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(ready[0]);
    close(results[0]);
    return ok ? sum : Rate{};
}

} // namespace zpbench
