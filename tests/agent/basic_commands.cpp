// Commands every test uses: identity, ending in various ways, re-exec, fork, environment.
#include "agent/agent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/reply_text.h"
#include "zphost.h"

namespace {

using zptest::ReplyText;

// "pid" -> "0 <hostpid> <tid> <session>"
ZP_AGENT_COMMAND("pid", [](const zpagent::Args &) {
    ZpPidInfo info{};
    if (uint16_t rc = DosGetPID(&info)) return ReplyText(rc);
    ZpSelector global = 0, local = 0;
    if (uint16_t rc = DosGetInfoSeg(&global, &local)) return ReplyText(rc);
    auto *block = static_cast<const ZpLocalInfo *>(ZpFarToPointer(ZP_MAKEFAR(local, 0)));
    if (!block) return std::string("error infoseg");
    return "0 " + std::to_string(info.pid) + " " + std::to_string(info.tid) + " " + std::to_string(block->session);
});

// "exit CODE": a normal exit (exit handlers of the process run); no reply.
ZP_AGENT_COMMAND("exit",
                 [](const zpagent::Args &a) -> std::string { std::exit(static_cast<int>(zpagent::Number(a, 0))); });

// "abort": killed at once, with no chance to clean up; no reply.
ZP_AGENT_COMMAND("abort", [](const zpagent::Args &) -> std::string {
    kill(getpid(), SIGKILL);
    std::_Exit(137);
});

ZP_AGENT_COMMAND("sleep", [](const zpagent::Args &a) {
    return ReplyText(DosSleep(static_cast<uint32_t>(zpagent::Number(a, 0))));
});

// "exec": replaces the agent's image with a fresh one (the old host process ends); the new image
// replies "0" once it runs.
ZP_AGENT_COMMAND("exec", [](const zpagent::Args &) {
    char name[] = "zptestagent", flag[] = "--execed";
    char *argv[] = {name, flag, nullptr};
    execv("/proc/self/exe", argv);
    return "error exec " + std::to_string(errno);
});

// "forkcheck" -> "0 <parentpid> <childpid>": a forked child is a host process of its own.
ZP_AGENT_COMMAND("forkcheck", [](const zpagent::Args &) {
    ZpPidInfo parent{};
    if (uint16_t rc = DosGetPID(&parent)) return ReplyText(rc);
    int fds[2];
    if (pipe(fds) != 0) return std::string("error pipe");
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::string("error fork");
    }
    if (child == 0) {
        close(fds[0]);
        ZpPidInfo mine{};
        uint16_t rc = DosGetPID(&mine);
        std::string report = ReplyText(rc) + " " + std::to_string(mine.pid);
        ssize_t written = write(fds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(fds[1]);
    char buffer[64];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n <= 0) return std::string("error child");
    buffer[n] = '\0';
    unsigned rc = 0, pid = 0;
    if (std::sscanf(buffer, "%u %u", &rc, &pid) != 2) return std::string("error child");
    if (rc != 0) return ReplyText(static_cast<uint16_t>(rc));
    return "0 " + std::to_string(parent.pid) + " " + std::to_string(pid);
});

ZP_AGENT_COMMAND("setenv", [](const zpagent::Args &a) {
    if (a.size() < 2) throw std::invalid_argument("setenv NAME VALUE");
    return std::string(setenv(a[0].c_str(), a[1].c_str(), 1) == 0 ? "0" : "error setenv");
});

} // namespace
