// Modules: finding a library by name, one handle per library, procedures by name in any case.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "zphost.h"

namespace {

using zptest::InstanceTest;

using ModulesTest = InstanceTest;

// A failed load is reported without stopping the test, since gtest's fatal assertions need a
// function that returns void. Callers then see the initial 0 unless the call wrote something else.
// Each successful call counts as one more load of the library.
uint16_t Load(const char *name) {
    uint16_t handle = 0;
    EXPECT_EQ(DosLoadModule(nullptr, 0, name, &handle), 0) << name;
    return handle;
}

TEST_F(ModulesTest, AnyCaseAndAnyPathOfOneLibraryGiveOneHandle) {
    uint16_t handle = 0;
    // This must run before the first Load, since the same lookup succeeds at the end of the test.
    EXPECT_EQ(DosGetModHandle("MIXEDCASE", &handle), ZP_ERROR_MOD_NOT_FOUND) << "not loaded yet";

    uint16_t upper = Load("MIXEDCASE");
    // Without this check, loads that all failed would all return 0 and pass the comparisons below
    // as equal.
    ASSERT_NE(upper, 0);
    EXPECT_EQ(Load("mixedcase"), upper);
    EXPECT_EQ(Load("MixedCase"), upper);

    std::string file = zptest::BuildPath("testmodules/libmixedcase.so");
    EXPECT_EQ(Load(file.c_str()), upper);
    // A symbolic link and a path with ".." are the same library.
    zptest::ScratchDirectory dir("zpmod");
    // The link's name has nothing in common with the library's, so only the file it leads to can
    // give the same handle.
    std::filesystem::create_symlink(file, dir.Path("linked.so"));
    EXPECT_EQ(Load(dir.Path("linked.so").c_str()), upper);
    EXPECT_EQ(Load((zptest::BuildPath("testmodules/../testmodules/libmixedcase.so")).c_str()), upper);

    EXPECT_EQ(DosGetModHandle("mixedCASE", &handle), 0);
    EXPECT_EQ(handle, upper);
}

std::string UpperCased(std::string text) {
    // Only ASCII letters change, in place in the by-value copy: "libfuncs.so.1" becomes
    // "LIBFUNCS.SO.1".
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// A path with a lower-case letter is loaded exactly as written; a path in capitals alone is tried
// as written, then matched component by component without regard to case: one matching file loads
// (the same handle as its exact path), none or several fail.
TEST_F(ModulesTest, PathsInCapitalsAloneAreMatchedWithoutRegardToCase) {
    zptest::ScratchDirectory dir("zpmodpath");
    const std::string library = zptest::BuildPath("testmodules/libmixedcase.so");
    // Twin and TWIN differ only in case, so "TWIN/LIB.SO" fits a file in both. The last entry
    // makes LIB.SO a directory, so "DIR/LIB.SO" finds a match that is not a file.
    for (const char *place : {"Mixed/Case/libFuncs.so", "Twin/lib.so", "TWIN/lib.so", "Dir/LIB.SO/keep"}) {
        std::filesystem::create_directories(std::filesystem::path(dir.Path(place)).parent_path());
        // These are real copies, not links: a link would lead back to one file and share its
        // handle, and Another could not be told from ThatLibrary.
        std::filesystem::copy_file(library, dir.Path(place));
    }
    const uint16_t exact = Load(dir.Path("Mixed/Case/libFuncs.so").c_str());
    ASSERT_NE(exact, 0);

    enum Outcome { ThatLibrary, Another, NotFound };
    // UpperCased covers the whole path. The second row becomes
    // ".../MIXED/./CASE/../CASE/LIBFUNCS.SO" and must still reach Mixed/Case/libFuncs.so through
    // its "." and ".." components.
    const std::pair<std::string, Outcome> cases[] = {
        {UpperCased(dir.Path("Mixed/Case/libFuncs.so")), ThatLibrary}, // the scratch directory's components too
        {UpperCased(dir.Path("mixed/./CASE/../case/libfuncs.so")), ThatLibrary},
        {dir.Path("mixed/CASE/LibFuncs.so"), NotFound},               // a lower-case letter: exactly as written
        {dir.Path("Mixed/Case/libfuncs.so"), NotFound},               // the case of the file's own name counts too
        {UpperCased(dir.Path("mixed/case/libfuncs.so.1")), NotFound}, // no such file
        {UpperCased(dir.Path("Mixed/Cases/libFuncs.so")), NotFound},  // no such directory
        {UpperCased(dir.Path("twin/lib.so")), NotFound},              // two files match
        {dir.Path("Twin/lib.so"), Another},                           // as written
        {dir.Path("TWIN/lib.so"), Another},
        {UpperCased(dir.Path("dir/lib.so")), NotFound}, // only a directory matches
    };
    for (const auto &[path, outcome] : cases) {
        // Starts at 0 for each row, so a handle left from the row before cannot satisfy the
        // comparison.
        uint16_t handle = 0;
        const uint16_t rc = DosLoadModule(nullptr, 0, path.c_str(), &handle);
        EXPECT_EQ(rc, outcome == NotFound ? ZP_ERROR_MOD_NOT_FOUND : 0) << path;
        if (outcome != NotFound) {
            // One comparison serves both outcomes: ThatLibrary needs the handle of the exact path,
            // Another needs a different one.
            EXPECT_EQ(handle == exact, outcome == ThatLibrary) << path;
        }
    }
}

TEST_F(ModulesTest, ProceduresAreFoundByExactNameOrIgnoringCase) {
    uint16_t module = Load("MIXEDCASE");
    for (const char *name : {"MixedProc", "MIXEDPROC", "mixedproc"}) {
        void *address = nullptr;
        ASSERT_EQ(DosGetProcAddr(module, name, &address), 0) << name;
        // Calling through the address proves more than a successful lookup: 42 shows that each
        // spelling reached the same working procedure.
        EXPECT_EQ(reinterpret_cast<uint16_t (*)()>(address)(), 42) << name;
    }
    void *data = nullptr;
    // Exported data is looked up by the same call as procedures. The result is the address of the
    // variable, so it is read through a pointer, not called.
    ASSERT_EQ(DosGetProcAddr(module, "MIXEDCOUNTER", &data), 0);
    EXPECT_EQ(*static_cast<int *>(data), 7);
}

TEST_F(ModulesTest, WhatTheModuleDoesNotExportIsNotFound) {
    uint16_t module = Load("MIXEDCASE");
    // The variable holds its own address, a non-null value that no lookup would return, so a write
    // by any failing call below shows up. Among the names, "MIXEDPRO" is a real name less its last
    // letter and catches a comparison that stops at the shorter length.
    void *address = &address;
    // "printf" is imported from a dependency: not the module's own, not even by its exact name.
    for (const char *name : {"printf", "PRINTF", "Printf", "HIDDENPROC", "HiddenProc", "NOSUCHPROC", "MIXEDPRO", ""}) {
        EXPECT_EQ(DosGetProcAddr(module, name, &address), ZP_ERROR_PROC_NOT_FOUND) << name;
    }
    EXPECT_EQ(address, &address) << "a failed lookup must not write the output";
    EXPECT_EQ(DosGetProcAddr(module, nullptr, &address), ZP_ERROR_PROC_NOT_FOUND);
    // The name is a valid one, so the refusal can only be about the missing output pointer.
    EXPECT_EQ(DosGetProcAddr(module, "MixedProc", nullptr), ZP_ERROR_INVALID_PARAMETER);
}

TEST_F(ModulesTest, MissingModulesAndBadHandles) {
    // 77 is a marker: it must survive every failing call that gets this variable, up to the check
    // after the last DosGetModHandle.
    uint16_t handle = 77;
    char failName[8] = "xxxxxxx";
    EXPECT_EQ(DosLoadModule(failName, sizeof failName, "NOSUCHMODULE", &handle), ZP_ERROR_MOD_NOT_FOUND);
    // The name has 12 characters and the buffer 8 bytes, which leaves room for 7 characters and
    // the terminator.
    EXPECT_STREQ(failName, "NOSUCHM") << "the failing name, cut to fit its buffer";
    EXPECT_EQ(handle, 77);
    EXPECT_EQ(DosLoadModule(nullptr, 0, "/no/such/libfile.so", &handle), ZP_ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(DosLoadModule(nullptr, 0, nullptr, &handle), ZP_ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(DosLoadModule(nullptr, 0, "", &handle), ZP_ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(DosLoadModule(nullptr, 0, "MIXEDCASE", nullptr), ZP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosGetModHandle("NOSUCHMODULE", &handle), ZP_ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(DosGetModHandle(nullptr, &handle), ZP_ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(handle, 77);

    // A file that exists but is not a library.
    std::string bogus = zptest::BuildPath("testmodules/" + instance_ + ".so");
    // Fatal on purpose: if the file were not written, the load would fail with the same error and
    // prove nothing about its contents.
    ASSERT_EQ(std::system(("echo not-a-library > " + bogus).c_str()), 0);
    EXPECT_EQ(DosLoadModule(nullptr, 0, bogus.c_str(), &handle), ZP_ERROR_MOD_NOT_FOUND);
    std::remove(bogus.c_str());

    void *address = nullptr;
    // The casts give the list a single element type, which the braced loop needs.
    for (uint16_t bad : {uint16_t(0), uint16_t(999), uint16_t(0xFFFF)}) {
        EXPECT_EQ(DosGetProcAddr(bad, "MixedProc", &address), ZP_ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosFreeModule(bad), ZP_ERROR_INVALID_HANDLE) << bad;
    }
}

TEST_F(ModulesTest, FreeingGivesBackLoadsAndTheCodeStaysMapped) {
    uint16_t module = Load("MIXEDCASE");
    // The count of loads is now 2. The first free below leaves 1, the second 0, and the third has
    // nothing to give back.
    EXPECT_EQ(Load("MIXEDCASE"), module);
    void *address = nullptr;
    ASSERT_EQ(DosGetProcAddr(module, "MIXEDPROC", &address), 0);
    EXPECT_EQ(DosFreeModule(module), 0);
    EXPECT_EQ(DosGetProcAddr(module, "MIXEDPROC", &address), 0) << "one load is still there";
    EXPECT_EQ(DosFreeModule(module), 0);
    EXPECT_EQ(DosFreeModule(module), ZP_ERROR_INVALID_HANDLE) << "nothing left to free";
    // The call after this one uses the address found earlier, so it relies on a failed lookup
    // leaving the output alone.
    EXPECT_EQ(DosGetProcAddr(module, "MIXEDPROC", &address), ZP_ERROR_INVALID_HANDLE);
    // A procedure looked up earlier may still be running somewhere: the library stays mapped.
    EXPECT_EQ(reinterpret_cast<uint16_t (*)()>(address)(), 42);
    EXPECT_EQ(Load("mixedcase"), module) << "the library keeps its handle";
}

TEST_F(ModulesTest, LibrariesMappedWithoutTheHostAreFoundButNeverClosed) {
    // The test program is linked with libzphost.so: found without a load.
    uint16_t host = 0;
    ASSERT_EQ(DosGetModHandle("ZPHOST", &host), 0);
    void *address = nullptr;
    ASSERT_EQ(DosGetProcAddr(host, "DOSGETPID", &address), 0);
    ZpPidInfo direct{}, found{};
    ASSERT_EQ(DosGetPID(&direct), 0);
    // The type comes from DosGetPID's own declaration. Equal process ids from both calls show that
    // the looked-up address works like the linked function.
    ASSERT_EQ(reinterpret_cast<decltype(&DosGetPID)>(address)(&found), 0);
    EXPECT_EQ(found.pid, direct.pid);
    EXPECT_EQ(DosFreeModule(host), 0);
    EXPECT_EQ(DosGetProcAddr(host, "DosGetPID", &address), 0) << "a reference the host did not load stays";
}

TEST_F(ModulesTest, TheHostLibraryDirectoryIsSearchedAfterTheLibraryPath) {
    // Only the test modules on the path: the host's own directory still holds libzphost.so.
    setenv("ZORP_LIBPATH", ("/nonexistent::" + zptest::BuildPath("testmodules")).c_str(), 1);
    // The path also holds a missing directory and an empty entry, and neither may stop the search
    // before the later ones.
    uint16_t mixed = Load("MIXEDCASE"), host = Load("zphost");
    EXPECT_NE(mixed, 0);
    EXPECT_NE(host, 0);
    EXPECT_NE(mixed, host);
    // Only non-fatal checks stand before this line, so a failed one cannot leave the variable set
    // for later tests.
    unsetenv("ZORP_LIBPATH");
    EXPECT_EQ(Load("ZPHOST"), host);
}

TEST_F(ModulesTest, HandlesStayValidInAForkedChild) {
    uint16_t module = Load("MIXEDCASE");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void *address = nullptr;
        uint16_t again = 0;
        // A gtest failure recorded in the child would not reach the parent, so the checks are
        // joined into one exit status. Their order matters: the address is called only after its
        // lookup succeeded.
        bool ok = DosGetProcAddr(module, "MIXEDPROC", &address) == 0 &&
                  reinterpret_cast<uint16_t (*)()>(address)() == 42 &&
                  DosLoadModule(nullptr, 0, "mixedcase", &again) == 0 && again == module;
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // test process.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ModulesTest, ConcurrentLoadsAgreeOnOneHandle) {
    std::vector<std::thread> threads;
    std::vector<uint16_t> handles(8);
    std::atomic<int> failures{0};
    for (size_t t = 0; t < handles.size(); ++t)
        threads.emplace_back([&, t] {
            // Each round frees what it loaded, so the count can fall to 0 and rise again while
            // other threads load. The handle must stay the same through that.
            for (int i = 0; i < 200; ++i) {
                uint16_t h = 0;
                void *address = nullptr;
                if (DosLoadModule(nullptr, 0, t % 2 ? "MIXEDCASE" : "mixedcase", &h) != 0 ||
                    DosGetProcAddr(h, "mixedproc", &address) != 0 || DosFreeModule(h) != 0)
                    ++failures;
                // Each thread writes only its own element of a vector that never grows, so no lock
                // is needed; the values are read after the joins.
                handles[t] = h;
            }
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (uint16_t h : handles) EXPECT_EQ(h, handles[0]);
}

TEST_F(ModulesTest, InjectedFaultsFailOneCallAndChangeNothing) {
    ASSERT_EQ(ZpHostInjectFault("DosLoadModule", 1, ZP_ERROR_NOT_ENOUGH_MEMORY), 0);
    uint16_t module = 0;
    // The injected error differs from the one for a missing module, so it can only come from the
    // fault.
    EXPECT_EQ(DosLoadModule(nullptr, 0, "MIXEDCASE", &module), ZP_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(DosGetModHandle("MIXEDCASE", &module), ZP_ERROR_MOD_NOT_FOUND) << "the failed load loaded nothing";
    module = Load("MIXEDCASE");
    ASSERT_EQ(ZpHostInjectFault("DosGetProcAddr", 1, ZP_ERROR_PROC_NOT_FOUND), 0);
    void *address = nullptr;
    EXPECT_EQ(DosGetProcAddr(module, "MixedProc", &address), ZP_ERROR_PROC_NOT_FOUND);
    // Here the injected error is the one an unknown name gives, so only this identical call
    // succeeding shows that the fault caused it and is used up.
    EXPECT_EQ(DosGetProcAddr(module, "MixedProc", &address), 0);
}

} // namespace
