// STAND-IN for the client library's C calls the cloud link needs that the library does not offer yet
// (periodic callback): each answers 1. Delete a function here when
// the library gains it (same names).
#include "EdgeGatewayInternal.h"

extern "C" {

RTS_RESULT KelvorinthSetPeriodicCallback(RTS_HANDLE, RTS_UI32, void *, void *) { return ERR_FAILED; }

} // extern "C"
