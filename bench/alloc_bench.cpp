// zpbench alloc: DosAllocSeg + DosFreeSeg of one 4 KiB segment, by one process and by several at
// once, in one instance.
//
//   zpbench alloc [--processes N] [--iterations M] [--runs R]
//
// Each run forks the processes, lets them attach, starts them together and times until the last
// one is done; the line gives the median over the runs of the nanoseconds per pair in each process
// and of the pairs per second of all of them, for one process and for N, and the ratio of the rates.
// Runs on the instance named by ZORP_INSTANCE; when that is not set, on a fresh instance of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "zphost.h"

namespace {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Pairs per second of `processes` processes doing `iterations` pairs each at once; 0 on a failure.
double RunOnce(long processes, long iterations) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return 0;
    std::vector<pid_t> children;
    for (long p = 0; p < processes; ++p) {
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            close(go[1]);
            char byte = ZpHostAttach() == 0 ? 1 : 0;
            if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 0) _exit(1); // waits for the end of `go`
            for (long i = 0; i < iterations; ++i) {
                ZpSelector s = 0;
                if (DosAllocSeg(4096, &s, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE) != 0 || DosFreeSeg(s) != 0) _exit(2);
            }
            _exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    close(ready[1]);
    close(go[0]);
    bool ok = children.size() == size_t(processes);
    for (size_t k = 0; k < children.size(); ++k) {
        char byte = 0;
        ok &= read(ready[0], &byte, 1) == 1 && byte == 1;
    }
    auto start = std::chrono::steady_clock::now();
    close(go[1]); // every child's read ends at once
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(ready[0]);
    return ok ? double(processes * iterations) / seconds : 0;
}

int AllocBench(const std::vector<std::string> &options) {
    if (!getenv("ZORP_INSTANCE")) setenv("ZORP_INSTANCE", ("bench-" + std::to_string(getpid())).c_str(), 1);
    const long processes = zpbench::Option(options, "--processes", 4);
    const long iterations = zpbench::Option(options, "--iterations", 200000);
    const long runs = zpbench::Option(options, "--runs", 5);
    if (processes < 1 || iterations < 1 || runs < 1) {
        std::fprintf(stderr, "zpbench alloc: --processes, --iterations and --runs must be at least 1\n");
        return 2;
    }
    // The parent stays attached, so that the instance lives across the runs.
    if (uint16_t rc = ZpHostAttach()) {
        std::fprintf(stderr, "zpbench alloc: cannot attach to instance %s (%u)\n", getenv("ZORP_INSTANCE"), rc);
        return 1;
    }
    std::vector<double> one, many;
    for (long r = 0; r < runs; ++r) { // alternating, so that drift of the machine hits both alike
        one.push_back(RunOnce(1, iterations));
        many.push_back(RunOnce(processes, iterations));
    }
    if (std::count(one.begin(), one.end(), 0.0) || std::count(many.begin(), many.end(), 0.0)) {
        std::printf("alloc DosAllocSeg+DosFreeSeg failed\n");
        return 1;
    }
    const double rateOne = Median(one), rateMany = Median(many);
    std::printf("alloc DosAllocSeg+DosFreeSeg 1 process: %8.1f ns/pair %10.0f pairs/s | %ld processes: %8.1f ns/pair "
                "in each %10.0f pairs/s | rate ratio %.2f  (median of %ld runs)\n",
                1e9 / rateOne, rateOne, processes, 1e9 * double(processes) / rateMany, rateMany, rateMany / rateOne, runs);
    return 0;
}

ZP_BENCH_MODE("alloc", AllocBench);

} // namespace
