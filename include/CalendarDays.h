// Gregorian calendar arithmetic shared by the date functions: day of the year and weekday of a
// date (month 1..12, day 1..31; arguments out of range give 0).
#pragma once

#include "RtsTypes.h"

namespace calendar {

constexpr bool DateArgsValid(RTS_I32 month, RTS_I32 day, RTS_I32 year)
{
    return month >= 0 && month <= 12 && day >= 0 && day <= 31 && year >= 0;
}

constexpr bool IsLeapYear(RTS_I32 year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/* 1..366 */
constexpr RTS_I32 DayOfYear(RTS_I32 month, RTS_I32 day, RTS_I32 year)
{
    constexpr RTS_I32 kDaysBefore[2][13] = {
        {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
        {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
    };
    if (!DateArgsValid(month, day, year))
        return 0;
    return day + kDaysBefore[IsLeapYear(year) ? 1 : 0][month];
}

/* 1 Monday .. 7 Sunday */
constexpr RTS_I32 DayOfWeek(RTS_I32 month, RTS_I32 day, RTS_I32 year)
{
    if (!DateArgsValid(month, day, year))
        return 0;
    if (month < 3) {
        day += year;
        year--;
    } else {
        day += year - 2;
    }
    RTS_I32 w = (23 * month / 9 + day + 4 + year / 4 - year / 100 + year / 400) % 7;
    return w == 0 ? 7 : w;
}

static_assert(DayOfYear(3, 1, 2024) == 61 && DayOfYear(12, 31, 2023) == 365);
static_assert(DayOfWeek(1, 1, 2024) == 1 && DayOfWeek(12, 15, 2024) == 7);

} // namespace calendar
