// Auto-reset wake-up events: a task waits with a time-out, another thread sets the event.
#pragma once

#include "ComponentModel.h"

#define SYSEVENT_VERSION RTS_MAKE_VERSION(3, 5, 21, 20)

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysEvent)
RTS_RESULT SysEventOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Name null or empty: an event of this process only. RTS_INVALID_HANDLE and 1 on any failure. */
RTS_HANDLE SysEventCreate(const char *pszName, RTS_RESULT *pResult);
RTS_RESULT SysEventDelete(RTS_HANDLE hEvent);
/* Sets the event; setting a set event changes nothing. Never blocks. */
RTS_RESULT SysEventSet(RTS_HANDLE hEvent);
/* Time-out in ms: -1 without limit, above 0 a limit, 0 and other negative values poll.
   0 when set (the wait resets it), 5 on time-out, 1 other failure, 2 invalid. */
RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_I64 llTimeoutMs);

/* Functions for controller application code (time-outs unsigned 32-bit, passed on as such). */
typedef struct { const char *pszName; RTS_RESULT *pResult; RTS_HANDLE SysEventCreate; } syseventcreate_struct;
typedef struct { RTS_HANDLE hEvent; RTS_RESULT SysEventDelete; } syseventdelete_struct;
typedef struct { RTS_HANDLE hEvent; RTS_RESULT SysEventSet; } syseventset_struct;
typedef struct { RTS_HANDLE hEvent; RTS_UI32 ulTimeout; RTS_RESULT SysEventWait; } syseventwait_struct;
void syseventcreate(syseventcreate_struct *p);
void syseventdelete(syseventdelete_struct *p);
void syseventset(syseventset_struct *p);
void syseventwait(syseventwait_struct *p);

#ifdef __cplusplus
}
#endif
