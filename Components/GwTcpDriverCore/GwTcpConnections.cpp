// Connection records of the TCP comm drivers with never-reused handles, the places of the gateway
// driver's connections with their tenures and the newcomers waiting their turn for one, and the
// count of free descriptors of the process.
#include "GwTcpConnections.h"
#include "ComponentFrame.h"
#include "SysMem.h"

#include <dirent.h>
#include <string.h>
#include <sys/resource.h>

namespace {

constexpr const char *kCmp = "GwCommDrvTcp";

/* The arrival of an owed request is told as an age, read a moment before the driver's clock: the
   same request may seem this much younger at a later look. */
constexpr RTS_UI64 kOwedSlackMs = 100;

RTS_HANDLE HandleFromId(RTS_UI64 id) { return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(id)); }

} // namespace

GwTcpConnections::Record *GwTcpConnections::Find(RTS_HANDLE hConnection) const
{
    if (!RtsHandleValid(hConnection))
        return nullptr;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (HandleFromId(m_p[i].ullId) == hConnection)
            return &m_p[i];
    return nullptr;
}

RTS_UI32 GwTcpConnections::Open() const
{
    RTS_UI32 n = 0;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i].hSocket != nullptr)
            n++;
    return n;
}

RTS_UI32 GwTcpConnections::OpenFrom(RTS_UI32 ulPeer) const
{
    RTS_UI32 n = 0;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i].hSocket != nullptr && m_p[i].ulPeer == ulPeer)
            n++;
    return n;
}

RTS_UI32 GwTcpConnections::Placed() const
{
    RTS_UI32 n = 0;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i].hSocket != nullptr && !m_p[i].bWaiting)
            n++;
    return n;
}

GiveWayEntry GwTcpConnections::PlaceEntry(const Record &c) const
{
    /* The answers owed when the place was first seen past its tenure hold it while any of them is
       still owed, never past the cap; answers asked for later buy nothing. */
    const bool bHolding = c.bHoldTaken && c.bHeld && c.bOwed && c.ullOwedSince <= c.ullHeldFor + kOwedSlackMs;
    return GiveWayEntry{c.hSocket != nullptr && !c.bWaiting, c.ulPeer, c.ullGivenAt, bHolding ? c.ullHoldCap : 0};
}

const GwTcpConnections::Record *GwTcpConnections::RoomGiveWay(RTS_UI32 ulPeer) const
{
    /* Room to count the addresses sorted: MaxConnections may make the table large. Without it the
       rule counts the slow way. Only newcomers that have sent nothing take part, the least recently
       active first: one in its handshake or in line keeps its turn, so a flood of connections cannot
       push out a tool that speaks; further newcomers wait in the backlog meanwhile. */
    RTS_RESULT r = ERR_OK;
    auto *pScratch = static_cast<uint64_t *>(m_n > 0 ? SysMemAllocData(kCmp, m_n * sizeof(uint64_t), &r) : nullptr);
    /* No tenure here: every one of them may give way at once. */
    const GiveWayChoice choice = GiveWayPick(
        m_n, ulPeer, ~0ull, 0,
        [&](size_t k) {
            const Record &c = m_p[k];
            const bool bIn = c.hSocket != nullptr && c.bWaiting && !c.bSpoke && !m_line.Holds(c.ullId);
            return GiveWayEntry{bIn, c.ulPeer, c.ullActive, 0};
        },
        pScratch);
    if (pScratch != nullptr)
        SysMemFreeData(kCmp, pScratch);
    return choice.verdict == GiveWayVerdict::Take ? &m_p[choice.index] : nullptr;
}

RTS_HANDLE GwTcpConnections::RoomVictim() const
{
    /* No peer holds none of the room but the one that knocks, unknown yet: 0 is no peer address. */
    const Record *p = RoomGiveWay(0);
    return p != nullptr ? HandleFromId(p->ullId) : nullptr;
}

GwTcpAdmit GwTcpConnections::Admit(RTS_UI32 ulPeer, RTS_HANDLE *phVictim) const
{
    if (phVictim != nullptr)
        *phVictim = nullptr;
    if (OpenFrom(ulPeer) >= m_ulMaxPerPeer)
        return GwTcpAdmit::TooManyFromPeer;
    /* A place that comes free is kept for the one first in line. */
    if (Placed() < m_ulMax && m_line.Empty())
        return GwTcpAdmit::Ok;
    if (Waiting() < m_ulMaxWaiting)
        return GwTcpAdmit::Wait;
    const Record *pVictim = RoomGiveWay(ulPeer);
    if (pVictim == nullptr)
        return GwTcpAdmit::TooMany;
    if (phVictim != nullptr)
        *phVictim = HandleFromId(pVictim->ullId);
    return GwTcpAdmit::Evict;
}

void GwTcpConnections::JoinLine()
{
    /* In the order they came: handles are given in increasing order. One per address: another of an
       address already in line joins once that one has its place. */
    for (;;) {
        const Record *pNext = nullptr;
        for (RTS_UI32 i = 0; i < m_n; i++) {
            const Record &c = m_p[i];
            if (c.hSocket == nullptr || !c.bWaiting || !c.bAuthenticated || m_line.Holds(c.ullId) || m_line.HoldsAddress(c.ulPeer))
                continue;
            if (pNext == nullptr || c.ullId < pNext->ullId)
                pNext = &c;
        }
        if (pNext == nullptr || !m_line.Join(pNext->ulPeer, pNext->ullId))
            return;
    }
}

GwTcpAdmit GwTcpConnections::PlaceNext(RTS_UI64 ullNow, RTS_HANDLE *phNewcomer, RTS_HANDLE *phVictim)
{
    *phNewcomer = *phVictim = nullptr;
    JoinLine();
    Record *pNext = nullptr;
    uint64_t ullFront = 0;
    if (m_line.Front(&ullFront)) {
        pNext = Find(HandleFromId(ullFront));
    } else {
        /* Nobody in line: a free place goes to the earliest waiting newcomer, in its handshake or
           not yet speaking. */
        for (RTS_UI32 i = 0; i < m_n; i++)
            if (m_p[i].hSocket != nullptr && m_p[i].bWaiting && (pNext == nullptr || m_p[i].ullId < pNext->ullId))
                pNext = &m_p[i];
        if (pNext != nullptr && Placed() >= m_ulMax)
            pNext = nullptr;
    }
    if (pNext == nullptr)
        return GwTcpAdmit::Wait;
    *phNewcomer = HandleFromId(pNext->ullId);
    if (Placed() < m_ulMax) {
        m_line.Leave(pNext->ullId);
        pNext->bWaiting = false;
        pNext->ullGivenAt = ullNow;
        pNext->bHoldTaken = pNext->bHeld = false;
        return GwTcpAdmit::Ok;
    }
    RTS_RESULT r = ERR_OK;
    auto *pScratch = static_cast<uint64_t *>(SysMemAllocData(kCmp, m_n * sizeof(uint64_t), &r));
    const GiveWayChoice choice =
        GiveWayPick(m_n, pNext->ulPeer, ullNow, m_ullTenureMs, [&](size_t k) { return PlaceEntry(m_p[k]); }, pScratch);
    if (pScratch != nullptr)
        SysMemFreeData(kCmp, pScratch);
    switch (choice.verdict) {
    case GiveWayVerdict::Take:
        *phVictim = HandleFromId(m_p[choice.index].ullId);
        return GwTcpAdmit::Evict;
    case GiveWayVerdict::Refuse:
        return GwTcpAdmit::TooMany;
    case GiveWayVerdict::Wait:
    default:
        return GwTcpAdmit::Wait;
    }
}

void GwTcpConnections::SetState(RTS_HANDLE hConnection, bool bAuthenticated, bool bOwed, RTS_UI32 ulOwedMs, RTS_UI64 ullNow)
{
    Record *p = Find(hConnection);
    if (p == nullptr)
        return;
    p->bAuthenticated = bAuthenticated;
    p->bOwed = bOwed;
    p->ullOwedSince = bOwed ? (ullNow > ulOwedMs ? ullNow - ulOwedMs : 0) : 0;
    if (!p->bWaiting && !p->bHoldTaken && ullNow >= p->ullGivenAt && ullNow - p->ullGivenAt >= m_ullTenureMs) {
        p->bHoldTaken = true;
        p->bHeld = bOwed;
        p->ullHeldFor = p->ullOwedSince;
        p->ullHoldCap = p->ullOwedSince + m_ullHoldMaxMs;
    }
}

RTS_HANDLE GwTcpConnections::HandleAt(RTS_UI32 i, bool bWaiting) const
{
    if (i >= m_n || m_p[i].hSocket == nullptr || m_p[i].bWaiting != bWaiting)
        return nullptr;
    return HandleFromId(m_p[i].ullId);
}

RTS_UI32 GwTcpConnections::Waiting() const
{
    RTS_UI32 n = 0;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i].hSocket != nullptr && m_p[i].bWaiting)
            n++;
    return n;
}

RTS_HANDLE GwTcpConnections::Add(RTS_HANDLE hSocket, RTS_UI32 ulPeer, bool bWaiting, RTS_UI64 ullNow)
{
    if (m_n == m_cap) {
        const RTS_UI32 cap = m_cap == 0 ? 16 : 2 * m_cap;
        RTS_RESULT r = ERR_OK;
        auto *p = static_cast<Record *>(SysMemAllocData(kCmp, cap * sizeof(Record), &r));
        if (p == nullptr)
            return nullptr;
        if (m_p != nullptr) {
            memcpy(p, m_p, m_n * sizeof(Record));
            SysMemFreeData(kCmp, m_p);
        }
        m_p = p;
        m_cap = cap;
    }
    /* A value a handle cannot take (null, all ones) or one still in use is passed over. */
    RTS_HANDLE h = nullptr;
    do {
        h = HandleFromId(m_ullNext++);
    } while (!RtsHandleValid(h) || Find(h) != nullptr);
    Record rec{};
    rec.ullId = static_cast<RTS_UI64>(reinterpret_cast<RTS_UINTPTR>(h));
    rec.hSocket = hSocket;
    rec.ulPeer = ulPeer;
    rec.ullActive = ++m_ullActivity;
    rec.bWaiting = bWaiting;
    rec.ullGivenAt = ullNow;
    m_p[m_n++] = rec;
    return h;
}

void GwTcpConnections::Touch(RTS_HANDLE hConnection, bool bReceived)
{
    if (Record *p = Find(hConnection)) {
        p->ullActive = ++m_ullActivity;
        p->bSpoke = p->bSpoke || bReceived;
    }
}

RTS_UI32 GwTcpConnections::PeerOf(RTS_HANDLE hConnection) const
{
    const Record *p = Find(hConnection);
    return p != nullptr ? p->ulPeer : 0;
}

RTS_HANDLE GwTcpConnections::SocketOf(RTS_HANDLE hConnection) const
{
    const Record *p = Find(hConnection);
    return p != nullptr ? p->hSocket : nullptr;
}

RTS_HANDLE GwTcpConnections::HandleOf(RTS_HANDLE hSocket, bool bDetached) const
{
    if (hSocket == nullptr)
        return nullptr;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i].hSocket == hSocket || (bDetached && m_p[i].hClosing == hSocket))
            return HandleFromId(m_p[i].ullId);
    return nullptr;
}

void GwTcpConnections::Detach(RTS_HANDLE hConnection)
{
    Record *p = Find(hConnection);
    if (p != nullptr && p->hSocket != nullptr) {
        m_line.Leave(p->ullId);
        p->hClosing = p->hSocket;
        p->hSocket = nullptr;
    }
}

void GwTcpConnections::Closed(RTS_HANDLE hSocket)
{
    if (hSocket == nullptr)
        return;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i].hClosing == hSocket)
            m_p[i].hClosing = nullptr;
}

RTS_HANDLE GwTcpConnections::Remove(RTS_HANDLE hConnection)
{
    Record *p = Find(hConnection);
    if (p == nullptr)
        return nullptr;
    RTS_HANDLE hSocket = p->hSocket;
    m_line.Leave(p->ullId);
    *p = m_p[--m_n];
    return hSocket;
}

void GwTcpConnections::Free()
{
    if (m_p != nullptr)
        SysMemFreeData(kCmp, m_p);
    m_p = nullptr;
    m_n = m_cap = 0;
    m_line.Clear();
}

RTS_I32 GwTcpCountFreeDescriptors(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return -1;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    RTS_I64 open = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            open++;
    closedir(d);
    /* The listing's own descriptor was counted and is closed again. */
    const RTS_I64 n = static_cast<RTS_I64>(rl.rlim_cur) - (open - 1);
    return n < 0 ? 0 : (n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<RTS_I32>(n));
}
