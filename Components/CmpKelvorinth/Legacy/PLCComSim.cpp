// Binary simulation connection: finding and loading the sdb-file (through the symbol file guard),
// the per-POU value memory, variable lists over it, the simulated status and local file services.
#include "PLCComSim.h"
#include "OwnedText.h"
#include "SimValueMemory.h"
#include "LogClasses.h"
#include "SymbolFileGuard.h"
#include "SysFile.h"

#include <limits.h>
#include <string.h>

#include <functional>
#include <string>

namespace {

// Simulates a controller from a symbol file: LoadSymbols parses and sorts the table, then gives
// each symbol its own stretch of one value memory. Variable lists hold pointers into that table,
// and ValueBuffer turns such a pointer into the symbol's bytes, so reads and writes meet in the
// same memory. Defining lists or writing by name therefore needs a successful LoadSymbols first,
// and DeleteSymbols takes table and values away together. File services work on host files and
// report their outcome through a separate result argument.
SimVarList *List(void *p) { return static_cast<SimVarList *>(p); }

void SetResult(RTS_I32 *piResult, RTS_I32 r)
{
    if (piResult != nullptr)
        *piResult = r;
}

/* ".sdb" in place of the last extension, unless the path names an sdb-file already. */
std::string SdbPath(std::string path)
{
    // The marker is looked for anywhere in the path, and such a path is returned unchanged.
    // Otherwise "Plant.pro" becomes "Plant.sdb", and a name without a dot simply gets the
    // extension appended.
    if (path.find(".sdb") != std::string::npos || path.find(".SDB") != std::string::npos)
        return path;
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos)
        path.resize(dot);
    return path + ".sdb";
}

/* The file-name part of a path written for either separator. */
std::string FileNamePart(const char *psz)
{
    const char *slash = strrchr(psz, '/');
    const char *back = strrchr(psz, '\\');
    // The later of the two separators wins, so "a\b/c.pro" gives "c.pro"; a path with neither is
    // returned whole.
    const char *last = slash > back ? slash : back;
    return last != nullptr ? last + 1 : psz;
}

} // namespace

CPLCComSim::CPLCComSim(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger)
    : CPLCComBase(pConfig, pDevice, hLogger)
{
    // Without a configuration the status keeps the value the base gave it.
    if (pConfig != nullptr)
        m_iInitStatus = PLCCOMSTATUS_OK;
}

CPLCComSim::~CPLCComSim()
{
    Close();
    /* Symbols still loaded go with the object. */
    if (m_pSdbSymbols != nullptr || m_pszTypeTexts != nullptr)
        DeleteSymbols();
}

// No ids are compared: a loaded symbol table is all that counts as a matching project.
long CPLCComSim::CheckProjectIds() { return m_pSdbSymbols == nullptr ? PLCCOM_NO_PROJECT : PLCCOM_OK; }

long CPLCComSim::GetProjectName(char *pszBuffer, RTS_UI64 ulSize)
{
    if (pszBuffer == nullptr || ulSize == 0)
        return PLCCOM_INVALID_PARAMETER;
    const char *psz = m_pszProjectName != nullptr ? m_pszProjectName : "";
    // At most ulSize - 1 characters are copied, and strncpy adds no terminator when the name fills
    // that space, hence the explicit one. With a size of 8, a ten-character name is cut to 7.
    strncpy(pszBuffer, psz, ulSize - 1);
    pszBuffer[ulSize - 1] = '\0';
    return PLCCOM_OK;
}

long CPLCComSim::GetPlcStatus(RTS_I32 *piStatus)
{
    if (piStatus != nullptr)
        *piStatus = m_iStatus;
    return PLCCOM_OK;
}

long CPLCComSim::SetPlcStatus(RTS_I32 iStatus)
{
    m_iStatus = iStatus;
    return PLCCOM_OK;
}

// Every reset mode ends in the same status. The value memory is not touched, so values written
// earlier survive a reset.
long CPLCComSim::ResetPlc(RTS_I32)
{
    m_iStatus = 1;
    return PLCCOM_OK;
}

/* ---- symbols ---- */

long CPLCComSim::LoadSymbols()
{
    if (m_pszProjectName == nullptr)
        return PLCCOM_FAILED;
    /* A new load replaces what an earlier one left. */
    if (m_pSdbSymbols != nullptr || m_pszTypeTexts != nullptr)
        DeleteSymbols();

    std::string tried;
    char canonical[PATH_MAX] = {};
    bool found = false;
    // Each attempt overwrites both the canonical path and the candidate name, so after two
    // attempts the log messages name the second one.
    auto attempt = [&](const std::string &candidate) {
        tried = candidate;
        SymbolFilePlace place = SymbolFileConfine(candidate.c_str(), canonical, sizeof(canonical));
        if (place == SymbolFilePlace::Outside)
            Log(LOG_COM, 1, "CPLCComSim::LoadSymbols: sdb-file %s lies outside the symbol file directory",
                candidate.c_str());
        found = place == SymbolFilePlace::Inside;
    };
    // Directory and file name are joined without adding a separator, so the configured path has to
    // end in one. The project's own location is tried when this gives no usable file.
    if (m_pszSymbolFilePath != nullptr)
        attempt(SdbPath(std::string(m_pszSymbolFilePath) + FileNamePart(m_pszProjectName)));
    if (!found)
        attempt(SdbPath(m_pszProjectName));

    RTS_RESULT r = ERR_OK;
    // The canonical path that was checked is opened, not the candidate text, so the check and the
    // open refer to the same name.
    RTS_HANDLE h = found ? SysFileOpen(canonical, AM_READ, &r) : RTS_INVALID_HANDLE;
    if (h == RTS_INVALID_HANDLE || h == nullptr || r != ERR_OK) {
        Log(LOG_COM, 1, "CPLCComSim::LoadSymbols: Unable to open sdb-file %s", tried.c_str());
        return PLCCOM_FAILED;
    }
    const RTS_UI64 size = SysFileGetSizeByHandle(h, &r);
    if (size == 0) {
        SysFileClose(h);
        Log(LOG_COM, 1, "CPLCComSim::LoadSymbols: sdb-file %s has size 0", tried.c_str());
        return PLCCOM_FAILED;
    }
    Log(LOG_COM, 0, "CPLCComSim::LoadSymbols: sdb-file %s opened successful", tried.c_str());
    // A failed allocation or a short read leaves read false; the parser is then skipped and the
    // load ends in the same parse failure message as a broken file.
    RTS_UI8 *image = new (std::nothrow) RTS_UI8[size];
    const bool read = image != nullptr && SysFileRead(h, image, size, &r) == size;
    SysFileClose(h);

    SdbSymbolInfo info{};
    RTS_UI16 highest = 0;
    const RTS_I32 parsed = read ? ParseBinarySymFile(image, size, &info, &highest) : 0;
    delete[] image;
    if (!parsed) {
        Log(LOG_COM, 1, "CPLCComSim::LoadSymbols: ParseBinarySymFile(%s) failed", tried.c_str());
        return PLCCOM_FAILED;
    }
    // Ownership of the parsed arrays moves to the members before anything else can fail, so that
    // DeleteSymbols can release them on each error path below.
    m_pSdbSymbols = info.pSymbols;
    m_ulSdbSymbols = info.ulNumOfSymbols;
    m_pszTypeTexts = info.pszTypeTexts;
    m_ulTypeTextsSize = info.ulTypeTextsSize;
    if (!SortSymbolList(m_pSdbSymbols, static_cast<RTS_I64>(m_ulSdbSymbols))) {
        Log(LOG_COM, 1, "CPLCComSim::LoadSymbols: SortSymbolList(%s) failed", tried.c_str());
        DeleteSymbols();
        return PLCCOM_FAILED;
    }
    m_ulSdbProjectId = info.ulProjectId;
    m_ulProjectId = info.ulProjectId;

    // Areas count from 0, so the highest one plus 1 is the number of slots: a highest area of 4
    // gives 5 slots, and an entry with area 5 is refused.
    m_ulPouSlots = static_cast<RTS_UI32>(highest) + 1;
    RTS_UI64 total = 0;
    for (RTS_UI64 i = 0; i < m_ulSdbSymbols; i++) {
        const SymbolEntry &e = m_pSdbSymbols[i];
        if (e.usArea >= m_ulPouSlots) {
            Log(LOG_COM, 1, "CPLCComSim::LoadSymbols: ParseBinarySymFile(%s) failed: POURef=%ld", tried.c_str(),
                static_cast<long>(e.usArea));
            DeleteSymbols();
            return PLCCOM_FAILED;
        }
        // The sum is checked symbol by symbol, before any value memory is allocated, so an
        // oversized file is refused without first claiming the memory.
        if (!SimValueMemoryAdd(&total, e.ulSize)) {
            Log(LOG_COM, 1, "CPLCComSim::LoadSymbols: value memory beyond %llu bytes for sdb-file %s",
                static_cast<unsigned long long>(SIM_MAX_VALUE_MEMORY), tried.c_str());
            DeleteSymbols();
            return PLCCOM_FAILED; /* as a broken file */
        }
    }
    m_pulValueOffsets = new (std::nothrow) RTS_UI64[m_ulSdbSymbols];
    m_pValueMemory = SimValueMemoryAlloc(total);
    if (m_pulValueOffsets == nullptr || m_pValueMemory == nullptr || !m_written.Init(total)) {
        DeleteSymbols();
        return PLCCOM_NO_MEMORY;
    }
    // Lays the values out back to back in sorted order, a bit symbol (size 0) taking one byte.
    // Sizes 4, 0 and 2 give offsets 0, 4 and 5. The total used for the allocation must count at
    // least as much, or the last values would lie beyond the memory. As no two symbols share
    // bytes, writing one never changes another.
    for (RTS_UI64 i = 0, at = 0; i < m_ulSdbSymbols; i++) {
        m_pulValueOffsets[i] = at;
        at += m_pSdbSymbols[i].ulSize != 0 ? m_pSdbSymbols[i].ulSize : 1;
    }
    // These are set last, once table, offsets and memory all exist, so a load that fails on the
    // way does not publish a table.
    m_pSymbols = m_pSdbSymbols;
    m_ulNumOfSymbols = m_ulSdbSymbols;
    Log(LOG_COM, 0, "CPLCComSim::LoadSymbols: %ld Symbols loaded successful from %s", static_cast<long>(m_ulSdbSymbols),
        tried.c_str());
    return PLCCOM_OK;
}

void CPLCComSim::ReleaseValueMemory()
{
    SimValueMemoryFree(m_pValueMemory);
    m_written.Release();
    delete[] m_pulValueOffsets;
    m_pValueMemory = nullptr;
    m_pulValueOffsets = nullptr;
    m_ulPouSlots = 0;
}

long CPLCComSim::DeleteSymbols()
{
    // The members are packed back into the parser's structure so that one call frees both arrays.
    // Type texts without a symbol table are still freed, although the call then returns a failure
    // because there were no symbols to delete.
    SdbSymbolInfo info{};
    info.pSymbols = m_pSdbSymbols;
    info.ulNumOfSymbols = m_ulSdbSymbols;
    info.pszTypeTexts = m_pszTypeTexts;
    info.ulTypeTextsSize = m_ulTypeTextsSize;
    m_pszTypeTexts = nullptr;
    m_ulTypeTextsSize = 0;
    if (m_pSdbSymbols == nullptr) {
        SdbSymbolInfoFree(&info);
        return PLCCOM_FAILED;
    }
    ReleaseValueMemory();
    SdbSymbolInfoFree(&info);
    m_pSdbSymbols = nullptr;
    m_ulSdbSymbols = 0;
    m_pSymbols = nullptr;
    m_ulNumOfSymbols = 0;
    return PLCCOM_OK;
}

// The table is lent, not copied: the pointer is valid until DeleteSymbols or the next LoadSymbols
// frees it.
long CPLCComSim::GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols)
{
    if (m_pSdbSymbols == nullptr)
        return PLCCOM_FAILED;
    if (ppSymbols != nullptr)
        *ppSymbols = m_pSdbSymbols;
    if (pulNumOfSymbols != nullptr)
        *pulNumOfSymbols = m_ulSdbSymbols;
    return PLCCOM_OK;
}

/* ---- variable lists ---- */

RTS_UI8 *CPLCComSim::ValueBuffer(const SymbolEntry *pSymbol) const
{
    // std::less orders even pointers into unrelated arrays, which the plain operator does not
    // guarantee. This lets a pointer from outside the table be turned down before the subtraction
    // below, which is defined only within one array.
    const std::less<const SymbolEntry *> before;
    if (m_pValueMemory == nullptr || m_pSdbSymbols == nullptr || before(pSymbol, m_pSdbSymbols) ||
        !before(pSymbol, m_pSdbSymbols + m_ulSdbSymbols))
        return nullptr;
    return m_pValueMemory + m_pulValueOffsets[pSymbol - m_pSdbSymbols];
}

void *CPLCComSim::DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32, RTS_UI64 ulFlags, RTS_I64 *plResult)
{
    SimVarList *l = nullptr;
    RTS_I64 r = PLCCOM_NOT_SUPPORTED;
    // Any of these three flag bits makes the request unsupported: flags 1 passes, flags 6 does
    // not. The refused case keeps the not-supported code, while a list that could not be built
    // gives the general failure.
    if ((ulFlags & (2 | 4 | 8)) == 0) {
        SimListFault f = SimListFault::None;
        l = SimVarListDefine(
            ppszNames, ulCount,
            [this](const char *pszName) -> SymbolEntry * {
                const RTS_UI64 idx = FindSymbolByName(pszName);
                // An index at or above the symbol count means the name was not found.
                return idx < m_ulSdbSymbols ? &m_pSdbSymbols[idx] : nullptr;
            },
            &f);
        if (SimListFaultText(f) != nullptr)
            Log(LOG_ERROR, 1, "CPLCComSim::DefineVarList: list of %llu variables refused: %s",
                static_cast<unsigned long long>(ulCount), SimListFaultText(f));
        r = l != nullptr ? PLCCOM_OK : PLCCOM_FAILED;
    }
    if (plResult != nullptr)
        *plResult = r;
    return l;
}

long CPLCComSim::DeleteVarList(void *pVarList, RTS_I32)
{
    if (pVarList == nullptr)
        return PLCCOM_FAILED;
    SimVarListFree(List(pVarList));
    return PLCCOM_OK;
}

// There is nothing to wait for, so the request is reported done at once. Neither the event nor the
// semaphore is signalled; completion shows in piDone alone.
long CPLCComSim::SendVarList(void *, RTS_HANDLE, RTS_HANDLE, RTS_I32 *piDone, RTS_I32, RTS_UI64 *)
{
    if (piDone != nullptr)
        *piDone = 1;
    return PLCCOM_OK;
}

long CPLCComSim::ReadVarList(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    SimVarList *l = List(pVarList);
    if (l == nullptr)
        return PLCCOM_FAILED;
    SimVarListRead(
        l,
        [this](const SymbolEntry *s, RTS_UI8 *pData) {
            const RTS_UI8 *src = ValueBuffer(s);
            // A symbol outside the current table has no bytes here, and the callback leaves its
            // destination as it was.
            if (src == nullptr)
                return;
            if (s->ulSize != 0)
                SimValueCopy(pData, m_pValueMemory, static_cast<RTS_UI64>(src - m_pValueMemory), s->ulSize, m_written);
            else /* a bit: bit numbers 8 to 15 lie beyond its byte and read 0 */
                pData[0] = static_cast<RTS_UI8>((src[0] >> (s->ulOffset & 15)) & 1);
        },
        pppValues, pulCount);
    return PLCCOM_OK;
}

long CPLCComSim::GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    // Values are fetched afresh, so no earlier ReadVarList is needed and writes made since then
    // are seen.
    return ReadVarList(pVarList, pppValues, pulCount);
}

long CPLCComSim::WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    SimVarList *l = List(pVarList);
    if (l == nullptr)
        return PLCCOM_FAILED;
    if (ppValues == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    /* Only the values the caller gave are read, each no further than the size it gave. */
    const RTS_UI64 n = ulCount < l->ulSymbols ? ulCount : l->ulSymbols;
    for (RTS_UI64 i = 0; i < n; i++)
        WriteValue(l->ppSymbols[i], static_cast<const RTS_UI8 *>(ppValues[i]), pulSizes != nullptr ? &pulSizes[i] : nullptr);
    return PLCCOM_OK;
}

void CPLCComSim::WriteValue(const SymbolEntry *pSymbol, const RTS_UI8 *src, const RTS_UI64 *pulSize)
{
    RTS_UI8 *dst = ValueBuffer(pSymbol);
    if (dst == nullptr || src == nullptr)
        return;
    if (pSymbol->ulSize != 0) {
        // The smaller of symbol size and given size counts. Two bytes for a 4-byte symbol replace
        // its first two and mark just those as written; eight bytes are cut to 4. Without a size
        // the source must hold the full symbol.
        RTS_UI64 bytes = pSymbol->ulSize;
        if (pulSize != nullptr && *pulSize < bytes)
            bytes = *pulSize;
        memcpy(dst, src, bytes);
        m_written.Mark(static_cast<RTS_UI64>(dst - m_pValueMemory), bytes);
    } else {
        // Offset 19 selects bit 3 (19 & 15), a mask of 8. For bit numbers 8 to 15 the cast leaves
        // a mask of 0 and the byte stays unchanged, which matches how ReadVarList treats them.
        const RTS_UI8 bit = static_cast<RTS_UI8>(1u << (pSymbol->ulOffset & 15));
        dst[0] = src[0] != 0 ? static_cast<RTS_UI8>(dst[0] | bit) : static_cast<RTS_UI8>(dst[0] & ~bit);
        m_written.Mark(static_cast<RTS_UI64>(dst - m_pValueMemory), 1);
    }
}

long CPLCComSim::WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                           const RTS_UI64 *pulSizes)
{
    /* Written straight into the value memory, not through a list: a write holds no list entries, so
       it is bound by neither list bound. An unknown name writes nothing. */
    if (ppszNames == nullptr || ulCount == 0)
        return PLCCOM_FAILED;
    // All names are resolved before the first write, so one unknown name cannot leave the others
    // half done. With no symbols loaded the count is 0 and every name fails here.
    for (RTS_UI64 i = 0; i < ulCount; i++)
        if (FindSymbolByName(ppszNames[i]) >= m_ulSdbSymbols)
            return PLCCOM_FAILED;
    if (ppValues == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // Values are applied in the order given, so for a name listed twice the later value stands.
    for (RTS_UI64 i = 0; i < ulCount; i++)
        WriteValue(&m_pSdbSymbols[FindSymbolByName(ppszNames[i])], static_cast<const RTS_UI8 *>(ppValues[i]),
                   pulSizes != nullptr ? &pulSizes[i] : nullptr);
    return PLCCOM_OK;
}

long CPLCComSim::SendService(const RTS_UI8 *, RTS_UI64, RTS_UI8 **, RTS_UI64 *) { return PLCCOM_NOT_SUPPORTED; }

/* ---- local files: the controller's names are paths of this host ---- */

namespace {

/* Copies a file and reports 0 when every byte of the source arrived. */
RTS_I32 CopyWhole(const char *pszDest, const char *pszSource)
{
    if (pszDest == nullptr || pszSource == nullptr)
        return PLCCOM_FAILED;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysFileOpen(pszSource, AM_READ, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr || r != ERR_OK)
        return PLCCOM_FAILED;
    // The size is taken before copying as the measure of completeness: if the source changes
    // length in between, the counts differ and the copy is reported as failed. The destination is
    // not removed in that case.
    const RTS_UI64 size = SysFileGetSizeByHandle(h, &r);
    SysFileClose(h);
    RTS_UI64 copied = 0;
    if (SysFileCopy(pszDest, pszSource, &copied) != ERR_OK)
        return PLCCOM_FAILED;
    return copied == size ? PLCCOM_OK : PLCCOM_FAILED;
}

} // namespace

long CPLCComSim::UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32)
{
    // The return value says that the service ran; whether the copy worked is told by piResult
    // alone. Upload reads the controller's file and writes the host's, and DownloadFile swaps the
    // two.
    SetResult(piResult, CopyWhole(pszHostFile, pszPlcFile));
    return PLCCOM_OK;
}

long CPLCComSim::DownloadFile(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32)
{
    SetResult(piResult, CopyWhole(pszPlcFile, pszHostFile));
    return PLCCOM_OK;
}

long CPLCComSim::FileRename(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult)
{
    bool ok = pszOldName != nullptr && pszNewName != nullptr && SysFileRename(pszOldName, pszNewName) == ERR_OK;
    SetResult(piResult, ok ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

long CPLCComSim::FileDelete(const char *pszName, RTS_I32 *piResult)
{
    bool ok = pszName != nullptr && SysFileDelete(pszName) == ERR_OK;
    SetResult(piResult, ok ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

// The name list pointer is not written, so a caller has to look at piResult before using it, even
// though the call itself returns success.
long CPLCComSim::ReadDirectory(NameList **, const char *, RTS_I32 *piResult)
{
    SetResult(piResult, PLCCOM_NOT_SUPPORTED);
    return PLCCOM_OK;
}

long CPLCComSim::GetPrjInfo3(PlcPrjInfo **) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComSim::GetDeviceInfo(PlcDeviceInfo **) { return PLCCOM_NOT_SUPPORTED; }
