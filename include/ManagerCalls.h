// The component manager's calls that components below it make, at the bottom of the include tree:
// names and ids of components, import by name, calling a hook, class instances and kernel locks.
// The manager itself (CM.h) adds the component list, export tables, hook sequences and start-up.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Component names and ids */
RTS_RESULT CMGetCmpId(const char *pszName, CMPID *pCmpId);
RTS_RESULT CMGetCmpName(CMPID cmpId, char *pszName, RTS_SIZE nSize);

/* Import by name (options CM_IMPORT_* of ComponentModel.h) */
RTS_RESULT CMGetAPI2(const char *pszName, void **ppfFunction, int importOptions, RTS_UI32 ulSignatureId, RTS_UI32 ulVersion);

/* Calling one hook in every component (in reverse order with bReverse 1) */
RTS_RESULT CMCallHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, int bReverse);

/* Class instances */
RTS_HANDLE CMCreateInstance(CLASSID classId, RTS_RESULT *pResult);
RTS_RESULT CMDeleteInstance2(CLASSID classId, RTS_HANDLE hInstance);

/* Kernel locks */
RTS_HANDLE CMLockCreate(RTS_RESULT *pResult);
RTS_RESULT CMLockDelete(RTS_HANDLE hLock);
RTS_RESULT CMLockEnter(RTS_HANDLE hLock);
RTS_RESULT CMLockLeave(RTS_HANDLE hLock);

#ifdef __cplusplus
}
#endif
