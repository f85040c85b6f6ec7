// The socket interface ISysSocket (id 304) served by class 309: the instance pool, the base functions
// AddRef/Release/QueryInterface, and the slot functions over the plain socket operations.
#include "SysSocketInternal.h"
#include "SysSockLogBackend.h"

#include <atomic>
#include <cstring>

using namespace syssock;

namespace {

/* Static memory the pool starts with; the pool grows by one instance whenever it is empty. */
alignas(8) RTS_UI8 s_poolMemory[2600];
// RTS_INVALID_HANDLE here means that no pool exists; InstancePoolCreate and InstancePoolDelete
// both decide by this value.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
// Raised once per instance created and lowered once per instance deleted, apart from the reference
// count kept inside each instance.
std::atomic<int> s_liveInstances{0};

// Treats the pointer as the instance's head, so the head has to stay the first member of
// SYSSOCK_INSTANCE. The atomic add returns the new count; null gives 0.
RTS_I32 InstAddRef(void *pInstance)
{
    if (pInstance == nullptr)
        return 0;
    SYSSOCK_INSTANCE_HEAD *p = (SYSSOCK_INSTANCE_HEAD *)pInstance;
    return __atomic_add_fetch(&p->iRefCount, 1, __ATOMIC_ACQ_REL);
}

// Only counts down and returns the new value. Reaching 0 frees nothing here: the block goes back
// to the pool in SysSocket__DeleteInstance.
RTS_I32 InstRelease(void *pInstance)
{
    if (pInstance == nullptr)
        return 0;
    SYSSOCK_INSTANCE_HEAD *p = (SYSSOCK_INSTANCE_HEAD *)pInstance;
    return __atomic_sub_fetch(&p->iRefCount, 1, __ATOMIC_ACQ_REL);
}

// Reads the plain part of the parameter union, so any kind other than SOCKET_KIND_PLAIN has to be
// refused first. The class id and the component id are both accepted as the class.
RTS_HANDLE ItfCreate(RTS_HANDLE, CLASSID classId, SOCKET_CREATE_PARAMS *pParams, RTS_RESULT *pResult)
{
    /* A refused create leaves the caller's result as it was; callers judge by the handle. */
    if ((classId != CLASSID_CSysSocket && classId != SYSSOCKET_CMPID) || pParams == nullptr || pParams->iKind != SOCKET_KIND_PLAIN)
        return RTS_INVALID_HANDLE;
    return SysSockCreate(pParams->u.plain.iAddressFamily, pParams->u.plain.iType, pParams->u.plain.iProtocol, pResult);
}

RTS_RESULT ItfClose(RTS_HANDLE hSocket)
{
    if (hSocket == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    return SysSockClose(hSocket);
}

RTS_HANDLE ItfAccept(void *, CLASSID, RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize, RTS_RESULT *pResult)
{
    return SysSockAccept(hSocket, pSockAddr, piSockAddrSize, pResult);
}

RTS_RESULT ItfSelect(RTS_HANDLE, RTS_I32 iHighest, SOCKET_FD_SET *r, SOCKET_FD_SET *w, SOCKET_FD_SET *e, SOCKET_TIMEVAL *t,
                     RTS_I32 *pnReady)
{
    return SysSockSelect(iHighest, r, w, e, t, pnReady);
}

RTS_SSIZE ItfRecvMsg(RTS_HANDLE hSocket, SOCKET_MSG *pMsg, RTS_I32, RTS_RESULT *pResult)
{
    /* The flags are not passed on. */
    return SysSockRecvMsg(hSocket, pMsg, 0, pResult);
}

// Answers from the handle value alone: each valid handle gives the same class id, without asking
// the system whether the socket is open. An invalid handle gives 0.
CLASSID ItfGetClassId(RTS_HANDLE hSocket, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket)) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return 0;
    }
    if (pResult)
        *pResult = ERR_OK;
    return CLASSID_CSysSocket;
}

// Fills the requested function table inside the instance on each call and returns a pointer into
// it, so an interface pointer must not be used once the instance's block is back in the pool. Only
// the ITFID_IBase branch adds a reference; the other two leave the count alone.
void *InstQueryInterface(void *pInstance, ITFID iid, RTS_RESULT *pResult)
{
    SYSSOCK_INSTANCE *p = (SYSSOCK_INSTANCE *)pInstance;
    if (p == nullptr) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return nullptr;
    }
    void *pItf = nullptr;
    switch (iid) {
    case ITFID_IBase:
        p->head.ulReserved = 0;
        p->head.AddRef = InstAddRef;
        p->head.Release = InstRelease;
        p->head.QueryInterface = InstQueryInterface;
        InstAddRef(p);
        pItf = p;
        break;
    case ITFID_ISysSocket: {
        ISysSocket &t = p->itfSocket;
        t.pInstance = p;
        t.ISysSockCreate = ItfCreate;
        t.ISysSockClose = ItfClose;
        t.ISysSockSetOption = SysSockSetOption;
        t.ISysSockGetOption = SysSockGetOption;
        t.ISysSockBind = SysSockBind;
        t.ISysSockListen = SysSockListen;
        t.ISysSockAccept = ItfAccept;
        t.ISysSockConnect = SysSockConnect;
        t.ISysSockSelect = ItfSelect;
        t.ISysSockShutdown = SysSockShutdown;
        t.ISysSockIoctl = SysSockIoctl;
        t.ISysSockFdIsset = SysSockFdIsset;
        t.ISysSockFdInit = SysSockFdInit;
        t.ISysSockRecv = SysSockRecv;
        t.ISysSockRecvMsg = ItfRecvMsg;
        t.ISysSockSend = SysSockSend;
        t.ISysSockRecvFrom = SysSockRecvFrom;
        t.ISysSockSendTo = SysSockSendTo;
        t.ISysSockGetPeerName = SysSockGetPeerName;
        t.ISysSockGetSockName = SysSockGetSockName;
        t.ISysSockGetClassId = ItfGetClassId;
        pItf = &t;
        break;
    }
    // The table is filled as an array of pointers, so the layout of itfLogBackend has to match:
    // instance pointer first, then the three operations.
    case ITFID_ILogBackend_SysSocket:
        SysSockLogFillBackendTable(reinterpret_cast<void **>(&p->itfLogBackend), p);
        pItf = &p->itfLogBackend;
        break;
    default:
        if (pResult)
            *pResult = ERR_NOT_SUPPORTED;
        return nullptr;
    }
    if (pResult)
        *pResult = ERR_OK;
    return pItf;
}

} // namespace

namespace syssock {

// Does nothing when a pool exists, so it can be called before each instance creation. A failed
// attempt leaves s_hPool invalid, and the next call tries again.
RTS_RESULT InstancePoolCreate()
{
    if (s_hPool != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = MemPoolCreateStatic(sizeof(SYSSOCK_INSTANCE), sizeof(s_poolMemory), s_poolMemory, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return r != ERR_OK ? r : ERR_FAILED;
    s_hPool = h;
    return ERR_OK;
}

void InstancePoolDelete()
{
    if (s_hPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s_hPool, SYSSOCKET_COMPONENT_NAME);
    // Resetting the handle lets a later InstancePoolCreate build a new pool over the same static
    // memory.
    s_hPool = RTS_INVALID_HANDLE;
}

} // namespace syssock

extern "C" {

RTS_HANDLE SysSocket__CreateInstance(CLASSID cid, RTS_RESULT *pResult)
{
    if (cid != CLASSID_CSysSocket) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return nullptr;
    }
    /* The pool is made at CH_INIT_SYSTEM2 or by the first instance, whichever comes first. */
    RTS_RESULT r = InstancePoolCreate();
    SYSSOCK_INSTANCE *p = nullptr;
    if (r == ERR_OK)
        p = (SYSSOCK_INSTANCE *)MemPoolGetBlock2(s_hPool, 1, SYSSOCKET_COMPONENT_NAME, &r);
    if (p == nullptr) {
        if (pResult)
            *pResult = r != ERR_OK ? r : ERR_NOMEMORY;
        return nullptr;
    }
    // Clearing the block starts iRefCount at 0; the ITFID_IBase query at the end raises it to 1,
    // the creator's reference.
    memset(p, 0, sizeof(*p));
    MemPoolAddUsedBlock(p);
    p->head.hObject = RTS_INVALID_HANDLE;
    s_liveInstances.fetch_add(1);
    return (RTS_HANDLE)InstQueryInterface(p, ITFID_IBase, pResult);
}

// The block goes back whatever count is left after the release, so no interface pointer taken from
// the instance may still be in use.
RTS_RESULT SysSocket__DeleteInstance(RTS_HANDLE hInstance)
{
    SYSSOCK_INSTANCE *p = (SYSSOCK_INSTANCE *)hInstance;
    if (p == nullptr || hInstance == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    InstRelease(p);
    s_liveInstances.fetch_sub(1);
    MemPoolRemoveUsedBlock(p);
    return MemPoolPutBlock(p);
}

} // extern "C"

namespace syssock {
int LiveInstances() { return s_liveInstances.load(); }
}
