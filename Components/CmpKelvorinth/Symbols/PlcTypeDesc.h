// Type descriptors a connection offers with GetTypes: simple types and enumerations with their
// values.
#pragma once

#include "RtsTypes.h"

#define PLC_TYPE_KIND_SIMPLE 0u
#define PLC_TYPE_KIND_ENUM 0x80000u

typedef struct tagPlcEnumValue {
    char *pszName;
    RTS_I64 lValue;
} PlcEnumValue;

typedef struct tagPlcTypeDesc {
    char *pszName; /* the type's IEC name */
    RTS_UI32 ulKind;
    RTS_UI64 ulSize;
    union {
        RTS_UI64 ulSwapSize;               /* simple type */
        struct tagPlcTypeDesc *pBaseType; /* enumeration; null when unknown */
    } u;
    RTS_UI64 ulNumValues;
    PlcEnumValue *pValues;
} PlcTypeDesc;
