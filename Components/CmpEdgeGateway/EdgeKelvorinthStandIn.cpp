// STAND-IN for the client library's C calls the cloud link needs that the library does not offer yet
// (synchronous writes and services): each answers 1. Delete a function here when
// the library gains it (same names).
#include "EdgeGatewayInternal.h"

extern "C" {

RTS_RESULT KelvorinthSyncSendService(RTS_HANDLE, const RTS_UI8 *, RTS_UI32, RTS_UI8 **, RTS_UI32 *) { return ERR_FAILED; }
RTS_RESULT KelvorinthSyncWriteVarsToPlc2(RTS_HANDLE, const char **, RTS_UI32, void **) { return ERR_FAILED; }

} // extern "C"
