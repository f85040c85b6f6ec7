// Groups 3 (channels) and 0x101 (name service) until their managers are part of the gateway:
// every request of them is answered as an unknown command, and there is nothing to poll or drop.
#include "GatewayInternal.h"

RTS_RESULT GwChannelHandleRequest(RTS_UI64, RTS_UI16) { return ERR_GW_UNKNOWN_COMMAND; }
RTS_RESULT GwNameServiceHandleRequest(RTS_UI64, RTS_UI16) { return ERR_GW_UNKNOWN_COMMAND; }
void GwChannelPoll() {}
void GwChannelsClientRemoved(RTS_UI64) {}
