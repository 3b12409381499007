// zpbench host: nanoseconds per operation of the host's hot paths, one line per path.
//
//   zpbench host [--iterations N]
//
// Runs on the instance named by ZORP_INSTANCE; when that is not set, on a fresh instance of its
// own, so that a user's instance is never disturbed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bench/bench.h"
#include "zphost.h"

namespace {

int HostBench(const std::vector<std::string> &options) {
    if (!getenv("ZORP_INSTANCE")) setenv("ZORP_INSTANCE", ("bench-" + std::to_string(getpid())).c_str(), 1);
    const long n = zpbench::Option(options, "--iterations", 200000);
    if (uint16_t rc = ZpHostAttach()) {
        std::fprintf(stderr, "zpbench host: cannot attach to instance %s (%u)\n", getenv("ZORP_INSTANCE"), rc);
        return 1;
    }
    bool ok = true;

    ZpSelector held = 0;
    if (DosAllocSeg(4096, &held, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE) != 0) return 1;
    ok &= zpbench::Measure("host", "DosGetSeg (already held)", n, [&] { return DosGetSeg(held); });

    ok &= zpbench::Measure("host", "DosAllocSeg+DosFreeSeg", n, [] {
        ZpSelector s = 0;
        if (uint16_t rc = DosAllocSeg(4096, &s, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE)) return rc;
        return DosFreeSeg(s);
    });

    zpbench::AttachedChild recipient;
    if (recipient.Start()) {
        ok &= zpbench::Measure("host", "DosGiveSeg", n, [&] {
            ZpSelector given = 0;
            return DosGiveSeg(held, recipient.hostPid, &given);
        });
    } else {
        std::printf("host %-28s skipped: no second process\n", "DosGiveSeg");
        ok = false;
    }

    // Both semaphores live in shared memory, as the library's do.
    auto *fsram = static_cast<ZpFSRamSem *>(ZpFarToPointer(ZP_MAKEFAR(held, 0)));
    auto *ram = static_cast<uint32_t *>(ZpFarToPointer(ZP_MAKEFAR(held, 512)));
    std::memset(fsram, 0, sizeof *fsram);
    fsram->size = sizeof *fsram;
    *ram = 0;
    ok &= zpbench::Measure("host", "DosFSRamSemRequest+Clear", n, [&] {
        if (uint16_t rc = DosFSRamSemRequest(fsram, -1)) return rc;
        return DosFSRamSemClear(fsram);
    });
    ok &= zpbench::Measure("host", "DosSemSet+DosSemClear", n, [&] {
        if (uint16_t rc = DosSemSet(ram)) return rc;
        return DosSemClear(ram);
    });

    uint16_t queue = 0;
    std::string queueName = "\\QUEUES\\ZPBENCH" + std::to_string(getpid());
    if (DosCreateQueue(&queue, ZP_QUE_FIFO, queueName.c_str()) == 0) {
        ok &= zpbench::Measure("host", "DosWriteQueue+DosReadQueue", n, [&] {
            if (uint16_t rc = DosWriteQueue(queue, 7, 0, 0, 0)) return rc;
            ZpQueueResult result{};
            uint16_t length = 0;
            ZpFarPtr buffer = 0;
            uint8_t priority = 0;
            return DosReadQueue(queue, &result, &length, &buffer, 0, 1, &priority, 0);
        });
        DosCloseQueue(queue);
    } else {
        std::printf("host %-28s skipped: cannot create a queue\n", "DosWriteQueue+DosReadQueue");
        ok = false;
    }

    // How registries reach a module: by its upper-cased name, already mapped.
    ok &= zpbench::Measure("host", "DosGetModHandle (loaded)", n / 10, [] {
        uint16_t module = 0;
        return DosGetModHandle("ZPHOST", &module);
    });

    DosFreeSeg(held);
    return ok ? 0 : 1;
}

const char Usage[] =
    "usage: zpbench host [options]\n"
    "  --iterations N   calls of each host service timed (default 200000)\n"
    "  --help           this text\n";

ZP_BENCH_MODE("host", Usage, {{"--iterations", true}}, HostBench);

} // namespace
