// Configuration records of one controller (how to reach it, the device and its named typed
// parameters), the typed parameter getters and the small text helpers the client library shares.
#pragma once

#include "RtsTypes.h"

/* Interface types: which connection class talks to the controller. */
#define IT_INVALID 0u
#define IT_SIMULATION 1u
#define IT_YOVA 2u
#define IT_GATEWAY 3u
#define IT_DIRECT 4u
#define IT_GATEWAY3 5u
#define IT_SIMULATION3 6u
#define IT_YOVA3 7u

/* Types of a device parameter value. */
#define PARAM_TYPE_INT 1
#define PARAM_TYPE_UI32 2
#define PARAM_TYPE_UI64 3
#define PARAM_TYPE_STRING 4
#define PARAM_TYPE_WSTRING 5

typedef struct tagGatewayConnection {
    char *pszDeviceName;
    char *pszAddress;
    RTS_UI64 ulPort;
    char *pszPassword; /* never logged */
} GatewayConnection;

typedef struct tagPlcConfig {
    RTS_UI64 ulId;
    char *pszName;
    RTS_UI32 it;
    RTS_UI8 bActive;
    RTS_UI8 bMotorola;
    RTS_UI8 bLogin;
    RTS_UI8 bLogToFile;
    RTS_UI64 ulTimeout;
    RTS_UI64 ulNumTries;
    RTS_UI64 ulWaitTime;
    RTS_UI64 ulReconnectTime;
    char *pszHwType;
    RTS_UI64 ulHwVersion;
    RTS_UI64 ulBufferSize;
    char *pszProjectName;
    char *pszDllDirectory;
    GatewayConnection *gwc;
    RTS_UI64 ulLogFilter;
} PlcConfig;

typedef struct tagParameterValue {
    RTS_I32 iType;
    union {
        RTS_I64 i64;
        RTS_UI32 ui32;
        RTS_UI64 ui64;
        char *psz;
        RTS_WCHAR *pwsz;
    } v;
} ParameterValue;

typedef struct tagDeviceParameter {
    RTS_UI64 ulParamId;
    char *pszParameter; /* compared case-sensitively */
    ParameterValue *pValue;
} DeviceParameter;

typedef struct tagPlcDeviceDesc {
    char *pszName;
    char *pszInstance;
    char *pszProject;
    RTS_UI64 ulNumParams;
    DeviceParameter *pParams;
} PlcDeviceDesc;

#ifdef __cplusplus
extern "C" {
#endif

void PlcConfigInit(PlcConfig *pCfg);
void PlcConfigFree(PlcConfig *pCfg);
void GatewayConnectionInit(GatewayConnection *pGwc);
void GatewayConnectionFree(GatewayConnection *pGwc);
void PlcDeviceDescClear(PlcDeviceDesc *pDesc);
void PlcDeviceDescFree(PlcDeviceDesc *pDesc);
void DeviceParameterFree(DeviceParameter *pParam);
void ParameterValueFree(ParameterValue *pValue);

RTS_I64 GetDeviceParamInt(const char *pszName, RTS_I64 lDefault, const PlcDeviceDesc *pDesc);
RTS_I32 GetDeviceParamString(const char *pszName, const char *pszDefault, char *pszBuffer, RTS_UI64 ulSize,
                             const PlcDeviceDesc *pDesc);

/* Splits a path into drive, directory, file name and extension; each buffer must hold the path. */
void SplitFilePath(const char *pszPath, char *pszDrive, char *pszDir, char *pszFile, char *pszExt);
RTS_I32 StrCmpNoCase(const char *pszA, const char *pszB);

#ifdef __cplusplus
}
#endif
