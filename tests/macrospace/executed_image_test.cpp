// The image that ZPMACROFUNCTIONEXECUTE hands to a process stays readable for it, whoever drops,
// erases or replaces the macro meanwhile (the process itself included), until it frees it or ends;
// and then it is released.
#include <string>

#include "macrospace/macro_fixture.h"

namespace {

using zpmacro::ExpectedImage;
using zpmacro::Holders;
using zpmacro::MacroTest;
using zptest::Eventually;
using zptest::ReplyText;

// The selector of a macro's image, the access that the call hands out given back at once.
ZpSelector ImageSelector(const char *name) {
    CountedString image{};
    EXPECT_EQ(ZPMACROFUNCTIONEXECUTE(name, &image), MacroOk) << name;
    const ZpSelector selector = ZP_SELECTOROF(image.pointer);
    EXPECT_EQ(DosFreeSeg(selector), 0) << name;
    return selector;
}

class ExecutedImageTest : public MacroTest {
protected:
    // Returns once the keeper has served the requests that calls made before it sent: the keeper's
    // queue is served in order, and the image of a macro that this process adds and drops goes
    // only once the keeper has come to that request.
    bool KeeperCaughtUp() {
        if (Change("barrier", "wait for the keeper") != MacroOk) return false;
        const ZpSelector barrier = ImageSelector("barrier");
        return ZPMACRODROP("barrier") == MacroOk && Eventually([&] { return Holders(barrier) == 0; });
    }
};

TEST_F(ExecutedImageTest, ImageLastsUntilItsCallerFreesItOrEnds) {
    struct Case {
        const char *action; // what takes the macro away (SOURCE: a file with another program)
        bool byOther;       // done by another process than the one that executed it
        bool callerEnds;    // the executing process ends instead of freeing the image
    } const cases[] = {
        {"mdrop RUNNING", false, false},
        {"merase", false, false},
        {"mchange RUNNING SOURCE 2", false, false},
        {"mdrop RUNNING", true, false},
        {"mchange RUNNING SOURCE 1", true, false},
        {"mdrop RUNNING", false, true},
        {"merase", true, true},
    };
    const std::string program = "say 'still here'\nexit 0\n";
    zpmacro::WriteFile(Path("program.zrp"), program);
    zpmacro::WriteFile(Path("other.zrp"), "say 'something else'\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.action) + (c.byOther ? ", by another process" : "") +
                     (c.callerEnds ? ", the caller ends" : ", the caller frees it"));
        zptest::Agent caller, other;
        ASSERT_EQ(caller.Call("mchange RUNNING " + Path("program.zrp") + " 1"), "0");
        ASSERT_EQ(caller.Call("mhold RUNNING"), "0 " + std::to_string(ExpectedImage(program).size()));
        const ZpSelector image = ImageSelector("RUNNING");

        std::string action = c.action;
        if (const size_t at = action.find("SOURCE"); at != std::string::npos) action.replace(at, 6, Path("other.zrp"));
        ASSERT_EQ((c.byOther ? other : caller).Call(action), "0");
        ASSERT_TRUE(KeeperCaughtUp());
        EXPECT_EQ(Holders(image), 1) << "the caller's access alone";
        ASSERT_EQ(caller.Call("mheld " + Path("held")), "0");
        EXPECT_EQ(zpmacro::ReadFile(Path("held")), ExpectedImage(program));

        if (c.callerEnds) {
            const uint16_t pid = caller.HostPid();
            caller.Kill();
            caller.Wait();
            ASSERT_EQ(ZpHostWaitEnded(pid, 20000), 0);
        } else {
            EXPECT_EQ(caller.Call("mfree"), "0");
            EXPECT_EQ(caller.Call("mfree"), ReplyText(ZP_ERROR_INVALID_ACCESS)) << "nothing is left to free";
        }
        EXPECT_EQ(Holders(image), 0) << "released with the caller's access";
        uint16_t position = 0;
        if (ZPMACROQUERY("RUNNING", &position) == MacroOk) {
            ASSERT_EQ(ZPMACRODROP("RUNNING"), MacroOk);
        }
    }
}

// Executing a macro twice hands out one access, and a process that holds the image for another
// reason besides (it saves the macro meanwhile) keeps it for that until its own drop.
TEST_F(ExecutedImageTest, OneAccessPerProcessBesideItsOtherUses) {
    ASSERT_EQ(Change("twice", "run me twice"), MacroOk);
    const ZpSelector image = ImageSelector("twice");
    zptest::Agent caller;
    ASSERT_EQ(caller.Call("mhold twice"), "0 " + std::to_string(ExpectedImage("run me twice").size()));
    ASSERT_EQ(caller.Call("mhold twice"), "0 " + std::to_string(ExpectedImage("run me twice").size()));
    ASSERT_EQ(caller.Call("msave " + Path("twice.zms")), "0");
    EXPECT_EQ(Holders(image), 2) << "the keeper and the caller";
    ASSERT_EQ(caller.Call("mfree"), "0");
    EXPECT_EQ(Holders(image), 1) << "one free ends the access, the save left none behind";
    ASSERT_EQ(caller.Call("mhold twice"), "0 " + std::to_string(ExpectedImage("run me twice").size()));
    ASSERT_EQ(caller.Call("mdrop twice"), "0");
    ASSERT_TRUE(KeeperCaughtUp());
    ASSERT_EQ(caller.Call("mheld " + Path("held")), "0");
    EXPECT_EQ(zpmacro::ReadFile(Path("held")), ExpectedImage("run me twice"));
    ASSERT_EQ(caller.Call("mfree"), "0");
    EXPECT_EQ(Holders(image), 0);
}

// In the keeper's process the keeper's hold and the caller's access are apart: freeing an executed
// image leaves the macro's image to everyone else, and dropping the macro leaves the image to the
// caller.
TEST(ExecutedImageInKeepersProcess, CallerAndKeeperHoldApart) {
    zptest::UseFreshInstance();
    zptest::ScratchDirectory dir("zpmacro");
    const std::string program = "kept by the keeper";
    zpmacro::WriteFile(dir.Path("program.zrp"), program);
    zptest::Agent keeper, other;
    ASSERT_EQ(keeper.Call("qloadinit"), "0");
    ASSERT_TRUE(Eventually([&] { return keeper.Call("qquery SESSION") == "0 0"; }));
    ASSERT_EQ(other.Call("mchange SHARED " + dir.Path("program.zrp") + " 1"), "0");

    ASSERT_EQ(keeper.Call("mhold SHARED"), "0 " + std::to_string(ExpectedImage(program).size()));
    ASSERT_EQ(keeper.Call("mfree"), "0");
    ASSERT_EQ(other.Call("mhold SHARED"), "0 " + std::to_string(ExpectedImage(program).size()));
    ASSERT_EQ(other.Call("mheld " + dir.Path("out")), "0");
    EXPECT_EQ(zpmacro::ReadFile(dir.Path("out")), ExpectedImage(program)) << "the keeper still holds the image";
    ASSERT_EQ(other.Call("mfree"), "0");

    ASSERT_EQ(keeper.Call("mhold SHARED"), "0 " + std::to_string(ExpectedImage(program).size()));
    const ZpSelector image = ImageSelector("SHARED");
    ASSERT_EQ(keeper.Call("mdrop SHARED"), "0");
    ASSERT_EQ(keeper.Call("mheld " + dir.Path("held")), "0");
    EXPECT_EQ(zpmacro::ReadFile(dir.Path("held")), ExpectedImage(program)) << "the caller still has it";
    EXPECT_EQ(keeper.Call("mfree"), "0");
    EXPECT_EQ(Holders(image), 0);
}

} // namespace
