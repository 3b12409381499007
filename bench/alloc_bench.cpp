// zpbench alloc: DosAllocSeg + DosFreeSeg of one 4 KiB segment, by one process and by several at
// once, in one instance.
//
//   zpbench alloc [--processes N] [--iterations M] [--runs R]
//
// Each run forks the processes, lets them attach and start together; each times its M pairs.  The
// lines give the medians over the runs of the pairs per second of one process and of N at once,
// by the wall clock and by processor time, and the ratio of N to one.  Runs on the instance named
// by ZORP_INSTANCE; when that is not set, on a fresh instance of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "zphost.h"

namespace {

zpbench::Rate RunOnce(long processes, long iterations) {
    return zpbench::RunTogether(
        processes, [] { return ZpHostAttach() == 0; },
        [iterations] {
            return zpbench::TimeOperations(iterations, [] {
                ZpSelector s = 0;
                return DosAllocSeg(4096, &s, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE) == 0 && DosFreeSeg(s) == 0;
            });
        });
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
    std::vector<zpbench::Rate> one, many;
    for (long r = 0; r < runs; ++r) { // alternating, so that drift of the machine hits both alike
        one.push_back(RunOnce(1, iterations));
        many.push_back(RunOnce(processes, iterations));
        if (one.back().wall <= 0 || many.back().wall <= 0) {
            std::printf("alloc DosAllocSeg+DosFreeSeg failed\n");
            return 1;
        }
    }
    const zpbench::Rate a = zpbench::Median(one), b = zpbench::Median(many);
    std::printf("alloc DosAllocSeg+DosFreeSeg, 1 process: %.0f ns/pair (%.0f ns of processor time)\n", 1e9 / a.wall,
                1e9 / a.processor);
    std::printf(
        "alloc DosAllocSeg+DosFreeSeg, %ld processes at once: %.0f pairs/s, %.2fx one process "
        "(by processor time %.2fx)  (medians of %ld runs)\n",
        processes, b.wall, b.wall / a.wall, b.processor / a.processor, runs);
    return 0;
}

const char Usage[] =
    "usage: zpbench alloc [options]\n"
    "  --processes N    processes that allocate at once (default 4)\n"
    "  --iterations M   allocations and frees per process and run (default 200000)\n"
    "  --runs R         alternating runs, medians reported (default 5)\n"
    "  --help           this text\n";

ZP_BENCH_MODE("alloc", Usage, {{"--processes", true}, {"--iterations", true}, {"--runs", true}}, AllocBench);

} // namespace
