// Entry of CmpWebSocketClient: its nine exports; no hooks, imports or classes of its own.
#include "CmpWebSocketClient.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"
#include "WsClientInternal.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"WS_BUFFER_MIN", WS_BUFFER_MIN,
     "a smaller buffer size: WsClientCreate fails with ERR_PARAMETER"},
    {"WS_HOST_MAX", WS_HOST_MAX,
     "a longer host name in the URL: WsClientCreate fails with ERR_WS_URL"},
    {"WS_PONG_FLUSH_TRIES", WS_PONG_FLUSH_TRIES,
     "a data frame still not sent after this many flushes: that ping's pong is not sent, the connection stays"},
    {"WS_WAKE_DRAIN_MAX", WS_WAKE_DRAIN_MAX,
     "further signals end the next wait at once and are read then"},
};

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
