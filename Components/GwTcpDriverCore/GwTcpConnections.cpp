// Connection records of the TCP comm drivers with never-reused handles, the places of the gateway
// driver's connections with the newcomers waiting for one, and the count of free descriptors of the
// process.
#include "GwTcpConnections.h"
#include "ComponentFrame.h"
#include "GiveWay.h"
#include "SysMem.h"

#include <dirent.h>
#include <string.h>
#include <sys/resource.h>

namespace {

constexpr const char *kCmp = "GwCommDrvTcp";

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

const GwTcpConnections::Record *GwTcpConnections::GiveWay(RTS_UI32 ulPeer, bool bWaiting) const
{
    /* Room to count the addresses sorted: MaxConnections may make the table large. Without it the
       rule counts the slow way. */
    RTS_RESULT r = ERR_OK;
    auto *pScratch = static_cast<uint64_t *>(m_n > 0 ? SysMemAllocData(kCmp, m_n * sizeof(uint64_t), &r) : nullptr);
    const GiveWayChoice choice = GiveWayPick(
        m_n, ulPeer, ~0ull, 0,
        [&](size_t k) {
            const Record &c = m_p[k];
            /* A waiting newcomer that has sent nothing gives way before one in its handshake: a flood
               of connections that only open cannot push a tool out before it has authenticated. */
            return GiveWayEntry{c.hSocket != nullptr && c.bWaiting == bWaiting, c.ulPeer, c.ullActive + ((bWaiting ? c.bSpoke : c.bInUse) ? (1ull << 62) : 0), 0};
        },
        pScratch);
    if (pScratch != nullptr)
        SysMemFreeData(kCmp, pScratch);
    return choice.verdict == GiveWayVerdict::Take ? &m_p[choice.index] : nullptr;
}

GwTcpAdmit GwTcpConnections::Admit(RTS_UI32 ulPeer, RTS_HANDLE *phVictim) const
{
    if (phVictim != nullptr)
        *phVictim = nullptr;
    if (OpenFrom(ulPeer) >= m_ulMaxPerPeer)
        return GwTcpAdmit::TooManyFromPeer;
    RTS_UI32 placed = 0, waiting = 0;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i].hSocket != nullptr)
            (m_p[i].bWaiting ? waiting : placed)++;
    if (placed < m_ulMax)
        return GwTcpAdmit::Ok;
    if (waiting < m_ulMaxWaiting)
        return GwTcpAdmit::Wait;
    const Record *pVictim = GiveWay(ulPeer, true);
    if (pVictim == nullptr)
        return GwTcpAdmit::TooMany;
    if (phVictim != nullptr)
        *phVictim = HandleFromId(pVictim->ullId);
    return GwTcpAdmit::Evict;
}

GwTcpAdmit GwTcpConnections::Place(RTS_HANDLE hConnection, RTS_HANDLE *phVictim)
{
    if (phVictim != nullptr)
        *phVictim = nullptr;
    Record *p = Find(hConnection);
    if (p == nullptr || p->hSocket == nullptr)
        return GwTcpAdmit::TooMany;
    if (!p->bWaiting)
        return GwTcpAdmit::Ok;
    RTS_UI32 placed = 0;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i].hSocket != nullptr && !m_p[i].bWaiting)
            placed++;
    if (placed < m_ulMax) {
        p->bWaiting = false;
        return GwTcpAdmit::Ok;
    }
    /* Only a newcomer that has authenticated takes another's place: a flood of connections that
       merely open cannot cycle the table. */
    if (!p->bAuthenticated)
        return GwTcpAdmit::Wait;
    const Record *pVictim = GiveWay(p->ulPeer, false);
    if (pVictim == nullptr)
        return GwTcpAdmit::TooMany;
    if (phVictim != nullptr)
        *phVictim = HandleFromId(pVictim->ullId);
    return GwTcpAdmit::Evict;
}

void GwTcpConnections::SetState(RTS_HANDLE hConnection, bool bAuthenticated, bool bInUse)
{
    if (Record *p = Find(hConnection)) {
        p->bAuthenticated = bAuthenticated;
        p->bInUse = bInUse;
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

RTS_HANDLE GwTcpConnections::Add(RTS_HANDLE hSocket, RTS_UI32 ulPeer, bool bWaiting)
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
    m_p[m_n++] = Record{static_cast<RTS_UI64>(reinterpret_cast<RTS_UINTPTR>(h)), hSocket, ulPeer, ++m_ullActivity, nullptr, bWaiting, false, false, false};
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
    *p = m_p[--m_n];
    return hSocket;
}

void GwTcpConnections::Free()
{
    if (m_p != nullptr)
        SysMemFreeData(kCmp, m_p);
    m_p = nullptr;
    m_n = m_cap = 0;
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
