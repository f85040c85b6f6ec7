// Platform services of the TLS library on the runtime's operating-system layer: locks, run-once,
// thread-local keys, thread ids, atomics, time, sleeping, entropy and nonces. A library built for
// this runtime calls these hooks; a distribution's library brings its own services and does not.
#pragma once

#include "RtsTypes.h"
#include "ResultCodes.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The random pool of the library as the entropy and nonce hooks see it. */
typedef struct tagOpenSSLPortRandPool {
    void *pContext;
    /* Bytes the pool still needs, given an entropy factor. */
    size_t (*pfBytesNeeded)(void *pContext, unsigned int uEntropyFactor);
    /* Adds bytes credited with entropy in bits; 1 on success. */
    int (*pfAddBytes)(void *pContext, const unsigned char *pBytes, size_t len, size_t entropyBits);
    /* Entropy now available in bits. */
    size_t (*pfEntropyAvailable)(void *pContext);
} OpenSSLPortRandPool;

typedef void (*PF_OPENSSLPORT_INIT)(void);
typedef void (*PF_OPENSSLPORT_CLEANUP)(void *);

void *OpenSSLPortLockNew(void);
int OpenSSLPortReadLock(void *pLock);
int OpenSSLPortWriteLock(void *pLock);
int OpenSSLPortUnlock(void *pLock);
void OpenSSLPortLockFree(void *pLock);

/* Once word: 0 not run, 1 running, 2 done. Answers 1 once the word reads 2. */
int OpenSSLPortRunOnce(RTS_UI32 *pOnce, PF_OPENSSLPORT_INIT pfInit);

int OpenSSLPortInitLocal(RTS_UI64 *pKey, PF_OPENSSLPORT_CLEANUP pfCleanup);
int OpenSSLPortCleanupLocal(RTS_UI64 *pKey);
void *OpenSSLPortGetLocal(RTS_UI64 *pKey);
int OpenSSLPortSetLocal(RTS_UI64 *pKey, void *pValue);

RTS_UI64 OpenSSLPortGetCurrentId(void);
int OpenSSLPortCompareId(RTS_UI64 a, RTS_UI64 b);

/* Probes whether the operating-system layer offers 8-byte atomic reads; -1 before the probe. */
void OpenSSLPortProbeAtomics(void);
RTS_I32 OpenSSLPortAtomicsAvailable(void);
int OpenSSLPortAtomicAdd(RTS_I32 *pValue, RTS_I32 amount, RTS_I32 *pNew, void *pLock);
int OpenSSLPortAtomicOr(RTS_UI64 *pValue, RTS_UI64 bits, RTS_UI64 *pNew, void *pLock);
int OpenSSLPortAtomicLoad(RTS_UI64 *pValue, RTS_UI64 *pOut, void *pLock);
int OpenSSLPortAtomicLoadInt(RTS_I32 *pValue, RTS_I32 *pOut, void *pLock);

void OpenSSLPortDelay(RTS_UI32 ulMs);
/* Milliseconds since 1970 (UTC); 0 when the clock fails. */
RTS_UI64 OpenSSLPortGetTime(void);

/* Fills the pool from the registered entropy provider; answers the entropy now in the pool. */
size_t OpenSSLPortGetEntropy(OpenSSLPortRandPool *pPool);
/* Adds the calling task's handle and the nanosecond clock (16 bytes, no entropy credited). */
int OpenSSLPortGetNonce(OpenSSLPortRandPool *pPool);
int OpenSSLPortRandPoolInit(void);
void OpenSSLPortRandPoolCleanup(void);
void OpenSSLPortRandPoolKeepOpen(int bKeepOpen);

/* Where the entropy hook prints its two messages; tests capture them here (null: SysOutPrintf). */
typedef void (*PF_OPENSSLPORT_PRINT)(const char *pszText);
void OpenSSLPortSetPrint(PF_OPENSSLPORT_PRINT pfPrint);

#ifdef __cplusplus
}
#endif
