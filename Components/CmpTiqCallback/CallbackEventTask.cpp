// Posting: the lock-free stack of waiting posts (newest first) and the task "TiqEventTask" that hands each post to the
// event manager in its own thread, so that no poster runs foreign callbacks.
#include "CallbackInternal.h"
#include "ComponentFrame.h"
#include "CpuRelax.h"
#include "SysEvent.h"
#include "SysTask.h"

using namespace tiqcb;

namespace {

constexpr RTS_UI32 kTaskPriority = 30;
/* How often the task looks for a post before it sleeps, a few microseconds, only right after it
   delivered one: posts that follow soon reach it without a wake-up. */
constexpr int kSpinChecks = 200;

/* The newest waiting post, taken off the stack; null when none waits. Only the event task (or the
   stopping thread once the task has ended) takes: a record cannot leave and come back between the
   read of the top and its replacement. */
Pending *TakeNewest()
{
    Pending *p = g_cb.posts.pNewest.load(std::memory_order_acquire);
    while (p != nullptr &&
           !g_cb.posts.pNewest.compare_exchange_weak(p, p->pNext, std::memory_order_acquire, std::memory_order_acquire))
        ;
    return p;
}

/* Gives a taken record back to the posters. */
void FreeRecord(const Pending *p)
{
    const auto n = static_cast<RTS_UI32>(p - g_cb.aPending);
    g_cb.posts.ulFree.fetch_or(1u << n, std::memory_order_release);
}

void Deliver(const Pending &p)
{
    CB_EVENT_PARAM rec{p.usEvent, p.usClass, 0, p.pData};
    EVENT_PARAM param{p.usEvent, CB_EVENT_PROVIDER, 1, 1, &rec, nullptr};
    EventPostByEvent(p.usEvent, CB_EVENT_PROVIDER, &param);
}

/* Waits for a post: a short look first when the task has just delivered, then the wake-up event,
   which a post sets only while the task says it sleeps. */
void WaitForPost(TASK_BODY_PARAM *pParam, bool bJustBusy)
{
    PostQueue &q = g_cb.posts;
    for (int i = 0; bJustBusy && i < kSpinChecks; i++) {
        if (q.pNewest.load(std::memory_order_relaxed) != nullptr || pParam->bExit)
            return;
        CpuRelax();
    }
    /* Ordered against a post (it pushes, then reads the flag): either it sees the flag or this
       sees its record. */
    q.bTaskIdle.store(true, std::memory_order_seq_cst);
    if (q.pNewest.load(std::memory_order_seq_cst) == nullptr && !pParam->bExit)
        SysEventWait(g_cb.hWakeUp, -1);
    q.bTaskIdle.store(false, std::memory_order_relaxed);
}

RTS_RESULT EventTaskBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    bool bJustBusy = false;
    while (!pParam->bExit) {
        Pending *p = TakeNewest();
        if (p == nullptr) {
            WaitForPost(pParam, bJustBusy);
            bJustBusy = false;
            continue;
        }
        const Pending copy = *p;
        FreeRecord(p);
        Deliver(copy);
        bJustBusy = true;
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

} // namespace

namespace tiqcb {

void MakePosts()
{
    g_cb.posts.pNewest.store(nullptr, std::memory_order_relaxed);
    g_cb.posts.ulFree.store(CB_MAX_PENDING_POSTS == 32 ? ~0u : (1u << CB_MAX_PENDING_POSTS) - 1u,
                            std::memory_order_release);
}

void RemovePosts()
{
    DropPending();
    g_cb.posts.ulFree.store(0, std::memory_order_release);
}

RTS_RESULT StartEventTask()
{
    if (g_cb.bTaskRunning)
        return ERR_OK;
    if (g_cb.hWakeUp == nullptr)
        return ERR_NOTINITIALIZED;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate("TiqEventTask", EventTaskBody, nullptr, kTaskPriority, 0, 0, nullptr, &r);
    if (!RtsHandleValid(h))
        return r != ERR_OK ? r : ERR_FAILED;
    g_cb.hTask = h;
    g_cb.bTaskRunning = true;
    SysTaskResume(h);
    return ERR_OK;
}

void StopEventTask()
{
    if (!g_cb.bTaskRunning)
        return;
    g_cb.bTaskRunning = false;
    /* Woken, an idle task sees the exit at once; it is waited for, not forced after a slice. */
    SysTaskSetExit(g_cb.hTask);
    SysEventSet(g_cb.hWakeUp);
    SysTaskExit(g_cb.hTask, kEventTaskExitMs);
    g_cb.hTask = nullptr;
    DropPending();
}

void DropPending()
{
    while (Pending *p = TakeNewest())
        FreeRecord(p);
}

} // namespace tiqcb

extern "C" {

RTS_UI16 CB_PostEvent(RTS_UI16 usEvent, RTS_UI16 usClass, void *pData)
{
    if (usEvent == 0 || usClass == 0)
        return CB_OK;
    if (!g_cb.bTaskRunning)
        return CB_ERR_HANDLE;
    if (IsPredefined(usEvent))
        return CB_ERR_PREDEFINED;
    PostQueue &q = g_cb.posts;
    /* A free record: the lowest free bit, claimed by clearing it. */
    RTS_UI32 ulFree = q.ulFree.load(std::memory_order_relaxed);
    RTS_UI32 bit = 0;
    do {
        if (ulFree == 0)
            return CB_ERR_POSTS_FULL;
        bit = ulFree & (0u - ulFree);
    } while (!q.ulFree.compare_exchange_weak(ulFree, ulFree & ~bit, std::memory_order_acquire,
                                             std::memory_order_relaxed));
    Pending *p = &g_cb.aPending[__builtin_ctz(bit)];
    p->usEvent = usEvent;
    p->usClass = usClass;
    p->pad = 0;
    p->pData = pData;
    Pending *pTop = q.pNewest.load(std::memory_order_relaxed);
    do
        p->pNext = pTop;
    while (!q.pNewest.compare_exchange_weak(pTop, p, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (q.bTaskIdle.load(std::memory_order_seq_cst) && q.bTaskIdle.exchange(false))
        SysEventSet(g_cb.hWakeUp);
    return CB_OK;
}

} // extern "C"
