// The ring of 32 raw service requests a handler keeps for its asynchronous service task: callers
// file requests and collect replies under the queue lock; the task takes and completes slots
// through each slot's own state word, without the lock, so that each request is handed over once.
#pragma once

#include "RtsTypes.h"

#include <atomic>
#include <mutex>

class CKelvorinthCallback;

#define KELV_ASYNC_QUEUE_SLOTS 32
#define KELV_SLOT_FREE 0u
#define KELV_SLOT_WAITING 1u
#define KELV_SLOT_SENDING 2u
#define KELV_SLOT_REPLY_READY 3u

/* One request. The state word publishes the rest: a filer fills the slot and then stores
   "waiting"; the task owns it from "sending" until it stores "reply ready"; a collector owns it
   from then on until it stores "free". */
struct alignas(64) AsyncServiceSlot {
    /* Requests and replies up to this size are kept in the slot itself, larger ones on the heap. */
    static constexpr RTS_UI64 kInlineSize = 448;

    RTS_UI32 ulInvokeId = 0;
    std::atomic<RTS_UI32> ulState{KELV_SLOT_FREE};
    CKelvorinthCallback *pCallback = nullptr; /* not owned; told reason 3 when the reply is ready */
    RTS_I64 lServiceResult = -1;              /* -1 until sent */
    RTS_UI64 ulSendSize = 0;                  /* 0 once sent */
    RTS_UI64 ulReplySize = 0;
    RTS_UI8 *pbyRequest = nullptr; /* the request copy: abyInline or new[], gone once sent */
    RTS_UI8 *pbyReply = nullptr;   /* the reply: abyInline or the connection's new[], gone once collected */
    RTS_UI8 abyInline[kInlineSize]; /* the request until it is sent, then the reply */

    void FreeRequest();
    void FreeReply();
};

class KelvorinthServiceQueue {
public:
    KelvorinthServiceQueue();
    ~KelvorinthServiceQueue();
    KelvorinthServiceQueue(const KelvorinthServiceQueue &) = delete;
    KelvorinthServiceQueue &operator=(const KelvorinthServiceQueue &) = delete;

    /* ---- callers (under the queue lock) ---- */
    /* Files a copy of the request: RESULT_OK with the invoke id, RESULT_NOT_FOUND when 32 requests
       are held, RESULT_FAILED without memory. Wakes an idle task. */
    RTS_INTPTR File(const RTS_UI8 *pbySend, RTS_UI64 ulSendSize, CKelvorinthCallback *pCallback,
                    RTS_UI32 *piInvokeId);
    /* Hands out the oldest request's reply: RESULT_NOT_FOUND when none is held, RESULT_NOT_READY
       while it is not sent, 15 (with the needed size) when the caller's buffer is too small. */
    RTS_INTPTR Collect(RTS_UI32 *piInvokeId, RTS_UI8 **ppbyRecv, RTS_UI64 *pulRecvSize, RTS_I64 *plServiceResult);
    /* Requests filed and not yet answered (waiting or being sent). */
    RTS_UI32 Waiting() const;

    /* ---- the service task (lock-free) ---- */
    /* The next request in filing order, now "sending", or null when it is not waiting. */
    AsyncServiceSlot *TakeNext();
    /* A taken request that was not sent waits for the next task. */
    void PutBack(AsyncServiceSlot *pSlot);
    /* Records a sent request's reply and result; hands back its callback and invoke id. */
    void Complete(AsyncServiceSlot *pSlot, RTS_UI8 *pbyReply, RTS_UI64 ulReplySize, RTS_INTPTR lResult,
                  CKelvorinthCallback **ppCallback, RTS_UI32 *pulInvokeId);
    /* Waits at most ulMs for a filing; returns at once when a request is waiting. A task that has
       just sent looks a while before it sleeps (bJustBusy). */
    void WaitForWork(RTS_UI32 ulMs, bool bJustBusy);

private:
    static RTS_UI32 Next(RTS_UI32 ulPos) { return (ulPos + 1) % KELV_ASYNC_QUEUE_SLOTS; }
    bool WorkWaiting() const;

    AsyncServiceSlot m_slots[KELV_ASYNC_QUEUE_SLOTS];
    /* Callers' side, under m_queueLock; a line of its own, which the task never touches. The lock
       is held only for a copy and a few words, never recursively, and is left by a task that is
       unwound: a plain mutex, which costs two atomic operations and no system call when free. */
    alignas(64) std::mutex m_queueLock;
    RTS_UI32 m_ulCollectPos = 0;
    RTS_UI32 m_ulWritePos = 0;
    RTS_UI32 m_ulInUse = 0;
    RTS_HANDLE m_hWake;
    /* The task's own position: only the task reads and writes it. */
    alignas(64) std::atomic<RTS_UI32> m_ulSendPos{0};
    /* Set while the task sleeps: only then does a filing set the wake event. Each filing reads it,
       so it shares its line with nothing the task writes per request. */
    alignas(64) std::atomic<bool> m_bTaskIdle{false};
};
