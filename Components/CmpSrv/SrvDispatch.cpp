// The dispatcher of layer-7 requests: header checks, the reply header, the session check, the
// three ways a handler runs (directly, as a job in the worker task of the channel's slot, or in an
// event callback), the error reply and the finishing of replies through the secure channel.
#include "SrvInternal.h"
#include "CmpBinTagUtil.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "SysMem.h"

#include <stdio.h>
#include <string.h>

namespace {

enum class Path { Event, Other };

/* Results of the request check with which the checker answered the request itself: no reply here. */
constexpr RTS_RESULT kCheckAnsweredElsewhere[] = {ERR_PERMISSION_DENIED, 63, 64, 70};

bool CheckAnsweredElsewhere(RTS_RESULT check)
{
    for (RTS_RESULT r : kCheckAnsweredElsewhere)
        if (check == r)
            return true;
    return false;
}

RTS_RESULT ErrorReply(RTS_UI32 ulChannelId, const SERVICE_HEADER &h, DATA_SPAN body, RTS_RESULT result, Path path)
{
    if (result == ERR_OK)
        return ERR_OK;
    if (path == Path::Event && result == ERR_SRV_CALL_AGAIN)
        return ERR_SRV_CALL_AGAIN;
    if (path == Path::Other && result == ERR_PENDING)
        return ERR_PENDING;
    RTS_UI32 bClose = 0;
    const bool bService = h.usProtocolId == SERVICE_HEADER_PROTOCOL_ID;
    if (bService) {
        if (result == ERR_SRV_SESSION) {
            const bool bNoOther = g_srvL7.pfDevAnyOtherSessions == nullptr ||
                                  g_srvL7.pfDevAnyOtherSessions(ulChannelId, h.ulSessionId) != 0;
            if (bNoOther) {
                LogAdd(nullptr, CMPID_CmpSrv, LOG_ERROR, ERR_SRV_SESSION, 0,
                       "Invalid session ID. No other sessions on this channel, close it.");
                bClose = 1;
            } else {
                LogAdd(nullptr, CMPID_CmpSrv, LOG_ERROR, ERR_SRV_SESSION, 0,
                       "Invalid session ID. Still other sessions on this channel, do not close it.");
            }
        }
    } else {
        body.ulSize = 0;
    }
    SrvFinish(ulChannelId, body, bClose, result, bService ? result : ERR_OK);
    return ERR_OK;
}

RTS_RESULT RunDirect(SERVICE_HANDLER_ENTRY *e, RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, DATA_SPAN request, DATA_SPAN reply)
{
    if (e->pfHandlerEx != nullptr)
        return e->pfHandlerEx(RTS_INVALID_HANDLE, ulChannelId, pHeader, request.pData, request.ulSize, reply.pData, reply.ulSize);
    if (e->pfHandler != nullptr)
        return e->pfHandler(ulChannelId, pHeader, request.pData, request.ulSize, reply.pData, reply.ulSize);
    return ERR_SRV_NO_HANDLER;
}

/* The job the calling worker thread runs, or null outside a job. */
thread_local ASYNC_SERVICE_JOB *t_pJob = nullptr;

/* Ends a job's use of its record: a closed channel's request that was not finished is dropped at
   the secure channel (so that its record of the channel is free; nothing is sent), the channel
   server's slot is given back, and the record is free for the next request. */
void EndJob(ASYNC_SERVICE_JOB *job)
{
    bool bDrop, bHeld;
    RTS_UI16 id;
    RTS_UI8 *pReplyBuffer;
    {
        std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
        bDrop = job->bClosed && !job->bFinished;
        bHeld = job->bHeld;
        id = static_cast<RTS_UI16>(job->ulChannelId);
        pReplyBuffer = job->pReplyBuffer;
    }
    if (bDrop && g_srvL7.pfDropRequest != nullptr)
        g_srvL7.pfDropRequest(id, pReplyBuffer); /* a closed channel's request ends without a reply */
    if (bHeld && g_srvL7.pfReleaseRequest != nullptr)
        g_srvL7.pfReleaseRequest(id);
    std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
    job->state = SrvJobState::Free;
    job->bHeld = false;
    job->hJob = RTS_INVALID_HANDLE;
}

void JobBody(void *pParam)
{
    auto *job = static_cast<ASYNC_SERVICE_JOB *>(pParam);
    bool bRun;
    {
        std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
        bRun = !job->bCancelled;
        job->state = SrvJobState::Running;
        job->hJob = RTS_INVALID_HANDLE;
    }
    if (bRun) {
        t_pJob = job;
        RTS_RESULT r = RunDirect(job->pEntry, job->ulChannelId, &job->header, job->request, job->reply);
        ErrorReply(job->ulChannelId, job->header, job->reply, r, Path::Other);
        t_pJob = nullptr;
    }
    EndJob(job);
}

void JobException(void *pfJob, void *pParam, RTS_UI32, void *pInfo)
{
    if (pfJob != reinterpret_cast<void *>(JobBody) || pParam == nullptr)
        return;
    auto *job = static_cast<ASYNC_SERVICE_JOB *>(pParam);
    t_pJob = job;
    RTS_UINTPTR ip = pInfo != nullptr ? *static_cast<RTS_UINTPTR *>(pInfo) : 0;
    LogAdd(nullptr, CMPID_CmpSrv, LOG_EXCEPTION, ERR_FAILED, 2,
           "*EXCEPTION* Async service: ServiceGroup=<ServiceGroup>%d</ServiceGroup>, IP=<address>0x%x</address>",
           (int)job->ulServiceGroup, (unsigned)ip);
    LogAdd(nullptr, CMPID_CmpSrv, LOG_EXCEPTION, ERR_FAILED, 2, "*** The system may be in an inconsistent state, please reboot! *****");
    SrvFinish(job->ulChannelId, job->reply, 0, ERR_OK, ERR_SRV_EXCEPTION);
    t_pJob = nullptr;
    EndJob(job);
}

/* Claims a job record of the slot under the lock for an open channel: null when the channel has
   kSrvJobsPerChannel requests waiting or running already, when no record is free, or when the
   process stops. */
ASYNC_SERVICE_JOB *Claim(ASYNC_SERVICE_SLOT *slot, RTS_UI32 ulChannelId)
{
    std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
    if (g_srvL7.bStopping.load())
        return nullptr;
    RTS_UI32 own = 0;
    ASYNC_SERVICE_JOB *free = nullptr;
    for (ASYNC_SERVICE_JOB &job : slot->jobs) {
        if (job.state == SrvJobState::Free) {
            if (free == nullptr)
                free = &job;
        } else if (job.ulChannelId == ulChannelId && !job.bCancelled) {
            own++;
        }
    }
    if (own >= kSrvJobsPerChannel || free == nullptr)
        return nullptr;
    free->state = SrvJobState::Queued;
    free->ulSeq++;
    free->bCancelled = free->bClosed = free->bFinished = free->bHeld = false;
    free->hJob = RTS_INVALID_HANDLE;
    free->ulChannelId = ulChannelId;
    return free;
}

/* Marks the jobs of a slot that match as cancelled (with bClosed: their channel closed) and drops
   those still queued; a running one stops at its next entry and ends itself. */
template <typename Match>
void CancelJobs(ASYNC_SERVICE_SLOT *slot, bool bClosed, Match match)
{
    ASYNC_SERVICE_JOB *queued[kSrvJobsPerSlot];
    RTS_HANDLE handles[kSrvJobsPerSlot];
    RTS_UI32 n = 0;
    {
        std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
        for (ASYNC_SERVICE_JOB &job : slot->jobs) {
            if (job.state == SrvJobState::Free || !match(job))
                continue;
            job.bCancelled = true;
            job.bClosed = job.bClosed || bClosed;
            if (job.state == SrvJobState::Queued && RtsHandleValid(job.hJob)) {
                queued[n] = &job;
                handles[n++] = job.hJob;
            }
        }
    }
    /* A job the manager no longer holds as queued has begun: it sees its mark and ends itself. */
    for (RTS_UI32 i = 0; i < n; i++)
        if (AsyncRemove(handles[i]) == ERR_OK)
            EndJob(queued[i]);
}

RTS_RESULT RunAsync(SERVICE_HANDLER_ENTRY *e, RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, DATA_SPAN request, DATA_SPAN reply,
                    RTS_UI8 *pReplyBuffer)
{
    if (g_srvL7.pSlots == nullptr)
        return RunDirect(e, ulChannelId, pHeader, request, reply);
    const RTS_UI32 n = g_srvL7.usSlots;
    const RTS_UI32 index = n != 0 ? ulChannelId % n : ulChannelId;
    if (index >= n)
        return ERR_PARAMETER;
    ASYNC_SERVICE_SLOT *slot = &g_srvL7.pSlots[index];
    /* The slot's worker runs its jobs in turn; a channel with its share of requests waiting gets 11
       at once, and so does every request while the process stops. */
    ASYNC_SERVICE_JOB *job = Claim(slot, ulChannelId);
    if (job == nullptr) {
        LogAdd(nullptr, CMPID_CmpSrv, LOG_WARNING, ERR_NUMPENDING, 0,
               "Async service: <jobs>%u</jobs> requests of channel <channel>%u</channel> still wait: request refused",
               (unsigned)kSrvJobsPerChannel, (unsigned)ulChannelId);
        return ERR_NUMPENDING;
    }
    job->pEntry = e;
    job->ulServiceGroup = e->ulServiceGroup;
    /* The dispatcher's header may be a copy of this thread's: the job keeps its own. */
    job->header = *pHeader;
    job->request = request;
    job->reply = reply;
    job->pReplyBuffer = pReplyBuffer;
    /* The channel's slot stays the job's until it ends: its buffers are what the job reads and writes. */
    if (g_srvL7.pfHoldRequest != nullptr) {
        if (g_srvL7.pfHoldRequest(static_cast<RTS_UI16>(ulChannelId)) != ERR_OK) {
            EndJob(job);
            return ERR_FAILED; /* closed while its request was handed over */
        }
        std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
        job->bHeld = true;
    }
    ASYNC_TASK_INFO taskInfo;
    memset(&taskInfo, 0, sizeof(taskInfo));
    taskInfo.pszTaskName = slot->szTaskName;
    taskInfo.ulPriority = 128;
    taskInfo.hTask = RTS_INVALID_HANDLE;
    RTS_HANDLE hJob = RTS_INVALID_HANDLE;
    ASYNC_JOB_DESC desc;
    memset(&desc, 0, sizeof(desc));
    desc.pfJobFunction = reinterpret_cast<void *>(JobBody);
    desc.pParam = job;
    desc.ulKind = ASYNCJOB_TASK;
    desc.pTrigger = &taskInfo;
    desc.phJob = &hJob;
    desc.pfException2 = JobException;
    const RTS_UI32 seq = job->ulSeq;
    RTS_RESULT r = AsyncAdd3(&desc);
    if (r != ERR_OK) {
        EndJob(job);
        return r;
    }
    if (!RtsHandleValid(hJob))
        return ERR_OK; /* ran at once */
    bool bDropNow = false;
    {
        std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
        if (job->state == SrvJobState::Queued && job->ulSeq == seq) {
            job->hJob = hJob;
            bDropNow = job->bCancelled; /* its channel closed before the handle was known */
        }
    }
    if (bDropNow && AsyncRemove(hJob) == ERR_OK)
        EndJob(job);
    return ERR_PENDING; /* queued: the job gives its record back */
}

RTS_RESULT RunEvent(SERVICE_HANDLER_ENTRY *e, RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, DATA_SPAN request, DATA_SPAN reply,
                    RTS_UI32 bFirst)
{
    SERVICE_EVENT_PARAM param = {ulChannelId, pHeader, request, reply, bFirst ? ERR_SRV_NOT_SERVED : ERR_PENDING};
    EVENT_PARAM ev = {};
    ev.EventId = e->ulServiceGroup;
    ev.CmpIdProvider = CMPID_CmpSrv;
    ev.usParamId = 1;
    ev.usVersion = 2;
    ev.pParameter = &param;
    EventPost(e->hEvent, &ev);
    if (param.ulResult == ERR_OK)
        return ServerFinishRequest(ulChannelId, param.reply.pData, param.reply.ulSize);
    return ErrorReply(ulChannelId, *pHeader, reply, param.ulResult, Path::Event);
}

} // namespace

void SrvWriteErrorBody(DATA_SPAN *pBody, RTS_RESULT result)
{
    BTAG_WRITER w;
    if (pBody->pData == nullptr || BTagWriterInit(&w, pBody->pData, pBody->ulSize + SERVICE_HEADER_SIZE) != ERR_OK) {
        pBody->ulSize = 0;
        return;
    }
    RTS_UI16 v = static_cast<RTS_UI16>(result);
    BTagWriteSingleTag(&w, SRV_TAG_ERROR, BTAG_ALIGN_4_OFFSET_2, 1, &v, sizeof(v));
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    if (BTagWriterFinish(&w, &p, &n) != ERR_OK)
        n = 0;
    pBody->ulSize = n;
}

RTS_RESULT SrvFinish(RTS_UI32 ulChannelId, DATA_SPAN body, RTS_UI32 bClose, RTS_RESULT result, RTS_RESULT errorBody)
{
    if (g_srvL7.pfGetRequest == nullptr || g_srvL7.pfFinishRequest == nullptr)
        return ERR_NOTINITIALIZED;
    /* A job whose channel closed, or that stops with the process, sends nothing. */
    if (ASYNC_SERVICE_JOB *job = t_pJob) {
        std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
        if (job->bCancelled)
            return ERR_FAILED;
    }
    DATA_SPAN request = {nullptr, 0}, reply = {nullptr, 0};
    RTS_RESULT r = g_srvL7.pfGetRequest(static_cast<RTS_UI16>(ulChannelId), &request, &reply);
    if (r != ERR_OK)
        return r;
    if (reply.pData == nullptr)
        return ERR_FAILED;
    /* The reply header was written at the first delivery: its header size places the body. */
    const RTS_UI32 headerSize = ServiceHeaderLength(reply.pData);
    /* An error body is written only into the reply buffer of the channel's request in hand: the job
       of a channel closed meanwhile may hold a buffer that is given back already. */
    if (errorBody != ERR_OK && body.pData == reply.pData + headerSize && headerSize <= reply.ulSize)
        SrvWriteErrorBody(&body, errorBody);
    if (body.pData != reply.pData + headerSize || headerSize > reply.ulSize || body.ulSize > reply.ulSize - headerSize) {
        LogAdd(nullptr, CMPID_CmpSrv, LOG_ERROR, ERR_PARAMETER, 1, "Invalid content pointer in call to ServerFinishRequestSendData");
        return ERR_PARAMETER;
    }
    ServiceHeaderPutContentSize(reply.pData, body.ulSize);
    DATA_SPAN whole = {reply.pData, headerSize + body.ulSize};
    if (ASYNC_SERVICE_JOB *job = t_pJob) {
        std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
        job->bFinished = true; /* the secure channel ends the request's use of its record */
    }
    return g_srvL7.pfFinishRequest(static_cast<RTS_UI16>(ulChannelId), whole, bClose, result);
}

void SrvOnChannelClosed(EVENT_PARAM *p)
{
    if (p == nullptr || p->pParameter == nullptr || p->usParamId != 1 || g_srvL7.pSlots == nullptr || g_srvL7.usSlots == 0)
        return;
    RTS_UI32 id32;
    memcpy(&id32, p->pParameter, sizeof(id32));
    const RTS_UI32 id = id32 & 0xFFFFu;
    CancelJobs(&g_srvL7.pSlots[id % g_srvL7.usSlots], true, [id](const ASYNC_SERVICE_JOB &job) { return job.ulChannelId == id; });
}

void SrvStopJobs(void)
{
    g_srvL7.bStopping.store(true);
    for (RTS_UI32 i = 0; g_srvL7.pSlots != nullptr && i < g_srvL7.usSlots; i++)
        CancelJobs(&g_srvL7.pSlots[i], false, [](const ASYNC_SERVICE_JOB &) { return true; });
}

bool SrvJobsBusy(void)
{
    std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
    for (RTS_UI32 i = 0; g_srvL7.pSlots != nullptr && i < g_srvL7.usSlots; i++)
        for (const ASYNC_SERVICE_JOB &job : g_srvL7.pSlots[i].jobs)
            if (job.state != SrvJobState::Free)
                return true;
    return false;
}

extern "C" {

RTS_RESULT ServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8 *pReplyBody, RTS_UI32 ulReplySize)
{
    return SrvFinish(ulChannelId, DATA_SPAN{pReplyBody, ulReplySize}, 0, ERR_OK);
}

RTS_BOOL SrvJobCancelled(void)
{
    ASYNC_SERVICE_JOB *job = t_pJob;
    if (job == nullptr)
        return FALSE;
    if (g_srvL7.bStopping.load())
        return TRUE;
    std::lock_guard<std::mutex> guard(g_srvL7.slotLock);
    return job->bCancelled ? TRUE : FALSE;
}

RTS_RESULT ServerAppHandleRequest3(RTS_UI32 ulChannelId, DATA_SPAN request, DATA_SPAN reply, RTS_UI32 bFirstDelivery)
{
    /* The dispatcher reads group, service, session and content size: a header too short to hold
       them, or a request shorter than its header and announced body, is refused unread. */
    if (request.pData == nullptr || reply.pData == nullptr || reply.ulSize < SERVICE_HEADER_SIZE)
        return ERR_SRV_SHORT_REQUEST;
    SERVICE_HEADER h;
    RTS_UI32 H = 0;
    if (!ServiceHeaderDecode(request.pData, request.ulSize, &h, &H))
        return ERR_SRV_SHORT_REQUEST;
    /* The handlers take the header in place; an unaligned copy is made when needed. */
    SERVICE_HEADER *pHeader = reinterpret_cast<SERVICE_HEADER *>(request.pData);
    static thread_local SERVICE_HEADER s_header;
    if ((reinterpret_cast<RTS_UINTPTR>(request.pData) & 3u) != 0 || h.usHeaderSize < SERVICE_HEADER_GROUP_HIGH_TAIL) {
        s_header = h;
        pHeader = &s_header;
    }
    DATA_SPAN reqBody = {request.pData + H, h.ulContentSize};
    DATA_SPAN replyBody = {reply.pData + SERVICE_HEADER_SIZE, reply.ulSize - SERVICE_HEADER_SIZE};
    const RTS_UI32 group = ServiceHeaderGroup(h);
    if (bFirstDelivery) {
        SERVICE_HEADER out;
        memset(&out, 0, sizeof(out));
        out.usProtocolId = h.usProtocolId;
        out.usHeaderSize = SERVICE_HEADER_TAIL_SIZE;
        out.usServiceGroup = static_cast<RTS_UI16>(group | SERVICE_GROUP_REPLY_BIT);
        out.usServiceId = h.usServiceId;
        out.ulSessionId = h.ulSessionId;
        out.usServiceGroupHigh = static_cast<RTS_UI16>(group >> 16);
        ServiceHeaderEncode(out, reply.pData);
    }
    if (h.usProtocolId != SERVICE_HEADER_PROTOCOL_ID) {
        PROTOCOL_HANDLER pf = nullptr;
        const RTS_UI32 count = g_srvL7.ulProtocolCount.load();
        for (RTS_UI32 i = 0; i < count && pf == nullptr; i++) {
            if (g_srvL7.protocols[i].usProtocolId == h.usProtocolId)
                pf = g_srvL7.protocols[i].pfHandler.load();
        }
        if (pf == nullptr)
            return ErrorReply(ulChannelId, h, replyBody, ERR_FAILED, Path::Other);
        RTS_RESULT check = ERR_OK;
        if (h.usProtocolId == SRV_PROTOCOL_CHECKED && g_srvL7.pfDevIsValidRequest != nullptr)
            check = g_srvL7.pfDevIsValidRequest(ulChannelId, pHeader, &replyBody);
        RTS_RESULT r = ERR_OK;
        if (bFirstDelivery && check == ERR_OK)
            r = pf(ulChannelId, pHeader, reqBody.pData, reqBody.ulSize, replyBody.pData, replyBody.ulSize);
        return ErrorReply(ulChannelId, h, replyBody, r, Path::Other);
    }
    if (bFirstDelivery && g_srvL7.pfDevIsValidRequest != nullptr) {
        RTS_RESULT check = g_srvL7.pfDevIsValidRequest(ulChannelId, pHeader, &replyBody);
        if (CheckAnsweredElsewhere(check))
            return ERR_OK;
        if (check != ERR_OK)
            return ErrorReply(ulChannelId, h, replyBody, ERR_SRV_SESSION, Path::Other);
    }
    SERVICE_HANDLER_ENTRY *e = SrvFindEntry(group);
    if (e == nullptr)
        return ErrorReply(ulChannelId, h, replyBody, ERR_SRV_NO_HANDLER, Path::Other);
    if (RtsHandleValid(e->hEvent))
        return RunEvent(e, ulChannelId, pHeader, reqBody, replyBody, bFirstDelivery);
    if (!bFirstDelivery)
        return ErrorReply(ulChannelId, h, replyBody, ERR_SRV_NOT_SERVED, Path::Other);
    const bool bAsync = g_srvL7.iAsyncSrv != 0 || (g_srvL7.iAsyncApp != 0 && group == 2) || (g_srvL7.iAsyncFile != 0 && group == 8);
    if (bAsync && g_srvL7.pSlots != nullptr) {
        RTS_RESULT r = RunAsync(e, ulChannelId, pHeader, reqBody, replyBody, reply.pData);
        return r == ERR_PENDING ? r : ErrorReply(ulChannelId, h, replyBody, r, Path::Other);
    }
    return ErrorReply(ulChannelId, h, replyBody, RunDirect(e, ulChannelId, pHeader, reqBody, replyBody), Path::Other);
}

} // extern "C"

RTS_RESULT SrvAllocateSlots(void)
{
    RTS_UI16 n = 0;
    PF_SECCH_SERVER_GET_MAX_CHANNELS pf = g_srvL7.pfGetMaxChannels;
    if (pf == nullptr || pf(&n) != ERR_OK || n == 0)
        return ERR_OK; /* no server channels: every handler runs directly */
    auto *slots = static_cast<ASYNC_SERVICE_SLOT *>(SysMemAllocData("CmpSrv", sizeof(ASYNC_SERVICE_SLOT) * n, nullptr));
    if (slots == nullptr) {
        LogAdd(nullptr, CMPID_CmpSrv, LOG_ERROR, ERR_NOMEMORY, 0,
               "Asyncservices are enabled, but no memory to handle the services is available.");
        return ERR_NOMEMORY;
    }
    memset(slots, 0, sizeof(ASYNC_SERVICE_SLOT) * n);
    for (RTS_UI16 i = 0; i < n; i++)
        snprintf(slots[i].szTaskName, sizeof(slots[i].szTaskName), "%s_%03u", "Async_SrvServiceHandler", (unsigned)(i % 1000u));
    g_srvL7.pSlots = slots;
    g_srvL7.usSlots = n;
    return ERR_OK;
}

void SrvFreeSlots(void)
{
    if (g_srvL7.pSlots != nullptr)
        SysMemFreeData("CmpSrv", g_srvL7.pSlots);
    g_srvL7.pSlots = nullptr;
    g_srvL7.usSlots = 0;
}
