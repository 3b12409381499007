// zpbench: one program, one mode per measurement (`zpbench <mode> [options]`, `zpbench all`).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zpbench {

using Mode = std::function<int(const std::vector<std::string> &options)>;
struct Registrar {
    Registrar(const char *name, Mode mode);
};
// Value of "--name N" among the options, or the fallback.
long Option(const std::vector<std::string> &options, const char *name, long fallback);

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
// What a consumer child prints: "ready" once it can take messages, then its rate from its first
// message to its last.
void Ready();
void Report(long messages, std::chrono::steady_clock::time_point first, std::chrono::steady_clock::time_point last);
// The median of the rates, or a negative value when any run failed.
double Median(std::vector<double> rates);

} // namespace zpbench

#define ZP_BENCH_CONCAT2(a, b) a##b
#define ZP_BENCH_CONCAT(a, b) ZP_BENCH_CONCAT2(a, b)
#define ZP_BENCH_MODE(name, ...) static zpbench::Registrar ZP_BENCH_CONCAT(zpBenchMode_, __LINE__)(name, __VA_ARGS__)
