// Raw service pass-through of a handler: one service sent and answered in the caller's thread, and
// the queue of 32 requests that the handler's asynchronous service task sends one at a time, in
// filing order, while callers collect the replies in the same order.
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "LogClasses.h"
#include "ComponentFrame.h"
#include "SysEvent.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

namespace {

constexpr RTS_UI32 kClass = 16;
constexpr RTS_UI32 kClassDuration = 0x400;
constexpr RTS_UI32 kTaskPriority = 128;
constexpr RTS_UI32 kIdlePollMs = 5;
constexpr RTS_UI64 kTaskExitMinimumMs = 5000;
/* The caller's reply buffer is smaller than the reply: the needed size is handed back. */
constexpr RTS_INTPTR RESULT_BUFFER_TOO_SMALL = 15;

/* Invoke ids of every handler of the process; the first request gets 1. */
std::atomic<RTS_UI32> s_ulNextInvokeId{1};

unsigned CurrentTaskId()
{
    RTS_UI64 ul = 0;
    SysTaskGetCurrentOSHandle(&ul);
    return static_cast<unsigned>(ul);
}

RTS_UI32 Next(RTS_UI32 ulPos) { return (ulPos + 1) % KELV_ASYNC_QUEUE_SLOTS; }

/* The queue lock held for one scope. */
class QueueGuard {
public:
    explicit QueueGuard(RTS_HANDLE h) : h_(h) { SysSemEnter(h_); }
    ~QueueGuard() { SysSemLeave(h_); }
    QueueGuard(const QueueGuard &) = delete;
    QueueGuard &operator=(const QueueGuard &) = delete;

private:
    RTS_HANDLE h_;
};

} // namespace

/* ---------------------------------------------------------------- synchronous */

RTS_INTPTR CKelvorinth::SyncSendService(const RTS_UI8 *pbySend, RTS_UI64 ulSendSize, RTS_UI8 **ppbyRecv,
                                        RTS_UI64 *pulRecvSize)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->SyncSendService(pbySend=0x%p, ulSendSize=%ld, ppbyRecv=0x%p, pulRecvSize=0x%p)",
              static_cast<const void *>(pbySend), static_cast<long>(ulSendSize), static_cast<void *>(ppbyRecv),
              static_cast<void *>(pulRecvSize));
    /* A reply buffer needs its size: the connection reads the capacity or writes the size there. */
    if (pbySend == nullptr || ulSendSize == 0 || (ppbyRecv != nullptr && pulRecvSize == nullptr)) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncSendService(Result=%ld)", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    RTS_INTPTR e = EnterOnlineAccessWithStateCheck(m_bConnectOnly);
    if (e != RESULT_OK) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncSendService(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                  static_cast<long>(e));
        return e;
    }
    const RTS_UI32 ulStart = SysTimeGetMs();
    long r = m_pplccom->SendService(pbySend, ulSendSize, ppbyRecv, pulRecvSize);
    CheckResult(r);
    LeaveOnlineAccess();
    LogPrintf(kClassDuration, 0, "SyncSendService(ulSendSize=%ld): duration %ld", static_cast<long>(ulSendSize),
              static_cast<long>(SysTimeGetMs() - ulStart));
    LogPrintf(kClass, r != 0 ? 1 : 0, "CKelvorinth: <-SyncSendService(Result=%ld)", r);
    if (r == 0)
        return RESULT_OK;
    StartReconnect(r);
    return RESULT_FAILED;
}

/* ---------------------------------------------------------------- the queue */

RTS_HANDLE CKelvorinth::AsyncQueueLock()
{
    /* Once made, the lock stays until the handler goes: no need to take the mutex again. */
    RTS_HANDLE hMade = __atomic_load_n(&m_hsemAsyncQueue, __ATOMIC_ACQUIRE);
    if (RtsHandleValid(hMade) && RtsHandleValid(__atomic_load_n(&m_hAsyncQueueEvent, __ATOMIC_ACQUIRE)))
        return hMade;
    std::lock_guard<std::mutex> guard(m_asyncTaskLock);
    if (!RtsHandleValid(m_hAsyncQueueEvent)) {
        RTS_HANDLE h = SysEventCreate(nullptr, nullptr);
        __atomic_store_n(&m_hAsyncQueueEvent, h == nullptr ? RTS_INVALID_HANDLE : h, __ATOMIC_RELEASE);
    }
    if (!RtsHandleValid(m_hsemAsyncQueue)) {
        RTS_HANDLE h = SysSemCreate(nullptr);
        __atomic_store_n(&m_hsemAsyncQueue, h == nullptr ? RTS_INVALID_HANDLE : h, __ATOMIC_RELEASE);
    }
    return m_hsemAsyncQueue;
}

RTS_INTPTR CKelvorinth::AsyncSendService(RTS_UI32 *piInvokeId, const RTS_UI8 *pbySend, RTS_UI64 ulSendSize,
                                         CKelvorinthCallback *pAsyncServiceCallback)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->AsyncSendService(piInvokeId=0x%p, pbySend=0x%p, ulSendSize=%ld, pAsyncServiceCallback=0x%p)",
              static_cast<void *>(piInvokeId), static_cast<const void *>(pbySend), static_cast<long>(ulSendSize),
              static_cast<void *>(pAsyncServiceCallback));
    if (piInvokeId == nullptr || pbySend == nullptr || ulSendSize == 0) {
        LogPrintf(kClass, 1, "CKelvorinth: <-AsyncSendService(Result=%ld)", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    if (!RtsHandleValid(__atomic_load_n(&m_hAsyncMgrThread, __ATOMIC_ACQUIRE)))
        CreateAsyncMgrThread();
    RTS_HANDLE hLock = AsyncQueueLock();
    if (!RtsHandleValid(hLock)) {
        LogPrintf(kClass, 1, "CKelvorinth: <-AsyncSendService(Result=%ld)", -1L);
        return RESULT_FAILED;
    }
    RTS_INTPTR lResult = RESULT_OK;
    bool bWake = false;
    {
        QueueGuard guard(hLock);
        KelvAsyncQueue &q = m_AsyncQueue;
        AsyncServiceSlot &slot = q.slots[q.ulWritePos];
        if (q.ulInUse >= KELV_ASYNC_QUEUE_SLOTS || slot.ulState != KELV_SLOT_FREE) {
            lResult = RESULT_NOT_FOUND;
        } else {
            auto *pbyCopy = new (std::nothrow) RTS_UI8[ulSendSize];
            if (pbyCopy == nullptr) {
                lResult = RESULT_FAILED;
            } else {
                memcpy(pbyCopy, pbySend, ulSendSize);
                slot.pbyRequest = pbyCopy;
                slot.ulSendSize = ulSendSize;
                slot.ulReplySize = 0;
                slot.pbyReply = nullptr;
                slot.pCallback = pAsyncServiceCallback;
                slot.lServiceResult = RESULT_FAILED;
                slot.ulState = KELV_SLOT_WAITING;
                slot.ulInvokeId = s_ulNextInvokeId.fetch_add(1);
                *piInvokeId = slot.ulInvokeId;
                q.ulWritePos = Next(q.ulWritePos);
                q.ulInUse++;
                /* Only a task that found nothing waiting may be idle. */
                bWake = q.ulWaiting++ == 0;
            }
        }
    }
    if (bWake)
        SysEventSet(m_hAsyncQueueEvent);
    LogPrintf(kClass, lResult != 0 ? 1 : 0, "CKelvorinth: <-AsyncSendService(Result=%ld)", static_cast<long>(lResult));
    return lResult;
}

RTS_INTPTR CKelvorinth::AsyncGetServiceReply(RTS_UI32 *piInvokeId, RTS_UI8 **ppbyRecv, RTS_UI64 *pulRecvSize,
                                             RTS_I64 *plServiceResult)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->AsyncGetServiceReply(piInvokeId=0x%p, ppbyRecv=0x%p, pulRecvSize=0x%p, plServiceResult=0x%p)",
              static_cast<void *>(piInvokeId), static_cast<void *>(ppbyRecv), static_cast<void *>(pulRecvSize),
              static_cast<void *>(plServiceResult));
    if (piInvokeId == nullptr || ppbyRecv == nullptr || pulRecvSize == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-AsyncGetServiceReply(Result=%ld)", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    RTS_HANDLE hLock = AsyncQueueLock();
    RTS_INTPTR lResult = RESULT_OK;
    if (!RtsHandleValid(hLock)) {
        lResult = RESULT_NOT_FOUND; /* nothing can have been filed without the lock */
    } else {
        QueueGuard guard(hLock);
        KelvAsyncQueue &q = m_AsyncQueue;
        AsyncServiceSlot &slot = q.slots[q.ulCollectPos];
        if (q.ulInUse == 0) {
            lResult = RESULT_NOT_FOUND;
        } else if (slot.ulState != KELV_SLOT_REPLY_READY) {
            lResult = RESULT_NOT_READY;
        } else {
            *piInvokeId = slot.ulInvokeId;
            const bool bFits = slot.pbyReply == nullptr || slot.ulReplySize == 0 ||
                               (*ppbyRecv != nullptr && *pulRecvSize >= slot.ulReplySize);
            if (!bFits) {
                /* The reply stays for a retry with a buffer of the size handed back. */
                *pulRecvSize = slot.ulReplySize;
                lResult = RESULT_BUFFER_TOO_SMALL;
            } else {
                if (slot.pbyReply != nullptr && slot.ulReplySize != 0)
                    memcpy(*ppbyRecv, slot.pbyReply, slot.ulReplySize);
                delete[] slot.pbyReply;
                slot.pbyReply = nullptr;
                *pulRecvSize = slot.ulReplySize;
                if (plServiceResult != nullptr)
                    *plServiceResult = slot.lServiceResult;
                slot.ulState = KELV_SLOT_FREE;
                slot.pCallback = nullptr;
                q.ulCollectPos = Next(q.ulCollectPos);
                q.ulInUse--;
            }
        }
    }
    LogPrintf(kClass, lResult != 0 ? 1 : 0, "CKelvorinth: <-AsyncGetServiceReply(Result=%ld)", static_cast<long>(lResult));
    return lResult;
}

void CKelvorinth::FreeAsyncQueue()
{
    for (AsyncServiceSlot &slot : m_AsyncQueue.slots) {
        delete[] slot.pbyRequest;
        delete[] slot.pbyReply;
    }
    memset(&m_AsyncQueue, 0, sizeof(m_AsyncQueue));
}

/* ---------------------------------------------------------------- the task */

RTS_INTPTR CKelvorinth::CreateAsyncMgrThread()
{
    RTS_HANDLE hLock = AsyncQueueLock();
    std::lock_guard<std::mutex> guard(m_asyncTaskLock);
    if (RtsHandleValid(m_hAsyncMgrThread))
        return RESULT_OK;
    if (!RtsHandleValid(hLock))
        return RESULT_FAILED;
    char szName[256] = "";
    if (GetName() != nullptr)
        snprintf(szName, sizeof(szName), "%s_AsyncMgrThread", GetName());
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate(szName, AsyncMgrThread, this, kTaskPriority, 0, 0, nullptr, &r);
    if (!RtsHandleValid(h) || r != ERR_OK)
        return RESULT_FAILED;
    __atomic_store_n(&m_hAsyncMgrThread, h, __ATOMIC_RELEASE);
    SysTaskResume(h);
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::DeleteAsyncMgrThread()
{
    RTS_HANDLE h;
    {
        std::lock_guard<std::mutex> guard(m_asyncTaskLock);
        h = m_hAsyncMgrThread;
        __atomic_store_n(&m_hAsyncMgrThread, RTS_INVALID_HANDLE, __ATOMIC_RELEASE);
    }
    if (!RtsHandleValid(h))
        return RESULT_OK;
    const unsigned id = static_cast<unsigned>(SysTaskGetOSHandle(h));
    if (!StopTask(h, ExitTimeout(kTaskExitMinimumMs))) {
        LogPrintf(LOG_ERROR, 1,
                  "CKelvorinth::DeleteAsyncMgrThread(): Exit AsyncMgrThread failed, please check the timeout settings");
        LogPrintf(KELV_LOG_TASKS, 1, "CKelvorinth::DeleteAsyncMgrThread(): AsyncMgrThread (Id = 0x%X) killed", id);
        return RESULT_FAILED;
    }
    /* The queue lock stays: a caller may be collecting a reply right now. */
    return RESULT_OK;
}

RTS_RESULT CKelvorinth::AsyncMgrThread(TASK_BODY_PARAM *pParam)
{
    auto *self = static_cast<CKelvorinth *>(pParam->pParam);
    SysTaskEnter(pParam->hTask);
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: AsyncMgrThread (Id = 0x%X) started", CurrentTaskId());
    const RTS_HANDLE hLock = self->AsyncQueueLock();
    KelvAsyncQueue &q = self->m_AsyncQueue;
    auto bRunning = [&] {
        const RTS_I32 st = self->m_lState;
        return !pParam->bExit && (st == STATE_RUNNING || (st == STATE_PLC_CONNECTED && self->m_bConnectOnly));
    };
    while (RtsHandleValid(hLock) && bRunning()) {
        RTS_UI32 ulSlot = KELV_ASYNC_QUEUE_SLOTS;
        const RTS_UI8 *pbyRequest = nullptr;
        RTS_UI64 ulRequestSize = 0;
        {
            QueueGuard guard(hLock);
            AsyncServiceSlot &slot = q.slots[q.ulSendPos];
            if (q.ulWaiting > 0 && slot.ulState == KELV_SLOT_WAITING) {
                slot.ulState = KELV_SLOT_SENDING;
                ulSlot = q.ulSendPos;
                pbyRequest = slot.pbyRequest;
                ulRequestSize = slot.ulSendSize;
            }
        }
        if (ulSlot == KELV_ASYNC_QUEUE_SLOTS) {
            if (pParam->bExit)
                break;
            /* Idle: a filing wakes the task at once, else it looks again after the poll time. */
            if (RtsHandleValid(self->m_hAsyncQueueEvent))
                SysEventWait(self->m_hAsyncQueueEvent, kIdlePollMs);
            else
                SysTaskWaitSleep(pParam->hTask, kIdlePollMs);
            continue;
        }
        if (pParam->bExit) {
            /* Not sent: the request waits for the next task. */
            QueueGuard guard(hLock);
            q.slots[ulSlot].ulState = KELV_SLOT_WAITING;
            break;
        }
        RTS_UI8 *pbyReply = nullptr;
        RTS_UI64 ulReplySize = 0;
        /* Through the object, so that a subclass's override sends. */
        const RTS_INTPTR r = self->SyncSendService(pbyRequest, ulRequestSize, &pbyReply, &ulReplySize);
        /* Sent: the result is recorded even when the task is told to end now, so that no slot stays
           in sending and the reply is not lost. */
        CKelvorinthCallback *pCallback;
        RTS_UI32 ulInvokeId;
        {
            QueueGuard guard(hLock);
            AsyncServiceSlot &slot = q.slots[ulSlot];
            slot.ulState = KELV_SLOT_REPLY_READY;
            slot.ulReplySize = pbyReply != nullptr ? ulReplySize : 0;
            slot.pbyReply = pbyReply;
            slot.lServiceResult = r;
            delete[] slot.pbyRequest;
            slot.pbyRequest = nullptr;
            slot.ulSendSize = 0;
            q.ulSendPos = Next(q.ulSendPos);
            q.ulWaiting--;
            pCallback = slot.pCallback;
            ulInvokeId = slot.ulInvokeId;
        }
        if (pCallback != nullptr)
            pCallback->Notify(self, KELV_NOTIFY_ASYNC_REPLY, ulInvokeId);
    }
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: AsyncMgrThread (Id = 0x%X) terminates", CurrentTaskId());
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}
