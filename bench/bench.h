// zpbench: one program, one mode per measurement (`zpbench <mode> [options]`, `zpbench all`).
#pragma once

#include <cstdint>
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

} // namespace zpbench

#define ZP_BENCH_CONCAT2(a, b) a##b
#define ZP_BENCH_CONCAT(a, b) ZP_BENCH_CONCAT2(a, b)
#define ZP_BENCH_MODE(name, ...) static zpbench::Registrar ZP_BENCH_CONCAT(zpBenchMode_, __LINE__)(name, __VA_ARGS__)
