// The loopback wake-up link of the TCP comm drivers: token, listening end, the thread's accept of
// its own connection, the sending end and the wake-up bytes.
#include "SignalingLink.h"
#include "CmpLog.h"
#include "ComponentFrame.h"
#include "LogClasses.h"
#include "SysSocket.h"
#include "SysTime.h"

#include <string.h>

namespace {

constexpr RTS_UI32 kLoopback = 0x7F000001u;
constexpr RTS_I32 kBacklog = 5;
// AcceptOwn waits at most this long per round, so an idle listener still sees a set exit flag
// within about 200 ms.
constexpr RTS_I32 kExitPollMs = 200;

SOCKET_ADDRESS LoopbackAddress(RTS_UI16 usPort)
{
    SOCKET_ADDRESS sa = {};
    sa.sin_family = SOCKET_AF_INET;
    sa.sin_port = SysSockHtons(usPort);
    sa.sin_addr = SysSockHtonl(kLoopback);
    return sa;
}

/* Waits up to ulMs for the socket to become readable: true when it is. */
bool WaitReadable(RTS_HANDLE h, RTS_UI32 ulMs)
{
    SOCKET_FD_SET set;
    SysSockFdZero(&set);
    SysSockFdInit(h, &set);
    // Splits milliseconds into seconds and microseconds: 1000 gives {1, 0}, 200 gives {0, 200000}.
    SOCKET_TIMEVAL tv = {static_cast<RTS_I32>(ulMs / 1000), static_cast<RTS_I32>((ulMs % 1000) * 1000)};
    RTS_I32 nReady = 0;
    return SysSockSelect(0, &set, nullptr, nullptr, &tv, &nReady) == ERR_OK && nReady > 0 && SysSockFdIsset(h, &set);
}

} // namespace

// Takes the handle by reference and resets it, so closing an end twice is harmless and CloseAll
// can run in any state.
void SignalingLink::CloseSocket(RTS_HANDLE &h)
{
    if (RtsHandleValid(h))
        SysSockClose(h);
    h = RTS_INVALID_HANDLE;
}

void SignalingLink::CloseAll()
{
    CloseListener();
    CloseThreadEnd();
    CloseSender();
    // Port 0 makes a later Connect return ERR_NOTINITIALIZED until Listen has succeeded again.
    m_usPort = 0;
}

RTS_HANDLE SignalingLink::NewSocket(RTS_RESULT *pResult)
{
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, pResult);
    if (!RtsHandleValid(h)) {
        LogAdd(nullptr, m_cmpId, LOG_ERROR, *pResult, 0, "CommDrvTCP: Could not create the signaling socket");
        // Callers return *pResult when the handle is invalid; an OK code left there would report
        // success without a socket.
        if (*pResult == ERR_OK)
            *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    RTS_I32 one = 1;
    // Has to be set before the bind in Listen to have an effect there.
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char *>(&one), sizeof(one));
    return h;
}

bool SignalingLink::TokenEquals(const RTS_UI8 *a, const RTS_UI8 *b)
{
    // The differences of all bytes are gathered without an early exit, so the run time does not
    // tell where the first mismatch lies.
    RTS_UI8 diff = 0;
    for (RTS_UI32 i = 0; i < kTokenSize; i++)
        diff = static_cast<RTS_UI8>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

RTS_RESULT SignalingLink::Listen(PF_SIGNALING_RANDOM pfRandom, RTS_UI16 usPort)
{
    CloseAll();
    RtsByteString s = {};
    s.pByData = m_token;
    s.ui32MaxLen = kTokenSize;
    RTS_RESULT r = pfRandom != nullptr ? pfRandom(kTokenSize, &s) : ERR_NOTINITIALIZED;
    // A source that reports success but delivers fewer than 16 bytes counts as failed.
    if (r == ERR_OK && s.ui32Len != kTokenSize)
        r = ERR_FAILED;
    if (r != ERR_OK) {
        memset(m_token, 0, sizeof(m_token));
        LogAdd(nullptr, m_cmpId, LOG_ERROR, r, 0,
               "CommDrvTCP: No random source for the signaling token: no wake-ups, the connections are polled in the communication cycle");
        return r;
    }

    RTS_HANDLE h = NewSocket(&r);
    if (!RtsHandleValid(h))
        return r;
    SOCKET_ADDRESS sa = LoopbackAddress(usPort);
    r = SysSockBind(h, &sa, sizeof(sa));
    if (r != ERR_OK) {
        LogAdd(nullptr, m_cmpId, LOG_ERROR, r, 0, "CommDrvTCP: 'Bind' failed on signaling socket%s", m_pszSuffix);
        SysSockClose(h);
        return r;
    }
    r = SysSockListen(h, kBacklog);
    if (r != ERR_OK) {
        LogAdd(nullptr, m_cmpId, LOG_ERROR, r, 0, "CommDrvTCP: 'Listen' failed on signaling socket%s", m_pszSuffix);
        SysSockClose(h);
        return r;
    }
    // With usPort 0 the system picks the port at bind, so it is read back here for Connect.
    SOCKET_ADDRESS bound = {};
    RTS_I32 len = sizeof(bound);
    r = SysSockGetSockName(h, &bound, &len);
    if (r != ERR_OK) {
        LogAdd(nullptr, m_cmpId, LOG_ERROR, r, 0, "CommDrvTCP: 'Bind' failed on signaling socket%s", m_pszSuffix);
        SysSockClose(h);
        return r;
    }
    // Port and listener are stored only after every step succeeded; a failed Listen leaves both
    // unset.
    m_usPort = SysSockNtohs(bound.sin_port);
    m_hListener = h;
    return ERR_OK;
}

bool SignalingLink::ReadCandidate(RTS_HANDLE hCandidate, RTS_UI8 *pToken)
{
    const RTS_UI32 start = SysTimeGetMs();
    RTS_UI32 got = 0;
    while (got < kTokenSize) {
        // The time-out covers the whole token, not each receive: after 300 ms only 700 ms remain.
        // The unsigned subtraction also holds across a counter wrap: from 0xFFFFFF00 to 0x64 is
        // 356 ms.
        const RTS_UI32 elapsed = SysTimeGetMs() - start;
        if (elapsed >= kTokenReadTimeoutMs || !WaitReadable(hCandidate, kTokenReadTimeoutMs - elapsed))
            return false;
        RTS_RESULT r = ERR_OK;
        // Asks only for the missing bytes, so wake-up letters sent right behind the token stay in
        // the socket for Drain.
        RTS_SSIZE n = SysSockRecv(hCandidate, reinterpret_cast<char *>(pToken + got), kTokenSize - got, 0, &r);
        // Zero bytes without an error means the peer has closed; would-block just goes round again
        // until the time is up.
        if (n <= 0 && r != ERR_SOCK_WOULD_BLOCK)
            return false;
        if (n > 0)
            got += static_cast<RTS_UI32>(n);
    }
    return true;
}

// Candidates are handled one at a time, and the exit flag is checked only between them, so a
// silent candidate delays both the driver's own connection and the exit by up to
// kTokenReadTimeoutMs. A null pbExit means no exit flag.
RTS_RESULT SignalingLink::AcceptOwn(const std::atomic<RTS_I32> *pbExit)
{
    if (!RtsHandleValid(m_hListener))
        return ERR_FAILED;
    while (pbExit == nullptr || !*pbExit) {
        if (!WaitReadable(m_hListener, kExitPollMs))
            continue;
        SOCKET_ADDRESS sa = {};
        RTS_I32 len = sizeof(sa);
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysSockAccept(m_hListener, &sa, &len, &r);
        if (!RtsHandleValid(h)) {
            if (r == ERR_SOCK_WOULD_BLOCK)
                continue;
            LogAdd(nullptr, m_cmpId, LOG_ERROR, r, 0, "CommDrvTcp: Accept for signaling socket failed with error");
            CloseListener();
            return ERR_FAILED;
        }
        RTS_UI8 presented[kTokenSize];
        if (ReadCandidate(h, presented) && TokenEquals(presented, m_token)) {
            CloseListener();
            m_hThreadEnd = h;
            return ERR_OK;
        }
        SysSockClose(h);
    }
    return ERR_FAILED;
}

// Does not depend on AcceptOwn already running: the system completes the connection from the
// listener's backlog, and the token waits in the socket until the thread reads it.
RTS_RESULT SignalingLink::Connect()
{
    if (m_usPort == 0)
        return ERR_NOTINITIALIZED;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = NewSocket(&r);
    if (!RtsHandleValid(h))
        return r;
    SOCKET_ADDRESS sa = LoopbackAddress(m_usPort);
    r = SysSockConnect(h, &sa, sizeof(sa));
    if (r != ERR_OK) {
        LogAdd(nullptr, m_cmpId, LOG_ERROR, r, 0, "CommDrvTCP: Connect to signaling socket failed with error");
        SysSockClose(h);
        return r;
    }
    // A send may take only part of the token, so the loop continues at the first unsent byte.
    RTS_UI32 sent = 0;
    while (sent < kTokenSize) {
        RTS_SSIZE n = SysSockSend(h, reinterpret_cast<char *>(m_token + sent), kTokenSize - sent, 0, &r);
        if (n <= 0) {
            LogAdd(nullptr, m_cmpId, LOG_ERROR, r, 0, "CommDrvTCP: Could not send the magic string");
            SysSockClose(h);
            return r != ERR_OK ? r : ERR_FAILED;
        }
        sent += static_cast<RTS_UI32>(n);
    }
    RTS_I32 one = 1;
    // Non-blocking only after the token is out: from here on a full link must not block Wake,
    // which Stop calls while holding the driver lock.
    SysSockIoctl(h, SOCKET_FIONBIO, &one);
    // Stored last, so Wake cannot put a letter in front of or into the token.
    m_hSender = h;
    return ERR_OK;
}

RTS_RESULT SignalingLink::Wake(char cLetter)
{
    if (!RtsHandleValid(m_hSender))
        return ERR_NOTINITIALIZED;
    RTS_RESULT r = ERR_OK;
    RTS_SSIZE n = SysSockSend(m_hSender, &cLetter, 1, 0, &r);
    if (n == 1 || r == ERR_SOCK_WOULD_BLOCK)
        return ERR_OK;
    return r != ERR_OK ? r : ERR_FAILED;
}

// Reads once per call. Letters beyond kDrainBytes keep the socket readable, so the next select
// returns at once: 25 letters take three calls (10, 10, 5). The letters are not interpreted, as
// the requests themselves are in the driver core's socket sets.
bool SignalingLink::Drain()
{
    if (!RtsHandleValid(m_hThreadEnd))
        return false;
    char buf[kDrainBytes];
    RTS_RESULT r = ERR_OK;
    // Zero bytes with ERR_OK is the orderly close of the driver's end; Run then goes over to
    // polling.
    if (SysSockRecv(m_hThreadEnd, buf, sizeof(buf), 0, &r) <= 0 && r != ERR_SOCK_WOULD_BLOCK) {
        CloseThreadEnd();
        return false;
    }
    return true;
}
