// The date and time: local time, to the hundredth of a second, with the offset of local time from
// UTC in minutes and the weekday (0 = Sunday).
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "host/service_entry.h"
#include "zphost.h"

static_assert(sizeof(ZpDateTime) == 11 && offsetof(ZpDateTime, day) == 4 && offsetof(ZpDateTime, year) == 6 &&
                  offsetof(ZpDateTime, timezone) == 8 && offsetof(ZpDateTime, weekday) == 10,
              "layout of the date-and-time record");

extern "C" uint16_t DosGetDateTime(ZpDateTime *dateTime) {
    if (uint16_t rc = zphost::EnterService("DosGetDateTime")) return rc;
    if (!dateTime) return ZP_ERROR_INVALID_PARAMETER;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    if (!localtime_r(&now.tv_sec, &local)) return ZP_ERROR_INVALID_FUNCTION;
    ZpDateTime result{};
    result.hours = static_cast<uint8_t>(local.tm_hour);
    result.minutes = static_cast<uint8_t>(local.tm_min);
    result.seconds = static_cast<uint8_t>(local.tm_sec);
    result.hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
    result.day = static_cast<uint8_t>(local.tm_mday);
    result.month = static_cast<uint8_t>(local.tm_mon + 1);
    result.year = static_cast<uint16_t>(local.tm_year + 1900);
    result.timezone = static_cast<int16_t>(local.tm_gmtoff / 60);
    result.weekday = static_cast<uint8_t>(local.tm_wday);
    *dateTime = result;
    return ZP_NO_ERROR;
}
