// The shell commands "rtc-get" and "rtc-set", registered only when a loaded module offers a shell.
#include "SysTimeRtcInternal.h"
#include "CmpLog.h"
#include "CMUtils.h"
#include "ComponentIds.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

// Shows and sets the real-time clock in UTC from the shell. The three pointers below link to an
// optional shell: without them nothing is registered and answers are dropped. Both commands arrive
// at RtcShellHandler, which picks RtcGet or RtcSet by name. Get reads the clock and converts the
// value to a date; set goes the other way, from the parsed text through a date to the clock value.
// A failing step ends the command with an answer line.
PF_PLCSHELL_REGISTER g_pfRtcShellRegister = nullptr;
PF_PLCSHELL_UNREGISTER g_pfRtcShellUnregister = nullptr;
PF_PLCSHELL_APPEND g_pfRtcShellAppend = nullptr;

namespace {

// Declared ahead because the command table refers to the handler before its definition.
RTS_RESULT RtcShellHandler(PLCSHELL_CALL *pCall);

struct ShellRow {
    // The texts are stored in the row itself; one too long for its array, terminator included,
    // does not compile.
    char name[32];
    char help[128];
    PF_PLCSHELL_HANDLER pfHandler;
    RTS_UI32 ulFlags;
};

// Unregistering passes the row position as index, which is what distinguishes the two rows with
// their common handler.
const ShellRow kCommands[] = {
    {"rtc-get", "rtc-get\r\n\tGet UTC via DateTime string.", RtcShellHandler, 0},
    {"rtc-set",
     "rtc-set\r\n\tSet UTC via DateTime string (see ISO 8601).\r\n\tRequired format: \"rtc-set YYYY-MM-DDThh:mm:ss[,sss]\"",
     RtcShellHandler, 0},
};

void Answer(RTS_HANDLE hOut, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
void Answer(RTS_HANDLE hOut, const char *pszFormat, ...)
{
    // The longest regular answer, the one of "rtc-get" with a four-digit year, takes 53 characters
    // including CR LF.
    char text[64]; /* answers are at most 63 characters */
    va_list args;
    va_start(args, pszFormat);
    CMUtlvsnprintf(text, sizeof(text), pszFormat, args);
    va_end(args);
    if (g_pfRtcShellAppend != nullptr)
        g_pfRtcShellAppend(text, hOut);
}

/* One fixed-width number field: "00" (or "000") is 0, any other text must read as non-zero. */
bool Field(const char *p, size_t n, int lo, int hi, int *pValue)
{
    // The zeroed buffer supplies the terminator, so n may be at most 7; the callers pass 2 to 4.
    char buf[8] = {};
    memcpy(buf, p, n);
    // atoi also returns 0 for text that is no number. This flag separates the two cases: "00" is a
    // valid zero, "ab" is refused.
    bool zeros = strspn(buf, "0") == n;
    int v = atoi(buf);
    if (v == 0 && !zeros)
        return false;
    if (v < lo || v > hi)
        return false;
    *pValue = v;
    return true;
}

/* "YYYY-MM-DDThh:mm:ss" with an optional ",sss". Hour 24, minute 60 and second 60 name no time of
   day the clock can be set to and are refused. */
bool ParseTimestamp(const char *psz, RTC_DATE *pDate)
{
    size_t len = strlen(psz);
    // 19 characters without and 23 with milliseconds. The check comes first because the tests
    // below read fixed positions.
    if (len != 19 && len != 23)
        return false;
    if (psz[4] != '-' || psz[7] != '-' || psz[10] != 'T' || psz[13] != ':' || psz[16] != ':')
        return false;
    if (len == 23 && psz[19] != ',')
        return false;
    int year, month, day, hour, minute, second, ms = 0;
    if (!Field(psz, 4, 1, 9999, &year) || !Field(psz + 5, 2, 1, 12, &month) || !Field(psz + 8, 2, 1, 31, &day) ||
        !Field(psz + 11, 2, 0, 23, &hour) || !Field(psz + 14, 2, 0, 59, &minute) || !Field(psz + 17, 2, 0, 59, &second))
        return false;
    // Without the fraction the milliseconds stay 0.
    if (len == 23 && !Field(psz + 20, 3, 0, 999, &ms))
        return false;
    // Nothing is written to the date before all fields have passed, and members not assigned below
    // are zero.
    memset(pDate, 0, sizeof(*pDate));
    pDate->wYear = static_cast<RTS_UI16>(year);
    pDate->wMonth = static_cast<RTS_UI16>(month);
    pDate->wDay = static_cast<RTS_UI16>(day);
    pDate->wHour = static_cast<RTS_UI16>(hour);
    pDate->wMinute = static_cast<RTS_UI16>(minute);
    pDate->wSecond = static_cast<RTS_UI16>(second);
    pDate->wMilliseconds = static_cast<RTS_UI16>(ms);
    return true;
}

void RtcGet(RTS_HANDLE hOut)
{
    RTS_UI64 ms = 0;
    RTC_DATE d = {};
    RTS_RESULT r = SysTimeRtcHighResGet(&ms);
    if (r != ERR_OK) {
        Answer(hOut, "SysTimeRtcHighResGet failed: result=%ld\r\n", static_cast<long>(r));
        return;
    }
    // The clock value is converted only after a successful read, so a failed read never shows a
    // made-up date.
    r = SysTimeRtcConvertHighResToDate(&ms, &d);
    if (r != ERR_OK) {
        Answer(hOut, "SysTimeRtcConvertHighResToDate failed: result=%ld\r\n", static_cast<long>(r));
        return;
    }
    Answer(hOut, "Current UTC date and time: %04d-%02d-%02dT%02d:%02d:%02d,%03dZ\r\n", d.wYear, d.wMonth, d.wDay, d.wHour,
           d.wMinute, d.wSecond, d.wMilliseconds);
}

void RtcSet(RTS_HANDLE hOut, const char *pszArgs)
{
    char arg[32] = {};
    const char *p = pszArgs != nullptr ? pszArgs : "";
    // The parser demands an exact length, so blanks before the timestamp and white space or line
    // ends after it must go first.
    while (*p == ' ' || *p == '\t')
        p++;
    size_t n = strlen(p);
    while (n > 0 && isspace(static_cast<unsigned char>(p[n - 1])))
        n--;
    RTC_DATE d = {};
    // The length test comes before the copy and keeps it inside the buffer. At most 31 characters
    // are copied, so the zeroed array stays terminated.
    if (n >= sizeof(arg) || (memcpy(arg, p, n), !ParseTimestamp(arg, &d))) {
        Answer(hOut, "Invalid timestamp given. See required format.\r\n");
        return;
    }
    RTS_UI64 ms = 0;
    // The clock is touched only after the date has been converted; a refused date leaves it as it
    // was.
    RTS_RESULT r = SysTimeRtcConvertDateToHighRes(&d, &ms);
    if (r != ERR_OK) {
        Answer(hOut, "SysTimeRtcConvertDateToHighRes failed: result=%ld\r\n", static_cast<long>(r));
        return;
    }
    r = SysTimeRtcHighResSet(&ms);
    if (r != ERR_OK) {
        Answer(hOut, "SysTimeRtcHighResSet failed: result=%ld\r\n", static_cast<long>(r));
        return;
    }
    // This repeats the parsed input; the clock is not read back.
    Answer(hOut, "RTC successfully set to %04d-%02d-%02dT%02d:%02d:%02d,%03dZ\r\n", d.wYear, d.wMonth, d.wDay, d.wHour,
           d.wMinute, d.wSecond, d.wMilliseconds);
}

RTS_RESULT RtcShellHandler(PLCSHELL_CALL *pCall)
{
    if (pCall == nullptr || pCall->pCommand == nullptr || pCall->pCommand->pszCommand == nullptr)
        return ERR_PARAMETER;
    const PLCSHELL_COMMAND *c = pCall->pCommand;
    // The return value only says whether the command belongs here. Errors of the clock calls
    // appear as text, and the shell still gets ERR_OK.
    if (strcmp(c->pszCommand, "rtc-get") == 0)
        RtcGet(c->hOutput);
    else if (strcmp(c->pszCommand, "rtc-set") == 0)
        RtcSet(c->hOutput, c->pszArgs);
    else
        return ERR_FAILED;
    return ERR_OK;
}

} // namespace

void SysTimeRtcShellRegister(void)
{
    if (g_pfRtcShellRegister == nullptr)
        return;
    for (const ShellRow &row : kCommands) {
        // A failure is logged and the other command is still registered.
        RTS_RESULT r = g_pfRtcShellRegister(row.name, row.help, row.pfHandler, row.ulFlags);
        if (r != ERR_OK)
            LogAdd(nullptr, CMPID_SysTimeRtc, LOG_ERROR, r, 0, "PlcShellRegister failed");
    }
}

void SysTimeRtcShellUnregister(void)
{
    if (g_pfRtcShellUnregister == nullptr)
        return;
    RTS_UI32 i = 0;
    for (const ShellRow &row : kCommands) {
        // The index advances even when a call fails, so the second command keeps position 1.
        RTS_RESULT r = g_pfRtcShellUnregister(row.pfHandler, i++);
        if (r != ERR_OK)
            LogAdd(nullptr, CMPID_SysTimeRtc, LOG_ERROR, r, 0, "PlcShellUnregister failed");
    }
}
