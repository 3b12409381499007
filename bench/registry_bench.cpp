// zpbench registry: nanoseconds per call of the registry exports, one line per call.
//
//   zpbench registry [--iterations N]
//
// Runs in a process of its own on a fresh instance of its own (so that no registration lands in a
// user's instance, also under `zpbench all`), whose keeper runs in a child process, with a few
// entries in each registry, as an application would find them.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench.h"
#include "zorpapi.h"

namespace {

const char OwnInstanceVariable[] = "ZPBENCH_REGISTRY_INSTANCE";

// What the functions and handlers registered by address would run; never called.
uint16_t Unused() { return 0; }

// Starts this program again with the mode and its options on a fresh instance; its status.
int InOwnInstance(const std::vector<std::string> &options) {
    const std::string instance = "bench-registry-" + std::to_string(getpid());
    const pid_t child = fork();
    if (child == 0) {
        setenv("ZORP_INSTANCE", instance.c_str(), 1);
        setenv(OwnInstanceVariable, "1", 1);
        std::vector<std::string> words{"zpbench", "registry"};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int RegistryBench(const std::vector<std::string> &options) {
    if (!getenv(OwnInstanceVariable)) return InOwnInstance(options);
    const long n = zpbench::Option(options, "--iterations", 100000);
    // The keeper runs in a child, as it would in zorpd; it makes its queue after the load
    // returns, so the first call waits for it.
    zpbench::AttachedChild keeper;
    uint16_t attached = keeper.Start([] {
        uint16_t module = 0;
        return DosLoadModule(nullptr, 0, "ZORPINIT", &module) == 0;
    })
                            ? FunctionApiUnavailable
                            : 0;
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
        if (uint16_t rc = ZPFUNCTIONREGISTER("BENCH", nullptr, reinterpret_cast<const void *>(&Unused),
                                             RegisterByAddress))
            return rc;
        return ZPFUNCTIONDEREGISTER("BENCH");
    });
    uint16_t flag = 0;
    unsigned char user[8];
    ok &= zpbench::Measure("registry", "ZPSUBCOMQUERY (found)", n,
                           [&] { return ZPSUBCOMQUERY("FIRST", "", &flag, user); });
    ok &= zpbench::Measure("registry", "ZPSUBCOMREGISTER+DROP", n, [] {
        HandlerEntry block{};
        block.name = "BENCH";
        block.procaddr = reinterpret_cast<void *>(&Unused);
        if (uint16_t rc = ZPSUBCOMREGISTER(&block)) return rc;
        return ZPSUBCOMDROP("BENCH", "");
    });
    return ok ? 0 : 1;
}

const char Usage[] =
    "usage: zpbench registry [options]\n"
    "  --iterations N   calls of each registry export timed (default 100000)\n"
    "  --help           this text\n";

ZP_BENCH_MODE("registry", Usage, {{"--iterations", true}}, RegistryBench);

} // namespace
