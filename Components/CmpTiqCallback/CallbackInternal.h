// State shared by the files of CmpTiqCallback: the registration and pending-event records, the
// lock, pool, post queue and the event task.
#pragma once

#include "CmpTiqCallback.h"
#include "CmpEventMgr.h"
#include "ResultCodes.h"

#include <atomic>

namespace tiqcb {

/* How long the runtime's exit waits for the event task, woken, to end: an idle task ends at once, one
   inside a callback when that returns; only a task still busy after this long is forced to end. Long
   enough that a loaded machine, which may not run the task for a while, never forces an idle one. */
inline constexpr RTS_I32 kEventTaskExitMs = 10000;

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

/* One posted event waiting for the task: one of the CB_MAX_PENDING_POSTS records of the post
   queue. */
struct Pending {
    Pending *pNext; /* the next older waiting post */
    RTS_UI16 usEvent;
    RTS_UI16 usClass;
    RTS_UI32 pad;
    void *pData;
};
static_assert(sizeof(Pending) == 24);
static_assert(CB_MAX_PENDING_POSTS <= 32);

/* The posts between the posters and the event task, without a lock: posters claim a free record
   from the mask and push it on the waiting stack; the task alone pops the stack (newest first) and
   gives the record back to the mask. Everything a post and a take touch shares one line, so that a
   post moves one line (and the record) to the task. */
struct alignas(64) PostQueue {
    std::atomic<Pending *> pNewest{nullptr}; /* the waiting stack */
    std::atomic<RTS_UI32> ulFree{0};        /* bit n: record n is free */
    /* Set while the task sleeps on the wake-up event: only then does a post set the event. */
    std::atomic<bool> bTaskIdle{false};
};

struct State {
    RTS_HANDLE hRegLock = nullptr;  /* registration list and count; held while callbacks run */
    void *hRegPool = nullptr;       /* exchange of 32 registration records */
    RTS_HANDLE hWakeUp = nullptr;
    RTS_HANDLE hTask = nullptr;
    RTS_HANDLE hTaskGroupEvent = RTS_INVALID_HANDLE;
    std::atomic<bool> bTaskRunning{false};
    bool bTasksEnded = false; /* after CH_EXIT_TASKS no registration starts the task again */
    Registration *pRegs = nullptr;
    RTS_UI64 ulRegs = 0;
    PostQueue posts;
    Pending aPending[CB_MAX_PENDING_POSTS];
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
/* Frees every waiting post (the task is stopped). */
void DropPending();
/* Every post record free, none waiting; RemovePosts drops the waiting ones and leaves none free. */
void MakePosts();
void RemovePosts();

/* The library's single event-manager callback. */
void Dispatch(EVENT_PARAM *pParam);

} // namespace tiqcb
