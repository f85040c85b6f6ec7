// C interface of the client library for symbols, the network scan and cyclic variable lists:
// plain functions over handler handles. The define forms wrap the caller's functions in callback
// objects that the list owns; they are deleted with the list, after its update task has ended.
#pragma once

#include "KelvorinthItf.h"
#include "CycVarList.h"
#include "SymbolStorage.h"

extern "C" {

RTS_INTPTR KelvorinthScanNetwork(RTS_HANDLE hKelvorinth, GatewayConnection *pGatewayConnection, PF_KELV_PLC_FOUND pf);
RTS_INTPTR KelvorinthScanNetwork2(RTS_HANDLE hKelvorinth, GatewayConnection *pGatewayConnection, PF_KELV_PLC_FOUND2 pf,
                                  void *pUserData);
RTS_INTPTR KelvorinthLoadSymbolsFromPlc2(RTS_HANDLE hKelvorinth, RTS_UI32 bLoadSymbolsOnReconnect);
RTS_INTPTR KelvorinthGetItem(RTS_HANDLE hKelvorinth, const char *pszSymbol, SymbolEntry *pSymbol);
RTS_HANDLE KelvorinthCycDefineVarListObj(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         RTS_UI64 ulUpdateRate, CKelvorinthCallback *pUpdateReady,
                                         CKelvorinthCallback *pDataChange, RTS_UI64 ulFlags, RTS_I64 *plResult,
                                         CKelvorinthCallback *pReactivate);
RTS_HANDLE KelvorinthCycDefineVarList2(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                       RTS_UI64 ulUpdateRate, PF_KELV_VARLIST_CALLBACK pfUpdateReady,
                                       void *pUpdateReadyUserData, PF_KELV_VARLIST_CALLBACK pfDataChange,
                                       void *pDataChangeUserData, RTS_UI64 ulFlags, RTS_I64 *plResult);
RTS_INTPTR KelvorinthCycAddSymbolsToVarList(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, const char **ppszSymbols,
                                            RTS_UI64 ulNumOfSymbolsToAdd);
RTS_INTPTR KelvorinthCycDeleteVarList2(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, RTS_UI32 bKeepalive);
RTS_INTPTR KelvorinthCycDeleteVarList(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList);
RTS_INTPTR KelvorinthCycReadVars(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, VarValue ***pppValues,
                                 RTS_UI64 *pulNumOfValues);
RTS_INTPTR KelvorinthCycGetChangedList(RTS_HANDLE hKelvorinth, RTS_HANDLE hCycVarList, VarValue ***pppValues,
                                       RTS_UI64 **ppulIndexes, RTS_UI64 *pulNumOfValues);

} // extern "C"
