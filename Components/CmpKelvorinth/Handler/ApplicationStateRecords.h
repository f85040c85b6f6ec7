// The records of the periodic application-state watch as a reason-5 receiver gets them: the
// previous and the current snapshot of a controller's applications.
#pragma once

#include "RtsTypes.h"

/* One application of a snapshot: its name, a copy of its information (or null) and its state. */
struct tagPlcAppInfo;
typedef struct tagApplicationStateEntry {
    char *pszName;
    struct tagPlcAppInfo *pInfo;
    RTS_UI32 ulState;
} ApplicationStateEntry;

/* Previous and current snapshot of the controller's applications, watched periodically. The
   current names are borrowed from the connection's application list; everything else is owned. */
typedef struct tagApplicationStateWatch {
    RTS_I64 lPreviousCount; /* -1: no previous snapshot yet */
    ApplicationStateEntry *pPrevious;
    RTS_I64 lCurrentCount;
    ApplicationStateEntry *pCurrent;
} ApplicationStateWatch;
