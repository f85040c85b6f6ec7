// Certificate background jobs: self-signed certificates, signing requests and Diffie-Hellman
// parameters made in the job manager's worker task "X509AsyncTask", because a large RSA key takes
// long to generate. Each queued job calls its completion exactly once, in the worker task.
#include "CertStoreInternal.h"
#include "SysMem.h"

#include <algorithm>
#include <mutex>
#include <string.h>
#include <vector>

namespace {

// Packs the arguments of a long operation into a zeroed record, queues it and frees it once the
// worker is done. The create functions fill the record and pass it to X509AsyncJobStart, which
// adds the task description, enters the record in g_live and gives it to the job manager. In the
// worker X509AsyncJobRun selects the operation by kind, reports through the completion, removes
// the job and releases the record. g_live is shared between the callers and the worker and is
// guarded by g_liveLock. Whatever is still in it at exit is freed without a completion.
template <typename T> T *AllocZeroed()
{
    RTS_RESULT r = ERR_OK;
    void *p = SysMemAllocData(CMPOPENSSL_MEM_TAG, sizeof(T), &r);
    if (p != nullptr)
        memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

/* Records queued and not yet released: a worker ended at exit before its job finished leaves its
   record here. */
std::mutex g_liveLock;
std::vector<X509AsyncJob *> g_live;

// Frees the record and its task description, which is missing if its allocation failed. The
// description and output string passed in by the caller are not touched; they stay the caller's. A
// record still in g_live must go through Release instead.
void Free(X509AsyncJob *pJob)
{
    if (pJob->pTaskInfo != nullptr)
        SysMemFreeData(CMPOPENSSL_MEM_TAG, pJob->pTaskInfo);
    SysMemFreeData(CMPOPENSSL_MEM_TAG, pJob);
}

void Release(X509AsyncJob *pJob)
{
    {
        // The record leaves the list before its memory goes, so X509AsyncJobsReleaseAbandoned
        // cannot free it a second time. A record that was never entered is simply not found.
        std::lock_guard<std::mutex> lock(g_liveLock);
        g_live.erase(std::remove(g_live.begin(), g_live.end(), pJob), g_live.end());
    }
    Free(pJob);
}


} // namespace

/* Diffie-Hellman parameters are made and written by the TLS part of the component. */
RTS_RESULT X509AsyncGenerateDHParams(RTS_UI32 ui32PrimeBits)
{
    return TlsGenerateDHParams(ui32PrimeBits);
}

extern "C" {

// Takes over the record on every path: after a failure it is already freed, and after ERR_PENDING
// the worker may free it at any moment. The caller must not use it after this call.
RTS_RESULT X509AsyncJobStart(X509AsyncJob *pJob)
{
    if (pJob == nullptr)
        return ERR_PARAMETER;
    auto *task = AllocZeroed<ASYNC_TASK_INFO>();
    if (task == nullptr) {
        Release(pJob);
        return ERR_NOMEMORY;
    }
    task->pszTaskName = X509_ASYNC_TASK_NAME;
    task->ulPriority = X509_ASYNC_TASK_PRIORITY;
    task->ulReserved = 0;
    task->hTask = RTS_INVALID_HANDLE;
    task->bSingleUse = 1;
    pJob->pTaskInfo = task;
    ASYNC_JOB_DESC desc;
    memset(&desc, 0, sizeof(desc));
    desc.pfJobFunction = reinterpret_cast<void *>(X509AsyncJobRun);
    desc.pParam = pJob;
    desc.ulKind = ASYNCJOB_TASK;
    desc.pTrigger = task;
    // The handle's place is inside the record, because X509AsyncJobRun needs it there for
    // AsyncRemove.
    desc.phJob = &pJob->hJob;
    {
        // Entered before AsyncAdd2, because the worker can finish and release the record before
        // that call returns; entering it afterwards would leave a freed pointer in the list.
        std::lock_guard<std::mutex> lock(g_liveLock);
        g_live.push_back(pJob);
    }
    const RTS_RESULT r = AsyncAdd2(&desc);
    if (r != ERR_OK) {
        Release(pJob); /* nothing runs, nothing is called */
        return r;
    }
    return ERR_PENDING;
}

// To be called only when no worker runs these jobs any more, since the record of a running job
// would be freed under it.
void X509AsyncJobsReleaseAbandoned(void)
{
    std::vector<X509AsyncJob *> left;
    {
        std::lock_guard<std::mutex> lock(g_liveLock);
        // The swap empties the shared list under the lock, and the freeing then works on the local
        // one.
        left.swap(g_live);
    }
    for (X509AsyncJob *pJob : left)
        Free(pJob);
}

void X509AsyncJobRun(void *pParam)
{
    auto *job = static_cast<X509AsyncJob *>(pParam);
    if (job == nullptr)
        return;
    // A record of an unknown kind gets no completion, but it is still removed and released below.
    bool known = true;
    switch (job->ui32Kind) {
    case X509_ASYNC_KIND_SELF_SIGNED:
        job->completion.ui32Kind = X509_ASYNC_KIND_SELF_SIGNED;
        job->u2.hCert = X509CertCreateSelfSignedInternal(job->u1.hCertStore, job->ui64Reserved, job->pInfo,
                                                         job->ui32KeyLengthOrIgnored, job->u3.bCA, &job->completion.result);
        // The completion receives the new certificate handle and has to take care of it; releasing
        // the record does not close it.
        job->completion.pObject = job->u2.hCert;
        break;
    case X509_ASYNC_KIND_CSR:
        job->completion.ui32Kind = X509_ASYNC_KIND_CSR;
        job->completion.result = X509CertCreateCSR(job->u1.hCertStore, job->ui64Reserved, job->pInfo, job->ui32KeyLength,
                                                   job->u2.usEncoding, job->u3.pOut);
        job->completion.pObject = job->u3.pOut;
        break;
    case X509_ASYNC_KIND_DH_PARAMS:
        job->completion.ui32Kind = X509_ASYNC_KIND_DH_PARAMS;
        job->u1.dh.result = X509AsyncGenerateDHParams(job->u1.dh.ui32PrimeBits);
        job->completion.result = job->u1.dh.result;
        job->completion.pObject = nullptr;
        break;
    default:
        known = false;
        break;
    }
    // The completion data lies inside the record, so the pointer is valid only during this call.
    if (known && job->pfCompletion != nullptr)
        job->pfCompletion(&job->completion);
    // Has to come before Release, as the handle is read from the record.
    AsyncRemove(job->hJob); /* the manager drops a running job itself once it returns */
    Release(job);
}

RTS_RESULT X509CertCreateSelfSignedAsyncInternal(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo,
                                                 RTS_UI32 ulKeyLength, void *pUserData, PFX509ASYNCCOMPLETION pfCompletion,
                                                 RTS_UI32 bCA)
{
    // Without memory for the record the completion is not called; the return value is the only
    // report. The same holds for each result other than ERR_PENDING.
    auto *job = AllocZeroed<X509AsyncJob>();
    if (job == nullptr)
        return ERR_NOMEMORY;
    job->ui32Kind = X509_ASYNC_KIND_SELF_SIGNED;
    job->u1.hCertStore = hCertStore;
    job->ui64Reserved = ulReserved;
    // Only the pointer is kept, so the description must stay valid and unchanged until the
    // completion.
    job->pInfo = pInfo;
    job->ui32KeyLengthOrIgnored = ulKeyLength;
    job->u2.hCert = RTS_INVALID_HANDLE;
    job->u3.bCA = bCA;
    // Starts as the invalid handle, since the 0 of the cleared record is not the value for "no
    // certificate".
    job->completion.pObject = RTS_INVALID_HANDLE;
    job->completion.pUserData = pUserData;
    job->pfCompletion = pfCompletion;
    return X509AsyncJobStart(job);
}

RTS_RESULT X509CertCreateSelfSignedAsync(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo, RTS_UI32 ulKeyLength,
                                         void *pUserData, PFX509ASYNCCOMPLETION pfCompletion)
{
    // The public form passes 0 for bCA; the internal one lets the service hand over the creation
    // flags of a use case.
    return X509CertCreateSelfSignedAsyncInternal(hCertStore, ulReserved, pInfo, ulKeyLength, pUserData, pfCompletion, 0);
}

RTS_RESULT X509CertCreateCSRAsync(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo, RTS_UI32 ulIgnored,
                                  RTS_UI32 ulKeyLength, RTS_UI16 usEncoding, RtsByteString *pOut, void *pUserData,
                                  PFX509ASYNCCOMPLETION pfCompletion)
{
    auto *job = AllocZeroed<X509AsyncJob>();
    if (job == nullptr)
        return ERR_NOMEMORY;
    job->ui32Kind = X509_ASYNC_KIND_CSR;
    job->u1.hCertStore = hCertStore;
    job->ui64Reserved = ulReserved;
    job->pInfo = pInfo;
    // Stored but not read for a signing request, whose key length is taken from ui32KeyLength.
    job->ui32KeyLengthOrIgnored = ulIgnored;
    job->ui32KeyLength = ulKeyLength;
    job->u2.usEncoding = usEncoding;
    // The worker writes into the caller's string, so it and its buffer must live until the
    // completion, just like pInfo.
    job->u3.pOut = pOut;
    job->completion.pUserData = pUserData;
    job->pfCompletion = pfCompletion;
    return X509AsyncJobStart(job);
}

} // extern "C"
