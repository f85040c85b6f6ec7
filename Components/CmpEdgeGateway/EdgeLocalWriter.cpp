// Whether a settings writer sits on this node: the writer's device session is looked up on the
// channels of the channel server, and the channel that carries it must come from this node through
// the default router. The lower layers are reached through a table that the tests replace.
#include "EdgeGatewayInternal.h"
#include "CmpChannelServer.h"
#include "CmpCommunicationLib.h"
#include "CmpDevice.h"
#include "CmpRouter.h"

namespace {

constexpr RTS_UI32 kChannelOpen = 1;
constexpr RTS_UI16 kStatusServerReady = 0x1000;

const EdgeLocalWriterOps kRealOps = {
    NetServerGetMaxChannels, RouterGetHostAddress, RouterGetInstanceByName,
    NetServerGetChannelInfoByIndex3, NetServerGetStatus, DevSrvIsSessionValid,
};
const EdgeLocalWriterOps *s_pOps = &kRealOps;

} // namespace

void EdgeSetLocalWriterOps(const EdgeLocalWriterOps *pOps) { s_pOps = pOps != nullptr ? pOps : &kRealOps; }

RTS_I32 EdgeIsLocalWriter(RTS_UI32 ulSessionId)
{
    const EdgeLocalWriterOps &ops = *s_pOps;
    RTS_UI16 usCount = 0;
    NODE_ADDRESS own = {};
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    if (ops.pfGetMaxChannels(&usCount) != ERR_OK || ops.pfGetHostAddress(nullptr, &own) != ERR_OK ||
        ops.pfGetRouter(nullptr, &hRouter) != ERR_OK)
        return 0;
    for (RTS_UI16 i = 0; i < usCount; ++i) {
        RTS_UI32 ulState = 0;
        NETSERVER_CHANNEL_INFO info = {};
        RTS_UI64 ullSize = NETSERVER_CHANNEL_INFO_SIZE;
        if (ops.pfGetChannelInfo(i, &ulState, &info, &ullSize) != ERR_OK || ullSize != NETSERVER_CHANNEL_INFO_SIZE ||
            ulState != kChannelOpen)
            continue;
        RTS_UI16 usStatus = 0;
        RTS_UI8 byScale = 0;
        RTS_UI32 ulDone = 0, ulTotal = 0;
        if (ops.pfGetStatus(static_cast<RTS_UI16>(info.ulChannelId), &usStatus, &byScale, &ulDone, &ulTotal) != ERR_OK ||
            usStatus != kStatusServerReady)
            continue;
        if (ops.pfIsSessionValid(info.ulChannelId, ulSessionId) != 1)
            continue;
        /* the writer's channel: local when it came through the default router from our own address */
        return info.hRouter == hRouter && info.bRelative == 0 && AddrEqualsBuffer(&own, info.peerAddress, info.byAddrWords) ? 1 : 0;
    }
    return 0;
}
