// V3 connection through a gateway: finding the controller's node (by IP address and port, by an
// empty address, by name) and the network scan through the gateway with its found-node records.
#include "PLCComGateway3.h"
#include "PlcFoundInfo.h"
#include "LogClasses.h"
#include "SysSocket.h"
#include "SysTask.h"
#include "SysTime.h"
#include "ComponentFrame.h"

#include <string.h>

#include <string>

namespace {

// The gateway client's callbacks and the waiting caller meet on plain RTS_UI32 state fields. Store
// releases and Load acquires, so a caller that reads the new state also sees what the callback
// wrote before it.
RTS_UI32 Load(const RTS_UI32 *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void Store(RTS_UI32 *p, RTS_UI32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Makes a node name printable in the log: units from 0x80 up become '?', and a null pointer gives
// an empty text.
std::string Narrow(const RTS_WCHAR *pw)
{
    std::string s;
    for (; pw != nullptr && *pw != 0; pw++)
        s += *pw < 0x80 ? static_cast<char>(*pw) : '?';
    return s;
}

/* The handler's found-node callback. */
typedef void (*PF_SCAN_FOUND)(void *pOwner, void *pScanInfo);

} // namespace

// The record reaches the handler through a void pointer, so the compiler can't notice a layout
// that differs between the two sides. A change of size stops the build here.
static_assert(sizeof(PlcFoundInfo) == 112, "scan record of the handler");

// Makes m_PlcAddress the owner of a copy of nAddr 16-bit words. The copy is made before the old
// array is freed, so a failed allocation leaves the old address and count together. Zero words
// leave a null pointer with count 0. The resolve callbacks call it with m_addrLock held.
void CPLCComGateway3::ReplaceAddress(const RTS_UI16 *pAddr, RTS_UI16 nAddr)
{
    RTS_UI16 *pWords = nullptr;
    if (nAddr > 0) {
        pWords = new (std::nothrow) RTS_UI16[nAddr];
        if (pWords == nullptr)
            return;
        memcpy(pWords, pAddr, nAddr * sizeof(RTS_UI16));
    }
    delete[] m_PlcAddress.pAddress;
    m_PlcAddress.pAddress = pWords;
    m_PlcAddress.nCount = nAddr;
}

/* ---- block-driver address resolves ---- */

void CPLCComGateway3::AddressNodeCallback(void *pUser, RTS_UI16 *pAddr, RTS_UI16 nAddr, RTS_UI16 *, RTS_UI16, GW_NODE_INFO *,
                                          RTS_WCHAR *, RTS_WCHAR *, RTS_WCHAR *, char *, RTS_UI8 *, RTS_UI32)
{
    auto *self = static_cast<CPLCComGateway3 *>(pUser);
    // A count without a pointer would make the copy read from null, so such an answer is ignored.
    if (self == nullptr || (nAddr > 0 && pAddr == nullptr))
        return;
    // Address and state change under one lock, so ResolveBlockDriver can't see state 2 with a
    // half-replaced address. A further answer replaces the one before: the last one counts.
    std::lock_guard<std::mutex> g(self->m_addrLock);
    self->ReplaceAddress(pAddr, nAddr);
    Store(&self->m_ulResolveAddrState, 2);
}

// Runs one resolve to its end and leaves the found node in m_PlcAddress. State 1 means asked, 2
// answered, 0 without result. Success is judged by the state and a non-empty address, not by the
// request's result code.
long CPLCComGateway3::ResolveBlockDriver(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, RTS_UI8 *pAddress)
{
    m_ulResolveAddrStart = SysTimeGetMs();
    Store(&m_ulResolveAddrState, 1);
    // The record lives on this stack frame, so the function must not return while the request is
    // pending. That is why the result of WaitCompletion isn't tested: on expiry it drops the
    // gateway connection, which completes the request, and the End call is due either way.
    GW_ASYNC_RESULT a{};
    RTS_RESULT r = GWClientBeginResolveBlockDriverAddress3(byType, byFlags, byBits, pAddress, m_hGateway.load(), 0, this,
                                                           AddressNodeCallback, &a);
    if (r == ERR_PENDING) {
        WaitCompletion(&a);
        r = GWClientEndResolveBlockDriverAddress(&a);
    }
    std::lock_guard<std::mutex> g(m_addrLock);
    // State 2 shows that the callback ran for this request; the count alone could stem from an
    // address held before. An answer with zero words counts as not found.
    if (Load(&m_ulResolveAddrState) == 2 && m_PlcAddress.nCount > 0)
        return PLCCOM_OK;
    Store(&m_ulResolveAddrState, 0);
    return PLCCOM_FAILED;
}

// Turns m_pszIpAddress into an IPv4 address in three steps, namely dotted text, the word
// "localhost" in any case, then a host lookup, and asks for the node behind that address and
// m_usPort.
long CPLCComGateway3::ResolvePlcAddress()
{
    if (m_pszIpAddress == nullptr)
        return PLCCOM_FAILED;
    RTS_UI32 ulIp = 0;
    if (SysSockInetAddr(m_pszIpAddress, &ulIp) != ERR_OK) {
        if (StrCmpNoCase(m_pszIpAddress, "localhost") == 0) {
            // The bytes are copied in network order, so ulIp has the same memory layout on little
            // and big endian hosts and matches what the host lookup delivers.
            const RTS_UI8 loop[4] = {127, 0, 0, 1};
            memcpy(&ulIp, loop, 4);
        } else {
            SOCKET_HOSTENT host{};
            // Just the first address of the host is used, and it must be 4 bytes long because ulIp
            // holds an IPv4 address.
            if (SysSockGetHostByName(m_pszIpAddress, &host) != ERR_OK || host.h_addr_list == nullptr ||
                host.h_addr_list[0] == nullptr || host.h_length != 4) {
                Log(LOG_ERROR, 1, "CPLCComGateway3: No valid ip address or hostname of PLC could not be resolved. '%s'",
                    m_pszIpAddress);
                return PLCCOM_FAILED;
            }
            memcpy(&ulIp, host.h_addr_list[0], 4);
        }
        char szDotted[32] = "";
        SysSockInetNtoa(&ulIp, szDotted, sizeof(szDotted));
        Log(LOG_INFO, 0, "CPLCComGateway3: Hostname of PLC given. Resolved '%s' to '%s'.", m_pszIpAddress, szDotted);
    }
    /* the TCP block driver's address: port, then the IPv4 address, both most significant byte first */
    RTS_UI8 address[TCP_LINK_ADDRESS_LEN];
    EncodeTcpLinkAddress(address, sizeof(address), m_usPort, ulIp);
    if (ResolveBlockDriver(1, 0, 48, address) == PLCCOM_OK)
        return PLCCOM_OK;
    Log(LOG_ERROR, 1, "CPLCComGateway3: No node found with ip address %s, port %d", m_pszIpAddress, static_cast<int>(m_usPort));
    return PLCCOM_FAILED;
}

// Same resolve as above without an address to look for: null pointer and 0 bits. The IP text may
// be null here, so the log line replaces it with an empty one.
long CPLCComGateway3::ResolveEmptyAddress()
{
    if (ResolveBlockDriver(0, 2, 0, nullptr) == PLCCOM_OK)
        return PLCCOM_OK;
    Log(LOG_ERROR, 1, "CPLCComGateway3: No node found with ip address %s, port %d",
        m_pszIpAddress != nullptr ? m_pszIpAddress : "", static_cast<int>(m_usPort));
    return PLCCOM_FAILED;
}

/* ---- resolve by name ---- */

void CPLCComGateway3::NameNodeCallback(void *pUser, RTS_UI16 *pAddr, RTS_UI16 nAddr, RTS_UI16 *, RTS_UI16, GW_NODE_INFO *,
                                       RTS_WCHAR *, RTS_WCHAR *, RTS_WCHAR *, char *, RTS_UI8 *, RTS_UI32)
{
    auto *self = static_cast<CPLCComGateway3 *>(pUser);
    if (self == nullptr || (nAddr > 0 && pAddr == nullptr))
        return;
    std::lock_guard<std::mutex> g(self->m_addrLock);
    // Tested under the lock: once ResolveNodename has taken its result or put the old address
    // back, a late answer must not overwrite it.
    if (!self->m_bNameWanted)
        return;
    // The first answer supplies the address; later ones are compared with it, and repeats of the
    // same node aren't counted. Answers A, A, B leave the count at 1, 1, 2 and the address at A.
    const RTS_UI32 nFound = Load(&self->m_ulNodesFound);
    if (nFound == 0) {
        self->ReplaceAddress(pAddr, nAddr);
        Store(&self->m_ulNodesFound, 1);
    } else if (self->m_PlcAddress.nCount != nAddr ||
               (nAddr > 0 && memcmp(self->m_PlcAddress.pAddress, pAddr, nAddr * sizeof(RTS_UI16)) != 0)) {
        Store(&self->m_ulNodesFound, nFound + 1);
    }
}

void CPLCComGateway3::NameResolveDone(GW_ASYNC_RESULT *pAsync)
{
    // State 2 says that the request has ended, whether or not a node was found; m_ulNodesFound
    // tells that. This can run after ResolveNodename has returned, since that returns on the first
    // answer.
    auto *self = static_cast<CPLCComGateway3 *>(pAsync->pUser);
    GWClientEndIncrementalResolveName(pAsync);
    /* the last use of the connection */
    Store(&self->m_ulResolveNameState, 2);
}

// Looks a node up by name and replaces m_PlcAddress on success; on failure the former address is
// put back. It returns at the first answer seen, while the request may still be running, hence the
// request record is a member and not a local.
long CPLCComGateway3::ResolveNodename(RTS_WCHAR *pwszNodeName)
{
    if (pwszNodeName == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // An earlier call may have left its request running, and m_nameAsync is about to be reused.
    // The unsigned 32-bit difference survives a wrap of the millisecond counter: start 0xFFFFFF00
    // and now 0x00000100 give 0x200, or 512 ms.
    while (Load(&m_ulResolveNameState) == 1 &&
           static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(m_ulResolveStart)) <= PLCCOMGW3_RESOLVE_WAIT_MS)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, PLCCOMGW3_POLL_MS);
    if (Load(&m_ulResolveNameState) == 1)
        Log(LOG_ERROR, 1,
            "CPLCComGateway3: ResolveNodename(): The last call of ResolveNodename was abnormally aborted because it did "
            "not terminate correctly!");
    PEER_ADDRESS aside;
    {
        std::lock_guard<std::mutex> g(m_addrLock);
        Store(&m_ulResolveNameState, 1);
        Store(&m_ulNodesFound, 0);
        // The old array is moved, not copied: aside owns it from here on, and the member is
        // emptied so that ReplaceAddress can't free it. Each way out must either put it back or
        // delete it.
        aside = m_PlcAddress;
        m_PlcAddress.pAddress = nullptr;
        m_PlcAddress.nCount = 0;
        m_bNameWanted = true;
    }
    m_ulResolveStart = SysTimeGetMs();
    // Undoes the move for the failure paths. It takes m_addrLock itself, so it must be called
    // without the lock held. An address that arrived after the last check is freed here.
    auto restore = [&] {
        std::lock_guard<std::mutex> g(m_addrLock);
        m_bNameWanted = false;
        delete[] m_PlcAddress.pAddress;
        m_PlcAddress = aside;
    };
    const RTS_HANDLE hGateway = m_hGateway.load();
    m_nameAsync = GW_ASYNC_RESULT{};
    m_nameAsync.pUser = this;
    m_nameAsync.pfCallback = NameResolveDone;
    // The setting is wider than the request's parameter. A plain cast would turn 0x100000001 into
    // 1, so larger values are capped instead.
    const RTS_UI32 ulTimeout = m_ulResolveTimeout > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<RTS_UI32>(m_ulResolveTimeout);
    RTS_RESULT r = GWClientBeginIncrementalResolveName3(pwszNodeName, hGateway, ulTimeout, 0, this, NameNodeCallback, &m_nameAsync);
    if (r == ERR_GW_ARGUMENT_2_0) {
        /* a gateway older than 2.0 takes no time-out */
        m_nameAsync = GW_ASYNC_RESULT{};
        m_nameAsync.pUser = this;
        m_nameAsync.pfCallback = NameResolveDone;
        r = GWClientBeginIncrementalResolveName3(pwszNodeName, hGateway, 0, 0, this, NameNodeCallback, &m_nameAsync);
    }
    if (r != ERR_OK && r != ERR_PENDING) {
        /* no resolve was started: nothing will end it */
        restore();
        // Without this the state would stay 1 and the next call would wait the full 20 seconds for
        // a request that doesn't exist.
        Store(&m_ulResolveNameState, 2);
        return PLCCOM_FAILED;
    }
    // Ends on the first answer, on the end of the request, or after 20 seconds, whichever is
    // noticed first at the 100 ms polling step.
    while (Load(&m_ulResolveNameState) == 1 && Load(&m_ulNodesFound) == 0 &&
           static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(m_ulResolveStart)) <= PLCCOMGW3_RESOLVE_WAIT_MS)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, PLCCOMGW3_POLL_MS);
    {
        std::lock_guard<std::mutex> g(m_addrLock);
        // Counted again under the lock, because an answer can arrive between the end of the loop
        // and this point. More than one node found is still a success, with the first one's
        // address.
        if (Load(&m_ulNodesFound) > 0) {
            m_bNameWanted = false;
            // m_PlcAddress now owns the new array, so the former one is no longer needed.
            delete[] aside.pAddress;
            return PLCCOM_OK;
        }
    }
    Log(LOG_ERROR, 1, "CPLCComGateway3: <-Open() Could not resolve node name <%s>", Narrow(pwszNodeName).c_str());
    restore();
    return PLCCOM_FAILED;
}

/* ---- network scan ---- */

void CPLCComGateway3::ScanEnd(RTS_I64 lStatus)
{
    // Sends the closing record of a scan: ulLastFlag 1, the status and no node data. Nothing is
    // sent once destruction has begun or when no receiver was given.
    if (m_bDestroying.load() || m_pfScanFound == nullptr)
        return;
    PlcFoundInfo s;
    memset(&s, 0, sizeof(s));
    s.lResult = lStatus;
    s.ulLastFlag = 1;
    char empty[1] = "";
    // The address texts point to an empty string instead of null. It lives on this stack frame, so
    // the receiver can use it just during the call.
    s.pszNodeAddress = empty;
    s.pszParentAddress = empty;
    /* the receiver may delete this connection on the end record: nothing of it is used after */
    reinterpret_cast<PF_SCAN_FOUND>(m_pfScanFound)(m_pScanOwner, &s);
}

void CPLCComGateway3::ScanNodeCallback(void *pUser, RTS_UI16 *pAddr, RTS_UI16 nAddr, RTS_UI16 *pParent, RTS_UI16 nParent,
                                       GW_NODE_INFO *pInfo, RTS_WCHAR *pwszNodeName, RTS_WCHAR *pwszDeviceName,
                                       RTS_WCHAR *pwszVendorName, char *pszSerial, RTS_UI8 *pAdditional, RTS_UI32 ulAdditional)
{
    auto *self = static_cast<CPLCComGateway3 *>(pUser);
    if (self == nullptr || self->m_pfScanFound == nullptr || pInfo == nullptr || self->m_bDestroying.load())
        return;
    // One record per reported node, with ulLastFlag 0. Its pointers lead to local buffers and to
    // this callback's arguments, so a receiver that keeps any of the texts has to copy them before
    // it returns.
    PlcFoundInfo s;
    memset(&s, 0, sizeof(s));
    char szAddress[PLCCOMGW3_ADDRESS_TEXT_CHARS] = "";
    char szParent[PLCCOMGW3_ADDRESS_TEXT_CHARS] = "";
    // The length passed is the number of 16-bit words, although the pointer is cast to bytes.
    // Without an address the text stays empty.
    if (pAddr != nullptr && nAddr > 0)
        FormatNodeAddress(reinterpret_cast<const RTS_UI8 *>(pAddr), nAddr, szAddress, sizeof(szAddress));
    if (pParent != nullptr && nParent > 0)
        FormatNodeAddress(reinterpret_cast<const RTS_UI8 *>(pParent), nParent, szParent, sizeof(szParent));
    s.lResult = 0;
    s.ulLastFlag = 0;
    s.pszNodeAddress = szAddress;
    s.pszParentAddress = szParent;
    s.pwszNodeName = pwszNodeName;
    s.pwszDeviceName = pwszDeviceName;
    s.pwszVendorName = pwszVendorName;
    s.ulTargetType = pInfo->dwTargetType;
    s.ulTargetId = pInfo->dwTargetId;
    s.ulTargetVersion = pInfo->dwTargetVersion;
    // Keeps the low 16 bits: 0x00012345 becomes 0x2345.
    s.usNodeInfoWord = static_cast<RTS_UI16>(pInfo->dwNodeInfoField);
    s.usReserved = 0;
    s.pbySerialNumber = reinterpret_cast<RTS_UI8 *>(pszSerial);
    s.pbyExtraData = pAdditional;
    // The length follows the pointer, so a receiver that goes by the length alone won't read
    // through null.
    s.ulExtraDataLength = pAdditional != nullptr ? ulAdditional : 0;
    s.ulNodeInfoFlags = pInfo->dwAttributes;
    s.bNodeInfoFlag = pInfo->byFlags;
    s.byReserved = 0;
    s.usNodeInfoByte = pInfo->wExtra;
    s.usBlkDrvType = pInfo->wBlkDrvType;
    s.usReplyVersion = pInfo->wNsReplyVersion;
    s.ulGatewayVersion = pInfo->dwGatewayVersion;
    reinterpret_cast<PF_SCAN_FOUND>(self->m_pfScanFound)(self->m_pScanOwner, &s);
}

void CPLCComGateway3::ScanDone(GW_ASYNC_RESULT *pAsync)
{
    auto *self = static_cast<CPLCComGateway3 *>(pAsync->pUser);
    // The request must be ended before ScanEnd: the receiver may delete the connection there, and
    // the request record is part of it.
    const RTS_RESULT r = GWClientEndIncrementalResolveAllNodes(pAsync);
    self->ScanEnd(r == ERR_OK ? PLCCOM_SCAN_END : PLCCOM_FAILED);
}

void CPLCComGateway3::ConnectGwAsyncResultCallback(GW_ASYNC_RESULT *pAsync)
{
    auto *self = static_cast<CPLCComGateway3 *>(pAsync->pUser);
    RTS_HANDLE hGateway = RTS_INVALID_HANDLE;
    // Ended even during destruction, since this is the way to learn the new gateway handle. A
    // connection made that late has no user any more and is closed at once.
    const RTS_RESULT rc = GWClientEndConnectToGateway(pAsync, &hGateway);
    if (self->m_bDestroying.load()) {
        if (rc == ERR_OK && RtsHandleValid(hGateway))
            GWClientDisconnectFromGateway(hGateway);
        self->m_bScanConnecting.store(false); /* the last use of the connection */
        return;
    }
    self->m_bScanConnecting.store(false);
    // ScanNetwork has already returned PLCCOM_OK on this path, so a failure can reach the caller
    // just through the end record.
    if (rc != ERR_OK || !RtsHandleValid(hGateway)) {
        self->Log(LOG_ERROR, 1, "CPLCComGateway3: ConnectGwAsyncResultCallback: Connect to Gateway failed (Result = %d)",
                  static_cast<int>(rc));
        self->ScanEnd(PLCCOM_FAILED);
        return;
    }
    // The scan goes on after this callback returns, so both the handle and the request record are
    // kept in members.
    self->m_hGateway.store(hGateway);
    self->m_scanAsync = GW_ASYNC_RESULT{};
    self->m_scanAsync.pUser = self;
    self->m_scanAsync.pfCallback = ScanDone;
    const RTS_RESULT r = GWClientBeginIncrementalResolveAllNodes3(hGateway, 0, self, ScanNodeCallback, &self->m_scanAsync);
    self->Log(LOG_COM, 0, "CPLCComGateway3: ConnectGwAsyncResultCallback: GWClientBeginIncrementalResolveAllNodes3 returned %d",
              static_cast<int>(r));
    // Anything but ERR_PENDING counts as a scan that did not start, so the end record is sent from
    // here instead of from ScanDone.
    if (r != ERR_PENDING) {
        self->Log(LOG_ERROR, 1,
                  "CPLCComGateway3: ConnectGwAsyncResultCallback: GWClientBeginIncrementalResolveAllNodes3 failed (Result = %d)",
                  static_cast<int>(r));
        self->ScanEnd(PLCCOM_FAILED);
    }
}

// Starts a scan and returns without waiting for it. PLCCOM_OK means that nodes and the end record
// come through pfFound; when it returns PLCCOM_FAILED, the return value itself is the report and
// this method sends no end record.
long CPLCComGateway3::ScanNetwork(void *pOwner, void *pfFound)
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->ScanNetwork()");
    // Set before the connect begins, because the callbacks read them and may run before the begin
    // call returns.
    m_pScanOwner = pOwner;
    m_pfScanFound = pfFound;
    if (m_match.bMatched == 0) {
        Log(LOG_ERROR, 1, "CPLCComGateway3: <-ScanNetwork() No matching CommDriver available");
        return PLCCOM_FAILED;
    }
    GW_PARAMETER_VALUE values[4];
    const RTS_UI32 nValues = ConnectParams(values, 4);
    m_scanConnectAsync = GW_ASYNC_RESULT{};
    m_scanConnectAsync.pUser = this;
    m_scanConnectAsync.pfCallback = ConnectGwAsyncResultCallback;
    RTS_HANDLE hGateway = RTS_INVALID_HANDLE;
    // Raised before the call for the same reason: raised afterwards, it could overwrite the
    // callback's reset and stay true. If the connect isn't pending, no callback is awaited and the
    // flag is lowered right below.
    m_bScanConnecting.store(true);
    const RTS_RESULT r = GWClientBeginConnectToGateway2(m_match.hDriver, nValues, values, InactivityTimeout(), &hGateway,
                                                        &m_scanConnectAsync);
    if (r != ERR_PENDING)
        m_bScanConnecting.store(false);
    if (r == ERR_PENDING) {
        Log(LOG_COM, 0, "CPLCComGateway3: <-ScanNetwork()");
        return PLCCOM_OK;
    }
    // The connect finished at once, so the node resolve that the connect callback would start is
    // started here.
    if (r == ERR_OK && RtsHandleValid(hGateway)) {
        m_hGateway.store(hGateway);
        m_scanAsync = GW_ASYNC_RESULT{};
        m_scanAsync.pUser = this;
        m_scanAsync.pfCallback = ScanDone;
        if (GWClientBeginIncrementalResolveAllNodes3(hGateway, 0, this, ScanNodeCallback, &m_scanAsync) == ERR_PENDING)
            return PLCCOM_OK;
    }
    Log(LOG_ERROR, 1, "CPLCComGateway3: <-ScanNetwork() Connect to Gateway failed (Result = %d)", static_cast<int>(r));
    return PLCCOM_FAILED;
}
