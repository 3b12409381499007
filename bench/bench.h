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

} // namespace zpbench

#define ZP_BENCH_CONCAT2(a, b) a##b
#define ZP_BENCH_CONCAT(a, b) ZP_BENCH_CONCAT2(a, b)
#define ZP_BENCH_MODE(name, ...) static zpbench::Registrar ZP_BENCH_CONCAT(zpBenchMode_, __LINE__)(name, __VA_ARGS__)
