// Posting: the pending list (newest first) and the task "TiqEventTask" that hands each post to the
// event manager in its own thread, so that no poster runs foreign callbacks.
#include "CallbackInternal.h"
#include "CmpTiqMemBlockMan.h"
#include "ComponentFrame.h"
#include "SysEvent.h"
#include "SysSem.h"
#include "SysTask.h"

using namespace tiqcb;

namespace {

constexpr RTS_UI32 kTaskPriority = 30;
constexpr RTS_I32 kTaskExitTimeoutMs = 1000;

/* The newest waiting post, taken off the list; null when none waits. */
Pending *TakeNewest()
{
    SysSemEnter(g_cb.hPostLock);
    Pending *p = g_cb.pPending;
    if (p != nullptr) {
        g_cb.pPending = p->pNext;
        if (g_cb.pPending != nullptr)
            g_cb.pPending->pPrev = nullptr;
        g_cb.ulPending--;
    }
    SysSemLeave(g_cb.hPostLock);
    return p;
}

void Deliver(const Pending &p)
{
    CB_EVENT_PARAM rec{p.usEvent, p.usClass, 0, p.pData};
    EVENT_PARAM param{p.usEvent, CB_EVENT_PROVIDER, 1, 1, &rec, nullptr};
    EventPostByEvent(p.usEvent, CB_EVENT_PROVIDER, &param);
}

RTS_RESULT EventTaskBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    while (!pParam->bExit) {
        Pending *p = TakeNewest();
        if (p == nullptr) {
            SysEventWait(g_cb.hWakeUp, -1);
            continue;
        }
        const Pending copy = *p;
        MBM_MsgRelease(p);
        Deliver(copy);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

} // namespace

namespace tiqcb {

RTS_RESULT StartEventTask()
{
    if (g_cb.bTaskRunning)
        return ERR_OK;
    if (g_cb.hWakeUp == nullptr || g_cb.hPostLock == nullptr)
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
    SysTaskSetExit(g_cb.hTask);
    SysEventSet(g_cb.hWakeUp);
    SysTaskExit(g_cb.hTask, kTaskExitTimeoutMs);
    g_cb.hTask = nullptr;
    DropPending();
}

void DropPending()
{
    while (Pending *p = TakeNewest())
        MBM_MsgRelease(p);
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
    auto *p = static_cast<Pending *>(MBM_MsgReceive(g_cb.hPendingPool, nullptr, nullptr));
    if (p == nullptr)
        return CB_ERR_POSTS_FULL;
    p->usEvent = usEvent;
    p->usClass = usClass;
    p->pData = pData;
    p->pPrev = nullptr;
    SysSemEnter(g_cb.hPostLock);
    p->pNext = g_cb.pPending;
    if (g_cb.pPending != nullptr)
        g_cb.pPending->pPrev = p;
    g_cb.pPending = p;
    const bool bWake = g_cb.ulPending++ == 0;
    SysSemLeave(g_cb.hPostLock);
    if (bWake)
        SysEventSet(g_cb.hWakeUp);
    return CB_OK;
}

} // extern "C"
