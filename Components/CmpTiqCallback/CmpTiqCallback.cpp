// Entry of CmpTiqCallback: export tables, the hooks that make and remove the lock, pool, post
// records, wake-up event and event task, and the small functions that pack and unpack callback words.
#include "CallbackInternal.h"
#include "CmpTiqMemBlockMan.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysEvent.h"
#include "SysSem.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CB_MAX_REGISTRATIONS", CB_MAX_REGISTRATIONS,
     "a further registration fails with CB_ERR_NO_RECORD"},
    {"CB_MAX_PENDING_POSTS", CB_MAX_PENDING_POSTS,
     "a further post fails with CB_ERR_POSTS_FULL"},
    {"tiqcb::kEventTaskExitMs", tiqcb::kEventTaskExitMs,
     "at the exit the event task, woken, is waited for this long; a task still inside a callback then is forced to "
     "end"},
};

namespace tiqcb {
// The one instance, filled and emptied by the hooks below. The registration lock is made first and
// deleted last, because removing registrations needs it.
State g_cb;
}

using namespace tiqcb;

namespace {

/* The task-group event of provider 2: its callback would move the event task into the group of
   the controller's tasks, which needs the multicore interfaces this system does not have. */
constexpr RTS_UI32 kTaskGroupEventId = 0x1000A;
void OnTaskGroupEvent(EVENT_PARAM *) {}

// Makes only what is still missing, so a call after a partial failure keeps the parts that already
// exist.
RTS_RESULT CreateResources()
{
    RTS_RESULT r = ERR_OK;
    RTS_I16 code = 0;
    if (g_cb.hRegPool == nullptr)
        g_cb.hRegPool = MBM_XChgCreateH(CB_MAX_REGISTRATIONS, sizeof(Registration), 0, 0, 0, 0, &code);
    if (g_cb.hWakeUp == nullptr) {
        RTS_HANDLE h = SysEventCreate(nullptr, &r);
        if (RtsHandleValid(h)) {
            // The queue is ready before hWakeUp is stored: StartEventTask refuses to run while
            // hWakeUp is null, so the task never meets an unprepared queue.
            MakePosts();
            g_cb.hWakeUp = h;
        }
    }
    if (g_cb.hRegPool == nullptr || g_cb.hWakeUp == nullptr)
        return ERR_NOMEMORY;
    // Optional: if this event cannot be opened, the start goes on with an invalid handle.
    g_cb.hTaskGroupEvent = EventOpen(kTaskGroupEventId, kPredefinedProvider, &r);
    if (RtsHandleValid(g_cb.hTaskGroupEvent))
        EventRegisterCallbackFunction(g_cb.hTaskGroupEvent, OnTaskGroupEvent, 0);
    else
        g_cb.hTaskGroupEvent = RTS_INVALID_HANDLE;
    g_cb.bTasksEnded = false;
    return ERR_OK;
}

// The task goes first, since it waits on the wake-up event and may be inside Dispatch, walking the
// list. The registration lock must still exist: without it CB_UnregisterCallback unlinks nothing
// and the loop below would not end.
void DeleteResources()
{
    StopEventTask();
    if (g_cb.hTaskGroupEvent != RTS_INVALID_HANDLE) {
        EventUnregisterCallbackFunction(g_cb.hTaskGroupEvent, OnTaskGroupEvent);
        EventClose(g_cb.hTaskGroupEvent);
    }
    g_cb.hTaskGroupEvent = RTS_INVALID_HANDLE;
    /* Registrations still present are dropped with their pool. */
    while (g_cb.pRegs != nullptr)
        CB_UnregisterCallback(g_cb.pRegs);
    // Safe for the stack only after the task has stopped, as just one thread may take posts. It
    // also leaves no record free for a late poster.
    RemovePosts();
    if (g_cb.hWakeUp != nullptr)
        SysEventDelete(g_cb.hWakeUp);
    g_cb.hWakeUp = nullptr;
    if (g_cb.hRegPool != nullptr)
        MBM_XChgDelete2(g_cb.hRegPool, 1);
    g_cb.hRegPool = nullptr;
}

} // namespace

extern "C" {

RTS_UI32 CB_EncodeSpec(RTS_UI16 usEvent, RTS_UI32 ulCategory)
{
    // Only the low 16 bits of the category survive: event 1002 with category 1 gives 0x03EA0001,
    // and the all-events category 0xFFFFFFFF is cut to 0xFFFF.
    return (static_cast<RTS_UI32>(usEvent) << 16) | (ulCategory & 0xFFFFu);
}
RTS_UI16 CB_DecodeEvent(RTS_UI32 ulSpec) { return static_cast<RTS_UI16>(ulSpec >> 16); }
// Returns the low half as signed, the half CB_EncodeSpec fills with the category; 0xFFFF reads as
// -1.
RTS_I16 CB_DecodeClass(RTS_UI32 ulSpec) { return static_cast<RTS_I16>(ulSpec & 0xFFFFu); }
RTS_UI32 CB_GetSupplierVersion(RTS_UI32) { return CB_SUPPLIER_VERSION; }

RTS_UINTPTR CB_CallFunctionByIndex(CB_PF_INDEXED pfFunction, RTS_UINTPTR ulArg1, RTS_UINTPTR ulArg2, RTS_UINTPTR ulArg3,
                                   RTS_UINTPTR)
{
    // A null function gives 0, which the caller cannot tell from a function that returned 0.
    return pfFunction != nullptr ? pfFunction(ulArg1, ulArg2, ulArg3) : 0;
}

// A function added here gets its row in s_exports; the application table takes its rows from
// CB_APP_FUNCTIONS in the header.
#define CB_FUNCTIONS(X) \
    X(CB_RegisterCallback) X(CB_UnregisterCallback) X(CB_PostEvent) X(CB_SendEvent) X(CB_IsHandleValid) \
    X(CB_GetHandleOfCallback) X(CB_GetNumberActiveCallbacks) X(CB_GetCallback) X(CB_CallFunctionByIndex) \
    X(CB_EncodeSpec) X(CB_DecodeEvent) X(CB_DecodeClass) X(CB_GetSupplierVersion)

static const EXPORT_TABLE_ROW s_exports[] = {CB_FUNCTIONS(EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_appExports[] = {CB_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};

static RTS_RESULT CmpTiqCallbackHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        if (g_cb.hRegLock == nullptr) {
            RTS_RESULT r = ERR_OK;
            RTS_HANDLE h = SysSemCreate(&r);
            if (!RtsHandleValid(h))
                return ERR_NOMEMORY;
            g_cb.hRegLock = h;
        }
        break;
    case CH_INIT3:
        return CreateResources();
    case CH_INIT_SYSTEM_TASKS:
    case CH_INIT_TASKS:
        // Reached from both hooks; once the task runs, the second call changes nothing. It needs
        // the wake-up event from CH_INIT3 and otherwise reports ERR_NOTINITIALIZED.
        return StartEventTask();
    case CH_EXIT_TASKS:
        // Set before the stop, so that a registration arriving once bTaskRunning is false does not
        // start the task again.
        g_cb.bTasksEnded = true;
        StopEventTask();
        break;
    case CH_EXIT3:
        DeleteResources();
        break;
    case CH_EXIT:
        // Last of all, because DeleteResources at CH_EXIT3 still takes this lock.
        if (g_cb.hRegLock != nullptr)
            SysSemDelete(g_cb.hRegLock);
        g_cb.hRegLock = nullptr;
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpTiqCallback, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = CmpTiqCallbackHook);

} // extern "C"
