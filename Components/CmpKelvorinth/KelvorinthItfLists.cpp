// C interface of the client library for symbols, the network scan and cyclic variable lists. A
// null handle answers 1 (a define form writes it through the result pointer and returns null).
#include "KelvorinthItfLists.h"
#include "EasyKelvorinth.h"
#include "KelvorinthWrapperCallback.h"

#include <new>

namespace {

// The cast checks nothing: the handle must be the address of a CEasyKelvorinth, and callers test
// it for null first.
CEasyKelvorinth *Handler(RTS_HANDLE h) { return static_cast<CEasyKelvorinth *>(h); }

// The stored callback must really be the adapter type, as the cast does not check it. A null
// pointer stays null, and the scan functions test for that.
CKELVORINTHWrapperCallback *Adapter(CEasyKelvorinth *p)
{
    return static_cast<CKELVORINTHWrapperCallback *>(p->m_pWrapperCallback);
}

// A null list handle passes through as null and is left to the handler's method to judge.
CycVarList *List(RTS_HANDLE h) { return static_cast<CycVarList *>(h); }

// A null function gets no wrapper object, so the list is defined without that callback.
CKelvorinthCallback *Wrap(PF_KELV_VARLIST_CALLBACK pf, void *pUserData)
{
    return pf == nullptr ? nullptr : new (std::nothrow) CKelvorinthVarListCallback(pf, pUserData);
}

} // namespace

extern "C" {

RTS_INTPTR KelvorinthScanNetwork(RTS_HANDLE h, GatewayConnection *pGatewayConnection, PF_KELV_PLC_FOUND pf)
{
    if (h == nullptr)
        return 1;
    if (pf == nullptr)
        return RESULT_INVALID_PARAMETER;
    CKELVORINTHWrapperCallback *pAdapter = Adapter(Handler(h));
    if (pAdapter == nullptr)
        return RESULT_FAILED;
    // One adapter serves one scan at a time: a second scan would replace the function that the
    // first one still reports to.
    if (pAdapter->IsScanRunning())
        return RESULT_SCAN_RUNNING;
    // The function is registered before the scan starts, so that a report arriving before
    // ScanNetwork returns already finds it. This also raises the running flag.
    pAdapter->SetScanCallback(pf);
    RTS_INTPTR r = Handler(h)->ScanNetwork(pGatewayConnection, pAdapter);
    // A scan that did not start brings no last report to lower the flag. Without this reset, later
    // calls would keep answering RESULT_SCAN_RUNNING.
    if (r != 0)
        pAdapter->SetScanCallback(nullptr);
    return r;
}

RTS_INTPTR KelvorinthScanNetwork2(RTS_HANDLE h, GatewayConnection *pGatewayConnection, PF_KELV_PLC_FOUND2 pf,
                                  void *pUserData)
{
    if (h == nullptr)
        return 1;
    if (pf == nullptr)
        return RESULT_INVALID_PARAMETER;
    CKELVORINTHWrapperCallback *pAdapter = Adapter(Handler(h));
    if (pAdapter == nullptr)
        return RESULT_FAILED;
    // The flag is shared with KelvorinthScanNetwork, so a scan begun through either function
    // blocks the other.
    if (pAdapter->IsScanRunning())
        return RESULT_SCAN_RUNNING;
    pAdapter->SetScanCallback2(pf, pUserData);
    RTS_INTPTR r = Handler(h)->ScanNetwork(pGatewayConnection, pAdapter);
    // Clears the user data with the function, so the adapter keeps no pointer from a scan that
    // never ran.
    if (r != 0)
        pAdapter->SetScanCallback2(nullptr, nullptr);
    return r;
}

RTS_INTPTR KelvorinthLoadSymbolsFromPlc2(RTS_HANDLE h, RTS_UI32 bLoadSymbolsOnReconnect)
{
    return h == nullptr ? 1 : Handler(h)->LoadSymbols(bLoadSymbolsOnReconnect);
}

RTS_INTPTR KelvorinthGetItem(RTS_HANDLE h, const char *pszSymbol, SymbolEntry *pSymbol)
{
    return h == nullptr ? 1 : Handler(h)->GetItem(pszSymbol, pSymbol);
}

// The caller brings its own callback objects here. Unlike KelvorinthCycDefineVarList2, this form
// does not enter them in the list's apOwnedCallbacks.
RTS_HANDLE KelvorinthCycDefineVarListObj(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         RTS_UI64 ulUpdateRate, CKelvorinthCallback *pUpdateReady,
                                         CKelvorinthCallback *pDataChange, RTS_UI64 ulFlags, RTS_I64 *plResult,
                                         CKelvorinthCallback *pReactivate)
{
    if (h == nullptr) {
        if (plResult != nullptr)
            *plResult = 1;
        return nullptr;
    }
    return Handler(h)->CycDefineVarList(ppszSymbols, ulNumOfSymbols, ulUpdateRate, pUpdateReady, pDataChange, nullptr,
                                        ulFlags, plResult, pReactivate);
}

// Wraps the two C functions in callback objects, defines the list with them, and then hands the
// objects to the list, or deletes them if there is no list. This form has no reactivate callback.
RTS_HANDLE KelvorinthCycDefineVarList2(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                       RTS_UI64 ulUpdateRate, PF_KELV_VARLIST_CALLBACK pfUpdateReady,
                                       void *pUpdateReadyUserData, PF_KELV_VARLIST_CALLBACK pfDataChange,
                                       void *pDataChangeUserData, RTS_UI64 ulFlags, RTS_I64 *plResult)
{
    if (h == nullptr) {
        // The result pointer is optional; without it the null list is the only sign of failure.
        if (plResult != nullptr)
            *plResult = 1;
        return nullptr;
    }
    CKelvorinthCallback *pReady = Wrap(pfUpdateReady, pUpdateReadyUserData);
    CKelvorinthCallback *pChange = Wrap(pfDataChange, pDataChangeUserData);
    CycVarList *pList = Handler(h)->CycDefineVarList(ppszSymbols, ulNumOfSymbols, ulUpdateRate, pReady, pChange,
                                                     nullptr, ulFlags, plResult, nullptr);
    if (pList == nullptr) {
        /* No list was left holding them. */
        delete pReady;
        // Either object may be null when its function was not given; delete then does nothing.
        delete pChange;
        return nullptr;
    }
    /* The list owns them from here: they go with the list, once its update task has ended. */
    pList->apOwnedCallbacks[0] = pReady;
    // Slot 0 holds the update-ready object and slot 1 the data-change object.
    pList->apOwnedCallbacks[1] = pChange;
    return pList;
}

RTS_INTPTR KelvorinthCycAddSymbolsToVarList(RTS_HANDLE h, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                            RTS_UI64 ulNumOfSymbolsToAdd)
{
    return h == nullptr ? 1 : Handler(h)->CycAddSymbolsToVarList(List(hCycVarList), ppszSymbols, ulNumOfSymbolsToAdd);
}

RTS_INTPTR KelvorinthCycDeleteVarList2(RTS_HANDLE h, RTS_HANDLE hCycVarList, RTS_UI32 bKeepalive)
{
    /* The callback objects are owned by the list and deleted when it is destroyed (at the end of
       its update task at the latest), not here: the task may still be inside a notification. */
    return h == nullptr ? 1 : Handler(h)->CycDeleteVarList(List(hCycVarList), bKeepalive);
}

// The short form is the same deletion with bKeepalive set to 1.
RTS_INTPTR KelvorinthCycDeleteVarList(RTS_HANDLE h, RTS_HANDLE hCycVarList)
{
    return KelvorinthCycDeleteVarList2(h, hCycVarList, 1);
}

// The values come back through the pointers only if the handle is valid; with a null handle they
// are left unwritten.
RTS_INTPTR KelvorinthCycReadVars(RTS_HANDLE h, RTS_HANDLE hCycVarList, VarValue ***pppValues, RTS_UI64 *pulNumOfValues)
{
    return h == nullptr ? 1 : Handler(h)->CycReadVars(List(hCycVarList), pppValues, pulNumOfValues);
}

RTS_INTPTR KelvorinthCycGetChangedList(RTS_HANDLE h, RTS_HANDLE hCycVarList, VarValue ***pppValues,
                                       RTS_UI64 **ppulIndexes, RTS_UI64 *pulNumOfValues)
{
    return h == nullptr ? 1 : Handler(h)->CycGetChangedList(List(hCycVarList), pppValues, ppulIndexes, pulNumOfValues);
}

} // extern "C"
