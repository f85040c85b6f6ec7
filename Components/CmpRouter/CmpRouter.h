// The layer-3 router of the controller protocol. Block drivers register their links as interfaces
// (RouterRegisterNetworkInterface2) and hand every received datagram to RouterHandleData; the
// channel layer and the name service send through RouterSend2. The router delivers datagrams for
// this node by service id, forwards broadcasts with loop detection and sends everything else to the
// next hop, queueing datagrams for a busy driver.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "wire/NodeAddress.h"
#include "wire/RouterHeader.h"

/* Block-driver types (NETWORK_INTERFACE_INFO.usBlkDrvType) */
#define BLKDRV_TYPE_NONE 0u /* older registration forms */
#define BLKDRV_TYPE_TCP 1u
#define BLKDRV_TYPE_SERIAL 2u
#define BLKDRV_TYPE_3 3u    /* like serial: no link broadcast address */
#define BLKDRV_TYPE_UDP 5u
#define BLKDRV_TYPE_CAN 6u
#define BLKDRV_TYPE_7 7u

#define ROUTER_MAX_INSTANCES 16
#define ROUTER_MAX_SUBNETS 15
#define ROUTER_NAME_LEN 20
#define NETWORK_INTERFACE_NAME_LEN 20
/* Handle value of "no interface": registration failures, datagrams of this process. */
#define ROUTER_INVALID_NETWORK ((RTS_UI64)~(RTS_UI64)0)

#ifdef __cplusplus
extern "C" {
#endif

/* A driver's send function: called with the router lock held, it must not block for long. A
   destination of length 0 is the link's broadcast. Returns 0 when the datagram was handed to the
   link, 6 (ERR_NOBUFFER) when the link is busy (the router may queue it), else a failure. */
typedef RTS_RESULT (*PF_ROUTER_DRIVER_SEND)(RTS_UI64 hDriver, NETWORK_ADDRESS addrTo, const RTS_UI8 *pData, RTS_UI32 ulSize);

/* What a block driver registers for one link. */
typedef struct tagNETWORK_INTERFACE_INFO {
    PF_ROUTER_DRIVER_SEND pfSend;
    RTS_UI64 hDriver;             /* handed back to pfSend */
    RTS_UI32 nMaxBlockSize;       /* largest datagram of the link (512) */
    RTS_UI32 nAddrBitLength;      /* significant low-order bits of the link address, not 0 */
    RTS_UI32 ulReserved;
    NETWORK_ADDRESS networkAddr;  /* the interface's own link address */
    char szName[NETWORK_INTERFACE_NAME_LEN];
    RTS_UI16 usBlkDrvType;        /* BLKDRV_TYPE_* */
    RTS_UI16 usReserved;
    RTS_UI64 ulReserved2;
} NETWORK_INTERFACE_INFO;

/* The older registration record: it ends after the interface name. */
typedef struct tagNETWORK_INTERFACE_INFO_OLD {
    PF_ROUTER_DRIVER_SEND pfSend;
    RTS_UI64 hDriver;
    RTS_UI32 nMaxBlockSize;
    RTS_UI32 nAddrBitLength;
    RTS_UI32 ulReserved;
    NETWORK_ADDRESS networkAddr;
    char szName[NETWORK_INTERFACE_NAME_LEN];
} NETWORK_INTERFACE_INFO_OLD;

/* Receiver of the datagrams of one service for this node: service 4 NSClientHandleData, 64
   ChannelMgrHandleData (called with the router lock released), 3 NSServerHandleData. hNetwork is
   the receiving interface, ROUTER_INVALID_NETWORK for a datagram of this process; ulValue is the
   handler value taken off the payload when the header announces one, else 0. */
typedef RTS_RESULT (*PF_ROUTER_PROTOCOL_HANDLER)(RTS_HANDLE hRouter, RTS_UI64 hNetwork, RTS_UI8 byServiceId,
                                                 RTS_UI8 byMessageId, PEER_ADDRESS *pSender, PEER_ADDRESS *pReceiver,
                                                 const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 ulValue);

COMPONENT_FRAME_DECLARE(CmpRouter)

/* ---- Interfaces of block drivers ---- */

/* 0 and the network handle; 2 invalid record or address, 16 no free slot, 18 already registered
   (the existing handle is stored), 32 a TCP link offered as subnet, 1 own address not derivable.
   On failures other than 18 the handle is ROUTER_INVALID_NETWORK. */
RTS_RESULT RouterRegisterNetworkInterface2(const NETWORK_INTERFACE_INFO *pInfo, RTS_UI64 *phNetwork);
RTS_RESULT RouterRegisterNetworkInterface(const NETWORK_INTERFACE_INFO_OLD *pInfo, RTS_UI64 *phNetwork);
RTS_RESULT RouterRegisterOnDemandNWInterface(const NETWORK_INTERFACE_INFO_OLD *pInfo, void *pIgnored, RTS_UI64 *phNetwork);
/* 0; 2 for ROUTER_INVALID_NETWORK; 16 for an unknown or unregistered handle. */
RTS_RESULT RouterUnregisterNetworkInterface(RTS_UI64 hNetwork);
/* Routes or drops one received datagram (rewritten in place); 3 before initialisation, else 0. */
RTS_RESULT RouterHandleData(RTS_UI64 hNetwork, NETWORK_ADDRESS sender, RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 ulReserved);
/* 0 and the block-driver type of a registered interface; 1 (type 0) for an unknown handle. */
RTS_RESULT RouterGetBlkDrvType(RTS_UI64 hNetwork, RTS_UI8 *pbyType);

/* ---- Sending ---- */

/* Builds the header, routes and hands the datagram to a driver (queued when busy and bQueue is set).
   0; 2 broadcast of a service other than 3; 258 too long; 262 relative offset beyond the address;
   259 no route; 6 link address does not fit, driver busy or queue full; 1 invalid address type.
   A null or all-ones router handle is instance 0. *pReceiver is not changed. */
RTS_RESULT RouterSend2(RTS_HANDLE hRouter, const PEER_ADDRESS *pReceiver, RTS_UI32 ulServiceId, RTS_UI8 byMessageId,
                       RTS_UI32 ulPriority, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 bQueue);
RTS_RESULT RouterSend(RTS_HANDLE hRouter, const PEER_ADDRESS *pReceiver, RTS_UI32 ulServiceId, RTS_UI8 byMessageId,
                      RTS_UI32 ulPriority, const RTS_UI8 *pData, RTS_UI32 ulSize);

/* ---- Instances and addresses ---- */

/* Null name: instance 0. 1 and RTS_INVALID_HANDLE when no instance has the name. */
RTS_RESULT RouterGetInstanceByName(const char *pszName, RTS_HANDLE *phRouter);
RTS_RESULT RouterGetName(RTS_HANDLE hRouter, char *pszName, RTS_UI32 nMaxLen);
RTS_RESULT RouterGetHostAddress(RTS_HANDLE hRouter, NODE_ADDRESS *pAddr);
RTS_RESULT RouterGetParentAddress(RTS_HANDLE hRouter, NODE_ADDRESS *pAddr);

/* Parses a datagram header into two views pointing into the datagram: 0, 1 not a well-formed
   datagram, 2 missing pointer. *pnHeaderLength (optional) receives fixed part, addresses and padding. */
RTS_RESULT RouterGetBlkAddresses(const RTS_UI8 *pData, RTS_UI32 ulSize, PEER_ADDRESS *pReceiver, PEER_ADDRESS *pSender,
                                 RTS_UI32 *pnHeaderLength);
/* 1 when both views are given and equal (type, relative offset, count, words); else 0. */
int RouterCompareAddresses(const PEER_ADDRESS *pAddr1, const PEER_ADDRESS *pAddr2);
/* The node address under which this process reaches the node with the link address on an
   interface of the given type; type 0 gives the own address of instance 0. */
RTS_RESULT RouterCalculateNodeAddr(RTS_UI16 usBlkDrvType, RTS_UI8 byAddrBits, const NETWORK_ADDRESS *pLinkAddr,
                                   NODE_ADDRESS *pNodeAddr);

/* ---- Sizes ---- */

/* Largest payload towards pDestination; 258 (and 0) when none fits. */
RTS_RESULT RouterGetMaxMessageSize(RTS_HANDLE hRouter, const PEER_ADDRESS *pDestination, RTS_UI16 *pusSize);
RTS_RESULT RouterGetMaxMessageSizeByAddressLength(RTS_HANDLE hRouter, RTS_UI32 nAddrWords, RTS_UI16 *pusSize);
/* Own plus destination word count; result 1 when that is 0 or 1. */
RTS_RESULT RouterGetMaxAddressSize(RTS_HANDLE hRouter, const PEER_ADDRESS *pDestination, RTS_UI8 *pbySize);

/* ---- Functions for controller application code ---- */
typedef struct { char *pszName; RTS_RESULT *pResult; RTS_HANDLE RouterGetInstanceByName; } routergetinstancebyname_struct;
typedef struct { RTS_HANDLE hRouter; char *pszName; RTS_UI32 nMaxLen; RTS_RESULT RouterGetName; } routergetname_struct;
typedef struct { RTS_HANDLE hRouter; NODE_ADDRESS *pAddr; RTS_RESULT RouterGetHostAddress; } routergethostaddress_struct;
typedef struct { RTS_HANDLE hRouter; NODE_ADDRESS *pAddr; RTS_RESULT RouterGetParentAddress; } routergetparentaddress_struct;
void routergetinstancebyname(routergetinstancebyname_struct *p);
void routergetname(routergetname_struct *p);
void routergethostaddress(routergethostaddress_struct *p);
void routergetparentaddress(routergetparentaddress_struct *p);

#ifdef __cplusplus
}
static_assert(sizeof(NETWORK_INTERFACE_INFO) == 72);
static_assert(offsetof(NETWORK_INTERFACE_INFO, networkAddr) == 28);
static_assert(offsetof(NETWORK_INTERFACE_INFO, szName) == 40);
static_assert(offsetof(NETWORK_INTERFACE_INFO, usBlkDrvType) == 60);
static_assert(offsetof(NETWORK_INTERFACE_INFO, ulReserved2) == 64);
static_assert(offsetof(NETWORK_INTERFACE_INFO_OLD, szName) == 40);
#endif
