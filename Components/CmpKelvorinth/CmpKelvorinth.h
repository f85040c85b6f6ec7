// The client library's component: its place in the component table, the running state that the
// handlers check before connecting, the listeners of its start-up and shutdown hooks, and a pool
// of instance records through which a runtime client can create and delete handlers.
//
// Lock order of a handler and its users, outermost first; a lock is taken only while none of the
// later ones is held:
//   1. the user's own record of the connection (the cloud link's controller connect count);
//   2. the handler's connect lock (Connect, Disconnect, SetClientInfo);
//   3. the handler's online access (EnterOnlineAccess: every exchange with the controller, the
//      update tasks' readings, and readers that copy the values a list holds);
//   4. the user's lists that state and data callbacks work on (the cloud link's session and
//      controller context lists, its variable lists);
//   5. a cyclic list's variable access, then the cyclic list table, then the lists' reference counts.
// State changes are notified in the thread that sets them, with 2 (and 3) possibly held: a callback
// takes only 3 and later locks. So a user never calls Connect or Disconnect while it holds 3 or 4,
// and copies a list's values under 3 (or inside the list's data callback).
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "CMUtils.h"

#define CMPKELVORINTH_NAME "CmpKelvorinth"
#define CMPKELVORINTH_VERSION 0x0305151Eu
#define CMPKELVORINTH_CLASSID 75u

/* Component states: start-up and shutdown, running (the handlers may connect), safe mode. */
#define CMPKELVORINTH_STATE_RUNNING 0u
#define CMPKELVORINTH_STATE_SAFEMODE 1u
#define CMPKELVORINTH_STATE_STARTUP 3u

/* Instance pool: 5 blocks of 184 bytes in its own buffer, growing by one block when full. */
#define CMPKELVORINTH_POOL_BUFFER_SIZE 1120u
#define CMPKELVORINTH_POOL_BLOCK_SIZE 184u
#define CMPKELVORINTH_MAX_LISTENERS 2u

/* Client information a pooled instance sends to its controller. */
#define CMPKELVORINTH_CLIENT_PRODUCT "Pelmora Symbolic data source"
#define CMPKELVORINTH_CLIENT_VENDOR "Pelmora"
#define CMPKELVORINTH_CLIENT_VERSION "3.5.21.30"
#define CMPKELVORINTH_CLIENT_TYPE 0xD520u

#ifdef __cplusplus
extern "C" {
#endif

/* One pool block. */
typedef struct tagCmpKelvorinthInstance {
    RTS_HANDLE hKelvorinth; /* the C interface's handle of the handler */
    RTS_UI32 bText;         /* 1 while sText exists */
    CM_STRING sText;
} CmpKelvorinthInstance;

/* A listener of the hooks CH_INIT2 and CH_EXIT2: (hook, parameter 1, parameter 2). */
typedef RTS_RESULT (*PF_CMPKELVORINTH_HOOK)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

COMPONENT_FRAME_DECLARE(CmpKelvorinth)
RTS_HANDLE CmpKelvorinth__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT CmpKelvorinth__DeleteInstance(RTS_HANDLE hInstance);

/* Appends a listener; 1 when two are registered already. Registered before the manager starts. */
RTS_RESULT CmpKelvorinthRegisterHook(PF_CMPKELVORINTH_HOOK pfListener);
RTS_UI32 CmpKelvorinthGetState(void);
void CmpKelvorinthSetState(RTS_UI32 ulState);
CmpKelvorinthInstance *CmpKelvorinthCreateInstance(RTS_RESULT *pResult);
RTS_RESULT CmpKelvorinthDeleteInstance(CmpKelvorinthInstance *pInstance);

#ifdef __cplusplus
}

/* Test seam: forgets the registered listeners (the listener table lives for the process). */
void CmpKelvorinthResetListenersForTests();
#endif
