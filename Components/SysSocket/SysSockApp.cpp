// Socket functions for controller application code: each takes one parameter record and forwards to
// the C functions (syssock...) or to the ISysSocket slots of a plain or TLS socket (syssock2...).
#include "SysSocketInternal.h"
#include "SysExcept.h"

#include <cstring>

using namespace syssock;

namespace {

/* The socket class instance behind an interface pointer. */
SYSSOCK_INSTANCE_HEAD *InstanceOf(ISysSocket *pItf)
{
    // RTS_INVALID_HANDLE is tested as well as null because syssock2create and syssock2accept store
    // it in their result field on failure, and the application may hand it straight back. A null
    // result tells the callers to answer without calling through the interface.
    if (pItf == nullptr || pItf == (ISysSocket *)RTS_INVALID_HANDLE || pItf->pInstance == nullptr)
        return nullptr;
    return (SYSSOCK_INSTANCE_HEAD *)pItf->pInstance;
}

// Uses the entry of the g_cm table and falls back to the direct call while that entry is null.
// DeleteInstance decides the same way for its own entry, so the two are independent of each other.
RTS_HANDLE CreateInstance(CLASSID cid, RTS_RESULT *pResult)
{
    if (g_cm.pfCMCreateInstance != nullptr)
        return g_cm.pfCMCreateInstance(cid, pResult);
    return CMCreateInstance(cid, pResult);
}

RTS_RESULT DeleteInstance(CLASSID cid, RTS_HANDLE h)
{
    if (g_cm.pfCMDeleteInstance2 != nullptr)
        return g_cm.pfCMDeleteInstance2(cid, h);
    return CMDeleteInstance2(cid, h);
}

/* Creates an instance of the class and asks it for ISysSocket; null when that fails. */
ISysSocket *NewSocketItf(CLASSID cid, SYSSOCK_INSTANCE_HEAD **ppInst)
{
    RTS_RESULT r;
    RTS_HANDLE h = CreateInstance(cid, &r);
    // Either value means that there is no instance, so nothing needs to be deleted on this path.
    if (h == nullptr || h == RTS_INVALID_HANDLE)
        return nullptr;
    SYSSOCK_INSTANCE_HEAD *pInst = (SYSSOCK_INSTANCE_HEAD *)h;
    // Recorded in the head because syssock2close later gets nothing but the interface, and needs
    // the class to delete the instance.
    pInst->ClassId = cid;
    ISysSocket *pItf = pInst->QueryInterface ? (ISysSocket *)pInst->QueryInterface(pInst, ITFID_ISysSocket, &r) : nullptr;
    // Without the interface the instance is of no use to the caller and would be lost, so it is
    // deleted here. On success the caller owns it and must delete it if its own next step fails.
    if (pItf == nullptr) {
        DeleteInstance(cid, h);
        return nullptr;
    }
    *ppInst = pInst;
    return pItf;
}

// The destination must have ADAPTER_NAME_CHARS characters. Longer text is cut at one less,
// followed by the terminator. A null source leaves the destination untouched, which AppAdapter
// relies on: its record is zeroed, so the text is then empty.
void CopyW(RTS_WCHAR *dst, const RTS_WCHAR *src)
{
    if (src == nullptr)
        return;
    RTS_SIZE i = 0;
    for (; src[i] && i + 1 < ADAPTER_NAME_CHARS; i++)
        dst[i] = src[i];
    dst[i] = 0;
}

/* Fills an application record of the version the caller's size allows. */
template <typename P>
void AppAdapter(P *p, ADAPTER_INFO *pSrc, RTS_RESULT r, RTS_HANDLE *pOut)
{
    // Reached at the end of the list and on errors. The application's buffer keeps the zeros from
    // AppAdapterPrepare, and the invalid handle ends its loop.
    if (pSrc == nullptr) {
        if (p->pResult)
            *p->pResult = r;
        *pOut = RTS_INVALID_HANDLE;
        return;
    }
    const RTS_SIZE size = *p->pnSize;
    // The record is filled in completely in its newest layout and then just the first ulSize bytes
    // are copied. This works as long as newer versions add their fields at the end, so existing
    // fields must not be moved.
    APP_ADAPTER_INFO tmp;
    memset(&tmp, 0, sizeof(tmp));
    // Picks the largest version that fits: a size between V2 and V3 gives a V2 record. Sizes below
    // V1 do not get here, because AppAdapterPrepare has answered them. The size used goes back
    // through pnSize, so a caller that reuses the variable offers no more than that next time.
    tmp.ulSize = size >= APP_ADAPTER_INFO_SIZE_V3 ? APP_ADAPTER_INFO_SIZE_V3 : size >= APP_ADAPTER_INFO_SIZE_V2 ? APP_ADAPTER_INFO_SIZE_V2 : APP_ADAPTER_INFO_SIZE_V1;
    tmp.ulVersion = tmp.ulSize == APP_ADAPTER_INFO_SIZE_V3 ? 3 : tmp.ulSize == APP_ADAPTER_INFO_SIZE_V2 ? 2 : 1;
    tmp.ulNumber = pSrc->ulNumber;
    tmp.ulReserved = pSrc->ulReserved;
    CopyW(tmp.wszName, pSrc->pwszName);
    CopyW(tmp.wszDescription, pSrc->pwszDescription);
    memcpy(tmp.byMacAddress, pSrc->byMacAddress, 6);
    tmp.usKind = pSrc->usKind;
    tmp.ulFlags = pSrc->ulFlags;
    tmp.ulIpAddress = pSrc->ulIpAddress;
    tmp.ulSubnetMask = pSrc->ulSubnetMask;
    tmp.ulDefaultGateway = pSrc->ulDefaultGateway;
    tmp.ulDnsServer1 = pSrc->ulDnsServer1;
    tmp.ulDnsServer2 = pSrc->ulDnsServer2;
    CopyW(tmp.wszDnsSuffix, pSrc->pwszDnsSuffix);
    tmp.ulReserved2 = pSrc->ulReserved2;
    tmp.ulInterfaceIndex = pSrc->ulInterfaceIndex;
    memcpy(p->pAdapterInfo, &tmp, tmp.ulSize);
    *p->pnSize = tmp.ulSize;
    if (p->pResult)
        *p->pResult = ERR_OK;
    *pOut = (RTS_HANDLE)pSrc;
}

/* Checks the buffer of the adapter functions; false when the call is answered already. */
template <typename P>
bool AppAdapterPrepare(P *p, RTS_HANDLE *pOut)
{
    if (p->pAdapterInfo == nullptr || p->pnSize == nullptr) {
        if (p->pResult)
            *p->pResult = ERR_PARAMETER;
        *pOut = RTS_INVALID_HANDLE;
        return false;
    }
    // Clears as many bytes as the caller states, before the size is judged, so pnSize must give
    // the true size of the buffer. A buffer that is too small is therefore zeroed as well and then
    // answered with ERR_BUFFERSIZE.
    memset(p->pAdapterInfo, 0, *p->pnSize);
    if (*p->pnSize < APP_ADAPTER_INFO_SIZE_V1) {
        if (p->pResult)
            *p->pResult = ERR_BUFFERSIZE;
        *pOut = RTS_INVALID_HANDLE;
        return false;
    }
    return true;
}

} // namespace

// Must come before the first use of p, and fits void functions only. The closing semicolon is
// supplied where the macro is used. With a null record there is no place for a result, so the call
// simply ends.
#define APP_NULL_CHECK \
    if (p == nullptr)  \
    return

extern "C" {

// The one-line wrappers from here on share a pattern: the record fields become the arguments, and
// the return value goes into the field named after the function. Pointers within the record are
// passed on unchecked, so dealing with null ones is left to the called function. A record field
// must keep its type and place, since application code fills in the same layout.
void syssockcreate(syssockcreate_struct *p) { APP_NULL_CHECK; p->SysSockCreate = SysSockCreate(p->iAddressFamily, p->iType, p->iProtocol, p->pResult); }
void syssockclose(syssockclose_struct *p) { APP_NULL_CHECK; p->SysSockClose = SysSockClose(p->hSocket); }
void syssocksetoption(syssocksetoption_struct *p) { APP_NULL_CHECK; p->SysSockSetOption = SysSockSetOption(p->hSocket, p->iLevel, p->iOption, p->pcOptionValue, p->iOptionLen); }
void syssockgetoption(syssockgetoption_struct *p) { APP_NULL_CHECK; p->SysSockGetOption = SysSockGetOption(p->hSocket, p->iLevel, p->iOption, p->pcOptionValue, p->piOptionLen); }
void syssockbind(syssockbind_struct *p) { APP_NULL_CHECK; p->SysSockBind = SysSockBind(p->hSocket, p->pSockAddr, p->iSockAddrSize); }
void syssocklisten(syssocklisten_struct *p) { APP_NULL_CHECK; p->SysSockListen = SysSockListen(p->hSocket, p->iMaxConnections); }
void syssockaccept(syssockaccept_struct *p) { APP_NULL_CHECK; p->SysSockAccept = SysSockAccept(p->hSocket, p->pSockAddr, p->piSockAddrSize, p->pResult); }
void syssockconnect(syssockconnect_struct *p) { APP_NULL_CHECK; p->SysSockConnect = SysSockConnect(p->hSocket, p->pSockAddr, p->iSockAddrSize); }
void syssockselect(syssockselect_struct *p) { APP_NULL_CHECK; p->SysSockSelect = SysSockSelect(p->iHighestSocketDesc, p->pfdRead, p->pfdWrite, p->pfdExcept, p->ptvTimeout, p->pnReady); }
void syssockshutdown(syssockshutdown_struct *p) { APP_NULL_CHECK; p->SysSockShutdown = SysSockShutdown(p->hSocket, p->iHow); }
void syssockioctl(syssockioctl_struct *p) { APP_NULL_CHECK; p->SysSockIoctl = SysSockIoctl(p->hSocket, p->iCommand, p->piParameter); }
void syssockrecv(syssockrecv_struct *p) { APP_NULL_CHECK; p->SysSockRecv = SysSockRecv(p->hSocket, p->pbyBuffer, p->iBufferSize, p->iFlags, p->pResult); }
// The flags are fixed at 0 on this path, whereas syssock2recvmsg passes on the iFlags of its
// record.
void syssockrecvmsg(syssockrecvmsg_struct *p) { APP_NULL_CHECK; p->SysSockRecvMsg = SysSockRecvMsg(p->hSocket, p->pMsg, 0, p->pResult); }
void syssocksend(syssocksend_struct *p) { APP_NULL_CHECK; p->SysSockSend = SysSockSend(p->hSocket, p->pbyBuffer, p->iBufferSize, p->iFlags, p->pResult); }
void syssockrecvfrom(syssockrecvfrom_struct *p) { APP_NULL_CHECK; p->SysSockRecvFrom = SysSockRecvFrom(p->hSocket, p->pbyBuffer, p->iBufferSize, p->iFlags, p->pSockAddr, p->iSockAddrSize, p->pResult); }
void syssocksendto(syssocksendto_struct *p) { APP_NULL_CHECK; p->SysSockSendTo = SysSockSendTo(p->hSocket, p->pbyBuffer, p->iBufferSize, p->iFlags, p->pSockAddr, p->iSockAddrSize, p->pResult); }
void syssockgetsockname(syssockgetsockname_struct *p) { APP_NULL_CHECK; p->SysSockGetSockName = SysSockGetSockName(p->hSocket, p->pSockAddr, p->piSockAddrSize); }
void syssockgetpeername(syssockgetpeername_struct *p) { APP_NULL_CHECK; p->SysSockGetPeerName = SysSockGetPeerName(p->hSocket, p->pSockAddr, p->piSockAddrSize); }
void syssockgethostname(syssockgethostname_struct *p) { APP_NULL_CHECK; p->SysSockGetHostName = SysSockGetHostName(p->pszHostName, p->iNameLength); }
void syssockgethostbyname(syssockgethostbyname_struct *p) { APP_NULL_CHECK; p->SysSockGetHostByName = SysSockGetHostByName(p->pszHostName, p->pHost); }
void syssockinetntoa(syssockinetntoa_struct *p) { APP_NULL_CHECK; p->SysSockInetNtoa = SysSockInetNtoa(p->pulAddress, p->pszAddress, p->iAddressSize); }
void syssockinetaddr(syssockinetaddr_struct *p) { APP_NULL_CHECK; p->SysSockInetAddr = SysSockInetAddr(p->pszAddress, p->pulAddress); }
void syssockhtons(syssockhtons_struct *p) { APP_NULL_CHECK; p->SysSockHtons = SysSockHtons(p->usHost); }
void syssockhtonl(syssockhtonl_struct *p) { APP_NULL_CHECK; p->SysSockHtonl = SysSockHtonl(p->ulHost); }
void syssockntohs(syssockntohs_struct *p) { APP_NULL_CHECK; p->SysSockNtohs = SysSockNtohs(p->usNet); }
void syssockntohl(syssockntohl_struct *p) { APP_NULL_CHECK; p->SysSockNtohl = SysSockNtohl(p->ulNet); }
// The comparison with 0 reduces the answer to 0 or 1 before the cast. A bare cast to a narrow type
// could lose a set bit: 0x100 cut to 8 bits is 0.
void syssockfdisset(syssockfdisset_struct *p) { APP_NULL_CHECK; p->SysSockFdIsset = (RTS_BOOL)(SysSockFdIsset(p->hSocket, p->pfs) != 0); }
void syssockfdinit(syssockfdinit_struct *p) { APP_NULL_CHECK; p->SysSockFdInit = SysSockFdInit(p->hSocket, p->pfs); }
// The C function's outcome is not used, so the application gets ERR_OK whenever the record itself
// is not null.
void syssockfdzero(syssockfdzero_struct *p) { APP_NULL_CHECK; SysSockFdZero(p->pfs); p->SysSockFdZero = ERR_OK; }
void syssockgetoshandle(syssockgetoshandle_struct *p) { APP_NULL_CHECK; p->SysSockGetOSHandle = SysSockGetOSHandle(p->hSocket); }
void syssockcreateudp(syssockcreateudp_struct *p) { APP_NULL_CHECK; p->SysSockCreateUdp = SysSockCreateUdp(p->iUnused, p->iPort, p->pResult); }
void syssockcloseudp(syssockcloseudp_struct *p) { APP_NULL_CHECK; p->SysSockCloseUdp = SysSockCloseUdp(p->hSocket); }
void syssocksendtoudp(syssocksendtoudp_struct *p) { APP_NULL_CHECK; p->SysSockSendToUdp = SysSockSendToUdp(p->hSocket, p->iPort, p->pszDestAddress, p->pbyData, p->iDataSize, p->pResult); }
// Hands the caller's record straight to SysSockRecvFromUdp, unlike syssockrecvfromudp below, which
// goes through a copy because its record is laid out differently.
void syssockrecvfromudp2(syssockrecvfromudp2_struct *p) { APP_NULL_CHECK; p->SysSockRecvFromUdp2 = SysSockRecvFromUdp(p->hSocket, p->pbyData, p->iDataSize, p->pRecvInfo, p->pResult); }
void syssockgetrecvsizeudp(syssockgetrecvsizeudp_struct *p) { APP_NULL_CHECK; p->SysSockGetRecvSizeUdp = SysSockGetRecvSizeUdp(p->hSocket, p->iTimeoutMs, p->pResult); }
void syssockping(syssockping_struct *p) { APP_NULL_CHECK; p->SysSockPing = SysSockPing(p->pszHost, p->ulTimeoutMs, p->piReplyTimeMs); }
void syssocksetipaddress(syssocksetipaddress_struct *p) { APP_NULL_CHECK; p->SysSockSetIPAddress = SysSockSetIPAddress(p->pszCard, p->pszIPAddress); }
void syssocksetsubnetmask(syssocksetsubnetmask_struct *p) { APP_NULL_CHECK; p->SysSockSetSubnetMask = SysSockSetSubnetMask(p->pszIPAddress, p->pszSubnetMask); }
void syssockgetsubnetmask(syssockgetsubnetmask_struct *p) { APP_NULL_CHECK; p->SysSockGetSubnetMask = SysSockGetSubnetMask(p->pszIPAddress, p->pszSubnetMask, p->iMaxSubnetMask); }
void syssocksetipaddressandnetmask(syssocksetipaddressandnetmask_struct *p) { APP_NULL_CHECK; p->SysSockSetIpAddressAndNetMask = SysSockSetIpAddressAndNetMask(p->pwszAdapterName, p->pulIpAddress, p->pulSubnetMask); }
void syssocksetdefaultgateway(syssocksetdefaultgateway_struct *p) { APP_NULL_CHECK; p->SysSockSetDefaultGateway = SysSockSetDefaultGateway(p->pwszAdapterName, p->pulGateway); }

void syssockrecvfromudp(syssockrecvfromudp_struct *p)
{
    APP_NULL_CHECK;
    /* The caller's record has no port: receive into a full record and copy the common part back. */
    UDP_RECV_INFO full = {};
    // A null pRecvInfo is passed on as null, so a caller that does not want the sender's data gets
    // none. Otherwise the zeroed local record means that a receive which writes nothing hands back
    // zeros and not stack content.
    p->SysSockRecvFromUdp = SysSockRecvFromUdp(p->hSocket, p->pbyData, p->iDataSize, p->pRecvInfo ? &full : nullptr, p->pResult);
    if (p->pRecvInfo != nullptr) {
        p->pRecvInfo->ulAddress = full.ulAddress;
        memcpy(p->pRecvInfo->szAddress, full.szAddress, sizeof(full.szAddress));
        p->pRecvInfo->szAddress[sizeof(p->pRecvInfo->szAddress) - 1] = 0;
        p->pRecvInfo->size = full.size;
    }
}

void syssockgetfirstadapterinfo(syssockgetfirstadapterinfo_struct *p)
{
    APP_NULL_CHECK;
    // On false the result fields are already set. The handle field is passed by address because
    // the first and the next function name it differently, which lets both share the two
    // templates.
    if (!AppAdapterPrepare(p, &p->SysSockGetFirstAdapterInfo))
        return;
    RTS_RESULT r;
    ADAPTER_INFO *pSrc = SysSockGetFirstAdapterInfo(&r);
    AppAdapter(p, pSrc, r, &p->SysSockGetFirstAdapterInfo);
}

void syssockgetnextadapterinfo(syssockgetnextadapterinfo_struct *p)
{
    APP_NULL_CHECK;
    if (!AppAdapterPrepare(p, &p->SysSockGetNextAdapterInfo))
        return;
    RTS_RESULT r;
    // hPrevAdapter is the handle from the previous call. Null or a value that is not in the list
    // leads to ERR_PARAMETER and an invalid handle, just as the end of the list leads to
    // ERR_END_OF_OBJECT, so an application must read the result to tell them apart.
    ADAPTER_INFO *pSrc = SysSockGetNextAdapterInfo((ADAPTER_INFO *)p->hPrevAdapter, &r);
    AppAdapter(p, pSrc, r, &p->SysSockGetNextAdapterInfo);
}

/* ---- on ISysSocket interfaces ---- */

void syssock2create(syssock2create_struct *p)
{
    APP_NULL_CHECK;
    SOCKET_DESCRIPTION *d = p->pDescription;
    if (d == nullptr || p->pResult == nullptr)
        return;
    CLASSID cid;
    SOCKET_CREATE_PARAMS params = {};
    params.iKind = d->iKind;
    // The kind selects both the class to create and the union member that is valid in the
    // description, so just that member is copied. The two TLS kinds share one class and differ for
    // it by params.iKind.
    if (d->iKind == SOCKET_KIND_PLAIN) {
        cid = CLASSID_CSysSocket;
        params.u.plain.iAddressFamily = d->u.plain.iAddressFamily;
        params.u.plain.iType = d->u.plain.iType;
        params.u.plain.iProtocol = d->u.plain.iProtocol;
    } else if (d->iKind == SOCKET_KIND_TLS || d->iKind == SOCKET_KIND_TLS_ON_DEMAND) {
        cid = CLASSID_CCmpOpenSSL;
        params.u.hTlsContext = d->u.hTlsContext;
    } else {
        return; /* the record stays as it was */
    }
    // Set before the first step that can fail, so every return below leaves a value that
    // InstanceOf recognises as unusable.
    p->SysSock2Create = (ISysSocket *)RTS_INVALID_HANDLE;
    SYSSOCK_INSTANCE_HEAD *pInst = nullptr;
    ISysSocket *pItf = NewSocketItf(cid, &pInst);
    if (pItf == nullptr)
        return;
    // Creating a socket takes two stages: the instance with its interface exists already, and this
    // call makes the socket object within it. The object handle is kept in the head, because the
    // forwarding functions read it from there for each call.
    RTS_HANDLE h = pItf->ISysSockCreate(pInst, cid, &params, p->pResult);
    pInst->hObject = h;
    // The instance without a socket is deleted again, and the application keeps the invalid
    // interface set above. The reason is in pResult, which the create call was given.
    if (h == RTS_INVALID_HANDLE) {
        DeleteInstance(cid, pInst);
        return;
    }
    p->SysSock2Create = pItf;
}


void syssock2accept(syssock2accept_struct *p)
{
    APP_NULL_CHECK;
    p->SysSock2Accept = (ISysSocket *)RTS_INVALID_HANDLE;
    SYSSOCK_INSTANCE_HEAD *pListen = InstanceOf(p->pISocket);
    if (pListen == nullptr || p->pISocket->ISysSockGetClassId == nullptr) {
        if (p->pResult)
            *p->pResult = ERR_PARAMETER;
        return;
    }
    RTS_RESULT r = ERR_OK;
    CLASSID cid = 0;
    /* The interface comes from application code: a crash while asking it for its class ends here. */
    auto query = [&] { cid = p->pISocket->ISysSockGetClassId(pListen->hObject, &r); };
    // The two locals are captured by reference and preset, so they are defined even if the call
    // breaks off. The protection covers this query alone; the calls further down run without it.
    if (SysExceptProtect(query) != 0) {
        if (p->pResult)
            *p->pResult = ERR_INVALID_HANDLE;
        return;
    }
    // A class of 0 counts as no answer, even when r still has its preset ERR_OK. It must not reach
    // NewSocketItf, which would try to create an instance of it.
    if (r != ERR_OK || cid == 0) {
        if (p->pResult)
            *p->pResult = r != ERR_OK ? r : ERR_INVALID_HANDLE;
        return;
    }
    SYSSOCK_INSTANCE_HEAD *pInst = nullptr;
    // The accepted connection gets an instance of the listening socket's class, so a connection
    // accepted on a TLS listener is a TLS socket too.
    ISysSocket *pItf = NewSocketItf(cid, &pInst);
    if (pItf == nullptr)
        return;
    // Called on the new interface, with the listening one as an argument along with its object
    // handle. As in syssock2create, the returned handle is stored in the new instance, and the
    // instance is deleted if the handle is invalid.
    RTS_HANDLE h = pItf->ISysSockAccept(p->pISocket, cid, pListen->hObject, p->pSockAddr, p->piSockAddrSize, p->pResult);
    pInst->hObject = h;
    if (h == RTS_INVALID_HANDLE) {
        DeleteInstance(cid, pInst);
        return;
    }
    p->SysSock2Accept = pItf;
}

void syssock2close(syssock2close_struct *p)
{
    APP_NULL_CHECK;
    SYSSOCK_INSTANCE_HEAD *pInst = InstanceOf(p->pISocket);
    if (pInst == nullptr) {
        p->SysSock2Close = ERR_PARAMETER;
        return;
    }
    // The socket has to be closed first, since the interface used for it belongs to the instance
    // that is deleted afterwards. When closing fails, the instance stays, so the interface remains
    // usable and the call can be repeated. After success the application must drop its interface
    // pointer.
    if (p->pISocket->ISysSockClose(pInst->hObject) != ERR_OK) {
        p->SysSock2Close = ERR_FAILED;
        return;
    }
    p->SysSock2Close = DeleteInstance(pInst->ClassId, pInst);
}

// Generates a whole function from its name, the result field and the slot call. The text of the
// call is pasted in and refers to the locals p and h, so these names must not change. The record
// type follows from the function name: syssock2bind takes a syssock2bind_struct.
#define SYSSOCK2_FORWARD(fn, field, call)          \
    void fn(fn##_struct *p)                        \
    {                                              \
        APP_NULL_CHECK;                            \
        SYSSOCK_INSTANCE_HEAD *pInst = InstanceOf(p->pISocket); \
        if (pInst == nullptr) {                    \
            p->field = ERR_PARAMETER;              \
            return;                                \
        }                                          \
        RTS_HANDLE h = pInst->hObject;             \
        p->field = p->pISocket->call;              \
    }

// In this group the result field is a status, so an unusable interface is answered with
// ERR_PARAMETER. The receive and send group further down returns a byte count instead and answers
// 0 in that case, without writing to pResult.
SYSSOCK2_FORWARD(syssock2bind, SysSock2Bind, ISysSockBind(h, p->pSockAddr, p->iSockAddrSize))
SYSSOCK2_FORWARD(syssock2connect, SysSock2Connect, ISysSockConnect(h, p->pSockAddr, p->iSockAddrSize))
SYSSOCK2_FORWARD(syssock2listen, SysSock2Listen, ISysSockListen(h, p->iMaxConnections))
SYSSOCK2_FORWARD(syssock2shutdown, SysSock2Shutdown, ISysSockShutdown(h, p->iHow))
SYSSOCK2_FORWARD(syssock2ioctl, SysSock2Ioctl, ISysSockIoctl(h, p->iCommand, p->piParameter))
SYSSOCK2_FORWARD(syssock2setoption, SysSock2SetOption, ISysSockSetOption(h, p->iLevel, p->iOption, p->pcOptionValue, p->iOptionLen))
SYSSOCK2_FORWARD(syssock2getoption, SysSock2GetOption, ISysSockGetOption(h, p->iLevel, p->iOption, p->pcOptionValue, p->piOptionLen))
SYSSOCK2_FORWARD(syssock2getsockname, SysSock2GetSockName, ISysSockGetSockName(h, p->pSockAddr, p->piSockAddrSize))
SYSSOCK2_FORWARD(syssock2getpeername, SysSock2GetPeerName, ISysSockGetPeerName(h, p->pSockAddr, p->piSockAddrSize))
SYSSOCK2_FORWARD(syssock2fdinit, SysSock2FdInit, ISysSockFdInit(h, p->pfs))
SYSSOCK2_FORWARD(syssock2select, SysSock2Select, ISysSockSelect(h, p->iHighestSocketDesc, p->pfdRead, p->pfdWrite, p->pfdExcept, p->ptvTimeout, p->pnReady))

#define SYSSOCK2_TRANSFER(fn, field, call)         \
    void fn(fn##_struct *p)                        \
    {                                              \
        APP_NULL_CHECK;                            \
        SYSSOCK_INSTANCE_HEAD *pInst = InstanceOf(p->pISocket); \
        if (pInst == nullptr) {                    \
            p->field = 0;                          \
            return;                                \
        }                                          \
        RTS_HANDLE h = pInst->hObject;             \
        p->field = p->pISocket->call;              \
    }

SYSSOCK2_TRANSFER(syssock2recv, SysSock2Recv, ISysSockRecv(h, p->pbyBuffer, p->iBufferSize, p->iFlags, p->pResult))
SYSSOCK2_TRANSFER(syssock2recvfrom, SysSock2RecvFrom, ISysSockRecvFrom(h, p->pbyBuffer, p->iBufferSize, p->iFlags, p->pSockAddr, p->iSockAddrSize, p->pResult))
SYSSOCK2_TRANSFER(syssock2recvmsg, SysSock2RecvMsg, ISysSockRecvMsg(h, p->pMsg, p->iFlags, p->pResult))
SYSSOCK2_TRANSFER(syssock2send, SysSock2Send, ISysSockSend(h, p->pbyBuffer, p->iBufferSize, p->iFlags, p->pResult))
SYSSOCK2_TRANSFER(syssock2sendto, SysSock2SendTo, ISysSockSendTo(h, p->pbyBuffer, p->iBufferSize, p->iFlags, p->pSockAddr, p->iSockAddrSize, p->pResult))

void syssock2fdisset(syssock2fdisset_struct *p)
{
    APP_NULL_CHECK;
    SYSSOCK_INSTANCE_HEAD *pInst = InstanceOf(p->pISocket);
    // Written out by hand because the answer is a boolean: an unusable interface counts as not
    // set, and the slot's value is reduced to 0 or 1 before the cast, as in syssockfdisset.
    p->SysSock2FdIsset = pInst ? (RTS_BOOL)(p->pISocket->ISysSockFdIsset(pInst->hObject, p->pfs) != 0) : 0;
}

} // extern "C"
