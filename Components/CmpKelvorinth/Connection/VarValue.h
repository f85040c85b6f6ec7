// The value record a connection hands out for each variable of a list.
#pragma once

#include "RtsTypes.h"

/* Value record handed out for each variable of a list: time stamp, status (1 once read), value
   bytes from byte 9 on. */
#define VARVALUE_HEADER_SIZE 9u
typedef struct tagVarValue {
    RTS_UI64 ulTimeStamp;
    RTS_UI8 byValid;
    RTS_UI8 byData[1];
} VarValue;
