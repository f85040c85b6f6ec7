// Wall-clock time: reading and setting the system clock (and the hardware clock behind it), time
// zones, conversions between UTC, local time and broken-down dates, ISO 8601 text, day of year and
// weekday, and the flags of the hardware clock.
#pragma once

#include "ComponentModel.h"
#include "RtcDate.h"

// One byte for each part of the version: 0x03, 0x05, 0x15 = 21, 0x1E = 30.
#define SYSTIMERTC_VERSION 0x0305151Eu /* 3.5.21.30 */

/* SysTimeRtcControl controls */
#define RTC_CONTROL_BATTERY_GOOD 0u
#define RTC_CONTROL_24H_MODE 1u

/* SysTimeRtcConvertDateToISO8601: offset meaning "no zone suffix" */
#define RTC_ISO8601_NO_OFFSET 0x7FFFFFFF

// The layout is fixed by the assertions below: 4 + 4 + 33 + 33 + 3 * 2 = 80 bytes, without
// padding.
typedef struct tagRTC_TIMEZONE_INFO {
    RTS_UI32 ulReserved1;     /* always 0 */
    RTS_UI32 ulReserved2;     /* always 0 */
    // Room for 32 characters and the terminating zero.
    char szStandardName[33];  /* abbreviation of the standard zone */
    char szDaylightName[33];  /* abbreviation of the daylight-saving zone */
    // UTC+1 is 60 and UTC-5 is -300. The sign is the reverse of Bias in the Windows time zone
    // structure, so values must not be copied across unchanged.
    RTS_I16 iBias;            /* local time minus UTC in minutes, east positive */
    RTS_I16 iStandardBias;    /* always 0 */
    RTS_I16 iDaylightBias;    /* always 0 */
} RTC_TIMEZONE_INFO;

// Unlike RTC_TIMEZONE_INFO, this holds the offset in seconds and only the one zone name: 4 + 4 +
// 128 = 136 bytes.
typedef struct tagRTC_TIMEZONE_INFO2 {
    // UTC+1 is 3600 here but 60 in iBias of RTC_TIMEZONE_INFO.
    RTS_I32 iOffset;          /* local time minus UTC in seconds, east positive */
    // Same three-way meaning as tm_isdst in the C library, so test the sign and don't treat it as
    // a truth value: -1 is not "in force".
    RTS_I32 iIsDst;           /* > 0 in force, 0 not, < 0 unknown */
    char szZone[128];         /* abbreviation of the zone in force */
} RTC_TIMEZONE_INFO2;

#ifdef __cplusplus
// Checked in C++ units only. The offsets follow from the fields before them: 8 + 33 = 41 and 41 +
// 33 = 74. As 74 is even, the 16-bit fields follow directly.
static_assert(sizeof(RTC_TIMEZONE_INFO) == 80);
static_assert(offsetof(RTC_TIMEZONE_INFO, szDaylightName) == 41);
static_assert(offsetof(RTC_TIMEZONE_INFO, iBias) == 74);
static_assert(sizeof(RTC_TIMEZONE_INFO2) == 136);
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysTimeRtc)
RTS_RESULT SysTimeRtcOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

// The time itself is the return value, so the status has to go through pResult; SysTimeRtcSet
// returns its status directly.
RTS_UI32 SysTimeRtcGet(RTS_RESULT *pResult);
RTS_RESULT SysTimeRtcSet(RTS_UI32 ulTimestamp);
RTS_RESULT SysTimeRtcHighResGet(RTS_UI64 *pTimestamp);
// Takes the timestamp by pointer, like the getter, although it is the value to set.
RTS_RESULT SysTimeRtcHighResSet(RTS_UI64 *pTimestamp);
RTS_RESULT SysTimeRtcGetTimezone(RTC_TIMEZONE_INFO *pTimezone);
RTS_RESULT SysTimeRtcSetTimezone(RTC_TIMEZONE_INFO *pTimezone);
RTS_RESULT SysTimeRtcGetTimezone2(RTC_TIMEZONE_INFO2 *pTimezone);
RTS_RESULT SysTimeRtcSetTimezone2(RTC_TIMEZONE_INFO2 *pTimezone);
// UTC and local time share the same plain 32-bit type. Nothing in the value tells which one it is,
// so the caller has to keep track and not convert twice.
RTS_RESULT SysTimeRtcConvertUtcToLocal(RTS_UI32 ulUtc, RTS_UI32 *pulLocal);
// Local time is not unique when daylight saving ends: in Central Europe 02:30 on that day occurs
// at 00:30 and again at 01:30 UTC. ulLocal has no room to say which one is meant.
RTS_RESULT SysTimeRtcConvertLocalToUtc(RTS_UI32 ulLocal, RTS_UI32 *pulUtc);
RTS_RESULT SysTimeRtcConvertUtcToDate(RTS_UI32 ulUtc, RTC_DATE *pDate);
RTS_RESULT SysTimeRtcConvertDateToUtc(RTC_DATE *pDate, RTS_UI32 *pulUtc);
RTS_RESULT SysTimeRtcConvertHighResToDate(RTS_UI64 *pTimestamp, RTC_DATE *pDate);
RTS_RESULT SysTimeRtcConvertDateToHighRes(RTC_DATE *pDate, RTS_UI64 *pTimestamp);
// Gives a broken-down date, whereas SysTimeRtcConvertUtcToLocal gives a 32-bit number.
RTS_RESULT SysTimeRtcConvertHighResToLocal(RTS_UI64 *pTimestamp, RTC_DATE *pDate);
RTS_RESULT SysTimeRtcConvertLocalToHighRes(RTC_DATE *pDate, RTS_UI64 *pTimestamp);
// The offset is in minutes, as in iBias. An iOffset from RTC_TIMEZONE_INFO2 must be divided by 60
// first: 19800 s becomes 330. Offset 0 is an ordinary value, so leaving out the suffix takes
// RTC_ISO8601_NO_OFFSET.
RTS_RESULT SysTimeRtcConvertDateToISO8601(RTC_DATE *pDate, char *pszBuffer, RTS_UI32 ulSize, RTS_I32 iOffsetMinutes);
// The order is month, day, year: 29 February 2024 is passed as (2, 29, 2024). All three have the
// same type, so the compiler does not notice swapped arguments.
RTS_I32 SysTimeRtcGetYDay(RTS_I32 iMonth, RTS_I32 iDay, RTS_I32 iYear);
RTS_I32 SysTimeRtcGetDayOfWeek(RTS_I32 iMonth, RTS_I32 iDay, RTS_I32 iYear);
// ulControl is one of the RTC_CONTROL_ values above; the flag travels through piValue and the
// return value is the status.
RTS_RESULT SysTimeRtcControl(RTS_UI32 ulControl, RTS_I32 *piValue);

/* Functions for controller application code. */
typedef struct { RTS_RESULT *pResult; RTS_UI32 SysTimeRtcGet; } systimertcget_struct;
// In these structures the parameters come first, in the order of the C function, and the last
// field, named after that function, takes its return value.
typedef struct { RTS_UI32 ulTimestamp; RTS_RESULT SysTimeRtcSet; } systimertcset_struct;
typedef struct { RTC_TIMEZONE_INFO *pTimezone; RTS_RESULT SysTimeRtcGetTimezone; } systimertcgettimezone_struct;
typedef struct { RTC_TIMEZONE_INFO *pTimezone; RTS_RESULT SysTimeRtcSetTimezone; } systimertcsettimezone_struct;
typedef struct { RTC_TIMEZONE_INFO2 *pTimezone; RTS_RESULT SysTimeRtcGetTimezone2; } systimertcgettimezone2_struct;
typedef struct { RTC_TIMEZONE_INFO2 *pTimezone; RTS_RESULT SysTimeRtcSetTimezone2; } systimertcsettimezone2_struct;
// With 64-bit pointers, 4 bytes of padding follow ulUtc: pulLocal is at offset 8 and the result at
// 16. Reordering fields would move them for the calling application.
typedef struct { RTS_UI32 ulUtc; RTS_UI32 *pulLocal; RTS_RESULT SysTimeRtcConvertUtcToLocal; } systimertcconvertutctolocal_struct;
typedef struct { RTS_UI32 ulLocal; RTS_UI32 *pulUtc; RTS_RESULT SysTimeRtcConvertLocalToUtc; } systimertcconvertlocaltoutc_struct;
typedef struct { RTS_UI32 ulUtc; RTC_DATE *pDate; RTS_RESULT SysTimeRtcConvertUtcToDate; } systimertcconvertutctodate_struct;
typedef struct { RTC_DATE *pDate; RTS_UI32 *pulUtc; RTS_RESULT SysTimeRtcConvertDateToUtc; } systimertcconvertdatetoutc_struct;
typedef struct { RTS_UI32 ulControl; RTS_I32 *piValue; RTS_RESULT SysTimeRtcControl; } systimertccontrol_struct;
typedef struct { RTS_UI64 *pTimestamp; RTS_RESULT SysTimeRtcHighResGet; } systimertchighresget_struct;
typedef struct { RTS_UI64 *pTimestamp; RTS_RESULT SysTimeRtcHighResSet; } systimertchighresset_struct;
// Both pointers refer to the caller's memory; the structure itself carries neither the timestamp
// nor the date.
typedef struct { RTS_UI64 *pTimestamp; RTC_DATE *pDate; RTS_RESULT SysTimeRtcConvertHighResToDate; } systimertcconverthighrestodate_struct;
typedef struct { RTC_DATE *pDate; RTS_UI64 *pTimestamp; RTS_RESULT SysTimeRtcConvertDateToHighRes; } systimertcconvertdatetohighres_struct;
typedef struct { RTS_UI64 *pTimestamp; RTC_DATE *pDate; RTS_RESULT SysTimeRtcConvertHighResToLocal; } systimertcconverthighrestolocal_struct;
typedef struct { RTC_DATE *pDate; RTS_UI64 *pTimestamp; RTS_RESULT SysTimeRtcConvertLocalToHighRes; } systimertcconvertlocaltohighres_struct;
// These return nothing because the result goes into the structure. The names are the C names in
// lower case, and RTC_APP_FUNCTIONS in SysTimeRtc.cpp has to list each one for it to be exported.
void systimertcget(systimertcget_struct *p);
void systimertcset(systimertcset_struct *p);
void systimertcgettimezone(systimertcgettimezone_struct *p);
void systimertcsettimezone(systimertcsettimezone_struct *p);
void systimertcgettimezone2(systimertcgettimezone2_struct *p);
void systimertcsettimezone2(systimertcsettimezone2_struct *p);
void systimertcconvertutctolocal(systimertcconvertutctolocal_struct *p);
void systimertcconvertlocaltoutc(systimertcconvertlocaltoutc_struct *p);
void systimertcconvertutctodate(systimertcconvertutctodate_struct *p);
void systimertcconvertdatetoutc(systimertcconvertdatetoutc_struct *p);
void systimertccontrol(systimertccontrol_struct *p);
void systimertchighresget(systimertchighresget_struct *p);
void systimertchighresset(systimertchighresset_struct *p);
void systimertcconverthighrestodate(systimertcconverthighrestodate_struct *p);
void systimertcconvertdatetohighres(systimertcconvertdatetohighres_struct *p);
void systimertcconverthighrestolocal(systimertcconverthighrestolocal_struct *p);
void systimertcconvertlocaltohighres(systimertcconvertlocaltohighres_struct *p);

#ifdef __cplusplus
}
#endif
