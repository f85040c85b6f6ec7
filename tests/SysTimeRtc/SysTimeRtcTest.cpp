// The wall clock and dates: date arithmetic and ISO text tables, conversions checked against
// Python's datetime in zones with daylight-saving changes, setting the clock through a recording
// seam (the machine's clock is never touched), the driver status flags and the rtc shell commands.
#include <gtest/gtest.h>

#include "SysTimeRtcInternal.h"
#include "ComponentIds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

/* Sets TZ for one test and restores it. */
class ZoneScope {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may no
    // longer be valid after it. tzset makes the C library take up the new zone at once.
    explicit ZoneScope(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Puts the zone back on every way out of a test, including a failed ASSERT, and calls tzset
    // again so that later tests do not convert in this zone.
    ~ZoneScope()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells whether TZ existed at all. If it did not, it has to be removed again and not set to
    // some value.
    bool had_ = false;
    std::string old_;
};

// Fills the fields without any range check, so that tests can build dates such as month 13 or 1000
// milliseconds. Day of week and day of year stay 0.
RTC_DATE Date(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    RTC_DATE date = {};
    date.wYear = static_cast<RTS_UI16>(y);
    date.wMonth = static_cast<RTS_UI16>(mo);
    date.wDay = static_cast<RTS_UI16>(d);
    date.wHour = static_cast<RTS_UI16>(h);
    date.wMinute = static_cast<RTS_UI16>(mi);
    date.wSecond = static_cast<RTS_UI16>(s);
    date.wMilliseconds = static_cast<RTS_UI16>(ms);
    return date;
}

TEST(SysTimeRtcDates, DayOfWeekAndDayOfYear)
{
    // The columns follow the argument order month, day, year. Weekdays run from 1 for Monday to 7
    // for Sunday and days of the year start at 1, so 0 in both is the answer to an invalid date.
    // The rows for 1 March cover the leap rule: day 61 in 2024 and 2000, but day 60 in 2023 and in
    // 1900, which is divisible by 100 and not by 400.
    struct {
        int month, day, year, dow, yday;
    } rows[] = {
        {1, 1, 2024, 1, 1},    {3, 3, 2024, 7, 63},  {13, 1, 2024, 0, 0}, {3, 1, 2024, 5, 61}, {3, 1, 2023, 3, 60},
        {3, 1, 1900, 4, 60},   {3, 1, 2000, 3, 61},  {12, 31, 2024, 2, 366}, {2, 29, 2024, 4, 60}, {1, 1, 1970, 4, 1},
        {-1, 1, 2024, 0, 0},   {1, 32, 2024, 0, 0},  {1, 1, -1, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.year) + "-" + std::to_string(r.month) + "-" + std::to_string(r.day));
        EXPECT_EQ(SysTimeRtcGetDayOfWeek(r.month, r.day, r.year), r.dow);
        EXPECT_EQ(SysTimeRtcGetYDay(r.month, r.day, r.year), r.yday);
    }
}

TEST(SysTimeRtcDates, UtcToDateAtTheEndsOfTheRange)
{
    RTC_DATE d = {};
    ASSERT_EQ(SysTimeRtcConvertUtcToDate(0, &d), ERR_OK);
    EXPECT_EQ(std::vector<int>({d.wYear, d.wMonth, d.wDay, d.wHour, d.wMinute, d.wSecond, d.wMilliseconds, d.wDayOfWeek, d.wYday}),
              std::vector<int>({1970, 1, 1, 0, 0, 0, 0, 4, 1}));
    // The largest 32-bit value has to be read as unsigned; as a signed number it would be -1, the
    // last second of 1969.
    ASSERT_EQ(SysTimeRtcConvertUtcToDate(0xFFFFFFFFu, &d), ERR_OK);
    EXPECT_EQ(std::vector<int>({d.wYear, d.wMonth, d.wDay, d.wHour, d.wMinute, d.wSecond}),
              std::vector<int>({2106, 2, 7, 6, 28, 15}));
    EXPECT_EQ(SysTimeRtcConvertUtcToDate(0, nullptr), ERR_PARAMETER);
}

TEST(SysTimeRtcDates, DateToUtcRangeChecks)
{
    ZoneScope zone("UTC");
    // The value is stored even when the result is an error: it holds the low 32 bits of the exact
    // count of seconds. The last row shows that 999 milliseconds are dropped, not rounded up.
    struct {
        RTC_DATE date;
        RTS_RESULT result;
        RTS_UI32 utc;
    } rows[] = {
        {Date(1970, 1, 1, 0, 0, 0), ERR_OK, 0},
        {Date(2106, 2, 7, 6, 28, 15), ERR_OK, 0xFFFFFFFFu},
        {Date(2106, 2, 7, 6, 28, 16), ERR_TIME_OVERFLOW, 0}, /* low 32 bits of 2^32 */
        {Date(1969, 12, 31, 0, 0, 0), ERR_TIME_NEGATIVE, static_cast<RTS_UI32>(-86400)},
        {Date(2024, 5, 6, 7, 8, 9, 999), ERR_OK, 1714979289},
    };
    for (auto &r : rows) {
        // A start value that no row expects, so the rows with 0 prove that the function wrote
        // something.
        RTS_UI32 utc = 12345;
        EXPECT_EQ(SysTimeRtcConvertDateToUtc(&r.date, &utc), r.result) << r.date.wYear;
        EXPECT_EQ(utc, r.utc) << r.date.wYear;
    }
    /* One second before 1970 is the C library's error value. */
    RTC_DATE d = Date(1969, 12, 31, 23, 59, 59);
    RTS_UI32 utc = 0;
    // This date therefore gets ERR_PARAMETER, although an earlier time on the same day gets
    // ERR_TIME_NEGATIVE in the table.
    EXPECT_EQ(SysTimeRtcConvertDateToUtc(&d, &utc), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertDateToUtc(nullptr, &utc), ERR_PARAMETER);
}

TEST(SysTimeRtcDates, DateToUtcIsExactInTheSkippedHourOfALocalZone)
{
    ZoneScope zone("Europe/Berlin");
    /* 2024-03-31 02:30 does not exist on the clocks of Berlin; as a UTC reading it is exact. */
    RTC_DATE d = Date(2024, 3, 31, 2, 30, 0, 250);
    RTS_UI32 utc = 0;
    EXPECT_EQ(SysTimeRtcConvertDateToUtc(&d, &utc), ERR_OK);
    // Berlin changes its clocks at 01:00 UTC, which is 1711846800; 02:30 UTC is 5400 seconds
    // later. A conversion that went through local time could not give this value reliably.
    EXPECT_EQ(utc, 1711852200u);
    RTS_UI64 ms = 0;
    EXPECT_EQ(SysTimeRtcConvertDateToHighRes(&d, &ms), ERR_OK);
    EXPECT_EQ(ms, 1711852200250ull);
}

TEST(SysTimeRtcDates, Iso8601Texts)
{
    // The offset is in minutes and only labels the text: 07:08:09 stays as it is and is not
    // shifted. Offset 0 gives Z, RTC_ISO8601_NO_OFFSET gives no suffix, and milliseconds appear
    // only when they are not 0. For -30 the hour part is 0 and has no sign of its own, so the
    // minus must come from the whole offset. 345 is 5 * 60 + 45.
    struct {
        RTC_DATE date;
        RTS_I32 offset;
        const char *text;
    } rows[] = {
        {Date(2024, 5, 6, 7, 8, 9, 10), 120, "2024-05-06T07:08:09.010+02:00"},
        {Date(2024, 5, 6, 7, 8, 9), 0, "2024-05-06T07:08:09Z"},
        {Date(2024, 5, 6, 7, 8, 9), RTC_ISO8601_NO_OFFSET, "2024-05-06T07:08:09"},
        {Date(2024, 5, 6, 7, 8, 9), -90, "2024-05-06T07:08:09-01:30"},
        {Date(2024, 5, 6, 7, 8, 9), -30, "2024-05-06T07:08:09-00:30"},
        {Date(2024, 5, 6, 7, 8, 9, 1), 345, "2024-05-06T07:08:09.001+05:45"},
    };
    for (auto &r : rows) {
        char buf[64];
        EXPECT_EQ(SysTimeRtcConvertDateToISO8601(&r.date, buf, sizeof(buf), r.offset), ERR_OK);
        EXPECT_STREQ(buf, r.text);
    }
    RTC_DATE d = Date(2024, 5, 6, 7, 8, 9);
    char small[8];
    // The full text needs 20 characters and a terminator. With 8 bytes the first 7 characters are
    // kept and terminated, and the result tells the caller that the text was cut.
    EXPECT_EQ(SysTimeRtcConvertDateToISO8601(&d, small, sizeof(small), 0), ERR_BUFFERSIZE);
    EXPECT_STREQ(small, "2024-05");
    EXPECT_EQ(SysTimeRtcConvertDateToISO8601(&d, small, 0, 0), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertDateToISO8601(nullptr, small, sizeof(small), 0), ERR_PARAMETER);
}

/* ---- agreement with Python's datetime ---- */

const char *kPythonScript = R"(import sys, datetime, zoneinfo
z = zoneinfo.ZoneInfo(sys.argv[1])
for line in open(sys.argv[2]):
    p = line.split()
    if p[0] == 'u':
        t = int(p[1])
        d = datetime.datetime.fromtimestamp(t, z)
        off = int(d.utcoffset().total_seconds())
        print(t + off, d.year, d.month, d.day, d.hour, d.minute, d.second, d.isoweekday(), d.timetuple().tm_yday)
    else:
        y, mo, da, h, mi, s = map(int, p[1:])
        print(int(datetime.datetime(y, mo, da, h, mi, s, tzinfo=z).timestamp()))
)";

// Writes the script and its input into a fresh directory, runs the interpreter and returns one
// string for each output line. If the directory or the pipe cannot be made the result is empty,
// and a failing script gives too few lines; callers must compare the count before they index.
std::vector<std::string> RunPython(const char *zone, const std::string &input)
{
    char dir[] = "/tmp/rtc_py_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    std::string script = std::string(dir) + "/conv.py";
    std::string in = std::string(dir) + "/in.txt";
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete before the interpreter starts.
    std::ofstream(script) << kPythonScript;
    std::ofstream(in) << input;
    std::string cmd = "/usr/bin/python3 " + script + " " + zone + " " + in;
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char line[256];
        while (fgets(line, sizeof(line), p) != nullptr) {
            // strcspn gives the full length when there is no newline, so a last line without one
            // stays whole.
            line[strcspn(line, "\n")] = 0;
            lines.push_back(line);
        }
        pclose(p);
    }
    // rmdir removes only an empty directory, so both files have to go first.
    unlink(script.c_str());
    unlink(in.c_str());
    rmdir(dir);
    return lines;
}

// One zone with the moments worth checking. The name is used both for TZ and for Python's
// ZoneInfo, so both sides must know it.
struct ZoneCase {
    const char *zone;
    std::vector<RTS_UI32> transitions; /* UTC instants of daylight-saving changes */
    // Year, month, day, hour, minute and second of local readings, some of them in the skipped or
    // the repeated hour.
    std::vector<std::vector<int>> localDates;
};

TEST(SysTimeRtcDates, ConversionsAgreeWithPythonAcrossDaylightSavingChanges)
{
    const ZoneCase cases[] = {
        {"Europe/Berlin",
         {1711846800u, 1729990800u},
         {{2024, 3, 31, 0, 30, 0}, {2024, 3, 31, 1, 30, 0}, {2024, 3, 31, 1, 59, 59}, {2024, 3, 31, 2, 0, 0},
          {2024, 3, 31, 2, 30, 0}, {2024, 3, 31, 3, 0, 0}, {2024, 3, 31, 3, 30, 0}, {2024, 10, 27, 1, 30, 0},
          {2024, 10, 27, 2, 0, 0}, {2024, 10, 27, 2, 30, 0}, {2024, 10, 27, 2, 59, 59}, {2024, 10, 27, 3, 0, 0},
          {2024, 10, 27, 3, 30, 0}, {2024, 7, 1, 12, 0, 0}, {2000, 2, 29, 23, 59, 59}}},
        {"America/New_York",
         {1710054000u, 1730613600u},
         {{2024, 3, 10, 1, 30, 0}, {2024, 3, 10, 2, 30, 0}, {2024, 3, 10, 3, 30, 0}, {2024, 3, 9, 22, 0, 0},
          {2024, 11, 3, 0, 30, 0}, {2024, 11, 3, 1, 30, 0}, {2024, 11, 3, 2, 0, 0}, {2024, 11, 2, 21, 30, 0},
          {2024, 1, 15, 8, 0, 0}}},
    };
    // Instants away from the chosen changes. 2147483647 is the largest signed 32-bit value and
    // 4000000000 lies beyond it.
    const RTS_UI32 ordinary[] = {86400u, 946684800u, 1718000000u, 2147483647u, 4000000000u};
    for (const ZoneCase &zc : cases) {
        SCOPED_TRACE(zc.zone);
        ZoneScope zone(zc.zone);
        std::vector<RTS_UI32> instants(std::begin(ordinary), std::end(ordinary));
        // Steps on both sides of each change, down to one second. A negative delta becomes a large
        // unsigned number and the sum wraps: adding 2^32 - 1 gives t - 1.
        for (RTS_UI32 t : zc.transitions)
            for (int delta : {-7201, -3601, -3600, -1, 0, 1, 1800, 3599, 3600, 7200})
                instants.push_back(t + static_cast<RTS_UI32>(delta));
        std::ostringstream in;
        for (RTS_UI32 t : instants)
            in << "u " << t << "\n";
        for (const auto &d : zc.localDates)
            in << "l " << d[0] << " " << d[1] << " " << d[2] << " " << d[3] << " " << d[4] << " " << d[5] << "\n";
        std::vector<std::string> out = RunPython(zc.zone, in.str());
        // This must stop the test on a mismatch, because the loops below index the output without
        // another check.
        ASSERT_EQ(out.size(), instants.size() + zc.localDates.size());
        // Runs on through both loops: Python answers in input order, first the instants and then
        // the local dates.
        size_t i = 0;
        for (RTS_UI32 t : instants) {
            SCOPED_TRACE("utc " + std::to_string(t));
            RTS_UI32 local = 0;
            ASSERT_EQ(SysTimeRtcConvertUtcToLocal(t, &local), ERR_OK);
            // The product exceeds 32 bits, hence the cast before the multiplication. The extra 123
            // must come back as the milliseconds of the local date.
            RTS_UI64 ms = static_cast<RTS_UI64>(t) * 1000u + 123u;
            RTC_DATE d = {};
            ASSERT_EQ(SysTimeRtcConvertHighResToLocal(&ms, &d), ERR_OK);
            std::ostringstream got;
            // The order and the single blanks have to match the script's print call, since the
            // whole line is compared as text.
            got << local << " " << d.wYear << " " << d.wMonth << " " << d.wDay << " " << d.wHour << " " << d.wMinute << " "
                << d.wSecond << " " << d.wDayOfWeek << " " << d.wYday;
            EXPECT_EQ(got.str(), out[i++]);
            EXPECT_EQ(d.wMilliseconds, 123);
            RTS_UI32 back = 0;
            // Only the result is checked. In the repeated hour a local value has no single way
            // back: 1729987200 and 1729990800 both read 02:00 in Berlin.
            ASSERT_EQ(SysTimeRtcConvertLocalToUtc(local, &back), ERR_OK);
        }
        for (const auto &v : zc.localDates) {
            RTC_DATE d = Date(v[0], v[1], v[2], v[3], v[4], v[5], 7);
            SCOPED_TRACE(std::to_string(v[1]) + "-" + std::to_string(v[2]) + " " + std::to_string(v[3]) + ":" + std::to_string(v[4]));
            RTS_UI64 ms = 0;
            // Python's default decides the doubtful hours: the offset before the change applies.
            // 02:30 in Berlin on 31 March 2024 does not exist and is taken at +1 hour, giving
            // 1711848600. 02:30 on 27 October occurs twice and is taken at +2 hours, the first
            // occurrence, giving 1729989000.
            ASSERT_EQ(SysTimeRtcConvertLocalToHighRes(&d, &ms), ERR_OK);
            EXPECT_EQ(ms, std::stoull(out[i++]) * 1000u + 7u);
        }
    }
}

TEST(SysTimeRtcZones, TimezoneInformation)
{
    // A zone text with its own rules, so no zone database is needed. In this notation 5 means five
    // hours west, hence the negative bias below. Daylight saving runs from the second Sunday in
    // March to the first Sunday in November.
    ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    RTC_TIMEZONE_INFO tz = {};
    ASSERT_EQ(SysTimeRtcGetTimezone(&tz), ERR_OK);
    EXPECT_STREQ(tz.szStandardName, "EST");
    EXPECT_STREQ(tz.szDaylightName, "EDT");
    // The answer depends on the day the test runs: -300 minutes in winter, -240 in summer.
    EXPECT_TRUE(tz.iBias == -300 || tz.iBias == -240);
    RTC_TIMEZONE_INFO2 tz2 = {};
    ASSERT_EQ(SysTimeRtcGetTimezone2(&tz2), ERR_OK);
    // The second structure counts in seconds: -300 minutes become -18000.
    EXPECT_EQ(tz2.iOffset, tz.iBias * 60);
    EXPECT_EQ(tz2.iIsDst > 0 ? std::string("EDT") : std::string("EST"), tz2.szZone);
    EXPECT_EQ(SysTimeRtcSetTimezone(&tz), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysTimeRtcSetTimezone2(&tz2), ERR_NOTIMPLEMENTED);
    EXPECT_EQ(SysTimeRtcGetTimezone(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcGetTimezone2(nullptr), ERR_PARAMETER);
}

TEST(SysTimeRtcZones, ApplicationCodeRefusesDatesOutOfRange)
{
    ZoneScope zone("UTC");
    // Most rows step just past one limit, for example hour 24, second 60 or millisecond 1000, and
    // leave the other fields valid.
    RTC_DATE rows[] = {Date(1969, 12, 31, 0, 0, 0), Date(2107, 1, 1, 0, 0, 0), Date(2024, 13, 1, 0, 0, 0),
                       Date(2024, 1, 0, 0, 0, 0),   Date(2024, 1, 1, 24, 0, 0), Date(2024, 1, 1, 0, 60, 0),
                       Date(2024, 1, 1, 0, 0, 60),  Date(2024, 1, 1, 0, 0, 0, 1000)};
    for (RTC_DATE &d : rows) {
        RTS_UI32 utc = 0;
        // Application code passes one structure with the arguments and a field for the result; 99
        // there shows that the call writes it. Unlike the direct function, this entry answers a
        // date in 1969 with ERR_PARAMETER and stores 0xFFFFFFFF.
        systimertcconvertdatetoutc_struct p = {&d, &utc, 99};
        systimertcconvertdatetoutc(&p);
        EXPECT_EQ(p.SysTimeRtcConvertDateToUtc, ERR_PARAMETER);
        EXPECT_EQ(utc, 0xFFFFFFFFu);
    }
    RTC_DATE ok = Date(2024, 1, 1, 0, 0, 0);
    RTS_UI32 utc = 0;
    systimertcconvertdatetoutc_struct p = {&ok, &utc, 99};
    systimertcconvertdatetoutc(&p);
    EXPECT_EQ(p.SysTimeRtcConvertDateToUtc, ERR_OK);
    EXPECT_EQ(utc, 1704067200u);
}

TEST(SysTimeRtcClock, ReadsTheWallClock)
{
    RTS_RESULT r = 99;
    RTS_UI32 s = SysTimeRtcGet(&r);
    EXPECT_EQ(r, ERR_OK);
    RTS_UI64 ms = 0;
    ASSERT_EQ(SysTimeRtcHighResGet(&ms), ERR_OK);
    // The seconds are read first and rounded down, so they cannot exceed the later reading while
    // the clock runs forwards. The bound of 5000 ms covers the lost fraction and a delay between
    // the calls.
    EXPECT_LE(static_cast<RTS_UI64>(s) * 1000u, ms);
    EXPECT_LT(ms - static_cast<RTS_UI64>(s) * 1000u, 5000u);
    EXPECT_EQ(SysTimeRtcHighResGet(nullptr), ERR_PARAMETER);
}

/* ---- setting the clock through the seam ---- */

struct FakeClock {
    int setErrno = 0;        /* settimeofday fails with this when non-zero */
    // When false, opening the device fails with ENOENT and the code under test has to fall back on
    // the command.
    bool deviceOpens = true;
    int ioctlErrno = 0;
    // Tells whether the command could be run at all; commandStatus is the exit status it then
    // reports.
    RTS_RESULT commandResult = ERR_OK;
    RTS_I32 commandStatus = 0;
    // One entry for each call in the order of arrival, so tests can check the sequence as well as
    // the calls.
    std::vector<std::string> calls;
    struct timeval tv = {};
    struct tm hw = {};
};
// The operations are plain function pointers and cannot capture anything, so they reach the
// current recorder through this pointer. It is set only while a fixture is active.
FakeClock *g_clock = nullptr;

// The initialisers go by position: set the system clock, open the device, write the hardware
// clock, close the device, run a command.
const SYSTIMERTC_CLOCK_OPS kFakeOps = {
    [](const struct timeval *tv) {
        g_clock->calls.push_back("settimeofday");
        g_clock->tv = *tv;
        // Set after the recording, because the allocations in push_back may change errno.
        errno = g_clock->setErrno;
        return g_clock->setErrno ? -1 : 0;
    },
    [](const char *path) {
        g_clock->calls.push_back(std::string("open ") + path);
        errno = ENOENT;
        // An arbitrary descriptor that is never used on a real file; it lets tests see that the
        // same number reaches ioctl and close.
        return g_clock->deviceOpens ? 42 : -1;
    },
    [](int fd, const struct tm *utc) {
        g_clock->calls.push_back("ioctl " + std::to_string(fd));
        // Copied because the structure belongs to the caller and may be gone when the test looks
        // at it.
        g_clock->hw = *utc;
        errno = g_clock->ioctlErrno;
        return g_clock->ioctlErrno ? -1 : 0;
    },
    [](int fd) {
        g_clock->calls.push_back("close " + std::to_string(fd));
        return 0;
    },
    [](const char *cmd, RTS_RESULT *pResult) {
        g_clock->calls.push_back(std::string("run ") + cmd);
        *pResult = g_clock->commandResult;
        return g_clock->commandStatus;
    },
};

// Each test gets its own recorder, since a new fixture object is made for it. The recorder is in
// place before the operations are installed and is dropped only after they are removed, so no fake
// runs without one.
class SysTimeRtcSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_clock = &clock_;
        SysTimeRtcSetClockOps(&kFakeOps);
    }
    void TearDown() override
    {
        SysTimeRtcSetClockOps(nullptr);
        g_clock = nullptr;
    }
    FakeClock clock_;
};

TEST_F(SysTimeRtcSetTest, WritesTheSystemClockThenTheHardwareClock)
{
    EXPECT_EQ(SysTimeRtcSet(1714979289u), ERR_OK);
    EXPECT_EQ(clock_.calls, (std::vector<std::string>{"settimeofday", std::string("open ") + SysTimeRtcGetDeviceFile(), "ioctl 42", "close 42"}));
    EXPECT_EQ(clock_.tv.tv_sec, 1714979289);
    EXPECT_EQ(clock_.tv.tv_usec, 0);
    // struct tm counts years from 1900 and months from 0, so 124 and 4 mean May 2024. The hours
    // show that the hardware clock receives UTC.
    EXPECT_EQ(std::vector<int>({clock_.hw.tm_year, clock_.hw.tm_mon, clock_.hw.tm_mday, clock_.hw.tm_hour, clock_.hw.tm_min, clock_.hw.tm_sec}),
              std::vector<int>({124, 4, 6, 7, 8, 9}));

    RTS_UI64 ms = 1714979289123ull;
    EXPECT_EQ(SysTimeRtcHighResSet(&ms), ERR_OK);
    EXPECT_EQ(clock_.tv.tv_sec, 1714979289);
    // The 123 ms left over after whole seconds become 123000 microseconds.
    EXPECT_EQ(clock_.tv.tv_usec, 123000);
    EXPECT_EQ(SysTimeRtcHighResSet(nullptr), ERR_PARAMETER);
}

TEST_F(SysTimeRtcSetTest, RefusedSystemClockLeavesTheHardwareClockAlone)
{
    // EPERM has a result of its own, so a caller can tell missing rights from other failures. In
    // both rows the single recorded call shows that the device was not even opened.
    struct {
        int err;
        RTS_RESULT result;
    } rows[] = {{EPERM, ERR_PERMISSION_DENIED}, {EINVAL, ERR_FAILED}};
    for (const auto &r : rows) {
        clock_.calls.clear();
        clock_.setErrno = r.err;
        EXPECT_EQ(SysTimeRtcSet(1000), r.result);
        EXPECT_EQ(clock_.calls, std::vector<std::string>{"settimeofday"});
    }
}

TEST_F(SysTimeRtcSetTest, HardwareClockFailures)
{
    clock_.ioctlErrno = ENOTTY;
    EXPECT_EQ(SysTimeRtcSet(1000), ERR_FAILED);
    EXPECT_EQ(clock_.calls.back(), "close 42"); /* the device is closed on failure too */

    /* Without the device the hwclock program writes the hardware clock: its exit status counts. */
    clock_.deviceOpens = false;
    // Success needs both a command that ran and exit status 0. The last row has status 0 but did
    // not run, so the status alone must not count. 127 is the shell's status for a command it
    // cannot find.
    struct {
        RTS_RESULT runResult;
        RTS_I32 status;
        RTS_RESULT expected;
    } rows[] = {{ERR_OK, 0, ERR_OK}, {ERR_OK, 1, ERR_FAILED}, {ERR_OK, 127, ERR_FAILED}, {ERR_FAILED, 0, ERR_FAILED}};
    for (const auto &r : rows) {
        clock_.calls.clear();
        clock_.commandResult = r.runResult;
        clock_.commandStatus = r.status;
        EXPECT_EQ(SysTimeRtcSet(1000), r.expected) << r.status;
        // The three calls are the system clock, the failed open and the command. There is no
        // close, because no descriptor was obtained.
        ASSERT_EQ(clock_.calls.size(), 3u);
        EXPECT_EQ(clock_.calls[2], "run hwclock -w");
    }
}

TEST(SysTimeRtcControlTest, FlagsOfTheDriverStatusFile)
{
    char path[] = "/tmp/rtc_status_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used only for a unique name; the streams below open the file again by its path.
    close(fd);
    // Mixed tabs and unrelated lines surround the two flags, so the reader has to find a key by
    // name and not by position.
    std::ofstream(path) << "rtc_time\t: 10:11:12\n24hr\t\t: yes\nperiodic_IRQ\t: no\nbatt_status\t: okay\n";
    SysTimeRtcSetStatusFile(path);
    RTS_I32 v = -1;
    EXPECT_EQ(SysTimeRtcControl(RTC_CONTROL_BATTERY_GOOD, &v), ERR_OK);
    EXPECT_EQ(v, 1);
    v = -1;
    EXPECT_EQ(SysTimeRtcControl(RTC_CONTROL_24H_MODE, &v), ERR_OK);
    EXPECT_EQ(v, 1);
    // Opening the stream empties the file first. The path is not set again, so the new values show
    // that each query reads the file anew.
    std::ofstream(path) << "24hr\t\t: no\nbatt_status\t: dead\n";
    EXPECT_EQ(SysTimeRtcControl(RTC_CONTROL_BATTERY_GOOD, &v), ERR_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(SysTimeRtcControl(RTC_CONTROL_24H_MODE, &v), ERR_OK);
    EXPECT_EQ(v, 0);
    std::ofstream(path) << "rtc_time\t: 10:11:12\n";
    // A missing key must leave the caller's value alone, which 5 makes visible.
    v = 5;
    EXPECT_EQ(SysTimeRtcControl(RTC_CONTROL_BATTERY_GOOD, &v), ERR_FAILED);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(SysTimeRtcControl(7, &v), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysTimeRtcControl(0, nullptr), ERR_PARAMETER);
    unlink(path);
    SysTimeRtcSetStatusFile("/nonexistent/rtc");
    EXPECT_EQ(SysTimeRtcControl(RTC_CONTROL_BATTERY_GOOD, &v), ERR_FAILED);
    // Takes the test's path away again so that later tests do not read from it.
    SysTimeRtcSetStatusFile(nullptr);
}

/* ---- the shell commands, with a fake shell ---- */

struct FakeShell {
    // Names and handlers in the order of registration; the position matters because Run uses the
    // first entry.
    std::vector<std::pair<std::string, PF_PLCSHELL_HANDLER>> registered;
    std::vector<RTS_UI32> unregistered;
    std::string output;
};
FakeShell *g_shell = nullptr;

// Besides recording, it checks what is passed for every command: a help text below 128 characters
// and no flags.
RTS_RESULT FakeRegister(const char *name, const char *help, PF_PLCSHELL_HANDLER h, RTS_UI32 flags)
{
    EXPECT_LT(strlen(help), 128u);
    EXPECT_EQ(flags, 0u);
    g_shell->registered.push_back({name, h});
    return ERR_OK;
}
RTS_RESULT FakeUnregister(PF_PLCSHELL_HANDLER, RTS_UI32 index)
{
    g_shell->unregistered.push_back(index);
    return ERR_OK;
}
RTS_RESULT FakeAppend(const char *text, RTS_HANDLE)
{
    // One append may carry at most 63 characters. The pieces are joined, so tests see the whole
    // answer however it was split.
    EXPECT_LE(strlen(text), 63u);
    g_shell->output += text;
    return ERR_OK;
}
// Resolves just the three shell functions and refuses other names, so the component gets its
// imports without a real shell.
RTS_RESULT FakeGetApi2(const char *name, void **pp, int, RTS_UI32, RTS_UI32)
{
    if (strcmp(name, "PlcShellRegister") == 0)
        *pp = (void *)FakeRegister;
    else if (strcmp(name, "PlcShellUnregister") == 0)
        *pp = (void *)FakeUnregister;
    else if (strcmp(name, "PlcShellAppend") == 0)
        *pp = (void *)FakeAppend;
    else
        return ERR_NO_OBJECT;
    return ERR_OK;
}

class SysTimeRtcShellTest : public SysTimeRtcSetTest {
protected:
    void SetUp() override
    {
        // The clock seam comes first, so rtc-set can never reach the machine's clock.
        SysTimeRtcSetTest::SetUp();
        // Must be set before CH_INIT3, since the fake registration writes through this pointer.
        g_shell = &shell_;
        COMPONENT_INIT_RECORD rec = {};
        rec.pfCMGetAPI2 = FakeGetApi2;
        ASSERT_EQ(SysTimeRtc__Entry(&rec), ERR_OK);
        EXPECT_EQ(rec.CmpId, CMPID_SysTimeRtc);
        ASSERT_EQ(rec.pfImportFunctions(), ERR_OK);
        ASSERT_EQ(rec.pfHookFunction(CH_INIT3, 0, 0), ERR_OK);
        hook_ = rec.pfHookFunction;
    }
    void TearDown() override
    {
        // CH_EXIT3 has to run while g_shell is still valid, because unregistering records the two
        // indices there.
        hook_(CH_EXIT3, 0, 0);
        EXPECT_EQ(shell_.unregistered, (std::vector<RTS_UI32>{0, 1}));
        // A zeroed record offers no lookup function, so importing again clears the pointers to the
        // fakes that the component would otherwise keep.
        COMPONENT_INIT_RECORD rec = {};
        SysTimeRtc__Entry(&rec);
        rec.pfImportFunctions(); /* no shell any more */
        g_shell = nullptr;
        SysTimeRtcSetTest::TearDown();
    }
    // Calls the first registered handler whatever the name is: both commands are served by it and
    // told apart by the name in the command record. The old output is cleared, so the return value
    // belongs to this call alone.
    std::string Run(const char *name, const char *args)
    {
        shell_.output.clear();
        PLCSHELL_COMMAND cmd = {name, args, nullptr};
        PLCSHELL_CALL call = {&cmd};
        shell_.registered.at(0).second(&call);
        return shell_.output;
    }
    FakeShell shell_;
    PF_HOOK_FUNCTION hook_ = nullptr;
};

TEST_F(SysTimeRtcShellTest, RtcSetAcceptsTheDocumentedFormatOnly)
{
    ASSERT_EQ(shell_.registered.size(), 2u);
    EXPECT_EQ(shell_.registered[0].first, "rtc-get");
    EXPECT_EQ(shell_.registered[1].first, "rtc-set");
    const std::string invalid = "Invalid timestamp given. See required format.\r\n";
    // Milliseconds follow a comma and may be left out, but if given they need three digits. A
    // leading blank and a trailing line end are accepted. Every other field needs its full width
    // and a valid value, so one-digit months, hour 24, second 60 and a blank in place of the T are
    // refused. The answer repeats the time with milliseconds even when none were given.
    struct {
        const char *arg;
        const char *answer; /* null: the invalid text */
        RTS_UI64 ms;
    } rows[] = {
        {"2024-01-02T03:04:05", "RTC successfully set to 2024-01-02T03:04:05,000Z\r\n", 1704164645000ull},
        {"2024-01-02T03:04:05,006", "RTC successfully set to 2024-01-02T03:04:05,006Z\r\n", 1704164645006ull},
        {"2024-01-02T00:00:00,000", "RTC successfully set to 2024-01-02T00:00:00,000Z\r\n", 1704153600000ull},
        {" 2024-01-02T03:04:05\r\n", "RTC successfully set to 2024-01-02T03:04:05,000Z\r\n", 1704164645000ull},
        {"2024-1-02T03:04:05", nullptr, 0},
        {"2024-01-02T03:04:05,6", nullptr, 0},
        {"2024-01-02T24:00:00", nullptr, 0},
        {"2024-01-02T23:60:00", nullptr, 0},
        {"2024-01-02T23:59:60", nullptr, 0},
        {"2024-13-02T03:04:05", nullptr, 0},
        {"2024-01-00T03:04:05", nullptr, 0},
        {"0000-01-02T03:04:05", nullptr, 0},
        {"2024-01-02T0x:04:05", nullptr, 0},
        {"2024-01-02 03:04:05", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.arg);
        clock_.calls.clear();
        clock_.tv = {};
        EXPECT_EQ(Run("rtc-set", r.arg), r.answer ? r.answer : invalid);
        if (r.answer != nullptr) {
            // Puts the two parts of the recorded time together again: 1704164645 s and 6000
            // microseconds give 1704164645006 ms.
            EXPECT_EQ(static_cast<RTS_UI64>(clock_.tv.tv_sec) * 1000u + static_cast<RTS_UI64>(clock_.tv.tv_usec) / 1000u, r.ms);
        } else {
            // Invalid text must be refused before the clock is touched, not after a partial write.
            EXPECT_TRUE(clock_.calls.empty());
        }
    }
    // A well-formed time can still fail at the clock; the answer then names the function and its
    // numeric result.
    clock_.setErrno = EPERM;
    EXPECT_EQ(Run("rtc-set", "2024-01-02T03:04:05"), "SysTimeRtcHighResSet failed: result=25\r\n");
}

TEST_F(SysTimeRtcShellTest, RtcGetAnswersTheCurrentUtcTime)
{
    std::string out = Run("rtc-get", "");
    // The time itself is not known in advance, so length, start and end are compared. The sample
    // text serves as a ruler because every field has a fixed width.
    ASSERT_EQ(out.size(), strlen("Current UTC date and time: 2024-01-02T03:04:05,006Z\r\n"));
    EXPECT_EQ(out.rfind("Current UTC date and time: ", 0), 0u);
    EXPECT_EQ(out.substr(out.size() - 3), "Z\r\n");
    // A name the handler does not know produces no output at all.
    EXPECT_EQ(Run("rtc-other", ""), "");
}

} // namespace
