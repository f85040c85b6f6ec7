// Services of the crypto component that the operating-system layer relies on: registering the
// entropy provider that seeds the random generator, and drawing strong random bytes.
#pragma once

#include "ComponentModel.h"

/* A byte buffer with its capacity and used length. */
typedef struct tagRtsByteString {
    RTS_UI32 ui32MaxLen; /* capacity of pByData */
    RTS_UI32 ui32Len;    /* bytes in use */
    RTS_UI8 *pByData;
} RtsByteString;

#define CRYPTO_PROVIDER_COPY_SIZE 32u /* bytes of a provider record the crypto component keeps */

#ifdef __cplusplus
static_assert(sizeof(RtsByteString) == 16);
extern "C" {
#endif

/* Pointer to a provider record whose first u32 is its size. 0 when registered, 1 when a provider
   is registered already (nothing changes), 2 for a missing or too short record. */
RTS_RESULT CryptoRegisterProvider(const void *pProvider);
/* Fills ulNumOfRandomBytes strong random bytes into pRandom and sets its length. */
RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ulNumOfRandomBytes, RtsByteString *pRandom);

#ifdef __cplusplus
}
#endif
