// Services of the crypto component that the operating-system layer relies on: registering the
// entropy provider that seeds the random generator, and drawing strong random bytes.
#pragma once

#include "ComponentModel.h"
#include "CryptoApi.h"

#define CRYPTO_PROVIDER_COPY_SIZE 32u /* bytes of a provider record the crypto component keeps */

#ifdef __cplusplus
extern "C" {
#endif

/* Pointer to a provider record whose first u32 is its size. 0 when registered, 1 when a provider
   is registered already (nothing changes), 2 for a missing or too short record. */
RTS_RESULT CryptoRegisterProvider(const void *pProvider);

#ifdef __cplusplus
}
#endif
