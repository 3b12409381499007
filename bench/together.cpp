// Processes of a benchmark that start their measurement together.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "bench/bench.h"

namespace zpbench {

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<double> RunTogether(long processes, const std::function<bool()> &setUp,
                                const std::function<double()> &measure) {
    // ready: each process says it is set; go: its end starts them all; results: their figures;
    // release: its end lets them end.
    int ready[2], go[2], results[2], release[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results) != 0 || pipe(release) != 0) return {};
    std::vector<pid_t> children;
    for (long p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child < 0) break;
        if (child > 0) {
            children.push_back(child);
            continue;
        }
        for (int end : {ready[0], go[1], results[0], release[1]}) close(end);
        double figure = -1;
        char byte = 1;
        if (setUp() && write(ready[1], &byte, 1) == 1 && read(go[0], &byte, 1) == 0) figure = measure();
        if (write(results[1], &figure, sizeof figure) != sizeof figure) figure = -1;
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(figure >= 0 ? 0 : 1);
    }
    for (int end : {ready[1], go[0], results[1], release[0]}) close(end);
    bool ok = children.size() == size_t(processes);
    for (size_t k = 0; ok && k < children.size(); ++k) {
        char byte = 0;
        ok = read(ready[0], &byte, 1) == 1;
    }
    close(go[1]);
    std::vector<double> figures;
    for (size_t k = 0; ok && k < children.size(); ++k) {
        double figure = -1;
        ok = read(results[0], &figure, sizeof figure) == sizeof figure && figure >= 0;
        figures.push_back(figure);
    }
    close(release[1]);
    for (pid_t child : children) {
        if (!ok) kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(ready[0]);
    close(results[0]);
    return ok ? figures : std::vector<double>{};
}

} // namespace zpbench
