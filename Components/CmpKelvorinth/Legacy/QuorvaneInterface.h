// What the direct connection uses of an in-process controller runtime module: its file name, the
// eleven functions it exports by name and the two record layouts it hands out.
#pragma once

#include "RtsTypes.h"

#include <stddef.h>

#define QUORVANE_MODULE_NAME "Quorvane.dll"

/* One symbol of the runtime, 48 bytes; the connection only reads it. */
typedef struct tagQuorvaneSymbol {
    const char *pszName;
    const char *pszType;
    RTS_UI32 ulReserved;
    RTS_UI16 usArea; /* 0 memory, 1 input, 2 output */
    RTS_UI16 usPad;
    RTS_UI64 ulOffset;
    RTS_UI64 ulSize;
    RTS_UI16 usAccess;
    RTS_UI8 byReserved[6];
} QuorvaneSymbol;

/* One value of a runtime variable list, 24 bytes. */
typedef struct tagQuorvaneValue {
    RTS_UI64 ulReserved;
    RTS_UI64 ulLength;
    RTS_UI8 *pbyValue;
} QuorvaneValue;

static_assert(sizeof(QuorvaneSymbol) == 48 && offsetof(QuorvaneSymbol, usArea) == 20 &&
              offsetof(QuorvaneSymbol, ulOffset) == 24 && offsetof(QuorvaneSymbol, ulSize) == 32 &&
              offsetof(QuorvaneSymbol, usAccess) == 40);
static_assert(sizeof(QuorvaneValue) == 24 && offsetof(QuorvaneValue, ulLength) == 8 &&
              offsetof(QuorvaneValue, pbyValue) == 16);

extern "C" {
typedef RTS_UI16 (*PFSymGetAllSymbols)(QuorvaneSymbol **ppSymbols, RTS_UI64 *pulCount);
typedef RTS_UI64 (*PFSymDefineVarList)(const char **ppszNames, RTS_UI64 ulCount);
typedef void (*PFSymDeleteVarList)(RTS_UI64 hList);
typedef QuorvaneValue *(*PFSymGetValueList)(RTS_UI64 hList);
typedef RTS_UI16 (*PFSymReadVarList)(RTS_UI64 hList);
typedef RTS_UI16 (*PFSymWriteVarList)(RTS_UI64 hList);
typedef RTS_UI32 (*PFCtrlControllerStatus)(void);
typedef RTS_UI64 (*PFCtrlGetIdentity)(void);
typedef RTS_UI64 (*PFSymGetIdentity)(void);
typedef void (*PFSymEnterAccess)(void);
typedef void (*PFSymLeaveAccess)(void);
}
