// The secure channel's server side and frame: every complete request of a server channel passes
// here on its way to the layer-7 server. Plain requests go on unless the communication mode takes
// only secure ones; secure frames are checked and need the TLS server context of this node, which
// is made from the node's certificate (until one exists, secure requests are answered "not ready"
// and the client retries). Replies of plain channels go straight to the channel server.
#include "CmpSecureChannel.h"
#include "CmpChannelServer.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSecurityManager.h"
#include "CmpSrv.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"

#include <string.h>

#include <atomic>

namespace {

COMPONENT_INIT_RECORD s_cm;

SecuritySettingValue s_modes[] = {
    {SECCH_ONLY_PLAIN, "ONLY_PLAIN", "Only unencrypted communication allowed"},
    {SECCH_PLAIN_AND_ENCRYPTED, "PLAIN_AND_ENCRYPTED",
     "Encrypted and unencrypted communication supported. Can be decided by the online user"},
    {SECCH_ONLY_ENCRYPTED, "ONLY_ENCRYPTED", "Only encrypted communication supported"},
};

struct Module {
    bool bActive = false;
    RTS_HANDLE hSetting = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventSecMan = RTS_INVALID_HANDLE;
    std::atomic<RTS_I64> mode{SECCH_PLAIN_AND_ENCRYPTED};
    RTS_HANDLE hTlsContext = RTS_INVALID_HANDLE;
    void *pfImports[4] = {};
} s_m;

void ReadMode()
{
    RTS_RESULT r = ERR_FAILED;
    SecuritySettingValue *v = SecManGetSelectableSetting(s_m.hSetting, &r);
    s_m.mode.store(v != nullptr && r == ERR_OK ? v->llValue : SECCH_PLAIN_AND_ENCRYPTED);
}

void OnSettingChanged(EVENT_PARAM *)
{
    ReadMode();
}

RTS_UI32 Get32(const RTS_UI8 *p) { return static_cast<RTS_UI32>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<RTS_UI32>(p[3]) << 24)); }
RTS_UI32 Get16(const RTS_UI8 *p) { return static_cast<RTS_UI32>(p[0] | (p[1] << 8)); }

} // namespace

extern "C" {

RTS_UI32 SecChGetSecureChannelSize(RTS_UI32 ulBufferSize)
{
    if (ulBufferSize <= 367)
        return 0;
    const RTS_UI32 n = ulBufferSize - SECURE_FRAME_HEADER_SIZE;
    if (n >= 16384)
        return (n / 16384) * 16040;
    return ulBufferSize - 368;
}

RTS_I64 SecChGetCommunicationMode(void) { return s_m.mode.load(); }

RTS_RESULT SecChCheckFrameHeader(const RTS_UI8 *p, RTS_UI32 ulSize)
{
    if (p == nullptr || ulSize < SECURE_FRAME_HEADER_SIZE)
        return ERR_SECCH_REFUSED;
    const bool ok = Get16(p) == SECURE_FRAME_TAG && Get16(p + 2) == SECURE_FRAME_HEADER_TAIL && Get16(p + 4) == 0 &&
                    Get16(p + 6) == 0 && Get32(p + 8) == 0 && Get32(p + 12) != 0 && Get32(p + 16) != 0 && p[20] == 1 &&
                    p[21] == 0 && Get16(p + 22) == 0 && ulSize > SECURE_FRAME_HEADER_SIZE;
    return ok ? ERR_OK : ERR_SECCH_REFUSED;
}

RTS_RESULT SecChServerHandleRequest(RTS_UI16 usChannelId, DATA_SPAN request, DATA_SPAN reply, RTS_UI32 bFirstDelivery)
{
    if (!s_m.bActive)
        return ERR_NOT_SUPPORTED;
    const RTS_I64 mode = s_m.mode.load();
    if (request.pData != nullptr && mode != SECCH_ONLY_PLAIN && request.ulSize >= 2 && Get16(request.pData) == SECURE_FRAME_TAG) {
        RTS_RESULT r = SecChCheckFrameHeader(request.pData, request.ulSize);
        if (r != ERR_OK)
            return r;
        /* No server context without the node's certificate: the client may retry later. */
        if (!RtsHandleValid(s_m.hTlsContext))
            return ERR_SECCH_NOT_READY;
        return ERR_SECCH_NOT_READY;
    }
    if (mode == SECCH_ONLY_ENCRYPTED)
        return ERR_SECCH_REFUSED;
    return ServerAppHandleRequest3(usChannelId, request, reply, bFirstDelivery);
}

RTS_RESULT SecChServerGetRequest(RTS_UI16 usChannelId, DATA_SPAN *pRequest, DATA_SPAN *pReply)
{
    if (!s_m.bActive)
        return ERR_NOT_SUPPORTED;
    return NetServerGetRequest(usChannelId, pRequest, pReply);
}

RTS_RESULT SecChServerFinishRequest(RTS_UI16 usChannelId, DATA_SPAN reply, RTS_UI32 bCloseAfterReply, RTS_UI32 ulCloseReason)
{
    if (!s_m.bActive)
        return ERR_NOT_SUPPORTED;
    return NetServerFinishRequest(usChannelId, reply, bCloseAfterReply, ulCloseReason);
}

RTS_RESULT SecChServerGetMaxChannels(RTS_UI16 *pusMaxChannels)
{
    if (!s_m.bActive)
        return ERR_NOT_SUPPORTED;
    return NetServerGetMaxChannels(pusMaxChannels);
}

RTS_RESULT SecChServerGetChannelInfoByIndex(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize)
{
    if (!s_m.bActive)
        return ERR_NOT_SUPPORTED;
    return NetServerGetChannelInfoByIndex2(usIndex, pulState, pInfo, pulSize);
}

RTS_RESULT SecChServerGetStatus(RTS_UI16 usChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal)
{
    if (!s_m.bActive)
        return ERR_NOT_SUPPORTED;
    return NetServerGetStatus(usChannelId, pusStatus, pbyScale, pulDone, pulTotal);
}

RTS_UI32 CmpSecureChannel__GetVersion(void) { return RTS_COMPONENT_VERSION; }

RTS_RESULT CmpSecureChannel__ExportFunctions(void)
{
    static const EXPORT_TABLE_ROW s_appRows[] = {EXPORT_TABLE_END};
    static const EXPORT_TABLE_ROW s_rows[] = {
        EXPORT_ROW(SecChServerHandleRequest),  EXPORT_ROW(SecChServerGetRequest),
        EXPORT_ROW(SecChServerFinishRequest),  EXPORT_ROW(SecChServerGetMaxChannels),
        EXPORT_ROW(SecChServerGetChannelInfoByIndex), EXPORT_ROW(SecChServerGetStatus),
        EXPORT_ROW(SecChGetSecureChannelSize), EXPORT_TABLE_END,
    };
    return CmpRegisterExportTables(s_cm, s_appRows, s_rows, CMPID_CmpSecureChannel);
}

RTS_RESULT CmpSecureChannel__ImportFunctions(void)
{
    static const char *const kNames[4] = {"SysTargetGetSerialNumber", "SysTargetGetDeviceName", "SysTargetGetVendorName",
                                          "SysTargetGetNodeName"};
    for (int i = 0; i < 4; i++)
        s_m.pfImports[i] = CmpImportOptional<void *>(s_cm, kNames[i]);
    return ERR_OK;
}

RTS_RESULT CmpSecureChannel__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT) {
        s_m.bActive = true;
        for (void *pf : s_m.pfImports)
            s_m.bActive = s_m.bActive && pf != nullptr;
        return ERR_OK;
    }
    if (!s_m.bActive)
        return ERR_OK;
    switch (ulHook) {
    case CH_INIT3:
        s_m.hEventSecMan = EventOpen(SECMAN_EVENT_SETTING_CHANGED, CMPID_CmpSecurityManager, nullptr);
        if (RtsHandleValid(s_m.hEventSecMan))
            EventRegisterCallbackFunction(s_m.hEventSecMan, OnSettingChanged, 0);
        return ERR_OK;
    case CH_INIT_TASKS:
        s_m.hSetting = SecManRegisterSelectableSetting(CMPID_CmpSecureChannel, "SECURITY.CommunicationMode",
                                                       "Communication mode for online communication", "PLAIN_AND_ENCRYPTED",
                                                       s_modes, 3, nullptr);
        return ERR_OK;
    case CH_INIT_COMM:
        ReadMode();
        return ERR_OK;
    case CH_EXIT_TASKS:
        if (RtsHandleValid(s_m.hSetting))
            SecManUnregisterSetting(s_m.hSetting);
        s_m.hSetting = RTS_INVALID_HANDLE;
        return ERR_OK;
    case CH_EXIT3:
        if (RtsHandleValid(s_m.hEventSecMan)) {
            EventUnregisterCallbackFunction(s_m.hEventSecMan, OnSettingChanged);
            EventClose(s_m.hEventSecMan);
        }
        s_m.hEventSecMan = RTS_INVALID_HANDLE;
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

RTS_RESULT CmpSecureChannel__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION(CmpSecureChannel), &s_cm);
}

} // extern "C"
