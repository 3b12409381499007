// Modules named by a path in the registries, which keep module names upper-cased: a function
// registered by module and a subcommand handler registered with zpsubcom are found and called.
#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"
#include "zorpapi.h"
#include "zphost.h"

namespace {

class ModulePathTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_TRUE(daemon_.Start()) << daemon_.Output();
    }
    // A copy of the test module `module` at `place` (with its directories) in the scratch directory.
    std::string Copy(const std::string &module, const std::string &place) {
        const std::string path = dir_.Path(place);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(zptest::BuildPath("testmodules/lib" + module + ".so"), path);
        return path;
    }

    zptest::Daemon daemon_;
    zptest::ScratchDirectory dir_{"ZpModPath"};
};

TEST_F(ModulePathTest, FunctionRegisteredByAMixedCasePathIsCalled) {
    const std::string path = Copy("functest", "Funcs/Lib/libF.so");
    ASSERT_EQ(ZPFUNCTIONREGISTER("ByPath", path.c_str(), "RecordArgs", RegisterByModule), FunctionOk);
    char buffer[256] = "";
    uint16_t result = 0;
    ASSERT_EQ(ZPFUNCTIONCALL("ByPath", 5, buffer, &result, nullptr, nullptr), FunctionOk);
    EXPECT_EQ(result, 6);
    EXPECT_EQ(std::string(buffer), "ByPath 5 - -");

    // Two directories that differ only in case: the stored name matches both, and neither is loaded.
    Copy("functest", "Twin/libF.so");
    const std::string twin = Copy("functest", "TWIN/libF.so");
    ASSERT_EQ(ZPFUNCTIONREGISTER("Twinned", twin.c_str(), "RecordArgs", RegisterByModule), FunctionOk);
    EXPECT_EQ(ZPFUNCTIONCALL("Twinned", 5, buffer, &result, nullptr, nullptr), FunctionModuleNotLoaded);
}

TEST_F(ModulePathTest, ZpsubcomRegistersAndLoadsAHandlerNamedByAPath) {
    const std::string path = Copy("handlertest", "Handlers/libHandlerTest.so");
    auto zpsubcom = [](std::vector<std::string> args) {
        args.insert(args.begin(), zptest::BuildPath("bin/zpsubcom"));
        return zptest::Run(args);
    };
    const zptest::RunResult registered = zpsubcom({"REGISTER", "byPath", path, "fortytwohandler"});
    EXPECT_EQ(registered.status, 0) << registered.out << registered.err;
    const zptest::RunResult loaded = zpsubcom({"LOAD", "bypath"});
    EXPECT_EQ(loaded.status, 0) << loaded.out << loaded.err;
}

} // namespace
