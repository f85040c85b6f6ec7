// Module record of the layer-7 server and the functions its files share.
#pragma once

#include "CmpSrv.h"
#include "CmpAsyncMgr.h"
#include "CmpEventMgr.h"

#include <atomic>
#include <mutex>

/* One registered service group: a block of the registry pool. */
struct SERVICE_HANDLER_ENTRY {
    RTS_UI32 ulServiceGroup;
    SERVICE_HANDLER pfHandler;
    SERVICE_HANDLER_EX pfHandlerEx;
    RTS_HANDLE hEvent; /* RTS_INVALID_HANDLE for a group served by a function */
};

struct PROTOCOL_HANDLER_ROW {
    RTS_UI16 usProtocolId;
    std::atomic<PROTOCOL_HANDLER> pfHandler;
};

/* Job records of one server channel's worker task: the requests of the channel open in that slot
   (kSrvJobsPerChannel at most) and the one job of a closed channel that still runs there. */
inline constexpr RTS_UI32 kSrvJobsPerSlot = 4;
/* Requests one open channel may have waiting or running as jobs at once: the one in hand, and the
   one before it whose handler has sent its reply and still returns. */
inline constexpr RTS_UI32 kSrvJobsPerChannel = 2;

enum class SrvJobState : RTS_UI8 { Free, Queued, Running };

/* One request run as a job: its own copy of what the handler is called with. The job holds the
   channel server's slot of its channel (the request and reply buffers) until it ends, so that no
   later channel is given that slot while the job reads or writes it. */
struct ASYNC_SERVICE_JOB {
    SrvJobState state; /* under the slot lock */
    bool bCancelled;   /* its channel closed, or the process stops: it runs no further entry */
    bool bClosed;      /* its channel closed: its reply is dropped */
    bool bFinished;    /* its reply went to the secure channel (sent, or dropped there) */
    bool bHeld;        /* it holds its channel's slot in the channel server */
    RTS_UI32 ulSeq;    /* counts the claims of the record */
    RTS_HANDLE hJob;   /* the job manager's handle while it is queued */
    SERVICE_HANDLER_ENTRY *pEntry;
    RTS_UI32 ulServiceGroup;
    RTS_UI32 ulChannelId;
    SERVICE_HEADER header; /* the request's header as the job sees it */
    DATA_SPAN request;
    DATA_SPAN reply;
    RTS_UI8 *pReplyBuffer; /* the start of the channel's reply buffer (the reply header) */
};

/* The worker task of one server channel index and the jobs it runs one after the other. */
struct ASYNC_SERVICE_SLOT {
    char szTaskName[28];
    ASYNC_SERVICE_JOB jobs[kSrvJobsPerSlot];
};

/* The channel server's hold of a channel's slot, bound by name. */
typedef RTS_RESULT (*PF_NETSERVER_HOLD_REQUEST)(RTS_UI16 usChannelId);

struct SrvModule {
    RTS_HANDLE hRegistry = RTS_INVALID_HANDLE;
    PROTOCOL_HANDLER_ROW protocols[SRV_PROTOCOL_HANDLERS];
    std::atomic<RTS_UI32> ulProtocolCount{0};
    RTS_I32 iAsyncSrv = 1, iAsyncApp = 0, iAsyncFile = 0;
    ASYNC_SERVICE_SLOT *pSlots = nullptr;
    RTS_UI16 usSlots = 0;
    std::mutex slotLock; /* the job records */
    std::atomic<bool> bStopping{false}; /* the process stops: no new job, running ones end */
    RTS_HANDLE hEventClose = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventPrepareExit = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventBusy = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventOpen = RTS_INVALID_HANDLE;
    std::atomic<RTS_UI32> ulCounter{0};
    RTS_UI32 ulLastId = 0;
    PF_SECCH_SERVER_GET_REQUEST pfGetRequest = nullptr;
    PF_SECCH_SERVER_FINISH_REQUEST pfFinishRequest = nullptr;
    PF_SECCH_SERVER_DROP_REQUEST pfDropRequest = nullptr;
    PF_SECCH_SERVER_GET_MAX_CHANNELS pfGetMaxChannels = nullptr;
    PF_SECCH_SERVER_GET_CHANNEL_INFO pfGetChannelInfo = nullptr;
    PF_SECCH_SERVER_GET_STATUS pfGetStatus = nullptr;
    PF_DEV_IS_VALID_REQUEST pfDevIsValidRequest = nullptr;
    PF_DEV_SRV_ANY_OTHER_CHANNEL_SESSIONS pfDevAnyOtherSessions = nullptr;
    PF_NETSERVER_HOLD_REQUEST pfHoldRequest = nullptr;
    PF_NETSERVER_HOLD_REQUEST pfReleaseRequest = nullptr;
};
extern SrvModule g_srvL7;

/* The registry entry of a group, or null. */
SERVICE_HANDLER_ENTRY *SrvFindEntry(RTS_UI32 ulServiceGroup);
/* Finishes a request with the reply body (the close flag and result become the channel's close);
   with errorBody other than 0 the body is first rewritten as the error body of that result. */
RTS_RESULT SrvFinish(RTS_UI32 ulChannelId, DATA_SPAN body, RTS_UI32 bClose, RTS_RESULT result, RTS_RESULT errorBody = ERR_OK);
/* Writes the error body (tag 0xFF7F, the result as u16) into the span; its size becomes the length. */
void SrvWriteErrorBody(DATA_SPAN *pBody, RTS_RESULT result);
/* The event-opened callback that makes event-served groups. */
void SrvOnEventOpen(EVENT_PARAM *pEventParam);
/* Allocation and release of the asynchronous slots. */
RTS_RESULT SrvAllocateSlots(void);
void SrvFreeSlots(void);
/* A channel closed (EVT_CloseChannel): its queued jobs are dropped, its running one stops. */
void SrvOnChannelClosed(EVENT_PARAM *pEventParam);
/* The process begins to stop: no new job is taken, queued ones are dropped, running ones stop at
   their next entry. */
void SrvStopJobs(void);
/* Whether a job still runs or waits. */
bool SrvJobsBusy(void);
