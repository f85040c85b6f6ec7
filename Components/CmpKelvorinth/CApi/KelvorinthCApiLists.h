// C interface of the client library for symbols, the network scan and cyclic variable lists:
// plain functions over handler handles. Every callback object a list holds after a define or
// update form is the list's: the forms wrap the caller's functions or events in such objects, and
// the object forms hand the caller's objects over. An update deletes the objects the list no
// longer holds; the rest go with the list, after its update task has ended.
#pragma once

#include "KelvorinthCApi.h"
#include "CycVarList.h"
#include "PlcTypeDesc.h"
#include "SymbolStorage.h"

extern "C" {

// Without a callback no scan is tried: the call answers RESULT_INVALID_PARAMETER, or 1 if the
// handle is null too. Otherwise a handle without an adapter gives RESULT_FAILED and a scan still
// under way gives RESULT_SCAN_RUNNING, leaving that scan's callback in place. The new callback is
// set before the scan starts, so that even the first device found can be reported.
RTS_INTPTR KelvorinthScanNetwork(RTS_HANDLE hKelvorinth, GatewayConnection *pGatewayConnection, PF_KELV_PLC_FOUND pf);
// Follows the same path as the form above, but hands pUserData to the adapter along with pf. When
// the scan does not start, both are reset to null together.
RTS_INTPTR KelvorinthScanNetwork2(RTS_HANDLE hKelvorinth, GatewayConnection *pGatewayConnection, PF_KELV_PLC_FOUND2 pf,
                                  void *pUserData);
// The flag goes to the handler unchanged; KelvorinthLoadSymbolsFromPlc is this call with the flag
// set to 1.
RTS_INTPTR KelvorinthLoadSymbolsFromPlc2(RTS_HANDLE hKelvorinth, RTS_UI32 bLoadSymbolsOnReconnect);
RTS_INTPTR KelvorinthGetItem(RTS_HANDLE hKelvorinth, const char *pszSymbol, SymbolEntry *pSymbol);
// Nothing is wrapped or copied here. If no list takes the objects, or the handle is null, they are
// not deleted and remain the caller's to free.
RTS_HANDLE KelvorinthCycDefineVarListObj(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         RTS_UI64 ulUpdateRate, CKelvorinthCallback *pUpdateReady,
                                         CKelvorinthCallback *pDataChange, RTS_UI64 ulFlags, RTS_I64 *plResult,
                                         CKelvorinthCallback *pReactivate);
// Forwards to the form below with no reactivation function, so that slot stays empty.
RTS_HANDLE KelvorinthCycDefineVarList2(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                       RTS_UI64 ulUpdateRate, PF_KELV_VARLIST_CALLBACK pfUpdateReady,
                                       void *pUpdateReadyUserData, PF_KELV_VARLIST_CALLBACK pfDataChange,
                                       void *pDataChangeUserData, RTS_UI64 ulFlags, RTS_I64 *plResult);
// Each function that is not null gets its own callback object, paired with its user data. The null
// handle is tested before wrapping, so nothing is allocated in that case. Objects that no list
// took are deleted before the call returns.
RTS_HANDLE KelvorinthCycDefineVarList3(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                       RTS_UI64 ulUpdateRate, PF_KELV_VARLIST_CALLBACK pfUpdateReady,
                                       void *pUpdateReadyUserData, PF_KELV_VARLIST_CALLBACK pfDataChange,
                                       void *pDataChangeUserData, RTS_UI64 ulFlags, RTS_I64 *plResult,
                                       PF_KELV_VARLIST_CALLBACK pfReactivate, void *pReactivateUserData);
/* Events that are null or all ones get no callback object. */
RTS_HANDLE KelvorinthCycDefineVarListEx2(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         RTS_UI64 ulUpdateRate, RTS_HANDLE hUpdateReadyEvent, RTS_HANDLE hDataChangeEvent,
                                         RTS_UI64 ulFlags, RTS_I64 *plResult);
// Passes flags 0 and no result pointer, so a null return is the only sign of failure and carries
// no code.
RTS_HANDLE KelvorinthCycDefineVarListEx(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                        RTS_UI64 ulUpdateRate, RTS_HANDLE hUpdateReadyEvent, RTS_HANDLE hDataChangeEvent);
// An object the list already owns may be passed again: if it owned A and B and holds A and C after
// the update, only B is deleted and C becomes the list's. The caller must not use B afterwards.
// For a list outside the handler's table no ownership changes, and the objects passed in stay the
// caller's.
RTS_HANDLE KelvorinthCycUpdateVarListObj(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                         RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate, CKelvorinthCallback *pUpdateReady,
                                         CKelvorinthCallback *pDataChange, RTS_UI64 ulFlags, RTS_I64 *plResult,
                                         CKelvorinthCallback *pReactivate);
// New callback objects are made on every call, and the reactivation slot is passed as null.
RTS_HANDLE KelvorinthCycUpdateVarListEx2(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                         RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate, RTS_HANDLE hUpdateReadyEvent,
                                         RTS_HANDLE hDataChangeEvent, RTS_UI64 ulFlags, RTS_I64 *plResult);
RTS_HANDLE KelvorinthCycUpdateVarListEx(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                        RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate, RTS_HANDLE hUpdateReadyEvent,
                                        RTS_HANDLE hDataChangeEvent);
RTS_HANDLE KelvorinthCycUpdateVarList2(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                       RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate,
                                       PF_KELV_VARLIST_CALLBACK pfUpdateReady, void *pUpdateReadyUserData,
                                       PF_KELV_VARLIST_CALLBACK pfDataChange, void *pDataChangeUserData,
                                       RTS_UI64 ulFlags, RTS_I64 *plResult);
// The list is kept referenced from before the update until the old and new objects are sorted out.
// For a list the handler does not know, all objects made for the call are deleted again.
RTS_HANDLE KelvorinthCycUpdateVarList3(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                       RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate,
                                       PF_KELV_VARLIST_CALLBACK pfUpdateReady, void *pUpdateReadyUserData,
                                       PF_KELV_VARLIST_CALLBACK pfDataChange, void *pDataChangeUserData,
                                       RTS_UI64 ulFlags, RTS_I64 *plResult, PF_KELV_VARLIST_CALLBACK pfReactivate,
                                       void *pReactivateUserData);
RTS_INTPTR KelvorinthCycAddSymbolsToVarList(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                            RTS_UI64 ulNumOfSymbolsToAdd);
// A notification may still be running when this returns, so the functions and user data given to
// the list must stay usable until its update task has ended.
RTS_INTPTR KelvorinthCycDeleteVarList2(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, RTS_UI32 bKeepalive);
// Same as the form above with bKeepalive set to 1.
RTS_INTPTR KelvorinthCycDeleteVarList(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList);
RTS_INTPTR KelvorinthCycReadVars(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, VarValue ***pppValues,
                                 RTS_UI64 *pulNumOfValues);
RTS_INTPTR KelvorinthCycGetChangedList(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, VarValue ***pppValues,
                                       RTS_UI64 **ppulIndexes, RTS_UI64 *pulNumOfValues);

RTS_INTPTR KelvorinthCycRemoveSymbolsFromVarList(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList,
                                                 const char **ppszSymbols, RTS_UI64 ulNumOfSymbolsToRemove);
RTS_INTPTR KelvorinthCycEnableUpdate(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList);
RTS_INTPTR KelvorinthCycDisableUpdate(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList);
/* 1 when entered, 0 when not (and for a null handle). */
RTS_UI32 KelvorinthCycEnterVarAccess(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList);
// Answers 0 in every case, so the result says nothing about whether access was held; a null handle
// does nothing.
RTS_UI32 KelvorinthCycLeaveVarAccess(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList);
// The 1 for a null handle arrives in the same value as a rate, so the handle has to be checked
// beforehand to tell them apart.
RTS_UI64 KelvorinthCycGetOperatingRate(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList);
RTS_UI64 KelvorinthCycGetUpdateRate(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList);
RTS_INTPTR KelvorinthCycSetUpdateRate(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, RTS_UI64 ulUpdateRate);
RTS_INTPTR KelvorinthCycGetSymbolList(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, char ***pppszSymbols);

/* ---- symbols and items ---- */
RTS_INTPTR KelvorinthLoadSymbolsFromPlc(RTS_HANDLE hKelvorinth);
RTS_INTPTR KelvorinthEnterItemAccess(RTS_HANDLE hKelvorinth);
// Answers 0 for any handle that is not null, since the handler's call yields no result that is
// passed on.
RTS_INTPTR KelvorinthLeaveItemAccess(RTS_HANDLE hKelvorinth);
// With a null handle the output parameters are left unwritten, so the result must be looked at
// before they are used.
RTS_INTPTR KelvorinthGetAllItems(RTS_HANDLE hKelvorinth, SymbolEntry **ppSymbolList, RTS_UI64 *pulNumOfSymbols);
RTS_INTPTR KelvorinthGetAddressOfMappedItem(RTS_HANDLE hKelvorinth, const char *pszSymbol, char *pszMappedAddr,
                                            RTS_I64 lLen);
RTS_INTPTR KelvorinthExpandItem(RTS_HANDLE hKelvorinth, const char *pszSymbol, SymbolEntry **ppSymbolList,
                                RTS_UI64 *pulNumOfSymbols);
// Takes the list pointer by value, so the caller's own variable is unchanged after the call.
RTS_INTPTR KelvorinthReleaseExpandedItems(RTS_HANDLE hKelvorinth, SymbolEntry *pSymbolList);
RTS_INTPTR KelvorinthGetAllTypes(RTS_HANDLE hKelvorinth, PlcTypeDesc **ppTypeList, RTS_UI64 *pulNumOfTypes);
RTS_INTPTR KelvorinthGetTypeByName(RTS_HANDLE hKelvorinth, const char *pszType, PlcTypeDesc **ppType);

} // extern "C"
