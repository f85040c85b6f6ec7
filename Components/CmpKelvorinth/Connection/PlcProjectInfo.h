// The project- and application-information records a connection hands out.
#pragma once

#include "RtsTypes.h"

typedef struct tagPlcPrjInfo {
    RTS_UI64 ulValue1;
    RTS_UI64 ulValue2;
    char *pszTexts[5];
} PlcPrjInfo;

typedef struct tagPlcAppInfo {
    RTS_UI64 ulValue;
    char *pszTexts[5];
    RTS_GUID codeGuid;
    RTS_GUID dataGuid;
} PlcAppInfo;
