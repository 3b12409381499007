// zpbench registry: nanoseconds per call of the registry exports, one line per call.
//
//   zpbench registry [--iterations N]
//
// Runs on a fresh instance of its own, whose keeper runs in a child process, with a few entries
// in each registry, as an application would find them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench.h"
#include "zorpapi.h"

namespace {

int RegistryBench(const std::vector<std::string> &options);

int RegistryBench(const std::vector<std::string> &options) {
    setenv("ZORP_INSTANCE", ("bench-registry-" + std::to_string(getpid())).c_str(), 1);
    const long n = zpbench::Option(options, "--iterations", 100000);
    // The keeper runs in a child, as it would in zorpd; it makes its queue after the load
    // returns, so the first call waits for it.
    zpbench::AttachedChild keeper;
    uint16_t attached = keeper.Start([] {
        uint16_t module = 0;
        return DosLoadModule(nullptr, 0, "ZORPINIT", &module) == 0;
    }) ? FunctionApiUnavailable : 0;
    for (int attempt = 0; attempt < 100 && attached == FunctionApiUnavailable; ++attempt) {
        attached = ZPFUNCTIONQUERY("NONE");
        if (attached == FunctionApiUnavailable) DosSleep(20);
    }
    if (attached != FunctionNotRegistered) {
        std::fprintf(stderr, "zpbench registry: no keeper (ZORPINIT) for instance %s\n", getenv("ZORP_INSTANCE"));
        return 1;
    }
    for (const char *name : {"FIRST", "SECOND", "THIRD", "FOURTH"}) {
        ZPFUNCTIONREGISTER(name, "MODULE", "PROCEDURE", RegisterByModule);
        HandlerEntry block{};
        block.name = name;
        block.dllname = "MODULE";
        block.dllproc = "PROCEDURE";
        ZPSUBCOMREGISTER(&block);
    }
    bool ok = true;
    ok &= zpbench::Measure("registry", "ZPFUNCTIONQUERY (found)", n, [] { return ZPFUNCTIONQUERY("FIRST"); });
    // By address, so that the removal has no module to look up: the figure is the registry's work.
    ok &= zpbench::Measure("registry", "ZPFUNCTIONREGISTER+DEREGISTER", n, [] {
        if (uint16_t rc = ZPFUNCTIONREGISTER("BENCH", nullptr, reinterpret_cast<const void *>(&RegistryBench),
                                             RegisterByAddress))
            return rc;
        return ZPFUNCTIONDEREGISTER("BENCH");
    });
    uint16_t flag = 0;
    unsigned char user[8];
    ok &= zpbench::Measure("registry", "ZPSUBCOMQUERY (found)", n, [&] { return ZPSUBCOMQUERY("FIRST", "", &flag, user); });
    ok &= zpbench::Measure("registry", "ZPSUBCOMREGISTER+DROP", n, [] {
        HandlerEntry block{};
        block.name = "BENCH";
        block.procaddr = reinterpret_cast<void *>(&RegistryBench);
        if (uint16_t rc = ZPSUBCOMREGISTER(&block)) return rc;
        return ZPSUBCOMDROP("BENCH", "");
    });
    return ok ? 0 : 1;
}

ZP_BENCH_MODE("registry", RegistryBench);

} // namespace
