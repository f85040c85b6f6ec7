// Connection records of the TCP comm drivers with never-reused handles, and the count of free
// descriptors of the process.
#include "GwTcpConnections.h"
#include "ComponentFrame.h"
#include "SysMem.h"

#include <algorithm>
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

GwTcpAdmit GwTcpConnections::Admit(RTS_UI32 ulPeer, RTS_HANDLE *phVictim) const
{
    const RTS_UI32 own = OpenFrom(ulPeer);
    if (own >= m_ulMaxPerPeer)
        return GwTcpAdmit::TooManyFromPeer;
    if (Open() < m_ulMax)
        return GwTcpAdmit::Ok;
    /* Full: the open connections per peer, from the peers sorted. */
    RTS_UI32 n = 0;
    for (RTS_UI32 i = 0; i < m_n; i++)
        if (m_p[i].hSocket != nullptr)
            m_pPeers[n++] = m_p[i].ulPeer;
    std::sort(m_pPeers, m_pPeers + n);
    RTS_UI32 most = 0;
    for (RTS_UI32 i = 0, run = 0; i < n; i++) {
        run = i > 0 && m_pPeers[i] == m_pPeers[i - 1] ? run + 1 : 1;
        most = run > most ? run : most;
    }
    if (own >= most)
        return GwTcpAdmit::TooMany;
    /* Among the peers holding the most, the least recently active connection gives way. */
    const Record *pVictim = nullptr;
    for (RTS_UI32 i = 0; i < m_n; i++) {
        const Record &r = m_p[i];
        if (r.hSocket == nullptr || (pVictim != nullptr && r.ullActive >= pVictim->ullActive))
            continue;
        const auto range = std::equal_range(m_pPeers, m_pPeers + n, r.ulPeer);
        if (static_cast<RTS_UI32>(range.second - range.first) == most)
            pVictim = &r;
    }
    if (pVictim == nullptr)
        return GwTcpAdmit::TooMany;
    if (phVictim != nullptr)
        *phVictim = HandleFromId(pVictim->ullId);
    return GwTcpAdmit::Evict;
}

RTS_HANDLE GwTcpConnections::Add(RTS_HANDLE hSocket, RTS_UI32 ulPeer)
{
    if (m_n == m_cap) {
        const RTS_UI32 cap = m_cap == 0 ? 16 : 2 * m_cap;
        RTS_RESULT r = ERR_OK;
        auto *p = static_cast<Record *>(SysMemAllocData(kCmp, cap * sizeof(Record), &r));
        auto *pPeers = static_cast<RTS_UI32 *>(SysMemAllocData(kCmp, cap * sizeof(RTS_UI32), &r));
        if (p == nullptr || pPeers == nullptr) {
            if (p != nullptr)
                SysMemFreeData(kCmp, p);
            if (pPeers != nullptr)
                SysMemFreeData(kCmp, pPeers);
            return nullptr;
        }
        if (m_p != nullptr) {
            memcpy(p, m_p, m_n * sizeof(Record));
            SysMemFreeData(kCmp, m_p);
            SysMemFreeData(kCmp, m_pPeers);
        }
        m_p = p;
        m_pPeers = pPeers;
        m_cap = cap;
    }
    /* A value a handle cannot take (null, all ones) or one still in use is passed over. */
    RTS_HANDLE h = nullptr;
    do {
        h = HandleFromId(m_ullNext++);
    } while (!RtsHandleValid(h) || Find(h) != nullptr);
    m_p[m_n++] = Record{static_cast<RTS_UI64>(reinterpret_cast<RTS_UINTPTR>(h)), hSocket, ulPeer, ++m_ullActivity, nullptr};
    return h;
}

void GwTcpConnections::Touch(RTS_HANDLE hConnection)
{
    if (Record *p = Find(hConnection))
        p->ullActive = ++m_ullActivity;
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
    if (m_p != nullptr) {
        SysMemFreeData(kCmp, m_p);
        SysMemFreeData(kCmp, m_pPeers);
    }
    m_p = nullptr;
    m_pPeers = nullptr;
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
