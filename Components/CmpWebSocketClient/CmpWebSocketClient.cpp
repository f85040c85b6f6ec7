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

} // namespace

COMPONENT_FRAME(CmpWebSocketClient, .pCm = &s_cm, .ulVersion = WS_VERSION, .pExports = s_exports);
