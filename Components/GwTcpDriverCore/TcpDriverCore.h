// TcpDriverCore: what the TCP comm drivers of the gateway and of the gateway client share: the
// driver lock, the six growable socket sets, the select thread that reports readiness and carries
// out closes (woken through the SignalingLink), and one non-blocking send or receive with the
// wait and close requests that follow from its result.
#pragma once

#include "RtsTypes.h"
#include "SignalingLink.h"
#include "SysSocket.h"
#include "SysTask.h"

#include <atomic>

/* A growable array of socket handles (64 at first, doubling); adding a socket twice does nothing. */
class SocketSet {
public:
    static constexpr RTS_UI32 kInitial = 64;
    SocketSet() = default;
    SocketSet(const SocketSet &) = delete;
    SocketSet &operator=(const SocketSet &) = delete;
    ~SocketSet() { Free(); }
    bool Add(RTS_HANDLE h);
    bool Contains(RTS_HANDLE h) const;
    bool Remove(RTS_HANDLE h);
    void Clear() { m_n = 0; }
    void Free();
    RTS_UI32 Count() const { return m_n; }
    RTS_HANDLE At(RTS_UI32 i) const { return m_p[i]; }
    /* Moves every socket of other into this set and empties other. */
    void Merge(SocketSet &other);
    void Swap(SocketSet &other);

private:
    RTS_HANDLE *m_p = nullptr;
    RTS_UI32 m_n = 0;
    RTS_UI32 m_cap = 0;
};

class TcpDriverCore {
public:
    /* Readiness of a socket: what GW_READY_READABLE or GW_READY_WRITABLE; called by the select
       thread without the driver lock. */
    typedef void (*PF_READY)(RTS_HANDLE hSocket, RTS_UI32 ulWhat);
    /* A socket has just been closed (its number may be given out again); under the driver lock. */
    typedef void (*PF_CLOSED)(RTS_HANDLE hSocket);

    static constexpr RTS_UI32 kTaskPriority = 95;
    static constexpr RTS_I32 kStopWaitMs = 2000;

    TcpDriverCore(CMPID cmpId, const char *pszTaskName, const char *pszLinkErrorSuffix, PF_READY pfReady)
        : m_cmpId(cmpId), m_pszTaskName(pszTaskName), m_pfReady(pfReady), m_link(cmpId, pszLinkErrorSuffix)
    {
    }

    /* With pfClosed the driver hears of every close the core carries out. With bReportCloses the
       select thread reports a socket it is about to close as readable first, so that the protocol
       layer learns of a lost connection from its next receive, without waiting for a poll. Set
       before Start. */
    void SetCloseReports(PF_CLOSED pfClosed, bool bReportCloses)
    {
        m_pfClosed = pfClosed;
        m_bReportCloses = bReportCloses;
    }

    bool CreateLock();
    void DeleteLock();
    void Lock();
    void Unlock();

    /* Sets up the signaling link on 127.0.0.1:usLinkPort (0: a free port), starts the select
       thread and connects the link. Any failure leaves the driver without wake-ups: closes are
       then carried out at once, readiness is left to the protocol layer's polling. */
    void Start(PF_SIGNALING_RANDOM pfRandom, RTS_UI16 usLinkPort);
    /* Ends the thread (waits up to kStopWaitMs), closes every connected socket without reporting
       it, and closes the link. */
    void Stop();

    /* Under the driver lock */
    bool IsConnected(RTS_HANDLE hSocket) const { return m_connected.Contains(hSocket); }
    bool AddConnected(RTS_HANDLE hSocket) { return m_connected.Add(hSocket); }
    /* Connected sockets, also those whose close is requested and not yet carried out. */
    RTS_UI32 Connected() const { return m_connected.Count(); }
    void RequestWriteWait(RTS_HANDLE hSocket);
    void RequestReadWait(RTS_HANDLE hSocket);
    void RequestClose(RTS_HANDLE hSocket);
    bool HasThread() const { return m_hTask != RTS_INVALID_HANDLE && m_link.HasSender(); }

    /* One non-blocking send, under the driver lock: 0 (a short send asks for a write wait), 257
       for an unknown or failed connection (a close is requested), 1 for other failures. */
    RTS_RESULT Send(RTS_HANDLE hSocket, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent);
    /* One non-blocking receive of up to ulRoom bytes, under the driver lock: 0 (fewer bytes than
       room asks for a read wait; would-block gives 0 bytes, or ulWouldBlockResult), 257 for an
       unknown or failed connection, 1 for other failures. */
    RTS_RESULT Receive(RTS_HANDLE hSocket, RTS_UI8 *pData, RTS_UI32 ulRoom, RTS_UI32 *pulReceived, RTS_RESULT ulWouldBlockResult);

    /* Waits in the calling thread up to ulTimeoutUs for the socket to become readable: ERR_OK
       (data, an end or an error to read), ERR_TIMEOUT, ERR_CONNECTION_LOST for an unknown
       connection. From then on the select thread leaves the socket's reads to the callers (a
       short read asks for no read wait) until ReleaseReads. Without the driver lock. */
    RTS_RESULT WaitReadable(RTS_HANDLE hSocket, RTS_UI32 ulTimeoutUs);
    /* The select thread watches the socket for reading again. Without the driver lock. */
    void ReleaseReads(RTS_HANDLE hSocket);
    /* The two halves of WaitReadable, for a driver that finds the socket of a connection under
       the driver lock: TakeReads under the lock (false for an unknown socket), then AwaitReadable
       without it. A close carried out between them drops what was taken. */
    bool TakeReads(RTS_HANDLE hSocket);
    RTS_RESULT AwaitReadable(RTS_HANDLE hSocket, RTS_UI32 ulTimeoutUs);
    /* ReleaseReads under the driver lock. */
    void GiveBackReads(RTS_HANDLE hSocket);

private:
    static RTS_RESULT TaskBody(TASK_BODY_PARAM *pParam);
    static RTS_RESULT TaskException(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext);
    void Run(const std::atomic<RTS_I32> *pbExit);
    /* Reports the ready sockets of a wait set and keeps the others in pKeep. */
    void Report(const SocketSet &waiting, SOCKET_FD_SET *pReady, RTS_UI32 ulWhat, SocketSet *pKeep);
    /* Closes what was reported closing (and, without close reports, every requested close);
       true when closes requested meanwhile wait for their report. */
    bool MergeRequests(SocketSet &keptRead, SocketSet &keptWrite, SocketSet &closing);
    void CloseSocketNow(RTS_HANDLE hSocket);

    CMPID m_cmpId;
    const char *m_pszTaskName;
    PF_READY m_pfReady;
    PF_CLOSED m_pfClosed = nullptr;
    bool m_bReportCloses = false;
    SignalingLink m_link;
    RTS_HANDLE m_hLock = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hTask = RTS_INVALID_HANDLE;
    bool m_bBusy = false;
    SocketSet m_connected, m_readWait, m_writeWait, m_readAdd, m_writeAdd, m_toClose;
    /* sockets whose reads a caller watches itself: never in the read wait set */
    SocketSet m_callerReads;
};
