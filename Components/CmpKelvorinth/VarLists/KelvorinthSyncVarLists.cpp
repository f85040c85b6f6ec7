// Synchronous variable lists of a handler: the list record, defining, deleting, reading and writing
// lists in the caller's thread, single reads and writes by symbol names, all under the online
// access. A successful write is written through into the cyclic lists when the handler is so set.
#include "Kelvorinth.h"
#include "SyncVarList.h"
#include "CycVarList.h"
#include "PLCComBase.h"
#include "SymbolStorage.h"
#include "SysTime.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <new>

namespace {

// Lets a caller's own thread define, read, write and delete variable lists on the controller, or
// read and write variables by name in one call. A list lives as a SyncVarList record that pairs
// the connection's handle with the flags and, when writes are mirrored into the cyclic lists,
// private copies of the names. Operations check their arguments, enter the online access, call the
// connection, pass its code to CheckResult and leave the access. A reconnect is started only after
// the access has been left. A list must be defined before it is read or written, and
// SyncDeleteVarlist ends its life.
constexpr RTS_UI32 kClass = 16;
constexpr RTS_UI32 kClassDuration = 0x400;
// All bits set. It serves as the unlimited wait for EnterOnlineAccess and as the ceiling when the
// pool size calculation would overflow.
constexpr RTS_UI64 kNoLimit = ~static_cast<RTS_UI64>(0);
/* The pool of kept names: chunks of 30 bytes per name, growing at most to 1 MiB. */
constexpr RTS_UI64 kPoolBytesPerName = 30;
constexpr RTS_I32 kPoolLimit = 0x100000;

/* Connection results the handler reports with codes of their own. */
constexpr long kPlcComFatal = -301;
constexpr long kWriteFailedQuietly = -519;
constexpr long kWriteRefused = -527;
constexpr long kConsistencyTimeout = -528;
constexpr long kNoConsistentAccess = -529;

// These four are returned to callers in place of the raw negative connection codes, so that a
// caller can tell the cases apart from a plain RESULT_FAILED.
constexpr RTS_INTPTR RESULT_WRITE_REFUSED = 32;
constexpr RTS_INTPTR RESULT_NO_WRITE_ACCESS = 33;
constexpr RTS_INTPTR RESULT_CONSISTENCY_TIMEOUT = 34;
constexpr RTS_INTPTR RESULT_NO_CONSISTENT_ACCESS = 35;

// Keeps only the low 32 bits of a pointer on a 64-bit platform, to suit the %x formats. The result
// is good for log lines and must not be turned back into a pointer.
unsigned Word(const void *p) { return static_cast<unsigned>(reinterpret_cast<RTS_UINTPTR>(p)); }

/* Result of a failed synchronous read or write of a list. */
RTS_INTPTR ListFailure(long r)
{
    // Only the two consistency codes keep their meaning for the caller. For example -528 becomes
    // 34 and -529 becomes 35, while -301 falls through to RESULT_FAILED.
    if (r == kConsistencyTimeout)
        return RESULT_CONSISTENCY_TIMEOUT;
    if (r == kNoConsistentAccess)
        return RESULT_NO_CONSISTENT_ACCESS;
    return RESULT_FAILED;
}

// Checks the array, the count and each name pointer before a list is defined, so that neither the
// record nor the connection is handed a null name.
bool NamesGiven(const char *const *ppszSymbols, RTS_UI64 n)
{
    if (ppszSymbols == nullptr || n == 0)
        return false;
    for (RTS_UI64 i = 0; i < n; i++)
        if (ppszSymbols[i] == nullptr)
            return false;
    return true;
}

} // namespace

/* ---------------------------------------------------------------- the record */

SyncVarList::SyncVarList(CKelvorinth *pHandler, const char *const *ppszSymbols, RTS_UI64 ulNumOfSymbols,
                         RTS_UI64 ulFlags)
    : m_pHandler(pHandler), m_ulNumOfSymbols(ulNumOfSymbols), m_ulFlags(ulFlags), m_ppszSymbols(nullptr),
      m_pStringPool(nullptr), m_hVarList(nullptr), m_bValid(0)
{
    // The constructor reports failure only through m_bValid, which is still 0 here. Whoever
    // creates a record must test that field before using it.
    if (pHandler == nullptr || ppszSymbols == nullptr || ulNumOfSymbols == 0)
        return;
    // Names are needed later only to find the written variables in the cyclic lists. A list
    // without write access, or a handler without write-through, therefore keeps none and is valid
    // with m_ppszSymbols null. SyncWriteVarListToPlc relies on this when it checks for missing
    // names.
    if ((ulFlags & VARLIST_FLAG_WRITE_ACCESS) == 0 || !pHandler->m_bWriteThroughReadCache) {
        m_bValid = 1;
        return;
    }
    // The trailing parentheses zero the array, so entries not yet filled are null rather than
    // random.
    m_ppszSymbols = new (std::nothrow) const char *[ulNumOfSymbols]();
    m_pStringPool = new (std::nothrow) StringPool;
    if (m_ppszSymbols == nullptr || m_pStringPool == nullptr) {
        FreeNames();
        return;
    }
    /* One chunk of 30 bytes per name, but never smaller than all names together: a pool whose
       chunk is shorter than one long name could not keep it. */
    RTS_UI64 ulTotal = 1;
    // Each name counts with its terminating zero. Names of 3 and 4 characters give 1 + 4 + 5 = 10,
    // so the 60 bytes allowed for two names win. A single name of 100 characters gives 102, which
    // wins over 30.
    for (RTS_UI64 i = 0; i < ulNumOfSymbols; i++)
        ulTotal += (ppszSymbols[i] != nullptr ? strlen(ppszSymbols[i]) : 0) + 1;
    // The division tests for overflow before the multiplication is done, since a wrapped product
    // would yield a far too small chunk.
    RTS_UI64 ulChunk = ulNumOfSymbols > kNoLimit / kPoolBytesPerName ? kNoLimit : ulNumOfSymbols * kPoolBytesPerName;
    // StringPoolInit takes a signed 32-bit size, so the larger of the two figures is cut to that
    // range before the cast, which could otherwise turn it negative.
    ulChunk = std::min<RTS_UI64>(std::max(ulChunk, ulTotal), static_cast<RTS_UI64>(std::numeric_limits<RTS_I32>::max()));
    StringPoolInit(m_pStringPool, 0, static_cast<RTS_I32>(ulChunk), kPoolLimit);
    for (RTS_UI64 i = 0; i < ulNumOfSymbols; i++) {
        m_ppszSymbols[i] = StringPoolAdd(m_pStringPool, ppszSymbols[i]);
        // One name that cannot be kept spoils the whole record. A partly filled array would let a
        // later write reach the cyclic lists with null names.
        if (m_ppszSymbols[i] == nullptr) {
            FreeNames();
            return;
        }
    }
    m_bValid = 1;
}

// Releases the name array and the pool and sets both pointers to null. The constructor's error
// paths call it and the destructor calls it again, so a repeated call must find nothing left to
// free.
void SyncVarList::FreeNames()
{
    delete[] m_ppszSymbols;
    m_ppszSymbols = nullptr;
    if (m_pStringPool != nullptr) {
        StringPoolFree(m_pStringPool);
        delete m_pStringPool;
        m_pStringPool = nullptr;
    }
}

SyncVarList::~SyncVarList()
{
    m_bValid = 0;
    // The destructor does not call the connection, so a handle still set here is only logged and
    // dropped. Code that deletes a record must first give the handle to DeleteVarList and clear
    // m_hVarList.
    if (m_hVarList != nullptr) {
        if (m_pHandler != nullptr)
            m_pHandler->LogPrintf(4, 0, "SyncVarList::~SyncVarList: m_hVarList was not NULL in destructor - memory may leak");
        m_hVarList = nullptr;
    }
    FreeNames();
}

/* ---------------------------------------------------------------- define and delete */

SyncVarList *CKelvorinth::SyncDefineVarlist(const char **ppszSymbols, RTS_UI64 ulNumOfSymbols, RTS_UI64 ulFlags,
                                            RTS_I64 *plResult)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->SyncDefineVarlist(ppszSymbols=0x%p, ulNumOfSymbols=%ld, ulFlags=0x%lx, plResult=0x%p)",
              static_cast<const void *>(ppszSymbols), static_cast<long>(ulNumOfSymbols),
              static_cast<unsigned long>(ulFlags), static_cast<void *>(plResult));
    const RTS_UI32 ulStart = SysTimeGetMs();
    // The result pointer is optional. SyncReadVarsFromPlc passes null and judges by the returned
    // list alone.
    auto result = [&](RTS_I64 r) {
        if (plResult != nullptr)
            *plResult = r;
    };
    if (!NamesGiven(ppszSymbols, ulNumOfSymbols)) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncDefineVarlist(Result=%ld), invalid parameter", 9L);
        result(RESULT_INVALID_PARAMETER);
        return nullptr;
    }
    // Once this succeeds, each path must reach LeaveOnlineAccess. The failure return below does
    // not call it, because the access was not obtained.
    RTS_INTPTR e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncDefineVarlist(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                  static_cast<long>(e));
        result(e);
        return nullptr;
    }
    const RTS_UI32 ulOnlineStart = SysTimeGetMs();
    long r;
    // The record is built before the connection is asked, so running out of memory for the names
    // leaves no list behind on the connection.
    auto *pList = new (std::nothrow) SyncVarList(this, ppszSymbols, ulNumOfSymbols, ulFlags);
    if (pList != nullptr && pList->m_bValid) {
        RTS_I64 lDefine = 0;
        pList->m_hVarList = m_pplccom->DefineVarList(ppszSymbols, ulNumOfSymbols, 0, ulFlags, &lDefine);
        r = static_cast<long>(lDefine);
        // The handle decides whether a list exists. Without one the record is deleted at once, and
        // its null handle keeps the destructor's leak message quiet.
        if (pList->m_hVarList == nullptr) {
            delete pList;
            pList = nullptr;
            if (r == 0)
                r = RESULT_FAILED; /* no list and no reason given */
        }
        CheckResult(r);
    } else {
        /* The names could not be kept: a failure of the same weight as a lost connection. */
        delete pList;
        pList = nullptr;
        r = kPlcComFatal;
        CheckResult(r);
    }
    LeaveOnlineAccess();
    // Called after the access has been left, and here also with 0 when the definition succeeded,
    // unlike the read and write methods, which call it only for a failure.
    StartReconnect(r);
    const RTS_UI32 ulNow = SysTimeGetMs();
    // The first figure includes waiting for the online access, the second only the time inside it.
    // The unsigned subtraction survives a wrap of the millisecond counter: a start of 0xFFFFFFF0
    // and an end of 0x10 give 32 ms.
    LogPrintf(kClassDuration, 0, "CKelvorinth: SyncDefineVarlist: Duration: %ld ms, online-duration: %ld ms",
              static_cast<long>(ulNow - ulStart), static_cast<long>(ulNow - ulOnlineStart));
    LogPrintf(kClass, r != 0 ? 1 : 0, "CKelvorinth: <-SyncDefineVarlist, pSyncVarList = 0x%x (Result=%ld)", Word(pList), r);
    // Only PLCCOM_NOT_SUPPORTED is passed on with a meaning of its own. Other codes become
    // RESULT_FAILED, and the exact number is found only in the log.
    result(r == 0 ? RESULT_OK : r == PLCCOM_NOT_SUPPORTED ? RESULT_NOT_SUPPORTED : RESULT_FAILED);
    return pList;
}

// Past the parameter check the record is freed on every path, even when RESULT_FAILED is returned.
// The caller must not use the pointer again or retry the deletion with it.
RTS_INTPTR CKelvorinth::SyncDeleteVarlist(SyncVarList *pList)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->SyncDeleteVarlist(hSyncVarList=0x%x)", Word(pList));
    if (pList == nullptr || pList->m_hVarList == nullptr || !pList->m_bValid) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncDeleteVarlist(Result=%ld)", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    if (m_lState == STATE_RUNNING) {
        // Deletion takes the access without the state check the other operations use, because the
        // record has to go whatever the connection's state.
        EnterOnlineAccess(kNoLimit);
        long r = 0;
        // The state is read again because it may have changed while waiting for the access. If the
        // handler has stopped running, the second argument becomes 1, as in the offline branch
        // below.
        if (m_pplccom != nullptr)
            r = m_pplccom->DeleteVarList(pList->m_hVarList, m_lState != STATE_RUNNING ? 1 : 0);
        // Cleared before the delete further down, otherwise the destructor would report a leak for
        // a list that was already handed back.
        pList->m_hVarList = nullptr;
        CheckResult(r);
        LeaveOnlineAccess();
        delete pList;
        LogPrintf(kClass, r != 0 ? 1 : 0, "CKelvorinth: <-SyncDeleteVarlist(Result=%ld)", r);
        if (r != 0) {
            StartReconnect(r);
            return RESULT_FAILED;
        }
        return RESULT_OK;
    }
    /* Not running: only the connection's own copy goes; the controller's list is gone with the
       connection or goes with it. The online access keeps a reconnect from using the connection
       meanwhile. */
    EnterOnlineAccess(kNoLimit);
    if (m_pplccom != nullptr)
        m_pplccom->DeleteVarList(pList->m_hVarList, 1);
    // The connection's result is ignored in this branch, so an offline deletion reports RESULT_OK.
    pList->m_hVarList = nullptr;
    LeaveOnlineAccess();
    delete pList;
    LogPrintf(kClass, 0, "CKelvorinth: <-SyncDeleteVarlist offline (Result=%ld)", 0L);
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::SyncDeleteVarlist2(SyncVarList *pList) { return SyncDeleteVarlist(pList); }

/* ---------------------------------------------------------------- read */

RTS_INTPTR CKelvorinth::SyncReadVarlistFromPlc(SyncVarList *pList, VarValue ***pppValues, RTS_UI64 *pulNumOfValues)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->SyncReadVarlistFromPlc(hVarList=0x%x, pppValues=0x%p, pulNumOfValues=0x%p)",
              Word(pList), static_cast<void *>(pppValues), static_cast<void *>(pulNumOfValues));
    const RTS_UI32 ulStart = SysTimeGetMs();
    if (pList == nullptr || pList->m_hVarList == nullptr || pppValues == nullptr || pulNumOfValues == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncReadVarlistFromPlc(Result=%ld)", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    RTS_INTPTR e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncReadVarlistFromPlc(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                  static_cast<long>(e));
        return e;
    }
    const RTS_UI32 ulOnlineStart = SysTimeGetMs();
    // The record only supplies the handle. The connection fills the caller's two output variables
    // directly, and nothing about the values is stored in the record.
    long r = m_pplccom->ReadVarList(pList->m_hVarList, pppValues, pulNumOfValues);
    CheckResult(r);
    LeaveOnlineAccess();
    const RTS_UI32 ulNow = SysTimeGetMs();
    LogPrintf(kClassDuration, 0, "CKelvorinth: SyncReadVarlistFromPlc: Duration: %ld ms, online-duration: %ld ms",
              static_cast<long>(ulNow - ulStart), static_cast<long>(ulNow - ulOnlineStart));
    LogPrintf(kClass, r != 0 ? 1 : 0, "CKelvorinth: <-SyncReadVarlistFromPlc(Result=%ld)", r);
    if (r == 0)
        return RESULT_OK;
    // Reached only with a nonzero code. The code is mapped separately for the caller, so a
    // consistency time-out yields 34 although the raw -528 goes to StartReconnect.
    StartReconnect(r);
    return ListFailure(r);
}

RTS_INTPTR CKelvorinth::SyncReadVarlistFromPlc2(SyncVarList *pList, VarValue ***pppValues, RTS_UI64 *pulNumOfValues)
{
    return SyncReadVarlistFromPlc(pList, pppValues, pulNumOfValues);
}

// Combines a definition and a first read. On success the caller owns the returned list and must
// end it with SyncDeleteVarlist. On failure it gets null without a reason, which appears only in
// the log. The online access is taken once for each step, so another thread may use the connection
// between them.
SyncVarList *CKelvorinth::SyncReadVarsFromPlc(const char **ppszSymbols, RTS_UI64 ulNumOfSymbols, VarValue ***pppValues,
                                              RTS_UI64 *pulNumOfValues)
{
    LogPrintf(kClass, 0,
              "CKelvorinth: ->SyncReadVarsFromPlc(ppszSymbols=0x%p, ulNumOfSymbols=%ld, pppValues=0x%p, pulNumOfValues=0x%p)",
              static_cast<const void *>(ppszSymbols), static_cast<long>(ulNumOfSymbols), static_cast<void *>(pppValues),
              static_cast<void *>(pulNumOfValues));
    if (ppszSymbols == nullptr || pppValues == nullptr || pulNumOfValues == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncReadVarsFromPlc(Result=NULL), invalid parameter");
        return nullptr;
    }
    // A count of 0 or a null name is caught inside SyncDefineVarlist. The flags are 0, so a list
    // made here can be read again but SyncWriteVarListToPlc refuses it with
    // RESULT_NO_WRITE_ACCESS.
    SyncVarList *pList = SyncDefineVarlist(ppszSymbols, ulNumOfSymbols, 0, nullptr);
    if (pList != nullptr && SyncReadVarlistFromPlc(pList, pppValues, pulNumOfValues) != RESULT_OK) {
        // The definition succeeded but the read did not, so the list is taken back; the caller
        // never sees it and could not delete it.
        SyncDeleteVarlist(pList);
        pList = nullptr;
    }
    LogPrintf(kClass, pList == nullptr ? 1 : 0, "CKelvorinth: <-SyncReadVarsFromPlc(Result=0x%x)", Word(pList));
    return pList;
}

/* ---------------------------------------------------------------- write */

RTS_INTPTR CKelvorinth::SyncWriteVarListToPlc(SyncVarList *pList, RTS_UI64 ulNumOfSymbols, const void *const *ppbyValues,
                                              const RTS_UI64 *pulValueSizes)
{
    LogPrintf(kClass, 0,
              "CKelvorinth: ->SyncWriteVarListToPlc(hVarList=0x%x, ulNumOfSymbols=%ld, ppbyValues=0x%p, pulValueSizes=0x%p)",
              Word(pList), static_cast<long>(ulNumOfSymbols), static_cast<const void *>(ppbyValues),
              static_cast<const void *>(pulValueSizes));
    const RTS_UI32 ulStart = SysTimeGetMs();
    if (pList == nullptr || pList->m_hVarList == nullptr || ulNumOfSymbols == 0 || ppbyValues == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncWriteVarListToPlc(Result=%ld)", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    if ((pList->m_ulFlags & VARLIST_FLAG_WRITE_ACCESS) == 0) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncWriteVarListToPlc: SyncVarList defined without write access (Result=%ld)",
                  static_cast<long>(RESULT_NO_WRITE_ACCESS));
        return RESULT_NO_WRITE_ACCESS;
    }
    // Tested before anything is sent. A list defined while write-through was off holds no names,
    // and if the setting has been turned on since, a write would change the controller but could
    // not be mirrored.
    if (m_bWriteThroughReadCache && pList->m_ppszSymbols == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncWriteVarListToPlc: No symbol names stored in internal SyncVarList (Result=%ld)",
                  -1L);
        return RESULT_FAILED;
    }
    RTS_INTPTR e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncWriteVarListToPlc(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                  static_cast<long>(e));
        return e;
    }
    const RTS_UI32 ulOnlineStart = SysTimeGetMs();
    long r = m_pplccom->WriteVarList(pList->m_hVarList, ulNumOfSymbols, ppbyValues, pulValueSizes);
    CheckResult(r);
    // Mirrored only after the controller accepted the values, and still inside the online access.
    // The smaller count keeps the name array within bounds: with 3 kept names and 5 values passed,
    // 3 are mirrored.
    if (m_bWriteThroughReadCache && r == 0)
        CycWriteThrough(pList->m_ppszSymbols, std::min(ulNumOfSymbols, pList->m_ulNumOfSymbols), ppbyValues,
                        pulValueSizes);
    LeaveOnlineAccess();
    const RTS_UI32 ulNow = SysTimeGetMs();
    LogPrintf(kClassDuration, 0, "CKelvorinth: SyncWriteVarListToPlc: Duration: %ld ms, online-duration: %ld ms",
              static_cast<long>(ulNow - ulStart), static_cast<long>(ulNow - ulOnlineStart));
    LogPrintf(kClass, r != 0 ? 1 : 0, "CKelvorinth: <-SyncWriteVarListToPlc(Result=%ld)", r);
    if (r == 0)
        return RESULT_OK;
    StartReconnect(r);
    return ListFailure(r);
}

// Writes by name without a list record, so no write flag is checked and no kept names are needed.
// The caller's own array serves both the connection and the cyclic lists.
RTS_INTPTR CKelvorinth::SyncWriteVarsToPlc(const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                           const void *const *ppbyValues, const RTS_UI64 *pulValueSizes)
{
    LogPrintf(kClass, 0,
              "CKelvorinth: ->SyncWriteVarsToPlc(ppszSymbols=0x%p, ulNumOfSymbols=%ld, ppbyValues=0x%p, pulValueSizes=0x%p)",
              static_cast<const void *>(ppszSymbols), static_cast<long>(ulNumOfSymbols),
              static_cast<const void *>(ppbyValues), static_cast<const void *>(pulValueSizes));
    const RTS_UI32 ulStart = SysTimeGetMs();
    if (ppszSymbols == nullptr || ulNumOfSymbols == 0 || ppbyValues == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncWriteVarsToPlc(Result=%ld)", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    RTS_INTPTR e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncWriteVarsToPlc(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                  static_cast<long>(e));
        return e;
    }
    const RTS_UI32 ulOnlineStart = SysTimeGetMs();
    long r = m_pplccom->WriteVars(ppszSymbols, ulNumOfSymbols, ppbyValues, pulValueSizes);
    /* A write refused without a communication error leaves the connection as it is. */
    if (r != kWriteFailedQuietly)
        CheckResult(r);
    if (m_bWriteThroughReadCache && r == 0)
        CycWriteThrough(ppszSymbols, ulNumOfSymbols, ppbyValues, pulValueSizes);
    LeaveOnlineAccess();
    RTS_INTPTR lResult = RESULT_OK;
    if (r != 0) {
        StartReconnect(r);
        // A refusal by the controller, -527, reaches the caller as 32. The other codes, including
        // the quiet -519, become RESULT_FAILED.
        lResult = r == kWriteRefused ? RESULT_WRITE_REFUSED : RESULT_FAILED;
    } else {
        const RTS_UI32 ulNow = SysTimeGetMs();
        // Only the first byte of the first value is logged, since its type is unknown here. A null
        // value pointer is logged as 0.
        const RTS_UI8 *pbyFirst = static_cast<const RTS_UI8 *>(ppbyValues[0]);
        LogPrintf(kClassDuration, 0, "CKelvorinth: SyncWriteVarsToPlc(%ld symbols): value[0]: %d, duration: %ld ms, online-duration: %ld ms",
                  static_cast<long>(ulNumOfSymbols), pbyFirst != nullptr ? static_cast<int>(pbyFirst[0]) : 0,
                  static_cast<long>(ulNow - ulStart), static_cast<long>(ulNow - ulOnlineStart));
    }
    LogPrintf(kClass, lResult != 0 ? 1 : 0, "CKelvorinth: <-SyncWriteVarsToPlc(Result=%ld)", static_cast<long>(lResult));
    return lResult;
}
