// Variable access services (group 6): define, delete and read variable lists of a controller,
// write variables, and the change notifications of the lists' update tasks. List records come
// from a pool and sit in their session's Varlists.
#include "EdgeVarLists.h"
#include "EdgeGatewayInternal.h"
#include "EdgeServiceRequest.h"
#include "EdgeSession.h"
#include "CmpMemPool.h"
#include "wire/EdgePacketHeader.h"

#include <cstring>
#include <atomic>
#include <new>

namespace {

constexpr RTS_UI16 kGroup = EDGE_SG_VAR_ACCESS;
constexpr RTS_UI32 kPoolStep = 5;
/* Answer of the data-change callback that keeps the changes for a later report */
constexpr RTS_INTPTR kKeepChanges = 56;

RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
std::atomic<RTS_UI32> s_ulInUse{0};

RTS_RESULT Answer(EdgeSession *pSession, const EdgeRequest &req, RTS_RESULT result, RTS_UI32 bKeep = 1)
{
    return EdgeAnswer(pSession, kGroup, req, result, bKeep);
}

/* The common start of a handler: false without a session, else logs it and reads the request. */
bool Begin(EdgeSession *pSession, EdgePacketHeader *pHeader, const char *pszHandler, EdgeRequest &req)
{
    if (pSession == nullptr)
        return false;
    EdgeLog(EDGE_LOG_VAR_ACCESS, LOG_DEBUG, ERR_OK, "[Session=%d] %s", EdgeSid(pSession), pszHandler);
    req = EdgeReadRequest(pHeader);
    return true;
}

/* Reads the request's tags and parses them (with values for a write). */
RTS_RESULT ReadVarRequest(BTAG_READER *pReader, std::vector<EdgeTag> &tags, bool bValues, EdgeVarRequest &q)
{
    const RTS_RESULT result = EdgeReadRequestTags(pReader, tags);
    return result == ERR_OK ? EdgeParseVarRequest(tags, bValues, q) : result;
}

/* Reads a define (no values) or write (values) request and finds its controller, which must be
   open: ERR_EDGE_TAG when a part the request needs is missing, ERR_INVALID_HANDLE without the controller. */
RTS_RESULT ReadPlcRequest(EdgeSession *pSession, BTAG_READER *pReader, std::vector<EdgeTag> &tags, bool bValues, EdgeVarRequest &q,
                          EdgePlc **ppPlc)
{
    const RTS_RESULT result = ReadVarRequest(pReader, tags, bValues, q);
    if (result != ERR_OK)
        return result;
    if (!q.bPlc || !(bValues || q.bList) || !q.bCount || !q.bEntries || (bValues && !q.bValues))
        return ERR_EDGE_TAG;
    *ppPlc = EdgeSessionFindPlc(pSession, q.ullPlc);
    if (*ppPlc == nullptr || (*ppPlc)->Handler == nullptr)
        return ERR_INVALID_HANDLE;
    return ERR_OK;
}

EdgeVarList *Take()
{
    if (s_hPool == RTS_INVALID_HANDLE)
        return nullptr;
    if (s_ulInUse.load() >= EDGE_MAX_VARLISTS) {
        EdgeLog(EDGE_LOG_VAR_ACCESS, LOG_ERROR, ERR_NOMEMORY, "list refused: all %u list records of the process are taken",
                static_cast<unsigned>(EDGE_MAX_VARLISTS));
        return nullptr;
    }
    void *p = MemPoolGetBlock(s_hPool, nullptr);
    if (p == nullptr && MemPoolExtendDynamic(s_hPool, EDGE_MEM_NAME, kPoolStep) == ERR_OK)
        p = MemPoolGetBlock(s_hPool, nullptr);
    if (p == nullptr)
        return nullptr;
    ++s_ulInUse;
    return new (p) EdgeVarList();
}

/* Clears the record and gives it back to the pool. */
void Give(EdgeVarList *p)
{
    EdgeVarListClear(p);
    p->~EdgeVarList();
    MemPoolPutBlock(p);
    --s_ulInUse;
}

RTS_RESULT Mapped(RTS_INTPTR r) { return EdgeMapPlcResult(static_cast<RTS_RESULT>(r)); }

/* Charges n more entries of a list and makes room for them in its two arrays (grown geometrically,
   so that an append costs what it adds), the new entries zeroed. ERR_NOMEMORY when memory is short;
   a refusal by the bounds is answered as the client library answers a list naming an unknown
   variable, with one log line. */
RTS_RESULT Reserve(EdgeVarList *pList, RTS_UI32 n)
{
    ListFault f = ListFault::None;
    if (n > KELV_MAX_LIST_BYTES / EDGE_VARLIST_ENTRY_BYTES || !pList->Charge.Take(n * EDGE_VARLIST_ENTRY_BYTES, &f)) {
        EdgeLog(EDGE_LOG_VAR_ACCESS, LOG_ERROR, ERR_FAILED, "list of %u variables refused: %s", static_cast<unsigned>(n),
                ListFaultText(f == ListFault::None ? ListFault::TooLarge : f));
        return EdgeMapPlcResult(static_cast<RTS_RESULT>(-1)); /* the client library's RESULT_FAILED */
    }
    const RTS_UI64 used = pList->VariableCount, need = used + n;
    RTS_UI64 capSizes = pList->Capacity, capTypes = pList->Capacity;
    const bool ok = ListGrow(pList->VariableSizes, used, need, capSizes) && ListGrow(pList->VariableTypes, used, need, capTypes);
    /* On a failure the arrays may differ in room: the smaller is kept as theirs. */
    pList->Capacity = capSizes < capTypes ? capSizes : capTypes;
    if (ok)
        return ERR_OK;
    pList->Charge.Give(n * EDGE_VARLIST_ENTRY_BYTES);
    return ERR_NOMEMORY;
}

/* The size a value of the list may take: never more than the controller's symbol has, so that a
   size in the request never reads past the client library's value record. */
void ClampSizes(RTS_HANDLE h, const char *const *ppszNames, RTS_UI32 *pulSizes, RTS_UI32 n)
{
    for (RTS_UI32 i = 0; i < n; ++i) {
        SymbolEntry e = {};
        if (KelvorinthGetItem(h, ppszNames[i], &e) == 0) {
            if (e.ulSize < pulSizes[i])
                pulSizes[i] = static_cast<RTS_UI32>(e.ulSize);
        } else {
            pulSizes[i] = 0;
        }
    }
}

/* Whether the client library can take the value as it is: a text must end within the value, any
   other value must hold the variable's size. */
bool ValueFits(RTS_UI32 ulType, RTS_UI32 ulSize, const RTS_UI8 *p, RTS_UI32 ulLength)
{
    if (ulType == EDGE_TYPE_STRING)
        return memchr(p, 0, ulLength) != nullptr;
    if (ulType == EDGE_TYPE_WSTRING) {
        for (RTS_UI32 i = 0; i + 1 < ulLength; i += 2)
            if (p[i] == 0 && p[i + 1] == 0)
                return true;
        return false;
    }
    return ulLength >= ulSize;
}

/* The controller, its handler and the list of a delete or read request (the result otherwise). */
RTS_RESULT FindList(EdgeSession *pSession, const EdgeVarRequest &q, EdgePlc **ppPlc, EdgeVarList **ppList)
{
    if (!q.bPlc || !q.bList)
        return ERR_EDGE_TAG;
    *ppPlc = EdgeSessionFindPlc(pSession, q.ullPlc);
    if (*ppPlc == nullptr || (*ppPlc)->Handler == nullptr)
        return ERR_INVALID_HANDLE;
    *ppList = EdgeVarListFind(q.ullList, &pSession->Varlists, 0);
    if (*ppList == nullptr || (*ppList)->ListHandle == nullptr)
        return ERR_INVALID_HANDLE;
    if ((*ppList)->Session != pSession)
        return ERR_EDGE_SESSION_NOT_ALLOWED;
    return ERR_OK;
}

/* Reads a request about one of the session's lists and finds the list and its controller. */
RTS_RESULT ReadListRequest(EdgeSession *pSession, BTAG_READER *pReader, std::vector<EdgeTag> &tags, EdgeVarRequest &q, EdgePlc **ppPlc,
                           EdgeVarList **ppList)
{
    const RTS_RESULT result = ReadVarRequest(pReader, tags, false, q);
    return result == ERR_OK ? FindList(pSession, q, ppPlc, ppList) : result;
}

} // namespace

RTS_RESULT EdgeGatewayServiceVarAccessInit(void)
{
    if (s_hPool != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = MemPoolCreateDynamic(EDGE_MEM_NAME, kPoolStep, sizeof(EdgeVarList), &r);
    if (h == nullptr || h == RTS_INVALID_HANDLE)
        return r != ERR_OK ? r : ERR_NOMEMORY;
    MemPoolCreateSyncObject(h);
    s_hPool = h;
    return ERR_OK;
}

RTS_RESULT EdgeGatewayServiceVarAccessCleanup(void)
{
    if (s_hPool == RTS_INVALID_HANDLE)
        return ERR_OK;
    const RTS_RESULT r = MemPoolDelete(s_hPool, EDGE_MEM_NAME);
    s_hPool = RTS_INVALID_HANDLE;
    return r;
}

RTS_UI32 EdgeVarListsInUse(void) { return s_ulInUse.load(); }

EdgeVarList *EdgeVarListFind(RTS_UI64 ullReference, EdgeList<EdgeVarList> *pList, RTS_UI32 bCreate)
{
    if (pList == nullptr)
        return nullptr;
    EdgeVarList *p = pList->Find([&](EdgeVarList *x) { return x->VarListReference == ullReference; });
    if (p != nullptr || !bCreate)
        return p;
    p = Take();
    if (p != nullptr)
        p->VarListReference = ullReference;
    return p;
}

RTS_RESULT EdgeVarListAdd(EdgeVarList *pRecord, EdgeList<EdgeVarList> *pList)
{
    if (pRecord == nullptr || pList == nullptr)
        return ERR_PARAMETER;
    if (!pList->Contains(pRecord))
        pList->Append(pRecord);
    return ERR_OK;
}

RTS_RESULT EdgeVarListRemove(EdgeVarList *pRecord, EdgeList<EdgeVarList> *pList)
{
    if (pRecord == nullptr || pList == nullptr)
        return ERR_PARAMETER;
    return pList->Remove(pRecord) ? ERR_OK : ERR_NO_OBJECT;
}

RTS_RESULT EdgeVarListsDelete(EdgeList<EdgeVarList> *pList, RTS_HANDLE hHandler)
{
    if (pList == nullptr)
        return ERR_PARAMETER;
    std::vector<EdgeVarList *> gone;
    {
        std::lock_guard<std::recursive_mutex> lock(pList->Lock);
        for (EdgeVarList *p = pList->First(); p != nullptr;) {
            EdgeVarList *pNext = EdgeList<EdgeVarList>::Next(p);
            if (hHandler == nullptr || p->Handler == hHandler) {
                pList->Remove(p);
                gone.push_back(p);
            }
            p = pNext;
        }
    }
    /* With a handler given, that handler was deleted before and took its lists along. A session's
       release (no handler) comes before its controllers go: their lists are stopped here, so that no
       update task reports into a record that went back to the pool. */
    for (EdgeVarList *p : gone) {
        if (hHandler == nullptr && p->Handler != nullptr && p->ListHandle != nullptr)
            KelvorinthCycDeleteVarList(p->Handler, p->ListHandle);
        Give(p);
    }
    return ERR_OK;
}

RTS_RESULT EdgeGatewayHandleDefineVarlist(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    if (!Begin(pSession, pHeader, "EdgeGatewayHandleDefineVarlist", req))
        return ERR_PARAMETER;
    std::vector<EdgeTag> tags;
    EdgeVarRequest q;
    EdgePlc *pPlc = nullptr;
    RTS_RESULT result = ReadPlcRequest(pSession, pReader, tags, false, q, &pPlc);
    if (result != ERR_OK)
        return Answer(pSession, req, result);
    const RTS_HANDLE h = pPlc->Handler;
    EdgeVarList *pList = EdgeVarListFind(q.ullList, &pSession->Varlists, 1);
    if (pList == nullptr)
        return Answer(pSession, req, ERR_INVALID_HANDLE);
    const bool bListed = pSession->Varlists.Contains(pList);
    const RTS_UI32 n = q.ulCount;
    if (pList->ListHandle == nullptr) {
        EdgeVarListClear(pList);
        pList->VarListReference = q.ullList;
        result = Reserve(pList, n);
        if (result == ERR_OK) {
            memcpy(pList->VariableSizes, q.sizes.data(), n * sizeof(RTS_UI32));
            memcpy(pList->VariableTypes, q.types.data(), n * sizeof(RTS_UI32));
            RTS_INTPTR r = KelvorinthLoadSymbolsFromPlc2(h, 0);
            pList->Handler = h;
            pList->ListFlags = q.ulFlags;
            pList->VariableCount = n;
            pList->RequestId = req.ulRequestId;
            pList->Session = pSession;
            if (r == 0) {
                ClampSizes(h, q.names.data(), pList->VariableSizes, n);
                RTS_I64 lResult = 0;
                RTS_HANDLE hList = KelvorinthCycDefineVarList2(h, const_cast<const char **>(q.names.data()), n, q.ulRate, nullptr, nullptr,
                                                               DataChangeCallback, pList, q.ulFlags, &lResult);
                std::lock_guard<std::recursive_mutex> lock(pSession->Varlists.Lock);
                pList->ListHandle = hList;
                if (hList == nullptr)
                    r = lResult != 0 ? static_cast<RTS_INTPTR>(lResult) : 1;
                else if ((q.ulFlags & EDGE_LIST_RELOAD_SYMBOLS) != 0)
                    ++pPlc->ReloadSymbols;
            }
            if (r != 0)
                result = Mapped(r);
        }
    } else if (q.ulRate != 0 || q.ulFlags != 0) {
        result = ERR_PARAMETER;
    } else if (pList->Session != pSession) {
        result = ERR_EDGE_SESSION_NOT_ALLOWED;
    } else if (pList->VariableSizes == nullptr || pList->VariableTypes == nullptr) {
        result = ERR_PARAMETER;
    } else {
        /* append: the entries count only once the client library took the names */
        std::vector<RTS_UI32> sizes = q.sizes;
        ClampSizes(h, q.names.data(), sizes.data(), n);
        {
            std::lock_guard<std::recursive_mutex> lock(pSession->Varlists.Lock);
            result = Reserve(pList, n);
        }
        if (result != ERR_OK)
            return Answer(pSession, req, result);
        const RTS_INTPTR r = KelvorinthCycAddSymbolsToVarList(h, pList->ListHandle, const_cast<const char **>(q.names.data()), n);
        std::lock_guard<std::recursive_mutex> lock(pSession->Varlists.Lock);
        if (r != 0) {
            pList->Charge.Give(n * EDGE_VARLIST_ENTRY_BYTES);
            return Answer(pSession, req, Mapped(r));
        }
        memcpy(pList->VariableSizes + pList->VariableCount, sizes.data(), n * sizeof(RTS_UI32));
        memcpy(pList->VariableTypes + pList->VariableCount, q.types.data(), n * sizeof(RTS_UI32));
        pList->VariableCount += n;
        return Answer(pSession, req, ERR_OK);
    }
    if (result == ERR_OK) {
        EdgeVarListAdd(pList, &pSession->Varlists);
    } else if (pList->ListHandle == nullptr) {
        /* a record of a failed definition: nothing of it runs */
        if (bListed)
            EdgeVarListRemove(pList, &pSession->Varlists);
        Give(pList);
    }
    return Answer(pSession, req, result);
}

RTS_RESULT EdgeGatewayHandleDeleteVarlist(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    if (!Begin(pSession, pHeader, "EdgeGatewayHandleDeleteVarlist", req))
        return ERR_PARAMETER;
    std::vector<EdgeTag> tags;
    EdgeVarRequest q;
    EdgePlc *pPlc = nullptr;
    EdgeVarList *pList = nullptr;
    RTS_RESULT result = ReadListRequest(pSession, pReader, tags, q, &pPlc, &pList);
    if (result != ERR_OK)
        return Answer(pSession, req, result);
    if ((pList->ListFlags & EDGE_LIST_RELOAD_SYMBOLS) != 0 && pPlc->ReloadSymbols != 0)
        --pPlc->ReloadSymbols;
    /* out of the list first: a running change report then finds it gone */
    EdgeVarListRemove(pList, &pSession->Varlists);
    KelvorinthCycDeleteVarList(pList->Handler, pList->ListHandle);
    Give(pList);
    return Answer(pSession, req, ERR_OK);
}

RTS_RESULT EdgeGatewayHandleReadVarlist(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    if (!Begin(pSession, pHeader, "EdgeGatewayHandleReadVarlist", req))
        return ERR_PARAMETER;
    std::vector<EdgeTag> tags;
    EdgeVarRequest q;
    EdgePlc *pPlc = nullptr;
    EdgeVarList *pList = nullptr;
    RTS_RESULT result = ReadListRequest(pSession, pReader, tags, q, &pPlc, &pList);
    if (result != ERR_OK)
        return Answer(pSession, req, result, 0);
    /* The record changes only in this task: no list lock around the library's calls. The values
       are rewritten by the list's update task under the handler's online access: they are copied
       into the answer under it too, so no value goes out torn. */
    const bool bOnline = KelvorinthEnterOnlineAccess(pList->Handler) == 0;
    VarValue **ppValues = nullptr;
    RTS_UI64 ulCount = 0;
    const RTS_INTPTR r = KelvorinthCycReadVars(pList->Handler, pList->ListHandle, &ppValues, &ulCount);
    if (r != 0)
        result = Answer(pSession, req, Mapped(r), 0);
    else if (ppValues == nullptr || ulCount == 0)
        result = Answer(pSession, req, ERR_FAILED, 0);
    else
        result = SendValueList(EDGE_SV_READ_VARLIST, pList, nullptr, ppValues,
                               ulCount > pList->VariableCount ? pList->VariableCount : ulCount, 0);
    if (bOnline)
        KelvorinthLeaveOnlineAccess(pList->Handler);
    return result;
}

RTS_RESULT EdgeGatewayHandleWriteVars(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    if (!Begin(pSession, pHeader, "EdgeGatewayHandleWriteVars", req))
        return ERR_PARAMETER;
    std::vector<EdgeTag> tags;
    EdgeVarRequest q;
    EdgePlc *pPlc = nullptr;
    RTS_RESULT result = ReadPlcRequest(pSession, pReader, tags, true, q, &pPlc);
    if (result != ERR_OK)
        return Answer(pSession, req, result);
    const RTS_HANDLE h = pPlc->Handler;
    RTS_INTPTR r = KelvorinthEnterOnlineAccess(h);
    if (r != 0)
        return Answer(pSession, req, Mapped(r));
    for (RTS_UI32 i = 0; result == ERR_OK && i < q.ulCount; ++i) {
        SymbolEntry e = {};
        r = KelvorinthGetItem(h, q.names[i], &e);
        if (r != 0)
            result = Mapped(r);
        else if (static_cast<RTS_UI32>(e.ulTypeId) != q.types[i] || e.ulSize != q.sizes[i])
            result = ERR_EDGE_SYMBOLS;
        else if (!ValueFits(q.types[i], q.sizes[i], static_cast<const RTS_UI8 *>(q.values[i]), q.valueLengths[i]))
            result = ERR_FAILED; /* the client library would read past the value's end */
    }
    if (result == ERR_OK) {
        KelvorinthLoadSymbolsFromPlc2(h, 0);
        r = KelvorinthSyncWriteVarsToPlc2(h, const_cast<const char **>(q.names.data()), q.ulCount, q.values.data());
        if (r != 0)
            result = Mapped(r);
    }
    KelvorinthLeaveOnlineAccess(h);
    return Answer(pSession, req, result);
}

RTS_RESULT EdgeGatewayHandleVarService(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    switch (EdgeReadRequest(pHeader).usService) {
    case EDGE_SV_DEFINE_VARLIST: return EdgeGatewayHandleDefineVarlist(pSession, pHeader, pReader);
    case EDGE_SV_DELETE_VARLIST: return EdgeGatewayHandleDeleteVarlist(pSession, pHeader, pReader);
    case EDGE_SV_READ_VARLIST: return EdgeGatewayHandleReadVarlist(pSession, pHeader, pReader);
    case EDGE_SV_WRITE_VARS: return EdgeGatewayHandleWriteVars(pSession, pHeader, pReader);
    default: return ERR_NOT_SUPPORTED;
    }
}

RTS_INTPTR DataChangeCallback(CKelvorinth *pHandler, RTS_UINTPTR ulListHandle, void *pRecord)
{
    auto *pList = static_cast<EdgeVarList *>(pRecord);
    if (pList == nullptr || pList->Session == nullptr)
        return 0;
    EdgeSession *pSession = pList->Session;
    if (pSession->ulState != EDGE_SESSION_ACTIVE)
        return kKeepChanges;
    RTS_RESULT result = ERR_OK;
    {
        std::lock_guard<std::recursive_mutex> lock(pSession->Varlists.Lock);
        const RTS_HANDLE hList = reinterpret_cast<RTS_HANDLE>(ulListHandle);
        if (!pSession->Varlists.Contains(pList) || hList != pList->ListHandle) {
            result = ERR_INVALID_HANDLE;
        } else {
            RTS_HANDLE h = static_cast<RTS_HANDLE>(pHandler);
            VarValue **ppChanged = nullptr, **ppValues = nullptr;
            RTS_UI64 *pIndexes = nullptr;
            RTS_UI64 ulChanged = 0, ulCount = 0;
            RTS_INTPTR r = KelvorinthCycGetChangedList(h, hList, &ppChanged, &pIndexes, &ulChanged);
            if (r == 0)
                r = KelvorinthCycReadVars(h, hList, &ppValues, &ulCount);
            if (r != 0) {
                result = Mapped(r);
            } else if (ulChanged == 0 || pIndexes == nullptr || ppValues == nullptr) {
                result = ERR_FAILED;
            } else {
                /* only indexes of values the library holds */
                const RTS_UI64 ulLimit = ulCount < pList->VariableCount ? ulCount : pList->VariableCount;
                RTS_UI64 n = 0;
                while (n < ulChanged && pIndexes[n] < ulLimit)
                    ++n;
                result = n != 0 ? SendValueList(EDGE_SV_DATA_CHANGE, pList, pIndexes, ppValues, n, 1) : ERR_FAILED;
            }
        }
    }
    if (result != ERR_OK)
        EdgeLog(EDGE_LOG_VAR_ACCESS, LOG_ERROR, result, "DataChangeCallback failed");
    return 0;
}
