// zpbench host: nanoseconds per operation of the host's hot paths, one line per path.
//
//   zpbench host [--iterations N]
//
// Runs on the instance named by ZORP_INSTANCE; when that is not set, on a fresh instance of its
// own, so that a user's instance is never disturbed.
#include <sys/wait.h>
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

// Runs `operation` `iterations` times; prints and returns false when one call fails.
bool Measure(const char *path, long iterations, const std::function<uint16_t()> &operation) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
        if (uint16_t rc = operation()) {
            std::printf("host %-28s failed with %u at iteration %ld\n", path, rc, i);
            return false;
        }
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf("host %-28s %10.1f ns/op  (%ld ops)\n", path, ns / double(iterations), iterations);
    std::fflush(stdout);
    return true;
}

// A second attached process to give segments to: a child that attaches and waits for the end of
// its input pipe.
struct Recipient {
    pid_t linuxPid = -1;
    int hold = -1;
    uint16_t hostPid = 0;

    bool Start() {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0) return false;
        if (pipe(fromChild) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return false;
        }
        linuxPid = fork();
        if (linuxPid == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            ZpPidInfo info{};
            uint16_t pid = DosGetPID(&info) == 0 ? info.pid : 0;
            if (write(fromChild[1], &pid, sizeof pid) != sizeof pid) _exit(1);
            char byte;
            while (read(toChild[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        hold = toChild[1];
        bool ok = linuxPid > 0 && read(fromChild[0], &hostPid, sizeof hostPid) == sizeof hostPid && hostPid != 0;
        close(fromChild[0]);
        return ok;
    }

    ~Recipient() {
        if (hold >= 0) close(hold);
        if (linuxPid > 0) waitpid(linuxPid, nullptr, 0);
    }
};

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
    ok &= Measure("DosGetSeg (already held)", n, [&] { return DosGetSeg(held); });

    ok &= Measure("DosAllocSeg+DosFreeSeg", n, [] {
        ZpSelector s = 0;
        if (uint16_t rc = DosAllocSeg(4096, &s, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE)) return rc;
        return DosFreeSeg(s);
    });

    Recipient recipient;
    if (recipient.Start()) {
        ok &= Measure("DosGiveSeg", n, [&] {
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
    ok &= Measure("DosFSRamSemRequest+Clear", n, [&] {
        if (uint16_t rc = DosFSRamSemRequest(fsram, -1)) return rc;
        return DosFSRamSemClear(fsram);
    });
    ok &= Measure("DosSemSet+DosSemClear", n, [&] {
        if (uint16_t rc = DosSemSet(ram)) return rc;
        return DosSemClear(ram);
    });

    uint16_t queue = 0;
    std::string queueName = "\\QUEUES\\ZPBENCH" + std::to_string(getpid());
    if (DosCreateQueue(&queue, ZP_QUE_FIFO, queueName.c_str()) == 0) {
        ok &= Measure("DosWriteQueue+DosReadQueue", n, [&] {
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
    ok &= Measure("DosGetModHandle (loaded)", n / 10, [] {
        uint16_t module = 0;
        return DosGetModHandle("ZPHOST", &module);
    });

    DosFreeSeg(held);
    return ok ? 0 : 1;
}

ZP_BENCH_MODE("host", HostBench);

} // namespace
