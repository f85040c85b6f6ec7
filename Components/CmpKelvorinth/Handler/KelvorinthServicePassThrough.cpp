// Raw service pass-through of a handler: one service sent and answered in the caller's thread, and
// the asynchronous service task, which sends the requests of the handler's queue
// (KelvorinthServiceQueue.h) one at a time, in filing order, while callers collect the replies.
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

// Both send paths end in SyncSendService. A direct caller gets the answer on return, while
// AsyncSendService only files a copy in m_AsyncQueue and AsyncGetServiceReply looks there for the
// oldest reply. AsyncMgrThread joins the two: it takes a slot, sends it through SyncSendService
// and completes it, so queued requests get the same state check and reconnect handling as direct
// ones. The task is created on demand by an asynchronous request and stopped by
// DeleteAsyncMgrThread; its handle is changed under m_asyncTaskLock.
constexpr RTS_UI32 kClass = 16;
constexpr RTS_UI32 kClassDuration = 0x400;
constexpr RTS_UI32 kTaskPriority = 128;
// Bounds the idle wait, so that the task looks at bExit and the handler's state again even when
// nothing is filed.
constexpr RTS_UI32 kIdlePollMs = 5;
constexpr RTS_UI64 kTaskExitMinimumMs = 5000;

unsigned CurrentTaskId()
{
    RTS_UI64 ul = 0;
    SysTaskGetCurrentOSHandle(&ul);
    return static_cast<unsigned>(ul);
}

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
    // A refused entry is returned as it is and without LeaveOnlineAccess: the access is held only
    // after RESULT_OK.
    RTS_INTPTR e = EnterOnlineAccessWithStateCheck(m_bConnectOnly);
    if (e != RESULT_OK) {
        LogPrintf(kClass, 1, "CKelvorinth: <-SyncSendService(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                  static_cast<long>(e));
        return e;
    }
    // Taken once the access is held, so the logged duration leaves out the wait for other users of
    // the connection.
    const RTS_UI32 ulStart = SysTimeGetMs();
    long r = m_pplccom->SendService(pbySend, ulSendSize, ppbyRecv, pulRecvSize);
    CheckResult(r);
    LeaveOnlineAccess();
    LogPrintf(kClassDuration, 0, "SyncSendService(ulSendSize=%ld): duration %ld", static_cast<long>(ulSendSize),
              static_cast<long>(SysTimeGetMs() - ulStart));
    LogPrintf(kClass, r != 0 ? 1 : 0, "CKelvorinth: <-SyncSendService(Result=%ld)", r);
    if (r == 0)
        return RESULT_OK;
    // The connection's own code goes to StartReconnect and the log; the caller sees only
    // RESULT_FAILED.
    StartReconnect(r);
    return RESULT_FAILED;
}

/* ---------------------------------------------------------------- the queue */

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
    // A quick look without the lock. Two callers may both find no task; CreateAsyncMgrThread looks
    // again under the lock, so just one creates it. If creation fails, the request is still filed
    // and waits in the ring, and the next call tries again.
    if (!RtsHandleValid(__atomic_load_n(&m_hAsyncMgrThread, __ATOMIC_ACQUIRE)))
        CreateAsyncMgrThread();
    // Answered requests keep their slot until they are collected: with 32 replies left
    // uncollected, the next filing gets RESULT_NOT_FOUND although nothing is waiting to be sent.
    const RTS_INTPTR lResult = m_AsyncQueue.File(pbySend, ulSendSize, pAsyncServiceCallback, piInvokeId);
    LogPrintf(kClass, lResult != 0 ? 1 : 0, "CKelvorinth: <-AsyncSendService(Result=%ld)", static_cast<long>(lResult));
    return lResult;
}

// Does not wait for a reply. piInvokeId is output only: replies come in filing order, so with
// requests 7 and 8 filed, 8 cannot be collected before 7. plServiceResult may be null.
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
    // A 600-byte reply offered a 500-byte buffer gives 15 and sets *pulRecvSize to 600; the reply
    // stays first in line for the retry.
    const RTS_INTPTR lResult = m_AsyncQueue.Collect(piInvokeId, ppbyRecv, pulRecvSize, plServiceResult);
    LogPrintf(kClass, lResult != 0 ? 1 : 0, "CKelvorinth: <-AsyncGetServiceReply(Result=%ld)", static_cast<long>(lResult));
    return lResult;
}

/* ---------------------------------------------------------------- the task */

RTS_INTPTR CKelvorinth::CreateAsyncMgrThread()
{
    std::lock_guard<std::mutex> guard(m_asyncTaskLock);
    if (RtsHandleValid(m_hAsyncMgrThread))
        return RESULT_OK;
    char szName[256] = "";
    if (GetName() != nullptr)
        snprintf(szName, sizeof(szName), "%s_AsyncMgrThread", GetName());
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate(szName, AsyncMgrThread, this, kTaskPriority, 0, 0, nullptr, &r);
    if (!RtsHandleValid(h) || r != ERR_OK)
        return RESULT_FAILED;
    // Stored before the task is let run; the release pairs with the acquire load in
    // AsyncSendService.
    __atomic_store_n(&m_hAsyncMgrThread, h, __ATOMIC_RELEASE);
    SysTaskResume(h);
    return RESULT_OK;
}

// The handle is taken out under the lock but the task is stopped outside it, so the lock is not
// held for the whole exit timeout. A second call finds no handle and returns RESULT_OK without
// waiting for the first.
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
    // Read before the stop, because the task may be gone when the log line needs its id.
    const unsigned id = static_cast<unsigned>(SysTaskGetOSHandle(h));
    if (!StopTask(h, ExitTimeout(kTaskExitMinimumMs))) {
        LogPrintf(LOG_ERROR, 1,
                  "CKelvorinth::DeleteAsyncMgrThread(): Exit AsyncMgrThread failed, please check the timeout settings");
        LogPrintf(KELV_LOG_TASKS, 1, "CKelvorinth::DeleteAsyncMgrThread(): AsyncMgrThread (Id = 0x%X) killed", id);
        return RESULT_FAILED;
    }
    /* The queue stays with its lock: a caller may be collecting a reply right now. */
    return RESULT_OK;
}

RTS_RESULT CKelvorinth::AsyncMgrThread(TASK_BODY_PARAM *pParam)
{
    auto *self = static_cast<CKelvorinth *>(pParam->pParam);
    SysTaskEnter(pParam->hTask);
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: AsyncMgrThread (Id = 0x%X) started", CurrentTaskId());
    KelvorinthServiceQueue &q = self->m_AsyncQueue;
    // The state is copied once, so both comparisons judge the same value. STATE_PLC_CONNECTED is
    // enough only for a connect-only handler.
    auto bRunning = [&] {
        const RTS_I32 st = self->m_lState;
        return !pParam->bExit && (st == STATE_RUNNING || (st == STATE_PLC_CONNECTED && self->m_bConnectOnly));
    };
    bool bJustBusy = false;
    while (bRunning()) {
        AsyncServiceSlot *pSlot = q.TakeNext();
        if (pSlot == nullptr) {
            /* Idle: a filing wakes the task at once, else it looks again after the poll time. */
            q.WaitForWork(kIdlePollMs, bJustBusy);
            bJustBusy = false;
            continue;
        }
        if (pParam->bExit) {
            /* Not sent: the request waits for the next task. */
            q.PutBack(pSlot);
            break;
        }
        // Start empty, so a send refused before it reaches the connection is completed without a
        // reply. Complete takes over the buffer.
        RTS_UI8 *pbyReply = nullptr;
        RTS_UI64 ulReplySize = 0;
        /* Through the object, so that a subclass's override sends. */
        const RTS_INTPTR r = self->SyncSendService(pSlot->pbyRequest, pSlot->ulSendSize, &pbyReply, &ulReplySize);
        /* Sent: the result is recorded even when the task is told to end now, so that no slot stays
           in sending and the reply is not lost. */
        CKelvorinthCallback *pCallback = nullptr;
        RTS_UI32 ulInvokeId = 0;
        // A failed send is completed too, with its error as the service result; it is not sent
        // again. From here on pSlot may already belong to a new request, so only the two values
        // handed back may be used.
        q.Complete(pSlot, pbyReply, ulReplySize, r, &pCallback, &ulInvokeId);
        // Runs in this task without the queue lock: the receiver may collect the reply from inside
        // Notify, but the next request waits until it returns.
        if (pCallback != nullptr)
            pCallback->Notify(self, KELV_NOTIFY_ASYNC_REPLY, ulInvokeId);
        // Lets only the first idle round after a send spin before it sleeps.
        bJustBusy = true;
    }
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: AsyncMgrThread (Id = 0x%X) terminates", CurrentTaskId());
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}
