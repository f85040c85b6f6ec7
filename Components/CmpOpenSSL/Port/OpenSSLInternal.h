// What the files of the crypto component share among themselves: the state word, the memory hooks
// and their large-block cache, the provider record, the I/O methods and the clock the waiting
// paths use (a seam for tests).
#pragma once

#include "CmpOpenSSL.h"

#include <openssl/bio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- State (OpenSSLState.cpp) ---- */
RTS_UI32 CmpOpenSSLGetState(void);
/* Stores the value only when it is greater than the current one. */
void CmpOpenSSLSetState(RTS_UI32 ulState);
void CmpOpenSSLRebuildLogFilter(void);

/* ---- Memory hooks and large-block cache (OpenSSLMemory.cpp) ---- */
#define CMPOPENSSL_LARGE_BLOCK 0x100000u /* requests of this size and more use the cache */
#define CMPOPENSSL_CACHE_WAIT_MS 4999u   /* longest wait for a busy cached block */
#define CMPOPENSSL_CACHE_STEP_MS 100u
/* Entropy still missing after this long: the wait is announced on the console, once. */
#define CMPOPENSSL_ENTROPY_WAIT_MS 5000u

void *OpenSSL_wrapper_malloc(size_t size, const char *pszFile, int iLine);
void *OpenSSL_wrapper_realloc(void *p, size_t size, const char *pszFile, int iLine);
void OpenSSL_wrapper_free(void *p, const char *pszFile, int iLine);
/* Installs the hooks and creates the cache pool; 1 when the library refused the hooks. */
RTS_RESULT CmpOpenSSLInitMemory(void);
RTS_UI32 CmpOpenSSLMemoryHooksInstalled(void);
/* Reads "UseLargeMemBlockPool" (0 when the cache pool does not exist). */
void CmpOpenSSLReadMemorySettings(void);
/* Releases every cached block and the cache pool; after the library's clean-up. */
void CmpOpenSSLExitMemory(void);
/* Number of cache entries and how many of them are in use (for tests and diagnostics). */
RTS_UI32 CmpOpenSSLCacheEntries(RTS_UI32 *pulInUse);

/* Time the waiting paths see; tests put a fake clock here. */
typedef struct tagCmpOpenSSLClock {
    RTS_UI32 (*pfGetMs)(void);
    void (*pfSleepMs)(RTS_UI32 ulMs);
} CmpOpenSSLClock;
void CmpOpenSSLSetClock(const CmpOpenSSLClock *pClock); /* null: the runtime's clock */
const CmpOpenSSLClock *CmpOpenSSLGetClock(void);

/* ---- Entropy provider (OpenSSLProvider.cpp) ---- */
void CmpOpenSSLClearProvider(void);
RTS_RESULT CmpOpenSSLInitRand(void);

/* ---- I/O methods (OpenSSLBio*.cpp) ---- */
RTS_RESULT CmpOpenSSLCreateBioMethods(void);
void CmpOpenSSLFreeBioMethods(void);
/* Memory-buffer users: a drained receive string asks the reader to retry instead of ending. */
RTS_RESULT BIO_set_rtsbytestring_buffermode(BIO *pBio, RTS_UI32 bBufferMode);
/* Write calls since the last reset, and the data-to-send flag (set by every write). */
RTS_UI32 BIO_get_rtsbytestring_blocks(BIO *pBio, RTS_UI32 bReset);
RTS_UI32 BIO_get_rtsbytestring_datatosend(BIO *pBio, RTS_UI32 bReset);
/* Memory-buffer protocol: the read position back to the start of the receive data (new bytes
   arrived), and/or the send string emptied with its flag and block count (its bytes were sent). */
RTS_RESULT BIO_rtsbytestring_rewind(BIO *pBio, RTS_UI32 bReceive, RTS_UI32 bSend);

#ifdef __cplusplus
}

/* Export rows of the crypto API, registered after the component's own C functions. */
extern const EXPORT_TABLE_ROW g_CryptoApiExports[];
#endif
