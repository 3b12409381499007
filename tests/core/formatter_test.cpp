// The library's formatter: conversions, fills, precision, and how the text reaches the sinks.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/formatter.h"
#include "support/harness.h"

namespace {

using zorp::FormatToBuffer;

class FormatterTest : public zptest::InstanceTest {};

// Rows differ in the number and types of their arguments, so a row holds a callable that makes the
// whole call, not a format with values. The callable gets the buffer from the loop and must leave
// a terminated string in it, because the result is compared as a C string.
struct Case {
    const char *label;
    std::function<void(char *)> format;
    const char *expected;
};

TEST_F(FormatterTest, ConversionsFillsAndPrecision) {
    // Signed 32-bit values are passed as uint32_t: -42 travels as 4294967254 and %ld reads it back
    // as negative, while %d without the l keeps the low 16 bits and has no sign, so 65536 + 7
    // prints as 7. For numbers, precision places a decimal point that many digits from the right:
    // 345 with .2 gives 3.45, and 5 is first padded to 0.05.
    const Case cases[] = {
        {"string longer than width", [](char *b) { FormatToBuffer(b, "%12s", "abcdefghijklmnop"); },
         "abcdefghijklmnop"},
        {"string padded", [](char *b) { FormatToBuffer(b, "[%12s]", "EDIT"); }, "[        EDIT]"},
        {"zero fill", [](char *b) { FormatToBuffer(b, "%05d", 42u); }, "00042"},
        {"left justified", [](char *b) { FormatToBuffer(b, "%-5d|", 42u); }, "42   |"},
        {"right justified", [](char *b) { FormatToBuffer(b, "%5d", 42u); }, "   42"},
        {"left with zero flag fills zeros right", [](char *b) { FormatToBuffer(b, "%-05d", 42u); }, "42000"},
        {"minus before zeros", [](char *b) { FormatToBuffer(b, "%06ld", static_cast<uint32_t>(-42)); }, "-00042"},
        {"minus after spaces", [](char *b) { FormatToBuffer(b, "%6ld", static_cast<uint32_t>(-42)); }, "   -42"},
        {"most negative 32-bit", [](char *b) { FormatToBuffer(b, "%ld", static_cast<uint32_t>(INT32_MIN)); },
         "-2147483648"},
        {"16-bit d is unsigned", [](char *b) { FormatToBuffer(b, "%d", 65535u); }, "65535"},
        {"16-bit argument truncated", [](char *b) { FormatToBuffer(b, "%u", 65536u + 7u); }, "7"},
        {"32-bit unsigned", [](char *b) { FormatToBuffer(b, "%lu", 4000000000u); }, "4000000000"},
        {"hex upper case", [](char *b) { FormatToBuffer(b, "%x %X %lx", 255u, 0xabcu, 0xDEADBEEFu); },
         "FF ABC DEADBEEF"},
        {"binary", [](char *b) { FormatToBuffer(b, "%b", 5u); }, "101"},
        {"octal", [](char *b) { FormatToBuffer(b, "%o", 8u); }, "10"},
        {"zero", [](char *b) { FormatToBuffer(b, "%d%x%b", 0u, 0u, 0u); }, "000"},
        {"precision pads", [](char *b) { FormatToBuffer(b, "%.2d", 5u); }, "0.05"},
        {"precision splits", [](char *b) { FormatToBuffer(b, "%.2d", 345u); }, "3.45"},
        {"precision zero", [](char *b) { FormatToBuffer(b, "%.0u", 7u); }, "7."},
        {"dot alone is precision zero", [](char *b) { FormatToBuffer(b, "%.u", 7u); }, "7."},
        {"negative with precision", [](char *b) { FormatToBuffer(b, "%.2ld", static_cast<uint32_t>(-5)); }, "-0.05"},
        {"string precision shorter", [](char *b) { FormatToBuffer(b, "%.3s|", "ab"); }, "ab|"},
        {"string precision cuts", [](char *b) { FormatToBuffer(b, "%.3s", "abcdef"); }, "abc"},
        {"star width", [](char *b) { FormatToBuffer(b, "%*d", 6u, 42u); }, "    42"},
        {"character is low byte", [](char *b) { FormatToBuffer(b, "%c%c", 0x141u, 'z'); }, "Az"},
        {"generated queue name", [](char *b) { FormatToBuffer(b, "S%dQ%d", 2u, 17u); }, "S2Q17"},
        {"session queue name", [](char *b) { FormatToBuffer(b, "\\ZPQUEUE\\SESSION\\%d\\%d", 3u, 12u); },
         "\\ZPQUEUE\\SESSION\\3\\12"},
        {"unknown conversion prints its letter", [](char *b) { FormatToBuffer(b, "100%%"); }, "100%"},
    };
    for (const Case &c : cases) {
        char buffer[256];
        // With no zero byte in the buffer beforehand, a missing terminator shows up as trailing X
        // characters instead of passing by luck.
        std::memset(buffer, 'X', sizeof buffer);
        c.format(buffer);
        EXPECT_STREQ(buffer, c.expected) << c.label;
    }
}

TEST_F(FormatterTest, EmptyFormatLeavesBufferUntouched) {
    char buffer[4] = {'X', 'X', 'X', 'X'};
    FormatToBuffer(buffer, "");
    // Not even a terminator is written for an empty format, so the comparison needs the explicit
    // length of 4.
    EXPECT_EQ(std::string(buffer, 4), "XXXX");
}

// The pieces that reach the sink: runs of text in one call, each fill character in a call of its own.
void Record(void *context, const char *bytes, uint16_t count) {
    // The count alone delimits the bytes, and they are copied during the call, so a piece stays
    // valid whatever the formatter does with its memory later.
    static_cast<std::vector<std::string> *>(context)->emplace_back(bytes, count);
}
std::vector<std::string> Pieces(const char *format, ...) {
    std::vector<std::string> pieces;
    va_list arguments;
    va_start(arguments, format);
    zorp::FormatOutput(Record, &pieces, format, arguments);
    va_end(arguments);
    return pieces;
}

TEST_F(FormatterTest, SinkCalls) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Pieces("no conversions at all"), V{"no conversions at all"});
    EXPECT_EQ(Pieces(""), V{});
    EXPECT_EQ(Pieces("a%3db", 7u), (V{"a", " ", " ", "7", "b"}));
    EXPECT_EQ(Pieces("%-3s", "x"), (V{"x", " ", " "}));
    // The width of 4 includes the sign: "-7" takes two places, which leaves two zeros, and the
    // sign has to go out ahead of them.
    EXPECT_EQ(Pieces("%04ld", static_cast<uint32_t>(-7)), (V{"-", "0", "0", "7"}));
    EXPECT_EQ(Pieces("%-2s", ""), (V{" ", " "})); // left-justified empty text sends no text piece
}

TEST_F(FormatterTest, ConvertNumberReturnsLength) {
    char text[40];
    EXPECT_EQ(zorp::ConvertNumber(0xFFFFFFFFu, text, 2), 32);
    EXPECT_EQ(std::string(text), std::string(32, '1'));
    // The same 32 one bits as above, but the negative base has them read as a signed number; the
    // returned length counts the minus sign.
    EXPECT_EQ(zorp::ConvertNumber(static_cast<uint32_t>(-1), text, -10), 2);
    EXPECT_STREQ(text, "-1");
}

TEST_F(FormatterTest, PrintToStdoutWritesLineFeedsAsCrLf) {
    char path[] = "/tmp/zpfmtXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // Keeps the real standard output reachable while descriptor 1 points at the scratch file.
    const int saved = dup(1);
    ASSERT_EQ(dup2(file, 1), 1);
    zorp::PrintToStdout("name   :%12s\n%s\n\nend", "EDIT", "x");
    // Restored before any check on the result, so that a failure message goes to the real output
    // and not into the file. Nothing is flushed here: the text must have reached descriptor 1 by
    // the time PrintToStdout returns.
    dup2(saved, 1);
    close(saved);
    char buffer[128] = {};
    // Reads from offset 0 explicitly, since the duplicated descriptors share one file position and
    // the writing has moved it to the end.
    const ssize_t n = pread(file, buffer, sizeof buffer - 1, 0);
    close(file);
    unlink(path);
    // A failed read returns -1, which would turn into a huge length if it were cast unchecked.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "name   :        EDIT\r\nx\r\n\r\nend");
}

} // namespace
