// STAND-IN, to be deleted when the crypto API's own files join this component: an empty export
// table, a hook handler that does nothing and the random numbers the operating-system layer already
// uses, all weak so that the real definitions replace them.
#include "OpenSSLInternal.h"
#include "ComponentFrame.h"

#include <openssl/rand.h>

__attribute__((weak)) extern const EXPORT_TABLE_ROW g_CryptoApiExports[] = {
    EXPORT_TABLE_END,
};

extern "C" {

__attribute__((weak)) RTS_RESULT CmpOpenSSLCryptoInit(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR)
{
    return ERR_OK;
}

/* Checks the state first: the library must not be touched before the memory functions are in. */
__attribute__((weak)) RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ulNumOfRandomBytes, RtsByteString *pRandom)
{
    if (OpenSSLCheckState("CryptoGenerateRandomNumber", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (pRandom == nullptr || pRandom->pByData == nullptr || pRandom->ui32MaxLen == 0 || ulNumOfRandomBytes == 0 ||
        pRandom->ui32MaxLen < ulNumOfRandomBytes)
        return ERR_PARAMETER;
    if (ulNumOfRandomBytes > 0x7FFFFFFFu || RAND_bytes(pRandom->pByData, static_cast<int>(ulNumOfRandomBytes)) != 1)
        return ERR_FAILED;
    pRandom->ui32Len = ulNumOfRandomBytes;
    return ERR_OK;
}

} // extern "C"
