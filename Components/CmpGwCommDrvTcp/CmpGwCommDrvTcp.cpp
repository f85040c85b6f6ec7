// Entry of CmpGwCommDrvTcp: the component frame with its class and limits, the hooks, and the
// driver's send, receive and close functions on connection handles over the shared TCP driver core.
#include "GwCommDrvTcpInternal.h"
#include "CmpGateway.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "SysSocket.h"
#include "SysTime.h"

#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpGwCommDrvTcp.MaxConnections", GWCOMMDRVTCP_MAX_CONNECTIONS,
     "a newcomer waits without a place, served meanwhile, in line once it has authenticated (one per address, in the "
     "order they authenticated); the place that comes free is kept for the one first in line; once "
     "places are past GWCOMMDRVTCP_TENURE_MS, the one held longest of the address holding the most gives way to it (one "
     "log line per GWCOMMDRVTCP_REFUSAL_LOG_MS naming that address); one of an address holding the most is closed, one "
     "log line per GWCOMMDRVTCP_REFUSAL_LOG_MS"},
    {"CmpGwCommDrvTcp.TenureMs", GWCOMMDRVTCP_TENURE_MS,
     "a place given is kept this long, whatever its tool sends or not; past it, a place whose tool waits for an answer "
     "the gateway owes keeps it until that answer, at most GWCOMMDRVTCP_HOLD_MAX_MS after that request arrived; "
     "keep-alives and requests sent later buy no time; a value below GWCOMMDRVTCP_TENURE_MIN_MS or no whole number is "
     "taken as the default, with one log line"},
    {"GWCOMMDRVTCP_HOLD_MAX_MS", GWCOMMDRVTCP_HOLD_MAX_MS, "the place gives way as if no answer were owed"},
    {"GWCOMMDRVTCP_WAITING_NEWCOMERS", GWCOMMDRVTCP_WAITING_NEWCOMERS,
     "tool sockets, open or still closing, stay within MaxConnections and this many: further connects wait in the "
     "backlog; a newcomer not yet in line of a peer address holding the most of them (one that has sent nothing first, "
     "then the least recently active) gives way to the next one, one log line per GWCOMMDRVTCP_REFUSAL_LOG_MS; one in "
     "line keeps its turn"},
    {"CmpGwCommDrvTcp.MaxConnectionsPerPeer", GWCOMMDRVTCP_MAX_CONNECTIONS_PER_PEER,
     "a further connection from that address is closed at once; one log line per GWCOMMDRVTCP_REFUSAL_LOG_MS"},
    {"CmpGwCommDrvTcp.DescriptorReserve", GWCOMMDRVTCP_DESCRIPTOR_RESERVE,
     "while fewer descriptors are free, connections wait in the listen backlog; one log line per GWCOMMDRVTCP_REFUSAL_LOG_MS"},
    {"GWCOMMDRVTCP_COUNT_SETTING_MAX", GWCOMMDRVTCP_COUNT_SETTING_MAX,
     "a larger MaxConnections, MaxConnectionsPerPeer or DescriptorReserve is taken as its default, with one log line"},
    {"GWCOMMDRVTCP_BACKLOG", GWCOMMDRVTCP_BACKLOG, "the system refuses or drops further connects"},
    {"GWCOMMDRVTCP_ACCEPTS_PER_CYCLE", GWCOMMDRVTCP_ACCEPTS_PER_CYCLE, "the rest wait for the next cycle"},
    {"GWCOMMDRVTCP_REFUSAL_LOG_MS", GWCOMMDRVTCP_REFUSAL_LOG_MS,
     "one refusal line, one eviction line and one reserve line per interval; those between are counted in the next line"},
};

// Zeroed again at CH_INIT, so nothing set before that hook survives it.
GWTCP_STATE g_gwtcp;
// Maps the handles the gateway knows to sockets. Each access in these functions is made with the
// lock of g_gwtcpCore held.
GwTcpConnections g_gwtcpConns;
PF_GWTCP_FREE_DESCRIPTORS g_pfGwTcpFreeDescriptors = GwTcpCountFreeDescriptors;

namespace {

COMPONENT_INIT_RECORD s_cm;

// Handed to the core as its callback: turns a ready socket into the handle the gateway knows. The
// lock is released before the gateway is called, because the gateway comes back through
// GwCommDrvTcpSend and GwCommDrvTcpReceive, which take it themselves. A socket with no connection
// record is passed over.
void ReportReady(RTS_HANDLE hSocket, RTS_UI32 ulWhat)
{
    g_gwtcpCore.Lock();
    RTS_HANDLE hConnection = g_gwtcpConns.HandleOf(hSocket);
    g_gwtcpCore.Unlock();
    if (hConnection != nullptr)
        GWConnectionReady(g_gwtcp.ullDriverIndex, hConnection, ulWhat);
}

// Invalid settings leave bValid at 0: nothing listens, the core is not started, and the cycle
// functions return at once. A failed listen does not stop the start, since GwTcpAccept tries again
// after GWCOMMDRVTCP_LISTEN_RETRY_MS.
void Start()
{
    if (!GwTcpReadSettings(&g_gwtcp.settings))
        return;
    GwTcpListen();
    g_gwtcpCore.Start(CmpImportOptional<PF_SIGNALING_RANDOM>(s_cm, "CryptoGenerateRandomNumber"), 0);
}

// The core is stopped before the connection records it reports through are freed. bRegistered
// stays set, so a new Start without CH_INIT in between does not register the driver a second time.
void Stop()
{
    g_gwtcpCore.Stop();
    g_gwtcpCore.Lock();
    g_gwtcpConns.Free();
    g_gwtcpCore.Unlock();
    if (RtsHandleValid(g_gwtcp.hListen))
        SysSockClose(g_gwtcp.hListen);
    g_gwtcp.hListen = RTS_INVALID_HANDLE;
    // From here GwTcpPlaceNewcomers and GwTcpAccept do nothing, so no cycle reopens the listening
    // socket.
    g_gwtcp.settings.bValid = 0;
}

} // namespace

TcpDriverCore g_gwtcpCore(CMPID_CmpGwCommDrvTcp, "GwCommDrvTcp", "", ReportReady);

RTS_UI64 GwTcpNowMs()
{
    // Stays 0 if the clock gives no value. Otherwise 1234567 us becomes 1234 ms, the remainder
    // being cut off.
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    return us / 1000;
}

extern "C" {

// Lookup, send and detach happen under one hold of the lock, so the socket cannot pass to another
// connection in between. A connection without a socket answers ERR_CONNECTION_LOST with 0 bytes
// sent; pulSent may be null.
RTS_RESULT GwCommDrvTcpSend(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent)
{
    RTS_UI32 sent = 0;
    g_gwtcpCore.Lock();
    RTS_HANDLE hSocket = g_gwtcpConns.SocketOf(hConnection);
    RTS_RESULT r = hSocket != nullptr ? g_gwtcpCore.Send(hSocket, pData, ulLength, &sent) : ERR_CONNECTION_LOST;
    /* A tool receiving its replies is as active as one sending requests (this orders the waiting
       newcomers only: places go by tenure). */
    if (sent > 0)
        g_gwtcpConns.Touch(hConnection);
    /* The core closes the socket: its number may come back with another connection. */
    if (r == ERR_CONNECTION_LOST)
        g_gwtcpConns.Detach(hConnection);
    g_gwtcpCore.Unlock();
    if (pulSent != nullptr)
        *pulSent = sent;
    return r;
}

// ulCount is the room in pData on entry and the bytes read on return, 0 when nothing came or the
// connection is lost.
RTS_RESULT GwCommDrvTcpReceive(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer)
{
    if (pBuffer == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 got = 0;
    g_gwtcpCore.Lock();
    RTS_HANDLE hSocket = g_gwtcpConns.SocketOf(hConnection);
    RTS_RESULT r = hSocket != nullptr ? g_gwtcpCore.Receive(hSocket, pBuffer->pData, pBuffer->ulCount, &got, ERR_OK)
                                      : ERR_CONNECTION_LOST;
    if (got > 0)
        g_gwtcpConns.Touch(hConnection, true);
    // As in GwCommDrvTcpSend, the handle loses its socket here, and later calls on it answer
    // ERR_CONNECTION_LOST.
    if (r == ERR_CONNECTION_LOST)
        g_gwtcpConns.Detach(hConnection);
    g_gwtcpCore.Unlock();
    pBuffer->ulCount = got;
    return r;
}

// Answers ERR_OK even when Remove finds no socket, as after a loss that detached it, so the
// gateway may close a lost connection like any other. The socket is only asked to close and can
// count against the bound in SocketRoom for a while.
RTS_RESULT GwCommDrvTcpClose(RTS_HANDLE hConnection)
{
    g_gwtcpCore.Lock();
    RTS_HANDLE hSocket = g_gwtcpConns.Remove(hConnection);
    if (hSocket != nullptr)
        g_gwtcpCore.RequestClose(hSocket);
    g_gwtcpCore.Unlock();
    return ERR_OK;
}

static RTS_RESULT CmpGwCommDrvTcpHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        memset(&g_gwtcp, 0, sizeof(g_gwtcp));
        // Set after the memset, because RtsHandleValid decides by this value whether a listening
        // socket exists.
        g_gwtcp.hListen = RTS_INVALID_HANDLE;
        break;
    case CH_INIT2:
        // Must come before CH_INIT_COMM: from then on the cycle, the gateway and the core's
        // reports use this lock.
        g_gwtcpCore.CreateLock();
        break;
    case CH_INIT_COMM:
        Start();
        break;
    case CH_COMM_CYCLE:
        // Newcomers already waiting are placed first, so connections given up here are gone from
        // the table before GwTcpAccept judges the next connects.
        GwTcpPlaceNewcomers();
        GwTcpAccept();
        break;
    case CH_EXIT_COMM:
        Stop();
        // Stop still takes the lock, so it is deleted last.
        g_gwtcpCore.DeleteLock();
        break;
    default:
        break;
    }
    // A start that failed is not reported here; it shows only in the log and in bValid.
    return ERR_OK;
}

static constexpr CLASSID s_classes[] = {GWCOMMDRVTCP_CLASSID};
COMPONENT_FRAME(CmpGwCommDrvTcp, .pCm = &s_cm, .pfHook = CmpGwCommDrvTcpHook, .classes = s_classes);

} // extern "C"
