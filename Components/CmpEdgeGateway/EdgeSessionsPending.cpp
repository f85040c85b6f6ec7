// The network task's view of sessions while the session part of the link is not built: no session
// exists, so every session packet names no session and is refused with 28.
#include "EdgeGatewayInternal.h"

EdgeSession *EdgeSessionFindById(EdgeConnection *, RTS_UI32) { return nullptr; }

void EdgeSessionsConnectionLost(EdgeConnection *) {}

RTS_RESULT EdgeSessionsDeleteAll(void) { return ERR_OK; }
