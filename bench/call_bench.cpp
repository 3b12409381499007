// zpbench call: the cost of ZPFUNCTIONCALL, by module and by address, beside a round trip through
// a Unix socket, in one process and in several processes calling at once.
//
//   zpbench call [--processes N] [--calls M] [--runs R]
//
// Runs on a private instance with a zorpd of its own.  A function of the module ZPBENCHCALL
// (benchmodules/ beside the programs' directory) is registered by module, and each calling
// process registers a function of its own by address.  Every calling process is forked, attached,
// registered and warmed up before the start; it times M calls (default 5,000,000; M / 200 round
// trips through the socket, 20 M direct calls), reports, and ends only once every process has
// reported (the end of one would change the registry under the others).  The shapes
// take turns R times (default 5); the medians are printed, with the ratios of the targets: the
// call by module against the call by address, and the call rate of N processes at once against
// that of one, beside the same ratio for a direct call of a function (what the machine itself
// allows at the moment).  Each figure is given by the wall clock and by the processor time of the
// calling processes, which a machine busy with other work inflates far less.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "zorpapi.h"

namespace {

const char ByModule[] = "ZPBENCH_BY_MODULE";
const char ByAddress[] = "ZPBENCH_BY_ADDRESS";

uint16_t OwnFunction(const char *, uint16_t arg1, void *, void *, void *) { return static_cast<uint16_t>(arg1 + 1); }

// Direct: the function called through a pointer, no library; how far the machine itself lets
// processes scale at the moment (other work on it included).
enum class Shape { Module, Address, Socket, Direct };

std::string BinaryDirectory() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string exe = n > 0 ? std::string(path, size_t(n)) : std::string("./zpbench");
    return exe.substr(0, exe.rfind('/'));
}

// `calls` operations of one shape in this process, after a warm-up (the address resolved, the
// peer scheduled).
zpbench::Rate TimeCalls(Shape shape, long calls, int socket) {
    char byte = 0;
    uint16_t result = 0;
    auto one = [&]() -> bool {
        switch (shape) {
        case Shape::Module:
            return ZPFUNCTIONCALL(ByModule, 1, nullptr, &result, nullptr, nullptr) == 0;
        case Shape::Address:
            return ZPFUNCTIONCALL(ByAddress, 1, nullptr, &result, nullptr, nullptr) == 0;
        case Shape::Socket:
            return write(socket, &byte, 1) == 1 && read(socket, &byte, 1) == 1;
        case Shape::Direct: {
            ZpFunctionProc *volatile direct = &OwnFunction;
            return direct(ByAddress, 1, nullptr, nullptr, nullptr) == 2;
        }
        }
        return false;
    };
    if (zpbench::TimeOperations(1000, one).wall <= 0) return zpbench::Rate{};
    return zpbench::TimeOperations(calls, one);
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

// Calls per second of `processes` processes of one shape at once.
zpbench::Rate RunShape(Shape shape, long processes, long calls) {
    int pair[2] = {-1, -1};
    // The echo of a calling process ends with it: its socket's other end closes.
    return zpbench::RunTogether(
        processes,
        [&] {
            if (shape == Shape::Socket) return socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0 && StartEcho(pair) > 0;
            if (shape == Shape::Address)
                return ZPFUNCTIONREGISTER(ByAddress, nullptr, reinterpret_cast<const void *>(&OwnFunction),
                                          RegisterByAddress) == 0;
            return true;
        },
        [&] { return TimeCalls(shape, calls, pair[0]); });
}

int CallBench(const std::vector<std::string> &options) {
    const long processes = zpbench::Option(options, "--processes", 4);
    const long calls = zpbench::Option(options, "--calls", 5000000);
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
        const int log = open(zpbench::DaemonLogPath("call").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) dup2(log, 2);
        execl((BinaryDirectory() + "/zorpd").c_str(), "zorpd", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    for (char c; line.rfind("ready", 0) != 0 && read(out[0], &c, 1) == 1;) line = c == '\n' ? std::string() : line + c;
    if (daemon < 0 || line.rfind("ready", 0) != 0) {
        std::fprintf(stderr, "call: zorpd did not start\n");
        if (daemon > 0) kill(daemon, SIGTERM);
        return 1;
    }
    int status = 1;
    if (uint16_t rc = ZPFUNCTIONREGISTER(ByModule, "ZPBENCHCALL", "CountCall", RegisterByModule)) {
        std::fprintf(stderr, "call: registering the function by module failed (%u)\n", rc);
    } else {
        std::vector<zpbench::Rate> module, address, socket, direct, moduleMany, addressMany, directMany;
        bool ok = true;
        for (long run = 0; ok && run < runs; ++run) {
            module.push_back(RunShape(Shape::Module, 1, calls));
            address.push_back(RunShape(Shape::Address, 1, calls));
            socket.push_back(RunShape(Shape::Socket, 1, calls / 200 + 1));
            direct.push_back(RunShape(Shape::Direct, 1, calls * 20));
            moduleMany.push_back(RunShape(Shape::Module, processes, calls));
            addressMany.push_back(RunShape(Shape::Address, processes, calls));
            directMany.push_back(RunShape(Shape::Direct, processes, calls * 20));
            for (const auto *v : {&module, &address, &socket, &direct, &moduleMany, &addressMany, &directMany})
                ok = ok && v->back().wall > 0;
        }
        if (!ok) {
            std::printf("call: a calling process failed\n");
        } else {
            const zpbench::Rate m = zpbench::Median(module), a = zpbench::Median(address), s = zpbench::Median(socket);
            const zpbench::Rate mm = zpbench::Median(moduleMany), am = zpbench::Median(addressMany);
            std::printf(
                "call by module:  %8.1f ns/call (%.1f ns of processor time), %.2fx a call by address "
                "(%.2fx by processor time)\n",
                1e9 / m.wall, 1e9 / m.processor, a.wall / m.wall, a.processor / m.processor);
            std::printf("call by address: %8.1f ns/call (%.1f ns of processor time)\n", 1e9 / a.wall,
                        1e9 / a.processor);
            std::printf("unix socket round trip: %8.1f ns (%.1f ns of processor time), %.1fx a call by module\n",
                        1e9 / s.wall, 1e9 / s.processor, m.wall / s.wall);
            const zpbench::Rate d = zpbench::Median(direct), dm = zpbench::Median(directMany);
            std::printf(
                "%ld processes at once: by module %.0f calls/s, %.2fx one process (by processor time %.2fx); "
                "by address %.0f calls/s, %.2fx one process (by processor time %.2fx); a direct call of a "
                "function, no library: %.2fx one process (by processor time %.2fx)  (medians of %ld runs)\n",
                processes, mm.wall, mm.wall / m.wall, mm.processor / m.processor, am.wall, am.wall / a.wall,
                am.processor / a.processor, dm.wall / d.wall, dm.processor / d.processor, runs);
            status = 0;
        }
    }
    std::fflush(stdout);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    close(out[0]);
    return status;
}

const char Usage[] =
    "usage: zpbench call [options]\n"
    "  --processes N   processes that call at once (default 4)\n"
    "  --calls M       calls per process and run (default 5000000)\n"
    "  --runs R        alternating runs, medians reported (default 5)\n"
    "  --help          this text\n";

ZP_BENCH_MODE("call", Usage, {{"--processes", true}, {"--calls", true}, {"--runs", true}}, CallBench);

} // namespace
