// Module record of the layer-7 server and the functions its files share.
#pragma once

#include "CmpSrv.h"
#include "CmpAsyncMgr.h"
#include "CmpEventMgr.h"

#include <atomic>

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

/* What the worker task of one server channel needs to run a request. */
struct ASYNC_SERVICE_SLOT {
    RTS_HANDLE hJob;
    SERVICE_HANDLER_ENTRY *pEntry;
    RTS_UI32 ulChannelId;
    SERVICE_HEADER *pHeader;
    SERVICE_HEADER header; /* the request's header as the job sees it */
    DATA_SPAN request;
    DATA_SPAN reply;
    DATA_SPAN replyAfterException;
    char szTaskName[28];
    ASYNC_TASK_INFO taskInfo;
};

struct SrvModule {
    RTS_HANDLE hRegistry = RTS_INVALID_HANDLE;
    PROTOCOL_HANDLER_ROW protocols[SRV_PROTOCOL_HANDLERS];
    std::atomic<RTS_UI32> ulProtocolCount{0};
    RTS_I32 iAsyncSrv = 1, iAsyncApp = 0, iAsyncFile = 0;
    ASYNC_SERVICE_SLOT *pSlots = nullptr;
    RTS_UI16 usSlots = 0;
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
/* Finishes a request with the reply body (the close flag and result become the channel's close). */
RTS_RESULT SrvFinish(RTS_UI32 ulChannelId, DATA_SPAN body, RTS_UI32 bClose, RTS_RESULT result);
/* Writes the error body (tag 0xFF7F, the result as u16) into the span; its size becomes the length. */
void SrvWriteErrorBody(DATA_SPAN *pBody, RTS_RESULT result);
/* The event-opened callback that makes event-served groups. */
void SrvOnEventOpen(EVENT_PARAM *pEventParam);
/* Allocation and release of the asynchronous slots. */
RTS_RESULT SrvAllocateSlots(void);
void SrvFreeSlots(void);
