// Datagrams of the UDP block driver: the router's send function, the receive pass over all slots
// and the communication task that waits for them.
#include "BlkDrvUdpInternal.h"
#include "CmpRouter.h"
#include "LogClasses.h"
#include "SysExcept.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

#include <string.h>

namespace {

constexpr RTS_UI32 kAllOnes = 0xFFFFFFFFu;
constexpr RTS_UI32 kReadsPerSlot = 5;
constexpr RTS_UI32 kReadBuffer = 600;
// Never reset, so the select warning in TaskBody stops after ten failures instead of filling the
// log.
int s_selectFailures = 0;

bool InSubnet(const UDP_SLOT &s, RTS_UI32 ulAddr) { return ((s.ulOwnAddr ^ ulAddr) & ~s.ulHostMask) == 0; }
bool InAdapterSubnet(const UDP_SLOT &s, RTS_UI32 ulAddr) { return ((s.ulOwnAddr ^ ulAddr) & s.ulAdapterMask) == 0; }

/* One datagram to ulAddr:ulPort; 0, 6 would block, 1 failed or short. */
RTS_RESULT SendOne(RTS_HANDLE h, RTS_UI32 ulAddr, RTS_UI32 ulPort, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    SOCKET_ADDRESS a = {};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = SysSockHtons(static_cast<RTS_UI16>(ulPort));
    a.sin_addr = SysSockHtonl(ulAddr);
    RTS_RESULT r = ERR_OK;
    RTS_SSIZE n = SysSockSendTo(h, reinterpret_cast<char *>(const_cast<RTS_UI8 *>(pData)), ulSize, 0, &a, sizeof(a), &r);
    if (r == ERR_SOCK_WOULD_BLOCK)
        return ERR_NOBUFFER;
    return (r != ERR_OK || n != static_cast<RTS_SSIZE>(ulSize)) ? ERR_FAILED : ERR_OK;
}

/* "SortOption" bit 1: a directed datagram of a 0.0.0.0-mask slot leaves through the slot whose
   adapter subnet holds the destination, with the sender rewritten to that slot's link address. */
int RedirectSlot(int iSlot, RTS_UI32 ulDest, RTS_UI8 *pCopy, RTS_UI32 ulSize)
{
    const UDP_SLOT &s = g_udp.pSlots[iSlot];
    if (s.ulHostMask != kAllOnes || s.ulAdapterMask == 0 || InAdapterSubnet(s, ulDest))
        return iSlot;
    for (int j = 0; j < g_udp.nSlots; j++) {
        const UDP_SLOT &o = g_udp.pSlots[j];
        if (j == iSlot || o.ulOwnAddr == 0 || o.ulHostMask != kAllOnes || !InAdapterSubnet(o, ulDest) || o.hSocket == RTS_INVALID_HANDLE)
            continue;
        PEER_ADDRESS rx, tx;
        // The sender field must have the word count of the other slot's link address: 5 bytes give
        // (5 + 1) / 2 = 3 words. Nothing has been written at this point, so the caller can still
        // send the datagram unchanged.
        if (RouterGetBlkAddresses(pCopy, ulSize, &rx, &tx, nullptr) != ERR_OK || tx.nCount != (o.usAddrLen + 1u) / 2u)
            return iSlot;
        NETWORK_ADDRESS own = UdpLinkAddress(o.ulOwnAddr, o.ulHostMask, o.usHostBits, o.ulPortIndex);
        RTS_UI8 *pWords = reinterpret_cast<RTS_UI8 *>(const_cast<RTS_UI16 *>(tx.pAddress));
        RTS_UI32 bytes = 2 * tx.nCount;
        memset(pWords, 0, bytes);
        // The address is right-aligned behind zeros: 5 bytes in a field of 6 start at offset 1.
        memcpy(pWords + bytes - own.nLength, own.address, own.nLength);
        return j;
    }
    return iSlot;
}

} // namespace

// The link address is a packed number: the low usHostBits are the host part, the next two bits the
// port index. An empty address, or one with all its bits set, means broadcast. The slot is read
// without the driver lock, so this function relies on UdpRemoveSlot to unregister the interface
// before it closes the sockets.
extern "C" RTS_RESULT BlkDrvUdpSend(RTS_UI64 hDriver, NETWORK_ADDRESS addrTo, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    if (g_udp.pSlots == nullptr || hDriver >= static_cast<RTS_UI64>(g_udp.nSlots) || (pData == nullptr && ulSize > 0))
        return ERR_PARAMETER;
    int iSlot = static_cast<int>(hDriver);
    const UDP_SLOT *pSlot = &g_udp.pSlots[iSlot];
    RTS_HANDLE h = pSlot->hSocket;
    if (pSlot->ulOwnAddr == 0 || h == RTS_INVALID_HANDLE || (addrTo.nLength != 0 && addrTo.nLength != pSlot->usAddrLen))
        return ERR_PARAMETER;
    RTS_UI64 v = 0;
    for (RTS_UI32 i = 0; i < addrTo.nLength && i < NETWORK_ADDRESS_MAX_LEN; i++)
        v = (v << 8) | addrTo.address[i];
    RTS_UI32 bits = pSlot->usHostBits + 2u;
    // Shifting a 32-bit value by 32 or more is undefined, so wide addresses get the full mask. 8
    // host bits give 10 bits and lowMask 0x3FF.
    RTS_UI32 lowMask = bits >= 32 ? kAllOnes : ((1u << bits) - 1u);
    bool broadcast = addrTo.nLength == 0 || (static_cast<RTS_UI32>(v) & lowMask) == lowMask;
    if (broadcast) {
        RTS_UI32 dest;
        bool isLocal = pSlot->pAdapter == nullptr && pSlot->ulOwnAddr == BLKDRVUDP_LOCALHOST;
        if (isLocal)
            dest = BLKDRVUDP_LOCALHOST;
        else if (pSlot->ulRemoteAddr != 0)
            dest = pSlot->ulRemoteAddr;
        else if (pSlot->ulHostMask == kAllOnes && pSlot->ulAdapterMask != kAllOnes && g_udp.iSendGlobalBroadcast == 0)
            dest = pSlot->ulOwnAddr | ~pSlot->ulAdapterMask;
        else
            dest = pSlot->ulOwnAddr | pSlot->ulHostMask;
        RTS_RESULT result = ERR_OK;
        // A receiver may be bound to any of the four ports, so each gets a copy. A failure does
        // not stop the loop; the first error is the one returned.
        for (RTS_UI32 p = 0; p < 4; p++) {
            RTS_RESULT r = SendOne(h, dest, BLKDRVUDP_BASE_PORT + p, pData, ulSize);
            if (r != ERR_OK && result == ERR_OK)
                result = r;
        }
        // The second round goes to the slot's own address, for nodes on this machine that hold
        // other ports of the range. The copy that reaches this slot's own port is dropped in
        // ReadOne.
        if (!isLocal && pSlot->ulRemoteAddr == 0) {
            for (RTS_UI32 p = 0; p < 4; p++) {
                RTS_RESULT r = SendOne(h, pSlot->ulOwnAddr, BLKDRVUDP_BASE_PORT + p, pData, ulSize);
                if (r != ERR_OK && result == ERR_OK)
                    result = r;
            }
        }
        return result;
    }
    RTS_UI32 portIndex = static_cast<RTS_UI32>(v >> pSlot->usHostBits) & 3u;
    RTS_UI32 dest = (pSlot->ulOwnAddr & ~pSlot->ulHostMask) | (static_cast<RTS_UI32>(v) & pSlot->ulHostMask);
    // The size test keeps the copy inside the stack buffer; a larger datagram leaves through its
    // own slot without a redirect.
    if ((g_udp.iSortOption & 2) != 0 && ulSize <= BLKDRVUDP_MAX_BLOCK) {
        RTS_UI8 copy[BLKDRVUDP_MAX_BLOCK];
        memcpy(copy, pData, ulSize);
        int j = RedirectSlot(iSlot, dest, copy, ulSize);
        if (j != iSlot) {
            RTS_HANDLE hOther = g_udp.pSlots[j].hSocket;
            if (hOther == RTS_INVALID_HANDLE)
                return ERR_FAILED;
            return SendOne(hOther, dest, BLKDRVUDP_BASE_PORT + portIndex, copy, ulSize);
        }
    }
    return SendOne(h, dest, BLKDRVUDP_BASE_PORT + portIndex, pData, ulSize);
}

namespace {

/* Reads one datagram of a slot under the driver lock: 1 none, 0 a datagram (ulSize 0 when dropped). */
int ReadOne(int iSlot, SOCKET_FD_SET *pSelected, bool bFirst, RTS_UI8 *pBuf, RTS_UI32 *pulSize, SOCKET_ADDRESS *pFrom)
{
    UDP_SLOT &s = g_udp.pSlots[iSlot];
    *pulSize = 0;
    if (s.hSocket == RTS_INVALID_HANDLE)
        return 1;
    RTS_HANDLE socks[2] = {s.hBcSocket, s.hSocket};
    for (RTS_HANDLE h : socks) {
        if (h == RTS_INVALID_HANDLE)
            continue;
        RTS_I32 pending = 0;
        bool ready = SysSockIoctl(h, SOCKET_FIONREAD, &pending) == ERR_OK && pending > 0;
        // The select result counts for the first read of a pass only, because that read may have
        // emptied the socket. Later reads, and passes without a select set, rely on the pending
        // byte count.
        if (!ready && bFirst && pSelected != nullptr)
            ready = SysSockFdIsset(h, pSelected) != 0;
        if (!ready)
            continue;
        RTS_RESULT r = ERR_OK;
        RTS_SSIZE n = SysSockRecvFrom(h, reinterpret_cast<char *>(pBuf), kReadBuffer, 0, pFrom, sizeof(*pFrom), &r);
        if (r != ERR_OK || n <= 0)
            continue;
        RTS_UI32 port = SysSockNtohs(pFrom->sin_port);
        RTS_UI32 from = SysSockNtohl(pFrom->sin_addr);
        // A link address has two bits for the port index, so a sender outside 1740..1743 could not
        // be expressed. Returning 0 with size 0 tells the caller that a datagram was consumed and
        // reading may go on.
        if (port < BLKDRVUDP_BASE_PORT || port > BLKDRVUDP_BASE_PORT + 3)
            return 0;
        // This is the slot's own broadcast coming back. Another node on this machine has the same
        // address but a different port index, so it passes.
        if (from == s.ulOwnAddr && port - BLKDRVUDP_BASE_PORT == s.ulPortIndex)
            return 0;
        *pulSize = static_cast<RTS_UI32>(n);
        return 0;
    }
    return 1;
}

} // namespace

// The lock is taken anew for each datagram, and the network handle and sender are copied out under
// it, so the router is called without the lock. Dropped datagrams also make the result true,
// because TaskBody uses it to decide whether to pause.
bool UdpReceivePass(SOCKET_FD_SET *pSelected)
{
    bool any = false;
    RTS_UI8 buf[kReadBuffer];
    for (int i = 0; g_udp.pSlots != nullptr && i < g_udp.nSlots; i++) {
        for (RTS_UI32 k = 0; k < kReadsPerSlot; k++) {
            if (g_udp.bMultitasking)
                SysSemEnter(g_udp.hLock);
            RTS_UI32 size = 0;
            SOCKET_ADDRESS from = {};
            int none = g_udp.pSlots[i].ulOwnAddr == 0 ? 1 : ReadOne(i, pSelected, k == 0, buf, &size, &from);
            int iTake = i;
            RTS_UI64 hNetwork = ROUTER_INVALID_NETWORK;
            NETWORK_ADDRESS sender = {};
            if (none == 0 && size > 0) {
                RTS_UI32 addr = SysSockNtohl(from.sin_addr);
                RTS_UI32 portIndex = SysSockNtohs(from.sin_port) - BLKDRVUDP_BASE_PORT;
                // With bit 0 set, a sender outside this slot's subnet is credited to the first
                // slot whose subnet holds it. If there is none, the datagram is discarded and this
                // slot's turn ends.
                if ((g_udp.iSortOption & 1) != 0 && !InSubnet(g_udp.pSlots[i], addr)) {
                    iTake = -1;
                    for (int j = 0; j < g_udp.nSlots && iTake < 0; j++)
                        if (g_udp.pSlots[j].ulOwnAddr != 0 && InSubnet(g_udp.pSlots[j], addr))
                            iTake = j;
                }
                if (iTake >= 0) {
                    const UDP_SLOT &t = g_udp.pSlots[iTake];
                    hNetwork = t.hNetwork;
                    sender = UdpLinkAddress(addr, t.ulHostMask, t.usHostBits, portIndex);
                }
            }
            if (g_udp.bMultitasking)
                SysSemLeave(g_udp.hLock);
            if (none != 0)
                break;
            any = true;
            if (size == 0)
                continue;
            if (iTake < 0)
                break;
            if (hNetwork != ROUTER_INVALID_NETWORK)
                RouterHandleData(hNetwork, sender, buf, size, 0);
        }
    }
    return any;
}

namespace {

RTS_RESULT TaskBody(TASK_BODY_PARAM *pParam);

RTS_RESULT TaskException(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    RTS_RESULT r;
    const char *name = SysTaskGetName(hTask, &r);
    UdpLog(LOG_EXCEPTION, ulException, 1, "*EXCEPTION* <task>%s</task> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>",
           name != nullptr ? name : "BlkDrvUdp", pContext ? static_cast<unsigned>(pContext->IP) : 0u,
           pContext ? static_cast<unsigned>(pContext->BP) : 0u, pContext ? static_cast<unsigned>(pContext->SP) : 0u);
    if (g_udp.bMultitasking && g_udp.bRunning) {
        // Cleared before the restart: if no new task can be created, the handle stays invalid and
        // the hook's CH_COMM_CYCLE branch takes over the receiving.
        g_udp.hTask = RTS_INVALID_HANDLE;
        UdpStartTask();
    }
    return ERR_OK;
}

RTS_RESULT TaskBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    while (!pParam->bExit) {
        SOCKET_FD_SET set;
        // Rebuilt in each round, because select overwrites the set and UdpCheckIfDue may have
        // opened or closed sockets.
        SysSockFdZero(&set);
        SysSemEnter(g_udp.hLock);
        UdpCheckIfDue();
        for (int i = 0; g_udp.pSlots != nullptr && i < g_udp.nSlots; i++) {
            const UDP_SLOT &s = g_udp.pSlots[i];
            if (s.ulOwnAddr == 0)
                continue;
            if (s.hSocket != RTS_INVALID_HANDLE)
                SysSockFdInit(s.hSocket, &set);
            if (s.hBcSocket != RTS_INVALID_HANDLE)
                SysSockFdInit(s.hBcSocket, &set);
        }
        SysSemLeave(g_udp.hLock);
        if (set.fd_count == 0) {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
            continue;
        }
        SOCKET_TIMEVAL tv = {0, 97000};
        RTS_I32 nReady = 0;
        RTS_RESULT r = SysSockSelect(SOCKET_FD_SETSIZE, &set, nullptr, nullptr, &tv, &nReady);
        if (r == ERR_SOCK_TIMED_OUT)
            continue;
        if (r != ERR_OK) {
            if (s_selectFailures < 10) {
                s_selectFailures++;
                UdpLog(LOG_WARNING, r, 11, "CAL_SysSockSelect failed, this may decrease the communication performance");
            }
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
            continue;
        }
        // Select reported a socket but nothing could be read; the pause keeps the loop from
        // spinning.
        if (!UdpReceivePass(&set))
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

} // namespace

RTS_RESULT UdpStartTask(void)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate2("BlkDrvUdp", "Communication", TaskBody, nullptr, 95, 0, 0, TaskException, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr) {
        // From here on UdpReceivePass skips the lock, and the communication cycle does the work of
        // the task.
        g_udp.bMultitasking = 0;
        UdpLog(LOG_WARNING, ERR_FAILED, 0, "Blockdriver UDP: Could not create the communication thread. Running in singletasking mode");
        return r != ERR_OK ? r : ERR_FAILED;
    }
    g_udp.hTask = h;
    SysTaskResume(h);
    return ERR_OK;
}

void UdpStopTask(void)
{
    RTS_HANDLE h = g_udp.hTask;
    g_udp.hTask = RTS_INVALID_HANDLE;
    if (h != RTS_INVALID_HANDLE)
        SysTaskExit(h, 5000);
}
