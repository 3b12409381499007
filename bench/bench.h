// zpbench: one program, one mode per measurement (`zpbench <mode> [options]`, `zpbench all`).
#pragma once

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
// The middle value (the upper one of the two middle values of an even count); 0 for none.
double Median(std::vector<double> values);
// Forks `processes` processes that each run `setUp`, then, all started at the same moment,
// `measure`; each ends only once all have measured (so that the end of one never disturbs the
// others).  Their figures, in no particular order; empty when a process failed (setUp false, a
// negative figure) or could not be started.
std::vector<double> RunTogether(long processes, const std::function<bool()> &setUp,
                                const std::function<double()> &measure);

} // namespace zpbench

#define ZP_BENCH_CONCAT2(a, b) a##b
#define ZP_BENCH_CONCAT(a, b) ZP_BENCH_CONCAT2(a, b)
#define ZP_BENCH_MODE(name, ...) static zpbench::Registrar ZP_BENCH_CONCAT(zpBenchMode_, __LINE__)(name, __VA_ARGS__)
