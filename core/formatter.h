// The library's own formatter and its two sinks.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace zorp {

using OutputSink = void (*)(void *context, const char *bytes, uint16_t count);

// Arguments: 16-bit values are passed as unsigned int (uint16_t promoted), 32-bit values (after
// "l") as uint32_t, "s" as const char *.
void FormatOutput(OutputSink sink, void *context, const char *format, va_list arguments);
uint16_t ConvertNumber(uint32_t value, char *text, int base); // base 2, 8, 10, 16 or -10
void FormatToBuffer(char *buffer, const char *format, ...);
void PrintToStdout(const char *format, ...);

} // namespace zorp
