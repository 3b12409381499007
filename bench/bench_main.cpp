// zpbench's entry: runs one mode, or every mode with "all".
#include "bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace zpbench {

static std::map<std::string, Mode> &Modes() {
    static std::map<std::string, Mode> modes;
    return modes;
}

Registrar::Registrar(const char *name, Mode mode) { Modes()[name] = std::move(mode); }

long Option(const std::vector<std::string> &options, const char *name, long fallback) {
    for (size_t i = 0; i + 1 < options.size(); ++i)
        if (options[i] == name) return std::strtol(options[i + 1].c_str(), nullptr, 10);
    return fallback;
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
    std::vector<std::string> options(argv + 2, argv + argc);
    if (std::string(argv[1]) != "all") return modes[argv[1]](options);
    int status = 0;
    for (auto &[name, mode] : modes) status |= mode(options);
    return status;
}
