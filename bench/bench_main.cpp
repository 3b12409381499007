// zpbench's entry: runs one mode, or every mode with "all".
#include "bench/bench.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>

#include "zphost.h"

namespace zpbench {

// Gathers the program's modes in one table keyed by name and runs the one the command line asks
// for. Each ZP_BENCH_MODE defines a static Registrar whose constructor adds its entry before main
// starts; the table is a local static so that it exists whichever source file is initialised
// first. main then looks up the name, checks the options against the mode's own list and returns
// its status. The helpers between are shared by the modes: option lookup, the log path, the timing
// loop and a second attached process.
static std::map<std::string, ModeSpec> &Modes() {
    static std::map<std::string, ModeSpec> modes;
    return modes;
}

Registrar::Registrar(const char *name, ModeSpec entry) { Modes()[name] = std::move(entry); }

// The search stops one short of the end so that a value always follows the name. The first
// occurrence wins, and a value that is not a number gives 0, not the fallback.
long Option(const std::vector<std::string> &options, const char *name, long fallback) {
    for (size_t i = 0; i + 1 < options.size(); ++i)
        if (options[i] == name) return std::strtol(options[i + 1].c_str(), nullptr, 10);
    return fallback;
}

bool Flag(const std::vector<std::string> &options, const char *name) {
    return std::find(options.begin(), options.end(), name) != options.end();
}

std::string DaemonLogPath(const char *mode) {
    static std::set<std::string> named;
    const char *directory = std::getenv("TMPDIR");
    const std::string path = std::string(directory && *directory ? directory : "/tmp") + "/zpbench-" + mode + "-" +
                             std::to_string(getpid()) + ".log";
    // insert reports true only for a path not yet in the set, so repeated calls in one process
    // print the line once.
    if (named.insert(path).second) std::fprintf(stderr, "zpbench %s: zorpd logs to %s\n", mode, path.c_str());
    return path;
}

// The first option that the mode does not take, or a value missing at the end: "" when all are
// well formed.
static std::string Refused(const ModeSpec &entry, const std::vector<std::string> &options) {
    for (size_t i = 0; i < options.size(); ++i) {
        const auto known = std::find_if(entry.options.begin(), entry.options.end(),
                                        [&](const OptionSpec &o) { return options[i] == o.name; });
        if (known == entry.options.end()) return "unknown option '" + options[i] + "'";
        // The increment also steps over the value, so it is not checked as an option itself. With
        // "--runs" alone, i goes from 0 to 1, equals the size and is refused; with "--runs 3" the
        // loop resumes after the 3.
        if (known->takesValue && ++i == options.size()) return std::string(known->name) + " needs a value";
    }
    return "";
}
bool Measure(const char *mode, const char *path, long iterations, const std::function<uint16_t()> &operation) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
        if (uint16_t rc = operation()) {
            std::printf("%s %-30s failed with %u at iteration %ld\n", mode, path, rc, i);
            return false;
        }
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %-30s %10.1f ns/op  (%ld ops)\n", mode, path, ns / double(iterations), iterations);
    std::fflush(stdout);
    return true;
}

// Uses two pipes: the child sends its host pid on one, with 0 for failure, and blocks on the other
// until the parent closes its end.
bool AttachedChild::Start(const std::function<bool()> &prepare) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0) return false;
    if (pipe(fromChild) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    linuxPid = fork();
    if (linuxPid == 0) {
        // While the child held this write end itself, its read below would never see end of file.
        close(toChild[1]);
        close(fromChild[0]);
        ZpPidInfo info{};
        uint16_t pid = DosGetPID(&info) == 0 && (!prepare || prepare()) ? info.pid : 0;
        if (write(fromChild[1], &pid, sizeof pid) != sizeof pid) _exit(1);
        char byte;
        while (read(toChild[0], &byte, 1) > 0) {
        }
        // _exit leaves out the exit handlers and the stdio buffers copied from the parent, whose
        // text would otherwise be printed twice.
        _exit(0);
    }
    close(toChild[0]);
    // With the parent's copy closed, the read below returns 0 instead of blocking if the child
    // dies before it writes.
    close(fromChild[1]);
    hold = toChild[1];
    bool ok = linuxPid > 0 && read(fromChild[0], &hostPid, sizeof hostPid) == sizeof hostPid && hostPid != 0;
    close(fromChild[0]);
    return ok;
}

AttachedChild::~AttachedChild() {
    // Closing comes first because it is what ends the child; waiting before it would block for
    // ever.
    if (hold >= 0) close(hold);
    if (linuxPid > 0) waitpid(linuxPid, nullptr, 0);
}

} // namespace zpbench

int main(int argc, char **argv) {
    auto &modes = zpbench::Modes();
    if (argc < 2 || (std::string(argv[1]) != "all" && !modes.count(argv[1]))) {
        std::fprintf(stderr, "usage: zpbench all | zpbench <mode> [--option value ...]\nmodes:");
        for (auto &[name, mode] : modes) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    const std::vector<std::string> options(argv + 2, argv + argc);
    const std::string name = argv[1];
    if (name == "all") {
        if (!options.empty()) {
            std::fprintf(stderr, "zpbench all takes no options (each mode runs with its defaults)\n");
            return 2;
        }
        int status = 0;
        // A failing mode does not stop the rest, and the statuses are combined bit by bit: 1 and 2
        // give 3.
        for (auto &[each, entry] : modes) status |= entry.run(options);
        return status;
    }
    const zpbench::ModeSpec &entry = modes[name];
    // Tested before Refused, which would reject --help for a mode that does not list it.
    if (zpbench::Flag(options, "--help")) {
        std::fputs(entry.usage, stdout);
        return 0;
    }
    if (const std::string refused = zpbench::Refused(entry, options); !refused.empty()) {
        std::fprintf(stderr, "zpbench %s: %s\n%s", name.c_str(), refused.c_str(), entry.usage);
        return 2;
    }
    return entry.run(options);
}
