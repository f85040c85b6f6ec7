// Shared between the parts of SysCrypto: the kernel entropy-pool seam.
#pragma once

#include "SysCrypto.h"

/* What the entropy source does to the kernel's pool; tests put fakes in its place so that they never
   feed the machine's pool. Counts are bits; the add returns 0 or the system's error number. */
typedef struct tagSYSCRYPTO_OS_OPS {
    int (*pfGetEntropyCount)(void);                         /* -1 when it cannot be read */
    int (*pfAddEntropy)(const SYSCRYPTO_ADD_ENTROPY *pAdd); /* RNDADDENTROPY on "/dev/random" */
    long (*pfGetRandom)(void *pBuffer, RTS_SIZE nSize, unsigned int flags);
    const char *pszPoolSizeFile;                            /* "/proc/sys/kernel/random/poolsize" */
    const char *pszDefaultSource;                           /* "/dev/hwrng" */
} SYSCRYPTO_OS_OPS;

/* Null restores the real operations. */
void SysCryptoSetOsOps(const SYSCRYPTO_OS_OPS *pOps);

/* State read back by tests. */
RTS_I32 SysCryptoGetTarget(void);
int SysCryptoGenerationOn(void);
const char *SysCryptoGetSource(void);
int SysCryptoSourceAvailable(void);
const CRYPTO_PROVIDER *SysCryptoGetProvider(void);
