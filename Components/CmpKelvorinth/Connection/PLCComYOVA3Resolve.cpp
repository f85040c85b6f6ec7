// How the local-router V3 connection finds its controller (by IPv4 address or host name through the
// TCP block driver's address, by node name) and the network scan with its PLC-found records.
#include "PLCComYOVA3.h"
#include "LogClasses.h"
#include "PlcConfig.h"
#include "SysSocket.h"
#include "SysTask.h"
#include "SysTime.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

namespace {

// The resolve callbacks only store state words and signal no event, so ResolveNodename looks at
// them again at this interval.
constexpr RTS_UI32 kPollMs = 100;
constexpr RTS_UI8 kBlkDrvTcp = 1;
constexpr RTS_RESULT kNsTableFull = 11;
// OnScanAnswer reports this result as the end of the scan; other failures become -1.
constexpr RTS_RESULT kNsTimeout = 5;

/* A copy of the answering node's words as the connection's address. */
void TakeAddress(PEER_ADDRESS &a, const NODE_ADDRESS &node)
{
    // A longer count is cut to MAX_NODEADDR_LEN, which bounds both the allocation and the copy.
    const RTS_UI32 n = node.nCount <= MAX_NODEADDR_LEN ? node.nCount : MAX_NODEADDR_LEN;
    // A failed allocation must not throw into the channel layer's callback. It leaves a null
    // pointer with count 0, which ResolvePlcAddress treats as no node found.
    auto *p = n > 0 ? new (std::nothrow) RTS_UI16[n] : nullptr;
    if (p != nullptr)
        memcpy(p, node.address, n * sizeof(RTS_UI16));
    // The connection owns this array, so the previous one is freed before the pointer is replaced.
    // Callers hold m_addressLock.
    delete[] a.pAddress;
    a.nType = PEER_ADDRESS_ABSOLUTE;
    a.nOffset = 0;
    a.pAddress = p;
    a.nCount = p != nullptr ? n : 0;
}

// For log texts only: each unit outside ASCII becomes '?', so "Zürich" is logged as "Z?rich". A
// null name gives an empty string.
std::string NarrowName(const RTS_WCHAR *pw)
{
    std::string s;
    for (size_t i = 0; pw != nullptr && pw[i] != 0; i++)
        s += pw[i] < 0x80 ? static_cast<char>(pw[i]) : '?';
    return s;
}

} // namespace

// Turns m_pszIpAddress into four address bytes, packs them with the port into a TCP link address
// and asks the name service which node answers there. OnResolveAddress stores the node in
// m_PlcAddress. m_ulResolveAddrState is 1 while the request runs and 2 once it is answered.
long CPLCComYOVA3::ResolvePlcAddress()
{
    RTS_UI32 ulAddr = 0;
    if (SysSockInetAddr(m_pszIpAddress, &ulAddr) != ERR_OK) {
        if (StrCmpNoCase(m_pszIpAddress, "localhost") == 0) {
            SysSockInetAddr("127.0.0.1", &ulAddr);
        } else {
            SOCKET_HOSTENT host{};
            // Only four-byte addresses are accepted, because the copy below fills a 32-bit value.
            // The first entry of the list is used.
            if (SysSockGetHostByName(m_pszIpAddress, &host) != ERR_OK || host.h_addr_list == nullptr ||
                host.h_addr_list[0] == nullptr || host.h_length != 4) {
                Log(LOG_ERROR, 0, "CPLCComYOVA3: No valid ip address or hostname of PLC could not be resolved. '%s'",
                    m_pszIpAddress);
                return PLCCOM_FAILED;
            }
            memcpy(&ulAddr, host.h_addr_list[0], 4);
        }
        const auto *b = reinterpret_cast<const RTS_UI8 *>(&ulAddr);
        Log(LOG_INFO, 0, "CPLCComYOVA3: Hostname of PLC given. Resolved '%s' to '%u.%u.%u.%u'.", m_pszIpAddress, b[0],
            b[1], b[2], b[3]);
    }
    NETWORK_ADDRESS link{};
    link.nLength = TCP_LINK_ADDRESS_LEN;
    EncodeTcpLinkAddress(link.address, sizeof(link.address), m_usPort, ulAddr);
    m_ulResolveAddrStart = SysTimeGetMs();
    // Set before the request starts: an answer arriving before the call returns would otherwise
    // have its 2 overwritten by 1, and the wait would run to its limit.
    __atomic_store_n(&m_ulResolveAddrState, 1u, __ATOMIC_RELEASE);
    RTS_RESULT r = NSResolveBlkDrvAddress3(kBlkDrvTcp, 0, 48, &link, static_cast<RTS_UI32>(m_ulResolveTimeout), this,
                                           OnResolveAddress);
    if (r == ERR_OK) {
        WaitResolveEnd(&m_ulResolveAddrState, SysTimeGetMs(), PLCCOMYOVA3_RESOLVE_WAIT_MS);
        // The acquire load pairs with the release store in OnResolveAddress, so an address written
        // there is visible here. A state still at 1 means the wait ran out, and falls through to
        // the "No route" message.
        if (__atomic_load_n(&m_ulResolveAddrState, __ATOMIC_ACQUIRE) == 2) {
            std::lock_guard<std::mutex> g(m_addressLock);
            if (m_PlcAddress.nCount > 0)
                return PLCCOM_OK;
            Log(LOG_ERROR, 0, "CPLCComYOVA3: No node found with ip address %s, port %d", m_pszIpAddress,
                static_cast<int>(m_usPort));
            return PLCCOM_FAILED;
        }
    } else {
        // A refused request leaves nothing running, so the state must not stay at 1, the value
        // WaitResolveEnd waits on.
        __atomic_store_n(&m_ulResolveAddrState, 0u, __ATOMIC_RELEASE);
    }
    Log(LOG_ERROR, 0, "CPLCComYOVA3: No route found to ip address %s", m_pszIpAddress);
    return PLCCOM_FAILED;
}

void CPLCComYOVA3::OnResolveAddress(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO *, RTS_UI16, RTS_UI8,
                                    void *pUser, RTS_UI32)
{
    auto *self = static_cast<CPLCComYOVA3 *>(pUser);
    if (self == nullptr)
        return;
    if (result == ERR_OK && pNode != nullptr) {
        std::lock_guard<std::mutex> g(self->m_addressLock);
        TakeAddress(self->m_PlcAddress, *pNode);
    }
    // Stored last, after the address is in place, and for failed answers too, so that the waiting
    // thread stops early.
    __atomic_store_n(&self->m_ulResolveAddrState, 2u, __ATOMIC_RELEASE);
}

// Returns on the first matching answer, not the last, so the resolve may still be running and
// counting further nodes after PLCCOM_OK. The previous address is set aside meanwhile and comes
// back if no node is found.
long CPLCComYOVA3::ResolveNodename(const RTS_WCHAR *pwszNodeName)
{
    if (pwszNodeName == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // An earlier resolve shares the address, the counter and the state word, so it gets the rest
    // of its time to finish first.
    WaitResolveEnd(&m_ulResolveNameState, m_ulResolveStart, PLCCOMYOVA3_RESOLVE_WAIT_MS);
    if (__atomic_load_n(&m_ulResolveNameState, __ATOMIC_ACQUIRE) == 1)
        Log(LOG_ERROR, 0,
            "CPLCComYOVA3: ResolveNodename(): The last call of ResolveNodename was abnormally aborted because it did "
            "not terminate correctly!");
    PEER_ADDRESS saved{};
    {
        std::lock_guard<std::mutex> g(m_addressLock);
        // Ownership of the array moves to saved. Without the null pointer below, TakeAddress would
        // free the array that restore hands back.
        saved = m_PlcAddress;
        m_PlcAddress.nCount = 0;
        m_PlcAddress.pAddress = nullptr;
    }
    // Must be zero before the request goes out, since OnResolveName takes the answer that finds 0
    // here as the first one.
    __atomic_store_n(&m_ulNodesFound, 0u, __ATOMIC_RELEASE);
    m_ulResolveStart = SysTimeGetMs();
    __atomic_store_n(&m_ulResolveNameState, 1u, __ATOMIC_RELEASE);
    auto restore = [&] {
        std::lock_guard<std::mutex> g(m_addressLock);
        // Frees whatever an answer may have stored in the meantime, then gives the old array back;
        // saved must not be freed after this.
        delete[] m_PlcAddress.pAddress;
        m_PlcAddress = saved;
    };
    /* Every answer is wanted: CheckConnectResult tells one controller from several of that name. */
    if (NSResolveName3(pwszNodeName, static_cast<RTS_UI32>(m_ulResolveTimeout), 0, this, OnResolveName) != ERR_OK) {
        /* No resolve runs: it must not hold up the next one or the destructor. */
        __atomic_store_n(&m_ulResolveNameState, 2u, __ATOMIC_RELEASE);
        restore();
        Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Open() Could not resolve node name <%s>", NarrowName(pwszNodeName).c_str());
        return PLCCOM_FAILED;
    }
    const RTS_UI64 ulStart = SysTimeGetMs();
    // The elapsed time is taken modulo 2^32, so a wrap of the low 32 bits does no harm: from
    // 0xFFFFFF00 to 0x100000064 gives 0x164, or 356 ms.
    while (__atomic_load_n(&m_ulResolveNameState, __ATOMIC_ACQUIRE) == 1 &&
           __atomic_load_n(&m_ulNodesFound, __ATOMIC_ACQUIRE) == 0 &&
           static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(ulStart)) < PLCCOMYOVA3_RESOLVE_WAIT_MS)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, kPollMs);
    if (__atomic_load_n(&m_ulNodesFound, __ATOMIC_ACQUIRE) > 0) {
        delete[] saved.pAddress;
        return PLCCOM_OK;
    }
    Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Open() Could not resolve node name <%s>", NarrowName(pwszNodeName).c_str());
    restore();
    return PLCCOM_FAILED;
}

void CPLCComYOVA3::OnResolveName(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO *, RTS_UI16, RTS_UI8,
                                 void *pUser, RTS_UI32 bLast)
{
    auto *self = static_cast<CPLCComYOVA3 *>(pUser);
    if (self == nullptr)
        return;
    if (result == ERR_OK && pNode != nullptr) {
        std::lock_guard<std::mutex> g(self->m_addressLock);
        const RTS_UI32 found = __atomic_load_n(&self->m_ulNodesFound, __ATOMIC_ACQUIRE);
        // The first node supplies the address; later ones are only compared with it. Answers A, A,
        // B count 1, 1, 2, so a repeated answer from the same node does not look like a second
        // controller.
        if (found == 0) {
            TakeAddress(self->m_PlcAddress, *pNode);
            // Raised only after the address is stored, because ResolveNodename returns success as
            // soon as it sees a count above 0.
            __atomic_store_n(&self->m_ulNodesFound, 1u, __ATOMIC_RELEASE);
        } else if (pNode->nCount != self->m_PlcAddress.nCount ||
                   memcmp(pNode->address, self->m_PlcAddress.pAddress, pNode->nCount * sizeof(RTS_UI16)) != 0) {
            __atomic_store_n(&self->m_ulNodesFound, found + 1, __ATOMIC_RELEASE);
        }
    }
    // An error ends the resolve just as the last answer does.
    if (bLast || result != ERR_OK)
        __atomic_store_n(&self->m_ulResolveNameState, 2u, __ATOMIC_RELEASE);
}

long CPLCComYOVA3::ScanNetwork(void *pUser, void *pfFound)
{
    Log(LOG_COM, 0, "CPLCComYOVA3: ->ScanNetwork()");
    // The receiver is stored before the scan starts, because OnScanAnswer drops answers while no
    // callback is set.
    m_pPlcFoundUser = pUser;
    m_pfnPlcFound = reinterpret_cast<PF_PLC_FOUND>(pfFound);
    RTS_RESULT r = NSResolveAll3(0, this, OnScanAnswer);
    Log(LOG_COM, 0, "CPLCComYOVA3: <-ScanNetwork(): NSResolveAll3 returned %d", static_cast<int>(r));
    return r == kNsTableFull ? PLCCOM_SCAN_TABLE_FULL : PLCCOM_OK;
}

void CPLCComYOVA3::OnScanAnswer(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO *pInfo, RTS_UI16 usVersion,
                                RTS_UI8 byBlkDrvType, void *pUser, RTS_UI32 bLast)
{
    auto *self = static_cast<CPLCComYOVA3 *>(pUser);
    if (self == nullptr || self->m_pfnPlcFound == nullptr)
        return;
    // Zeroed, so a failed answer reaches the receiver with null pointers and only the result and
    // last flag filled in.
    PlcFoundInfo info{};
    info.ulLastFlag = bLast;
    char szNode[5 * MAX_NODEADDR_LEN + 1] = "";
    char szParent[5 * MAX_NODEADDR_LEN + 1] = "";
    if (result != ERR_OK || pNode == nullptr || pInfo == nullptr) {
        info.lResult = result == kNsTimeout ? PLCFOUND_SCAN_END : -1;
    } else {
        const auto *base = reinterpret_cast<RTS_UI8 *>(pInfo);
        // The variable part follows the fixed structure: parent address, node, device and vendor
        // names, serial number, extra data. Each start depends on the lengths before it, so the
        // order of these steps matters.
        RTS_UI8 *p = const_cast<RTS_UI8 *>(base) + sizeof(NS_NODE_INFO);
        const RTS_UI32 nParent = pInfo->usParentCount <= MAX_NODEADDR_LEN ? pInfo->usParentCount : MAX_NODEADDR_LEN;
        FormatNodeAddress(reinterpret_cast<const RTS_UI8 *>(pNode->address), pNode->nCount, szNode, sizeof(szNode));
        if (nParent > 0)
            FormatNodeAddress(p, nParent, szParent, sizeof(szParent));
        // Skips the full parent count, not the limited nParent, since the node name begins after
        // all of the words sent.
        p += 2u * pInfo->usParentCount;
        // The two address strings are locals and the names point into the answer, so a receiver
        // must copy what it wants to keep before it returns.
        info.pszNodeAddress = szNode;
        info.pszParentAddress = szParent;
        info.pwszNodeName = reinterpret_cast<RTS_WCHAR *>(p);
        // Name lengths exclude the terminator: a name of 5 characters takes 2 * (5 + 1) = 12
        // bytes.
        p += 2u * (pInfo->usNodeNameLength + 1u);
        info.pwszDeviceName = reinterpret_cast<RTS_WCHAR *>(p);
        p += 2u * (pInfo->usDeviceNameLength + 1u);
        info.pwszVendorName = reinterpret_cast<RTS_WCHAR *>(p);
        p += 2u * (pInfo->usVendorNameLength + 1u);
        info.pbySerialNumber = p;
        p += pInfo->bySerialLength + 1u;
        info.pbyExtraData = pInfo->byExtraCount > 0 ? p : nullptr;
        info.ulExtraDataLength = pInfo->byExtraCount;
        info.ulTargetType = pInfo->ulValueD;
        info.ulTargetId = pInfo->ulValueC;
        info.ulTargetVersion = pInfo->ulValueE;
        info.ulNodeInfoFlags = pInfo->ulValueF;
        info.usNodeInfoWord = pInfo->usValueA;
        info.bNodeInfoFlag = pInfo->byValueB != 0 ? 1 : 0;
        info.usNodeInfoByte = pInfo->byValueG;
        info.usBlkDrvType = byBlkDrvType;
        info.usReplyVersion = usVersion;
        info.ulGatewayVersion = 0xFFFFFFFFu;
    }
    /* The callback may end the scan and delete this connection: nothing of it is used afterwards. */
    self->m_pfnPlcFound(self->m_pPlcFoundUser, &info);
}
