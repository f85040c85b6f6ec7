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

/* Requests one server channel's worker task may hold at once: the request of the channel open in
   that slot now, and those of channels closed there while their jobs still ran or waited. */
inline constexpr RTS_UI32 kSrvJobsPerSlot = 4;

/* One request run as a job: its own copy of what the handler is called with, so that a request of
   a later channel in the same slot never changes what an earlier job reads or where it replies. */
struct ASYNC_SERVICE_JOB {
    bool bUsed; /* claimed under the slot lock, given back when the job ends */
    SERVICE_HANDLER_ENTRY *pEntry;
    RTS_UI32 ulChannelId;
    SERVICE_HEADER header; /* the request's header as the job sees it */
    DATA_SPAN request;
    DATA_SPAN reply;
    DATA_SPAN replyAfterException;
};

/* The worker task of one server channel index and the jobs it runs one after the other. */
struct ASYNC_SERVICE_SLOT {
    char szTaskName[28];
    ASYNC_SERVICE_JOB jobs[kSrvJobsPerSlot];
};

struct SrvModule {
    RTS_HANDLE hRegistry = RTS_INVALID_HANDLE;
    PROTOCOL_HANDLER_ROW protocols[SRV_PROTOCOL_HANDLERS];
    std::atomic<RTS_UI32> ulProtocolCount{0};
    RTS_I32 iAsyncSrv = 1, iAsyncApp = 0, iAsyncFile = 0;
    ASYNC_SERVICE_SLOT *pSlots = nullptr;
    RTS_UI16 usSlots = 0;
    std::mutex slotLock; /* the jobs' claims */
    RTS_HANDLE hEventOpen = RTS_INVALID_HANDLE;
    std::atomic<RTS_UI32> ulCounter{0};
    RTS_UI32 ulLastId = 0;
    PF_SECCH_SERVER_GET_REQUEST pfGetRequest = nullptr;
    PF_SECCH_SERVER_FINISH_REQUEST pfFinishRequest = nullptr;
    PF_SECCH_SERVER_GET_MAX_CHANNELS pfGetMaxChannels = nullptr;
    PF_SECCH_SERVER_GET_CHANNEL_INFO pfGetChannelInfo = nullptr;
    PF_SECCH_SERVER_GET_STATUS pfGetStatus = nullptr;
    PF_DEV_IS_VALID_REQUEST pfDevIsValidRequest = nullptr;
    PF_DEV_SRV_ANY_OTHER_CHANNEL_SESSIONS pfDevAnyOtherSessions = nullptr;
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
