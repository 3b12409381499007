// zpbench: one program, one mode per measurement (`zpbench <mode> [options]`, `zpbench all`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zpbench {

using Mode = std::function<int(const std::vector<std::string> &options)>;
// One option of a mode: "--name VALUE", or a flag "--name".
struct OptionSpec {
    const char *name;
    bool takesValue;
};
// A mode: its usage text (printed for --help, and with an unknown option, which gives status 2),
// the options it takes and what it runs.  Its options are checked before it runs.
struct ModeSpec {
    const char *usage;
    std::vector<OptionSpec> options;
    Mode run;
};
struct Registrar {
    Registrar(const char *name, ModeSpec entry);
};
// Value of "--name N" among the options, or the fallback.
long Option(const std::vector<std::string> &options, const char *name, long fallback);
// True when the flag "--name" is among the options.
bool Flag(const std::vector<std::string> &options, const char *name);
// The file a mode's zorpd logs to instead of the terminal: ${TMPDIR:-/tmp}/zpbench-MODE-PID.log,
// named once on standard error.
std::string DaemonLogPath(const char *mode);
// Runs `operation` `iterations` times and prints "<mode> <path> <ns> ns/op"; prints the failure and
// returns false when one call fails (a result other than 0).
bool Measure(const char *mode, const char *path, long iterations, const std::function<uint16_t()> &operation);

// A second process of the instance: a child that attaches (and first runs `prepare`, when given),
// then waits until the object goes.
struct AttachedChild {
    int linuxPid = -1;
    int hold = -1;
    uint16_t hostPid = 0;

    bool Start(const std::function<bool()> &prepare = {});
    ~AttachedChild();
};

// Child processes of a benchmark (bench_children.cpp).
struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
};
// The directory of the zpbench program (the build's bin directory, where zorpd and zpbridge are).
std::string OwnDirectory();
// Starts `argv` with the environment plus `extra` (NAME=VALUE entries replace their names), its
// standard output on a pipe and, when `errorPath` is given, its standard error appended to that
// file.  A pid of -1 when it cannot be started.
Child Start(const std::vector<std::string> &argv, const std::vector<std::string> &extra,
            const std::string &errorPath = "");
// One line of a child's output ("" at its end).
std::string ReadLine(const Child &child);
// Waits for the child: its wait status.
int Finish(Child &child);

// The middle value (the upper one of the two middle values of an even count); 0 for none.
double Median(std::vector<double> values);

// The one-way time, in nanoseconds, of a 64-byte-aligned atomic word bounced between two threads
// pinned on the processors `first` and `second` (line_latency.cpp): the median of 5 runs; -1 when
// the two are one processor or a thread cannot be pinned there.
double LineLatency(int first, int second);

// Operations per second, by the clock on the wall and by the processor time of the processes that
// did them (which a machine busy with other work inflates far less); 0 for a failure.
struct Rate {
    double wall = 0, processor = 0;
};
// The median of each figure.
Rate Median(const std::vector<Rate> &rates);
// Times `operations` calls of `operation` (false: it failed) in the calling thread.
Rate TimeOperations(long operations, const std::function<bool()> &operation);
// Forks `processes` processes that each run `setUp`, then, all started at the same moment,
// `measure`; each ends only once all have measured (so that the end of one never disturbs the
// others).  The sum of their rates; 0 when a process failed (setUp false, a rate of 0) or could
// not be started.
Rate RunTogether(long processes, const std::function<bool()> &setUp, const std::function<Rate()> &measure);

} // namespace zpbench

#define ZP_BENCH_CONCAT2(a, b) a##b
#define ZP_BENCH_CONCAT(a, b) ZP_BENCH_CONCAT2(a, b)
#define ZP_BENCH_MODE(name, ...) \
    static zpbench::Registrar ZP_BENCH_CONCAT(zpBenchMode_, __LINE__)(name, zpbench::ModeSpec{__VA_ARGS__})
