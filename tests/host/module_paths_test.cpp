// Modules in the registries, across processes: which file a registered module path loads (a path
// with a lower-case letter exactly as written, a path in capitals alone matched without regard to
// case), how the path is listed, and that only the module's own definitions are its procedures.
#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"
#include "zorpapi.h"
#include "zphost.h"

namespace {

using zptest::Agent;
using zptest::ReplyText;

std::string UpperCased(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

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

// Each family's registration names its module by one of these paths; another process calls it.
// `Other/libM.so` is a module without the procedure, so a call that reaches the procedure shows
// that the file beside it in another case was not the one loaded.
TEST_F(ModulePathTest, MixedCasePathsLoadExactlyAsWrittenAndCapitalsMatchInAnyCase) {
    enum Outcome { Called, NoModule, NoProcedure };
    struct Family {
        const char *module, *procedure;
        std::string (*reg)(Agent &, const std::string &name, const std::string &path, const char *procedure);
        std::string (*call)(Agent &, const std::string &name);
        std::string called, noModule, noProcedure;
    };
    const Family families[] = {
        {"functest", "RecordArgs",
         [](Agent &a, const std::string &n, const std::string &p, const char *proc) {
             return a.Call("fn-register " + n + " " + p + " " + proc);
         },
         [](Agent &a, const std::string &n) { return zptest::Code(a.Call("fn-call " + n + " 1")); }, "0",
         ReplyText(FunctionModuleNotLoaded), ReplyText(FunctionProcedureNotFound)},
        {"handlertest", "FortyTwoHandler",
         [](Agent &a, const std::string &n, const std::string &p, const char *proc) {
             return a.Call("hreg sub " + n + " " + p + " " + proc + " 0");
         },
         [](Agent &a, const std::string &n) { return a.Call("hexec sub " + n); }, "0 42",
         ReplyText(HandlerLoadFailed) + " 61166", ReplyText(HandlerLoadFailed) + " 61166"},
    };
    Agent registrar, caller;
    for (const Family &family : families) {
        const std::string root = std::string(family.module) + "/";
        const std::string exact = Copy(family.module, root + "Exact/Lib/libM.so");
        Copy(family.module, root + "only/lower/libm.so");
        const std::string twin = Copy(family.module, root + "Twin/libM.so");
        const std::string other = Copy("mixedcase", root + "TWIN/libM.so");
        const std::pair<std::string, Outcome> cases[] = {
            {exact, Called},
            {dir_.Path(root + "Only/Lower/libM.so"), NoModule}, // only a twin in another case exists
            {twin, Called},                                     // its twin in capitals is another module
            {other, NoProcedure},                               // and the other way round
            {UpperCased(exact), Called},                        // capitals alone: the one file in any case
            {UpperCased(twin), NoModule},                       // two files match
        };
        int n = 0;
        for (const auto &[path, outcome] : cases) {
            const std::string name = "ByPath" + std::to_string(n++);
            ASSERT_EQ(family.reg(registrar, name, path, family.procedure), "0") << path;
            const std::string expected = outcome == Called     ? family.called
                                         : outcome == NoModule ? family.noModule
                                                               : family.noProcedure;
            EXPECT_EQ(family.call(caller, name), expected) << family.module << " " << path;
        }
    }

    // The listing shows a path as it was registered, a bare module name upper-cased.
    ASSERT_EQ(registrar.Call("fn-register Bare functest RecordArgs"), "0");
    const auto listed = zptest::Run({zptest::BuildPath("bin/zorpctl"), "list", "functions"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(dir_.Path("functest/Exact/Lib/libM.so")), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" FUNCTEST "), std::string::npos) << listed.out;
}

// A procedure that the module only imports is not the module's: a module that links the library
// must not make the library's exports its procedures (ZPFUNCTIONTABLEERASE would erase every
// registration of the instance).
TEST_F(ModulePathTest, AProcedureThatTheModuleOnlyImportsIsNotFound) {
    Agent registrar, caller;
    ASSERT_EQ(registrar.Call("fn-register Keep functest RecordArgs"), "0");
    ASSERT_EQ(registrar.Call("fn-register Erase functest ZPFUNCTIONTABLEERASE"), "0");
    ASSERT_EQ(registrar.Call("hreg sub Erase HANDLERTEST ZPFUNCTIONTABLEERASE 0"), "0");
    ASSERT_EQ(registrar.Call("hreg exit Erase HANDLERTEST ZPFUNCTIONTABLEERASE 0"), "0");

    EXPECT_EQ(caller.Call("fn-call Erase 1"), ReplyText(FunctionProcedureNotFound));
    EXPECT_EQ(caller.Call("hload Erase"), ReplyText(HandlerLoadFailed));
    EXPECT_EQ(caller.Call("hexec sub Erase"), ReplyText(HandlerLoadFailed) + " 61166");
    EXPECT_EQ(caller.Call("hexec exit Erase"), "0 " + ReplyText(ExitUnresolved));

    EXPECT_EQ(caller.Call("fn-list"), "0 Erase|Keep|") << "the registry stays";
    EXPECT_EQ(zptest::Code(caller.Call("fn-call Keep 1")), "0");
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
