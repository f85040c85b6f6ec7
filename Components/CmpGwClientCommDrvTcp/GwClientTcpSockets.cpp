// Moving bytes on the gateway client's TCP connections and the select thread that reports their
// readiness to the gateway client: send, receive and close, the wait and close requests, and the
// thread woken through the signaling link.
#include "GwClientTcpInternal.h"
#include "SysCpuHandling.h"
#include "SysSocket.h"
#include "SysTask.h"

namespace {

constexpr const char *kThreadName = "GwClientCommDrvTcp";
constexpr RTS_UI32 kThreadPriority = 95;
constexpr RTS_I32 kStopWaitMs = 2000;

// These results mean the socket is finished: Send and Receive then request its close and report
// ERR_CONNECTION_LOST. Other errors become ERR_FAILED and leave the connection in place.
bool ConnectionLost(RTS_RESULT r)
{
    return r == ERR_SOCK_NOT_A_SOCKET || r == ERR_SOCK_NOT_CONNECTED || r == ERR_SOCK_SHUT_DOWN || r == ERR_SOCK_CLOSED;
}

// A task handle alone is not enough: without the sending end, a request could not wake the select.
bool ThreadRuns() { return GwTcpValid(g_tcpc.hThread) && g_tcpcLink.HasSender(); }

/* Adds the sockets of a set (as far as the socket layer's set takes them). */
void FillSet(SOCKET_FD_SET *pSet, const std::vector<RTS_HANDLE> &v)
{
    for (RTS_HANDLE h : v)
        if (SysSockFdInit(h, pSet) != ERR_OK)
            break;
}

/* Reports the ready sockets of a wait set (last to first) and keeps the others. */
std::vector<RTS_HANDLE> Report(const std::vector<RTS_HANDLE> &wait, SOCKET_FD_SET *pReady, RTS_UI32 ulWhat)
{
    // Runs on copies and without the driver lock, so the callback may call Send or Receive, which
    // take it. A reported socket is dropped and is watched again only after a new wait request: of
    // 5, 7, 9 with 7 ready, 7 is reported and 5, 9 are returned in their old order.
    std::vector<RTS_HANDLE> kept;
    for (auto it = wait.rbegin(); it != wait.rend(); ++it) {
        if (SysSockFdIsset(*it, pReady)) {
            if (g_pfTcpcReady != nullptr)
                g_pfTcpcReady(g_tcpc.hDriver, *it, ulWhat);
        } else {
            kept.insert(kept.begin(), *it);
        }
    }
    return kept;
}

RTS_RESULT ThreadBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    // Takes the connection that GwTcpStartThread opens with Connect after resuming this task.
    if (g_tcpcLink.AcceptOwn(&pParam->bExit) == ERR_OK) {
        while (!pParam->bExit) {
            GwTcpLock();
            // Copied under the lock, since the select and the callbacks below run without it.
            const std::vector<RTS_HANDLE> readWait = g_tcpc.readWait.Items();
            const std::vector<RTS_HANDLE> writeWait = g_tcpc.writeWait.Items();
            GwTcpUnlock();
            SOCKET_FD_SET readSet, writeSet;
            SysSockFdZero(&readSet);
            SysSockFdZero(&writeSet);
            // The select gets no timeout, so this socket is what lets a wake end it while the
            // connections are idle.
            SysSockFdInit(g_tcpcLink.ThreadEnd(), &readSet);
            FillSet(&readSet, readWait);
            FillSet(&writeSet, writeWait);
            RTS_I32 nReady = 0;
            if (SysSockSelect(0, &readSet, writeWait.empty() ? nullptr : &writeSet, nullptr, nullptr, &nReady) != ERR_OK) {
                // The pause keeps a select that fails repeatedly from spinning at this thread's
                // priority.
                SysTaskWaitSleep(nullptr, 20);
                continue;
            }
            GwTcpLock();
            // Must be set before the callbacks run. If one reads socket 7 until it would block and
            // asks to wait again, readWait still lists 7; without bBusy, RequestWait would take it
            // as already waiting and drop the request.
            g_tcpc.bBusy = true;
            GwTcpUnlock();
            const std::vector<RTS_HANDLE> keptRead = Report(readWait, &readSet, GW_READY_READABLE);
            const std::vector<RTS_HANDLE> keptWrite = Report(writeWait, &writeSet, GW_READY_WRITABLE);
            // Drained before the merge: requests are queued before their wake is sent, so one
            // whose wake is consumed here is already in the lists merged below.
            if (SysSockFdIsset(g_tcpcLink.ThreadEnd(), &readSet))
                g_tcpcLink.Drain();
            GwTcpLock();
            // Rebuilt from the sockets not reported plus the requests queued meanwhile, so those
            // reported drop out unless asked for again.
            g_tcpc.readWait.Clear();
            g_tcpc.writeWait.Clear();
            for (RTS_HANDLE h : keptRead)
                g_tcpc.readWait.Add(h);
            for (RTS_HANDLE h : keptWrite)
                g_tcpc.writeWait.Add(h);
            for (RTS_HANDLE h : g_tcpc.readAdd.Items())
                g_tcpc.readWait.Add(h);
            for (RTS_HANDLE h : g_tcpc.writeAdd.Items())
                g_tcpc.writeWait.Add(h);
            g_tcpc.readAdd.Clear();
            g_tcpc.writeAdd.Clear();
            // Closes come after the additions, so a socket both added and closed in this round
            // does not stay in a wait set. The check of connected keeps a socket already closed
            // from being closed again.
            for (RTS_HANDLE h : g_tcpc.toClose.Items()) {
                g_tcpc.readWait.Remove(h);
                g_tcpc.writeWait.Remove(h);
                if (g_tcpc.connected.Has(h)) {
                    g_tcpc.connected.Remove(h);
                    SysSockClose(h);
                }
            }
            g_tcpc.toClose.Clear();
            g_tcpc.bBusy = false;
            GwTcpUnlock();
        }
    }
    g_tcpcLink.CloseThreadEnd();
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

RTS_RESULT ThreadException(RTS_HANDLE, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    // Without a context, the three registers are logged as 0.
    CPU_CONTEXT c = pContext != nullptr ? *pContext : CPU_CONTEXT{};
    GWTCP_LOG(LOG_EXCEPTION, ulException, "*EXCEPTION* <task>%s</task> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>", kThreadName,
              static_cast<unsigned>(c.IP), static_cast<unsigned>(c.BP), static_cast<unsigned>(c.SP));
    return ERR_OK;
}

/* A wait request: while the thread is busy the addition is merged before it waits again. */
void RequestWait(RTS_HANDLE hSocket, GwTcpSocketSet &additions, const GwTcpSocketSet &waiting, char cWake)
{
    if (!g_tcpcLink.HasSender())
        return;
    if (g_tcpc.bBusy) {
        additions.Add(hSocket);
        return;
    }
    // The select already watches this socket, so no wake is needed.
    if (waiting.Has(hSocket))
        return;
    additions.Add(hSocket);
    g_tcpcLink.Wake(cWake);
}

} // namespace

// Both requests read bBusy and the sets without locking: the caller must hold the driver lock, as
// Send and Receive do.
void GwTcpRequestReadWait(RTS_HANDLE hSocket) { RequestWait(hSocket, g_tcpc.readAdd, g_tcpc.readWait, SIGNALING_WAKE_READ); }
void GwTcpRequestWriteWait(RTS_HANDLE hSocket) { RequestWait(hSocket, g_tcpc.writeAdd, g_tcpc.writeWait, SIGNALING_WAKE_WRITE); }

void GwTcpRequestClose(RTS_HANDLE hSocket)
{
    if (!ThreadRuns()) {
        /* no thread to hand it to: close at once */
        if (g_tcpc.connected.Has(hSocket)) {
            g_tcpc.connected.Remove(hSocket);
            SysSockClose(hSocket);
        }
        return;
    }
    // The thread closes the socket itself, between two selects, so it is not closed while being
    // waited on. Until then it remains in connected.
    g_tcpc.toClose.Add(hSocket);
    g_tcpcLink.Wake(SIGNALING_WAKE_CLOSE);
}

void GwTcpStartThread()
{
    auto pfRandom = g_pfTcpcRandom;
    // The order matters: listen, start the thread that accepts, then connect to it.
    if (g_tcpcLink.Listen(pfRandom, GWCLIENTTCP_SIGNALING_PORT) != ERR_OK)
        return;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate2(kThreadName, "Communication", ThreadBody, nullptr, kThreadPriority, 0, 0, ThreadException, &r);
    if (!GwTcpValid(h)) {
        GWTCP_LOG(LOG_ERROR, r, "CommDrvTCP: Could not create the listening thread");
        g_tcpcLink.CloseAll();
        return;
    }
    g_tcpc.hThread = h;
    SysTaskResume(h);
    g_tcpcLink.Connect();
}

void GwTcpStopThread()
{
    if (GwTcpValid(g_tcpc.hThread)) {
        // The exit flag is set before the wake, so the loop finds it once the select returns.
        SysTaskSetExit(g_tcpc.hThread);
        g_tcpcLink.Wake(SIGNALING_WAKE_EXIT);
        SysTaskExit(g_tcpc.hThread, kStopWaitMs);
        g_tcpc.hThread = RTS_INVALID_HANDLE;
    }
    // Locked only after the wait above, because the thread needs the lock to finish its last
    // round.
    GwTcpLock();
    // Sockets still queued in toClose are also in connected, so this closes them too.
    for (RTS_HANDLE h : g_tcpc.connected.Items())
        SysSockClose(h);
    for (GwTcpSocketSet *s : {&g_tcpc.connected, &g_tcpc.readWait, &g_tcpc.writeWait, &g_tcpc.readAdd, &g_tcpc.writeAdd, &g_tcpc.toClose})
        s->Clear();
    g_tcpcLink.CloseAll();
    GwTcpUnlock();
}

extern "C" {

RTS_RESULT GwClientCommDrvTcpSend(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent)
{
    if (pulSent != nullptr)
        *pulSent = 0;
    if (!GwTcpValid(g_tcpc.hLock))
        return ERR_CONNECTION_LOST;
    GwTcpLock();
    if (!g_tcpc.connected.Has(hConnection)) {
        GwTcpUnlock();
        return ERR_CONNECTION_LOST;
    }
    RTS_RESULT r = ERR_OK;
    // Sent under the lock, so the thread cannot close the socket between the check and the call.
    const RTS_SSIZE n = SysSockSend(hConnection, reinterpret_cast<char *>(const_cast<RTS_UI8 *>(pData)), ulLength, 0, &r);
    RTS_RESULT result = ERR_OK;
    if (n > 0) {
        if (pulSent != nullptr)
            *pulSent = static_cast<RTS_UI32>(n);
        // If 1000 of 1500 bytes are taken, the result is ERR_OK with *pulSent 1000; the caller
        // sends the other 500, and the write wait tells it when.
        if (static_cast<RTS_UI32>(n) < ulLength)
            GwTcpRequestWriteWait(hConnection);
    } else if (r == ERR_SOCK_WOULD_BLOCK || (n == 0 && r == ERR_OK)) {
        // A full socket is no error: ERR_OK with *pulSent 0.
        GwTcpRequestWriteWait(hConnection);
    } else if (ConnectionLost(r)) {
        GwTcpRequestClose(hConnection);
        result = ERR_CONNECTION_LOST;
    } else {
        result = ERR_FAILED;
    }
    GwTcpUnlock();
    return result;
}

RTS_RESULT GwClientCommDrvTcpReceive(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer, RTS_UI32 ulRoom)
{
    if (pBuffer == nullptr)
        return ERR_PARAMETER;
    pBuffer->ulCount = 0;
    if (!GwTcpValid(g_tcpc.hLock))
        return ERR_CONNECTION_LOST;
    GwTcpLock();
    if (!g_tcpc.connected.Has(hConnection)) {
        GwTcpUnlock();
        return ERR_CONNECTION_LOST;
    }
    RTS_RESULT r = ERR_OK;
    // With no room the socket is not read, as a result of 0 would look like the peer's close.
    const RTS_SSIZE n = ulRoom > 0 ? SysSockRecv(hConnection, reinterpret_cast<char *>(pBuffer->pData), ulRoom, 0, &r) : 0;
    RTS_RESULT result = ERR_OK;
    if (n > 0) {
        pBuffer->ulCount = static_cast<RTS_UI32>(n);
        // A short read suggests the socket is empty, so a wait is requested. A full one, 512 bytes
        // into a room of 512, requests none: more may be there, and the caller has to receive
        // again.
        if (static_cast<RTS_UI32>(n) < ulRoom)
            GwTcpRequestReadWait(hConnection);
    } else if (ulRoom == 0) {
        result = ERR_OK;
    } else if (r == ERR_SOCK_WOULD_BLOCK) {
        GwTcpRequestReadWait(hConnection);
        result = ERR_PENDING;
    } else if (ConnectionLost(r) || (n == 0 && r == ERR_OK)) {
        // Unlike in Send, 0 bytes without an error means the peer has closed.
        GwTcpRequestClose(hConnection);
        result = ERR_CONNECTION_LOST;
    } else {
        result = ERR_FAILED;
    }
    GwTcpUnlock();
    return result;
}

RTS_RESULT GwClientCommDrvTcpClose(RTS_HANDLE hConnection)
{
    if (!GwTcpValid(g_tcpc.hLock))
        return ERR_OK;
    GwTcpLock();
    // An unknown or already closed handle is ignored and still gives ERR_OK.
    if (g_tcpc.connected.Has(hConnection))
        GwTcpRequestClose(hConnection);
    GwTcpUnlock();
    return ERR_OK;
}

} // extern "C"
