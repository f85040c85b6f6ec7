// STAND-IN, to be deleted when the crypto API's own files join this component: an empty export
// table and a hook handler that does nothing, both weak so that the real definitions replace them.
#include "OpenSSLInternal.h"
#include "ComponentFrame.h"

__attribute__((weak)) extern const EXPORT_TABLE_ROW g_CryptoApiExports[] = {
    EXPORT_TABLE_END,
};

extern "C" {

__attribute__((weak)) RTS_RESULT CmpOpenSSLCryptoInit(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR)
{
    return ERR_OK;
}

} // extern "C"
