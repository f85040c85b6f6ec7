// The records between the gateway protocol layers and their comm drivers: the gateway-side driver
// (GW_COMM_DRIVER), the client-side driver with its description (GW_CLIENT_COMM_DRIVER,
// GW_CLIENT_COMM_DRIVER_INFO, GW_COMM_DRIVER_PARAMETER), the connect parameters, the
// asynchronous-result record a client driver fills, and the GUIDs of this system's client drivers.
#pragma once

#include "RtsTypes.h"
#include "ResultCodes.h"

/* Driver results: ERR_OK done (a send or receive may have moved fewer bytes than asked, even 0),
   ERR_PENDING nothing possible now, ERR_CONNECTION_LOST the caller closes the connection. */

/* Types of connect parameters */
#define GW_PARAM_TYPE_STRING 29u /* NUL-terminated 8-bit text */
#define GW_PARAM_TYPE_UINT16 20u /* u16 (a port) */

/* Attribute word of this system's client drivers */
#define GW_CLIENT_DRIVER_ATTRIBUTES 5u

#define GW_COMM_DRIVER_PARAM_NAME_UNITS 20

/* Readiness reported by a driver: what 0 the connection can take data again, 1 data has arrived. */
#define GW_READY_WRITABLE 0u
#define GW_READY_READABLE 1u

#ifdef __cplusplus
extern "C" {
#endif

/* The buffer record of a receive: the data pointer and, on the gateway side, the room in and the
   bytes received out; on the client side the bytes received out. */
typedef struct tagGW_COMM_BUFFER {
    RTS_UI8 *pData;
    RTS_UI32 ulCount;
} GW_COMM_BUFFER;

typedef RTS_RESULT (*PF_GW_DRV_SEND)(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent);
typedef RTS_RESULT (*PF_GW_DRV_RECEIVE)(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer);
typedef RTS_RESULT (*PF_GW_DRV_CLOSE)(RTS_HANDLE hConnection);

/* Gateway side: the three functions a driver registers with GWRegisterCommDrv. */
typedef struct tagGW_COMM_DRIVER {
    PF_GW_DRV_SEND pfSend;
    PF_GW_DRV_RECEIVE pfReceive;
    PF_GW_DRV_CLOSE pfClose;
} GW_COMM_DRIVER;

/* Asynchronous-result record of every Begin and End function of the gateway client, and of a
   client driver's begin-connect. The caller zeroes it and fills the first two fields. */
typedef struct tagGW_ASYNC_RESULT GW_ASYNC_RESULT;
typedef void (*PF_GW_ASYNC_CALLBACK)(GW_ASYNC_RESULT *pAsyncResult);
struct tagGW_ASYNC_RESULT {
    void *pUser;                     /* handed back unchanged */
    PF_GW_ASYNC_CALLBACK pfCallback; /* null or called at completion */
    RTS_HANDLE hEvent;               /* written by the Begin function */
    RTS_UI32 ulRequestId;            /* written by the Begin function */
};

/* One connect parameter given to begin-connect. */
typedef struct tagGW_PARAMETER_VALUE {
    RTS_UI32 ulParameterId;   /* index of a GW_COMM_DRIVER_PARAMETER of the driver */
    RTS_UI32 ulType;          /* GW_PARAM_TYPE_* */
    void *pValue;             /* 8-bit text for type 29, u16 for type 20 */
} GW_PARAMETER_VALUE;

typedef struct tagGW_PARAMETER_LIST {
    RTS_UI32 nCount;
    GW_PARAMETER_VALUE *pValues;
} GW_PARAMETER_LIST;

typedef RTS_RESULT (*PF_GW_CLIENT_DRV_BEGIN_CONNECT)(GW_PARAMETER_LIST *pParameters, RTS_HANDLE *phConnection,
                                                     GW_ASYNC_RESULT *pAsyncResult);
typedef RTS_RESULT (*PF_GW_CLIENT_DRV_END_CONNECT)(GW_ASYNC_RESULT *pAsyncResult, RTS_HANDLE *phConnection);
typedef RTS_RESULT (*PF_GW_CLIENT_DRV_RECEIVE)(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer, RTS_UI32 ulRoom);

/* Client side: the five functions a driver registers with GWClientRegisterCommDrv. */
typedef struct tagGW_CLIENT_COMM_DRIVER {
    PF_GW_CLIENT_DRV_BEGIN_CONNECT pfBeginConnect;
    PF_GW_CLIENT_DRV_END_CONNECT pfEndConnect;
    PF_GW_DRV_SEND pfSend;
    PF_GW_CLIENT_DRV_RECEIVE pfReceive;
    PF_GW_DRV_CLOSE pfClose;
} GW_CLIENT_COMM_DRIVER;

/* One connect parameter a client driver describes. */
typedef struct tagGW_COMM_DRIVER_PARAMETER {
    RTS_WCHAR wszName[GW_COMM_DRIVER_PARAM_NAME_UNITS]; /* NUL-terminated */
    RTS_UI32 ulParameterId;   /* its position, from 0 */
    RTS_UI32 ulType;          /* GW_PARAM_TYPE_* */
    const void *pDefault;     /* 8-bit text for type 29, u16 for type 20 */
} GW_COMM_DRIVER_PARAMETER;

typedef struct tagGW_CLIENT_COMM_DRIVER_INFO {
    RTS_HANDLE hDriver;       /* drivers pass all ones; the registry keeps its own handle here */
    RTS_GUID guid;
    const RTS_WCHAR *pwszName; /* NUL-terminated */
    RTS_UI32 nParameters;
    GW_COMM_DRIVER_PARAMETER *pParameters;
    RTS_UI32 ulAttributes;    /* GW_CLIENT_DRIVER_ATTRIBUTES */
} GW_CLIENT_COMM_DRIVER_INFO;

/* Gateway side, offered by the gateway server (CmpGateway) */
typedef RTS_RESULT (*PF_GW_REGISTER_COMM_DRV)(GW_COMM_DRIVER *pDriver, RTS_UI64 *pullDriverIndex);
typedef RTS_RESULT (*PF_GW_CLIENT_CONNECT)(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection);
typedef RTS_RESULT (*PF_GW_CONNECTION_READY)(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection, RTS_UI32 ulWhat);
typedef RTS_RESULT (*PF_GW_CLIENT_DISCONNECT)(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection);

/* Client side, offered by the gateway client (CmpGwClient) */
typedef RTS_RESULT (*PF_GW_CLIENT_REGISTER_COMM_DRV)(GW_CLIENT_COMM_DRIVER *pDriver, GW_CLIENT_COMM_DRIVER_INFO *pInfo,
                                                     RTS_HANDLE *phDriver);
typedef RTS_RESULT (*PF_GW_CLIENT_CONNECTION_READY)(RTS_HANDLE hDriver, RTS_HANDLE hConnection, RTS_UI32 ulWhat);

/* Optional for a client driver, beside its five functions: the calling thread waits up to
   ulTimeoutUs for the connection to become readable (ERR_OK: data or a failure is there to read;
   ERR_TIMEOUT: nothing came). From the first wait on, the driver's own thread no longer watches the
   connection for reading: the thread that waited reads on until it gives the reads back. */
typedef RTS_RESULT (*PF_GW_CLIENT_DRV_WAIT_READABLE)(RTS_HANDLE hConnection, RTS_UI32 ulTimeoutUs);
/* Gives the watching of the connection for reading back to the driver's own thread. */
typedef RTS_RESULT (*PF_GW_CLIENT_DRV_RELEASE_READS)(RTS_HANDLE hConnection);
typedef RTS_RESULT (*PF_GW_CLIENT_REGISTER_COMM_DRV_WAIT)(RTS_HANDLE hDriver, PF_GW_CLIENT_DRV_WAIT_READABLE pfWait,
                                                          PF_GW_CLIENT_DRV_RELEASE_READS pfRelease);

#ifdef __cplusplus
}

/* "1a8061b1-cbef-4374-910e-34758a8b914c": the client TCP driver "TCP/IP" */
inline constexpr RTS_GUID GW_GUID_CLIENT_DRIVER_TCP = {0x1a8061b1, 0xcbef, 0x4374, {0x91, 0x0e, 0x34, 0x75, 0x8a, 0x8b, 0x91, 0x4c}};
/* "77c2d5b4-316f-4d7c-b2db-fc66496d8828": the client shared-memory driver "SharedMemory" */
inline constexpr RTS_GUID GW_GUID_CLIENT_DRIVER_SHM = {0x77c2d5b4, 0x316f, 0x4d7c, {0xb2, 0xdb, 0xfc, 0x66, 0x49, 0x6d, 0x88, 0x28}};
#endif
