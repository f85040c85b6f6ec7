// Shared types of the legacy tools-interface stack: request flags, result codes, driver types, the
// device descriptor and its parameter records, and the byte-order helper.
#pragma once

#include "RtsTypes.h"

/* Request flags */
#define YOVA_FLAG_SYNCHRONOUS 0x1ull
#define YOVA_FLAG_BIG_ENDIAN 0x10000ull

/* Results of the legacy stack */
#define YOVA_ERR_FAILED (-1)
#define YOVA_ERR_NO_DRIVER (-101)
#define YOVA_ERR_CHANNEL (-102)
#define YOVA_ERR_ENTRY_STATE (-104)
#define YOVA_ERR_NO_REPLY (-105)
#define YOVA_ERR_REPLY_SIZE (-106)
#define YOVA_ERR_SEND_QUEUE_FULL (-201)
#define YOVA_ERR_REPLY_QUEUE_FULL (-202)
#define YOVA_ERR_SYNC_BEHIND_QUEUE (-203)
#define YOVA_ERR_COMMUNICATION (-301)
#define YOVA_ERR_MEMORY (-302)

/* Driver types */
#define YOVA_DRV_TCPIP_L2_ROUTE 1ull
#define YOVA_DRV_TCPIP_L4 2ull
#define YOVA_DRV_TCPIP_L2 3ull
#define YOVA_DRV_RS232 4ull
#define YOVA_DRV_OTHER 5ull

/* Reply entry states and the two channel states in front of them */
#define YOVA_STATE_IDLE 0
#define YOVA_STATE_PENDING 1
#define YOVA_STATE_REPLY 2
#define YOVA_STATE_ERROR 3
#define YOVA_STATE_PROGRESS 4

typedef struct tagYOVATcpIpParams {
    const char *pszAddress; /* host name or dotted IPv4 address */
    RTS_UI16 usPort;
    RTS_UI16 usPing; /* non-zero: ping the host before connecting */
} YOVATcpIpParams;

typedef struct tagYOVASerialParams {
    RTS_I32 iPort;     /* number of the serial device name minus 1 */
    RTS_I32 iBaudRate; /* index 0..5 */
    RTS_I32 iParity;   /* 0 none, 1 odd, 2 even */
    RTS_I32 iStopBits; /* configured number of stop bits minus 1 */
} YOVASerialParams;

#define YOVA_PARAM_INT 1
#define YOVA_PARAM_STRING 4
typedef struct tagYOVAParamValue {
    RTS_I32 iType; /* YOVA_PARAM_INT or YOVA_PARAM_STRING */
    union {
        RTS_I64 llValue;
        const char *pszValue;
    } u;
} YOVAParamValue;

typedef struct tagYOVAParam {
    RTS_UI64 ulUnused;
    const char *pszName;
    const YOVAParamValue *pValue;
} YOVAParam;

typedef struct tagYOVAGenericParams {
    const char *pszDevice;
    RTS_UI64 ulCount;
    const YOVAParam *pParams;
} YOVAGenericParams;

typedef struct tagYOVARouteParams {
    RTS_UI64 ulRoute;
    RTS_UI64 ulTargetId;
    YOVATcpIpParams tcp;
} YOVARouteParams;

typedef struct tagYOVADeviceDesc {
    RTS_UI64 ulDriverType;
    union {
        YOVARouteParams route;    /* type 1 */
        YOVATcpIpParams tcp;      /* types 2 and 3 */
        YOVASerialParams serial;  /* type 4 */
        YOVAGenericParams generic; /* type 5 */
    } u;
} YOVADeviceDesc;

#ifdef __cplusplus
extern "C" {
#endif

/* Reverses the n bytes at pBuffer when the flag, taken as a signed byte, differs from the host's
   byte-order flag (0: little-endian host). */
void YOVASwapBytes(RTS_I8 bigEndian, void *pBuffer, RTS_UI64 n);
/* The process-wide host byte-order flag; channel opens set it to 0. */
void YOVASetHostByteOrder(RTS_I8 bigEndian);

RTS_I32 YOVAParseIecInteger(const char *pszText);
RTS_I64 YOVAGetDeviceParamInt(const char *pszName, RTS_I64 llDefault, const YOVAGenericParams *pParams);
RTS_BOOL YOVAGetDeviceParamString(const char *pszName, const char *pszDefault, char *pszBuffer, RTS_UI64 ulSize,
                                  const YOVAGenericParams *pParams);
/* Fills the record; its address is a new copy (free with YOVAFreeTcpIpParams). */
RTS_BOOL YOVAGetTcpIpParams(const YOVAGenericParams *pParams, YOVATcpIpParams *pOut);
void YOVAFreeTcpIpParams(YOVATcpIpParams *pParams);

#ifdef __cplusplus
}
#endif
