// Diffie-Hellman parameters for server contexts: the security setting that decides whether they
// are made at start-up, reading the parameter file, and generating and writing it in a job.
#include "DhParameters.h"
#include "OpenSSLInternal.h"
#include "CmpSecurityManager.h"
#include "ComponentIds.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysMem.h"
#include "X509CertStore.h"

#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

constexpr const char *kSettingName = "SECURITY.DiffieHellmanParameter_Generate";
constexpr RTS_UI32 kStartupBits = 2048;

SecuritySettingValue s_values[] = {
    {1, "ON_STARTUP", "Create Diffie-Hellman parameters on startup"},
    {0, "ON_REQUEST", "Create Diffie-Hellman parameters only on request"},
};

struct Module {
    RTS_HANDLE hSetting = RTS_INVALID_HANDLE;
    PFTLSDHJOBSTART pfJobStart = nullptr; /* seam: null runs the job as below */
    // Guards running and pairs with idle; hSetting and pfJobStart are accessed without it.
    std::mutex lock;
    std::condition_variable idle;
    unsigned running = 0; /* jobs queued and not completed yet */
};
Module s_dh;

/* The caller's completion, carried as the job's user data. */
struct Job {
    void *pUser;
    PFTLSDHJOBDONE pfDone;
};

// Runs when a generation job has ended. The count drops last, after the caller's function and the
// release of the job record, so TlsDhJoinJobs returns only when both are done.
RTS_RESULT OnJobDone(X509AsyncResult *pResult)
{
    auto *job = static_cast<Job *>(pResult->pUserData);
    if (job->pfDone != nullptr)
        job->pfDone(pResult->result, job->pUser);
    SysMemFreeData(CMPOPENSSL_MEM_TAG, job);
    std::lock_guard<std::mutex> g(s_dh.lock);
    s_dh.running--;
    s_dh.idle.notify_all();
    return ERR_OK;
}

/* A kind-0 job of the certificate jobs' worker task "X509AsyncTask". */
RTS_RESULT StartJob(RTS_UI32 ulBits, void *pUser, PFTLSDHJOBDONE pfDone)
{
    RTS_RESULT r = ERR_OK;
    auto *job = static_cast<Job *>(SysMemAllocData(CMPOPENSSL_MEM_TAG, sizeof(Job), &r));
    auto *async = static_cast<X509AsyncJob *>(SysMemAllocData(CMPOPENSSL_MEM_TAG, sizeof(X509AsyncJob), &r));
    // Either allocation may have failed alone, so the block that did succeed is released.
    if (job == nullptr || async == nullptr) {
        if (job != nullptr)
            SysMemFreeData(CMPOPENSSL_MEM_TAG, job);
        if (async != nullptr)
            SysMemFreeData(CMPOPENSSL_MEM_TAG, async);
        return ERR_NOMEMORY;
    }
    *job = Job{pUser, pfDone};
    memset(async, 0, sizeof(*async));
    async->ui32Kind = X509_ASYNC_KIND_DH_PARAMS;
    async->u1.dh.ui32PrimeBits = ulBits;
    async->completion.pUserData = job;
    async->pfCompletion = OnJobDone;
    {
        // Counted before queuing: the job may complete before X509AsyncJobStart returns, and
        // OnJobDone would then take the unsigned count below zero.
        std::lock_guard<std::mutex> g(s_dh.lock);
        s_dh.running++;
    }
    r = X509AsyncJobStart(async); /* releases the job record itself when it cannot queue it */
    // Only ERR_PENDING means that OnJobDone will run. With another result the job record and the
    // count are undone here, and pfDone is not called.
    if (r != ERR_PENDING) {
        SysMemFreeData(CMPOPENSSL_MEM_TAG, job);
        std::lock_guard<std::mutex> g(s_dh.lock);
        s_dh.running--;
        s_dh.idle.notify_all();
    }
    return r;
}

} // namespace

extern "C" {

EVP_PKEY *TlsReadDHParams(void)
{
    BIO *b = BIO_new_sysfile(TLS_DHPARAMS_FILE, AM_READ);
    if (b == nullptr)
        return nullptr;
    EVP_PKEY *p = PEM_read_bio_Parameters(b, nullptr);
    BIO_free(b);
    ERR_clear_error();
    // A parameter PEM can also hold DSA or EC parameters. Only DH goes to the caller, who then
    // owns the object and frees it.
    if (p != nullptr && EVP_PKEY_get_base_id(p) != EVP_PKEY_DH) {
        EVP_PKEY_free(p);
        p = nullptr;
    }
    return p;
}

// Each path returns ERR_OK, so the outcome shows in the log and in whether TlsReadDHParams finds
// usable parameters, not in the return value.
RTS_RESULT TlsGenerateDHParams(RTS_UI32 ulBits)
{
    EVP_PKEY *pParams = nullptr;
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    const bool ok = pc != nullptr && EVP_PKEY_paramgen_init(pc) == 1 &&
                    EVP_PKEY_CTX_set_dh_paramgen_prime_len(pc, static_cast<int>(ulBits)) == 1 &&
                    EVP_PKEY_CTX_set_dh_paramgen_generator(pc, 2) == 1 && EVP_PKEY_paramgen(pc, &pParams) == 1;
    EVP_PKEY_CTX_free(pc);
    if (!ok) {
        ERR_clear_error();
        EVP_PKEY_free(pParams);
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_INFO, ERR_FAILED, 0, "Diffie-Hellman parameter generation failed.");
        return ERR_OK;
    }
    SysDirCreate2("$.pki$/own/tls", 1);
    if (BIO *b = BIO_new_sysfile(TLS_DHPARAMS_FILE, AM_WRITE)) {
        const int written = PEM_write_bio_Parameters(b, pParams);
        BIO_free(b);
        if (written == 1)
            LogAdd2(CmpOpenSSLGetLogFilter(), LOG_INFO, ERR_OK, 0, "Diffie-Hellman parameter generated successful.");
    }
    ERR_clear_error();
    EVP_PKEY_free(pParams);
    return ERR_OK;
}

RTS_RESULT TlsStartDHParamsJob(RTS_UI32 ulBits, void *pUser, PFTLSDHJOBDONE pfDone)
{
    if (s_dh.pfJobStart != nullptr)
        return s_dh.pfJobStart(ulBits, pUser, pfDone);
    return StartJob(ulBits, pUser, pfDone);
}

void TlsDhSetJobStarter(PFTLSDHJOBSTART pfStart)
{
    s_dh.pfJobStart = pfStart;
}

RTS_RESULT CmpOpenSSLRegisterSecuritySettings(void)
{
    if (s_dh.hSetting == RTS_INVALID_HANDLE) {
        RTS_RESULT r = ERR_OK;
        s_dh.hSetting = SecManRegisterSelectableSetting(CMPID_CmpOpenSSL, kSettingName, "Communication mode for online communication",
                                                        "ON_REQUEST", s_values, 2, &r);
        // Null is stored as RTS_INVALID_HANDLE, so the other functions have one value to test for
        // a missing setting.
        if (s_dh.hSetting == nullptr)
            s_dh.hSetting = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

RTS_RESULT CmpOpenSSLCheckDHParams(void)
{
    if (s_dh.hSetting == RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    const SecuritySettingValue *v = SecManGetSelectableSetting(s_dh.hSetting, &r);
    // Value 1 is the ON_STARTUP entry of s_values; ON_REQUEST and a failed query end without a
    // job.
    if (v == nullptr || v->llValue != 1)
        return ERR_OK;
    // Readable DH parameters are enough, whatever their size; otherwise a job with kStartupBits
    // (2048) is started.
    if (EVP_PKEY *p = TlsReadDHParams()) {
        EVP_PKEY_free(p);
        return ERR_OK;
    }
    TlsStartDHParamsJob(kStartupBits, nullptr, nullptr);
    return ERR_OK;
}

RTS_RESULT CmpOpenSSLUnregisterSecuritySettings(void)
{
    if (s_dh.hSetting != RTS_INVALID_HANDLE) {
        SecManUnregisterSetting(s_dh.hSetting);
        s_dh.hSetting = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

void TlsDhJoinJobs(void)
{
    std::unique_lock<std::mutex> g(s_dh.lock);
    // The predicate is tested under the lock before sleeping, so this returns at once when nothing
    // runs, and no completion slips in between test and wait.
    s_dh.idle.wait(g, [] { return s_dh.running == 0; });
}

RTS_RESULT CmpOpenSSLDhHook(RTS_UI32 ulHook)
{
    switch (ulHook) {
    case CH_INIT3:
        return CmpOpenSSLRegisterSecuritySettings();
    case CH_INIT_TASKS:
        return CmpOpenSSLCheckDHParams();
    case CH_EXIT3:
        TlsDhJoinJobs();
        return CmpOpenSSLUnregisterSecuritySettings();
    default:
        return ERR_OK;
    }
}

} // extern "C"
