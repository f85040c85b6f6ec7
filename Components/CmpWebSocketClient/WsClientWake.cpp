// The wake of a client's wait: a datagram socket on the loopback address connected to itself, which
// WsClientProcess watches besides the connection. Another thread signals it after it queued work
// for the client's owner; the first signal after a wait writes one byte, later ones only see the
// flag until the waiting thread drained the socket.
#include "WsClientInternal.h"
#include "ComponentFrame.h"
#include "SysSocket.h"

#include <atomic>
#include <new>

struct WsWake {
    RTS_HANDLE hSocket = RTS_INVALID_HANDLE;
    std::atomic<RTS_UI32> bSignalled{0};
};

namespace {

constexpr RTS_UI32 kLoopback = 0x7F000001u;

/* A non-blocking datagram socket bound to a free loopback port and connected to itself, so that
   it takes datagrams only from its own address. */
RTS_HANDLE OpenSelfSocket(RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &r);
    if (h == RTS_INVALID_HANDLE) {
        *pResult = r != ERR_OK ? r : ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    SOCKET_ADDRESS sa = {};
    sa.sin_family = SOCKET_AF_INET;
    sa.sin_addr = SysSockHtonl(kLoopback);
    RTS_I32 on = 1;
    RTS_I32 len = sizeof(sa);
    r = SysSockIoctl(h, SOCKET_FIONBIO, &on);
    if (r == ERR_OK)
        r = SysSockBind(h, &sa, sizeof(sa));
    if (r == ERR_OK)
        r = SysSockGetSockName(h, &sa, &len);
    if (r == ERR_OK)
        r = SysSockConnect(h, &sa, sizeof(sa));
    if (r != ERR_OK) {
        SysSockClose(h);
        *pResult = r;
        return RTS_INVALID_HANDLE;
    }
    *pResult = ERR_OK;
    return h;
}

WsWake *WakeFromHandle(RTS_HANDLE hWake)
{
    return RtsHandleValid(hWake) ? static_cast<WsWake *>(hWake) : nullptr;
}

} // namespace

RTS_HANDLE WsWakeSocket(const WsWake *pWake)
{
    return pWake != nullptr ? pWake->hSocket : RTS_INVALID_HANDLE;
}

void WsWakeDrain(WsWake *pWake)
{
    char aby[8];
    for (int i = 0; i < WS_WAKE_DRAIN_MAX; ++i) {
        RTS_RESULT r = ERR_OK;
        if (SysSockRecv(pWake->hSocket, aby, sizeof(aby), 0, &r) <= 0)
            break;
    }
    /* Cleared after the drain: a signal between the two is seen by the owner's work after this
       wait, as it queued its work before signalling. */
    pWake->bSignalled.store(0);
}

extern "C" {

RTS_HANDLE WsClientWakeCreate(RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    auto *p = new (std::nothrow) WsWake();
    if (p == nullptr) {
        r = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    p->hSocket = OpenSelfSocket(&r);
    if (p->hSocket == RTS_INVALID_HANDLE) {
        delete p;
        return RTS_INVALID_HANDLE;
    }
    return p;
}

RTS_RESULT WsClientWakeDelete(RTS_HANDLE hWake)
{
    WsWake *p = WakeFromHandle(hWake);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    SysSockClose(p->hSocket);
    delete p;
    return ERR_OK;
}

RTS_RESULT WsClientWakeSignal(RTS_HANDLE hWake)
{
    WsWake *p = WakeFromHandle(hWake);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    if (p->bSignalled.exchange(1) != 0)
        return ERR_OK; /* a byte is on its way or the waiting thread has not drained yet */
    char c = 'w';
    RTS_RESULT r = ERR_OK;
    /* A full socket already holds a wake-up: that is no failure. */
    if (SysSockSend(p->hSocket, &c, 1, 0, &r) == 1 || r == ERR_SOCK_WOULD_BLOCK)
        return ERR_OK;
    p->bSignalled.store(0);
    return r != ERR_OK ? r : ERR_FAILED;
}

RTS_RESULT WsClientSetWake(RTS_HANDLE hClient, RTS_HANDLE hWake)
{
    WsClient *p = WsClientFromHandle(hClient);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    p->pWake = WakeFromHandle(hWake);
    return ERR_OK;
}

} // extern "C"
