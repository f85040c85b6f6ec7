// XML symbol simulation: symbol loading (confined to the symbol base directory), the value memory,
// variable lists over it with bounded writes, and the local file services.
#include "PLCComSim3.h"
#include "SimValueMemory.h"
#include "SymbolFileGuard.h"
#include "OwnedText.h"
#include "CmpSettings.h"
#include "LogClasses.h"
#include "SysFile.h"

#include <limits.h>
#include <stdio.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Plays the controller's part in process memory: LoadSymbols picks a symbol file, lets the XML
// parser build the tables, then allocates one value block of the total size the parser reports.
// FindSymbol resolves names against that table, for variable lists as well as for direct writes.
// WriteOne puts values into the block, ReadVarList copies them out into a list's records, and both
// work with the page record m_written. Symbols have to be loaded before a list is defined, since
// GetSymbols is the only method here that starts a load by itself. DeleteSymbols drops tables,
// block and page record together.
SimVarList *List(void *p) { return static_cast<SimVarList *>(p); }

/* UTF-16 units of a text, not looking past max units. */
RTS_UI64 WideLen(const void *p, RTS_UI64 max)
{
    // Read bytewise, so the text needs no 2-byte alignment. A unit ends the text only when both
    // its bytes are zero; max counts units, so at most 2 * max bytes are touched.
    const RTS_UI8 *b = static_cast<const RTS_UI8 *>(p);
    RTS_UI64 n = 0;
    while (n < max && (b[2 * n] != 0 || b[2 * n + 1] != 0))
        n++;
    return n;
}

} // namespace

CPLCComSim3::CPLCComSim3(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger)
    : CPLCComBase(pConfig, pDevice, hLogger)
{
    // Without a configuration the init status stays as the base class left it.
    if (pConfig != nullptr)
        m_iInitStatus = PLCCOMSTATUS_OK;
    if (pDevice != nullptr) {
        m_bDontExpandSimple = static_cast<RTS_I32>(GetDeviceParamInt("DontExpandSimpleTypeArrays", 0, pDevice));
        m_bDontExpandComplex = static_cast<RTS_I32>(GetDeviceParamInt("DontExpandComplexTypeArrays", 0, pDevice));
    }
}

CPLCComSim3::~CPLCComSim3() { DeleteSymbols(); }

// A name that does not fit is cut: "Plant" with ulSize 4 gives "Pla". The last byte is set by hand
// because strncpy leaves no NUL when it fills its whole range.
long CPLCComSim3::GetProjectName(char *pszBuffer, RTS_UI64 ulSize)
{
    if (pszBuffer == nullptr || ulSize == 0)
        return PLCCOM_INVALID_PARAMETER;
    const char *psz = m_pszProjectName != nullptr ? m_pszProjectName : "";
    strncpy(pszBuffer, psz, ulSize - 1);
    pszBuffer[ulSize - 1] = '\0';
    return PLCCOM_OK;
}

long CPLCComSim3::GetPlcStatus(RTS_I32 *piStatus)
{
    if (piStatus != nullptr)
        *piStatus = m_iPlcStatus;
    return PLCCOM_OK;
}

long CPLCComSim3::SetPlcStatus(RTS_I32 iStatus)
{
    m_iPlcStatus = iStatus;
    return PLCCOM_OK;
}

// Whatever the command, only the status changes; symbols and the values written so far stay.
long CPLCComSim3::ResetPlc(RTS_I32)
{
    m_iPlcStatus = 1;
    return PLCCOM_OK;
}

/* ---- symbol files ---- */

bool CPLCComSim3::Confine(const char *pszCandidate, char *pszOut, size_t nOut)
{
    // Any answer other than Inside counts as refused, so a failure to resolve the path is treated
    // like a place outside.
    return SymbolFileConfine(pszCandidate, pszOut, nOut) == SymbolFilePlace::Inside;
}

// Returns 0 for a refused, missing, unreadable or empty file alike; LoadSymbols takes 0 as "try
// the next candidate". After a refusal pszCanonical is empty, so it must have room for at least
// one byte.
RTS_UI64 CPLCComSim3::CandidateSize(const char *pszCandidate, char *pszCanonical, size_t nOut)
{
    pszCanonical[0] = '\0';
    if (!Confine(pszCandidate, pszCanonical, nOut)) {
        /* A file that does not exist is simply not there; one that exists outside is refused. */
        if (access(pszCandidate, F_OK) == 0)
            Log(LOG_WARNING, 1, "CPLCComSim3::LoadSymbols: symbolconfiguration file %s lies outside the symbol file directory",
                pszCandidate);
        pszCanonical[0] = '\0';
        return 0;
    }
    RTS_RESULT r = ERR_OK;
    RTS_UI64 size = SysFileGetSize(pszCanonical, &r);
    return r == ERR_OK ? size : 0;
}

long CPLCComSim3::LoadSymbols()
{
    if (m_pszProjectName == nullptr)
        return PLCCOM_FAILED;
    // A loaded table is kept, so pointers handed out by GetSymbols survive repeated calls. To read
    // a changed file, call DeleteSymbols first.
    if (m_ulNumOfSymbols != 0 && m_pSymbols != nullptr)
        return PLCCOM_OK;
    /* A parser left by a failed load goes first. */
    DeleteSymbols();

    std::string candidate;
    char canonical[PATH_MAX] = {};
    RTS_UI64 size = 0;
    // First choice: the project's file name alone, looked up under the symbol file path. The two
    // are joined as they are, so the path has to bring its own trailing separator.
    if (m_pszSymbolFilePath != nullptr) {
        // The file part cannot be longer than the whole name, so this length plus NUL is enough.
        // Below, c_str() cuts the buffer at its first NUL; appending the string itself would carry
        // the padding zeros along.
        std::string file(strlen(m_pszProjectName) + 1, '\0');
        SplitFilePath(m_pszProjectName, nullptr, 0, nullptr, 0, file.data(), file.size(), nullptr, 0);
        candidate = std::string(m_pszSymbolFilePath) + file.c_str();
        size = CandidateSize(candidate.c_str(), canonical, sizeof(canonical));
    }
    // Second choice: the project name as a path of its own, also when the first candidate was
    // refused or empty.
    if (m_pszSymbolFilePath == nullptr || size == 0) {
        candidate = m_pszProjectName;
        size = CandidateSize(candidate.c_str(), canonical, sizeof(canonical));
    }
    if (size == 0) {
        Log(LOG_COM, 1, "CPLCComSim3::LoadSymbols: Unable to open symbolconfiguration file %s", candidate.c_str());
        return PLCCOM_FAILED;
    }
    Log(LOG_COM, 0, "CPLCComSim3::LoadSymbols: symbolconfiguration file %s is used", canonical);
    // The parser gets the canonical path that was checked and measured, not the candidate text.
    m_pParser = new (std::nothrow) CXmlSymbolParser(canonical, 0, m_bDontExpandSimple, m_bDontExpandComplex);
    if (m_pParser == nullptr)
        return PLCCOM_NO_MEMORY;
    long r = m_pParser->Parse(&m_pSymbols, &m_ulNumOfSymbols, &m_pTypes, &m_ulNumOfTypes, nullptr, nullptr,
                              &m_ppszDirectAddresses, &m_ulTotalSize);
    // The parser object stays after a failed parse; the next LoadSymbols, DeleteSymbols or the
    // destructor releases it. Its own message is preferred, the bare result code is logged only
    // when that message is empty.
    if (r != 0) {
        const char *why = m_pParser->LastError();
        if (why[0] != '\0')
            Log(LOG_ERROR, 1, "CPLCComSim3::LoadSymbols: %s", why);
        else
            Log(LOG_ERROR, 1, "CPLCComSim3::LoadSymbols: XmlParser failed with result %ld", r);
        return r;
    }
    Log(LOG_COM, 0, "CPLCComSim3::LoadSymbols: %ld symbols read by XML parser", static_cast<long>(m_ulNumOfSymbols));
    // Checked before the allocation, because the total comes from the file's content. Exactly
    // SIM_MAX_VALUE_MEMORY bytes are still accepted.
    if (m_ulTotalSize > SIM_MAX_VALUE_MEMORY) {
        /* A log line holds little: the bound first, then the file's own name. */
        const char *slash = strrchr(canonical, '/');
        Log(LOG_ERROR, 1, "CPLCComSim3::LoadSymbols: value memory of %llu bytes, beyond %llu, for %s",
            static_cast<unsigned long long>(m_ulTotalSize), static_cast<unsigned long long>(SIM_MAX_VALUE_MEMORY),
            slash != nullptr ? slash + 1 : canonical);
        DeleteSymbols();
        return -512; /* as a broken file */
    }
    m_pValueMemory = SimValueMemoryAlloc(m_ulTotalSize);
    // Block and page record are only useful together. If either fails, DeleteSymbols releases the
    // other and clears the symbol count, so a later call loads afresh instead of reporting symbols
    // without values.
    if (m_pValueMemory == nullptr || !m_written.Init(m_ulTotalSize)) {
        DeleteSymbols();
        return PLCCOM_NO_MEMORY;
    }
    return PLCCOM_OK;
}

// Can be called repeatedly and on a half-finished load. The symbol and type tables are freed
// through the parser, which is why the free calls come before its delete and the members are
// merely cleared afterwards. The result is that of FreeNodeList, or PLCCOM_OK without a parser.
// Lists defined earlier belong to the old table and must be defined again after a reload.
long CPLCComSim3::DeleteSymbols()
{
    long r = PLCCOM_OK;
    if (m_pParser != nullptr) {
        m_pParser->FreeTypeList();
        r = m_pParser->FreeNodeList();
        delete m_pParser;
        m_pParser = nullptr;
    }
    m_pTypes = nullptr;
    m_ulNumOfTypes = 0;
    m_pSymbols = nullptr;
    m_ulNumOfSymbols = 0;
    m_ppszDirectAddresses = nullptr;
    m_ulTotalSize = 0;
    SimValueMemoryFree(m_pValueMemory);
    m_pValueMemory = nullptr;
    m_written.Release();
    return r;
}

long CPLCComSim3::GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols)
{
    if (pulNumOfSymbols == nullptr) {
        Log(LOG_COM, 1, "CPLCComSim3: <-GetSymbols() Invalid Parameters, pulNumOfSymbols = 0x%p",
            static_cast<void *>(pulNumOfSymbols));
        return PLCCOM_FAILED;
    }
    // The load's result is not looked at; the symbol count decides below, and a failed load ends
    // as PLCCOM_NO_SYMBOLS_READ when it leaves none.
    if (m_ulNumOfSymbols == 0)
        LoadSymbols();
    if (m_ulNumOfSymbols != 0) {
        *pulNumOfSymbols = m_ulNumOfSymbols;
        // The caller gets the table itself, not a copy: it must not free it, and it is valid until
        // DeleteSymbols.
        if (ppSymbols != nullptr)
            *ppSymbols = m_pSymbols;
        Log(LOG_COM, 0, "CPLCComSim3: <-GetSymbols() %ld Symbols available", static_cast<long>(m_ulNumOfSymbols));
        return PLCCOM_OK;
    }
    Log(LOG_COM, 1, "CPLCComSim3: <-GetSymbols() No symbols");
    return PLCCOM_NO_SYMBOLS_READ;
}

// A symbol without a direct address gives an empty text and PLCCOM_OK. With lLength 8 at most 7
// characters are copied, and the zeroed buffer supplies the NUL.
long CPLCComSim3::GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength)
{
    if (ulIndex >= m_ulNumOfSymbols || pszBuffer == nullptr || lLength < 1)
        return PLCCOM_INVALID_PARAMETER;
    memset(pszBuffer, 0, static_cast<size_t>(lLength));
    if (m_ppszDirectAddresses != nullptr && m_ppszDirectAddresses[ulIndex] != nullptr)
        strncpy(pszBuffer, m_ppszDirectAddresses[ulIndex], static_cast<size_t>(lLength) - 1);
    return PLCCOM_OK;
}

// Does not load anything: it fails until LoadSymbols or GetSymbols has brought in types.
long CPLCComSim3::GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes)
{
    if (m_ulNumOfTypes == 0) {
        Log(LOG_COM, 1, "CPLCComSim3: <-GetTypes() Invalid Parameters, m_numOfTypes = 0x%p",
            reinterpret_cast<void *>(static_cast<RTS_UINTPTR>(m_ulNumOfTypes)));
        return PLCCOM_FAILED;
    }
    if (pulNumOfTypes != nullptr)
        *pulNumOfTypes = m_ulNumOfTypes;
    if (ppTypes != nullptr)
        *ppTypes = m_pTypes;
    Log(LOG_COM, 0, "CPLCComSim3: <-GetTypes() %ld Types available", static_cast<long>(m_ulNumOfTypes));
    return PLCCOM_OK;
}

/* ---- variable lists ---- */

SymbolEntry *CPLCComSim3::FindSymbol(const char *pszName) const
{
    if (pszName == nullptr || m_pSymbols == nullptr)
        return nullptr;
    // Binary search over [lo, hi), which needs the table sorted by name in the order of
    // StrCmpNoCase. With 5 symbols and the match at index 3: mid 2 is too small, lo becomes 3; mid
    // 4 is too large, hi becomes 4; mid 3 matches. Among names that differ only in case, the one
    // hit first is returned, not necessarily the first in the table.
    RTS_UI64 lo = 0, hi = m_ulNumOfSymbols;
    while (lo < hi) {
        RTS_UI64 mid = lo + (hi - lo) / 2;
        int c = StrCmpNoCase(m_pSymbols[mid].pszName, pszName);
        if (c == 0)
            return &m_pSymbols[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// The data-change and flags arguments have no effect. Null is returned on failure, with
// PLCCOM_FAILED in plResult; a list that is returned goes back through DeleteVarList.
void *CPLCComSim3::DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32, RTS_UI64, RTS_I64 *plResult)
{
    SimListFault f = SimListFault::None;
    SimVarList *l = SimVarListDefine(ppszNames, ulCount, [this](const char *pszName) { return FindSymbol(pszName); }, &f);
    if (SimListFaultText(f) != nullptr)
        Log(LOG_ERROR, 1, "CPLCComSim3::DefineVarList: list of %llu variables refused: %s", static_cast<unsigned long long>(ulCount),
            SimListFaultText(f));
    if (plResult != nullptr)
        *plResult = l != nullptr ? PLCCOM_OK : PLCCOM_FAILED;
    return l;
}

long CPLCComSim3::DeleteVarList(void *pVarList, RTS_I32)
{
    if (pVarList == nullptr)
        return PLCCOM_FAILED;
    SimVarListFree(List(pVarList));
    return PLCCOM_OK;
}

long CPLCComSim3::AddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues)
{
    SimVarList *l = List(pVarList);
    SimListFault f = SimListFault::None;
    const long r = SimVarListAdd(l, ppszNames, ulCount, [this](const char *pszName) { return FindSymbol(pszName); }, &f);
    if (SimListFaultText(f) != nullptr)
        Log(LOG_ERROR, 1, "CPLCComSim3::AddVarsToVarList: %llu variables refused: %s", static_cast<unsigned long long>(ulCount),
            SimListFaultText(f));
    // The value array is taken from the list after the change, so the caller should go on with
    // this pointer. The list is dereferenced here only after success, as in RemoveVarsFromVarList.
    if (r == PLCCOM_OK && pppValues != nullptr)
        *pppValues = l->ppValues;
    return r;
}

long CPLCComSim3::RemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount,
                                        VarValue ***pppValues)
{
    SimVarList *l = List(pVarList);
    const long r = SimVarListRemove(l, pulIndices, ulCount);
    if (r == PLCCOM_OK && pppValues != nullptr)
        *pppValues = l->ppValues;
    return r;
}

// There is nothing to wait for, so the request is done at once. The event and semaphore are not
// signalled: a caller has to look at piDone, then fetch the values with ReadVarList.
long CPLCComSim3::SendVarList(void *, RTS_HANDLE, RTS_HANDLE, RTS_I32 *piDone, RTS_I32, RTS_UI64 *)
{
    if (piDone != nullptr)
        *piDone = 1;
    return PLCCOM_OK;
}

long CPLCComSim3::ReadVarList(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    SimVarList *l = List(pVarList);
    if (l == nullptr)
        return PLCCOM_FAILED;
    SimVarListRead(
        l,
        [this](const SymbolEntry *s, RTS_UI8 *pData) {
            // A symbol of size 0 is read as one byte, matching the minimum in WriteOne. Without a
            // value block the list's data is left as it is.
            if (m_pValueMemory != nullptr)
                SimValueCopy(pData, m_pValueMemory, s->ulOffset, s->ulSize != 0 ? s->ulSize : 1, m_written);
        },
        pppValues, pulCount);
    return PLCCOM_OK;
}

long CPLCComSim3::GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    return ReadVarList(pVarList, pppValues, pulCount);
}

long CPLCComSim3::WriteOne(const SymbolEntry *s, const void *pValue, const RTS_UI64 *pulSize, const char *pszWhat,
                           const char *pszName)
{
    long r = PLCCOM_OK;
    const RTS_UI64 n = s->ulSize;
    RTS_UI64 bytes = n != 0 ? n : 1;
    // A wrong size is reported but does not stop the write. For a 4-byte symbol, a given size of 2
    // writes 2 bytes and leaves the other two as they were; a given size of 8 writes 4. Both
    // return PLCCOM_SIZE_MISMATCH.
    if (pulSize != nullptr && *pulSize != n) {
        Log(LOG_ERROR, 1, "CPLCComSim3::%s: Size does not match for symbol %s", pszWhat, pszName);
        r = PLCCOM_SIZE_MISMATCH;
        /* Never read more of the caller's value than it said it has. */
        if (*pulSize < bytes)
            bytes = *pulSize;
    }
    if (pValue == nullptr || m_pValueMemory == nullptr)
        return r;
    // A plain string is copied up to and including its NUL: "AB" for an 81-byte symbol takes 3
    // bytes, and what lay behind them stays. Without a NUL in range, len is bytes + 1 and the full
    // count is kept. Types with class bits set are copied at full length.
    if ((s->ulTypeId & TYPE_ID_MASK) == IEC_TYPE_STRING && (s->ulTypeId & TYPE_CLASS_MASK) == 0) {
        RTS_UI64 len = strnlen(static_cast<const char *>(pValue), bytes) + 1;
        if (len < bytes)
            bytes = len;
    } else if ((s->ulTypeId & TYPE_ID_MASK) == IEC_TYPE_WSTRING && (s->ulTypeId & TYPE_CLASS_MASK) == 0) {
        // Same rule in 2-byte units: two characters give (2 + 1) * 2 = 6 bytes. The limit bytes /
        // 2 rounds down, so an odd count never makes WideLen read past it.
        RTS_UI64 len = (WideLen(pValue, bytes / 2) + 1) * 2;
        if (len < bytes)
            bytes = len;
    }
    // The offset is not compared with the block size here, so s must come from the table loaded
    // together with this block.
    memcpy(m_pValueMemory + s->ulOffset, pValue, bytes);
    // Reads pass this same record to SimValueCopy, so any new way of writing to the block has to
    // mark its range too.
    m_written.Mark(s->ulOffset, bytes);
    return r;
}

long CPLCComSim3::WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    SimVarList *l = List(pVarList);
    if (l == nullptr || ppValues == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    long r = PLCCOM_OK;
    // A wrong count does not stop the write: with 5 symbols in the list and 3 values, the first 3
    // are written and PLCCOM_INVALID_PARAMETER is returned.
    if (ulCount != l->ulSymbols) {
        Log(LOG_ERROR, 1, "CPLCComSim3::WriteVarList: ulNumOfSymbols %ld does not match to pVarlist->ulSymbols %ld",
            static_cast<long>(ulCount), static_cast<long>(l->ulSymbols));
        r = PLCCOM_INVALID_PARAMETER;
    }
    /* Only the values the caller gave are read. */
    const RTS_UI64 n = ulCount < l->ulSymbols ? ulCount : l->ulSymbols;
    for (RTS_UI64 i = 0; i < n; i++) {
        long w = WriteOne(l->ppSymbols[i], ppValues[i], pulSizes != nullptr ? &pulSizes[i] : nullptr, "WriteVarList",
                          l->ppSymbols[i]->pszName);
        // The loop goes on after a failure, and the last failure is the one returned, replacing
        // the count error too. A null value is skipped, but a size given with it is still checked.
        if (w != PLCCOM_OK)
            r = w;
    }
    return r;
}

long CPLCComSim3::WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                            const RTS_UI64 *pulSizes)
{
    if (ppszNames == nullptr || ppValues == nullptr)
        return PLCCOM_FAILED;
    long r = PLCCOM_OK;
    for (RTS_UI64 i = 0; i < ulCount; i++) {
        const SymbolEntry *s = FindSymbol(ppszNames[i]);
        // An unknown name ends the call; values written before it stay written. A size mismatch,
        // in contrast, lets the remaining variables through.
        if (s == nullptr)
            return PLCCOM_FAILED;
        if (WriteOne(s, ppValues[i], pulSizes != nullptr ? &pulSizes[i] : nullptr, "WriteVars", ppszNames[i]) != PLCCOM_OK)
            r = PLCCOM_SIZE_MISMATCH;
    }
    return r;
}

long CPLCComSim3::SendService(const RTS_UI8 *, RTS_UI64, RTS_UI8 **, RTS_UI64 *) { return PLCCOM_NOT_SUPPORTED; }

/* ---- local files ---- */

long CPLCComSim3::UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32)
{
    RTS_I32 r = PLCCOM_FAILED;
    // SysFileCopy takes the destination first: the host file here, the controller file in
    // DownloadFile. Both are paths on this machine.
    if (pszPlcFile != nullptr && pszHostFile != nullptr && SysFileCopy(pszHostFile, pszPlcFile, nullptr) == ERR_OK)
        r = PLCCOM_OK;
    if (piResult != nullptr)
        *piResult = r;
    // As in the other file services, the outcome is in piResult only; the call itself returns
    // PLCCOM_OK even when the copy failed or a name was null.
    return PLCCOM_OK;
}

long CPLCComSim3::DownloadFile(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32)
{
    RTS_I32 r = PLCCOM_FAILED;
    if (pszPlcFile != nullptr && pszHostFile != nullptr && SysFileCopy(pszPlcFile, pszHostFile, nullptr) == ERR_OK)
        r = PLCCOM_OK;
    if (piResult != nullptr)
        *piResult = r;
    return PLCCOM_OK;
}

long CPLCComSim3::FileRename(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult)
{
    RTS_I32 r = PLCCOM_FAILED;
    if (pszOldName != nullptr && pszNewName != nullptr && SysFileRename(pszOldName, pszNewName) == ERR_OK)
        r = PLCCOM_OK;
    if (piResult != nullptr)
        *piResult = r;
    return PLCCOM_OK;
}

long CPLCComSim3::FileDelete(const char *pszName, RTS_I32 *piResult)
{
    RTS_I32 r = PLCCOM_FAILED;
    if (pszName != nullptr && SysFileDelete(pszName) == ERR_OK)
        r = PLCCOM_OK;
    if (piResult != nullptr)
        *piResult = r;
    return PLCCOM_OK;
}

long CPLCComSim3::ReadDirectory(NameList **, const char *, RTS_I32 *piResult)
{
    // The missing support is told through piResult, not the return value, and the list pointer is
    // left untouched, so a caller must check piResult before using it.
    if (piResult != nullptr)
        *piResult = PLCCOM_NOT_SUPPORTED;
    return PLCCOM_OK;
}

long CPLCComSim3::GetPrjInfo3(PlcPrjInfo **) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComSim3::GetDeviceInfo(PlcDeviceInfo **) { return PLCCOM_NOT_SUPPORTED; }
