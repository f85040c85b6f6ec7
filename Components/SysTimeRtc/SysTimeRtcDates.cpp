// Portable date arithmetic of SysTimeRtc: day of year, weekday, ISO 8601 text, the millisecond
// conversions built on the second-based ones, and the functions for controller application code.
#include "SysTimeRtcInternal.h"
#include "CMUtils.h"
#include "CalendarDays.h"

#include <stdlib.h>

// Turns dates into text and into millisecond timestamps, and exposes the clock functions to
// application code. The millisecond conversions split a timestamp into whole seconds and a
// remainder, pass the seconds to the 32-bit conversions and put the remainder back afterwards. The
// lower-case functions unpack a parameter struct, call the function of the same name and store its
// result in the struct. No state is kept here; the time zone and the clocks are handled by the
// functions called.
extern "C" RTS_I32 SysTimeRtcGetYDay(RTS_I32 iMonth, RTS_I32 iDay, RTS_I32 iYear)
{
    return calendar::DayOfYear(iMonth, iDay, iYear);
}

extern "C" RTS_I32 SysTimeRtcGetDayOfWeek(RTS_I32 iMonth, RTS_I32 iDay, RTS_I32 iYear)
{
    return calendar::DayOfWeek(iMonth, iDay, iYear);
}

extern "C" RTS_RESULT SysTimeRtcConvertDateToISO8601(RTC_DATE *pDate, char *pszBuffer, RTS_UI32 ulSize, RTS_I32 iOffsetMinutes)
{
    if (pDate == nullptr || pszBuffer == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    char suffix[16] = "";
    // Zero and the no-offset marker are tested before the sign, because neither may be printed as
    // hours and minutes. For a negative offset the sign is a literal and both parts go through
    // abs: -90 gives -1 and -30, printed as "-01:30", and -30 gives "-00:30", where an hour of 0
    // could not carry the sign.
    if (iOffsetMinutes == 0)
        CMUtlSafeStrCpy(suffix, sizeof(suffix), "Z");
    else if (iOffsetMinutes == RTC_ISO8601_NO_OFFSET)
        suffix[0] = 0;
    else if (iOffsetMinutes < 0)
        CMUtlsnprintf(suffix, sizeof(suffix), "-%02d:%02d", abs(iOffsetMinutes / 60), abs(iOffsetMinutes % 60));
    else
        CMUtlsnprintf(suffix, sizeof(suffix), "+%02d:%02d", iOffsetMinutes / 60, iOffsetMinutes % 60);
    // Whole seconds are written without a fraction. Otherwise three padded digits follow the
    // point, so 5 ms reads ".005" and not ".5".
    if (pDate->wMilliseconds == 0)
        return CMUtlsnprintf(pszBuffer, ulSize, "%04d-%02d-%02dT%02d:%02d:%02d%s", pDate->wYear, pDate->wMonth, pDate->wDay,
                             pDate->wHour, pDate->wMinute, pDate->wSecond, suffix);
    return CMUtlsnprintf(pszBuffer, ulSize, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", pDate->wYear, pDate->wMonth, pDate->wDay,
                         pDate->wHour, pDate->wMinute, pDate->wSecond, pDate->wMilliseconds, suffix);
}

extern "C" RTS_RESULT SysTimeRtcConvertHighResToDate(RTS_UI64 *pTimestamp, RTC_DATE *pDate)
{
    if (pTimestamp == nullptr || pDate == nullptr)
        return ERR_PARAMETER;
    /* Times of 2106 and later are cut to 32-bit seconds. */
    RTS_RESULT r = SysTimeRtcConvertUtcToDate(static_cast<RTS_UI32>(*pTimestamp / 1000u), pDate);
    // Must come after the conversion, which sets wMilliseconds to 0. A timestamp of 1500 gives
    // second 1 and 500 ms.
    pDate->wMilliseconds = static_cast<RTS_UI16>(*pTimestamp % 1000u);
    return r;
}

extern "C" RTS_RESULT SysTimeRtcConvertDateToHighRes(RTC_DATE *pDate, RTS_UI64 *pTimestamp)
{
    if (pDate == nullptr || pTimestamp == nullptr)
        return ERR_PARAMETER;
    // Starts at 0 because the conversion leaves it unwritten when it returns ERR_PARAMETER. The
    // timestamp is stored even on failure, so callers must look at the result.
    RTS_UI32 ul = 0;
    RTS_RESULT r = SysTimeRtcConvertDateToUtc(pDate, &ul);
    *pTimestamp = static_cast<RTS_UI64>(ul) * 1000u + pDate->wMilliseconds;
    return r;
}

extern "C" RTS_RESULT SysTimeRtcConvertHighResToLocal(RTS_UI64 *pTimestamp, RTC_DATE *pDate)
{
    if (pTimestamp == nullptr || pDate == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 utc = static_cast<RTS_UI32>(*pTimestamp / 1000u);
    // Preset to UTC, so that a failed local conversion still fills pDate, with the UTC reading.
    // The first error is the one returned.
    RTS_UI32 local = utc;
    RTS_RESULT r = SysTimeRtcConvertUtcToLocal(utc, &local);
    RTS_RESULT r2 = SysTimeRtcConvertUtcToDate(local, pDate);
    pDate->wMilliseconds = static_cast<RTS_UI16>(*pTimestamp % 1000u);
    return r != ERR_OK ? r : r2;
}

extern "C" RTS_RESULT SysTimeRtcConvertLocalToHighRes(RTC_DATE *pDate, RTS_UI64 *pTimestamp)
{
    if (pDate == nullptr || pTimestamp == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 local = 0;
    RTS_UI32 utc = 0;
    // The wall-clock fields are first counted as if they were UTC, then the zone offset is taken
    // off. With an offset of one hour, 1970-01-01 01:00:00 gives local 3600 and utc 0.
    RTS_RESULT r = SysTimeRtcConvertDateToUtc(pDate, &local);
    RTS_RESULT r2 = SysTimeRtcConvertLocalToUtc(local, &utc);
    *pTimestamp = static_cast<RTS_UI64>(utc) * 1000u + pDate->wMilliseconds;
    return r != ERR_OK ? r : r2;
}

/* ---- functions for controller application code ---- */

extern "C" {

// In these functions the result field bears the function's name. The struct pointer itself must
// not be null; the pointers inside it are passed on as they are.
void systimertcget(systimertcget_struct *p) { p->SysTimeRtcGet = SysTimeRtcGet(p->pResult); }
void systimertcset(systimertcset_struct *p) { p->SysTimeRtcSet = SysTimeRtcSet(p->ulTimestamp); }
void systimertcgettimezone(systimertcgettimezone_struct *p) { p->SysTimeRtcGetTimezone = SysTimeRtcGetTimezone(p->pTimezone); }
void systimertcsettimezone(systimertcsettimezone_struct *p) { p->SysTimeRtcSetTimezone = SysTimeRtcSetTimezone(p->pTimezone); }
void systimertcgettimezone2(systimertcgettimezone2_struct *p) { p->SysTimeRtcGetTimezone2 = SysTimeRtcGetTimezone2(p->pTimezone); }
void systimertcsettimezone2(systimertcsettimezone2_struct *p) { p->SysTimeRtcSetTimezone2 = SysTimeRtcSetTimezone2(p->pTimezone); }
void systimertcconvertutctolocal(systimertcconvertutctolocal_struct *p)
{
    p->SysTimeRtcConvertUtcToLocal = SysTimeRtcConvertUtcToLocal(p->ulUtc, p->pulLocal);
}
void systimertcconvertlocaltoutc(systimertcconvertlocaltoutc_struct *p)
{
    p->SysTimeRtcConvertLocalToUtc = SysTimeRtcConvertLocalToUtc(p->ulLocal, p->pulUtc);
}
void systimertcconvertutctodate(systimertcconvertutctodate_struct *p)
{
    p->SysTimeRtcConvertUtcToDate = SysTimeRtcConvertUtcToDate(p->ulUtc, p->pDate);
}
/* Application code gets dates outside 1970..2106 and fields out of range refused beforehand. */
void systimertcconvertdatetoutc(systimertcconvertdatetoutc_struct *p)
{
    const RTC_DATE *d = p->pDate;
    // A null date skips this test and is refused by SysTimeRtcConvertDateToUtc. The year test lets
    // all of 2106 through; dates after 2106-02-07 06:28:15 are caught later by the 32-bit range
    // check.
    if (d != nullptr && (d->wYear < SYSTIMERTC_FIRST_YEAR || d->wYear > SYSTIMERTC_LAST_YEAR || d->wMonth < 1 || d->wMonth > 12 || d->wDay < 1 ||
                         d->wDay > 31 || d->wHour > 23 || d->wMinute >= 60 || d->wSecond >= 60 || d->wMilliseconds >= 1000)) {
        // A refused date stores 0xFFFFFFFF, so the output does not keep an old value. That number
        // is also the last valid second, so only the result tells the two apart.
        if (p->pulUtc != nullptr)
            *p->pulUtc = 0xFFFFFFFFu;
        p->SysTimeRtcConvertDateToUtc = ERR_PARAMETER;
        return;
    }
    p->SysTimeRtcConvertDateToUtc = SysTimeRtcConvertDateToUtc(p->pDate, p->pulUtc);
}
void systimertccontrol(systimertccontrol_struct *p) { p->SysTimeRtcControl = SysTimeRtcControl(p->ulControl, p->piValue); }
void systimertchighresget(systimertchighresget_struct *p) { p->SysTimeRtcHighResGet = SysTimeRtcHighResGet(p->pTimestamp); }
void systimertchighresset(systimertchighresset_struct *p) { p->SysTimeRtcHighResSet = SysTimeRtcHighResSet(p->pTimestamp); }
void systimertcconverthighrestodate(systimertcconverthighrestodate_struct *p)
{
    p->SysTimeRtcConvertHighResToDate = SysTimeRtcConvertHighResToDate(p->pTimestamp, p->pDate);
}
void systimertcconvertdatetohighres(systimertcconvertdatetohighres_struct *p)
{
    p->SysTimeRtcConvertDateToHighRes = SysTimeRtcConvertDateToHighRes(p->pDate, p->pTimestamp);
}
void systimertcconverthighrestolocal(systimertcconverthighrestolocal_struct *p)
{
    p->SysTimeRtcConvertHighResToLocal = SysTimeRtcConvertHighResToLocal(p->pTimestamp, p->pDate);
}
void systimertcconvertlocaltohighres(systimertcconvertlocaltohighres_struct *p)
{
    p->SysTimeRtcConvertLocalToHighRes = SysTimeRtcConvertLocalToHighRes(p->pDate, p->pTimestamp);
}

} // extern "C"
