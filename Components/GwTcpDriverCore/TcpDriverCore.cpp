// The shared part of the TCP comm drivers: socket sets, the driver lock, the select thread with
// its wake-ups, closes and readiness reports, and one non-blocking send or receive.
#include "TcpDriverCore.h"
#include "CmpLog.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"
#include "GwCommDriver.h"
#include "LogClasses.h"
#include "SysMem.h"
#include "SysSem.h"

#include <string.h>

namespace {

constexpr const char *kCmp = "GwCommDrvTcp";
constexpr RTS_UI32 kSelectFailureSleepMs = 20;
constexpr RTS_I32 kNoLinkPollUs = 100000;

/* The cores of the drivers that run a select thread, for the exception handler's task name. */
constexpr int kMaxCores = 4;
TcpDriverCore *s_cores[kMaxCores];
RTS_HANDLE s_coreTasks[kMaxCores];

/* Limits of the core both TCP drivers share: the setting or constant, its default, what happens
   when the limit is reached. */
[[maybe_unused]] constexpr ComponentLimit kComponentLimits[] = {
    {"TcpDriverCore::kStopWaitMs", TcpDriverCore::kStopWaitMs,
     "stopping a driver waits this long for its select thread, then closes its sockets"},
    {"SignalingLink::kTokenReadTimeoutMs", SignalingLink::kTokenReadTimeoutMs,
     "a connection to the wake-up listener that has not presented the token within this time is closed"},
    {"kMaxCores", kMaxCores,
     "a crash in the select thread of a further running driver is not logged by name"},
};

/* A reset (ECONNRESET) or a send after the peer has gone (EPIPE) is a lost connection as well. */
bool IsConnectionFailure(RTS_RESULT r)
{
    return r == ERR_SOCK_NOT_A_SOCKET || r == ERR_SOCK_NOT_CONNECTED || r == ERR_SOCK_SHUT_DOWN || r == ERR_SOCK_CLOSED;
}

} // namespace

/* ---- SocketSet ---- */

bool SocketSet::Add(RTS_HANDLE h)
{
    if (Contains(h))
        return true;
    if (m_n == m_cap) {
        const RTS_UI32 cap = m_cap == 0 ? kInitial : 2 * m_cap;
        RTS_RESULT r = ERR_OK;
        auto *p = static_cast<RTS_HANDLE *>(SysMemAllocData(kCmp, cap * sizeof(RTS_HANDLE), &r));
        if (p == nullptr)
            return false;
        if (m_p != nullptr) {
            memcpy(p, m_p, m_n * sizeof(RTS_HANDLE));
            SysMemFreeData(kCmp, m_p);
        }
        m_p = p;
        m_cap = cap;
    }
    m_p[m_n++] = h;
    return true;
}

bool SocketSet::Contains(RTS_HANDLE h) const
{
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i] == h)
            return true;
    return false;
}

bool SocketSet::Remove(RTS_HANDLE h)
{
    for (RTS_UI32 i = 0; i < m_n; i++) {
        if (m_p[i] != h)
            continue;
        m_p[i] = m_p[--m_n];
        return true;
    }
    return false;
}

void SocketSet::Free()
{
    if (m_p != nullptr)
        SysMemFreeData(kCmp, m_p);
    m_p = nullptr;
    m_n = m_cap = 0;
}

void SocketSet::Merge(SocketSet &other)
{
    for (RTS_UI32 i = 0; i < other.m_n; i++)
        Add(other.m_p[i]);
    other.Clear();
}

void SocketSet::Swap(SocketSet &other)
{
    RTS_HANDLE *p = m_p;
    RTS_UI32 n = m_n, cap = m_cap;
    m_p = other.m_p, m_n = other.m_n, m_cap = other.m_cap;
    other.m_p = p, other.m_n = n, other.m_cap = cap;
}

/* ---- TcpDriverCore ---- */

bool TcpDriverCore::CreateLock()
{
    RTS_RESULT r = ERR_OK;
    m_hLock = SysSemCreate(&r);
    if (!RtsHandleValid(m_hLock))
        m_hLock = RTS_INVALID_HANDLE;
    return m_hLock != RTS_INVALID_HANDLE;
}

void TcpDriverCore::DeleteLock()
{
    if (RtsHandleValid(m_hLock))
        SysSemDelete(m_hLock);
    m_hLock = RTS_INVALID_HANDLE;
}

void TcpDriverCore::Lock()
{
    if (RtsHandleValid(m_hLock))
        SysSemEnter(m_hLock);
}

void TcpDriverCore::Unlock()
{
    if (RtsHandleValid(m_hLock))
        SysSemLeave(m_hLock);
}

void TcpDriverCore::CloseSocketNow(RTS_HANDLE hSocket)
{
    m_readWait.Remove(hSocket);
    m_writeWait.Remove(hSocket);
    m_readAdd.Remove(hSocket);
    m_writeAdd.Remove(hSocket);
    m_callerReads.Remove(hSocket);
    /* a close asked for again while it was reported must not meet a socket that gets the number */
    m_toClose.Remove(hSocket);
    if (m_connected.Remove(hSocket)) {
        SysSockClose(hSocket);
        if (m_pfClosed != nullptr)
            m_pfClosed(hSocket);
    }
}

void TcpDriverCore::RequestWriteWait(RTS_HANDLE hSocket)
{
    if (!HasThread())
        return;
    if (m_bBusy) {
        m_writeAdd.Add(hSocket);
    } else if (!m_writeWait.Contains(hSocket)) {
        m_writeAdd.Add(hSocket);
        m_link.Wake(SIGNALING_WAKE_WRITE);
    }
}

void TcpDriverCore::RequestReadWait(RTS_HANDLE hSocket)
{
    /* a caller that watches the socket itself reads on */
    if (!HasThread() || m_callerReads.Contains(hSocket))
        return;
    if (m_bBusy) {
        m_readAdd.Add(hSocket);
    } else if (!m_readWait.Contains(hSocket)) {
        m_readAdd.Add(hSocket);
        m_link.Wake(SIGNALING_WAKE_READ);
    }
}

void TcpDriverCore::RequestClose(RTS_HANDLE hSocket)
{
    /* Without a thread no request would ever be carried out: close at once. */
    if (!HasThread()) {
        CloseSocketNow(hSocket);
        return;
    }
    m_toClose.Add(hSocket);
    if (!m_bBusy)
        m_link.Wake(SIGNALING_WAKE_CLOSE);
}

RTS_RESULT TcpDriverCore::Send(RTS_HANDLE hSocket, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent)
{
    *pulSent = 0;
    if (!m_connected.Contains(hSocket))
        return ERR_CONNECTION_LOST;
    if (ulLength == 0)
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    RTS_SSIZE n = SysSockSend(hSocket, reinterpret_cast<char *>(const_cast<RTS_UI8 *>(pData)), ulLength, 0, &r);
    if (n > 0 && r == ERR_OK) {
        *pulSent = static_cast<RTS_UI32>(n);
        if (*pulSent < ulLength)
            RequestWriteWait(hSocket);
        return ERR_OK;
    }
    if (r == ERR_SOCK_WOULD_BLOCK) {
        RequestWriteWait(hSocket);
        return ERR_OK;
    }
    if (IsConnectionFailure(r)) {
        RequestClose(hSocket);
        return ERR_CONNECTION_LOST;
    }
    return ERR_FAILED;
}

RTS_RESULT TcpDriverCore::Receive(RTS_HANDLE hSocket, RTS_UI8 *pData, RTS_UI32 ulRoom, RTS_UI32 *pulReceived, RTS_RESULT ulWouldBlockResult)
{
    *pulReceived = 0;
    if (!m_connected.Contains(hSocket))
        return ERR_CONNECTION_LOST;
    if (ulRoom == 0)
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    RTS_SSIZE n = SysSockRecv(hSocket, reinterpret_cast<char *>(pData), ulRoom, 0, &r);
    if (n > 0 && r == ERR_OK) {
        *pulReceived = static_cast<RTS_UI32>(n);
        if (*pulReceived < ulRoom)
            RequestReadWait(hSocket);
        return ERR_OK;
    }
    if (r == ERR_SOCK_WOULD_BLOCK) {
        RequestReadWait(hSocket);
        return ulWouldBlockResult;
    }
    if (IsConnectionFailure(r) || r == ERR_OK) {
        RequestClose(hSocket);
        return ERR_CONNECTION_LOST;
    }
    return ERR_FAILED;
}

bool TcpDriverCore::TakeReads(RTS_HANDLE hSocket)
{
    if (!m_connected.Contains(hSocket))
        return false;
    if (HasThread())
        m_callerReads.Add(hSocket);
    return true;
}

void TcpDriverCore::GiveBackReads(RTS_HANDLE hSocket)
{
    /* Watched again also when another caller's give-back came first: a readiness report that
       reached nobody meanwhile (the select thread stops watching what it reported) is made again. */
    m_callerReads.Remove(hSocket);
    if (m_connected.Contains(hSocket))
        RequestReadWait(hSocket);
}

RTS_RESULT TcpDriverCore::WaitReadable(RTS_HANDLE hSocket, RTS_UI32 ulTimeoutUs)
{
    Lock();
    const bool bConnected = TakeReads(hSocket);
    Unlock();
    if (!bConnected)
        return ERR_CONNECTION_LOST;
    return AwaitReadable(hSocket, ulTimeoutUs);
}

RTS_RESULT TcpDriverCore::AwaitReadable(RTS_HANDLE hSocket, RTS_UI32 ulTimeoutUs)
{
    /* A close carried out meanwhile ends the wait with an error or at its time-out: the receive
       that follows finds the connection gone. */
    SOCKET_FD_SET readSet;
    SysSockFdZero(&readSet);
    SysSockFdInit(hSocket, &readSet);
    SOCKET_TIMEVAL t = {static_cast<RTS_I32>(ulTimeoutUs / 1000000u), static_cast<RTS_I32>(ulTimeoutUs % 1000000u)};
    RTS_I32 nReady = 0;
    const RTS_RESULT r = SysSockSelect(0, &readSet, nullptr, nullptr, &t, &nReady);
    if (r == ERR_SOCK_TIMED_OUT || (r == ERR_OK && nReady == 0))
        return ERR_TIMEOUT;
    return r == ERR_OK ? ERR_OK : ERR_FAILED;
}

void TcpDriverCore::ReleaseReads(RTS_HANDLE hSocket)
{
    Lock();
    GiveBackReads(hSocket);
    Unlock();
}

void TcpDriverCore::Start(PF_SIGNALING_RANDOM pfRandom, RTS_UI16 usLinkPort)
{
    if (m_link.Listen(pfRandom, usLinkPort) != ERR_OK)
        return;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate2(m_pszTaskName, "Communication", TaskBody, this, kTaskPriority, 0, 0, TaskException, &r);
    if (!RtsHandleValid(h)) {
        LogAdd(nullptr, m_cmpId, LOG_ERROR, r, 0, "CommDrvTCP: Could not create the listening thread");
        m_link.CloseAll();
        return;
    }
    m_hTask = h;
    for (int i = 0; i < kMaxCores; i++) {
        if (s_cores[i] == nullptr || s_cores[i] == this) {
            s_cores[i] = this;
            s_coreTasks[i] = h;
            break;
        }
    }
    SysTaskResume(h);
    Lock();
    if (m_link.Connect() != ERR_OK)
        m_link.CloseSender();
    Unlock();
}

void TcpDriverCore::Stop()
{
    if (m_hTask != RTS_INVALID_HANDLE) {
        SysTaskSetExit(m_hTask);
        Lock();
        m_link.Wake(SIGNALING_WAKE_EXIT);
        Unlock();
        SysTaskExit(m_hTask, kStopWaitMs);
        for (int i = 0; i < kMaxCores; i++)
            if (s_cores[i] == this)
                s_cores[i] = nullptr;
        m_hTask = RTS_INVALID_HANDLE;
    }
    Lock();
    for (RTS_UI32 i = 0; i < m_connected.Count(); i++)
        SysSockClose(m_connected.At(i));
    m_connected.Free();
    m_readWait.Free();
    m_writeWait.Free();
    m_readAdd.Free();
    m_writeAdd.Free();
    m_toClose.Free();
    m_callerReads.Free();
    m_bBusy = false;
    m_link.CloseAll();
    Unlock();
}

RTS_RESULT TcpDriverCore::TaskException(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    CPU_CONTEXT c = pContext != nullptr ? *pContext : CPU_CONTEXT{};
    for (int i = 0; i < kMaxCores; i++) {
        if (s_cores[i] != nullptr && s_coreTasks[i] == hTask) {
            LogAdd(nullptr, s_cores[i]->m_cmpId, LOG_EXCEPTION, ulException, 0,
                   "*EXCEPTION* <task>%s</task> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>", s_cores[i]->m_pszTaskName,
                   static_cast<unsigned>(c.IP), static_cast<unsigned>(c.BP), static_cast<unsigned>(c.SP));
            break;
        }
    }
    return ERR_OK;
}

RTS_RESULT TcpDriverCore::TaskBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    auto *self = static_cast<TcpDriverCore *>(pParam->pParam);
    RTS_UI32 code = 0;
    if (self->m_link.AcceptOwn(&pParam->bExit) == ERR_OK)
        self->Run(&pParam->bExit);
    else
        code = 1;
    self->m_link.CloseThreadEnd();
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, code);
    return ERR_OK;
}

void TcpDriverCore::Report(const SocketSet &waiting, SOCKET_FD_SET *pReady, RTS_UI32 ulWhat, SocketSet *pKeep)
{
    for (RTS_UI32 i = waiting.Count(); i-- > 0;) {
        RTS_HANDLE h = waiting.At(i);
        if (SysSockFdIsset(h, pReady))
            m_pfReady(h, ulWhat);
        else
            pKeep->Add(h);
    }
}

bool TcpDriverCore::MergeRequests(SocketSet &keptRead, SocketSet &keptWrite, SocketSet &closing)
{
    m_readWait.Swap(keptRead);
    m_writeWait.Swap(keptWrite);
    keptRead.Clear();
    keptWrite.Clear();
    m_readWait.Merge(m_readAdd);
    m_writeWait.Merge(m_writeAdd);
    if (!m_bReportCloses)
        closing.Merge(m_toClose);
    for (RTS_UI32 i = 0; i < closing.Count(); i++)
        CloseSocketNow(closing.At(i));
    closing.Clear();
    m_bBusy = false;
    return m_toClose.Count() > 0;
}

void TcpDriverCore::Run(const std::atomic<RTS_I32> *pbExit)
{
    SocketSet keptRead, keptWrite, closing;
    /* Requests made before the thread took its end of the link are merged first. */
    Lock();
    bool bClosesWait = MergeRequests(keptRead, keptWrite, closing);
    Unlock();
    RTS_HANDLE hLink = m_link.ThreadEnd();
    while (!*pbExit) {
        SOCKET_FD_SET readSet, writeSet;
        SysSockFdZero(&readSet);
        SysSockFdZero(&writeSet);
        if (RtsHandleValid(hLink))
            SysSockFdInit(hLink, &readSet);
        /* The wait sets change only in this thread. */
        for (RTS_UI32 i = 0; i < m_readWait.Count(); i++)
            SysSockFdInit(m_readWait.At(i), &readSet);
        for (RTS_UI32 i = 0; i < m_writeWait.Count(); i++)
            SysSockFdInit(m_writeWait.At(i), &writeSet);
        /* closes that wait for their report are taken at once */
        SOCKET_TIMEVAL poll = {0, bClosesWait ? 0 : kNoLinkPollUs};
        RTS_I32 nReady = 0;
        RTS_RESULT r = SysSockSelect(0, &readSet, &writeSet, nullptr, RtsHandleValid(hLink) && !bClosesWait ? nullptr : &poll, &nReady);
        if (r != ERR_OK && r != ERR_SOCK_TIMED_OUT) {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, kSelectFailureSleepMs);
            continue;
        }
        if (*pbExit)
            break;
        Lock();
        m_bBusy = true;
        /* a caller took over the reads of these sockets meanwhile */
        for (RTS_UI32 i = 0; i < m_callerReads.Count(); i++)
            m_readWait.Remove(m_callerReads.At(i));
        /* Closes requested from now on wait for the next round and its report. */
        if (m_bReportCloses)
            closing.Merge(m_toClose);
        Unlock();
        Report(m_readWait, &readSet, GW_READY_READABLE, &keptRead);
        Report(m_writeWait, &writeSet, GW_READY_WRITABLE, &keptWrite);
        /* the sockets are still open: their numbers are no other connection's yet */
        for (RTS_UI32 i = 0; i < closing.Count(); i++)
            m_pfReady(closing.At(i), GW_READY_READABLE);
        /* Without the driver's end there are no more wake-ups: the thread polls instead. */
        if (RtsHandleValid(hLink) && SysSockFdIsset(hLink, &readSet) && !m_link.Drain())
            hLink = RTS_INVALID_HANDLE;
        Lock();
        bClosesWait = MergeRequests(keptRead, keptWrite, closing);
        Unlock();
    }
}
