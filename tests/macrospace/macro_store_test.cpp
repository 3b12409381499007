// The macrospace list: names, positions, dropping, erasing and listing, with a real zorpd.
#include <string>

#include "core/shared_data.h"
#include "macrospace/macro_fixture.h"

namespace {

using zpmacro::Holders;
using zpmacro::MacroTest;
using zptest::Eventually;

TEST_F(MacroTest, NamesMatchIgnoringCaseOfAsciiLettersOnly) {
    ASSERT_EQ(Change("Alpha", "one"), MacroOk);
    ASSERT_EQ(Change("\xC3\xA9t\xC3\xA9", "two"), MacroOk); // "été" in UTF-8
    EXPECT_EQ(Position("aLPHA"), 1);
    uint16_t position = 77;
    // The capital is C3 89 and the stored small letter C3 A9, which are 0x20 apart just as 'A' and
    // 'a' are. A fold that touched bytes outside A to Z would wrongly match here.
    EXPECT_EQ(ZPMACROQUERY("\xC3\x89T\xC3\x89", &position), MacroNoSuchName); // "ÉTÉ"
    EXPECT_EQ(position, 77) << "the caller's variable is not written";
    // A shorter and a longer name both miss, so the whole name is compared and not a prefix.
    EXPECT_EQ(ZPMACROQUERY("Alph", &position), MacroNoSuchName);
    EXPECT_EQ(ZPMACROQUERY("Alphas", &position), MacroNoSuchName);
}

TEST_F(MacroTest, NameLongerThan254IsStoredCut) {
    const std::string longName(300, 'n');
    ASSERT_EQ(Change(longName, "body"), MacroOk);
    uint16_t position = 0;
    // Only the stored name is cut. The lookup compares all 300 characters with the 254 kept, so
    // the name used for adding does not find the macro again.
    EXPECT_EQ(ZPMACROQUERY(longName.c_str(), &position), MacroNoSuchName);
    EXPECT_EQ(Position(longName.substr(0, 254)), 1);
    EXPECT_EQ(List(), longName.substr(0, 254) + "\n");
}

TEST_F(MacroTest, PositionsAndTheirChecks) {
    // The accepted positions are 1 and 2. On an empty list, 3 and 0 fail on the position, while 2
    // passes that check and fails on the name.
    EXPECT_EQ(ZPMACROREORDER("absent", 3), MacroBadPosition) << "the position is checked before the lookup";
    EXPECT_EQ(ZPMACROREORDER("absent", 0), MacroBadPosition);
    EXPECT_EQ(ZPMACROREORDER("absent", 2), MacroNoSuchName);
    ASSERT_EQ(Change("m", "x", 2), MacroOk);
    ASSERT_EQ(Change("other", "y", 1), MacroOk);
    EXPECT_EQ(Position("m"), 2);
    EXPECT_EQ(ZPMACROREORDER("M", 1), MacroOk);
    EXPECT_EQ(Position("m"), 1);
    // A refused reorder must leave the position that the previous call set, so 1 is read again
    // below.
    EXPECT_EQ(ZPMACROREORDER("m", 3), MacroBadPosition);
    EXPECT_EQ(Position("m"), 1);
    EXPECT_EQ(List(), "other\nm\n") << "reordering keeps the list order";
}

TEST_F(MacroTest, ListRunsFromNewestToOldest) {
    EXPECT_EQ(List(), "");
    for (const char *name : {"P", "Q", "R"}) ASSERT_EQ(Change(name, name), MacroOk);
    EXPECT_EQ(List(), "R\nQ\nP\n");
    // Q sits between R and P, so its removal has to join the neighbours on both sides. The
    // lower-case name shows that dropping ignores case as well.
    EXPECT_EQ(ZPMACRODROP("q"), MacroOk);
    EXPECT_EQ(List(), "R\nP\n");
    EXPECT_EQ(Image("P"), zpmacro::ExpectedImage("P")) << "the entries after a removed one still hold their images";
    EXPECT_EQ(Image("R"), zpmacro::ExpectedImage("R"));
    EXPECT_EQ(ZPMACRODROP("q"), MacroNoSuchName);
    EXPECT_EQ(zorp::Shared().macroCount, 2);
}

TEST_F(MacroTest, DroppingTheLastMacroFreesTheSegmentAndTheImage) {
    ASSERT_EQ(Change("only", "some program"), MacroOk);
    const ZpSelector segment = zorp::Shared().macroSegment;
    ASSERT_NE(segment, 1);
    CountedString image{};
    ASSERT_EQ(ZPMACROFUNCTIONEXECUTE("only", &image), MacroOk);
    const ZpSelector imageSelector = ZP_SELECTOROF(image.pointer);
    ASSERT_GT(Holders(imageSelector), 0);

    ASSERT_EQ(ZPMACRODROP("only"), MacroOk);
    EXPECT_EQ(zorp::Shared().macroSegment, 1);
    EXPECT_EQ(zorp::Shared().macroHead, 0u);
    EXPECT_EQ(zorp::Shared().macroCount, 0);
    EXPECT_EQ(DosFreeSeg(imageSelector), 0) << "the access that the execution handed out is the caller's to end";
    EXPECT_TRUE(Eventually([&] { return Holders(imageSelector) == 0 && Holders(segment) == 0; }))
        << "the keeper lets go of the image and the registry segment";

    ASSERT_EQ(Change("again", "x"), MacroOk);
    EXPECT_NE(zorp::Shared().macroSegment, 1) << "the next addition makes a new segment";
    EXPECT_EQ(List(), "again\n");
}

TEST_F(MacroTest, EraseRemovesEverythingAndReportsAnEmptyMacrospace) {
    EXPECT_EQ(ZPMACROERASE(), MacroNoSuchName);
    std::vector<ZpSelector> images;
    for (const char *name : {"a", "b", "c"}) {
        ASSERT_EQ(Change(name, std::string(100, *name)), MacroOk);
        CountedString image{};
        ASSERT_EQ(ZPMACROFUNCTIONEXECUTE(name, &image), MacroOk);
        images.push_back(ZP_SELECTOROF(image.pointer));
    }
    EXPECT_EQ(ZPMACROERASE(), MacroOk);
    EXPECT_EQ(List(), "");
    EXPECT_EQ(zorp::Shared().macroCount, 0);
    EXPECT_EQ(zorp::Shared().macroSegment, 1);
    for (ZpSelector s : images) EXPECT_EQ(DosFreeSeg(s), 0);
    EXPECT_TRUE(Eventually([&] {
        for (ZpSelector s : images)
            if (Holders(s) != 0) return false;
        return true;
    }));
    EXPECT_EQ(ZPMACROERASE(), MacroNoSuchName);
}

TEST_F(MacroTest, NullPointersAreRefusedAndChangeNothing) {
    ASSERT_EQ(Change("kept", "k"), MacroOk);
    uint16_t position = 0;
    CountedString image{};
    const std::string source = Path("s.zrp");
    // The source file really exists, so the refusals of ZPMACROCHANGE below come from the null
    // pointers and not from a source that cannot be opened.
    zpmacro::WriteFile(source, "s");
    EXPECT_EQ(ZPMACRODROP(nullptr), MacroNoSuchName);
    EXPECT_EQ(ZPMACROQUERY(nullptr, &position), MacroNoSuchName);
    EXPECT_EQ(ZPMACROQUERY("kept", nullptr), MacroNoSuchName);
    EXPECT_EQ(ZPMACROREORDER(nullptr, 1), MacroNoSuchName);
    EXPECT_EQ(ZPMACROSPACELIST(nullptr, 0, nullptr), MacroNoSuchName);
    EXPECT_EQ(ZPMACROCHANGE(nullptr, source.c_str(), 1), MacroNoSuchName);
    EXPECT_EQ(ZPMACROCHANGE("kept", nullptr, 1), MacroNoSuchName);
    EXPECT_EQ(ZPMACROFUNCTIONEXECUTE(nullptr, &image), MacroNoSuchName);
    EXPECT_EQ(ZPMACROFUNCTIONEXECUTE("kept", nullptr), MacroNoSuchName);
    EXPECT_EQ(ZPMACROSAVE(0, nullptr, nullptr), MacroNoSuchName);
    EXPECT_EQ(ZPMACROLOAD(0, nullptr, nullptr), MacroNoSuchName);
    const char *const withNull[] = {nullptr, "kept"};
    EXPECT_EQ(ZPMACROSAVE(2, withNull, Path("f").c_str()), MacroOk) << "a null name in the list matches nothing";
    EXPECT_EQ(List(Path("f").c_str()), "kept\n");
    EXPECT_EQ(List(), "kept\n");
    EXPECT_EQ(Image("kept"), zpmacro::ExpectedImage("k"));
}

TEST_F(MacroTest, ListingFailsCleanlyWhenItsSegmentCannotBeAllocated) {
    ASSERT_EQ(Change("x", "x"), MacroOk);
    // The fault hits the next DosAllocSeg call and is then used up: the second listing succeeds
    // without the faults being cleared.
    ZpHostInjectFault("DosAllocSeg", 1, ZP_ERROR_NOT_ENOUGH_MEMORY);
    uint16_t code = 0;
    List(nullptr, &code);
    EXPECT_EQ(code, MacroNoMemory);
    EXPECT_EQ(List(), "x\n");
}

// Without a keeper every export reports MacroNotReady, and the global lock is free afterwards.
TEST(MacroWithoutKeeper, EveryExportReportsNotReady) {
    zptest::UseFreshInstance();
    ZpSelector selector = 0;
    uint16_t position = 0;
    CountedString image{};
    for (int round = 0; round < 2; ++round) { // a second round shows that the lock was released
        EXPECT_EQ(ZPMACRODROP("a"), MacroNotReady);
        EXPECT_EQ(ZPMACROERASE(), MacroNotReady);
        EXPECT_EQ(ZPMACROQUERY("a", &position), MacroNotReady);
        EXPECT_EQ(ZPMACROREORDER("a", 1), MacroNotReady);
        EXPECT_EQ(ZPMACROSPACELIST(&selector, 0, nullptr), MacroNotReady);
        // These paths do not exist, so the expected code also shows that the keeper is checked
        // before a file is opened. With a keeper, ZPMACROCHANGE reports MacroSourceUnopened for
        // such a path.
        EXPECT_EQ(ZPMACROSAVE(0, nullptr, "/nonexistent/f"), MacroNotReady);
        EXPECT_EQ(ZPMACROLOAD(0, nullptr, "/nonexistent/f"), MacroNotReady);
        EXPECT_EQ(ZPMACROCHANGE("a", "/nonexistent/f", 1), MacroNotReady);
        EXPECT_EQ(ZPMACROFUNCTIONEXECUTE("a", &image), MacroNotReady);
    }
    EXPECT_EQ(selector, 0);
}

} // namespace
