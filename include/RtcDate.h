// RTC_DATE: the broken-down date every date function exchanges (nine u16 fields, no gaps).
#pragma once

#include "RtsTypes.h"

typedef struct tagRTC_DATE {
    RTS_UI16 wYear;        /* for example 2024 */
    RTS_UI16 wMonth;       /* 1..12 */
    RTS_UI16 wDay;         /* 1..31 */
    RTS_UI16 wHour;        /* 0..23 */
    RTS_UI16 wMinute;      /* 0..59 */
    RTS_UI16 wSecond;      /* 0..59 */
    RTS_UI16 wMilliseconds; /* 0..999 */
    RTS_UI16 wDayOfWeek;   /* 1 Monday .. 7 Sunday */
    RTS_UI16 wYday;        /* 1..366 */
} RTC_DATE;

#ifdef __cplusplus
static_assert(sizeof(RTC_DATE) == 18, "RTC_DATE is nine u16 fields");
static_assert(offsetof(RTC_DATE, wMonth) == 2);
static_assert(offsetof(RTC_DATE, wMilliseconds) == 12);
static_assert(offsetof(RTC_DATE, wDayOfWeek) == 14);
static_assert(offsetof(RTC_DATE, wYday) == 16);
#endif
