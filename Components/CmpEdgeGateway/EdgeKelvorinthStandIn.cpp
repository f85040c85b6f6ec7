// STAND-IN for the client library's C calls the cloud link needs that the library does not offer yet
// (symbols, cyclic lists, synchronous writes and services): each answers 1. Delete a function here
// when the library gains it (same names).
#include "EdgeGatewayInternal.h"

extern "C" {

RTS_RESULT KelvorinthGetItem(RTS_HANDLE, const char *, void *) { return ERR_FAILED; }
RTS_RESULT KelvorinthLoadSymbolsFromPlc2(RTS_HANDLE, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT KelvorinthScanNetwork2(RTS_HANDLE, void *, void *, void *) { return ERR_FAILED; }
RTS_RESULT KelvorinthSetPeriodicCallback(RTS_HANDLE, RTS_UI32, void *, void *) { return ERR_FAILED; }
RTS_RESULT KelvorinthSyncSendService(RTS_HANDLE, const RTS_UI8 *, RTS_UI32, RTS_UI8 **, RTS_UI32 *) { return ERR_FAILED; }
RTS_RESULT KelvorinthSyncWriteVarsToPlc2(RTS_HANDLE, const char **, RTS_UI32, void **) { return ERR_FAILED; }
RTS_HANDLE KelvorinthCycDefineVarList2(RTS_HANDLE, const char **, RTS_UI32, RTS_UI32, void *, void *, void *, void *, RTS_UI32,
                                       RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = ERR_FAILED;
    return nullptr;
}
RTS_RESULT KelvorinthCycAddSymbolsToVarList(RTS_HANDLE, RTS_HANDLE, const char **, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT KelvorinthCycDeleteVarList(RTS_HANDLE, RTS_HANDLE) { return ERR_FAILED; }
RTS_RESULT KelvorinthCycGetChangedList(RTS_HANDLE, RTS_HANDLE, void **, RTS_UI64 **, RTS_UI32 *) { return ERR_FAILED; }
RTS_RESULT KelvorinthCycReadVars(RTS_HANDLE, RTS_HANDLE, void ***, RTS_UI32 *) { return ERR_FAILED; }

} // extern "C"
