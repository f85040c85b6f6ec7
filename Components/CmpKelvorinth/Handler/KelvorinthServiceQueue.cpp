// The ring of raw service requests between a handler's callers and its asynchronous service task:
// filing and collecting under the queue lock, taking and completing through the slots' state words.
#include "KelvorinthServiceQueue.h"
#include "KelvorinthResults.h"
#include "CpuRelax.h"
#include "SysEvent.h"
#include "ComponentFrame.h"

#include <string.h>

#include <new>

namespace {

/* The caller's reply buffer is smaller than the reply: the needed size is handed back. */
constexpr RTS_INTPTR RESULT_BUFFER_TOO_SMALL = 15;
/* How often an idle task looks at the ring before it sleeps: requests filed back to back then
   reach it without a wake-up. About twenty microseconds, only right after the task had work: long
   enough for a caller to collect a batch of replies and file the next, short enough not to hold a
   processor the caller may be waiting for on a busy machine. */
constexpr int kSpinChecks = 400;

/* Starts loading a slot's first two lines (its fields and the start of its inline bytes) into the
   cache: the next slot's lines, last written by the other thread, then come while this one is
   worked on. */
inline void PrefetchSlot(const AsyncServiceSlot &slot)
{
    const char *p = reinterpret_cast<const char *>(&slot);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
}

/* Invoke ids of every handler of the process; the first request gets 1. */
std::atomic<RTS_UI32> s_ulNextInvokeId{1};

} // namespace

void AsyncServiceSlot::FreeRequest()
{
    if (pbyRequest != abyInline)
        delete[] pbyRequest;
    pbyRequest = nullptr;
    ulSendSize = 0;
}

void AsyncServiceSlot::FreeReply()
{
    if (pbyReply != abyInline)
        delete[] pbyReply;
    pbyReply = nullptr;
}

KelvorinthServiceQueue::KelvorinthServiceQueue()
{
    RTS_HANDLE h = SysEventCreate(nullptr, nullptr);
    m_hWake = RtsHandleValid(h) ? h : RTS_INVALID_HANDLE;
}

KelvorinthServiceQueue::~KelvorinthServiceQueue()
{
    for (AsyncServiceSlot &slot : m_slots) {
        slot.FreeRequest();
        slot.FreeReply();
    }
    if (RtsHandleValid(m_hWake))
        SysEventDelete(m_hWake);
}

RTS_INTPTR KelvorinthServiceQueue::File(const RTS_UI8 *pbySend, RTS_UI64 ulSendSize, CKelvorinthCallback *pCallback,
                                        RTS_UI32 *piInvokeId)
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        AsyncServiceSlot &slot = m_slots[m_ulWritePos];
        if (m_ulInUse >= KELV_ASYNC_QUEUE_SLOTS || slot.ulState.load(std::memory_order_acquire) != KELV_SLOT_FREE)
            return RESULT_NOT_FOUND;
        RTS_UI8 *pbyCopy = slot.abyInline;
        if (ulSendSize > AsyncServiceSlot::kInlineSize) {
            pbyCopy = new (std::nothrow) RTS_UI8[ulSendSize];
            if (pbyCopy == nullptr)
                return RESULT_FAILED;
        }
        memcpy(pbyCopy, pbySend, ulSendSize);
        slot.pbyRequest = pbyCopy;
        slot.ulSendSize = ulSendSize;
        slot.ulReplySize = 0;
        slot.pbyReply = nullptr;
        slot.pCallback = pCallback;
        slot.lServiceResult = RESULT_FAILED;
        slot.ulInvokeId = s_ulNextInvokeId.fetch_add(1);
        *piInvokeId = slot.ulInvokeId;
        m_ulWritePos = Next(m_ulWritePos);
        m_ulInUse++;
        /* The next filing writes there. */
        PrefetchSlot(m_slots[m_ulWritePos]);
        /* Ordered against the task's idle flag (it sets the flag, then looks at the slot). */
        slot.ulState.store(KELV_SLOT_WAITING, std::memory_order_seq_cst);
    }
    if (m_bTaskIdle.load(std::memory_order_seq_cst) && m_bTaskIdle.exchange(false) && RtsHandleValid(m_hWake))
        SysEventSet(m_hWake);
    return RESULT_OK;
}

RTS_INTPTR KelvorinthServiceQueue::Collect(RTS_UI32 *piInvokeId, RTS_UI8 **ppbyRecv, RTS_UI64 *pulRecvSize,
                                           RTS_I64 *plServiceResult)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_ulInUse == 0)
        return RESULT_NOT_FOUND;
    AsyncServiceSlot &slot = m_slots[m_ulCollectPos];
    if (slot.ulState.load(std::memory_order_acquire) != KELV_SLOT_REPLY_READY)
        return RESULT_NOT_READY;
    *piInvokeId = slot.ulInvokeId;
    const bool bFits =
        slot.pbyReply == nullptr || slot.ulReplySize == 0 || (*ppbyRecv != nullptr && *pulRecvSize >= slot.ulReplySize);
    if (!bFits) {
        /* The reply stays for a retry with a buffer of the size handed back. */
        *pulRecvSize = slot.ulReplySize;
        return RESULT_BUFFER_TOO_SMALL;
    }
    if (slot.pbyReply != nullptr && slot.ulReplySize != 0)
        memcpy(*ppbyRecv, slot.pbyReply, slot.ulReplySize);
    slot.FreeReply();
    *pulRecvSize = slot.ulReplySize;
    if (plServiceResult != nullptr)
        *plServiceResult = slot.lServiceResult;
    slot.pCallback = nullptr;
    slot.ulState.store(KELV_SLOT_FREE, std::memory_order_release);
    m_ulCollectPos = Next(m_ulCollectPos);
    m_ulInUse--;
    if (m_ulInUse != 0) /* the next reply, most often collected right after this one */
        PrefetchSlot(m_slots[m_ulCollectPos]);
    return RESULT_OK;
}

RTS_UI32 KelvorinthServiceQueue::Waiting() const
{
    RTS_UI32 ulWaiting = 0;
    for (const AsyncServiceSlot &slot : m_slots) {
        const RTS_UI32 ulState = slot.ulState.load(std::memory_order_acquire);
        if (ulState == KELV_SLOT_WAITING || ulState == KELV_SLOT_SENDING)
            ulWaiting++;
    }
    return ulWaiting;
}

bool KelvorinthServiceQueue::WorkWaiting() const
{
    return m_slots[m_ulSendPos.load(std::memory_order_acquire)].ulState.load(std::memory_order_seq_cst) ==
           KELV_SLOT_WAITING;
}

AsyncServiceSlot *KelvorinthServiceQueue::TakeNext()
{
    AsyncServiceSlot &slot = m_slots[m_ulSendPos.load(std::memory_order_acquire)];
    RTS_UI32 ulExpected = KELV_SLOT_WAITING;
    if (!slot.ulState.compare_exchange_strong(ulExpected, KELV_SLOT_SENDING, std::memory_order_acq_rel))
        return nullptr;
    /* The next request, most often filed already, is read while this one is sent. */
    PrefetchSlot(m_slots[Next(static_cast<RTS_UI32>(&slot - m_slots))]);
    return &slot;
}

void KelvorinthServiceQueue::PutBack(AsyncServiceSlot *pSlot)
{
    pSlot->ulState.store(KELV_SLOT_WAITING, std::memory_order_release);
}

void KelvorinthServiceQueue::Complete(AsyncServiceSlot *pSlot, RTS_UI8 *pbyReply, RTS_UI64 ulReplySize,
                                      RTS_INTPTR lResult, CKelvorinthCallback **ppCallback, RTS_UI32 *pulInvokeId)
{
    pSlot->FreeRequest();
    pSlot->ulReplySize = pbyReply != nullptr ? ulReplySize : 0;
    pSlot->pbyReply = pbyReply;
    if (pbyReply != nullptr && ulReplySize <= AsyncServiceSlot::kInlineSize) {
        /* A small reply moves into the slot, where the request was: the connection's buffer is
           freed by the thread that allocated it, and the collector finds the reply next to the
           slot's state. */
        memcpy(pSlot->abyInline, pbyReply, ulReplySize);
        delete[] pbyReply;
        pSlot->pbyReply = pSlot->abyInline;
    }
    pSlot->lServiceResult = lResult;
    /* Read before the slot is handed to the collectors, who may free it at once. */
    *ppCallback = pSlot->pCallback;
    *pulInvokeId = pSlot->ulInvokeId;
    m_ulSendPos.store(Next(static_cast<RTS_UI32>(pSlot - m_slots)), std::memory_order_release);
    pSlot->ulState.store(KELV_SLOT_REPLY_READY, std::memory_order_release);
}

void KelvorinthServiceQueue::WaitForWork(RTS_UI32 ulMs, bool bJustBusy)
{
    for (int i = 0; bJustBusy && i < kSpinChecks; i++) {
        if (WorkWaiting())
            return;
        CpuRelax();
    }
    m_bTaskIdle.store(true, std::memory_order_seq_cst);
    if (WorkWaiting()) {
        m_bTaskIdle.store(false, std::memory_order_relaxed);
        return;
    }
    if (RtsHandleValid(m_hWake))
        SysEventWait(m_hWake, ulMs);
    m_bTaskIdle.store(false, std::memory_order_relaxed);
}
