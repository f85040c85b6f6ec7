// STAND-IN for the client library's C calls the cloud link needs that the library does not offer yet
// (periodic callback): each answers 1. Delete a function here when the library gains it (same
// names and signatures, declared in EdgeGatewayInternal.h).
#include "EdgeGatewayInternal.h"

extern "C" {

RTS_INTPTR KelvorinthSetPeriodicCallback(RTS_HANDLE, RTS_UI64, PF_KELV_PERIODIC, void *) { return ERR_FAILED; }

} // extern "C"
