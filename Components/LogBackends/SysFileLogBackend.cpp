// CSV log-file backend of class 260: file names, the header block, entry lines and rotation of the
// file by size into numbered or date-stamped backups.
#include "SysFileLogBackend.h"
#include "SysFile.h"
#include "CM.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "CMUtils.h"
#include "SysMem.h"
#include "SysTimeRtc.h"
#include "ComponentFrame.h"

#include <string.h>

namespace {

// Size of the first attempt in CsvLogWrite, kept on the stack so that ordinary entries need no
// allocation; it is also the spare room added when a longer entry goes to the heap.
constexpr RTS_SIZE kFormatBuffer = 256;
constexpr RTS_SIZE kHeaderLine = 550;
/* Log files are readable by everybody at most, whatever the umask. */
constexpr RTS_UI32 kLogFileMode = 0644;
const char *const kStars = ";****************************************************************\n";

// The default date source. When the clock cannot be read, the error is returned and pDate stays as
// the caller filled it.
RTS_RESULT RtcDate(RTC_DATE *pDate)
{
    RTS_UI64 ms = 0;
    RTS_RESULT r = SysTimeRtcHighResGet(&ms);
    if (r != ERR_OK)
        return r;
    return SysTimeRtcConvertHighResToDate(&ms, pDate);
}

// One date source for the whole process, read without a lock when DateName builds a name, so
// exchange it before loggers are writing.
PF_CSVLOG_DATE s_pfDate = RtcDate;

/* The file name without its extension. */
RTS_SIZE BaseLength(const CSV_LOG_FILE *p) { return strlen(p->szFileName) - strlen(p->szExtension); }

// Puts the number between base and extension: with "plc.csv", extension ".csv" and i = 2 the base
// length is 7 - 4 = 3, which gives "plc_2.csv". This depends on szExtension being the exact end of
// szFileName, which CsvLogGetFileName arranges.
RTS_RESULT NumberedName(const CSV_LOG_FILE *p, RTS_I32 i, char *pszOut, RTS_SIZE nSize)
{
    return CMUtlsnprintf(pszOut, nSize, "%.*s_%d%s", (int)BaseLength(p), p->szFileName, (int)i, p->szExtension);
}

RTS_RESULT DateName(const CSV_LOG_FILE *p, char *pszOut, RTS_SIZE nSize)
{
    // Zeroed first because the result of the date function is not looked at: a source that fails
    // without filling d gives the stamp "0000-00-00_00.00.00".
    RTC_DATE d = {};
    s_pfDate(&d);
    return CMUtlsnprintf(pszOut, nSize, "%.*s_%04u-%02u-%02u_%02u.%02u.%02u%s", (int)BaseLength(p), p->szFileName,
                         (unsigned)d.wYear, (unsigned)d.wMonth, (unsigned)d.wDay, (unsigned)d.wHour, (unsigned)d.wMinute,
                         (unsigned)d.wSecond, p->szExtension);
}

// True only when all bytes went out and no error was reported; a short write counts as a failure.
bool WriteText(RTS_HANDLE hFile, const char *pszText)
{
    RTS_RESULT r = ERR_OK;
    RTS_SIZE n = strlen(pszText);
    return SysFileWrite(hFile, pszText, n, &r) == n && r == ERR_OK;
}

/* The next numbered backup: the first one missing, else the one modified longest ago. */
void ChooseBackup(CSV_LOG_FILE *p, RTS_I32 iMaxFiles)
{
    // Example with three files: if _0 and _1 exist and _2 does not, the search stops at 2. If all
    // exist with times 50, 20 and 30, index 1 is kept. With iMaxFiles at 0 the loop does not run
    // and iNextBackup keeps its value.
    RTS_UI32 tOldest = 0;
    for (RTS_I32 i = 0; i < iMaxFiles; i++) {
        char szName[CSVLOG_MAX_FILE_NAME + 1];
        NumberedName(p, i, szName, sizeof(szName));
        FILE_TIMES t = {};
        if (SysFileGetTime(szName, &t) != ERR_OK) {
            p->iNextBackup = i;
            return;
        }
        // The test for i == 0 takes the first file without a comparison, since tOldest holds no
        // real time yet. With equal times the lower number stays chosen.
        if (i == 0 || t.tLastModification < tOldest) {
            tOldest = t.tLastModification;
            p->iNextBackup = i;
        }
    }
}

/* Rotates the file when it outgrew MaxFileSize; true when a fresh file with its header was started.
   The live file is only replaced once it was renamed away: when the rename fails, the file is
   opened again for appending and keeps every entry. */
bool CheckRotation(CSV_LOG_FILE *p, const LOG_OPTIONS *o)
{
    // A limit of zero or less turns rotation off. A record without an open file is left alone too,
    // so rotation never brings back a file that failed to open.
    if (o->iMaxFileSize <= 0 || !RtsHandleValid(p->hFile))
        return false;
    RTS_RESULT r = ERR_OK;
    RTS_UI64 ulSize = SysFileGetSizeByHandle(p->hFile, &r);
    // The limit itself is still allowed: with 1000, a file of 1000 bytes stays and one of 1001 is
    // rotated. As the check comes before an entry is written, a file can exceed the limit by the
    // last entry. An unreadable size means no rotation.
    if (r != ERR_OK || ulSize <= (RTS_UI64)o->iMaxFileSize)
        return false;
    // The handle is closed before the rename and marked invalid, so that no path below can go on
    // using the closed handle.
    SysFileClose(p->hFile);
    p->hFile = RTS_INVALID_HANDLE;
    char szBackup[CSVLOG_MAX_FILE_NAME + 1];
    RTS_I32 iUsed = -1;
    if (o->iMaxFiles > 0) {
        // Brings the index back into 0..iMaxFiles-1. It is -1 when ChooseBackup had nothing to
        // choose, and it can be too large if iMaxFiles has become smaller since.
        if (p->iNextBackup < 0 || p->iNextBackup >= o->iMaxFiles)
            p->iNextBackup = 0;
        iUsed = p->iNextBackup;
        NumberedName(p, iUsed, szBackup, sizeof(szBackup));
        // Frees the name for the rename. The result is ignored because the backup may not exist
        // yet; whether the rotation works is decided by the rename alone.
        SysFileDelete(szBackup);
    } else {
        DateName(p, szBackup, sizeof(szBackup));
    }
    if (SysFileRename(p->szFileName, szBackup) != ERR_OK) {
        p->hFile = SysFileOpenOwn(p->szFileName, AM_APPEND, kLogFileMode, &r);
        return false;
    }
    // Moves on only after a successful rename, so a failed one tries the same number again next
    // time. With three files the order is 0, 1, 2, 0, as (2 + 1) % 3 = 0.
    if (iUsed >= 0)
        p->iNextBackup = (iUsed + 1) % o->iMaxFiles;
    p->hFile = SysFileOpenOwn(p->szFileName, AM_WRITE, kLogFileMode, &r);
    if (RtsHandleValid(p->hFile))
        CsvLogWriteHeader(p->hFile, o);
    // Also true when the fresh file could not be opened: the old one has been renamed away by
    // then, and hFile is left as the failed open returned it.
    return true;
}

/* The first failure to open or write the file, and the first success after failures, each give one
   line: it reaches the logger's other backends (this one sees it too, but is failing or writes it as
   its first line again). */
void NoteFailure(CSV_LOG_FILE *p, const char *pszWhat, RTS_RESULT r)
{
    if (p->bFailing)
        return;
    // Set before LogAdd, because the new entry can come back to this backend; a nested failure
    // then returns at the check above instead of logging again without end.
    p->bFailing = 1;
    LogAdd(nullptr, CMPID_SysFile, LOG_ERROR, r, 0, "Log file %s cannot be %s (error %d): its entries are lost until it can",
           p->szFileName, pszWhat, (int)r);
}

void NoteSuccess(CSV_LOG_FILE *p)
{
    if (!p->bFailing)
        return;
    // Cleared before LogAdd for the same reason as in NoteFailure: when the message itself is
    // written here, the nested call finds nothing to report.
    p->bFailing = 0;
    LogAdd(nullptr, CMPID_SysFile, LOG_INFO, 0, 0, "Log file %s is written again", p->szFileName);
}

/* Lock of a record, left on every way out. */
struct RecordLock {
    RTS_HANDLE h;
    explicit RecordLock(RTS_HANDLE hLock) : h(hLock)
    {
        // If no lock could be created for the record, both constructor and destructor skip it and
        // the writer goes on without mutual exclusion.
        if (RtsHandleValid(h))
            CMLockEnter(h);
    }
    ~RecordLock()
    {
        if (RtsHandleValid(h))
            CMLockLeave(h);
    }
};

} // namespace

extern "C" {

// Passing null restores the real-time clock. Only the names of date-stamped backups depend on this
// function, not the timestamps in the entries.
void CsvLogSetDateFunction(PF_CSVLOG_DATE pfDate) { s_pfDate = pfDate != nullptr ? pfDate : RtcDate; }

RTS_RESULT CsvLogGetFileName(const LOG_OPTIONS *o, char *pszFileName, RTS_SIZE nFileSize, char *pszExtension,
                             RTS_SIZE nExtSize)
{
    if (o == nullptr || pszFileName == nullptr || pszExtension == nullptr || nFileSize == 0 || nExtSize == 0)
        return ERR_PARAMETER;
    char szName[LOG_MAX_NAME + 1];
    CMUtlSafeStrCpy(szName, sizeof(szName), o->szName);
    // Caps the name at CSVLOG_MAX_FILE_NAME characters even if the caller's buffer is larger.
    RTS_SIZE nMax = nFileSize < CSVLOG_MAX_FILE_NAME + 1 ? nFileSize : CSVLOG_MAX_FILE_NAME + 1;
    RTS_RESULT r;
    // Three cases: path "/var/log" with name "plc" gives "/var/log/plc"; without a path, a name
    // with a separator such as "sub/plc" is taken as it is; a bare "plc" is put below the
    // "$logfiles$" placeholder. A path that already ends in '/' gets no second one.
    if (o->pszPath != nullptr && o->pszPath[0] != 0) {
        RTS_SIZE n = strlen(o->pszPath);
        bool bSlash = o->pszPath[n - 1] == '/';
        r = CMUtlsnprintf(pszFileName, nMax, "%s%s%s", o->pszPath, bSlash ? "" : "/", szName);
    } else if (strchr(szName, '/') != nullptr || strchr(szName, '\\') != nullptr) {
        r = CMUtlSafeStrCpy(pszFileName, nMax, szName);
    } else {
        r = CMUtlsnprintf(pszFileName, nMax, "%s/%s", "$logfiles$", szName);
    }
    if (r != ERR_OK)
        return r;
    /* The name's own extension counts only after its last directory separator. */
    const char *pszSlash = strrchr(szName, '/');
    const char *pszBack = strrchr(szName, '\\');
    const char *pszBase = szName;
    if (pszSlash != nullptr && pszSlash + 1 > pszBase)
        pszBase = pszSlash + 1;
    if (pszBack != nullptr && pszBack + 1 > pszBase)
        pszBase = pszBack + 1;
    // For "v1.2/plc" the search begins at "plc", so the dot of the directory is not taken for an
    // extension and ".csv" is used.
    const char *pszDot = strrchr(pszBase, '.');
    if (pszDot != nullptr)
        return CMUtlSafeStrCpy(pszExtension, nExtSize, pszDot);
    r = CMUtlSafeStrCpy(pszExtension, nExtSize, ".csv");
    if (r != ERR_OK)
        return r;
    // The default extension goes into the file name as well as into pszExtension; otherwise
    // BaseLength would cut four characters off the real name.
    return CMUtlSafeStrCat(pszFileName, nMax, ".csv");
}

RTS_RESULT CsvLogWriteHeader(RTS_HANDLE hFile, const LOG_OPTIONS *o)
{
    if (!RtsHandleValid(hFile) || o == nullptr)
        return ERR_PARAMETER;
    char line[kHeaderLine];
    const bool bLong = (o->uOptions & LOG_OPT_CSV_SHORT) == 0;
    const RTS_UI32 f = o->uOptions;
    bool ok = true;
// WriteText stands before "&& ok" so that it runs even after a failure: one bad line does not
// suppress the rest of the header, but it does make the final result ERR_FAILED.
#define PUT(...) (CMUtlsnprintf(line, sizeof(line), __VA_ARGS__), ok = WriteText(hFile, line) && ok)
#define FIXED(text) (ok = WriteText(hFile, text) && ok)
    FIXED(kStars);
    PUT(";<loggername>%s</loggername>\n", o->szName);
    FIXED(";<logoptions>\n");
    if (bLong) {
        PUT(";\t<enable>%d</enable>\n", (int)o->bEnable);
        if (o->pszPath != nullptr && o->pszPath[0] != 0)
            PUT(";\t<path>%s</path>\n", o->pszPath);
        // In each of these choices the first matching flag wins, so highspeed hides safe when both
        // are set, and the last text is the default when no flag is set.
        FIXED((f & LOG_OPT_TYPE_HIGHSPEED) ? ";\t<type>highspeed</type>\n"
              : (f & LOG_OPT_TYPE_SAFE)    ? ";\t<type>safe</type>\n"
                                           : ";\t<type>normal</type>\n");
        FIXED((f & LOG_OPT_TS_RTC_HIGHRES) ? ";\t<timestamp>rtc high resolution</timestamp>\n"
              : (f & LOG_OPT_TS_MS)        ? ";\t<timestamp>milliseconds</timestamp>\n"
              : (f & LOG_OPT_TS_US)        ? ";\t<timestamp>microseconds</timestamp>\n"
              : (f & LOG_OPT_TS_NS)        ? ";\t<timestamp>nanoseconds</timestamp>\n"
                                           : ";\t<timestamp>rtc</timestamp>\n");
        FIXED((f & LOG_OPT_NOT_DISABLEABLE) ? ";\t<deactivatable>0</deactivatable>\n"
                                            : ";\t<deactivatable>1</deactivatable>\n");
        FIXED((f & LOG_OPT_DUMP_ON_CLOSE)     ? ";\t<dump>on close</dump>\n"
              : (f & LOG_OPT_DUMP_ON_REQUEST) ? ";\t<dump>on request</dump>\n"
                                              : ";\t<dump>always</dump>\n");
        PUT(";\t<filter>0x%08x<filter>\n", o->uFilter);
        PUT(";\t<maxentries>%d</maxentries>\n", (int)o->iMaxEntries);
    }
    PUT(";\t<maxfiles>%d</maxfiles>\n", (int)o->iMaxFiles);
    PUT(";\t<maxfilesize>%d</maxfilesize>\n", (int)o->iMaxFileSize);
    FIXED(";</logoptions>\n");
    if (bLong) {
        FIXED(";<entries>\n");
        FIXED(";Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText\n");
        PUT(";ClassId: LOG_INFO\t\t=%d\n", 1);
        PUT(";ClassId: LOG_WARNING\t=%d\n", 2);
        PUT(";ClassId: LOG_ERROR\t\t=%d\n", 4);
        PUT(";ClassId: LOG_EXCEPTION\t=%d\n", 8);
        PUT(";ClassId: LOG_DEBUG\t\t=%d\n", 16);
        PUT(";ClassId: LOG_PRINTF\t=%d\n", 32);
        PUT(";ClassId: LOG_COM\t\t=%d\n", 64);
        FIXED(";</entries>\n");
    }
    FIXED(kStars);
#undef PUT
#undef FIXED
    return ok ? ERR_OK : ERR_FAILED;
}

RTS_HANDLE CsvLogOpen(RTS_HANDLE, CLASSID, RTS_HANDLE hLogger)
{
    if (!RtsHandleValid(hLogger))
        return RTS_INVALID_HANDLE;
    const LOG_OPTIONS *o = static_cast<const LOG_OPTIONS *>(hLogger);
    auto *p = static_cast<CSV_LOG_FILE *>(SysMemAllocData("SysFile", sizeof(CSV_LOG_FILE), nullptr));
    if (p == nullptr)
        return RTS_INVALID_HANDLE;
    memset(p, 0, sizeof(*p));
    p->hFile = RTS_INVALID_HANDLE;
    p->hLock = RTS_INVALID_HANDLE;
    // Out of range on purpose: if ChooseBackup finds nothing to set, CheckRotation turns this into
    // 0 before it is used.
    p->iNextBackup = -1;
    CsvLogGetFileName(o, p->szFileName, sizeof(p->szFileName), p->szExtension, sizeof(p->szExtension));
    ChooseBackup(p, o->iMaxFiles);
    RTS_RESULT r = ERR_OK;
    p->hLock = CMLockCreate(nullptr);
    // Append is tried first so that existing entries survive a restart; AM_WRITE is used only for
    // a file reported as missing.
    p->hFile = SysFileOpenOwn(p->szFileName, AM_APPEND, kLogFileMode, &r);
    if (!RtsHandleValid(p->hFile)) {
        /* Only a file that is not there is started anew; any other failure leaves the file alone. */
        if (r == ERR_NO_OBJECT) {
            p->hFile = SysFileOpenOwn(p->szFileName, AM_WRITE, kLogFileMode, &r);
            if (RtsHandleValid(p->hFile))
                CsvLogWriteHeader(p->hFile, o);
        }
        if (!RtsHandleValid(p->hFile) && r == ERR_OVERFLOW) {
            /* the name's placeholders lead back to themselves: there is no file to write */
            p->bFailing = 1;
            LogAdd(nullptr, CMPID_SysFile, LOG_ERROR, r, 0, "Log file %s: its placeholder refers to itself, the logger %s writes no file",
                   p->szFileName, o->szName);
        } else if (!RtsHandleValid(p->hFile)) {
            /* not opened again later: a failed open may log lines of its own, each of them an entry */
            NoteFailure(p, "opened", r);
        }
    } else if (!CheckRotation(p, o) && RtsHandleValid(p->hFile)) {
        // An existing file gets another header at each open, placed after the old entries and
        // showing the options now in force. After a rotation the fresh file already has one.
        CsvLogWriteHeader(p->hFile, o);
    }
    // The record is returned even when no file could be opened, so a valid backend handle does not
    // prove that there is an open file.
    return p;
}

// The lock is deleted without being entered, so the caller must make sure that no CsvLogWrite is
// still running on this record. The record is freed last because both handles are read from it.
RTS_RESULT CsvLogClose(RTS_HANDLE hBackend)
{
    if (!RtsHandleValid(hBackend))
        return ERR_OK;
    auto *p = static_cast<CSV_LOG_FILE *>(hBackend);
    if (RtsHandleValid(p->hFile)) {
        SysFileFlush(p->hFile);
        SysFileClose(p->hFile);
    }
    if (RtsHandleValid(p->hLock))
        CMLockDelete(p->hLock);
    SysMemFreeData("SysFile", p);
    return ERR_OK;
}

RTS_HANDLE CsvLogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &result = pResult != nullptr ? *pResult : dummy;
    if (!RtsHandleValid(hBackend) || !RtsHandleValid(hLogger) || pEntry == nullptr) {
        result = ERR_PARAMETER;
        return hBackend;
    }
    auto *p = static_cast<CSV_LOG_FILE *>(hBackend);
    const LOG_OPTIONS *o = static_cast<const LOG_OPTIONS *>(hLogger);
    // Held until return, so that the size check, a rotation, the entry and its line break form one
    // unit and lines of several threads cannot mix.
    RecordLock lock(p->hLock);
    CheckRotation(p, o);
    char szLine[kFormatBuffer];
    char *pszLine = szLine;
    RTS_RESULT r = LogFormatCsvMessage(hLogger, pEntry, szLine, sizeof(szLine));
    if (r == ERR_BUFFERSIZE) {
        // The heap buffer grows with the text: 300 characters of info give 300 + 256 = 556 bytes.
        // strnlen bounds the count if szInfo has no terminator.
        RTS_SIZE n = strnlen(pEntry->szInfo, sizeof(pEntry->szInfo)) + kFormatBuffer;
        pszLine = static_cast<char *>(SysMemAllocData("SysFile", n, nullptr));
        r = pszLine != nullptr ? LogFormatCsvMessage(hLogger, pEntry, pszLine, n) : ERR_NOMEMORY;
    }
    if (r == ERR_OK) {
        RTS_SIZE n = strlen(pszLine);
        RTS_RESULT w = ERR_OK;
        RTS_SIZE written = SysFileWrite(p->hFile, pszLine, n, &w);
        if (w != ERR_OK || written < n) {
            // A short write without an error code is turned into ERR_FAILED, so that it cannot
            // pass for a success.
            r = w != ERR_OK ? w : ERR_FAILED;
        } else {
            written = SysFileWrite(p->hFile, "\n", 1, &w);
            if (w != ERR_OK || written < 1)
                r = w != ERR_OK ? w : ERR_FAILED;
            else if (o->uOptions & LOG_OPT_FLUSH_EACH_ENTRY)
                SysFileFlush(p->hFile);
        }
    }
    if (pszLine != nullptr && pszLine != szLine)
        SysMemFreeData("SysFile", pszLine);
    // A lack of memory says nothing about the state of the file, so it is returned to the caller
    // but changes neither bFailing nor the log.
    if (r == ERR_OK)
        NoteSuccess(p);
    else if (r != ERR_NOMEMORY)
        NoteFailure(p, "written", r);
    result = r;
    return hBackend;
}

// Connects the functions above to the caller's table; pInstance is stored unchanged. Null in gives
// null out.
ILogBackend *CsvLogFillBackendTable(ILogBackend *pTable, void *pInstance)
{
    if (pTable == nullptr)
        return nullptr;
    pTable->pInstance = pInstance;
    pTable->pfOpen = CsvLogOpen;
    pTable->pfClose = CsvLogClose;
    pTable->pfWrite = CsvLogWrite;
    return pTable;
}

} // extern "C"
