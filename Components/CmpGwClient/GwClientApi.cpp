// The exported GWClient* functions: argument checks, the Begin and End pairs around the requests,
// their synchronous forms, the adjusting of resolve time-outs, request status and enumeration.
#include "GwClientInternal.h"
#include "CMUtils.h"

#include <string.h>

#include <utility>

namespace {

/* Runs one exported operation; exceptions of the request machinery end here. */
template <typename F>
RTS_RESULT Guarded(F f)
{
    // The callers are C functions, so no exception may get past this point. Objects created inside
    // f, such as its lock guard, are destroyed before a handler here runs, so the logging below
    // happens outside that guard.
    try {
        return f();
    } catch (const cMemoryException &) {
        return ERR_NOBUFFER;
    } catch (const cParameterException &) {
        return ERR_PARAMETER;
    } catch (const cResultException &e) {
        // Passes on a code chosen where the problem was found, such as ERR_GW_ARGUMENT_2_0 thrown
        // while a request is being made.
        return e.m_result;
    } catch (...) {
        GWCLIENT_LOG(LOG_EXCEPTION, ERR_EXCEPTION, "UNHANDLED EXCEPTION: %s(%d)\n", __FILE__, __LINE__);
        return ERR_FAILED;
    }
}

// The lock handle doubles as the mark of initialisation; the CH_INIT2 hook creates it.
bool Initialised() { return g_gwc.hLock != RTS_INVALID_HANDLE; }

/* The common Begin: under the lock, the gateway's connection (456), then make(connection) creates
   the request (checks by version and constructor), which is registered; 10 pending. */
template <typename Make>
RTS_RESULT BeginRequest(RTS_HANDLE hGateway, GW_ASYNC_RESULT *pAsyncRes, Make make)
{
    // Has to come before the guard, which needs an existing lock.
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    return Guarded([&]() -> RTS_RESULT {
        // Held from the lookup to the registration, so that a disconnect in another thread, which
        // takes the same lock, cannot remove pConn in between.
        GwLockGuard guard;
        // An unknown handle leaves by exception, so make can use the pointer without a null check.
        GW_CLIENT_CONNECTION *pConn = GwConnectionOrThrow(hGateway);
        cRequest *pReq = make(pConn);
        // Until the registration succeeds, the request belongs to this function, which destroys it
        // on failure. Afterwards it stays registered until an End function removes and destroys
        // it.
        try {
            GwRegisterRequest(pReq, pAsyncRes);
        } catch (...) {
            GwDestroyRequest(pReq);
            throw;
        }
        // The success result of a Begin: the request is registered, and an End call has to follow
        // to collect it. The synchronous forms go on to their End for this value and return other
        // codes as they are.
        return ERR_PENDING;
    });
}

/* Makes a request; memory shortage becomes cMemoryException. */
template <typename T, typename... A>
T *Make(A &&...args)
{
    // The nothrow form turns a failed allocation into a null pointer. Exceptions thrown by the
    // constructor of T still pass through unchanged.
    T *p = new (std::nothrow) T(std::forward<A>(args)...);
    if (p == nullptr)
        throw cMemoryException();
    return p;
}

/* The common End: the request of the type, its result; the request is collected. */
template <typename Out>
RTS_RESULT EndRequest(GW_ASYNC_RESULT *pAsyncRes, RTS_I32 type, Out out)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    GwLockGuard guard;
    RTS_RESULT r = ERR_OK;
    // A null result means there is nothing to collect, and r then holds the reason. Otherwise the
    // request has finished and is now this function's to remove.
    cRequest *pReq = GwWaitForEnd(pAsyncRes, type, &r);
    if (pReq == nullptr)
        return r;
    r = pReq->m_result;
    // Runs for a successful request alone, so the caller's output variables keep their old
    // contents after a failure. It must run before the request is destroyed, since it reads the
    // results from it.
    if (r == ERR_OK)
        out(pReq);
    // Removed first, so that the request cannot be found by its id once it has been destroyed.
    GwRemoveRequest(pReq);
    GwDestroyRequest(pReq);
    return r;
}

RTS_RESULT EndResolve(GW_ASYNC_RESULT *pAsyncRes, RTS_I32 type)
{
    // Nodes reach the application through the callback given to Begin, so there is nothing to copy
    // and the result code is the whole outcome.
    return EndRequest(pAsyncRes, type, [](cRequest *) {});
}

// Changes the time-out of a running resolve by sending a second, separate request that names the
// first one by its id.
RTS_RESULT Adjust(RTS_I32 type, RTS_UI32 dwTimeoutMs, GW_ASYNC_RESULT *pAsyncRes)
{
    if (pAsyncRes == nullptr)
        return ERR_PARAMETER;
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    return Guarded([&]() -> RTS_RESULT {
        GwLockGuard guard;
        cRequest *pRun = GwFindRequest(pAsyncRes->ulRequestId);
        // The type check keeps the exported variants apart: adjusting a resolve by name with the
        // id of a resolve of all nodes gives ERR_GW_NOT_FOUND. So does a resolve that is already
        // done but not yet collected.
        if (pRun == nullptr || pRun->m_type != type || pRun->m_bDone)
            return ERR_GW_NOT_FOUND;
        // The connection comes from the running request, which is why the Adjust functions take no
        // gateway handle.
        GW_CLIENT_CONNECTION *pConn = GwConnectionOrThrow(pRun->m_hGateway);
        if (!GwIsV2(pConn))
            return ERR_GW_NEEDS_2_0;
        cRequest *pAdj = Make<cNSAdjustResolveTimeoutReq>(pRun->m_hGateway, pRun->m_async.ulRequestId, dwTimeoutMs);
        try {
            // Registered without an async result, because no caller will collect it with an End
            // call. The ERR_OK below therefore means that the adjustment was queued, not that the
            // gateway has applied it.
            GwRegisterRequest(pAdj, nullptr);
        } catch (...) {
            GwDestroyRequest(pAdj);
            throw;
        }
        return ERR_OK;
    });
}

GwNodeCallbacks Callbacks(void *pUser, PFGWNODECALLBACK pf1, PFGWNODECALLBACK2 pf2, PFGWNODECALLBACK3 pf3)
{
    // The exported functions fill one of the three slots and pass null for the other two. If the
    // application's own callback is null, all three stay empty, and the resolve functions refuse
    // that through Any().
    GwNodeCallbacks cb;
    cb.pUser = pUser;
    cb.pf1 = pf1;
    cb.pf2 = pf2;
    cb.pf3 = pf3;
    return cb;
}

RTS_RESULT ResolveAll(RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs, const GwNodeCallbacks &cb, GW_ASYNC_RESULT *pAsyncRes)
{
    // Checked before BeginRequest, so wrong arguments give ERR_PARAMETER even when the gateway
    // handle is unknown too.
    if (pAsyncRes == nullptr || !cb.Any())
        return ERR_PARAMETER;
    return BeginRequest(hGateway, pAsyncRes, [&](GW_CLIENT_CONNECTION *pConn) -> cRequest * {
        const bool bOld = !GwIsV2(pConn);
        // An old gateway is refused a time-out instead of having it silently dropped: 5000 gives
        // ERR_GW_ARGUMENT_2_0, while 0 goes on with bOld set. The exported forms without a
        // time-out argument pass 0 and so work with both kinds.
        if (bOld && dwTimeoutMs != 0)
            throw cResultException(ERR_GW_ARGUMENT_2_0);
        return Make<cNSResolveAllReq>(hGateway, pAsyncRes, cb, bOld, dwTimeoutMs);
    });
}

RTS_RESULT ResolveName(const RTS_WCHAR *pwszName, RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs, RTS_UI8 byFlags,
                       const GwNodeCallbacks &cb, GW_ASYNC_RESULT *pAsyncRes)
{
    // The null test has to stand before the length test, which would otherwise read through a null
    // pointer.
    if (pAsyncRes == nullptr || !cb.Any() || pwszName == nullptr || CMUtlwstrlen(pwszName) > GWCLIENT_MAX_NAME_CHARS)
        return ERR_PARAMETER;
    return BeginRequest(hGateway, pAsyncRes, [&](GW_CLIENT_CONNECTION *pConn) -> cRequest * {
        const bool bOld = !GwIsV2(pConn);
        // Flags other than 0 are refused here as well as a time-out, so the older exported form
        // passes 0 for both.
        if (bOld && (dwTimeoutMs != 0 || byFlags != 0))
            throw cResultException(ERR_GW_ARGUMENT_2_0);
        return Make<cNSResolveNameReq>(hGateway, pAsyncRes, cb, bOld, pwszName, dwTimeoutMs, byFlags);
    });
}

RTS_RESULT ResolveBlkDrv(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, const RTS_UI8 *pAddress, RTS_HANDLE hGateway,
                         RTS_UI32 dwTimeoutMs, const GwNodeCallbacks &cb, GW_ASYNC_RESULT *pAsyncRes)
{
    // The length is in bits, and an address of 0 bits needs no pointer.
    if (pAsyncRes == nullptr || !cb.Any() || byBits > GW_MAX_BLKDRV_ADDRESS_BITS || (byBits > 0 && pAddress == nullptr))
        return ERR_PARAMETER;
    return BeginRequest(hGateway, pAsyncRes, [&](GW_CLIENT_CONNECTION *pConn) -> cRequest * {
        const bool bOld = !GwIsV2(pConn);
        // Unlike in the resolve by name, byFlags is accepted for an old gateway too and is passed
        // to the request.
        if (bOld && dwTimeoutMs != 0)
            throw cResultException(ERR_GW_ARGUMENT_2_0);
        return Make<cNSResolveBlkDrvAddrReq>(hGateway, pAsyncRes, cb, bOld, byType, byFlags, byBits, pAddress, dwTimeoutMs);
    });
}

RTS_RESULT ResolveAddr(RTS_UI8 nWords, const RTS_UI16 *pAddress, RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs,
                       const GwNodeCallbacks &cb, GW_ASYNC_RESULT *pAsyncRes)
{
    // The pointer is needed once there is at least one word, so nWords 0 with a null address is
    // valid.
    if (pAsyncRes == nullptr || !cb.Any() || nWords > GW_MAX_ADDRESS_WORDS || (nWords > 0 && pAddress == nullptr))
        return ERR_PARAMETER;
    return BeginRequest(hGateway, pAsyncRes, [&](GW_CLIENT_CONNECTION *pConn) -> cRequest * {
        const bool bOld = !GwIsV2(pConn);
        if (bOld && dwTimeoutMs != 0)
            throw cResultException(ERR_GW_ARGUMENT_2_0);
        return Make<cNSResolveAddrReq>(hGateway, pAsyncRes, cb, bOld, nWords, pAddress, dwTimeoutMs);
    });
}

// Separate from EndRequest because a reply that does not fit may have to stay available.
// bKeepWhenShort decides this: true for the exported End function, false for the synchronous form.
RTS_RESULT EndSend(GW_ASYNC_RESULT *pAsyncRes, GW_REPLY_BUFFER *pReply, bool bKeepWhenShort)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    GwLockGuard guard;
    RTS_RESULT r = ERR_OK;
    cRequest *pReq = GwWaitForEnd(pAsyncRes, GWREQ_SEND, &r);
    if (pReq == nullptr)
        return r;
    auto *pSend = static_cast<cSendReq *>(pReq);
    r = pReq->m_result;
    if (r == ERR_OK) {
        if (pReply == nullptr)
            return ERR_PARAMETER; /* kept: the call can be repeated with a buffer */
        // Example: a reply of 300 bytes and a buffer of 100 set dwSize to 300 and give
        // ERR_BUFFERSIZE. With bKeepWhenShort the request stays registered, and a second End call
        // with 300 bytes of room gets the reply.
        if (pSend->m_dwReplySize > pReply->dwSize || (pSend->m_dwReplySize > 0 && pReply->pData == nullptr)) {
            pReply->dwSize = pSend->m_dwReplySize;
            if (bKeepWhenShort)
                return ERR_BUFFERSIZE;
            // In the synchronous form the async result is a local variable of the caller, so
            // nobody could ask again. The request is collected and its reply dropped, while dwSize
            // still tells the size that was needed.
            r = ERR_BUFFERSIZE;
        } else {
            // An empty reply may come with a null pData, which must not be handed to memcpy.
            if (pSend->m_dwReplySize > 0)
                memcpy(pReply->pData, pSend->m_pReply, pSend->m_dwReplySize);
            // Reports the real length, which can be smaller than the room the caller offered.
            pReply->dwSize = pSend->m_dwReplySize;
        }
    }
    GwRemoveRequest(pReq);
    GwDestroyRequest(pReq);
    return r;
}

/* bCallerWaits: the synchronous form, whose End follows at once. */
RTS_RESULT BeginSend(RTS_HANDLE hGateway, RTS_HANDLE hChannel, RTS_UI8 *pRequest, RTS_UI32 dwSize, GW_ASYNC_RESULT *pAsyncRes,
                     bool bCallerWaits)
{
    // The largest accepted request is 8 bytes below GW_MAX_REQUEST_DATA_SIZE. An empty request is
    // allowed and may have a null pointer.
    if ((dwSize > 0 && pRequest == nullptr) || dwSize > GW_MAX_REQUEST_DATA_SIZE - 8u)
        return ERR_PARAMETER;
    // A channel handle is no pointer to an object but the 32-bit channel number in pointer form.
    // GWClientEndOpenChannel makes the opposite conversion.
    const auto dwChannel = static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(hChannel));
    return BeginRequest(hGateway, pAsyncRes, [&](GW_CLIENT_CONNECTION *) -> cRequest * {
        cSendReq *p = Make<cSendReq>(hGateway, pAsyncRes, dwChannel, pRequest, dwSize);
        // Set while the request is being made, so the mark is already in place when BeginRequest
        // registers it.
        p->m_bCallerWaits = bCallerWaits;
        return p;
    });
}

} // namespace

extern "C" {

RTS_RESULT GWClientRegisterCommDrv(GW_CLIENT_COMM_DRIVER *pDriver, GW_CLIENT_COMM_DRIVER_INFO *pInfo, RTS_HANDLE *phDriver)
{
    try {
        return GwRegisterDriver(pDriver, pInfo, phDriver);
    } catch (...) {
        GWCLIENT_LOG(LOG_EXCEPTION, ERR_EXCEPTION, "*EXCEPTION*: Unexpected exception! %s(%d)\n", __FILE__, __LINE__);
        return ERR_FAILED;
    }
}

RTS_RESULT GWClientConnectionReady(RTS_HANDLE hDriver, RTS_HANDLE hConnHandle, RTS_UI32 dwWhat)
{
    // Answers ERR_OK: a driver that reports early or late has done nothing wrong, there is just
    // nothing to do for it.
    if (!Initialised())
        return ERR_OK;
    // The writable case is finished under the lock: the connection's next piece is sent, or
    // nothing happens if the connection is gone.
    if (dwWhat == GW_READY_WRITABLE) {
        GwLockGuard guard;
        GW_CLIENT_CONNECTION *pConn = GwFindConnectionByDriver(hDriver, hConnHandle);
        if (pConn != nullptr)
            GwSendStep(pConn);
        return ERR_OK;
    }
    // The handle is carried out of the block below, not pConn: once the lock is released, another
    // thread may close the connection and leave the pointer dangling.
    RTS_HANDLE hGateway = nullptr;
    {
        GwLockGuard guard;
        GW_CLIENT_CONNECTION *pConn = GwFindConnectionByDriver(hDriver, hConnHandle);
        if (pConn == nullptr)
            return ERR_OK;
        /* there is something to read (or the driver closes the socket): whoever reads next reads it */
        pConn->bReported = 1;
        hGateway = pConn->hGateway;
    }
    // Called after the guard of the block above has ended, so the read starts without the lock
    // taken here.
    GwReadReported(hGateway);
    return ERR_OK;
}

RTS_RESULT GWClientRegisterCommDrvWait(RTS_HANDLE hDriver, PF_GW_CLIENT_DRV_WAIT_READABLE pfWait, PF_GW_CLIENT_DRV_RELEASE_READS pfRelease)
{
    return GwRegisterDriverWait(hDriver, pfWait, pfRelease);
}

RTS_RESULT GWClientGetInterfaceVersion(RTS_UI16 *pwMajor, RTS_UI16 *pwMinor)
{
    if (pwMajor == nullptr || pwMinor == nullptr)
        return ERR_PARAMETER;
    *pwMajor = GWCLIENT_INTERFACE_VERSION_MAJOR;
    *pwMinor = GWCLIENT_INTERFACE_VERSION_MINOR;
    return ERR_OK;
}

static RTS_RESULT Enumerate(void (*each)(void *ctx, RTS_HANDLE, RTS_GUID *, RTS_WCHAR *, GW_COMM_DRIVER_PARAMETER_LIST *, RTS_I32,
                                         RTS_UI32),
                            void *ctx)
{
    // The count is read once, so a driver registered by a callback is not visited in this run and
    // the last mark stays with the entry it was meant for.
    const RTS_UI32 n = g_gwc.nDrivers;
    for (RTS_UI32 i = 0; i < n; i++) {
        GwDriverEntry &e = g_gwc.drivers[i];
        GW_COMM_DRIVER_PARAMETER_LIST params = {e.nParameters, e.pParameters};
        // With n = 3 the calls get bLast 0, 0 and 1. params lives for this one pass of the loop,
        // so the pointer to it is good during the call alone.
        each(ctx, e.hDriver, &e.guid, e.pwszName, &params, i + 1 == n ? 1 : 0, e.dwAttributes);
    }
    return ERR_OK;
}

RTS_RESULT GWClientEnumCommDrivers(PFGWENUMCALLBACK pfCallback)
{
    if (pfCallback == nullptr)
        return ERR_PARAMETER;
    return Enumerate(
        [](void *ctx, RTS_HANDLE h, RTS_GUID *g, RTS_WCHAR *n, GW_COMM_DRIVER_PARAMETER_LIST *p, RTS_I32 last, RTS_UI32 a) {
            // The callback travels as the context pointer and is turned back into its exact type
            // before the call; this form has no user pointer to carry.
            reinterpret_cast<PFGWENUMCALLBACK>(ctx)(h, g, n, p, last, a);
        },
        reinterpret_cast<void *>(pfCallback));
}

RTS_RESULT GWClientEnumCommDrivers2(PFGWENUMCALLBACK2 pfCallback, void *pUser)
{
    if (pfCallback == nullptr)
        return ERR_PARAMETER;
    // A local variable is enough here, because Enumerate makes its calls before it returns.
    struct Ctx {
        PFGWENUMCALLBACK2 pf;
        void *pUser;
    } ctx = {pfCallback, pUser};
    return Enumerate(
        [](void *c, RTS_HANDLE h, RTS_GUID *g, RTS_WCHAR *n, GW_COMM_DRIVER_PARAMETER_LIST *p, RTS_I32 last, RTS_UI32 a) {
            auto *x = static_cast<Ctx *>(c);
            x->pf(x->pUser, h, g, n, p, last, a);
        },
        &ctx);
}

RTS_RESULT GWClientBeginConnectToGateway(RTS_HANDLE hDriver, RTS_UI32 nParams, GW_PARAMETER_VALUE *pParams,
                                         RTS_HANDLE *phGateway, GW_ASYNC_RESULT *pAsyncRes)
{
    return GWClientBeginConnectToGateway2(hDriver, nParams, pParams, 0, phGateway, pAsyncRes);
}

RTS_RESULT GWClientBeginConnectToGateway2(RTS_HANDLE hDriver, RTS_UI32 nParams, GW_PARAMETER_VALUE *pParams,
                                          RTS_UI32 dwInactivityTimeoutMs, RTS_HANDLE *phGateway, GW_ASYNC_RESULT *pAsyncRes)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    // The synchronous form calls this function again with a local async result and then waits in
    // End. It stands before the guard below, so it does not enter the wait holding that guard. The
    // second call has a non-null pAsyncRes, so it goes no deeper than one level.
    if (pAsyncRes == nullptr) {
        GW_ASYNC_RESULT local = {};
        const RTS_RESULT r = GWClientBeginConnectToGateway2(hDriver, nParams, pParams, dwInactivityTimeoutMs, phGateway, &local);
        return r == ERR_PENDING ? GWClientEndConnectToGateway(&local, phGateway) : r;
    }
    GW_CLIENT_CONNECTION *pConn = nullptr;
    cRequest *pReq = nullptr;
    /* undoes what was made when the connect cannot go on */
    auto undo = [&](RTS_RESULT rConn) {
        // The request is taken out before the connection is closed, so that closing finds no
        // request that is about to be destroyed. Both pointers are cleared, which makes a second
        // call harmless.
        if (pReq != nullptr) {
            GwRemoveRequest(pReq);
            GwDestroyRequest(pReq);
            pReq = nullptr;
        }
        if (pConn != nullptr)
            GwCloseConnection(pConn, rConn, false);
        pConn = nullptr;
    };
    // Unlike in BeginRequest, the guard stands outside the try block, so undo runs under the lock
    // in the catch blocks too.
    GwLockGuard guard;
    try {
        // Comes before the request, which needs the new connection's gateway handle.
        pConn = GwNewConnection(hDriver, dwInactivityTimeoutMs);
        pReq = Make<cConnectToGWReq>(pConn->hGateway, pAsyncRes);
        try {
            GwRegisterRequest(pReq, pAsyncRes);
        } catch (...) {
            // The request was not registered, so it is destroyed directly. Clearing pReq keeps
            // undo in the outer handler from removing and destroying it again.
            GwDestroyRequest(pReq);
            pReq = nullptr;
            throw;
        }
        GwDriverEntry *d = GwFindDriver(hDriver);
        // The exception leads to the handler below, which undoes the request and the connection
        // and returns ERR_PARAMETER.
        if (d == nullptr || d->ops.pfBeginConnect == nullptr)
            throw cParameterException();
        auto *pConnect = static_cast<cConnectToGWReq *>(pReq);
        // Filled before pfBeginConnect, because the driver gets this structure there and may
        // report through it from then on. pUser leads GwConnectCallback back to the request.
        pConnect->m_driverAsync.pUser = pReq;
        pConnect->m_driverAsync.pfCallback = GwConnectCallback;
        GW_PARAMETER_LIST list = {nParams, pParams};
        const RTS_RESULT r = d->ops.pfBeginConnect(&list, &pConn->hConnHandle, &pConnect->m_driverAsync);
        // The driver connected at once, so the handshake starts here and not after a callback. The
        // caller still gets ERR_PENDING, because the connect request is finished only by its End
        // call.
        if (r == ERR_OK) {
            const RTS_RESULT rh = GwStartHandshake(pConn, pReq->m_async.ulRequestId);
            if (rh != ERR_OK) {
                // The driver's connection is open by now and has to be closed first: undo gives up
                // pConn, which holds the driver's handle.
                if (d->ops.pfClose != nullptr)
                    d->ops.pfClose(pConn->hConnHandle);
                undo(rh);
                return rh;
            }
            return ERR_PENDING;
        }
        // The driver goes on connecting by itself, so the request and the connection must stay in
        // place for GwConnectCallback.
        if (r == ERR_PENDING)
            return ERR_PENDING;
        // The driver refused the connect, so there is no open connection to hand to pfClose; the
        // request and connection made here are undone.
        undo(r);
        return r;
    } catch (const cMemoryException &) {
        undo(ERR_FAILED);
        return ERR_NOBUFFER;
    } catch (const cParameterException &) {
        undo(ERR_FAILED);
        return ERR_PARAMETER;
    } catch (...) {
        GWCLIENT_LOG(LOG_EXCEPTION, ERR_EXCEPTION, "UNHANDLED EXCEPTION: %s(%d)\n", __FILE__, __LINE__);
        undo(ERR_FAILED);
        return ERR_FAILED;
    }
}

RTS_RESULT GWClientEndConnectToGateway(GW_ASYNC_RESULT *pAsyncRes, RTS_HANDLE *phGateway)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    GwLockGuard guard;
    RTS_RESULT r = ERR_OK;
    cRequest *pReq = GwWaitForEnd(pAsyncRes, -1, &r);
    if (pReq == nullptr)
        return r;
    GwRemoveRequest(pReq);
    // Result and handle are copied before the request is destroyed, since both are needed below.
    r = pReq->m_result;
    const RTS_HANDLE hGateway = pReq->m_hGateway;
    GwDestroyRequest(pReq);
    if (r != ERR_OK) {
        // A failed connect must not leave its connection behind, as the application receives no
        // handle to disconnect it. It is looked up again by handle because it may already be gone.
        GW_CLIENT_CONNECTION *pConn = GwFindConnection(hGateway);
        if (pConn != nullptr)
            GwCloseConnection(pConn, r, true);
    } else if (phGateway != nullptr) {
        *phGateway = hGateway;
    }
    return r;
}

RTS_RESULT GWClientDisconnectFromGateway(RTS_HANDLE hGateway)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    GwLockGuard guard;
    GW_CLIENT_CONNECTION *pConn = GwFindConnection(hGateway);
    if (pConn == nullptr)
        return ERR_GW_INVALID_HANDLE;
    GwDriverEntry *d = GwFindDriver(pConn->hDriver);
    // While the driver's connect is still running, pfClose is not called and the connection is
    // just given up on this side.
    if (d != nullptr && d->ops.pfClose != nullptr && pConn->state != GWCLIENT_STATE_CONNECTING) {
        const RTS_RESULT r = d->ops.pfClose(pConn->hConnHandle);
        // A close error of the driver is logged and goes no further: the connection is dropped all
        // the same and the caller gets ERR_OK.
        if (r != ERR_OK)
            GWCLIENT_LOG(LOG_ERROR, r, "GWClient::DisconnectFromGateway : (internal) CommDrvClose returned error %d", static_cast<int>(r));
    }
    /* requests that can get no reply any more end with "unknown gateway", not with success */
    GwCloseConnection(pConn, ERR_GW_INVALID_HANDLE, false);
    return ERR_OK;
}

RTS_RESULT GWClientBeginIncrementalResolveAllNodes(RTS_HANDLE hGateway, void *pUser, PFGWNODECALLBACK pfNode, GW_ASYNC_RESULT *pAsyncRes)
{
    // The first two generations pass time-out 0, which old and new gateways both accept.
    return ResolveAll(hGateway, 0, Callbacks(pUser, pfNode, nullptr, nullptr), pAsyncRes);
}

RTS_RESULT GWClientBeginIncrementalResolveAllNodes2(RTS_HANDLE hGateway, void *pUser, PFGWNODECALLBACK2 pfNode, GW_ASYNC_RESULT *pAsyncRes)
{
    return ResolveAll(hGateway, 0, Callbacks(pUser, nullptr, pfNode, nullptr), pAsyncRes);
}

RTS_RESULT GWClientBeginIncrementalResolveAllNodes3(RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs, void *pUser, PFGWNODECALLBACK3 pfNode,
                                                    GW_ASYNC_RESULT *pAsyncRes)
{
    return ResolveAll(hGateway, dwTimeoutMs, Callbacks(pUser, nullptr, nullptr, pfNode), pAsyncRes);
}

RTS_RESULT GWClientAdjustIncrementalResolveAllNodesTimeout(RTS_UI32 dwTimeoutMs, GW_ASYNC_RESULT *pAsyncRes)
{
    // The type lets this function adjust a resolve of all nodes and no other kind of request.
    return Adjust(GWREQ_RESOLVE_ALL, dwTimeoutMs, pAsyncRes);
}

RTS_RESULT GWClientEndIncrementalResolveAllNodes(GW_ASYNC_RESULT *pAsyncRes) { return EndResolve(pAsyncRes, GWREQ_RESOLVE_ALL); }

RTS_RESULT GWClientBeginIncrementalResolveName(RTS_WCHAR *pwszName, RTS_HANDLE hGateway, void *pUser, PFGWNODECALLBACK pfNode,
                                               GW_ASYNC_RESULT *pAsyncRes)
{
    return ResolveName(pwszName, hGateway, 0, 0, Callbacks(pUser, pfNode, nullptr, nullptr), pAsyncRes);
}

RTS_RESULT GWClientBeginIncrementalResolveName3(RTS_WCHAR *pwszName, RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs, RTS_UI8 byFlags,
                                                void *pUser, PFGWNODECALLBACK3 pfNode, GW_ASYNC_RESULT *pAsyncRes)
{
    return ResolveName(pwszName, hGateway, dwTimeoutMs, byFlags, Callbacks(pUser, nullptr, nullptr, pfNode), pAsyncRes);
}

RTS_RESULT GWClientAdjustIncrementalResolveNameTimeout(RTS_UI32 dwTimeoutMs, GW_ASYNC_RESULT *pAsyncRes)
{
    return Adjust(GWREQ_RESOLVE_NAME, dwTimeoutMs, pAsyncRes);
}

RTS_RESULT GWClientEndIncrementalResolveName(GW_ASYNC_RESULT *pAsyncRes) { return EndResolve(pAsyncRes, GWREQ_RESOLVE_NAME); }

RTS_RESULT GWClientBeginResolveBlockDriverAddress(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddrBits, RTS_UI8 *pAddress,
                                                  RTS_HANDLE hGateway, void *pUser, PFGWNODECALLBACK2 pfNode, GW_ASYNC_RESULT *pAsyncRes)
{
    // Block driver and plain address resolves start at the second callback generation; a
    // first-generation form exists for all nodes and for names.
    return ResolveBlkDrv(byBlkDrvType, byFlags, byAddrBits, pAddress, hGateway, 0, Callbacks(pUser, nullptr, pfNode, nullptr), pAsyncRes);
}

RTS_RESULT GWClientBeginResolveBlockDriverAddress3(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddrBits, RTS_UI8 *pAddress,
                                                   RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs, void *pUser, PFGWNODECALLBACK3 pfNode,
                                                   GW_ASYNC_RESULT *pAsyncRes)
{
    return ResolveBlkDrv(byBlkDrvType, byFlags, byAddrBits, pAddress, hGateway, dwTimeoutMs, Callbacks(pUser, nullptr, nullptr, pfNode),
                         pAsyncRes);
}

RTS_RESULT GWClientAdjustResolveBlockDriverAddressTimeout(RTS_UI32 dwTimeoutMs, GW_ASYNC_RESULT *pAsyncRes)
{
    return Adjust(GWREQ_RESOLVE_BLKDRV_ADDR, dwTimeoutMs, pAsyncRes);
}

RTS_RESULT GWClientEndResolveBlockDriverAddress(GW_ASYNC_RESULT *pAsyncRes) { return EndResolve(pAsyncRes, GWREQ_RESOLVE_BLKDRV_ADDR); }

RTS_RESULT GWClientBeginResolveAddress(RTS_UI8 nWords, RTS_UI16 *pAddress, RTS_HANDLE hGateway, void *pUser, PFGWNODECALLBACK2 pfNode,
                                       GW_ASYNC_RESULT *pAsyncRes)
{
    return ResolveAddr(nWords, pAddress, hGateway, 0, Callbacks(pUser, nullptr, pfNode, nullptr), pAsyncRes);
}

RTS_RESULT GWClientBeginResolveAddress3(RTS_UI8 nWords, RTS_UI16 *pAddress, RTS_HANDLE hGateway, RTS_UI32 dwTimeoutMs, void *pUser,
                                        PFGWNODECALLBACK3 pfNode, GW_ASYNC_RESULT *pAsyncRes)
{
    return ResolveAddr(nWords, pAddress, hGateway, dwTimeoutMs, Callbacks(pUser, nullptr, nullptr, pfNode), pAsyncRes);
}

RTS_RESULT GWClientAdjustResolveAddressTimeout(RTS_UI32 dwTimeoutMs, GW_ASYNC_RESULT *pAsyncRes)
{
    return Adjust(GWREQ_RESOLVE_ADDR, dwTimeoutMs, pAsyncRes);
}

RTS_RESULT GWClientEndResolveAddress(GW_ASYNC_RESULT *pAsyncRes) { return EndResolve(pAsyncRes, GWREQ_RESOLVE_ADDR); }

RTS_RESULT GWClientBeginSendRequest(RTS_HANDLE hGateway, RTS_HANDLE hChannel, RTS_UI8 *pRequest, RTS_UI32 dwSize,
                                    GW_REPLY_BUFFER *pReply, GW_ASYNC_RESULT *pAsyncRes)
{
    // The local async result lives until EndSend returns. The true marks the request as one whose
    // caller waits, and the false lets EndSend drop a reply that does not fit.
    if (pAsyncRes == nullptr) {
        GW_ASYNC_RESULT local = {};
        const RTS_RESULT r = BeginSend(hGateway, hChannel, pRequest, dwSize, &local, true);
        return r == ERR_PENDING ? EndSend(&local, pReply, false) : r;
    }
    return BeginSend(hGateway, hChannel, pRequest, dwSize, pAsyncRes, false);
}

RTS_RESULT GWClientEndSendRequest(GW_ASYNC_RESULT *pAsyncRes, GW_REPLY_BUFFER *pReply) { return EndSend(pAsyncRes, pReply, true); }

RTS_RESULT GWClientGetRequestStatus(GW_ASYNC_RESULT *pAsyncRes, RTS_UI16 *pwStatus, RTS_UI8 *pbyScale, RTS_UI32 *pdwDone,
                                    RTS_UI32 *pdwTotal)
{
    // These values are reported when the request is not found: status, scale and progress 0, and
    // 0xFFFFFFFF as the total.
    RTS_UI16 wStatus = 0;
    RTS_UI8 byScale = 0;
    RTS_UI32 dwDone = 0, dwTotal = 0xFFFFFFFFu;
    RTS_RESULT r = ERR_PARAMETER;
    if (Initialised() && pAsyncRes != nullptr) {
        GwLockGuard guard;
        // The fields are copied under the lock because the request may be collected by another
        // thread as soon as the guard ends. The caller's variables are written afterwards from the
        // copies.
        const cRequest *p = GwFindRequest(pAsyncRes->ulRequestId);
        if (p != nullptr) {
            wStatus = p->m_wStatus;
            byScale = p->m_byScale;
            dwDone = p->m_dwDone;
            dwTotal = p->m_dwTotal;
            r = ERR_OK;
        }
    }
    // The outputs are written on failure as well, so a caller sees the defaults above together
    // with ERR_PARAMETER and not its old contents.
    if (pwStatus != nullptr)
        *pwStatus = wStatus;
    if (pbyScale != nullptr)
        *pbyScale = byScale;
    if (pdwDone != nullptr)
        *pdwDone = dwDone;
    if (pdwTotal != nullptr)
        *pdwTotal = dwTotal;
    return r;
}

RTS_RESULT GWClientBeginOpenChannel(RTS_HANDLE hGateway, RTS_UI16 *pAddress, RTS_UI16 nWords, GW_CHANNEL_PARAMETERS *pParams,
                                    RTS_HANDLE *phChannel, RTS_UI32 *pdwCommBufferSize, RTS_UI8 *pbyBigEndian, GW_ASYNC_RESULT *pAsyncRes)
{
    // A plain word address is wrapped as an absolute peer address, so both forms share the checks
    // and the request of the second one.
    PEER_ADDRESS addr = {PEER_ADDRESS_ABSOLUTE, 0, nWords, pAddress};
    return GWClientBeginOpenChannel2(hGateway, &addr, pParams, phChannel, pdwCommBufferSize, pbyBigEndian, pAsyncRes);
}

RTS_RESULT GWClientBeginOpenChannel2(RTS_HANDLE hGateway, PEER_ADDRESS *pAddress, GW_CHANNEL_PARAMETERS *pParams,
                                     RTS_HANDLE *phChannel, RTS_UI32 *pdwCommBufferSize, RTS_UI8 *pbyBigEndian, GW_ASYNC_RESULT *pAsyncRes)
{
    if (pAsyncRes == nullptr) {
        GW_ASYNC_RESULT local = {};
        const RTS_RESULT r = GWClientBeginOpenChannel2(hGateway, pAddress, pParams, phChannel, pdwCommBufferSize, pbyBigEndian, &local);
        return r == ERR_PENDING ? GWClientEndOpenChannel(&local, phChannel, pdwCommBufferSize, pbyBigEndian) : r;
    }
    // Preset so that refused arguments also reach the log line below instead of returning early.
    RTS_RESULT r = ERR_PARAMETER;
    // The null tests stand before the fields are read. An address of 0 words may lack a pointer,
    // and a channel name of 20 characters passes while one of 21 does not.
    if (pAddress != nullptr && pParams != nullptr && pAddress->nCount <= GW_MAX_ADDRESS_WORDS &&
        (pAddress->nCount == 0 || pAddress->pAddress != nullptr) && CMUtlwstrlen(pParams->wszChannelName) <= GWCLIENT_MAX_CHANNEL_NAME_CHARS) {
        r = BeginRequest(hGateway, pAsyncRes, [&](GW_CLIENT_CONNECTION *) -> cRequest * {
            return Make<cOpenChannelReq>(hGateway, pAsyncRes, *pAddress, *pParams);
        });
    }
    GWCLIENT_LOG(LOG_DEBUG, r, "BeginOpenChannel: pAsyncRes->ulRequestId=0x%lx, hGateway=0x%p, nResult=%d",
                 static_cast<unsigned long>(pAsyncRes->ulRequestId), hGateway, static_cast<int>(r));
    return r;
}

RTS_RESULT GWClientEndOpenChannel(GW_ASYNC_RESULT *pAsyncRes, RTS_HANDLE *phChannel, RTS_UI32 *pdwCommBufferSize, RTS_UI8 *pbyBigEndian)
{
    // Stays null when the open fails, so the log line then shows no channel.
    RTS_HANDLE hChannel = nullptr;
    const RTS_RESULT r = EndRequest(pAsyncRes, GWREQ_OPEN_CHANNEL, [&](cRequest *p) {
        auto *pOpen = static_cast<cOpenChannelReq *>(p);
        // Widened to pointer size first and then converted, so the number survives the way into a
        // handle and back in BeginSend.
        hChannel = reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(pOpen->m_dwChannel));
        // Each output is optional; a caller that wants just the channel may pass null for the
        // rest.
        if (phChannel != nullptr)
            *phChannel = hChannel;
        if (pdwCommBufferSize != nullptr)
            *pdwCommBufferSize = pOpen->m_dwCommBufferSize;
        if (pbyBigEndian != nullptr)
            *pbyBigEndian = pOpen->m_byFlags;
    });
    // The id is read with a null test, because this line also runs when EndRequest was given no
    // async result.
    GWCLIENT_LOG(LOG_DEBUG, r, "EndOpenChannel: pAsyncRes->ulRequestId=0x%lx, hChannel=0x%p, nResult=%d",
                 static_cast<unsigned long>(pAsyncRes != nullptr ? pAsyncRes->ulRequestId : 0), hChannel, static_cast<int>(r));
    return r;
}

RTS_RESULT GWClientBeginCloseChannel(RTS_HANDLE hGateway, RTS_HANDLE hChannel, GW_ASYNC_RESULT *pAsyncRes)
{
    if (pAsyncRes == nullptr) {
        GW_ASYNC_RESULT local = {};
        const RTS_RESULT r = GWClientBeginCloseChannel(hGateway, hChannel, &local);
        return r == ERR_PENDING ? GWClientEndCloseChannel(&local) : r;
    }
    // Takes the channel number back out of the handle, as BeginSend does. The number itself is not
    // checked here.
    const auto dwChannel = static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(hChannel));
    const RTS_RESULT r = BeginRequest(hGateway, pAsyncRes, [&](GW_CLIENT_CONNECTION *) -> cRequest * {
        return Make<cCloseChannelReq>(hGateway, pAsyncRes, dwChannel);
    });
    GWCLIENT_LOG(LOG_DEBUG, r, "BeginCloseChannel: pAsyncRes->ulRequestId=0x%lx, hGateway=0x%p, hChannel=0x%p, nResult=%d",
                 static_cast<unsigned long>(pAsyncRes->ulRequestId), hGateway, hChannel, static_cast<int>(r));
    return r;
}

RTS_RESULT GWClientEndCloseChannel(GW_ASYNC_RESULT *pAsyncRes)
{
    // A close has no output besides its result, so the function passed in does nothing; EndRequest
    // still removes and destroys the request.
    const RTS_RESULT r = EndRequest(pAsyncRes, GWREQ_CLOSE_CHANNEL, [](cRequest *) {});
    GWCLIENT_LOG(LOG_DEBUG, r, "EndCloseChannel: pAsyncRes->ulRequestId=0x%lx, nResult=%d",
                 static_cast<unsigned long>(pAsyncRes != nullptr ? pAsyncRes->ulRequestId : 0), static_cast<int>(r));
    return r;
}

} // extern "C"
