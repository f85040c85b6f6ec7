// Parameter records of the socket functions offered to controller application code: the arguments
// of the forwarded function in order, then the field that receives its return value.
#pragma once

#include "SysSocket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Short sender record of syssockrecvfromudp (no port). */
typedef struct tagUDP_RECV_INFO_SHORT {
    // The asserted size of 48 fixes this layout: 4 address bytes and 32 text bytes end at offset
    // 36, and 4 bytes of padding bring the 8-byte size field to offset 40.
    RTS_UI32 ulAddress;
    char szAddress[32];
    RTS_SIZE size;
} UDP_RECV_INFO_SHORT;

/* Socket description of syssock2create */
typedef struct tagSOCKET_DESCRIPTION {
    // The three leading fields take 2 + 2 + 4 = 8 bytes, so the union begins at offset 8. Changing
    // the width of one of them moves the union and breaks the asserts at the end of this header.
    RTS_I16 iKind;
    RTS_I16 iReserved1;
    RTS_I32 iReserved2;
    // Both alternatives start at offset 8 and share storage. On a 64-bit target the handle covers
    // the address family, iReserved3 and iType, so writing one alternative overwrites the other.
    union {
        struct {
            RTS_I16 iAddressFamily;
            // Fills the two bytes between the 16-bit family at offset 8 and the 32-bit type at
            // offset 12, so the gap is a named field and not silent padding.
            RTS_I16 iReserved3;
            RTS_I32 iType;
            RTS_I32 iProtocol;
        } plain;
        RTS_HANDLE hTlsContext;
    } u;
} SOCKET_DESCRIPTION;

// The return field has the name of the C function, and the record's name is the application
// function's name plus _struct; the declaration macro below builds on that suffix. The return
// value here is a handle, so the result code needs its own pointer, pResult.
typedef struct { RTS_I32 iAddressFamily; RTS_I32 iType; RTS_I32 iProtocol; RTS_RESULT *pResult; RTS_HANDLE SysSockCreate; } syssockcreate_struct;
typedef struct { RTS_HANDLE hSocket; RTS_RESULT SysSockClose; } syssockclose_struct;
// Setting passes the option length by value. The matching get record passes a pointer instead, so
// that a length can come back; the two records are not interchangeable although their fields look
// alike.
typedef struct { RTS_HANDLE hSocket; RTS_I32 iLevel; RTS_I32 iOption; char *pcOptionValue; RTS_I32 iOptionLen; RTS_RESULT SysSockSetOption; } syssocksetoption_struct;
typedef struct { RTS_HANDLE hSocket; RTS_I32 iLevel; RTS_I32 iOption; char *pcOptionValue; RTS_I32 *piOptionLen; RTS_RESULT SysSockGetOption; } syssockgetoption_struct;
// The address size is a plain value here, as in the connect record, because the address is input.
// Accept, getsockname and getpeername take a pointer to the size instead.
typedef struct { RTS_HANDLE hSocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 iSockAddrSize; RTS_RESULT SysSockBind; } syssockbind_struct;
typedef struct { RTS_HANDLE hSocket; RTS_I32 iMaxConnections; RTS_RESULT SysSockListen; } syssocklisten_struct;
// Two outputs besides the address: the accepted socket's handle comes back in the return field,
// and the result code goes through pResult.
typedef struct { RTS_HANDLE hSocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 *piSockAddrSize; RTS_RESULT *pResult; RTS_HANDLE SysSockAccept; } syssockaccept_struct;
typedef struct { RTS_HANDLE hSocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 iSockAddrSize; RTS_RESULT SysSockConnect; } syssockconnect_struct;
// The return field carries the result code, so the number of ready sockets has its own pointer,
// pnReady. The first argument is a 32-bit number, not an RTS_HANDLE like the socket arguments of
// the other records.
typedef struct { RTS_I32 iHighestSocketDesc; SOCKET_FD_SET *pfdRead; SOCKET_FD_SET *pfdWrite; SOCKET_FD_SET *pfdExcept; SOCKET_TIMEVAL *ptvTimeout; RTS_I32 *pnReady; RTS_RESULT SysSockSelect; } syssockselect_struct;
typedef struct { RTS_HANDLE hSocket; RTS_I32 iHow; RTS_RESULT SysSockShutdown; } syssockshutdown_struct;
typedef struct { RTS_HANDLE hSocket; RTS_I32 iCommand; RTS_I32 *piParameter; RTS_RESULT SysSockIoctl; } syssockioctl_struct;
// The return field is a signed size, which holds a byte count but no result code; that is why the
// receive and send records also carry pResult.
typedef struct { RTS_HANDLE hSocket; char *pbyBuffer; RTS_SIZE iBufferSize; RTS_I32 iFlags; RTS_RESULT *pResult; RTS_SSIZE SysSockRecv; } syssockrecv_struct;
typedef struct { RTS_HANDLE hSocket; SOCKET_MSG *pMsg; RTS_I32 iFlags; RTS_RESULT *pResult; RTS_SSIZE SysSockRecvMsg; } syssockrecvmsg_struct;
typedef struct { RTS_HANDLE hSocket; char *pbyBuffer; RTS_SIZE iBufferSize; RTS_I32 iFlags; RTS_RESULT *pResult; RTS_SSIZE SysSockSend; } syssocksend_struct;
// The address size is passed by value, unlike in the accept record, so this record has no field
// through which an address length could come back.
typedef struct { RTS_HANDLE hSocket; char *pbyBuffer; RTS_SIZE iBufferSize; RTS_I32 iFlags; SOCKET_ADDRESS *pSockAddr; RTS_I32 iSockAddrSize; RTS_RESULT *pResult; RTS_SSIZE SysSockRecvFrom; } syssockrecvfrom_struct;
typedef struct { RTS_HANDLE hSocket; char *pbyBuffer; RTS_SIZE iBufferSize; RTS_I32 iFlags; SOCKET_ADDRESS *pSockAddr; RTS_I32 iSockAddrSize; RTS_RESULT *pResult; RTS_SSIZE SysSockSendTo; } syssocksendto_struct;
typedef struct { RTS_HANDLE hSocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 *piSockAddrSize; RTS_RESULT SysSockGetSockName; } syssockgetsockname_struct;
typedef struct { RTS_HANDLE hSocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 *piSockAddrSize; RTS_RESULT SysSockGetPeerName; } syssockgetpeername_struct;
// The name length is the buffer's capacity passed by value, so a needed length cannot be reported
// through this record.
typedef struct { char *pszHostName; RTS_I32 iNameLength; RTS_RESULT SysSockGetHostName; } syssockgethostname_struct;
typedef struct { const char *pszHostName; SOCKET_HOSTENT *pHost; RTS_RESULT SysSockGetHostByName; } syssockgethostbyname_struct;
typedef struct { RTS_UI32 *pulAddress; char *pszAddress; RTS_I32 iAddressSize; RTS_RESULT SysSockInetNtoa; } syssockinetntoa_struct;
typedef struct { const char *pszAddress; RTS_UI32 *pulAddress; RTS_RESULT SysSockInetAddr; } syssockinetaddr_struct;
// The four byte-order records have neither a result field nor pResult: the return field is the
// converted value itself, so a failure cannot be reported. The 16-bit and 32-bit forms differ in
// field width and must not be mixed.
typedef struct { RTS_UI16 usHost; RTS_UI16 SysSockHtons; } syssockhtons_struct;
typedef struct { RTS_UI32 ulHost; RTS_UI32 SysSockHtonl; } syssockhtonl_struct;
typedef struct { RTS_UI16 usNet; RTS_UI16 SysSockNtohs; } syssockntohs_struct;
typedef struct { RTS_UI32 ulNet; RTS_UI32 SysSockNtohl; } syssockntohl_struct;
// The return field is a truth value without a result code beside it, unlike the init and zero
// records that follow, which return RTS_RESULT.
typedef struct { RTS_HANDLE hSocket; SOCKET_FD_SET *pfs; RTS_BOOL SysSockFdIsset; } syssockfdisset_struct;
typedef struct { RTS_HANDLE hSocket; SOCKET_FD_SET *pfs; RTS_RESULT SysSockFdInit; } syssockfdinit_struct;
typedef struct { SOCKET_FD_SET *pfs; RTS_RESULT SysSockFdZero; } syssockfdzero_struct;
// The return field is an unsigned integer of pointer width, not an RTS_HANDLE, so the value must
// not be passed on as a socket handle of this interface.
typedef struct { RTS_HANDLE hSocket; RTS_UINTPTR SysSockGetOSHandle; } syssockgetoshandle_struct;
// iUnused holds the first four bytes of the record. Removing it would move iPort from offset 4 to
// 0, and callers built with the old record would pass the wrong field as the port.
typedef struct { RTS_I32 iUnused; RTS_I32 iPort; RTS_RESULT *pResult; RTS_HANDLE SysSockCreateUdp; } syssockcreateudp_struct;
typedef struct { RTS_HANDLE hSocket; RTS_RESULT SysSockCloseUdp; } syssockcloseudp_struct;
// The destination is given as text plus a separate port number, where syssocksendto takes a filled
// SOCKET_ADDRESS and its size.
typedef struct { RTS_HANDLE hSocket; RTS_I32 iPort; const char *pszDestAddress; char *pbyData; RTS_SIZE iDataSize; RTS_RESULT *pResult; RTS_SSIZE SysSockSendToUdp; } syssocksendtoudp_struct;
// Takes the short sender record without a port. The next record takes UDP_RECV_INFO, so a buffer
// made for one function must not be handed to the other.
typedef struct { RTS_HANDLE hSocket; char *pbyData; RTS_SIZE iDataSize; UDP_RECV_INFO_SHORT *pRecvInfo; RTS_RESULT *pResult; RTS_SSIZE SysSockRecvFromUdp; } syssockrecvfromudp_struct;
typedef struct { RTS_HANDLE hSocket; char *pbyData; RTS_SIZE iDataSize; UDP_RECV_INFO *pRecvInfo; RTS_RESULT *pResult; RTS_SSIZE SysSockRecvFromUdp2; } syssockrecvfromudp2_struct;
typedef struct { RTS_HANDLE hSocket; RTS_I32 iTimeoutMs; RTS_RESULT *pResult; RTS_SSIZE SysSockGetRecvSizeUdp; } syssockgetrecvsizeudp_struct;
typedef struct { const char *pszHost; RTS_UI32 ulTimeoutMs; RTS_I32 *piReplyTimeMs; RTS_RESULT SysSockPing; } syssockping_struct;
// The card name and address are single-byte text here, while the later combined address-and-mask
// record takes a wide adapter name and binary addresses.
typedef struct { const char *pszCard; const char *pszIPAddress; RTS_RESULT SysSockSetIPAddress; } syssocksetipaddress_struct;
typedef struct { const char *pszIPAddress; const char *pszSubnetMask; RTS_RESULT SysSockSetSubnetMask; } syssocksetsubnetmask_struct;
// The mask is written as text into the caller's buffer, whose capacity is iMaxSubnetMask.
typedef struct { const char *pszIPAddress; char *pszSubnetMask; RTS_I32 iMaxSubnetMask; RTS_RESULT SysSockGetSubnetMask; } syssockgetsubnetmask_struct;
typedef struct { const RTS_WCHAR *pwszAdapterName; RTS_UI32 *pulIpAddress; RTS_UI32 *pulSubnetMask; RTS_RESULT SysSockSetIpAddressAndNetMask; } syssocksetipaddressandnetmask_struct;
typedef struct { const RTS_WCHAR *pwszAdapterName; RTS_UI32 *pulGateway; RTS_RESULT SysSockSetDefaultGateway; } syssocksetdefaultgateway_struct;
// The return field is the position in the adapter list: the handle from this call goes into
// hPrevAdapter of the next record. pnSize is a pointer, so a size can travel in both directions.
typedef struct { APP_ADAPTER_INFO *pAdapterInfo; RTS_SIZE *pnSize; RTS_RESULT *pResult; RTS_HANDLE SysSockGetFirstAdapterInfo; } syssockgetfirstadapterinfo_struct;
typedef struct { RTS_HANDLE hPrevAdapter; APP_ADAPTER_INFO *pAdapterInfo; RTS_SIZE *pnSize; RTS_RESULT *pResult; RTS_HANDLE SysSockGetNextAdapterInfo; } syssockgetnextadapterinfo_struct;

/* On ISysSocket interfaces */
typedef struct { SOCKET_DESCRIPTION *pDescription; RTS_RESULT *pResult; ISysSocket *SysSock2Create; } syssock2create_struct;
// The interface records identify the socket by an ISysSocket pointer in first place, where the
// older records have a handle. Accept hands back a further interface pointer, again with the
// result code through pResult.
typedef struct { ISysSocket *pISocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 *piSockAddrSize; RTS_RESULT *pResult; ISysSocket *SysSock2Accept; } syssock2accept_struct;
typedef struct { ISysSocket *pISocket; RTS_RESULT SysSock2Close; } syssock2close_struct;
typedef struct { ISysSocket *pISocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 iSockAddrSize; RTS_RESULT SysSock2Bind; } syssock2bind_struct;
typedef struct { ISysSocket *pISocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 iSockAddrSize; RTS_RESULT SysSock2Connect; } syssock2connect_struct;
typedef struct { ISysSocket *pISocket; RTS_I32 iMaxConnections; RTS_RESULT SysSock2Listen; } syssock2listen_struct;
typedef struct { ISysSocket *pISocket; RTS_I32 iHow; RTS_RESULT SysSock2Shutdown; } syssock2shutdown_struct;
typedef struct { ISysSocket *pISocket; RTS_I32 iCommand; RTS_I32 *piParameter; RTS_RESULT SysSock2Ioctl; } syssock2ioctl_struct;
typedef struct { ISysSocket *pISocket; RTS_I32 iLevel; RTS_I32 iOption; char *pcOptionValue; RTS_I32 iOptionLen; RTS_RESULT SysSock2SetOption; } syssock2setoption_struct;
typedef struct { ISysSocket *pISocket; RTS_I32 iLevel; RTS_I32 iOption; char *pcOptionValue; RTS_I32 *piOptionLen; RTS_RESULT SysSock2GetOption; } syssock2getoption_struct;
typedef struct { ISysSocket *pISocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 *piSockAddrSize; RTS_RESULT SysSock2GetSockName; } syssock2getsockname_struct;
typedef struct { ISysSocket *pISocket; SOCKET_ADDRESS *pSockAddr; RTS_I32 *piSockAddrSize; RTS_RESULT SysSock2GetPeerName; } syssock2getpeername_struct;
typedef struct { ISysSocket *pISocket; SOCKET_FD_SET *pfs; RTS_RESULT SysSock2FdInit; } syssock2fdinit_struct;
typedef struct { ISysSocket *pISocket; SOCKET_FD_SET *pfs; RTS_BOOL SysSock2FdIsset; } syssock2fdisset_struct;
// pISocket precedes the select arguments, so the remaining fields lie one pointer further on than
// in syssockselect_struct.
typedef struct { ISysSocket *pISocket; RTS_I32 iHighestSocketDesc; SOCKET_FD_SET *pfdRead; SOCKET_FD_SET *pfdWrite; SOCKET_FD_SET *pfdExcept; SOCKET_TIMEVAL *ptvTimeout; RTS_I32 *pnReady; RTS_RESULT SysSock2Select; } syssock2select_struct;
typedef struct { ISysSocket *pISocket; char *pbyBuffer; RTS_SIZE iBufferSize; RTS_I32 iFlags; RTS_RESULT *pResult; RTS_SSIZE SysSock2Recv; } syssock2recv_struct;
typedef struct { ISysSocket *pISocket; char *pbyBuffer; RTS_SIZE iBufferSize; RTS_I32 iFlags; SOCKET_ADDRESS *pSockAddr; RTS_I32 iSockAddrSize; RTS_RESULT *pResult; RTS_SSIZE SysSock2RecvFrom; } syssock2recvfrom_struct;
typedef struct { ISysSocket *pISocket; SOCKET_MSG *pMsg; RTS_I32 iFlags; RTS_RESULT *pResult; RTS_SSIZE SysSock2RecvMsg; } syssock2recvmsg_struct;
typedef struct { ISysSocket *pISocket; char *pbyBuffer; RTS_SIZE iBufferSize; RTS_I32 iFlags; RTS_RESULT *pResult; RTS_SSIZE SysSock2Send; } syssock2send_struct;
typedef struct { ISysSocket *pISocket; char *pbyBuffer; RTS_SIZE iBufferSize; RTS_I32 iFlags; SOCKET_ADDRESS *pSockAddr; RTS_I32 iSockAddrSize; RTS_RESULT *pResult; RTS_SSIZE SysSock2SendTo; } syssock2sendto_struct;

// One list of the application functions, in which X decides what becomes of a name. A new function
// needs a record called name_struct above and an entry here; a record without an entry gets no
// prototype.
#define SYSSOCK_APP_FUNCTIONS(X) \
    X(syssockcreate) X(syssockclose) X(syssocksetoption) X(syssockgetoption) X(syssockbind) X(syssocklisten) \
    X(syssockaccept) X(syssockconnect) X(syssockselect) X(syssockshutdown) X(syssockioctl) X(syssockrecv) \
    X(syssockrecvmsg) X(syssocksend) X(syssockrecvfrom) X(syssocksendto) X(syssockgetsockname) X(syssockgetpeername) \
    X(syssockgethostname) X(syssockgethostbyname) X(syssockinetntoa) X(syssockinetaddr) X(syssockhtons) \
    X(syssockhtonl) X(syssockntohs) X(syssockntohl) X(syssockfdisset) X(syssockfdinit) X(syssockfdzero) \
    X(syssockgetoshandle) X(syssockcreateudp) X(syssockcloseudp) X(syssocksendtoudp) X(syssockrecvfromudp) \
    X(syssockrecvfromudp2) X(syssockgetrecvsizeudp) X(syssockping) X(syssocksetipaddress) X(syssocksetsubnetmask) \
    X(syssockgetsubnetmask) X(syssocksetipaddressandnetmask) X(syssocksetdefaultgateway) \
    X(syssockgetfirstadapterinfo) X(syssockgetnextadapterinfo) \
    X(syssock2create) X(syssock2accept) X(syssock2close) X(syssock2bind) X(syssock2connect) X(syssock2listen) \
    X(syssock2shutdown) X(syssock2ioctl) X(syssock2setoption) X(syssock2getoption) X(syssock2getsockname) \
    X(syssock2getpeername) X(syssock2fdinit) X(syssock2fdisset) X(syssock2select) X(syssock2recv) \
    X(syssock2recvfrom) X(syssock2recvmsg) X(syssock2send) X(syssock2sendto)

// For syssockping this yields "void syssockping(syssockping_struct *p);". A list entry whose
// record is missing or misspelt therefore fails to compile.
#define SYSSOCK_DECLARE_APP_FUNCTION(name) void name(name##_struct *p);
// Must stay below the records, whose types the prototypes use, and inside the extern "C" block,
// which gives the functions unmangled names.
SYSSOCK_APP_FUNCTIONS(SYSSOCK_DECLARE_APP_FUNCTION)
#undef SYSSOCK_DECLARE_APP_FUNCTION

#ifdef __cplusplus
}
// The layout checks stand in the C++ branch, so a C source including this header gets the same
// records without them.
static_assert(sizeof(UDP_RECV_INFO_SHORT) == 48);
static_assert(offsetof(SOCKET_DESCRIPTION, u.plain.iAddressFamily) == 8);
static_assert(offsetof(SOCKET_DESCRIPTION, u.plain.iType) == 12);
static_assert(offsetof(SOCKET_DESCRIPTION, u.plain.iProtocol) == 16);
// Same offset as the address family: this pins down that the two union members overlap from their
// first byte.
static_assert(offsetof(SOCKET_DESCRIPTION, u.hTlsContext) == 8);
#endif
