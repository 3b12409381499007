// Child processes of the benchmarks: started with posix_spawn, read line by line, waited for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench.h"

// Start puts the write end of a pipe on the child's standard output and keeps the read end in the
// Child; ReadLine takes lines from it, and Finish reaps the process and closes the pipe. Child has
// no destructor, so a started one holds its process and descriptor until Finish is called.
extern char **environ;

namespace zpbench {

std::string OwnDirectory() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("./zpbench");
    return exe.substr(0, exe.rfind('/'));
}

Child Start(const std::vector<std::string> &argv, const std::vector<std::string> &extra, const std::string &errorPath) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // Names are compared up to and including the '=': for ZORP_INSTANCE=b that is 14
        // characters, so ZORP_INSTANCE=a is dropped but ZORP_INSTANCES=a stays.
        for (const auto &x : extra)
            replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char *> args, envp;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);

    Child child;
    int fds[2];
    // Close-on-exec removes both original ends in the child; the copy on descriptor 1 survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (!errorPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this end, ReadLine would never see the end of the output.
    close(fds[1]);
    child.out = fds[0];
    return child;
}

std::string ReadLine(const Child &child) {
    std::string line;
    // Reading single bytes leaves everything after the newline for the next call.
    char c;
    while (read(child.out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

int Finish(Child &child) {
    // Stays -1 when no process was started.
    int status = -1;
    if (child.pid > 0) waitpid(child.pid, &status, 0);
    if (child.out >= 0) close(child.out);
    child = Child{};
    return status;
}

} // namespace zpbench
