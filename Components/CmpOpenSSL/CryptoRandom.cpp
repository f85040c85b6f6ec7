// Strong random bytes of the crypto API, drawn from the library's generator once the component is
// operational (its entropy provider has seeded the generator).
#include "CmpOpenSSL.h"

#include <openssl/rand.h>

extern "C" RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ulNumOfRandomBytes, RtsByteString *pRandom)
{
    /* Checked first: the library must not be touched before the component has installed its
       memory functions. */
    if (OpenSSLCheckState("CryptoGenerateRandomNumber", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (pRandom == nullptr || pRandom->pByData == nullptr || pRandom->ui32MaxLen == 0 || ulNumOfRandomBytes == 0 ||
        pRandom->ui32MaxLen < ulNumOfRandomBytes)
        return ERR_PARAMETER;
    if (ulNumOfRandomBytes > static_cast<RTS_UI32>(0x7FFFFFFF) ||
        RAND_bytes(pRandom->pByData, static_cast<int>(ulNumOfRandomBytes)) != 1)
        return ERR_FAILED;
    pRandom->ui32Len = ulNumOfRandomBytes;
    return ERR_OK;
}
