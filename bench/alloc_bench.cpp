// zpbench alloc: DosAllocSeg + DosFreeSeg of one 4 KiB segment, by one process and by several at
// once, in one instance.
//
//   zpbench alloc [--processes N] [--iterations M] [--runs R]
//
// Each run forks the processes, lets them attach and start together; each times its M pairs.  The
// line gives the medians over the runs of the nanoseconds per pair in each process and of the
// pairs per second of all of them, for one process and for N, and the ratio of the rates.  Runs
// on the instance named by ZORP_INSTANCE; when that is not set, on a fresh instance of its own.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "zphost.h"

namespace {

// Pairs per second of `processes` processes at once (the sum of their rates); 0 on a failure.
double RunOnce(long processes, long iterations) {
    const std::vector<double> rates = zpbench::RunTogether(
        processes, [] { return ZpHostAttach() == 0; },
        [iterations] {
            const auto start = std::chrono::steady_clock::now();
            for (long i = 0; i < iterations; ++i) {
                ZpSelector s = 0;
                if (DosAllocSeg(4096, &s, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE) != 0 || DosFreeSeg(s) != 0) return -1.0;
            }
            return double(iterations) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    return std::accumulate(rates.begin(), rates.end(), 0.0);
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
        if (one.back() <= 0 || many.back() <= 0) {
            std::printf("alloc DosAllocSeg+DosFreeSeg failed\n");
            return 1;
        }
    }
    const double rateOne = zpbench::Median(one), rateMany = zpbench::Median(many);
    std::printf("alloc DosAllocSeg+DosFreeSeg 1 process: %8.1f ns/pair %10.0f pairs/s | %ld processes: %8.1f ns/pair "
                "in each %10.0f pairs/s | rate ratio %.2f  (median of %ld runs)\n",
                1e9 / rateOne, rateOne, processes, 1e9 * double(processes) / rateMany, rateMany, rateMany / rateOne, runs);
    return 0;
}

ZP_BENCH_MODE("alloc", AllocBench);

} // namespace
