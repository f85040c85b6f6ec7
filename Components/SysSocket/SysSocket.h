// SysSocket: the system's only door to Linux sockets and network adapters. Socket operations, socket
// sets and the readiness wait, UDP helpers, ping, host names, the adapter list and adapter address
// configuration, the socket interface ISysSocket with the plain socket class 309, and the component frame.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "wire/SocketAddress.h"
#include "ResultCodes.h"
#include "imports/CommandShell.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Identity
 * --------------------------------------------------------------------------------------------- */
#define SYSSOCKET_COMPONENT_NAME "SysSocket"
#define SYSSOCKET_CMPID 0x111u
#define CLASSID_CSysSocket 309u /* plain sockets */
#define CLASSID_CCmpOpenSSL 103u /* TLS sockets, served by the TLS component */
#define ITFID_ISysSocket 304u
#define ITFID_ILogBackend_SysSocket 22u
/* ITFID_IBase (0) is in ComponentModel.h. */

/* Socket results 514..529 are in ResultCodes.h. */
/* A host name that exists but has no address. */
#define ERR_SOCK_NO_ADDRESS 262u

/* ---------------------------------------------------------------------------------------------
 * The system's numbering of families, types, levels, options, flags, ioctls and directions
 * --------------------------------------------------------------------------------------------- */
#define SOCKET_STREAM 1
#define SOCKET_DGRAM 2
#define SOCKET_RAW 3
#define SOCKET_RDM 4
#define SOCKET_SEQPACKET 5

#define SOCKET_IPPROTO_IP 0
#define SOCKET_IPPROTO_ICMP 1
#define SOCKET_IPPROTO_TCP 6
#define SOCKET_IPPROTO_UDP 17

#define SOCKET_SOL 0xFFFF
#define SOCKET_LEVEL_UNMAPPED 0x80000000u /* level with this bit is passed to the system unchanged */

#define SOCKET_IP_TOS 1
#define SOCKET_IP_MULTICAST_IF 9
#define SOCKET_IP_MULTICAST_TTL 10
#define SOCKET_IP_MULTICAST_LOOP 11
#define SOCKET_IP_ADD_MEMBERSHIP 12
#define SOCKET_IP_DROP_MEMBERSHIP 13
#define SOCKET_IP_DONTFRAGMENT 14
#define SOCKET_IP_PKTINFO 19
#define SOCKET_TCP_NODELAY 1
#define SOCKET_TCP_MAXSEG 2
#define SOCKET_SO_DEBUG 0x0001
#define SOCKET_SO_ACCEPTCONN 0x0002
#define SOCKET_SO_REUSEADDR 0x0004
#define SOCKET_SO_KEEPALIVE 0x0008
#define SOCKET_SO_DONTROUTE 0x0010
#define SOCKET_SO_BROADCAST 0x0020
#define SOCKET_SO_LINGER 0x0080
#define SOCKET_SO_OOBINLINE 0x0100
#define SOCKET_SO_REUSEPORT 0x0200
#define SOCKET_SO_SNDBUF 0x1001
#define SOCKET_SO_RCVBUF 0x1002
#define SOCKET_SO_SNDLOWAT 0x1003
#define SOCKET_SO_RCVLOWAT 0x1004
#define SOCKET_SO_SNDTIMEO 0x1005
#define SOCKET_SO_RCVTIMEO 0x1006
#define SOCKET_SO_ERROR 0x1007
#define SOCKET_SO_TYPE 0x1008

#define SOCKET_FIONREAD 1
#define SOCKET_FIONBIO 2

#define SOCKET_SHUT_RD 0
#define SOCKET_SHUT_WR 1
#define SOCKET_SHUT_RDWR 2

#define SOCKET_MSG_OOB 0x1
#define SOCKET_MSG_PEEK 0x2
#define SOCKET_MSG_DONTROUTE 0x4
#define SOCKET_MSG_DONTWAIT 0x8

/* SOCKET_MSG message flags (output) */
#define SOCKET_MSGF_OOB 0x1u
#define SOCKET_MSGF_NOT_OWN_ADDRESS 0x400u
/* SOCKET_MSG receive flags (output) */
#define SOCKET_RECVF_VALID 0x1u
#define SOCKET_RECVF_PKTINFO 0x400u

/* ---------------------------------------------------------------------------------------------
 * Records
 * --------------------------------------------------------------------------------------------- */
typedef struct tagSOCKET_LINGER {
    RTS_UI16 l_onoff;
    RTS_UI16 l_linger; /* seconds */
} SOCKET_LINGER;

typedef struct tagSOCKET_KEEPALIVE {
    RTS_I32 bOn;
    RTS_I32 iProbeCount;
    RTS_I32 bProbeCountFailed;   /* output: 1 when the system refused it */
    RTS_I32 iIdleTimeMs;         /* before the first probe */
    RTS_I32 bIdleTimeFailed;     /* output */
    RTS_I32 iIntervalMs;         /* between probes */
    RTS_I32 bIntervalFailed;     /* output */
} SOCKET_KEEPALIVE;

typedef struct tagSOCKET_MSG {
    void *pBuffer;
    RTS_SIZE size;
    SOCKET_ADDRESS source;   /* output */
    RTS_UI32 ulMsgFlags;     /* output: SOCKET_MSGF_* */
    RTS_UI32 ulRecvFlags;    /* output: SOCKET_RECVF_* */
} SOCKET_MSG;

#define SOCKET_FD_SETSIZE 64
typedef struct tagSOCKET_FD_SET {
    RTS_UI32 fd_count;
    RTS_HANDLE fd_array[SOCKET_FD_SETSIZE];
} SOCKET_FD_SET;

typedef struct tagSOCKET_TIMEVAL {
    RTS_I32 tv_sec;
    RTS_I32 tv_usec;
} SOCKET_TIMEVAL;

/* Sender record of SysSockRecvFromUdp */
typedef struct tagUDP_RECV_INFO {
    RTS_UI32 ulAddress;      /* network byte order */
    char szAddress[32];      /* dotted text, always terminated */
    RTS_SIZE size;           /* bytes received */
    RTS_UI16 usPort;         /* host byte order */
} UDP_RECV_INFO;

/* Host record of SysSockGetHostByName; it points into storage of the calling task that the task's
   next look-up overwrites. */
typedef struct tagSOCKET_HOSTENT {
    char *h_name;
    char **h_aliases;
    RTS_I16 h_addrtype;
    RTS_I16 h_length;
    char **h_addr_list;
} SOCKET_HOSTENT;

/* Create record of ISysSocket.Create */
#define SOCKET_KIND_PLAIN 1
#define SOCKET_KIND_TLS 2
#define SOCKET_KIND_TLS_ON_DEMAND 3
typedef struct tagSOCKET_CREATE_PARAMS {
    RTS_I32 iKind;
    RTS_I32 iReserved;
    union {
        struct {
            RTS_I32 iAddressFamily;
            RTS_I32 iType;
            RTS_I32 iProtocol;
        } plain;
        RTS_HANDLE hTlsContext;
    } u;
} SOCKET_CREATE_PARAMS;

/* ---------------------------------------------------------------------------------------------
 * Adapters
 * --------------------------------------------------------------------------------------------- */
#define ADAPTER_KIND_OTHER 1
#define ADAPTER_KIND_LOOPBACK 2
#define ADAPTER_KIND_PPP 3
#define ADAPTER_KIND_WIRELESS 4

#define ADAPTER_FLAG_DOWN 0x1u
#define ADAPTER_FLAG_ALIAS 0x2u
#define ADAPTER_FLAG_DYNAMIC 0x4u
#define ADAPTER_FLAG_SET_ALLOWED 0x10u
#define ADAPTER_FLAG_GATEWAY_READ 0x20u
#define ADAPTER_FLAG_DNS_READ 0x40u
#define ADAPTER_FLAG_PRESENT 0x8000u

#define ADAPTER_NAME_CHARS 256

typedef struct tagADAPTER_INFO {
    RTS_UI32 ulSize;           /* 80 */
    RTS_UI32 ulVersion;        /* 3 */
    RTS_UI32 ulNumber;         /* running number from the first sight */
    RTS_UI32 ulReserved;
    RTS_WCHAR *pwszName;
    RTS_WCHAR *pwszDescription;
    RTS_UI8 byMacAddress[6];
    RTS_UI16 usKind;
    RTS_UI32 ulFlags;
    RTS_UI32 ulIpAddress;      /* network byte order */
    RTS_UI32 ulSubnetMask;
    RTS_UI32 ulDefaultGateway;
    RTS_UI32 ulDnsServer1;
    RTS_UI32 ulDnsServer2;
    RTS_WCHAR *pwszDnsSuffix;
    RTS_UI32 ulReserved2;
    RTS_UI32 ulInterfaceIndex;
} ADAPTER_INFO;

/* Adapter record given to application code: three versions, selected by the buffer size. */
#define APP_ADAPTER_INFO_SIZE_V1 1064u
#define APP_ADAPTER_INFO_SIZE_V2 1588u
#define APP_ADAPTER_INFO_SIZE_V3 1592u
#pragma pack(push, 4)
typedef struct tagAPP_ADAPTER_INFO {
    RTS_UI32 ulSize;
    RTS_UI32 ulVersion;
    RTS_UI32 ulNumber;
    RTS_UI32 ulReserved;
    RTS_WCHAR wszName[ADAPTER_NAME_CHARS];
    RTS_WCHAR wszDescription[ADAPTER_NAME_CHARS];
    RTS_UI8 byMacAddress[6];
    RTS_UI16 usKind;
    RTS_UI32 ulFlags;
    RTS_UI32 ulIpAddress;
    RTS_UI32 ulSubnetMask;
    RTS_UI32 ulDefaultGateway;
    /* version 2 */
    RTS_UI32 ulDnsServer1;
    RTS_UI32 ulDnsServer2;
    RTS_WCHAR wszDnsSuffix[ADAPTER_NAME_CHARS];
    RTS_UI32 ulReserved2;
    /* version 3 */
    RTS_UI32 ulInterfaceIndex;
} APP_ADAPTER_INFO;
#pragma pack(pop)

/* Events of the component (provider 0x111) */
#define EVT_SysSocket_PrepareSetIpAndMask 0x10001u
#define EVT_SysSocket_SetIpAndMaskDone 0x10002u
#define EVT_SysSocket_PrepareSetDefaultGateway 0x10003u
#define EVT_SysSocket_SetDefaultGatewayDone 0x10004u
#define EVT_SysSocket_GetAdditionalAdapterInfo 0x10005u

#define EVTPARAMID_SysSocket_SetIpAndMask 1
#define EVTPARAMID_SysSocket_SetDefaultGateway 2
#define EVTPARAMID_SysSocket_GetAdditionalAdapterInfo 3
#define EVTVERSION_SysSocket 1

typedef struct tagEVTPARAM_SysSocket_SetIpAndMask {
    const RTS_WCHAR *pwszAdapterName;
    RTS_UI32 *pulIpAddress;
    RTS_UI32 *pulSubnetMask;
    RTS_RESULT Result;
} EVTPARAM_SysSocket_SetIpAndMask;

typedef struct tagEVTPARAM_SysSocket_SetDefaultGateway {
    const RTS_WCHAR *pwszAdapterName;
    RTS_UI32 *pulGateway;
    RTS_RESULT Result;
} EVTPARAM_SysSocket_SetDefaultGateway;

typedef struct tagEVTPARAM_SysSocket_GetAdditionalAdapterInfo {
    ADAPTER_INFO *pAdapterInfo;
} EVTPARAM_SysSocket_GetAdditionalAdapterInfo;

/* ---------------------------------------------------------------------------------------------
 * The socket interface ISysSocket (id 304) and the instance of a socket class
 * --------------------------------------------------------------------------------------------- */
typedef RTS_HANDLE (*PFISYSSOCKCREATE)(RTS_HANDLE hInstance, CLASSID classId, SOCKET_CREATE_PARAMS *pParams, RTS_RESULT *pResult);
typedef RTS_RESULT (*PFISYSSOCKCLOSE)(RTS_HANDLE hSocket);
typedef RTS_RESULT (*PFISYSSOCKSETOPTION)(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, char *pcOptionValue, RTS_I32 iOptionLen);
typedef RTS_RESULT (*PFISYSSOCKGETOPTION)(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, char *pcOptionValue, RTS_I32 *piOptionLen);
typedef RTS_RESULT (*PFISYSSOCKBIND)(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 iSockAddrSize);
typedef RTS_RESULT (*PFISYSSOCKLISTEN)(RTS_HANDLE hSocket, RTS_I32 iMaxConnections);
typedef RTS_HANDLE (*PFISYSSOCKACCEPT)(void *pIListen, CLASSID classId, RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize, RTS_RESULT *pResult);
typedef RTS_RESULT (*PFISYSSOCKCONNECT)(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 iSockAddrSize);
typedef RTS_RESULT (*PFISYSSOCKSELECT)(RTS_HANDLE hSocket, RTS_I32 iHighestSocketDesc, SOCKET_FD_SET *pfdRead, SOCKET_FD_SET *pfdWrite, SOCKET_FD_SET *pfdExcept, SOCKET_TIMEVAL *ptvTimeout, RTS_I32 *pnReady);
typedef RTS_RESULT (*PFISYSSOCKSHUTDOWN)(RTS_HANDLE hSocket, RTS_I32 iHow);
typedef RTS_RESULT (*PFISYSSOCKIOCTL)(RTS_HANDLE hSocket, RTS_I32 iCommand, RTS_I32 *piParameter);
typedef RTS_I32 (*PFISYSSOCKFDISSET)(RTS_HANDLE hSocket, SOCKET_FD_SET *pfs);
typedef RTS_RESULT (*PFISYSSOCKFDINIT)(RTS_HANDLE hSocket, SOCKET_FD_SET *pfs);
typedef RTS_SSIZE (*PFISYSSOCKRECV)(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, RTS_RESULT *pResult);
typedef RTS_SSIZE (*PFISYSSOCKRECVMSG)(RTS_HANDLE hSocket, SOCKET_MSG *pMsg, RTS_I32 iFlags, RTS_RESULT *pResult);
typedef RTS_SSIZE (*PFISYSSOCKSEND)(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, RTS_RESULT *pResult);
typedef RTS_SSIZE (*PFISYSSOCKRECVFROM)(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, SOCKET_ADDRESS *pSockAddr, RTS_I32 iSockAddrSize, RTS_RESULT *pResult);
typedef RTS_SSIZE (*PFISYSSOCKSENDTO)(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, SOCKET_ADDRESS *pSockAddr, RTS_I32 iSockAddrSize, RTS_RESULT *pResult);
typedef RTS_RESULT (*PFISYSSOCKGETPEERNAME)(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize);
typedef RTS_RESULT (*PFISYSSOCKGETSOCKNAME)(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize);
typedef CLASSID (*PFISYSSOCKGETCLASSID)(RTS_HANDLE hSocket, RTS_RESULT *pResult);

/* An ISysSocket pointer points at this table: the instance pointer, then the 21 slots in this order. */
typedef struct tagISysSocket {
    void *pInstance;
    PFISYSSOCKCREATE ISysSockCreate;
    PFISYSSOCKCLOSE ISysSockClose;
    PFISYSSOCKSETOPTION ISysSockSetOption;
    PFISYSSOCKGETOPTION ISysSockGetOption;
    PFISYSSOCKBIND ISysSockBind;
    PFISYSSOCKLISTEN ISysSockListen;
    PFISYSSOCKACCEPT ISysSockAccept;
    PFISYSSOCKCONNECT ISysSockConnect;
    PFISYSSOCKSELECT ISysSockSelect;
    PFISYSSOCKSHUTDOWN ISysSockShutdown;
    PFISYSSOCKIOCTL ISysSockIoctl;
    PFISYSSOCKFDISSET ISysSockFdIsset;
    PFISYSSOCKFDINIT ISysSockFdInit;
    PFISYSSOCKRECV ISysSockRecv;
    PFISYSSOCKRECVMSG ISysSockRecvMsg;
    PFISYSSOCKSEND ISysSockSend;
    PFISYSSOCKRECVFROM ISysSockRecvFrom;
    PFISYSSOCKSENDTO ISysSockSendTo;
    PFISYSSOCKGETPEERNAME ISysSockGetPeerName;
    PFISYSSOCKGETSOCKNAME ISysSockGetSockName;
    PFISYSSOCKGETCLASSID ISysSockGetClassId;
} ISysSocket;

/* Every socket class instance (plain 309, TLS 103) begins with the common instance head, so that
   application code finds the socket handle (hObject; or the log-backend handle) and the class id
   (ClassId, stored by the creator after creation) behind an ISysSocket pointer. */
typedef CLASS_INSTANCE_HEAD SYSSOCK_INSTANCE_HEAD;

/* Log-backend table of a class 309 instance (interface 22): instance pointer and three slots. */
typedef struct tagSYSSOCK_LOG_BACKEND_ITF {
    void *pInstance;
    void *pfSlot[3];
} SYSSOCK_LOG_BACKEND_ITF;

/* Instance of class 309 */
typedef struct tagSYSSOCK_INSTANCE {
    SYSSOCK_INSTANCE_HEAD head;
    ISysSocket itfSocket;
    SYSSOCK_LOG_BACKEND_ITF itfLogBackend;
} SYSSOCK_INSTANCE;

/* ---------------------------------------------------------------------------------------------
 * Socket operations
 * --------------------------------------------------------------------------------------------- */
RTS_HANDLE SysSockCreate(RTS_I32 iAddressFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT *pResult);
RTS_RESULT SysSockClose(RTS_HANDLE hSocket);
RTS_RESULT SysSockSetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, char *pcOptionValue, RTS_I32 iOptionLen);
RTS_RESULT SysSockGetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, char *pcOptionValue, RTS_I32 *piOptionLen);
RTS_RESULT SysSockBind(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 iSockAddrSize);
RTS_RESULT SysSockListen(RTS_HANDLE hSocket, RTS_I32 iMaxConnections);
RTS_HANDLE SysSockAccept(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize, RTS_RESULT *pResult);
RTS_RESULT SysSockConnect(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 iSockAddrSize);
RTS_RESULT SysSockShutdown(RTS_HANDLE hSocket, RTS_I32 iHow);
RTS_RESULT SysSockIoctl(RTS_HANDLE hSocket, RTS_I32 iCommand, RTS_I32 *piParameter);
RTS_SSIZE SysSockRecv(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, RTS_RESULT *pResult);
RTS_SSIZE SysSockRecvMsg(RTS_HANDLE hSocket, SOCKET_MSG *pMsg, RTS_I32 iFlags, RTS_RESULT *pResult);
RTS_SSIZE SysSockSend(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, RTS_RESULT *pResult);
RTS_SSIZE SysSockRecvFrom(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, SOCKET_ADDRESS *pSockAddr, RTS_I32 iSockAddrSize, RTS_RESULT *pResult);
RTS_SSIZE SysSockSendTo(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, SOCKET_ADDRESS *pSockAddr, RTS_I32 iSockAddrSize, RTS_RESULT *pResult);
RTS_RESULT SysSockGetSockName(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize);
RTS_RESULT SysSockGetPeerName(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize);
RTS_UINTPTR SysSockGetOSHandle(RTS_HANDLE hSocket);
RTS_UI16 SysSockHtons(RTS_UI16 usHost);
RTS_UI32 SysSockHtonl(RTS_UI32 ulHost);
RTS_UI16 SysSockNtohs(RTS_UI16 usNet);
RTS_UI32 SysSockNtohl(RTS_UI32 ulNet);
RTS_RESULT SysSockInetAddr(const char *pszAddress, RTS_UI32 *pulAddress);
RTS_RESULT SysSockInetNtoa(RTS_UI32 *pulAddress, char *pszAddress, RTS_I32 iAddressSize);

/* Socket sets and the readiness wait */
RTS_RESULT SysSockFdZero(SOCKET_FD_SET *pfs);
RTS_RESULT SysSockFdInit(RTS_HANDLE hSocket, SOCKET_FD_SET *pfs);
RTS_I32 SysSockFdIsset(RTS_HANDLE hSocket, SOCKET_FD_SET *pfs);
RTS_RESULT SysSockSelect(RTS_I32 iHighestSocketDesc, SOCKET_FD_SET *pfdRead, SOCKET_FD_SET *pfdWrite, SOCKET_FD_SET *pfdExcept, SOCKET_TIMEVAL *ptvTimeout, RTS_I32 *pnReady);

/* UDP helpers, ping, host names */
RTS_HANDLE SysSockCreateUdp(RTS_I32 iUnused, RTS_I32 iPort, RTS_RESULT *pResult);
RTS_RESULT SysSockCloseUdp(RTS_HANDLE hSocket);
RTS_SSIZE SysSockSendToUdp(RTS_HANDLE hSocket, RTS_I32 iPort, const char *pszDestAddress, char *pbyData, RTS_SIZE iDataSize, RTS_RESULT *pResult);
RTS_SSIZE SysSockRecvFromUdp(RTS_HANDLE hSocket, char *pbyData, RTS_SIZE iDataSize, UDP_RECV_INFO *pRecvInfo, RTS_RESULT *pResult);
RTS_SSIZE SysSockGetRecvSizeUdp(RTS_HANDLE hSocket, RTS_I32 iTimeoutMs, RTS_RESULT *pResult);
RTS_RESULT SysSockPing(const char *pszHost, RTS_UI32 ulTimeoutMs, RTS_I32 *piReplyTimeMs);
RTS_RESULT SysSockGetHostName(char *pszHostName, RTS_I32 iNameLength);
RTS_RESULT SysSockGetHostByName(const char *pszHostName, SOCKET_HOSTENT *pHost);

/* Adapter list */
ADAPTER_INFO *SysSockGetFirstAdapterInfo(RTS_RESULT *pResult);
ADAPTER_INFO *SysSockGetNextAdapterInfo(ADAPTER_INFO *pAdapterInfo, RTS_RESULT *pResult);
/* Every adapter update rewrites the records in place: a task that walks the list and reads the
   records holds this (recursive) lock meanwhile. Taken before the router's lock, never after it. */
void SysSockAdapterListLock(void);
void SysSockAdapterListUnlock(void);
RTS_RESULT SysSockGetIpAddressFromAdapter(const char *pszAdapterName, RTS_UI32 *pulIpAddress);
RTS_RESULT SysSockGetFQDN(char *pszFQDN, RTS_SIZE nBufferSize);

/* Adapter address configuration */
RTS_RESULT SysSockSetIpAddressAndNetMask(const RTS_WCHAR *pwszAdapterName, RTS_UI32 *pulIpAddress, RTS_UI32 *pulSubnetMask);
RTS_RESULT SysSockSetDefaultGateway(const RTS_WCHAR *pwszAdapterName, RTS_UI32 *pulGateway);
RTS_RESULT SysSockSetIPAddress(const char *pszCard, const char *pszIPAddress);
RTS_RESULT SysSockSetSubnetMask(const char *pszIPAddress, const char *pszSubnetMask);
RTS_RESULT SysSockGetSubnetMask(const char *pszIPAddress, char *pszSubnetMask, RTS_I32 iMaxSubnetMask);
/* The system changes behind the two main functions (no permission check, no events). */
RTS_RESULT SysSockOSSetIpAddressAndNetMask(const RTS_WCHAR *pwszAdapterName, RTS_UI32 *pulIpAddress, RTS_UI32 *pulSubnetMask);
RTS_RESULT SysSockOSSetDefaultGateway(const RTS_WCHAR *pwszAdapterName, RTS_UI32 *pulGateway);

/* ---------------------------------------------------------------------------------------------
 * Shell commands of the dynamic-interface list (registered only when a loaded module offers a shell)
 * --------------------------------------------------------------------------------------------- */
/* The shell's records and functions are those of imports/CommandShell.h. */

/* ---------------------------------------------------------------------------------------------
 * Component frame and class 309
 * --------------------------------------------------------------------------------------------- */
COMPONENT_FRAME_DECLARE(SysSocket)
RTS_HANDLE SysSocket__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT SysSocket__DeleteInstance(RTS_HANDLE hInstance);
/* The Linux part of the hooks */
RTS_RESULT SysSocketOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

#ifdef __cplusplus
}
static_assert(sizeof(SOCKET_LINGER) == 4);
static_assert(sizeof(SOCKET_KEEPALIVE) == 28);
static_assert(sizeof(SOCKET_FD_SET) == 8 + 64 * sizeof(RTS_HANDLE));
static_assert(offsetof(SOCKET_FD_SET, fd_array) == 8);
static_assert(sizeof(SOCKET_TIMEVAL) == 8);
static_assert(offsetof(SOCKET_MSG, source) == 16 && offsetof(SOCKET_MSG, ulMsgFlags) == 32 && sizeof(SOCKET_MSG) == 40);
static_assert(offsetof(UDP_RECV_INFO, szAddress) == 4 && offsetof(UDP_RECV_INFO, size) == 40 && offsetof(UDP_RECV_INFO, usPort) == 48);
static_assert(offsetof(SOCKET_HOSTENT, h_addrtype) == 16 && offsetof(SOCKET_HOSTENT, h_length) == 18 && offsetof(SOCKET_HOSTENT, h_addr_list) == 24);
static_assert(offsetof(SOCKET_CREATE_PARAMS, u.plain.iAddressFamily) == 8);
static_assert(offsetof(SOCKET_CREATE_PARAMS, u.plain.iType) == 12);
static_assert(offsetof(SOCKET_CREATE_PARAMS, u.plain.iProtocol) == 16);
static_assert(offsetof(SOCKET_CREATE_PARAMS, u.hTlsContext) == 8);
static_assert(sizeof(ADAPTER_INFO) == 80);
static_assert(offsetof(ADAPTER_INFO, pwszName) == 16 && offsetof(ADAPTER_INFO, byMacAddress) == 32);
static_assert(offsetof(ADAPTER_INFO, usKind) == 38 && offsetof(ADAPTER_INFO, ulFlags) == 40);
static_assert(offsetof(ADAPTER_INFO, ulIpAddress) == 44 && offsetof(ADAPTER_INFO, ulDnsServer2) == 60);
static_assert(offsetof(ADAPTER_INFO, pwszDnsSuffix) == 64 && offsetof(ADAPTER_INFO, ulInterfaceIndex) == 76);
static_assert(offsetof(APP_ADAPTER_INFO, byMacAddress) == 1040 && offsetof(APP_ADAPTER_INFO, ulDnsServer1) == APP_ADAPTER_INFO_SIZE_V1);
static_assert(offsetof(APP_ADAPTER_INFO, ulInterfaceIndex) == APP_ADAPTER_INFO_SIZE_V2);
static_assert(sizeof(APP_ADAPTER_INFO) == APP_ADAPTER_INFO_SIZE_V3);
static_assert(sizeof(ISysSocket) == 22 * sizeof(void *));
static_assert(offsetof(SYSSOCK_INSTANCE, itfSocket) == sizeof(CLASS_INSTANCE_HEAD));
#endif

#include "SysSocketApp.h"
