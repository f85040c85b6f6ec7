// Console output of the process: printf-shaped functions and the interface of class 267.
#pragma once

#include "ComponentModel.h"

#ifndef CLASSID_CSysOut
#define CLASSID_CSysOut 267u
#endif
#define ITFID_ISysOut 267u

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysOut)
RTS_HANDLE SysOut__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT SysOut__DeleteInstance(RTS_HANDLE hInstance);
RTS_RESULT SysOutOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Print to standard output; always 0. */
RTS_RESULT SysOutPrintf(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
/* 0, or 1 when the C library reports an error. */
RTS_RESULT SysOutVPrintf(const char *pszFormat, va_list pargList) __attribute__((format(printf, 1, 0)));
RTS_RESULT SysOutDebug(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
RTS_RESULT SysOutDebugArg(const char *pszFormat, va_list pargList) __attribute__((format(printf, 1, 0)));

typedef RTS_RESULT (*PFSYSOUTPRINTF)(const char *pszFormat, ...);
typedef RTS_RESULT (*PFSYSOUTVPRINTF)(const char *pszFormat, va_list pargList);

/* Interface 267 of the class instance: owning instance, then the four functions in this order. */
typedef struct tagISysOut {
    void *pInstance;
    PFSYSOUTPRINTF ISysOutPrintf;
    PFSYSOUTVPRINTF ISysOutVPrintf;
    PFSYSOUTPRINTF ISysOutDebug;
    PFSYSOUTVPRINTF ISysOutDebugArg;
} ISysOut;

#ifdef __cplusplus
}
static_assert(sizeof(ISysOut) == 5 * sizeof(void *));
#endif
