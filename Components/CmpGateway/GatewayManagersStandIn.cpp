// Group 3 (channels) until its manager is part of the gateway: every request of it is answered as
// an unknown command, and there is nothing to poll or drop.
#include "GatewayInternal.h"

RTS_RESULT GwChannelHandleRequest(RTS_UI64, RTS_UI16) { return ERR_GW_UNKNOWN_COMMAND; }
void GwChannelPoll() {}
void GwChannelsClientRemoved(RTS_UI64) {}
