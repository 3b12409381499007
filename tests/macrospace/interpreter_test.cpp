// The stand-in interpreter's entry point, called directly as the macrospace calls it.
#include <cstring>
#include <string>
#include <vector>

#include "macrospace/interpreter_call.h"
#include "macrospace/macro_test_support.h"
#include "support/harness.h"

namespace {

// Drives the translate call directly: module and entry point are looked up by name, then source
// text goes in as a counted string and an image comes back the same way. Input texts and returned
// images both live in segments recorded in one list, so a test can still read an image after the
// call. Teardown frees those segments before it releases the module.
class InterpreterTest : public zptest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        ASSERT_EQ(DosLoadModule(nullptr, 0, "ZORP", &module_), 0);
        void *entry = nullptr;
        ASSERT_EQ(DosGetProcAddr(module_, "ZORPKIT", &entry), 0);
        zorpkit_ = reinterpret_cast<ZorpKitProc *>(entry);
        option_ = Bytes("//T");
    }
    void TearDown() override {
        for (ZpSelector s : segments_) DosFreeSeg(s);
        DosFreeModule(module_);
    }

    // `text` in a segment of its own (null for an empty text).
    CountedString Bytes(const std::string &text) {
        // The size is narrowed to 16 bits below, so a text must stay under 64 KiB.
        if (text.empty()) return CountedString{0, 0};
        ZpSelector selector = 0;
        EXPECT_EQ(DosAllocSeg(uint16_t(text.size()), &selector, 0), 0);
        std::memcpy(ZpFarToPointer(ZP_MAKEFAR(selector, 0)), text.data(), text.size());
        segments_.push_back(selector);
        return CountedString{uint32_t(text.size()), ZP_MAKEFAR(selector, 0)};
    }

    uint16_t Translate(const std::string &source, int16_t *returnCode, CountedString *image,
                       uint16_t argumentCount = 1) {
        // Slot 0 carries the source in and slot 1 starts null, so a pointer found there afterwards
        // was set by the call.
        CountedString pair[2] = {Bytes(source), {0, 0}};
        *returnCode = 0;
        const uint16_t result = zorpkit_(argumentCount, &option_, "program.zrp", pair, 0, 0, 0, 0, 0, returnCode, 0, 0);
        *image = pair[1];
        if (image->pointer != 0) segments_.push_back(ZP_SELECTOROF(image->pointer));
        return result;
    }

    uint16_t module_ = 0;
    ZorpKitProc *zorpkit_ = nullptr;
    CountedString option_{};
    std::vector<ZpSelector> segments_;
};

TEST_F(InterpreterTest, TranslatesRefusesAndRejectsMalformedCalls) {
    // Failure shows in two places: a malformed call gives a nonzero `result` and leaves
    // `returnCode` at 0, while refused source gives `result` 0 and `returnCode` 1. "#errors
    // follow" counts as refused because only the start of the line matters.
    struct Case {
        const char *what;
        std::string source;
        uint16_t argumentCount;
        uint16_t result;
        int16_t returnCode;
        std::string image;
    } const cases[] = {
        {"a program", "say 1\n", 1, 0, 0, zpmacro::ExpectedImage("say 1\n")},
        {"an empty program", "", 1, 0, 0, ""},
        {"#error on the first line", "#error\nsay 1", 1, 0, 1, ""},
        {"#error on a later line", "say 1\n#errors follow", 1, 0, 1, ""},
        {"#error inside a line", "say '#error'", 1, 0, 0, zpmacro::ExpectedImage("say '#error'")},
        {"two arguments", "say 1", 2, 1, 0, ""},
    };
    for (const Case &c : cases) {
        int16_t returnCode = 0;
        CountedString image{};
        EXPECT_EQ(Translate(c.source, &returnCode, &image, c.argumentCount), c.result) << c.what;
        EXPECT_EQ(returnCode, c.returnCode) << c.what;
        EXPECT_EQ(zpmacro::ImageBytes(image), c.image) << c.what;
        if (c.image.empty()) {
            EXPECT_EQ(image.pointer, 0u) << c.what;
        }
    }
    // The replaced option's segment stays in the list, so teardown still frees it.
    option_ = Bytes("//X");
    int16_t returnCode = 0;
    CountedString image{};
    EXPECT_NE(Translate("say 1", &returnCode, &image), 0) << "only translation is offered";
}

} // namespace
