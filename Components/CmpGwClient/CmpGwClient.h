// CmpGwClient: the client side of the gateway protocol. Programs of this process connect through a
// registered gateway-client comm driver to a gateway, resolve nodes through it, open and close
// channels and exchange service requests; every operation is a Begin/End pair around one request.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "ResultCodes.h"
#include "GwCommDriver.h"
#include "wire/NodeAddress.h"

#define GWCLIENT_INTERFACE_VERSION_MAJOR 1
#define GWCLIENT_INTERFACE_VERSION_MINOR 9

// Counts drivers, not connections: several gateways can be reached through one registered driver
// handle.
#define GWCLIENT_MAX_COMM_DRIVERS 5
#define GWCLIENT_FIRST_GATEWAY_HANDLE 0x423941E2u
#define GWCLIENT_FIRST_REQUEST_ID 0x0837217Du
// This value and the two bounds below carry no u suffix because ReadSettings compares the bounds
// with a signed setting. With unsigned bounds a negative setting would convert to a huge number
// and end at the maximum instead of the minimum.
#define GWCLIENT_DEFAULT_INACTIVITY_TIMEOUT_MS 30000
#define GWCLIENT_MIN_INACTIVITY_TIMEOUT_MS 5000
#define GWCLIENT_MAX_INACTIVITY_TIMEOUT_MS 600000
#define GWCLIENT_KEEPALIVE_IDLE_MS 3000u
// Counts characters without the terminator: a name of 255 characters is accepted, one of 256 gives
// ERR_PARAMETER.
#define GWCLIENT_MAX_NAME_CHARS 255u
// Also without the terminator, which is why the array in GW_CHANNEL_PARAMETERS has one element
// more, 21 in all.
#define GWCLIENT_MAX_CHANNEL_NAME_CHARS 20u

/* Progress states of a request (GWClientGetRequestStatus) */
#define GWCLIENT_STATUS_SENDING 32u
#define GWCLIENT_STATUS_RECEIVING 33u
#define GWCLIENT_STATUS_WAITING 34u

#ifdef __cplusplus
extern "C" {
#endif

/* The parameter descriptions of a driver as enumeration hands them over. */
typedef struct tagGW_COMM_DRIVER_PARAMETER_LIST {
    // Enumeration builds this list as a local variable for each driver, and pParameters points
    // into the driver table. A callback must therefore copy what it wants to keep and must not
    // free the array.
    RTS_UI32 nCount;
    GW_COMM_DRIVER_PARAMETER *pParameters;
} GW_COMM_DRIVER_PARAMETER_LIST;

/* A requested communication buffer size and the channel's name. */
typedef struct tagGW_CHANNEL_PARAMETERS {
    // This is the wish of the caller; the size that came out of the open is returned separately
    // through pdwCommBufferSize.
    RTS_UI32 dwCommBufferSize;
    // Must be terminated within the array, since the Begin function measures its length before it
    // accepts it.
    RTS_WCHAR wszChannelName[GWCLIENT_MAX_CHANNEL_NAME_CHARS + 1];
} GW_CHANNEL_PARAMETERS;

/* The numbers of one resolved node, as the generation-3 node callback receives them. */
typedef struct tagGW_NODE_INFO {
    // The order and widths of these fields are part of the binary interface; the assertions at the
    // end of this header pin the size and three of the offsets.
    RTS_UI32 dwNodeInfoField;  /* first field of the node information */
    RTS_UI32 dwTargetType;
    RTS_UI32 dwTargetId;
    RTS_UI32 dwTargetVersion;
    RTS_UI32 dwAttributes;
    RTS_UI8 byFlags;           /* 0xFF when the gateway's record has no flag byte */
    // Fills offset 21, so that wExtra starts at the even offset 22 and wBlkDrvType at 24.
    RTS_UI8 byReserved;
    RTS_UI16 wExtra;
    RTS_UI16 wBlkDrvType;
    RTS_UI16 wNsReplyVersion;
    // Version 2.0, for example, is 0x00020000. The special value 5 has no major part and so
    // compares lower than versions with a major of 1 or more.
    RTS_UI32 dwGatewayVersion; /* major << 16 | minor; 5 for a resolve by name on an old gateway */
} GW_NODE_INFO;

// The first generation reports neither target type, target version nor vendor name. Each Begin
// function accepts one generation of callback and leaves the slots of the others empty.
typedef void (*PFGWNODECALLBACK)(void *pUser, RTS_UI16 *pAddr, RTS_UI16 nAddr, RTS_UI16 *pParent, RTS_UI16 nParent,
                                 RTS_UI32 dwNodeInfoField, RTS_UI32 dwTargetId, RTS_WCHAR *pwszNodeName,
                                 RTS_WCHAR *pwszDeviceName);
// Adds target type, target version and vendor name to the first generation, still as single
// arguments.
typedef void (*PFGWNODECALLBACK2)(void *pUser, RTS_UI16 *pAddr, RTS_UI16 nAddr, RTS_UI16 *pParent, RTS_UI16 nParent,
                                  RTS_UI32 dwNodeInfoField, RTS_UI32 dwTargetType, RTS_UI32 dwTargetId,
                                  RTS_UI32 dwTargetVersion, RTS_WCHAR *pwszNodeName, RTS_WCHAR *pwszDeviceName,
                                  RTS_WCHAR *pwszVendorName);
// Takes the numbers as a GW_NODE_INFO and adds the serial number and additional data, whose length
// is in dwAdditionalDataLen.
typedef void (*PFGWNODECALLBACK3)(void *pUser, RTS_UI16 *pAddr, RTS_UI16 nAddr, RTS_UI16 *pParent, RTS_UI16 nParent,
                                  GW_NODE_INFO *pNodeInfo, RTS_WCHAR *pwszNodeName, RTS_WCHAR *pwszDeviceName,
                                  RTS_WCHAR *pwszVendorName, char *pszSerialNumber, RTS_UI8 *pAdditionalData,
                                  RTS_UI32 dwAdditionalDataLen);

/* Enumeration of the registered comm drivers; bLast is 1 for the last one. */
typedef void (*PFGWENUMCALLBACK)(RTS_HANDLE hDriver, RTS_GUID *pGuid, RTS_WCHAR *pwszName,
                                 GW_COMM_DRIVER_PARAMETER_LIST *pParams, RTS_I32 bLast, RTS_UI32 dwAttributes);
// Same as the first form, with pUser handed back unchanged as the first argument.
typedef void (*PFGWENUMCALLBACK2)(void *pUser, RTS_HANDLE hDriver, RTS_GUID *pGuid, RTS_WCHAR *pwszName,
                                  GW_COMM_DRIVER_PARAMETER_LIST *pParams, RTS_I32 bLast, RTS_UI32 dwAttributes);

/* A reply buffer: data and its size (in: the room, out: the reply's size). */
typedef struct tagGW_REPLY_BUFFER {
    // Room supplied by the caller. It may be null when the reply turns out to be empty; for a
    // longer reply a null pointer is treated like a buffer that is too small.
    RTS_UI8 *pData;
    RTS_UI32 dwSize;
} GW_REPLY_BUFFER;

/* ---- driver side ---- */
RTS_RESULT GWClientRegisterCommDrv(GW_CLIENT_COMM_DRIVER *pDriver, GW_CLIENT_COMM_DRIVER_INFO *pInfo, RTS_HANDLE *phDriver);
// dwWhat equal to GW_READY_WRITABLE continues sending; other values are taken as a report that
// there is something to read. An unknown connection is ignored with ERR_OK.
RTS_RESULT GWClientConnectionReady(RTS_HANDLE hDriver, RTS_HANDLE hConnHandle, RTS_UI32 dwWhat);
/* A driver that can wait for readability in the caller's thread offers it here, after its
   registration; a caller waiting for a reply then reads the reply itself. */
RTS_RESULT GWClientRegisterCommDrvWait(RTS_HANDLE hDriver, PF_GW_CLIENT_DRV_WAIT_READABLE pfWait, PF_GW_CLIENT_DRV_RELEASE_READS pfRelease);

/* ---- application side ---- */
RTS_RESULT GWClientGetInterfaceVersion(RTS_UI16 *pwMajor, RTS_UI16 *pwMinor);
// With no driver registered the callback is not called and the result is still ERR_OK, so a caller
// must not wait for bLast.
RTS_RESULT GWClientEnumCommDrivers(PFGWENUMCALLBACK pfCallback);
RTS_RESULT GWClientEnumCommDrivers2(PFGWENUMCALLBACK2 pfCallback, void *pUser);

RTS_RESULT GWClientBeginConnectToGateway(RTS_HANDLE hDriver, RTS_UI32 nParams, GW_PARAMETER_VALUE *pParams,
                                         RTS_HANDLE *phGateway, GW_ASYNC_RESULT *pAsyncRes);
// With pAsyncRes null the call waits and fills phGateway itself. Otherwise it returns ERR_PENDING,
// leaves phGateway alone, and the handle comes from the End function.
RTS_RESULT GWClientBeginConnectToGateway2(RTS_HANDLE hDriver, RTS_UI32 nParams, GW_PARAMETER_VALUE *pParams,
                                          RTS_UI32 dwInactivityTimeoutMs, RTS_HANDLE *phGateway, GW_ASYNC_RESULT *pAsyncRes);
// Must follow a Begin that returned ERR_PENDING. If the connect failed, this call also closes the
// connection that was set up for it.
RTS_RESULT GWClientEndConnectToGateway(GW_ASYNC_RESULT *pAsyncRes, RTS_HANDLE *phGateway);
// Also ends the requests still open on this gateway; they finish with ERR_GW_INVALID_HANDLE.
RTS_RESULT GWClientDisconnectFromGateway(RTS_HANDLE hGateway);

// The resolve functions have no synchronous form: both pAsyncRes and a node callback are required,
// or the result is ERR_PARAMETER.
RTS_RESULT GWClientBeginIncrementalResolveAllNodes(RTS_HANDLE hGateway, void *pUser, PFGWNODECALLBACK pfNode,
                                                   GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientBeginIncrementalResolveAllNodes2(RTS_HANDLE hGateway, void *pUser, PFGWNODECALLBACK2 pfNode,
                                                    GW_ASYNC_RESULT *pAsyncRes);
// A time-out other than 0 needs a gateway of version 2; an older one gives ERR_GW_ARGUMENT_2_0.
RTS_RESULT GWClientBeginIncrementalResolveAllNodes3(RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs, void *pUser,
                                                    PFGWNODECALLBACK3 pfNode, GW_ASYNC_RESULT *pAsyncRes);
// Applies while the resolve is still running; once it is done the result is ERR_GW_NOT_FOUND.
RTS_RESULT GWClientAdjustIncrementalResolveAllNodesTimeout(RTS_UI32 dwTimeoutMs, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientEndIncrementalResolveAllNodes(GW_ASYNC_RESULT *pAsyncRes);

RTS_RESULT GWClientBeginIncrementalResolveName(RTS_WCHAR *pwszName, RTS_HANDLE hGateway, void *pUser,
                                               PFGWNODECALLBACK pfNode, GW_ASYNC_RESULT *pAsyncRes);
// On an older gateway both dwTimeoutMs and byFlags have to be 0.
RTS_RESULT GWClientBeginIncrementalResolveName3(RTS_WCHAR *pwszName, RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs,
                                                RTS_UI8 byFlags, void *pUser, PFGWNODECALLBACK3 pfNode,
                                                GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientAdjustIncrementalResolveNameTimeout(RTS_UI32 dwTimeoutMs, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientEndIncrementalResolveName(GW_ASYNC_RESULT *pAsyncRes);

// byAddrBits counts bits, not bytes. With 0 bits pAddress may be null.
RTS_RESULT GWClientBeginResolveBlockDriverAddress(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddrBits,
                                                  RTS_UI8 *pAddress, RTS_HANDLE hGateway, void *pUser,
                                                  PFGWNODECALLBACK2 pfNode, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientBeginResolveBlockDriverAddress3(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddrBits,
                                                   RTS_UI8 *pAddress, RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs,
                                                   void *pUser, PFGWNODECALLBACK3 pfNode, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientAdjustResolveBlockDriverAddressTimeout(RTS_UI32 dwTimeoutMs, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientEndResolveBlockDriverAddress(GW_ASYNC_RESULT *pAsyncRes);

// nWords counts 16-bit words. With 0 words pAddress may be null.
RTS_RESULT GWClientBeginResolveAddress(RTS_UI8 nWords, RTS_UI16 *pAddress, RTS_HANDLE hGateway, void *pUser,
                                       PFGWNODECALLBACK2 pfNode, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientBeginResolveAddress3(RTS_UI8 nWords, RTS_UI16 *pAddress, RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs,
                                        void *pUser, PFGWNODECALLBACK3 pfNode, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientAdjustResolveAddressTimeout(RTS_UI32 dwTimeoutMs, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientEndResolveAddress(GW_ASYNC_RESULT *pAsyncRes);

// pReply is used when pAsyncRes is null and the call waits for the reply; otherwise the buffer is
// given to GWClientEndSendRequest.
RTS_RESULT GWClientBeginSendRequest(RTS_HANDLE hGateway, RTS_HANDLE hChannel, RTS_UI8 *pRequest, RTS_UI32 dwSize,
                                    GW_REPLY_BUFFER *pReply, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientEndSendRequest(GW_ASYNC_RESULT *pAsyncRes, GW_REPLY_BUFFER *pReply);
// Neither waits for the request nor collects it, so the End call is still needed. Output pointers
// may be null.
RTS_RESULT GWClientGetRequestStatus(GW_ASYNC_RESULT *pAsyncRes, RTS_UI16 *pwStatus, RTS_UI8 *pbyScale,
                                    RTS_UI32 *pdwDone, RTS_UI32 *pdwTotal);

// The three outputs are filled here when pAsyncRes is null, otherwise by GWClientEndOpenChannel.
RTS_RESULT GWClientBeginOpenChannel(RTS_HANDLE hGateway, RTS_UI16 *pAddress, RTS_UI16 nWords,
                                    GW_CHANNEL_PARAMETERS *pParams, RTS_HANDLE *phChannel, RTS_UI32 *pdwCommBufferSize,
                                    RTS_UI8 *pbyBigEndian, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientBeginOpenChannel2(RTS_HANDLE hGateway, PEER_ADDRESS *pAddress, GW_CHANNEL_PARAMETERS *pParams,
                                     RTS_HANDLE *phChannel, RTS_UI32 *pdwCommBufferSize, RTS_UI8 *pbyBigEndian,
                                     GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientEndOpenChannel(GW_ASYNC_RESULT *pAsyncRes, RTS_HANDLE *phChannel, RTS_UI32 *pdwCommBufferSize,
                                  RTS_UI8 *pbyBigEndian);
RTS_RESULT GWClientBeginCloseChannel(RTS_HANDLE hGateway, RTS_HANDLE hChannel, GW_ASYNC_RESULT *pAsyncRes);
RTS_RESULT GWClientEndCloseChannel(GW_ASYNC_RESULT *pAsyncRes);

/* ---- component frame ---- */
COMPONENT_FRAME_DECLARE(CmpGwClient)

#ifdef __cplusplus
}
// Callbacks receive a pointer to this structure across a C interface, so a changed layout would
// make existing callers read wrong fields. The check stops the build instead.
static_assert(sizeof(GW_NODE_INFO) == 32);
static_assert(offsetof(GW_NODE_INFO, byFlags) == 20);
static_assert(offsetof(GW_NODE_INFO, wBlkDrvType) == 24);
static_assert(offsetof(GW_NODE_INFO, dwGatewayVersion) == 28);
#endif
