// Symbols and items of a handler: loading and deleting the controller's symbols, browsing and searching the
// connection's symbol and type lists under the online access, and the network scan with its
// report adapter and the other adapters through which connections call back into the handler.
#include "Kelvorinth.h"
#include "CmpKelvorinth.h"
#include "CmpLog.h"
#include "KelvorinthConnectionFactory.h"
#include "PLCComBase.h"
#include "PlcConfig.h"
#include "PlcTypeDesc.h"
#include "SymbolStorage.h"
#include "SysTask.h"
#include "SysTime.h"

#include <string.h>

#include <map>
#include <mutex>

namespace {
// Lists, searches and loads the symbols and types of a handler's connection and runs its network
// scans. The list and search calls go through ItemFrameEnter, which checks the state, takes the
// online access and checks again; they must then release the access on every path. Searches call
// the list functions while holding the access, so the lock has to let its holder enter again. A
// scan uses a connection of its own: g_scanLock guards its pointers, and ownership passes from
// ScanNetwork to ScanCallback or, once the handler stops waiting, to g_detachedScans.
constexpr RTS_UI32 kClass = 16;
constexpr RTS_UI32 kClassItemAccess = 256;
constexpr RTS_UI64 kNoLimit = ~static_cast<RTS_UI64>(0);
// The value fills 32 bits only, although the counts compared with it are 64 bits wide.
constexpr RTS_UI64 kOnlineCountUnknown = 0xFFFFFFFFu;

/* Scans whose handler stopped waiting for them, by handler address: their reports touch nothing of
   the handler. The lock also keeps a report and a detach apart. */
std::mutex g_scanLock;
// Owns the connections of abandoned scans. WaitForScanEnd adds an entry and ScanCallback deletes
// the connection and the entry with the last report. The key is only compared, never dereferenced,
// because the handler may be gone by then.
std::map<const void *, CPLCComBase *> g_detachedScans;

// Symbols loaded offline can be browsed too, so a missing controller connection alone does not bar
// the item calls.
bool ItemState(RTS_I32 st) { return st == STATE_RUNNING || st == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED; }

/* The head of every scan report: its result and the completion flag of the last report. */
struct ScanReportHead {
    // ScanCallback casts what it receives to this struct, so a report must begin with these two
    // fields in this order and with these widths.
    RTS_I64 lResult;
    RTS_UI32 bComplete;
};
} // namespace

/* Common frame: pre-check, lock, validation check. 0 with the lock held, else the result. */
static RTS_INTPTR ItemFrameEnter(CKelvorinth *h, const char *pszOp, RTS_UI32 ulClass)
{
    // This first check turns a wrong state away without waiting for the lock, which is requested
    // with no time limit below.
    if (!ItemState(h->GetState())) {
        h->LogPrintf(ulClass, 0,
                     "CKelvorinth: <-%s() not in state STATE_RUNNING or STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED (PreCheck)",
                     pszOp);
        return RESULT_WRONG_STATE;
    }
    if (h->EnterOnlineAccess(kNoLimit) != RESULT_OK) {
        h->LogPrintf(ulClass, 0, "CKelvorinth: <-%s() returns with result RESULT_FAILED", pszOp);
        return RESULT_FAILED;
    }
    // The state can change while the caller waits for the lock, so it is checked again once the
    // lock is held. On this path the lock is given back here, since callers release it only after
    // RESULT_OK.
    if (!ItemState(h->GetState())) {
        h->LeaveOnlineAccess();
        h->LogPrintf(ulClass, 0,
                     "CKelvorinth: <-%s() not in state STATE_RUNNING or STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED (ValidationCheck)",
                     strcmp(pszOp, "GetAllTypes") == 0 ? "GetAllypes" : pszOp);
        return RESULT_WRONG_STATE;
    }
    return RESULT_OK;
}

// On success the online access stays held after the return, so a caller can make several item
// calls in one stretch. Each success needs one LeaveItemAccess; after a failure nothing is held
// and LeaveItemAccess must not be called.
RTS_INTPTR CKelvorinth::EnterItemAccess()
{
    LogPrintf(kClassItemAccess, 0, "CKelvorinth: ->EnterItemAccess()");
    RTS_INTPTR r = ItemFrameEnter(this, "EnterItemAccess", kClassItemAccess);
    if (r != RESULT_OK)
        return r;
    m_lItemAccessCount++;
    LogPrintf(kClassItemAccess, 0, "CKelvorinth: <-EnterItemAccess()");
    return RESULT_OK;
}

void CKelvorinth::LeaveItemAccess()
{
    LogPrintf(kClassItemAccess, 0, "CKelvorinth: ->LeaveItemAccess()");
    // Without this check, a leave with no matching enter would drive the count below zero and
    // release an access that EnterItemAccess never took.
    if (m_lItemAccessCount < 1) {
        LogPrintf(kClassItemAccess, 0, "CKelvorinth: <-LeaveItemAccess() called without an successfull enter before");
        return;
    }
    // Counted down before the access is released, so the counter changes only under the lock, as
    // in EnterItemAccess.
    m_lItemAccessCount--;
    LeaveOnlineAccess();
    LogPrintf(kClassItemAccess, 0, "CKelvorinth: <-LeaveItemAccess()");
}

RTS_INTPTR CKelvorinth::GetAllItems(SymbolEntry **ppSymbolList, RTS_UI64 *pulNumOfSymbols)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->GetAllItems(ppSymbolList=0x%p, pulNumOfSymbols=0x%p)",
              static_cast<void *>(ppSymbolList), static_cast<void *>(pulNumOfSymbols));
    if (pulNumOfSymbols == nullptr || ppSymbolList == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-GetAllItems(Result=%ld)", static_cast<long>(RESULT_INVALID_PARAMETER));
        return RESULT_INVALID_PARAMETER;
    }
    RTS_INTPTR r = ItemFrameEnter(this, "GetAllItems", kClass);
    if (r != RESULT_OK)
        return r;
    // Read while the access is held, so the answer belongs to the same moment as the list; after
    // the release the state may already differ.
    const bool bOffline = GetState() == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED;
    // The list pointer comes straight from the connection and nothing is copied here. A missing
    // connection gives RESULT_FAILED, so callers that see RESULT_OK know m_pplccom was set.
    r = (m_pplccom != nullptr && m_pplccom->GetSymbols(ppSymbolList, pulNumOfSymbols) == 0) ? RESULT_OK : RESULT_FAILED;
    LeaveOnlineAccess();
    if (bOffline) {
        LogPrintf(kClass, 0, "CKelvorinth: <-GetAllItems Offline (Result=%ld)", static_cast<long>(r));
        return r;
    }
    // Applies online only. A count of 0xFFFFFFFF turns success into RESULT_ONLINE_COUNT_UNKNOWN,
    // while the list pointer and the count stay as the connection set them. GetItem and
    // GetAddressOfMappedItem treat that result as a failure and so never search with this count.
    if (r == RESULT_OK && *pulNumOfSymbols == kOnlineCountUnknown)
        r = RESULT_ONLINE_COUNT_UNKNOWN;
    LogPrintf(kClass, 0, "CKelvorinth: <-GetAllItems(Result=%ld)", static_cast<long>(r));
    return r;
}

RTS_INTPTR CKelvorinth::GetAllTypes(PlcTypeDesc **ppTypeList, RTS_UI64 *pulNumOfTypes)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->GetAllTypes(ppTypeList=0x%p, pulNumOfTypes=0x%p)",
              static_cast<void *>(ppTypeList), static_cast<void *>(pulNumOfTypes));
    if (pulNumOfTypes == nullptr || ppTypeList == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-GetAllTypes(Result=%ld)", static_cast<long>(RESULT_INVALID_PARAMETER));
        return RESULT_INVALID_PARAMETER;
    }
    RTS_INTPTR r = ItemFrameEnter(this, "GetAllTypes", kClass);
    if (r != RESULT_OK)
        return r;
    // Same scheme as GetAllItems: the state is sampled under the lock, and only an online list has
    // its count checked for the unknown value.
    const bool bOffline = GetState() == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED;
    r = (m_pplccom != nullptr && m_pplccom->GetTypes(ppTypeList, pulNumOfTypes) == 0) ? RESULT_OK : RESULT_FAILED;
    LeaveOnlineAccess();
    if (bOffline) {
        LogPrintf(kClass, 0, "CKelvorinth: <-GetAllTypes Offline (Result=%ld)", static_cast<long>(r));
        return r;
    }
    if (r == RESULT_OK && *pulNumOfTypes == kOnlineCountUnknown)
        r = RESULT_ONLINE_COUNT_UNKNOWN;
    LogPrintf(kClass, 0, "CKelvorinth: <-GetAllTypes(Result=%ld)", static_cast<long>(r));
    return r;
}

RTS_INTPTR CKelvorinth::GetItem(const char *pszSymbol, SymbolEntry *pSymbol)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->GetItem(pszSymbol=0x%p, pSymbol=0x%p)", static_cast<const void *>(pszSymbol),
              static_cast<void *>(pSymbol));
    if (pszSymbol == nullptr || pSymbol == nullptr)
        return RESULT_INVALID_PARAMETER;
    RTS_INTPTR r = ItemFrameEnter(this, "GetItem", kClass);
    if (r != RESULT_OK)
        return r;
    // The connection's own lookup comes first. If it fails for whatever reason, the full list is
    // searched instead, so its error code is not passed on.
    if (m_pplccom != nullptr && m_pplccom->GetSymbol(pszSymbol, pSymbol) == 0) {
        LeaveOnlineAccess();
        LogPrintf(kClass, 0, "CKelvorinth: <-GetItem() Result RESULT_OK returned by m_pplccom->GetSymbol");
        return RESULT_OK;
    }
    SymbolEntry *pList = nullptr;
    RTS_UI64 ulCount = 0;
    // Enters the online access a second time and leaves it again; the outer enter keeps the list
    // protected until the entry has been copied.
    r = GetAllItems(&pList, &ulCount);
    if (r != RESULT_OK) {
        LeaveOnlineAccess();
        LogPrintf(kClass, 0, "CKelvorinth: <-GetItem() GetAllItems has failed with Result %ld", static_cast<long>(r));
        return r;
    }
    const RTS_I64 lIndex = FindSymbolSorted(pszSymbol, pList, static_cast<RTS_I64>(ulCount));
    // The search returns the count itself for "not found". An empty list ends here as well: count
    // 0 gives index 0, which equals the count.
    if (lIndex == static_cast<RTS_I64>(ulCount) || pList == nullptr) {
        LeaveOnlineAccess();
        LogPrintf(kClass, 0, "CKelvorinth: <-GetItem() Item not found in symbol list");
        return RESULT_NOT_FOUND;
    }
    *pSymbol = pList[lIndex];
    LeaveOnlineAccess();
    LogPrintf(kClass, 0, "CKelvorinth: <-GetItem(Result=%ld)", 0L);
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::GetTypeByName(const char *pszType, PlcTypeDesc **ppType)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->GetTypeByName(pszType=0x%p, ppType=0x%p)", static_cast<const void *>(pszType),
              static_cast<void *>(ppType));
    if (pszType == nullptr || ppType == nullptr)
        return RESULT_INVALID_PARAMETER;
    RTS_INTPTR r = ItemFrameEnter(this, "GetTypeByName", kClass);
    if (r != RESULT_OK)
        return r;
    PlcTypeDesc *pList = nullptr;
    RTS_UI64 ulCount = 0;
    r = GetAllTypes(&pList, &ulCount);
    if (r != RESULT_OK) {
        LeaveOnlineAccess();
        LogPrintf(kClass, 0, "CKelvorinth: <-GetTypeByName() GetAllTypes has failed with Result %ld", static_cast<long>(r));
        return r;
    }
    // Types are searched one by one, so this list need not be sorted, unlike the symbol list.
    const RTS_I64 lIndex = FindTypeLinear(pszType, pList, static_cast<RTS_I64>(ulCount));
    LeaveOnlineAccess();
    if (lIndex == static_cast<RTS_I64>(ulCount) || pList == nullptr) {
        LogPrintf(kClass, 0, "CKelvorinth: <-GetTypeByName() Type not found in type list");
        return RESULT_NOT_FOUND;
    }
    *ppType = &pList[lIndex];
    LogPrintf(kClass, 0, "CKelvorinth: <-GetTypeByName(Result=%ld)", 0L);
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::GetAddressOfMappedItem(const char *pszSymbol, char *pszMappedAddr, RTS_I64 lLen)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->GetAddressOfMappedItem(pszSymbol=%p, pszMappedAddr=%p, lLen=%ld)",
              static_cast<const void *>(pszSymbol), static_cast<void *>(pszMappedAddr), static_cast<long>(lLen));
    // The buffer length is signed, so this test also rejects zero and negative lengths.
    if (pszSymbol == nullptr || pszMappedAddr == nullptr || lLen < 5)
        return RESULT_INVALID_PARAMETER;
    RTS_INTPTR r = ItemFrameEnter(this, "GetAddressOfMappedItem", kClassItemAccess);
    if (r != RESULT_OK)
        return r;
    SymbolEntry *pList = nullptr;
    RTS_UI64 ulCount = 0;
    r = GetAllItems(&pList, &ulCount);
    if (r != RESULT_OK) {
        LeaveOnlineAccess();
        return r;
    }
    const RTS_I64 lIndex = FindSymbolSorted(pszSymbol, pList, static_cast<RTS_I64>(ulCount));
    if (lIndex == static_cast<RTS_I64>(ulCount) || pList == nullptr) {
        LeaveOnlineAccess();
        LogPrintf(kClass, 0, "CKelvorinth: <-GetAddressOfMappedItem(Result=%ld)", static_cast<long>(RESULT_NOT_FOUND));
        return RESULT_NOT_FOUND;
    }
    // The index found above serves as the symbol's number, so the access must be held from
    // fetching the list to this call. m_pplccom needs no null check because GetAllItems succeeds
    // only with a connection.
    long c = CheckResult(m_pplccom->GetSymbolAddress(static_cast<RTS_UI64>(lIndex), pszMappedAddr, lLen));
    LogPrintf(kClass, 0, "CKelvorinth: <-GetAddressOfMappedItem(Result=%ld)", c);
    LeaveOnlineAccess();
    // The reconnect is started after the access has been released. The caller gets RESULT_FAILED
    // whatever the code was; the code itself goes to the log and to StartReconnect.
    if (c != 0) {
        StartReconnect(c);
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::ExpandItem(const char *pszSymbol, SymbolEntry **ppSymbolList, RTS_UI64 *pulNumOfSymbols)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->ExpandItem(pszSymbol=0x%p, ppSymbolList=0x%p, pulNumOfSymbols=0x%p)",
              static_cast<const void *>(pszSymbol), static_cast<void *>(ppSymbolList),
              static_cast<void *>(pulNumOfSymbols));
    if (pszSymbol == nullptr || ppSymbolList == nullptr || pulNumOfSymbols == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-ExpandItem(Result=%ld)", static_cast<long>(RESULT_INVALID_PARAMETER));
        return RESULT_INVALID_PARAMETER;
    }
    // Uses the state-checking enter with a limit of 0 instead of ItemFrameEnter, so its failures
    // come back with that function's own result.
    RTS_INTPTR r = EnterOnlineAccessWithStateCheck(0);
    if (r != RESULT_OK) {
        LogPrintf(kClass, 1, "CKelvorinth: <-ExpandItem(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                  static_cast<long>(r));
        return r;
    }
    long c = m_pplccom != nullptr ? m_pplccom->ExpandSymbol(pszSymbol, ppSymbolList, pulNumOfSymbols) : -1;
    LeaveOnlineAccess();
    // The list pointer is cleared on failure so that the caller has nothing to hand to
    // ReleaseExpandedItems; the count is not reset. Code -523 becomes RESULT_NOT_EXPANDABLE, and
    // others, including -1 for a missing connection, become RESULT_FAILED.
    if (c != 0) {
        *ppSymbolList = nullptr;
        r = c == -523 ? RESULT_NOT_EXPANDABLE : RESULT_FAILED;
    }
    LogPrintf(kClass, 0, "CKelvorinth: <-ExpandItem(Result=%ld)", static_cast<long>(r));
    return r;
}

// Takes a list obtained from ExpandItem. The handler's state is not checked, so a list can still
// be given back after the handler has left the running state.
RTS_INTPTR CKelvorinth::ReleaseExpandedItems(SymbolEntry *pSymbolList)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->ReleaseExpandedItems(pSymbolList=0x%p)", static_cast<void *>(pSymbolList));
    if (pSymbolList == nullptr)
        return RESULT_INVALID_PARAMETER;
    EnterOnlineAccess(kNoLimit);
    long c = m_pplccom != nullptr ? m_pplccom->ReleaseExpandedSymbols(pSymbolList) : -1;
    LeaveOnlineAccess();
    RTS_INTPTR r = c == 0 ? RESULT_OK : RESULT_FAILED;
    LogPrintf(kClass, 0, "CKelvorinth: <-ReleaseExpandedItems(Result=%ld)", static_cast<long>(r));
    return r;
}

// Binary search for the first entry not less than the name, ignoring case. The list must be sorted
// by the same comparison, or existing names are missed. With duplicates the lowest index is
// returned; lCount means not found.
RTS_I64 CKelvorinth::FindSymbolSorted(const char *pszName, SymbolEntry *pList, RTS_I64 lCount)
{
    if (pszName == nullptr || pList == nullptr || lCount <= 0)
        return lCount;
    // Both bounds lie just outside the list: entries up to lo are less than the name, entries from
    // hi on are not. For 3 entries and a name equal to the second: mid 1 sets hi to 1, mid 0 sets
    // lo to 0, and the loop ends with hi at 1.
    RTS_I64 lo = -1, hi = lCount;
    while (hi - lo > 1) {
        const RTS_I64 mid = (hi + lo) / 2;
        if (StrCmpNoCase(pszName, pList[mid].pszName) <= 0)
            hi = mid;
        else
            lo = mid;
    }
    // If hi is still lCount, every entry is less than the name and pList[hi] would lie past the
    // end.
    if (hi != lCount && StrCmpNoCase(pszName, pList[hi].pszName) == 0)
        return hi;
    return lCount;
}

RTS_I64 CKelvorinth::FindTypeLinear(const char *pszName, PlcTypeDesc *pList, RTS_I64 lCount)
{
    if (pszName == nullptr || pList == nullptr || lCount <= 0)
        return lCount;
    // Entries without a name are skipped. The first match wins, and lCount again means not found.
    for (RTS_I64 i = 0; i < lCount; i++)
        if (pList[i].pszName != nullptr && StrCmpNoCase(pszName, pList[i].pszName) == 0)
            return i;
    return lCount;
}

/* ---------------------------------------------------------------- network scan */

RTS_INTPTR CKelvorinth::ScanNetwork(GatewayConnection *pGatewayConnection, CKelvorinthCallback *pCallback)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->ScanNetwork(pGatewayConnection=%p, pPlcFoundCallback=%p)",
              static_cast<void *>(pGatewayConnection), static_cast<void *>(pCallback));
    if (CmpKelvorinthGetState() != CMPKELVORINTH_STATE_RUNNING) {
        LogPrintf(4, 1, "CKelvorinth: <-ScanNetwork(lResult=%ld)", static_cast<long>(RESULT_COMPONENT_NOT_RUNNING));
        return RESULT_COMPONENT_NOT_RUNNING;
    }
    if (pCallback == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-ScanNetwork(lResult=%ld)", static_cast<long>(RESULT_INVALID_PARAMETER));
        return RESULT_INVALID_PARAMETER;
    }
    CPLCComBase *pScan = nullptr;
    {
        // Testing for a running scan and claiming the slot happen under one lock, so two threads
        // cannot both start a scan. The callback is stored before the scan begins because reports
        // may arrive at once.
        std::lock_guard<std::mutex> g(g_scanLock);
        if (m_pScanCallback != nullptr || m_pScanConnection != nullptr) {
            LogPrintf(kClass, 1, "CKelvorinth: <-ScanNetwork(lResult=%ld)", static_cast<long>(RESULT_SCAN_RUNNING));
            return RESULT_SCAN_RUNNING;
        }
        m_pScanCallback = pCallback;
        // Without a gateway connection the scan runs over IT_YOVA3, otherwise over IT_GATEWAY3,
        // regardless of the interface type the handler is configured for.
        const RTS_UI32 it = pGatewayConnection == nullptr ? IT_YOVA3 : IT_GATEWAY3;
        LogPrintf(1, 0, "CKelvorinth: Interface: %s used for NetworkScan", it == IT_YOVA3 ? "IT_YOVA3" : "IT_GATEWAY3");
        /* the scan's own configuration: the caller's gateway connection, the handler's logging */
        PlcConfig scanConfig;
        PlcConfigInit(&scanConfig);
        if (m_pPlcConfig != nullptr) {
            scanConfig.bLogToFile = m_pPlcConfig->bLogToFile;
            scanConfig.ulLogFilter = m_pPlcConfig->ulLogFilter;
        }
        scanConfig.gwc = pGatewayConnection;
        KelvConnectionKind kind = KELV_CONNECTION_UNKNOWN;
        pScan = KelvorinthCreateConnection(this, it, &kind, &scanConfig);
        m_pScanConnection = pScan;
    }
    // The scan is started outside g_scanLock because ScanCallback takes that lock; a report
    // delivered during the call would otherwise block on it.
    long c;
    if (pScan == nullptr)
        c = -1;
    else if (pScan->GetInitStatus() == 0)
        c = pScan->ScanNetwork(this, reinterpret_cast<void *>(&CKelvorinth::ScanCallback));
    else
        c = pScan->GetInitStatus() == PLCCOMSTATUS_NOT_SUPPORTED ? -2 : -1;
    // A scan that did not start sends no last report to clean up after it, so the slot is freed
    // and the connection deleted here. Deleting null is harmless if none was made.
    if (c != 0) {
        std::lock_guard<std::mutex> g(g_scanLock);
        m_pScanCallback = nullptr;
        m_pScanConnection = nullptr;
        delete pScan;
    }
    LogPrintf(kClass, c == 0 ? 0 : 1, "CKelvorinth: <-ScanNetwork(lResult=%ld)", c);
    if (c == 0)
        return RESULT_OK;
    // A connection whose init status is PLCCOMSTATUS_NOT_SUPPORTED gives -2 above and so
    // RESULT_NOT_SUPPORTED; -203 tells the caller that a scan is already running.
    if (c == -203)
        return RESULT_SCAN_RUNNING;
    if (c == -2)
        return RESULT_NOT_SUPPORTED;
    return RESULT_FAILED;
}

void CKelvorinth::ScanCallback(void *pHandler, void *pScanInfo)
{
    auto *pHead = static_cast<ScanReportHead *>(pScanInfo);
    if (pHandler == nullptr || pHead == nullptr)
        return;
    // The result is rewritten inside the report itself, so the callback sees handler results: -522
    // becomes RESULT_TIMEOUT, other nonzero codes RESULT_FAILED, and 0 stays.
    if (pHead->lResult == -522)
        pHead->lResult = RESULT_TIMEOUT;
    else if (pHead->lResult != 0)
        pHead->lResult = RESULT_FAILED;
    std::lock_guard<std::mutex> g(g_scanLock);
    // Must come before the cast to CKelvorinth, as a detached handler may no longer exist. Its
    // reports are dropped, and the last one frees the connection.
    if (auto it = g_detachedScans.find(pHandler); it != g_detachedScans.end()) {
        if (pHead->bComplete) {
            delete it->second;
            g_detachedScans.erase(it);
        }
        return;
    }
    auto *self = static_cast<CKelvorinth *>(pHandler);
    auto *pCallback = static_cast<CKelvorinthCallback *>(self->m_pScanCallback);
    // Runs with g_scanLock held, which keeps WaitForScanEnd from detaching the handler during the
    // call. The callback must therefore not call ScanNetwork or WaitForScanEnd, since the mutex
    // cannot be taken twice by one thread.
    if (pCallback != nullptr)
        pCallback->Notify(self, KELV_NOTIFY_SCAN, reinterpret_cast<RTS_UINTPTR>(pScanInfo));
    // The connection is deleted within the call that delivers its last report, so whoever delivers
    // it must not use the connection afterwards. Clearing both pointers lets the next scan start.
    if (pHead->bComplete) {
        auto *pScan = static_cast<CPLCComBase *>(self->m_pScanConnection);
        self->m_pScanCallback = nullptr;
        self->m_pScanConnection = nullptr;
        delete pScan;
    }
}

// Returns true if no scan is left and false if one had to be detached. In both cases later reports
// no longer touch this handler.
bool CKelvorinth::WaitForScanEnd(RTS_UI32 ulMaxMs)
{
    // Takes the lock for each look only, so ScanCallback can get in between two polls and finish
    // the scan.
    auto running = [this] {
        std::lock_guard<std::mutex> g(g_scanLock);
        return m_pScanCallback != nullptr || m_pScanConnection != nullptr;
    };
    if (!running())
        return true;
    LogPrintf(LOG_INFO, 0, "CKelvorinth: wait for finishing last scan...");
    const RTS_UI32 ulStart = SysTimeGetMs();
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
    // 0x10 gives 32. Sleeps last 100 ms, so a limit of 250 ends after about 300, and a limit of 0
    // does not sleep at all.
    while (running() && static_cast<RTS_UI32>(SysTimeGetMs() - ulStart) < ulMaxMs)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
    // The last report may have arrived since the final poll, so the pointers are checked again
    // under the lock that also covers the detach.
    std::lock_guard<std::mutex> g(g_scanLock);
    if (m_pScanCallback == nullptr && m_pScanConnection == nullptr)
        return true;
    // The connection can be null while the callback is set, when ScanNetwork failed to create one
    // and has not yet cleared the slot.
    if (m_pScanConnection != nullptr)
        g_detachedScans[this] = static_cast<CPLCComBase *>(m_pScanConnection);
    m_pScanCallback = nullptr;
    m_pScanConnection = nullptr;
    LogPrintf(4, 1, "CKelvorinth: scan did not end within %u ms, its further reports are dropped",
              static_cast<unsigned>(ulMaxMs));
    return false;
}

// The factory registers this and the next two adapters with the handler as their first argument.
// Each passes its arguments on and returns the answer unchanged.
RTS_INTPTR CKelvorinth::QueryCallback(void *pHandler, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2, RTS_INTPTR lDefault)
{
    return QueryFunction(pHandler, ulValue1, ulValue2, lDefault);
}

RTS_INTPTR CKelvorinth::RequestCredentialsCallback(void *pHandler, RTS_UI32 ulKind, char *pszUser, RTS_UI64 ulUserSize,
                                                   char *pszPassword, RTS_UI64 ulPasswordSize)
{
    return CredentialsFunction(pHandler, ulKind, pszUser, ulUserSize, pszPassword, ulPasswordSize);
}

RTS_INTPTR CKelvorinth::RequestNewUserCallback(void *pHandler, char *pszUser, RTS_UI64 ulUserSize, char *pszPassword,
                                               RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags)
{
    return NewUserFunction(pHandler, pszUser, ulUserSize, pszPassword, ulPasswordSize, pulFlags);
}

/* ---------------------------------------------------------------- loading and deleting symbols */

RTS_INTPTR CKelvorinth::LoadSymbolsInternal()
{
    if (m_pplccom == nullptr)
        return RESULT_COMM_FATAL;
    EnterOnlineAccess(kNoLimit);
    // Old symbols are dropped first, so a failed load does not leave the previous list in the
    // connection.
    m_pplccom->DeleteSymbols();
    long r = m_pplccom->LoadSymbols();
    RTS_INTPTR lResult;
    if (r == 0) {
        SymbolEntry *pSymbols = nullptr;
        RTS_UI64 ulCount = 0;
        // Fetched only for the number in the log; the load already counts as successful.
        m_pplccom->GetSymbols(&pSymbols, &ulCount);
        LogPrintf(LOG_INFO, 0, "CKelvorinth: %ld symbols available", static_cast<long>(ulCount));
        m_bSymbolsLoaded = 1;
        lResult = RESULT_OK;
    } else {
        // Codes -102 and -301 are reported as RESULT_COMM_ERROR, all others as RESULT_COMM_FATAL,
        // the same result as for a missing connection.
        lResult = (r == -102 || r == -301) ? RESULT_COMM_ERROR : RESULT_COMM_FATAL;
    }
    LeaveOnlineAccess();
    return lResult;
}

RTS_INTPTR CKelvorinth::LoadSymbolsOffline()
{
    if (m_pplccom == nullptr)
        return RESULT_COMM_FATAL;
    EnterOnlineAccess(kNoLimit);
    RTS_INTPTR lResult = RESULT_COMM_FATAL;
    // Unlike the online load, this does not delete the old symbols first, and every failure gives
    // RESULT_COMM_FATAL.
    if (m_pplccom->LoadSymbolsOffline() == 0) {
        m_bSymbolsLoaded = 1;
        lResult = RESULT_OK;
    }
    LeaveOnlineAccess();
    return lResult;
}

RTS_INTPTR CKelvorinth::DeleteSymbols()
{
    EnterOnlineAccess(kNoLimit);
    // Cleared before the connection is asked and whatever it answers, so the handler stops
    // counting symbols as loaded even if the deletion fails.
    m_bSymbolsLoaded = 0;
    RTS_INTPTR lResult = (m_pplccom != nullptr && m_pplccom->DeleteSymbols() == 0) ? RESULT_OK : RESULT_COMM_FATAL;
    LeaveOnlineAccess();
    return lResult;
}
