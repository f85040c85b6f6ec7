// STAND-IN for the client library's C interface until the library's handler and C interface are
// built: a handler is a plain record that keeps the client information; every other call answers 1.
// Delete this file when the real interface is linked (its functions have the same names).
#include "EdgeGatewayInternal.h"

#include <cstring>
#include <string>

namespace {

struct StandInHandler {
    std::string product, vendor, version;
    RTS_UI16 usClientType = 0;
};

} // namespace

extern "C" {

RTS_HANDLE KelvorinthCreateFromConfig(void *, void *, const char *) { return new (std::nothrow) StandInHandler(); }

RTS_RESULT KelvorinthDelete(RTS_HANDLE hKelvorinth)
{
    if (hKelvorinth == nullptr)
        return ERR_FAILED;
    delete static_cast<StandInHandler *>(hKelvorinth);
    return ERR_OK;
}

RTS_RESULT KelvorinthSetClientInfo(RTS_HANDLE hKelvorinth, const char *pszProductName, const char *pszVendorName,
                                   const char *pszVersion, RTS_UI16 usClientType)
{
    if (hKelvorinth == nullptr)
        return ERR_FAILED;
    auto *p = static_cast<StandInHandler *>(hKelvorinth);
    p->product = pszProductName != nullptr ? pszProductName : "";
    p->vendor = pszVendorName != nullptr ? pszVendorName : "";
    p->version = pszVersion != nullptr ? pszVersion : "";
    p->usClientType = usClientType;
    return ERR_OK;
}

RTS_RESULT KelvorinthConnect(RTS_HANDLE, RTS_UI64, RTS_HANDLE, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT KelvorinthDisconnect(RTS_HANDLE) { return ERR_FAILED; }
RTS_UI32 KelvorinthGetState(RTS_HANDLE) { return 1; }
RTS_RESULT KelvorinthGetLastConnectError(RTS_HANDLE) { return ERR_FAILED; }
RTS_RESULT KelvorinthEnterOnlineAccess(RTS_HANDLE) { return ERR_FAILED; }
RTS_RESULT KelvorinthLeaveOnlineAccess(RTS_HANDLE) { return ERR_FAILED; }
RTS_RESULT KelvorinthGetConfig(RTS_HANDLE, void **, void **) { return ERR_FAILED; }
RTS_RESULT KelvorinthGetDeviceInfo2(RTS_HANDLE, void **) { return ERR_FAILED; }
RTS_RESULT KelvorinthGetItem(RTS_HANDLE, const char *, void *) { return ERR_FAILED; }
RTS_RESULT KelvorinthLoadSymbolsFromPlc2(RTS_HANDLE, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT KelvorinthScanNetwork2(RTS_HANDLE, void *, void *, void *) { return ERR_FAILED; }
RTS_RESULT KelvorinthSetPeriodicCallback(RTS_HANDLE, RTS_UI32, void *, void *) { return ERR_FAILED; }
RTS_RESULT KelvorinthSetStateChangedCallback(RTS_HANDLE, void *, void *, RTS_UI32, RTS_UI32) { return ERR_FAILED; }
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
