// zpbench call: the cost of ZPFUNCTIONCALL, by module and by address, beside a round trip through
// a Unix socket, in one process and in several processes calling at once.
//
//   zpbench call [--processes N] [--calls M] [--runs R]
//
// Runs on a private instance with a zorpd of its own.  A function of the module ZPBENCHCALL
// (benchmodules/ beside the programs' directory) is registered by module, and each calling
// process registers a function of its own by address.  Every calling process is forked, attached,
// registered and warmed up before the start; it times M calls, reports, and ends only once every
// process has reported (the end of one would change the registry under the others).  The shapes
// take turns R times (default 5); the medians are printed, with the ratios of the targets: the
// call by module against the call by address, and the call rate of N processes at once against
// that of one.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "zorpapi.h"

namespace {

using Clock = std::chrono::steady_clock;

const char ByModule[] = "ZPBENCH_BY_MODULE";
const char ByAddress[] = "ZPBENCH_BY_ADDRESS";

uint16_t OwnFunction(const char *, uint16_t arg1, void *, void *, void *) { return static_cast<uint16_t>(arg1 + 1); }

enum class Shape { Module, Address, Socket };

std::string BinaryDirectory() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string exe = n > 0 ? std::string(path, size_t(n)) : std::string("./zpbench");
    return exe.substr(0, exe.rfind('/'));
}

// Nanoseconds per operation of `calls` operations of one shape in this process; negative on a
// failure.
double TimeCalls(Shape shape, long calls, int socket) {
    char byte = 0;
    uint16_t result = 0;
    auto one = [&]() -> bool {
        switch (shape) {
        case Shape::Module: return ZPFUNCTIONCALL(ByModule, 1, nullptr, &result, nullptr, nullptr) == 0;
        case Shape::Address: return ZPFUNCTIONCALL(ByAddress, 1, nullptr, &result, nullptr, nullptr) == 0;
        case Shape::Socket: return write(socket, &byte, 1) == 1 && read(socket, &byte, 1) == 1;
        }
        return false;
    };
    for (long i = 0; i < 1000; ++i) // warm: the address resolved, the peer scheduled
        if (!one()) return -1;
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i)
        if (!one()) return -1;
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(calls);
}

// A forked process that answers every byte on pair[1] until pair[0] closes; the caller keeps pair[0].
pid_t StartEcho(const int pair[2]) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        char byte;
        while (read(pair[1], &byte, 1) == 1 && write(pair[1], &byte, 1) == 1) {
        }
        _exit(0);
    }
    close(pair[1]);
    return pid;
}

// Calls per second of `processes` processes of one shape at once (the sum of their rates), or 0
// when one failed.
double RunShape(Shape shape, long processes, long calls) {
    int pair[2] = {-1, -1};
    const std::vector<double> rates = zpbench::RunTogether(
        processes,
        [&] {
            if (shape == Shape::Socket) return socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0 && StartEcho(pair) > 0;
            if (shape == Shape::Address)
                return ZPFUNCTIONREGISTER(ByAddress, nullptr, reinterpret_cast<const void *>(&OwnFunction), RegisterByAddress) == 0;
            return true;
        },
        [&] {
            const double ns = TimeCalls(shape, calls, pair[0]);
            return ns > 0 ? 1e9 / ns : -1.0;
        });
    // The echo of a calling process ends with it: its socket's other end closes.
    return std::accumulate(rates.begin(), rates.end(), 0.0);
}

int CallBench(const std::vector<std::string> &options) {
    const long processes = zpbench::Option(options, "--processes", 4);
    const long calls = zpbench::Option(options, "--calls", 1000000);
    const long runs = zpbench::Option(options, "--runs", 5);
    if (processes < 1 || calls < 1 || runs < 1) {
        std::fprintf(stderr, "call: --processes, --calls and --runs must be at least 1\n");
        return 2;
    }
    const std::string instance = "zpbench-call-" + std::to_string(getpid());
    setenv("ZORP_INSTANCE", instance.c_str(), 1);
    setenv("ZORP_LIBPATH", (BinaryDirectory() + "/../benchmodules").c_str(), 1);

    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t daemon = fork();
    if (daemon == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl((BinaryDirectory() + "/zorpd").c_str(), "zorpd", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    for (char c; line.rfind("ready", 0) != 0 && read(out[0], &c, 1) == 1;)
        line = c == '\n' ? std::string() : line + c;
    if (daemon < 0 || line.rfind("ready", 0) != 0) {
        std::fprintf(stderr, "call: zorpd did not start\n");
        if (daemon > 0) kill(daemon, SIGTERM);
        return 1;
    }
    int status = 1;
    if (uint16_t rc = ZPFUNCTIONREGISTER(ByModule, "ZPBENCHCALL", "CountCall", RegisterByModule)) {
        std::fprintf(stderr, "call: registering the function by module failed (%u)\n", rc);
    } else {
        std::vector<double> module, address, socket, moduleMany, addressMany;
        bool ok = true;
        for (long run = 0; ok && run < runs; ++run) {
            module.push_back(RunShape(Shape::Module, 1, calls));
            address.push_back(RunShape(Shape::Address, 1, calls));
            socket.push_back(RunShape(Shape::Socket, 1, calls / 20 + 1));
            moduleMany.push_back(RunShape(Shape::Module, processes, calls));
            addressMany.push_back(RunShape(Shape::Address, processes, calls));
            for (const auto *v : {&module, &address, &socket, &moduleMany, &addressMany}) ok = ok && v->back() > 0;
        }
        if (!ok) {
            std::printf("call: a calling process failed\n");
        } else {
            const double m = zpbench::Median(module), a = zpbench::Median(address), s = zpbench::Median(socket);
            const double mm = zpbench::Median(moduleMany), am = zpbench::Median(addressMany);
            std::printf("call by module:  %8.1f ns/call  (%.2fx a call by address)\n", 1e9 / m, a / m);
            std::printf("call by address: %8.1f ns/call\n", 1e9 / a);
            std::printf("unix socket round trip: %8.1f ns  (%.1fx a call by module)\n", 1e9 / s, m / s);
            std::printf("%ld processes at once: by module %.0f calls/s (%.2fx one process), by address %.0f calls/s "
                        "(%.2fx one process)  (medians of %ld runs)\n",
                        processes, mm, mm / m, am, am / a, runs);
            status = 0;
        }
    }
    std::fflush(stdout);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    close(out[0]);
    return status;
}

ZP_BENCH_MODE("call", CallBench);

} // namespace
