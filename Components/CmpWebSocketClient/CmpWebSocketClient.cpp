// Entry of CmpWebSocketClient: its nine exports; no hooks, imports or classes of its own.
#include "CmpWebSocketClient.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

namespace {

COMPONENT_INIT_RECORD s_cm;

const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(WsClientCreate),     EXPORT_ROW(WsClientDelete),        EXPORT_ROW(WsClientConnect),
    EXPORT_ROW(WsClientDisconnect), EXPORT_ROW(WsClientSend),          EXPORT_ROW(WsClientProcess),
    EXPORT_ROW(WsClientGetHttpHeader), EXPORT_ROW(WsClientSetCookie),  EXPORT_ROW(WsClientSetProxy),
    EXPORT_TABLE_END,
};

RTS_RESULT CmpWebSocketClient__ExportFunctions(void) { return CmpRegisterExports(s_cm, s_exports, 0, CMPID_CmpWebSocketClient); }
RTS_RESULT CmpWebSocketClient__ImportFunctions(void) { return ERR_OK; }
RTS_UI32 CmpWebSocketClient__GetVersion(void) { return WS_VERSION; }
RTS_RESULT CmpWebSocketClient__HookFunction(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

} // namespace

extern "C" RTS_RESULT CmpWebSocketClient__Entry(COMPONENT_INIT_RECORD *pInitStruct)
{
    return CmpFillInitRecord(pInitStruct, COMPONENT_DESCRIPTION(CmpWebSocketClient), &s_cm);
}
