// SysTimeRtc on Linux: the system clock (CLOCK_REALTIME, settimeofday), the hardware clock device
// (RTC_SET_TIME, else "hwclock -w"), time zones and every conversion that needs the C library.
#include "SysTimeRtcInternal.h"
#include "SysProcess.h"
#include "SettingsCalls.h"
#include "CMUtils.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Reads and sets the Linux clocks and converts between UTC seconds, local seconds and date fields.
// Both setters go through SetClock, which changes the system clock first and the hardware clock
// second, using the operations in s_ops so that they can be replaced. Local conversions rest on
// LocalOf and call tzset beforehand. Times are handled in 64 bits and cut to 32 bits at the end.
// The device path and the status file path are static state; the hook loads the device path from
// the settings at CH_INIT.
constexpr const char *kDefaultDevice = "/dev/rtc";
constexpr const char *kDefaultStatusFile = "/proc/driver/rtc";

// Holds the default until CH_INIT reads the setting. The path may have 79 characters plus the
// terminator.
char s_szDevice[80] = "/dev/rtc";
const char *s_pszStatusFile = kDefaultStatusFile;

int RealSetTimeOfDay(const struct timeval *pTv)
{
    return settimeofday(pTv, nullptr);
}
int RealOpenDevice(const char *pszPath)
{
    // O_CLOEXEC keeps the descriptor out of programs that other threads may start meanwhile.
    return open(pszPath, O_WRONLY | O_CLOEXEC);
}
int RealSetHardwareTime(int fd, const struct tm *pUtc)
{
    // struct tm and struct rtc_time are different types, so the fields are copied one by one. Both
    // count months from 0 and years from 1900, so no value needs adjusting.
    struct rtc_time rt = {};
    rt.tm_sec = pUtc->tm_sec;
    rt.tm_min = pUtc->tm_min;
    rt.tm_hour = pUtc->tm_hour;
    rt.tm_mday = pUtc->tm_mday;
    rt.tm_mon = pUtc->tm_mon;
    rt.tm_year = pUtc->tm_year;
    rt.tm_wday = pUtc->tm_wday;
    rt.tm_yday = pUtc->tm_yday;
    rt.tm_isdst = pUtc->tm_isdst;
    return ioctl(fd, RTC_SET_TIME, &rt);
}
int RealCloseDevice(int fd)
{
    return close(fd);
}
RTS_I32 RealExecuteCommand(const char *pszCommand, RTS_RESULT *pResult)
{
    return SysProcessExecuteCommand(pszCommand, pResult);
}

// Filled by position: the order must follow the members of SYSTIMERTC_CLOCK_OPS.
constexpr SYSTIMERTC_CLOCK_OPS kRealOps = {RealSetTimeOfDay, RealOpenDevice, RealSetHardwareTime, RealCloseDevice,
                                           RealExecuteCommand};
SYSTIMERTC_CLOCK_OPS s_ops = kRealOps;

// Stops the build on a platform whose headers encode this request differently.
static_assert(RTC_SET_TIME == 0x4024700A, "the hardware clock's set request");

/* Sets the system clock, then writes it through to the hardware clock. */
RTS_RESULT SetClock(const char *pszFunction, const struct timeval &tv)
{
    // The system clock comes first because "hwclock -w" below copies it to the hardware. If this
    // step fails, the hardware clock is left alone; if a later step fails, the system clock stays
    // changed although an error is returned.
    if (s_ops.pfSetTimeOfDay(&tv) != 0) {
        // Saved at once, since logging may overwrite errno before it is compared with EPERM.
        int err = errno;
        g_sysTimeRtcLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: %s: settimeofday: %s", pszFunction, strerror(err));
        return err == EPERM ? ERR_PERMISSION_DENIED : ERR_FAILED;
    }
    int fd = s_ops.pfOpenDevice(s_szDevice);
    if (fd < 0) {
        g_sysTimeRtcLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: %s: open(%s): %s", pszFunction, s_szDevice, strerror(errno));
        // Preset to failure, so the command counts as run only when ERR_OK has been stored here.
        RTS_RESULT r = ERR_FAILED;
        RTS_I32 status = s_ops.pfExecuteCommand("hwclock -w", &r);
        if (r != ERR_OK)
            return r;
        /* The shell ran, but the hardware clock is only set when hwclock itself succeeded. */
        if (status != 0) {
            g_sysTimeRtcLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: %s: hwclock -w: exit status %d", pszFunction, status);
            return ERR_FAILED;
        }
        return ERR_OK;
    }
    RTS_RESULT r = ERR_OK;
    struct tm utc = {};
    time_t t = tv.tv_sec;
    // The hardware clock is written in UTC and in whole seconds; tv_usec reaches only the system
    // clock.
    if (gmtime_r(&t, &utc) == nullptr)
        r = ERR_PARAMETER;
    else if (s_ops.pfSetHardwareTime(fd, &utc) != 0) {
        g_sysTimeRtcLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: %s: ioctl:%s", pszFunction, strerror(errno));
        r = ERR_FAILED;
    }
    // Reached on success and on failure alike, so the descriptor is not leaked.
    s_ops.pfCloseDevice(fd);
    return r;
}

// Gives u plus the zone offset in force at u, that is, the local wall clock counted as seconds.
// With an offset of 3600, u = 0 gives 3600. On failure *pLocal is not written.
bool LocalOf(RTS_I64 u, RTS_I64 *pLocal)
{
    struct tm tm = {};
    time_t t = static_cast<time_t>(u);
    if (localtime_r(&t, &tm) == nullptr)
        return false;
    *pLocal = u + tm.tm_gmtoff;
    return true;
}

} // namespace

void SysTimeRtcSetClockOps(const SYSTIMERTC_CLOCK_OPS *pOps)
{
    // The table is copied, so the caller's own need not outlive the call.
    s_ops = pOps != nullptr ? *pOps : kRealOps;
}

void SysTimeRtcSetStatusFile(const char *pszPath)
{
    // Only the pointer is kept: the string must stay valid as long as SysTimeRtcControl may open
    // it.
    s_pszStatusFile = pszPath != nullptr ? pszPath : kDefaultStatusFile;
}

const char *SysTimeRtcGetDeviceFile(void)
{
    return s_szDevice;
}

// The low 32 bits are stored before the checks, so *pul is defined on errors too: -1 stores
// 0xFFFFFFFF and returns ERR_TIME_NEGATIVE, 0x100000000 stores 0 and returns ERR_TIME_OVERFLOW.
// pul must not be null.
RTS_RESULT SysTimeRtcCheckRange(RTS_I64 t, RTS_UI32 *pul)
{
    *pul = static_cast<RTS_UI32>(static_cast<RTS_UI64>(t));
    if (t < 0) {
        g_sysTimeRtcLog.Add(LOG_DEBUG, ERR_TIME_OVERFLOW, 0, "ERROR: Casting negative time_t values to UI32 not supported: Got 0x%llX",
                            static_cast<unsigned long long>(t));
        return ERR_TIME_NEGATIVE;
    }
    if (t > static_cast<RTS_I64>(0xFFFFFFFFu)) {
        g_sysTimeRtcLog.Add(LOG_DEBUG, ERR_TIME_OVERFLOW, 0, "ERROR: Overflow while casting 64 Bit time_t to UI32.");
        g_sysTimeRtcLog.Add(LOG_DEBUG, ERR_TIME_OVERFLOW, 0, "ERROR: Max value: 0xFFFFFFFF, got: 0x%llX",
                            static_cast<unsigned long long>(t));
        return ERR_TIME_OVERFLOW;
    }
    return ERR_OK;
}

extern "C" {

RTS_UI32 SysTimeRtcGet(RTS_RESULT *pResult)
{
    struct timespec ts = {};
    RTS_UI32 ul = 0;
    RTS_RESULT r = ERR_FAILED;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0)
        r = SysTimeRtcCheckRange(ts.tv_sec, &ul);
    if (pResult != nullptr)
        *pResult = r;
    // A failed clock read gives 0, while a time out of range still gives its low 32 bits. A caller
    // can tell these from a good time only through pResult.
    return r == ERR_FAILED ? 0 : ul;
}

RTS_RESULT SysTimeRtcSet(RTS_UI32 ulTimestamp)
{
    struct timeval tv = {};
    tv.tv_sec = static_cast<time_t>(ulTimestamp);
    return SetClock("SysTimeRtcSet", tv);
}

// Nanoseconds are cut, not rounded: 1999999 ns counts as 1 ms. No 32-bit limit applies here.
RTS_RESULT SysTimeRtcHighResGet(RTS_UI64 *pTimestamp)
{
    if (pTimestamp == nullptr)
        return ERR_PARAMETER;
    struct timespec ts = {};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return ERR_FAILED;
    *pTimestamp = static_cast<RTS_UI64>(ts.tv_sec) * 1000u + static_cast<RTS_UI64>(ts.tv_nsec) / 1000000u;
    return ERR_OK;
}

RTS_RESULT SysTimeRtcHighResSet(RTS_UI64 *pTimestamp)
{
    if (pTimestamp == nullptr)
        return ERR_PARAMETER;
    struct timeval tv = {};
    tv.tv_sec = static_cast<time_t>(*pTimestamp / 1000u);
    // The remainder keeps tv_usec below 1000000, as settimeofday requires: 1500 ms becomes 1 s and
    // 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((*pTimestamp % 1000u) * 1000u);
    return SetClock("SysTimeRtcHighResSet", tv);
}

RTS_RESULT SysTimeRtcGetTimezone(RTC_TIMEZONE_INFO *pTimezone)
{
    if (pTimezone == nullptr)
        return ERR_PARAMETER;
    tzset();
    time_t now = time(nullptr);
    struct tm tm = {};
    if (localtime_r(&now, &tm) == nullptr)
        return ERR_FAILED;
    // Cleared only after the local time was obtained, so a failure leaves the caller's record as
    // it was.
    memset(pTimezone, 0, sizeof(*pTimezone));
    // Minutes east of UTC in force now, daylight saving included: a tm_gmtoff of 7200 gives 120.
    pTimezone->iBias = static_cast<RTS_I16>(tm.tm_gmtoff / 60);
    CMUtlSafeStrCpy(pTimezone->szStandardName, sizeof(pTimezone->szStandardName), tzname[0] ? tzname[0] : "");
    CMUtlSafeStrCpy(pTimezone->szDaylightName, sizeof(pTimezone->szDaylightName), tzname[1] ? tzname[1] : "");
    return ERR_OK;
}

RTS_RESULT SysTimeRtcSetTimezone(RTC_TIMEZONE_INFO *)
{
    return ERR_NOT_SUPPORTED;
}

RTS_RESULT SysTimeRtcGetTimezone2(RTC_TIMEZONE_INFO2 *pTimezone)
{
    if (pTimezone == nullptr)
        return ERR_PARAMETER;
    tzset();
    time_t now = time(nullptr);
    struct tm tm = {};
    if (localtime_r(&now, &tm) == nullptr)
        return ERR_FAILED;
    memset(pTimezone, 0, sizeof(*pTimezone));
    // Seconds here, unlike the minutes in iBias of SysTimeRtcGetTimezone. szZone takes the
    // abbreviation in force now rather than both names.
    pTimezone->iOffset = static_cast<RTS_I32>(tm.tm_gmtoff);
    pTimezone->iIsDst = tm.tm_isdst;
    CMUtlSafeStrCpy(pTimezone->szZone, sizeof(pTimezone->szZone), tm.tm_zone ? tm.tm_zone : "");
    return ERR_OK;
}

RTS_RESULT SysTimeRtcSetTimezone2(RTC_TIMEZONE_INFO2 *)
{
    return ERR_NOTIMPLEMENTED;
}

RTS_RESULT SysTimeRtcConvertUtcToLocal(RTS_UI32 ulUtc, RTS_UI32 *pulLocal)
{
    if (pulLocal == nullptr)
        return ERR_PARAMETER;
    // localtime_r need not look at the TZ setting again by itself, so tzset is called before
    // LocalOf.
    tzset();
    RTS_I64 local = 0;
    if (!LocalOf(ulUtc, &local))
        return ERR_PARAMETER;
    *pulLocal = static_cast<RTS_UI32>(static_cast<RTS_UI64>(local));
    return ERR_OK;
}

/* The instant whose local reading is ulLocal. Subtracting the offset in force at the instant
   ulLocal (read as UTC) is an hour off within the offset's span before a change; instead both
   offsets around the instant are tried. A reading that occurs twice (clocks set back) gives the
   earlier instant; a reading in the skipped hour is taken with the offset in force before it. */
RTS_RESULT SysTimeRtcConvertLocalToUtc(RTS_UI32 ulLocal, RTS_UI32 *pulUtc)
{
    if (pulUtc == nullptr)
        return ERR_PARAMETER;
    tzset();
    const RTS_I64 t = ulLocal;
    RTS_I64 lt = 0;
    if (!LocalOf(t, &lt))
        return ERR_PARAMETER;
    // First guess: the offset at t read as UTC. If u1 reads back as t it is a valid answer, though
    // perhaps the later of two.
    const RTS_I64 a = lt - t;
    const RTS_I64 u1 = t - a;
    RTS_I64 t1 = 0;
    if (!LocalOf(u1, &t1))
        return ERR_PARAMETER;
    RTS_I64 b = 0;
    if (t1 == t) {
        // Looks a day back for another offset. Let clocks go back at C from 7200 to 3600 and let t
        // be C+5400: a is 3600 and u1 is C+1800, b is 7200 and u2 is C-1800. Both read as t, and
        // u2, the earlier, is returned.
        RTS_I64 earlier = u1 - 86400;
        RTS_I64 le = 0;
        if (!LocalOf(earlier, &le))
            return ERR_PARAMETER;
        b = le - earlier;
        if (a == b) {
            *pulUtc = static_cast<RTS_UI32>(static_cast<RTS_UI64>(u1));
            return ERR_OK;
        }
    } else {
        b = t1 - u1;
    }
    const RTS_I64 u2 = t - b;
    RTS_I64 t2 = 0;
    if (!LocalOf(u2, &t2))
        return ERR_PARAMETER;
    RTS_I64 u;
    // In a skipped hour neither candidate reads back as t. Let clocks go forward at C from 3600 to
    // 7200 and let t be C+5400: u1 is C-1800 and u2 is C+1800. The larger one is t minus 3600, the
    // offset before the change.
    if (t2 == t)
        u = u2;
    else if (t1 == t)
        u = u1;
    else
        u = u1 > u2 ? u1 : u2;
    *pulUtc = static_cast<RTS_UI32>(static_cast<RTS_UI64>(u));
    return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertUtcToDate(RTS_UI32 ulUtc, RTC_DATE *pDate)
{
    if (pDate == nullptr)
        return ERR_PARAMETER;
    time_t t = static_cast<time_t>(ulUtc);
    struct tm tm = {};
    if (gmtime_r(&t, &tm) == nullptr)
        return ERR_PARAMETER;
    pDate->wYear = static_cast<RTS_UI16>(tm.tm_year + 1900);
    pDate->wMonth = static_cast<RTS_UI16>(tm.tm_mon + 1);
    pDate->wDay = static_cast<RTS_UI16>(tm.tm_mday);
    pDate->wHour = static_cast<RTS_UI16>(tm.tm_hour);
    pDate->wMinute = static_cast<RTS_UI16>(tm.tm_min);
    pDate->wSecond = static_cast<RTS_UI16>(tm.tm_sec);
    pDate->wMilliseconds = 0;
    // struct tm counts Sunday as 0; here Monday is 1 and Sunday is 7. The day of the year likewise
    // starts at 1.
    pDate->wDayOfWeek = static_cast<RTS_UI16>(tm.tm_wday == 0 ? 7 : tm.tm_wday);
    pDate->wYday = static_cast<RTS_UI16>(tm.tm_yday + 1);
    return ERR_OK;
}

/* The date is read as UTC. timegm does that directly; going through mktime (local time) and adding
   the local offset back would put a date inside a skipped hour an hour late. */
RTS_RESULT SysTimeRtcConvertDateToUtc(RTC_DATE *pDate, RTS_UI32 *pulUtc)
{
    if (pDate == nullptr || pulUtc == nullptr)
        return ERR_PARAMETER;
    struct tm tm = {};
    tm.tm_year = pDate->wYear - 1900;
    tm.tm_mon = pDate->wMonth - 1;
    tm.tm_mday = pDate->wDay;
    tm.tm_hour = pDate->wHour;
    tm.tm_min = pDate->wMinute;
    tm.tm_sec = pDate->wSecond;
    tm.tm_isdst = -1;
    // timegm normalizes fields out of range, so 31 April becomes 1 May. It works on the local tm,
    // and the caller's date is not changed.
    time_t t = timegm(&tm);
    // -1 is both the error value and 1969-12-31 23:59:59; both are refused, and *pulUtc is not
    // written.
    if (t == static_cast<time_t>(-1))
        return ERR_PARAMETER;
    return SysTimeRtcCheckRange(t, pulUtc);
}

RTS_RESULT SysTimeRtcControl(RTS_UI32 ulControl, RTS_I32 *piValue)
{
    if (piValue == nullptr)
        return ERR_PARAMETER;
    const char *key;
    const char *yes;
    if (ulControl == RTC_CONTROL_BATTERY_GOOD) {
        key = "batt_status";
        yes = "okay";
    } else if (ulControl == RTC_CONTROL_24H_MODE) {
        key = "24hr";
        yes = "yes";
    } else {
        return ERR_NOT_SUPPORTED;
    }
    FILE *f = fopen(s_pszStatusFile, "re");
    if (f == nullptr)
        return ERR_FAILED;
    RTS_RESULT r = ERR_FAILED;
    // fgets returns longer lines in pieces of at most 62 characters, and key and value must be
    // found in the same piece.
    char line[63];
    while (fgets(line, sizeof(line), f) != nullptr) {
        // The first line containing the key decides. Without such a line the result is ERR_FAILED
        // and *piValue is not written.
        if (strstr(line, key) != nullptr) {
            *piValue = strstr(line, yes) != nullptr ? 1 : 0;
            r = ERR_OK;
            break;
        }
    }
    fclose(f);
    return r;
}

RTS_RESULT SysTimeRtcOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        tzset();
        break;
    case CH_INIT: {
        RTS_I32 len = sizeof(s_szDevice);
        // A failed read that left the buffer empty would leave no device to open, so the default
        // path is put back.
        if (SettgGetStringValue("SysTimeRtc", "Linux.Devicefile", s_szDevice, &len, kDefaultDevice, 0) != ERR_OK &&
            s_szDevice[0] == 0)
            CMUtlSafeStrCpy(s_szDevice, sizeof(s_szDevice), kDefaultDevice);
        break;
    }
    case CH_INIT2:
        g_sysTimeRtcLog.Refresh();
        break;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            g_sysTimeRtcLog.Refresh();
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // extern "C"
