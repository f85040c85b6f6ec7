// Diffie-Hellman parameters of server contexts: the start-up setting, the parameter file and the
// job that generates it.
#pragma once

#include "Tls.h"
#include "CertStoreInternal.h" /* TlsGenerateDHParams, run by the store's background jobs */

#define TLS_DHPARAMS_FILE "$.pki$/own/tls/dhparams.pem"

typedef struct evp_pkey_st EVP_PKEY;
/* Completion of a generation job: its result and the caller's value. */
typedef void (*PFTLSDHJOBDONE)(RTS_RESULT result, void *pUser);
typedef RTS_RESULT (*PFTLSDHJOBSTART)(RTS_UI32 ulBits, void *pUser, PFTLSDHJOBDONE pfDone);

#ifdef __cplusplus
extern "C" {
#endif

/* The parameters of the file, or null (missing or unreadable). */
EVP_PKEY *TlsReadDHParams(void);
/* Queues a generation job; 10 when queued. */
RTS_RESULT TlsStartDHParamsJob(RTS_UI32 ulBits, void *pUser, PFTLSDHJOBDONE pfDone);
/* Seam for tests: who starts the jobs (null: the component's own worker). */
void TlsDhSetJobStarter(PFTLSDHJOBSTART pfStart);
/* Waits for every job started so far. */
void TlsDhJoinJobs(void);

RTS_RESULT CmpOpenSSLRegisterSecuritySettings(void);
RTS_RESULT CmpOpenSSLCheckDHParams(void);
RTS_RESULT CmpOpenSSLUnregisterSecuritySettings(void);
RTS_RESULT CmpOpenSSLDhHook(RTS_UI32 ulHook);

#ifdef __cplusplus
}
#endif
