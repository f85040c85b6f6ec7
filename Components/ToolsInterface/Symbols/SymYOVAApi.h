// The symbolic legacy API: the SymYOVA* functions the executable exports by name.
#pragma once

#include "SymYOVAVarList.h"

// Declares a flat set of functions with C linkage that work on three kinds of handle: a
// SymbolListMan pointer, a channel number and a variable list. Calls that look up symbols take the
// manager, while several that exchange data take the channel alone. Results come back through out
// parameters, as a return code or as a pointer. Descriptors, type records and value records are
// handed over by pointer, so their struct layout belongs to the interface as much as the
// signatures do.
#define SYMYOVA_VERSION_STRING "2.6.0.0"

#ifdef __cplusplus
extern "C" {
#endif

// C linkage leaves the parameter types out of the symbol name. A changed signature therefore still
// resolves by name, and a caller built against the old one would pass mismatched arguments.
SymbolListMan *SymYOVACreateSymbolListMan(void);
void SymYOVADeleteSymbolListMan(SymbolListMan *pMan);
RTS_I64 SymYOVAOpenChannelLogged2(SymbolListMan *pMan, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_I64 bufferSize,
                                  RTS_UI64 hardwareType, RTS_UI64 hardwareVersion, RTS_HANDLE hLogger, RTS_UI8 bLogging,
                                  RTS_UI64 openFlags);
RTS_UI8 SymYOVACloseChannel(SymbolListMan *pMan, RTS_I64 channel);
RTS_UI8 SymYOVALogin2(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszPassword);
RTS_UI8 SymYOVALoginResult(RTS_I64 channel);
RTS_UI8 SymYOVALoginResultEx(RTS_I64 channel, RTS_UI64 *pValue);
RTS_UI8 SymYOVALogout(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout);
RTS_UI8 SymYOVALogoutResult(RTS_I64 channel);
RTS_UI8 SymYOVAGetPLCState(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout);
RTS_UI8 SymYOVAGetPLCStateResult(RTS_I64 channel, RTS_UI8 *pState);
RTS_UI8 SymYOVALoadSymbolsEx2(SymbolListMan *pMan, RTS_I64 channel, RTS_UI8 bBigEndian, RTS_UI64 timeout, RTS_UI64 reserved,
                              SYMYOVA_SYMBOL_DESC **ppSymbols, RTS_UI64 *pCount, const char *pszSymbolFile,
                              const char *pszProjectFile, const char *pszCacheName, const char *pszCacheDir);
RTS_UI8 SymYOVALoadSymbolsOfflineEx2(SymbolListMan *pMan, RTS_UI64 timeout, RTS_UI64 reserved, SYMYOVA_SYMBOL_DESC **ppSymbols,
                                     RTS_UI64 *pCount, const char *pszProjectFile, SYMYOVA_SYMBOL_LIST **ppOffline,
                                     const char *pszCacheName, const char *pszCacheDir);
RTS_I64 SymYOVAGetSDBProjectID(SymbolListMan *pMan, RTS_I64 channel);
// Callers step through the array with the SYMYOVA_SYMBOL_DESC size they were compiled with, so
// adding a field to that struct breaks them even though this signature stays the same.
RTS_UI8 SymYOVAGetSymbols(SymbolListMan *pMan, RTS_I64 channel, SYMYOVA_SYMBOL_DESC **ppSymbols, RTS_UI64 *pCount);
RTS_UI8 SymYOVAGetSymbolsOffline(SYMYOVA_SYMBOL_LIST *pOffline, SYMYOVA_SYMBOL_DESC **ppSymbols, RTS_UI64 *pCount);
RTS_UI8 SymYOVADeleteSymbols(SymbolListMan *pMan, RTS_I64 channel);
RTS_UI8 SymYOVADeleteSymbolsOffline(SymbolListMan *pMan, SYMYOVA_SYMBOL_LIST *pOffline);
RTS_I64 SymYOVAGetState(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 timeout);
SYMYOVA_SYMBOL_DESC *SymYOVAGetSymbolDescByIndex(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 index);
SYMYOVA_TYPE_INFO *SymYOVAGetTypeInfo(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 typeId);
SYMYOVA_VAR_LIST *SymYOVADefineVarList(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 timeout, const char *const *ppNames,
                                       RTS_UI64 count);
RTS_UI8 SymYOVADeleteVarList(RTS_I64 channel, SYMYOVA_VAR_LIST *pList);
RTS_UI8 SymYOVASendVarList(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList);
RTS_UI8 SymYOVAUpdateVarListBlocks(RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList);
RTS_UI8 SymYOVAGetValues(RTS_I64 channel, SYMYOVA_VAR_LIST *pList, PlcVarValue ***pppValues, RTS_UI64 *pCount);
RTS_UI8 SymYOVAUpdateVarList(RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList, PlcVarValue ***pppValues, RTS_UI64 *pCount);
// No lengths accompany ppValues. The write path in SymYOVAVarList.cpp copies pulVarSizes[i] bytes
// for variable i, so each pointer must reach at least that much readable memory.
RTS_UI8 SymYOVAWriteVarListMP(SymbolListMan *pMan, RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList,
                              const void *const *ppValues, RTS_UI64 consistency);
RTS_UI8 SymYOVAWriteVarsMP(SymbolListMan *pMan, RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, const char *const *ppNames,
                           RTS_UI64 count, const void *const *ppValues, RTS_UI64 consistency);
RTS_UI8 SymYOVAWriteResult(SymbolListMan *pMan, RTS_I64 channel);
RTS_I64 SymYOVASetCommBufferSize(RTS_I64 channel, RTS_I64 size);

#ifdef __cplusplus
}
#endif
