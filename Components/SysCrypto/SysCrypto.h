// The entropy source: hands the crypto component an entropy provider (getrandom or "/dev/urandom")
// and keeps the kernel's entropy pool fed from a hardware generator, the kernel generator or a
// saved entropy file, which it refreshes while running.
#pragma once

#include "ComponentModel.h"

#define CLASSID_CSysCrypto 0x211u  /* 529 */
#define ITFID_ICmpBase 0u
#define ITFID_ISysCryptoEntropy 190u

#define SYSCRYPTO_MAX_ENTROPY_BYTES 256u /* bytes produced by one SysCryptoGetEntropy call */
#define SYSCRYPTO_SAVE_SLOTS 8u          /* the entropy file holds at most 8 x 256 bytes */

typedef RTS_RESULT (*PF_SYSCRYPTO_GET_ENTROPY)(RTS_HANDLE hInstance, RTS_UI8 *pbyBuffer, RTS_UI32 ulSize, RTS_UI64 *pulBits);

/* The entropy interface: the instance pointer, then its one operation. */
typedef struct tagISysCryptoEntropy {
    RTS_HANDLE hInstance;
    PF_SYSCRYPTO_GET_ENTROPY pfGetEntropy;
} ISysCryptoEntropy;

/* The provider record handed to the crypto component's registration (which copies it). */
typedef struct tagCRYPTO_PROVIDER {
    RTS_UI32 ulSize;          /* 32 */
    RTS_UI32 cmpId;           /* CMPID_SysCrypto */
    ISysCryptoEntropy *pIEntropy;
    RTS_UI32 ulReserved;      /* 16 */
    RTS_UI32 ulVersion;       /* 0x03051500 */
    RTS_UI64 ulFlags;         /* 1 */
} CRYPTO_PROVIDER;

/* The record of RNDADDENTROPY (struct rand_pool_info) with room for 256 bytes. */
typedef struct tagSYSCRYPTO_ADD_ENTROPY {
    RTS_I32 iEntropyBits;
    RTS_I32 iByteCount;
    RTS_UI8 abyData[SYSCRYPTO_MAX_ENTROPY_BYTES];
} SYSCRYPTO_ADD_ENTROPY;

#ifdef __cplusplus
static_assert(sizeof(ISysCryptoEntropy) == 16);
static_assert(sizeof(CRYPTO_PROVIDER) == 32);
static_assert(offsetof(CRYPTO_PROVIDER, pIEntropy) == 8);
static_assert(offsetof(CRYPTO_PROVIDER, ulFlags) == 24);
static_assert(offsetof(SYSCRYPTO_ADD_ENTROPY, abyData) == 8);
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysCrypto)
RTS_RESULT SysCryptoOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_HANDLE SysCrypto__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT SysCrypto__DeleteInstance(RTS_HANDLE hInstance);

/* At most 256 bytes per call; *pulBits receives 8 x the bytes obtained. */
RTS_RESULT SysCryptoGetEntropy(RTS_HANDLE hInstance, RTS_UI8 *pbyBuffer, RTS_UI32 ulSize, RTS_UI64 *pulBits);

/* Where the provider record goes: the crypto component names its registration function (at its
   CH_INIT), and SysCrypto hands the record to it at CH_POST_INIT. Null: the record goes nowhere. */
typedef RTS_RESULT (*PF_SYSCRYPTO_PROVIDER_SINK)(const void *pProvider);
void SysCryptoSetProviderSink(PF_SYSCRYPTO_PROVIDER_SINK pfSink);

#ifdef __cplusplus
}
#endif
