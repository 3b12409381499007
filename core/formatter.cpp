// The library's own formatter: a small printf that hands its text to an output sink in pieces.
// Numbers are 16-bit unless "l" or "L" makes them 32-bit; a precision puts a full stop before the
// last digits (5 with precision 2 prints 0.05).
#include "core/formatter.h"

#include <cstring>

#include "core/shared_data.h"
#include "zphost.h"

namespace zorp {

namespace {

constexpr size_t WorkAreaSize = 128;
constexpr uint32_t MaxPrecision = 124; // the work area holds sign, P + 1 digits, point and NUL
constexpr uint32_t MaxFieldValue = 0xFFFF;

struct Conversion {
    bool leftJustify = false;
    bool zeroFill = false;
    uint32_t width = 0;
    bool hasPrecision = false;
    uint32_t precision = 0;
    bool longArgument = false;
    char character = '\0';
};

// Sends `count` bytes, in pieces the sink's 16-bit count can carry.
void Send(OutputSink sink, void *context, const char *bytes, size_t count) {
    do {
        const uint16_t piece = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
        sink(context, bytes, piece);
        bytes += piece;
        count -= piece;
    } while (count > 0);
}

// A width or precision: decimal digits (capped), or "*" for the next 16-bit argument.
uint32_t ParseField(const char *&format, va_list &arguments) {
    if (*format == '*') {
        ++format;
        return va_arg(arguments, unsigned int) & 0xFFFF;
    }
    uint32_t value = 0;
    for (; *format >= '0' && *format <= '9'; ++format) {
        value = value * 10 + static_cast<uint32_t>(*format - '0');
        if (value > MaxFieldValue) value = MaxFieldValue;
    }
    return value;
}

Conversion ParseConversion(const char *&format, va_list &arguments) {
    Conversion c;
    if (*format == '-') {
        c.leftJustify = true;
        ++format;
    }
    if (*format == '0') {
        c.zeroFill = true;
        ++format;
    }
    c.width = ParseField(format, arguments);
    if (*format == '.') {
        ++format;
        c.hasPrecision = true;
        c.precision = ParseField(format, arguments);
    }
    if (*format == 'l' || *format == 'L') {
        c.longArgument = true;
        ++format;
    }
    c.character = *format;
    if (*format != '\0') ++format;
    return c;
}

int NumericBase(char character) {
    switch (character) {
    case 'd':
    case 'D':
        return -10;
    case 'u':
    case 'U':
        return 10;
    case 'x':
    case 'X':
        return 16;
    case 'o':
    case 'O':
        return 8;
    case 'b':
    case 'B':
        return 2;
    default:
        return 0;
    }
}

// Applies a precision to converted digits: at least P + 1 digits, a full stop before the last P.
size_t ApplyPrecision(char *text, size_t length, uint32_t precision) {
    const size_t signLength = text[0] == '-' ? 1 : 0;
    char *digits = text + signLength;
    size_t digitCount = length - signLength;
    if (precision > MaxPrecision) precision = MaxPrecision;
    if (precision >= 1 && digitCount < precision + 1) {
        const size_t zeros = precision + 1 - digitCount;
        std::memmove(digits + zeros, digits, digitCount);
        std::memset(digits, '0', zeros);
        digitCount += zeros;
    }
    const size_t point = digitCount - precision;
    std::memmove(digits + point + 1, digits + point, precision);
    digits[point] = '.';
    digitCount += 1;
    digits[digitCount] = '\0';
    return signLength + digitCount;
}

void SendFill(OutputSink sink, void *context, char fill, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) sink(context, &fill, 1);
}

void EmitConversion(OutputSink sink, void *context, const Conversion &c, va_list &arguments) {
    char work[WorkAreaSize];
    const char *text = work;
    size_t length = 0;
    bool signFirst = false;

    if (const int base = NumericBase(c.character)) {
        const uint32_t value = c.longArgument ? va_arg(arguments, uint32_t)
                                              : (va_arg(arguments, unsigned int) & 0xFFFF);
        length = ConvertNumber(value, work, base);
        if (c.hasPrecision) length = ApplyPrecision(work, length, c.precision);
        signFirst = true;
    } else if (c.character == 'c') {
        work[0] = static_cast<char>(va_arg(arguments, unsigned int) & 0xFF);
        length = 1;
    } else if (c.character == 's') {
        text = va_arg(arguments, const char *);
        if (text == nullptr) text = ""; // callers pass "" for nothing; never read through null
        length = c.hasPrecision ? strnlen(text, c.precision) : std::strlen(text);
    } else {
        // No conversion of that letter: the letter itself is printed, consuming no argument.
        if (c.character == '\0') return;
        work[0] = c.character;
        length = 1;
    }

    const char fill = c.zeroFill ? '0' : ' ';
    uint32_t width = c.width;
    if (c.leftJustify) {
        if (length > 0) Send(sink, context, text, length);
        if (width > length) SendFill(sink, context, fill, static_cast<uint32_t>(width - length));
        return;
    }
    if (width > length) {
        if (signFirst && text[0] == '-' && fill == '0') {
            sink(context, text, 1);
            ++text;
            --length;
            --width;
        }
        SendFill(sink, context, fill, static_cast<uint32_t>(width - length));
    }
    Send(sink, context, text, length);
}

void AppendToBuffer(void *context, const char *bytes, uint16_t count) {
    char *&end = *static_cast<char **>(context);
    std::memcpy(end, bytes, count);
    end += count;
    *end = '\0';
}

// Text mode: each line feed goes out as carriage return and line feed.  Write errors are not
// noticed, as nothing could be done about them here.
void WriteToHandle(void *context, const char *bytes, uint16_t count) {
    const uint16_t handle = *static_cast<const uint16_t *>(context);
    uint16_t written = 0;
    const char *run = bytes;
    for (const char *p = bytes; p != bytes + count; ++p) {
        if (*p != '\n') continue;
        if (p > run) DosWrite(handle, run, static_cast<uint16_t>(p - run), &written);
        DosWrite(handle, "\r\n", 2, &written);
        run = p + 1;
    }
    if (run != bytes + count) DosWrite(handle, run, static_cast<uint16_t>(bytes + count - run), &written);
}

} // namespace

uint16_t ConvertNumber(uint32_t value, char *text, int base) {
    const char *digits = Shared().formatterDigits;
    char reversed[40];
    size_t count = 0;
    bool negative = false;
    if (base == -10) {
        // Work on the negative magnitude, so that the most negative value converts too.
        int32_t v = static_cast<int32_t>(value);
        negative = v < 0;
        if (!negative) v = -v;
        do {
            reversed[count++] = digits[-(v % 10)];
            v /= 10;
        } while (v != 0);
    } else {
        const uint32_t radix = static_cast<uint32_t>(base);
        do {
            reversed[count++] = digits[value % radix];
            value /= radix;
        } while (value != 0);
    }
    size_t length = 0;
    if (negative) text[length++] = '-';
    while (count > 0) text[length++] = reversed[--count];
    text[length] = '\0';
    return static_cast<uint16_t>(length);
}

void FormatOutput(OutputSink sink, void *context, const char *format, va_list arguments) {
    va_list args;
    va_copy(args, arguments);
    while (*format != '\0') {
        if (*format != '%') {
            const char *run = format;
            while (*format != '\0' && *format != '%') ++format;
            Send(sink, context, run, static_cast<size_t>(format - run));
            continue;
        }
        ++format;
        const Conversion conversion = ParseConversion(format, args);
        EmitConversion(sink, context, conversion, args);
    }
    va_end(args);
}

void FormatToBuffer(char *buffer, const char *format, ...) {
    char *end = buffer;
    va_list arguments;
    va_start(arguments, format);
    FormatOutput(AppendToBuffer, &end, format, arguments);
    va_end(arguments);
}

void PrintToStdout(const char *format, ...) {
    uint16_t handle = 1;
    va_list arguments;
    va_start(arguments, format);
    FormatOutput(WriteToHandle, &handle, format, arguments);
    va_end(arguments);
}

} // namespace zorp
