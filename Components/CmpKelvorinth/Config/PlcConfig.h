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

/* Life cycle. The copy functions release the destination first, duplicate the strings that are set
   and not empty (an empty string becomes null) and answer 1, or 0 when a pointer is null. A released
   record keeps its scalars and can be filled again. */
void PlcConfigInit(PlcConfig *pCfg);
void PlcConfigFree(PlcConfig *pCfg);
RTS_I32 PlcConfigCopy(PlcConfig *pDst, const PlcConfig *pSrc);
void GatewayConnectionInit(GatewayConnection *pGwc);
void GatewayConnectionFree(GatewayConnection *pGwc);
RTS_I32 GatewayConnectionCopy(GatewayConnection *pDst, const GatewayConnection *pSrc);
void PlcDeviceDescClear(PlcDeviceDesc *pDesc);
void PlcDeviceDescFree(PlcDeviceDesc *pDesc);
RTS_I32 PlcDeviceDescCopy(PlcDeviceDesc *pDst, const PlcDeviceDesc *pSrc);
/* Removes every parameter of that name, keeping the others in order. */
void PlcDeviceDescRemoveParam(const char *pszName, PlcDeviceDesc *pDesc);
void DeviceParameterFree(DeviceParameter *pParam);
RTS_I32 DeviceParameterCopy(DeviceParameter *pDst, const DeviceParameter *pSrc);
void ParameterValueFree(ParameterValue *pValue);
RTS_I32 ParameterValueCopy(ParameterValue *pDst, const ParameterValue *pSrc);

/* Typed getters of device parameters; the description is never changed. The string getters answer
   1 when a parameter supplied the text and always end the buffer with a zero byte or unit. */
RTS_I64 GetDeviceParamInt(const char *pszName, RTS_I64 lDefault, const PlcDeviceDesc *pDesc);
RTS_I32 GetDeviceParamString(const char *pszName, const char *pszDefault, char *pszBuffer, RTS_UI64 ulSize,
                             const PlcDeviceDesc *pDesc);
RTS_I32 GetDeviceParamWString(const char *pszName, const RTS_WCHAR *pwszDefault, RTS_WCHAR *pwszBuffer,
                              RTS_UI64 ulSize, const PlcDeviceDesc *pDesc);

/* Splits a path into drive, directory, file name and extension. Each buffer comes with its size;
   null buffers are not written. A part that does not fit its buffer is left empty and the result is
   ERR_BUFFERSIZE, else ERR_OK. */
RTS_RESULT SplitFilePath(const char *pszPath, char *pszDrive, RTS_SIZE nDriveSize, char *pszDir, RTS_SIZE nDirSize,
                         char *pszFile, RTS_SIZE nFileSize, char *pszExt, RTS_SIZE nExtSize);
RTS_I32 StrCmpNoCase(const char *pszA, const char *pszB);
RTS_I32 StrNCmpNoCase(const char *pszA, const char *pszB, RTS_SIZE nCount);

/* Node addresses as text: groups of 1 to 4 hexadecimal digits separated by '.' or ':'. The parser
   answers the number of words (written high byte first) and sets *pResult to 0, -1 for a bad
   character or -402 for a bad group or too many words. */
#define NODEADDR_BAD_CHARACTER (-1)
#define NODEADDR_BAD_GROUP (-402)
RTS_UI64 ParseNodeAddress(const char *pszText, RTS_UI64 ulMaxWords, RTS_UI8 *pbyAddress, RTS_I64 *plResult);
/* 1, or 0 when a pointer is null or the buffer holds fewer than 5 * words + 1 bytes. */
RTS_I32 FormatNodeAddress(const RTS_UI8 *pbyAddress, RTS_UI64 ulWords, char *pszText, RTS_UI64 ulSize);

#ifdef __cplusplus
}
#endif
