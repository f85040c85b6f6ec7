// Shared-memory log backend of class 0x110: the area "ShmLog" of MaxEntries x 152 bytes holding,
// after a header block per open, one CSV line per entry as a ring of text.
#include "SysShmInternal.h"
#include "CmpLog.h"
#include "CMUtils.h"
#include "CmpSettings.h"
#include "SysMem.h"

#include <mutex>
#include <string.h>

namespace {

/* One write position per process, shared by every logger using this backend; the lock keeps
   lines of concurrent writers from overlapping. */
RTS_SIZE s_ulWritePos = 0;
// A plain std::mutex, which the same thread must not lock twice: code that holds it may not call
// ShmLogWriteHeader or the position functions.
std::mutex s_writeLock;
char s_szAreaName[64] = SYSSHM_LOG_AREA_NAME;

constexpr RTS_SIZE kFormatBuffer = 256;
constexpr RTS_SIZE kHeaderLine = 550;

// Works only for handles that really point to a ShmArea record, so callers must rule out null and
// the invalid handle first.
RTS_SIZE AreaSize(RTS_HANDLE hShm)
{
    RTS_SIZE ulSize = 0;
    /* The area record keeps its size; asking the list again would need the list lock. */
    ulSize = static_cast<const ShmArea *>(hShm)->ulSize;
    return ulSize;
}

/* The lines of the header block, in order; bShort leaves out the lines of the long form. */
template <typename F> bool ForEachHeaderLine(const LOG_OPTIONS *o, F emit)
{
    char line[kHeaderLine];
    const bool bLong = (o->uOptions & LOG_OPT_CSV_SHORT) == 0;
    const char *pszStars = ";****************************************************************\r\n";
// Formats into the shared line buffer and yields the result of emit, so the || chains below stop
// at the first line that is refused. emit must use the text at once, as the next put overwrites
// it.
#define put(...) (CMUtlsnprintf(line, sizeof(line), __VA_ARGS__), emit(line))
    if (!emit(pszStars) || !put(";<loggername>%s</loggername>\r\n", o->szName) || !emit(";<logoptions>\r\n"))
        return false;
    if (bLong) {
        if (!put(";\t<enable>%d</enable>\r\n", (int)o->bEnable))
            return false;
        if (o->pszPath != nullptr && o->pszPath[0] != 0 && !put(";\t<path>%s</path>\r\n", o->pszPath))
            return false;
        const RTS_UI32 f = o->uOptions;
        const char *pszType = (f & LOG_OPT_TYPE_HIGHSPEED) ? ";\t<type>highspeed</type>\r\n"
                              : (f & LOG_OPT_TYPE_SAFE)    ? ";\t<type>safe</type>\r\n"
                                                           : ";\t<type>normal</type>\r\n";
        const char *pszTs = (f & LOG_OPT_TS_RTC_HIGHRES) ? ";\t<timestamp>rtc high resolution</timestamp>\r\n"
                            : (f & LOG_OPT_TS_MS)        ? ";\t<timestamp>milliseconds</timestamp>\r\n"
                            : (f & LOG_OPT_TS_US)        ? ";\t<timestamp>microseconds</timestamp>\r\n"
                            : (f & LOG_OPT_TS_NS)        ? ";\t<timestamp>nanoseconds</timestamp>\r\n"
                                                         : ";\t<timestamp>rtc</timestamp>\r\n";
        const char *pszDeact = (f & LOG_OPT_NOT_DISABLEABLE) ? ";\t<deactivatable>0</deactivatable>\r\n"
                                                             : ";\t<deactivatable>1</deactivatable>\r\n";
        const char *pszDump = (f & LOG_OPT_DUMP_ON_CLOSE)     ? ";\t<dump>on close</dump>\r\n"
                              : (f & LOG_OPT_DUMP_ON_REQUEST) ? ";\t<dump>on request</dump>\r\n"
                                                              : ";\t<dump>always</dump>\r\n";
        if (!emit(pszType) || !emit(pszTs) || !emit(pszDeact) || !emit(pszDump) ||
            !put(";\t<filter>0x%08x<filter>\r\n", o->uFilter) || !put(";\t<maxentries>%d</maxentries>\r\n", (int)o->iMaxEntries))
            return false;
    }
    if (!put(";\t<maxfiles>%d</maxfiles>\r\n", (int)o->iMaxFiles) ||
        !put(";\t<maxfilesize>%d</maxfilesize>\r\n", (int)o->iMaxFileSize) || !emit(";</logoptions>\r\n"))
        return false;
    if (bLong) {
        if (!emit(";<entries>\r\n") || !emit(";Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText\r\n") ||
            !put(";ClassId: LOG_INFO\t\t=%d\r\n", 1) || !put(";ClassId: LOG_WARNING\t=%d\r\n", 2) ||
            !put(";ClassId: LOG_ERROR\t\t=%d\r\n", 4) || !put(";ClassId: LOG_EXCEPTION\t=%d\r\n", 8) ||
            !put(";ClassId: LOG_DEBUG\t\t=%d\r\n", 16) || !put(";ClassId: LOG_PRINTF\t=%d\r\n", 32) ||
            !put(";ClassId: LOG_COM\t\t=%d\r\n", 64) || !emit(";</entries>\r\n"))
            return false;
    }
    return emit(pszStars);
#undef put
}

// The key is fixed to "Logger.0.MaxEntries", so the size does not depend on which logger opens the
// area. The value is limited to 1..LOG_MAX_ENTRIES_LIMIT: a setting of 0 or below becomes 1, which
// keeps the area from having no size.
RTS_I32 ConfiguredMaxEntries()
{
    char szKey[32];
    CMUtlsnprintf(szKey, sizeof(szKey), "%s.0.%s", "Logger", "MaxEntries");
    RTS_I32 n = LOG_STD_MAX_ENTRIES;
    SettgGetIntValue("CmpLog", szKey, &n, LOG_STD_MAX_ENTRIES, 0);
    if (n < 1)
        n = 1;
    if (n > LOG_MAX_ENTRIES_LIMIT)
        n = LOG_MAX_ENTRIES_LIMIT;
    return n;
}

} // namespace

extern "C" {

// Takes effect at the next ShmLogOpen; areas already open are reached by their handle. Null
// restores the default name. The name is not protected by s_writeLock, so set it before any open.
void ShmLogSetAreaName(const char *pszName)
{
    CMUtlSafeStrCpy(s_szAreaName, sizeof(s_szAreaName), pszName != nullptr ? pszName : SYSSHM_LOG_AREA_NAME);
}

RTS_SIZE ShmLogGetWritePosition(void)
{
    std::lock_guard<std::mutex> lock(s_writeLock);
    return s_ulWritePos;
}

// The value is not checked here. ShmLogWrite pulls a position beyond the area back to its last
// byte, while ShmLogWriteHeader then writes nothing.
void ShmLogSetWritePosition(RTS_SIZE ulPosition)
{
    std::lock_guard<std::mutex> lock(s_writeLock);
    s_ulWritePos = ulPosition;
}

RTS_RESULT ShmLogWriteHeader(RTS_HANDLE hShm, RTS_HANDLE hLogger)
{
    if (hShm == nullptr || hShm == RTS_INVALID_HANDLE || hLogger == nullptr || hLogger == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    const RTS_SIZE ulSize = AreaSize(hShm);
    // Held over the whole block, so that no entry of another thread can land between two header
    // lines.
    std::lock_guard<std::mutex> lock(s_writeLock);
    bool bComplete = ForEachHeaderLine(static_cast<const LOG_OPTIONS *>(hLogger), [&](const char *pszLine) {
        RTS_SIZE n = strlen(pszLine);
        // A line must leave at least one byte free: at position 100 in an area of 152 bytes, a
        // line of 52 is refused because 152 >= 152. The lines before it stay in place and the
        // header ends with ERR_FAILED.
        if (s_ulWritePos + n >= ulSize)
            return false; /* header lines never wrap */
        RTS_RESULT r = ERR_OK;
        s_ulWritePos += SysSharedMemoryWrite(hShm, s_ulWritePos, reinterpret_cast<const RTS_UI8 *>(pszLine), n, &r);
        return r == ERR_OK;
    });
    return bComplete ? ERR_OK : ERR_FAILED;
}

RTS_HANDLE ShmLogOpen(RTS_HANDLE, CLASSID, RTS_HANDLE hLogger)
{
    // At 152 bytes per entry, 500 entries give 76000 bytes. This is the space for all text
    // including the headers, not a guaranteed number of entries.
    RTS_SIZE ulSize = (RTS_SIZE)ConfiguredMaxEntries() * SYSSHM_LOG_BYTES_PER_ENTRY;
    RTS_RESULT r = ERR_OK;
    if (SysShmOsCheckLogArea(s_szAreaName) != ERR_OK)
        return RTS_INVALID_HANDLE;
    RTS_HANDLE hShm = SysSharedMemoryCreate(s_szAreaName, nullptr, &ulSize, &r);
    if (hShm == RTS_INVALID_HANDLE)
        return RTS_INVALID_HANDLE;
    RTS_UI8 *pBase = static_cast<RTS_UI8 *>(SysSharedMemoryGetPointer(hShm, nullptr));
    if (pBase != nullptr) {
        // The lock keeps the blanking from running into a line being written. The write position
        // is not reset, so a later open puts its header after the last text written and not at
        // offset 0.
        std::lock_guard<std::mutex> lock(s_writeLock);
        memset(pBase, ' ', AreaSize(hShm));
    }
    // Must stay outside the block above, because it takes the same mutex and would otherwise
    // deadlock. The result is ignored: a header that does not fit does not prevent logging.
    ShmLogWriteHeader(hShm, hLogger);
    return hShm;
}

// The write position survives the close, so the next open in this process continues from it.
RTS_RESULT ShmLogClose(RTS_HANDLE hShm)
{
    if (hShm != RTS_INVALID_HANDLE)
        SysSharedMemoryClose(hShm); /* the area stays in the system for readers */
    return ERR_OK;
}

RTS_HANDLE ShmLogWrite(RTS_HANDLE hShm, RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
{
    if (hShm == RTS_INVALID_HANDLE || hShm == nullptr)
        return hShm;
    if (pEntry == nullptr) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return hShm;
    }
    char szLine[kFormatBuffer] = {};
    char *pszLine = szLine;
    RTS_SIZE nBuffer = sizeof(szLine);
    RTS_RESULT r = LogFormatCsvMessage(hLogger, pEntry, szLine, sizeof(szLine));
    if (r == ERR_BUFFERSIZE) {
        // Sized by the actual text, with room for the other fields and for the line end appended
        // below: 300 characters of info give 559 bytes.
        nBuffer = strnlen(pEntry->szInfo, sizeof(pEntry->szInfo)) + 259;
        pszLine = static_cast<char *>(SysMemAllocData("SysShm", nBuffer, nullptr));
        r = pszLine != nullptr ? LogFormatCsvMessage(hLogger, pEntry, pszLine, nBuffer) : ERR_NOMEMORY;
    }
    if (r != ERR_OK) {
        if (pszLine != nullptr && pszLine != szLine)
            SysMemFreeData("SysShm", pszLine);
        if (pResult != nullptr)
            *pResult = r;
        return hShm;
    }
    CMUtlSafeStrCat(pszLine, nBuffer, "\r\n");
    RTS_SIZE n = strlen(pszLine);
    const RTS_SIZE ulSize = AreaSize(hShm);
    RTS_SIZE copied = 0;
    r = ERR_OK;
    {
        // Formatting is finished by now, so the lock is held only while the bytes are copied and
        // the position moves.
        std::lock_guard<std::mutex> lock(s_writeLock);
        // The position can lie outside if it was set from elsewhere or if it comes from a larger
        // area. It must be below ulSize, since the subtraction in the loop is unsigned.
        if (s_ulWritePos >= ulSize)
            s_ulWritePos = ulSize - 1;
        // A line as long as the area is cut to one byte less, so it cannot run round the ring into
        // its own start.
        if (n >= ulSize)
            n = ulSize - 1;
        const RTS_UI8 *p = reinterpret_cast<const RTS_UI8 *>(pszLine);
        while (copied < n && r == ERR_OK) {
            // Example with 152 bytes, position 140 and a line of 30: the first pass writes 12
            // bytes up to the end and sets the position to 0; the second writes the other 18, and
            // the position ends at 18, over the oldest text.
            RTS_SIZE chunk = n - copied;
            if (chunk > ulSize - s_ulWritePos)
                chunk = ulSize - s_ulWritePos; /* the rest continues at offset 0 */
            RTS_SIZE done = SysSharedMemoryWrite(hShm, s_ulWritePos, p + copied, chunk, &r);
            copied += done;
            s_ulWritePos += done;
            if (s_ulWritePos >= ulSize)
                s_ulWritePos = 0;
            // Without this exit, a write that reports no error but makes no progress would loop
            // for ever with the lock held.
            if (done == 0)
                break;
        }
    }
    if (pszLine != szLine)
        SysMemFreeData("SysShm", pszLine);
    // An error code from the write comes first; a copy that stopped early without one gives
    // ERR_FAILED. A line cut to the area size counts as complete, because n was reduced with it.
    if (pResult != nullptr)
        *pResult = (r != ERR_OK) ? r : (copied == n ? ERR_OK : ERR_FAILED);
    return hShm;
}

// Stores pInstance unchanged and sets the three entry points; a null table is returned as null.
ILogBackend *ShmLogFillBackendTable(ILogBackend *pTable, void *pInstance)
{
    if (pTable == nullptr)
        return nullptr;
    pTable->pInstance = pInstance;
    pTable->pfOpen = ShmLogOpen;
    pTable->pfClose = ShmLogClose;
    pTable->pfWrite = ShmLogWrite;
    return pTable;
}

} // extern "C"
