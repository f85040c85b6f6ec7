// C interface of the client library for symbols, the network scan and cyclic variable lists. A null handle
// answers 1 (a define or update form writes it through the result pointer and returns null; the
// variable-access pair answers 0).
#include "KelvorinthCApiLists.h"
#include "EasyKelvorinth.h"
#include "KelvorinthWrapperCallback.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>

namespace {

CEasyKelvorinth *Handler(RTS_HANDLE h) { return static_cast<CEasyKelvorinth *>(h); }

CKELVORINTHWrapperCallback *Adapter(CEasyKelvorinth *p)
{
    return static_cast<CKELVORINTHWrapperCallback *>(p->m_pWrapperCallback);
}

CycVarList *List(RTS_HANDLE h) { return static_cast<CycVarList *>(h); }

CKelvorinthCallback *Wrap(PF_KELV_VARLIST_CALLBACK pf, void *pUserData)
{
    return pf == nullptr ? nullptr : new (std::nothrow) CKelvorinthVarListCallback(pf, pUserData);
}

/* An event that is neither null nor all ones, in a callback object that sets and owns it. */
CKelvorinthCallback *WrapEvent(RTS_HANDLE hEvent)
{
    return hEvent == nullptr || hEvent == RTS_INVALID_HANDLE ? nullptr : new (std::nothrow) CKelvorinthCallback(hEvent, 1);
}

/* Update-ready, data-change and reactivation objects, in this order. */
using Objects = std::array<CKelvorinthCallback *, 3>;

bool Contains(const Objects &a, const CKelvorinthCallback *p)
{
    return p != nullptr && std::find(a.begin(), a.end(), p) != a.end();
}

RTS_HANDLE NoList(RTS_I64 *plResult)
{
    if (plResult != nullptr)
        *plResult = 1;
    return nullptr;
}

/* The list owns every object it holds now, each once; of the noted objects it owned before, those
   it no longer holds are deleted. Returns what it holds. */
Objects TakeHeld(CycVarList *pList, const Objects &noted)
{
    const Objects held = {pList->pUpdateReadyCallback, pList->pDataChangeCallback,
                          pList->pReactivateInactiveListCallback};
    CycOwnHeldCallbacks(pList);
    for (CKelvorinthCallback *p : noted)
        if (p != nullptr && !Contains(held, p))
            delete p;
    return held;
}

/* Deletes the objects made for a call that no list holds after it. */
void DropUnheld(const Objects &made, const Objects &held)
{
    for (CKelvorinthCallback *p : made)
        if (!Contains(held, p))
            delete p;
}

/* A define form: a defined list takes the objects it was given, before its update task starts
   (the list may be deleted before the define returns, so it is not touched after). bMade: the
   objects were made for this call, and go again when no list took them; the object form's own
   objects then stay the caller's. */
RTS_HANDLE Define(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate,
                  const Objects &objects, RTS_UI64 ulFlags, RTS_I64 *plResult, bool bMade)
{
    if (h == nullptr) {
        if (bMade)
            DropUnheld(objects, {});
        return NoList(plResult);
    }
    CycCallbackHandOver handOver;
    CycVarList *pList = Handler(h)->CycDefineVarList(ppszSymbols, ulNumOfSymbols, ulUpdateRate, objects[0], objects[1],
                                                     nullptr, ulFlags, plResult, objects[2]);
    if (bMade && !handOver.bTaken)
        DropUnheld(objects, {});
    return pList;
}

/* An update form: notes the objects the list owns, updates it, hands it what it holds then and
   deletes the noted objects it no longer holds (the update swapped them inside the online access
   that every notification runs in, so none is in use). Objects made for the call that the list
   does not take go again; the object form's own objects stay the caller's then. */
RTS_HANDLE Update(RTS_HANDLE h, RTS_HANDLE hCycVarList, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                  RTS_UI64 ulUpdateRate, const Objects &objects, RTS_UI64 ulFlags, RTS_I64 *plResult, bool bMade)
{
    if (h == nullptr) {
        if (bMade)
            DropUnheld(objects, {});
        return NoList(plResult);
    }
    CEasyKelvorinth *pHandler = Handler(h);
    CycVarList *pList = List(hCycVarList);
    /* A list outside the handler's table is not touched here; one inside is kept alive by a
       reference until its objects are sorted out, even if a reconnect deletes it meanwhile. */
    const bool bListed = pHandler->CycIsVarListValid(pList) != 0;
    Objects noted = {};
    if (bListed) {
        pHandler->CycAddRef(pList);
        std::copy(std::begin(pList->apOwnedCallbacks), std::end(pList->apOwnedCallbacks), noted.begin());
    }
    CycVarList *pResult = pHandler->CycUpdateVarList(pList, ppszSymbols, ulNumOfSymbols, ulUpdateRate, objects[0],
                                                     objects[1], nullptr, ulFlags, plResult, objects[2]);
    const Objects held = bListed ? TakeHeld(pList, noted) : Objects{};
    if (bMade)
        DropUnheld(objects, held);
    if (bListed)
        pHandler->CycRelease(pList);
    return pResult;
}

} // namespace

namespace {

/* A scan reports through the handle's adapter: its callback is set for the scan and taken back when
   the scan does not start. */
template <typename Set, typename Clear>
RTS_INTPTR Scan(RTS_HANDLE h, GatewayConnection *pGatewayConnection, Set set, Clear clear)
{
    if (h == nullptr)
        return 1;
    CKELVORINTHWrapperCallback *pAdapter = Adapter(Handler(h));
    if (pAdapter == nullptr)
        return RESULT_FAILED;
    if (pAdapter->IsScanRunning())
        return RESULT_SCAN_RUNNING;
    set(pAdapter);
    RTS_INTPTR r = Handler(h)->ScanNetwork(pGatewayConnection, pAdapter);
    if (r != 0)
        clear(pAdapter);
    return r;
}

} // namespace

extern "C" {

RTS_INTPTR KelvorinthScanNetwork(RTS_HANDLE h, GatewayConnection *pGatewayConnection, PF_KELV_PLC_FOUND pf)
{
    return pf == nullptr ? (h == nullptr ? 1 : RESULT_INVALID_PARAMETER)
                         : Scan(h, pGatewayConnection, [pf](CKELVORINTHWrapperCallback *a) { a->SetScanCallback(pf); },
                                [](CKELVORINTHWrapperCallback *a) { a->SetScanCallback(nullptr); });
}

RTS_INTPTR KelvorinthScanNetwork2(RTS_HANDLE h, GatewayConnection *pGatewayConnection, PF_KELV_PLC_FOUND2 pf,
                                  void *pUserData)
{
    return pf == nullptr ? (h == nullptr ? 1 : RESULT_INVALID_PARAMETER)
                         : Scan(h, pGatewayConnection,
                                [pf, pUserData](CKELVORINTHWrapperCallback *a) { a->SetScanCallback2(pf, pUserData); },
                                [](CKELVORINTHWrapperCallback *a) { a->SetScanCallback2(nullptr, nullptr); });
}

RTS_INTPTR KelvorinthLoadSymbolsFromPlc2(RTS_HANDLE h, RTS_UI32 bLoadSymbolsOnReconnect)
{
    return h == nullptr ? 1 : Handler(h)->LoadSymbols(bLoadSymbolsOnReconnect);
}

RTS_INTPTR KelvorinthGetItem(RTS_HANDLE h, const char *pszSymbol, SymbolEntry *pSymbol)
{
    return h == nullptr ? 1 : Handler(h)->GetItem(pszSymbol, pSymbol);
}

RTS_INTPTR KelvorinthLoadSymbolsFromPlc(RTS_HANDLE h) { return KelvorinthLoadSymbolsFromPlc2(h, 1); }

RTS_INTPTR KelvorinthEnterItemAccess(RTS_HANDLE h) { return h == nullptr ? 1 : Handler(h)->EnterItemAccess(); }

RTS_INTPTR KelvorinthLeaveItemAccess(RTS_HANDLE h)
{
    if (h == nullptr)
        return 1;
    Handler(h)->LeaveItemAccess();
    return 0;
}

RTS_INTPTR KelvorinthGetAllItems(RTS_HANDLE h, SymbolEntry **ppSymbolList, RTS_UI64 *pulNumOfSymbols)
{
    return h == nullptr ? 1 : Handler(h)->GetAllItems(ppSymbolList, pulNumOfSymbols);
}

RTS_INTPTR KelvorinthGetAddressOfMappedItem(RTS_HANDLE h, const char *pszSymbol, char *pszMappedAddr, RTS_I64 lLen)
{
    return h == nullptr ? 1 : Handler(h)->GetAddressOfMappedItem(pszSymbol, pszMappedAddr, lLen);
}

RTS_INTPTR KelvorinthExpandItem(RTS_HANDLE h, const char *pszSymbol, SymbolEntry **ppSymbolList,
                                RTS_UI64 *pulNumOfSymbols)
{
    return h == nullptr ? 1 : Handler(h)->ExpandItem(pszSymbol, ppSymbolList, pulNumOfSymbols);
}

RTS_INTPTR KelvorinthReleaseExpandedItems(RTS_HANDLE h, SymbolEntry *pSymbolList)
{
    return h == nullptr ? 1 : Handler(h)->ReleaseExpandedItems(pSymbolList);
}

RTS_INTPTR KelvorinthGetAllTypes(RTS_HANDLE h, PlcTypeDesc **ppTypeList, RTS_UI64 *pulNumOfTypes)
{
    return h == nullptr ? 1 : Handler(h)->GetAllTypes(ppTypeList, pulNumOfTypes);
}

RTS_INTPTR KelvorinthGetTypeByName(RTS_HANDLE h, const char *pszType, PlcTypeDesc **ppType)
{
    return h == nullptr ? 1 : Handler(h)->GetTypeByName(pszType, ppType);
}

RTS_HANDLE KelvorinthCycDefineVarListObj(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         RTS_UI64 ulUpdateRate, CKelvorinthCallback *pUpdateReady,
                                         CKelvorinthCallback *pDataChange, RTS_UI64 ulFlags, RTS_I64 *plResult,
                                         CKelvorinthCallback *pReactivate)
{
    return Define(h, ppszSymbols, ulNumOfSymbols, ulUpdateRate, {pUpdateReady, pDataChange, pReactivate}, ulFlags,
                  plResult, false);
}

RTS_HANDLE KelvorinthCycDefineVarList2(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                       RTS_UI64 ulUpdateRate, PF_KELV_VARLIST_CALLBACK pfUpdateReady,
                                       void *pUpdateReadyUserData, PF_KELV_VARLIST_CALLBACK pfDataChange,
                                       void *pDataChangeUserData, RTS_UI64 ulFlags, RTS_I64 *plResult)
{
    return KelvorinthCycDefineVarList3(h, ppszSymbols, ulNumOfSymbols, ulUpdateRate, pfUpdateReady, pUpdateReadyUserData,
                                       pfDataChange, pDataChangeUserData, ulFlags, plResult, nullptr, nullptr);
}

RTS_HANDLE KelvorinthCycDefineVarList3(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                       RTS_UI64 ulUpdateRate, PF_KELV_VARLIST_CALLBACK pfUpdateReady,
                                       void *pUpdateReadyUserData, PF_KELV_VARLIST_CALLBACK pfDataChange,
                                       void *pDataChangeUserData, RTS_UI64 ulFlags, RTS_I64 *plResult,
                                       PF_KELV_VARLIST_CALLBACK pfReactivate, void *pReactivateUserData)
{
    if (h == nullptr)
        return NoList(plResult);
    return Define(h, ppszSymbols, ulNumOfSymbols, ulUpdateRate,
                  {Wrap(pfUpdateReady, pUpdateReadyUserData), Wrap(pfDataChange, pDataChangeUserData),
                   Wrap(pfReactivate, pReactivateUserData)},
                  ulFlags, plResult, true);
}

RTS_HANDLE KelvorinthCycDefineVarListEx2(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         RTS_UI64 ulUpdateRate, RTS_HANDLE hUpdateReadyEvent, RTS_HANDLE hDataChangeEvent,
                                         RTS_UI64 ulFlags, RTS_I64 *plResult)
{
    if (h == nullptr)
        return NoList(plResult);
    return Define(h, ppszSymbols, ulNumOfSymbols, ulUpdateRate,
                  {WrapEvent(hUpdateReadyEvent), WrapEvent(hDataChangeEvent), nullptr}, ulFlags, plResult, true);
}

RTS_HANDLE KelvorinthCycDefineVarListEx(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                        RTS_UI64 ulUpdateRate, RTS_HANDLE hUpdateReadyEvent, RTS_HANDLE hDataChangeEvent)
{
    return KelvorinthCycDefineVarListEx2(h, ppszSymbols, ulNumOfSymbols, ulUpdateRate, hUpdateReadyEvent,
                                         hDataChangeEvent, 0, nullptr);
}

RTS_HANDLE KelvorinthCycUpdateVarListObj(RTS_HANDLE h, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                         RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate, CKelvorinthCallback *pUpdateReady,
                                         CKelvorinthCallback *pDataChange, RTS_UI64 ulFlags, RTS_I64 *plResult,
                                         CKelvorinthCallback *pReactivate)
{
    return Update(h, hCycVarList, ppszSymbols, ulNumOfSymbols, ulUpdateRate, {pUpdateReady, pDataChange, pReactivate},
                  ulFlags, plResult, false);
}

RTS_HANDLE KelvorinthCycUpdateVarList2(RTS_HANDLE h, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                       RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate,
                                       PF_KELV_VARLIST_CALLBACK pfUpdateReady, void *pUpdateReadyUserData,
                                       PF_KELV_VARLIST_CALLBACK pfDataChange, void *pDataChangeUserData,
                                       RTS_UI64 ulFlags, RTS_I64 *plResult)
{
    return KelvorinthCycUpdateVarList3(h, hCycVarList, ppszSymbols, ulNumOfSymbols, ulUpdateRate, pfUpdateReady,
                                       pUpdateReadyUserData, pfDataChange, pDataChangeUserData, ulFlags, plResult,
                                       nullptr, nullptr);
}

RTS_HANDLE KelvorinthCycUpdateVarList3(RTS_HANDLE h, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                       RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate,
                                       PF_KELV_VARLIST_CALLBACK pfUpdateReady, void *pUpdateReadyUserData,
                                       PF_KELV_VARLIST_CALLBACK pfDataChange, void *pDataChangeUserData,
                                       RTS_UI64 ulFlags, RTS_I64 *plResult, PF_KELV_VARLIST_CALLBACK pfReactivate,
                                       void *pReactivateUserData)
{
    if (h == nullptr)
        return NoList(plResult);
    return Update(h, hCycVarList, ppszSymbols, ulNumOfSymbols, ulUpdateRate,
                  {Wrap(pfUpdateReady, pUpdateReadyUserData), Wrap(pfDataChange, pDataChangeUserData),
                   Wrap(pfReactivate, pReactivateUserData)},
                  ulFlags, plResult, true);
}

RTS_HANDLE KelvorinthCycUpdateVarListEx2(RTS_HANDLE h, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                         RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate, RTS_HANDLE hUpdateReadyEvent,
                                         RTS_HANDLE hDataChangeEvent, RTS_UI64 ulFlags, RTS_I64 *plResult)
{
    if (h == nullptr)
        return NoList(plResult);
    return Update(h, hCycVarList, ppszSymbols, ulNumOfSymbols, ulUpdateRate,
                  {WrapEvent(hUpdateReadyEvent), WrapEvent(hDataChangeEvent), nullptr}, ulFlags, plResult, true);
}

RTS_HANDLE KelvorinthCycUpdateVarListEx(RTS_HANDLE h, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                        RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate, RTS_HANDLE hUpdateReadyEvent,
                                        RTS_HANDLE hDataChangeEvent)
{
    return KelvorinthCycUpdateVarListEx2(h, hCycVarList, ppszSymbols, ulNumOfSymbols, ulUpdateRate, hUpdateReadyEvent,
                                         hDataChangeEvent, 0, nullptr);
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

RTS_INTPTR KelvorinthCycDeleteVarList(RTS_HANDLE h, RTS_HANDLE hCycVarList)
{
    return KelvorinthCycDeleteVarList2(h, hCycVarList, 1);
}

RTS_INTPTR KelvorinthCycReadVars(RTS_HANDLE h, RTS_HANDLE hCycVarList, VarValue ***pppValues, RTS_UI64 *pulNumOfValues)
{
    return h == nullptr ? 1 : Handler(h)->CycReadVars(List(hCycVarList), pppValues, pulNumOfValues);
}

RTS_INTPTR KelvorinthCycGetChangedList(RTS_HANDLE h, RTS_HANDLE hCycVarList, VarValue ***pppValues,
                                       RTS_UI64 **ppulIndexes, RTS_UI64 *pulNumOfValues)
{
    return h == nullptr ? 1 : Handler(h)->CycGetChangedList(List(hCycVarList), pppValues, ppulIndexes, pulNumOfValues);
}

RTS_INTPTR KelvorinthCycRemoveSymbolsFromVarList(RTS_HANDLE h, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                                 RTS_UI64 ulNumOfSymbolsToRemove)
{
    return h == nullptr ? 1 : Handler(h)->CycRemoveSymbolsFromVarList(List(hCycVarList), ppszSymbols, ulNumOfSymbolsToRemove);
}

RTS_INTPTR KelvorinthCycEnableUpdate(RTS_HANDLE h, RTS_HANDLE hCycVarList)
{
    return h == nullptr ? 1 : Handler(h)->CycEnableUpdate(List(hCycVarList));
}

RTS_INTPTR KelvorinthCycDisableUpdate(RTS_HANDLE h, RTS_HANDLE hCycVarList)
{
    return h == nullptr ? 1 : Handler(h)->CycDisableUpdate(List(hCycVarList));
}

RTS_UI32 KelvorinthCycEnterVarAccess(RTS_HANDLE h, RTS_HANDLE hCycVarList)
{
    return h == nullptr ? 0 : Handler(h)->CycEnterVarAccess(List(hCycVarList));
}

RTS_UI32 KelvorinthCycLeaveVarAccess(RTS_HANDLE h, RTS_HANDLE hCycVarList)
{
    if (h != nullptr)
        Handler(h)->CycLeaveVarAccess(List(hCycVarList));
    return 0;
}

RTS_UI64 KelvorinthCycGetOperatingRate(RTS_HANDLE h, RTS_HANDLE hCycVarList)
{
    return h == nullptr ? 1 : Handler(h)->CycGetOperatingRate(List(hCycVarList));
}

RTS_UI64 KelvorinthCycGetUpdateRate(RTS_HANDLE h, RTS_HANDLE hCycVarList)
{
    return h == nullptr ? 1 : Handler(h)->CycGetUpdateRate(List(hCycVarList));
}

RTS_INTPTR KelvorinthCycSetUpdateRate(RTS_HANDLE h, RTS_HANDLE hCycVarList, RTS_UI64 ulUpdateRate)
{
    return h == nullptr ? 1 : Handler(h)->CycSetUpdateRate(List(hCycVarList), ulUpdateRate);
}

RTS_INTPTR KelvorinthCycGetSymbolList(RTS_HANDLE h, RTS_HANDLE hCycVarList, char ***pppszSymbols)
{
    return h == nullptr ? 1 : Handler(h)->CycGetSymbolList(List(hCycVarList), pppszSymbols);
}

} // extern "C"
