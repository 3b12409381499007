// The way into the host: whatever service a process calls first attaches it, creating the
// instance when there is none.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/harness.h"
#include "zphost.h"

namespace {

struct FirstCall {
    const char *service;
    std::function<uint16_t(const std::string &scratch)> call;
};

// Each call runs in a child of its own, as the first host call of a process whose instance does
// not exist yet (the test process itself never attaches).
TEST(ServiceEntry, AnyServiceCalledFirstAttachesAndCreatesTheInstance) {
    const std::string instance = zptest::UseFreshInstance();
    zptest::ScratchDirectory scratch("zpentry");
    const FirstCall calls[] = {
        {"DosOpen",
         [](const std::string &dir) {
             uint16_t handle = 0, action = 0;
             return DosOpen((dir + "/file").c_str(), &handle, &action, 0, 0,
                            ZP_OPEN_IF_MISSING_CREATE | ZP_OPEN_IF_EXISTS_OPEN, ZP_OPEN_ACCESS_READWRITE, 0);
         }},
        {"DosDelete",
         [](const std::string &dir) {
             return uint16_t(DosDelete((dir + "/none").c_str(), 0) == ZP_ERROR_FILE_NOT_FOUND ? 0 : 1);
         }},
        {"DosSemSet",
         [](const std::string &) {
             static uint32_t word = 0;
             return DosSemSet(&word);
         }},
        {"ZpHostSemWake",
         [](const std::string &) {
             static uint32_t word = 0;
             return ZpHostSemWake(&word);
         }},
        {"DosGetDateTime",
         [](const std::string &) {
             ZpDateTime now{};
             return DosGetDateTime(&now);
         }},
        {"DosSleep", [](const std::string &) { return DosSleep(0); }},
        {"DosPutMessage", [](const std::string &) { return DosPutMessage(1, 0, ""); }},
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        const std::string own = instance + "-" + std::to_string(i);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("ZORP_INSTANCE", own.c_str(), 1);
            if (!zptest::InstanceFiles(own).empty()) _exit(10);
            if (calls[i].call(scratch.Path()) != ZP_NO_ERROR) _exit(11);
            if (zptest::InstanceFiles(own).empty()) _exit(12);
            uint16_t live = 0;
            if (ZpHostLiveProcesses(&live) != ZP_NO_ERROR || live != 1) _exit(13);
            std::exit(0); // a normal exit: the last process removes the instance
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << calls[i].service << ": child status " << status
            << " (10 instance there before, 11 call failed, 12 no instance after, 13 not counted)";
        EXPECT_TRUE(zptest::InstanceFiles(own).empty()) << calls[i].service << ": the exit left the instance behind";
    }
}

} // namespace
