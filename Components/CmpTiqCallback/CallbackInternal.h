// State shared by the files of CmpTiqCallback: the registration and pending-event records, the
// locks, pools and the event task.
#pragma once

#include "CmpTiqCallback.h"
#include "CmpEventMgr.h"
#include "ResultCodes.h"

#include <atomic>

namespace tiqcb {

/* One registration: a 40-byte message of the registration pool; its handle is its address. */
struct Registration {
    Registration *pNext;
    Registration *pPrev;
    CB_PF_CALLBACK pfCallback;
    RTS_UI16 usEvent;
    RTS_I16 sFilter;
    RTS_I16 sClassFilter;
    RTS_UI16 pad;
    RTS_HANDLE hEvent; /* RTS_INVALID_HANDLE for an all-events registration */
};
static_assert(sizeof(Registration) == 40);

/* One posted event waiting for the task: a 32-byte message of the pending pool. */
struct Pending {
    Pending *pNext;
    Pending *pPrev;
    RTS_UI16 usEvent;
    RTS_UI16 usClass;
    RTS_UI32 pad;
    void *pData;
};
static_assert(sizeof(Pending) == 32);

struct State {
    RTS_HANDLE hRegLock = nullptr;  /* registration list and count; held while callbacks run */
    RTS_HANDLE hPostLock = nullptr; /* pending list and count */
    void *hRegPool = nullptr;       /* exchange of 32 registration records */
    void *hPendingPool = nullptr;   /* exchange of 16 pending-event records */
    RTS_HANDLE hWakeUp = nullptr;
    RTS_HANDLE hTask = nullptr;
    RTS_HANDLE hTaskGroupEvent = RTS_INVALID_HANDLE;
    std::atomic<bool> bTaskRunning{false};
    bool bTasksEnded = false; /* after CH_EXIT_TASKS no registration starts the task again */
    Registration *pRegs = nullptr;
    RTS_UI64 ulRegs = 0;
    Pending *pPending = nullptr;
    RTS_UI64 ulPending = 0;
};
extern State g_cb;

/* Predefined events: the event-manager event of provider 2 that stands for a number, 0 for others. */
inline constexpr CMPID kPredefinedProvider = 2;
RTS_UI32 PredefinedEventId(RTS_UI16 usEvent);
inline bool IsPredefined(RTS_UI16 usEvent) { return PredefinedEventId(usEvent) != 0; }
/* The six predefined numbers in order. */
inline constexpr RTS_UI16 kPredefined[6] = {1000, 1001, 1002, 1003, 1005, 1006};

RTS_UI32 Category(RTS_UI16 usEvent);

/* The event task: started on demand, stopped at CH_EXIT_TASKS. */
RTS_RESULT StartEventTask();
void StopEventTask();
/* Returns every waiting post to its pool (the task is stopped). */
void DropPending();

/* The library's single event-manager callback. */
void Dispatch(EVENT_PARAM *pParam);

} // namespace tiqcb
