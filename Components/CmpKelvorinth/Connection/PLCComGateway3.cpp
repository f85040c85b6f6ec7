// V3 connection through a gateway: driver description and matching, open and close, the service
// exchange over the gateway channel (plain or through the secure channel) and the bounded waits.
#include "PLCComGateway3.h"
#include "OwnedText.h"
#include "CM.h"
#include "CmpSecureChannel.h"
#include "LogClasses.h"
#include "wire/GatewayProtocol.h"
#include "SysCpuHandling.h"
#include "SysEvent.h"
#include "SysTask.h"
#include "SysTime.h"
#include "ComponentFrame.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

/* Bit 0: a constructor is describing its driver. */
RTS_UI32 s_ulConstructionFlag = 0;

constexpr char kTcpDriverName[] = "TCP/IP";
constexpr char kShmDriverName[] = "SharedMemory";
// Large enough for what DescribeDriver produces: two parameters for TCP/IP, none or one for shared
// memory.
constexpr RTS_UI32 kMaxConnectParams = 4;
/* The gateway's connection handle value meaning "none" may be either form. */
RTS_WCHAR *WideCopy(const char *psz)
{
    const size_t n = strlen(psz);
    auto *p = new (std::nothrow) RTS_WCHAR[n + 1];
    if (p != nullptr) {
        // Runs up to and including n, so the terminating zero is copied as well. The cast through
        // RTS_UI8 prevents sign extension: the byte 0xE9 becomes 0x00E9, not 0xFFE9.
        for (size_t i = 0; i <= n; i++)
            p[i] = static_cast<RTS_UI8>(psz[i]);
    }
    return p;
}

// Compares up to the first zero or nMax units, whichever comes first. Fields that fill all nMax
// units without a terminator therefore still compare equal when their units agree.
bool WideEqual(const RTS_WCHAR *a, const RTS_WCHAR *b, size_t nMax)
{
    for (size_t i = 0; i < nMax; i++) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}

// Rounds up to a multiple of 8, for example 13 to 16, while 16 stays 16. The first test keeps the
// addition from wrapping round to a tiny size.
RTS_UI32 RoundUp8(RTS_UI32 n) { return n > 0xFFFFFFF8u ? 0xFFFFFFF8u : (n + 7u) & ~7u; }

/* A buffer of at least n bytes, 8-byte aligned, or null. */
RTS_UI8 *NewBuffer(RTS_UI32 n)
{
    auto *p = new (std::nothrow) RTS_UI8[RoundUp8(n)];
    // An allocation that is not aligned is given back and reported like a lack of memory, so
    // callers have a single null check for both cases.
    if (p != nullptr && (reinterpret_cast<RTS_UINTPTR>(p) & 7u) != 0) {
        delete[] p;
        return nullptr;
    }
    return p;
}

} // namespace

// Constructing does not connect. It checks the client version, describes the configured driver in
// m_match and lets MatchDriver look for it among the installed ones. The outcome is left in
// m_iInitStatus; the early returns leave the object without a driver match, which Open refuses.
CPLCComGateway3::CPLCComGateway3(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, PF_PLCCOM3_QUERY pfQuery,
                                 void *pQueryUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void *pCredentialsUser,
                                 PF_PLCCOM3_NEW_USER pfNewUser, void *pNewUserUser, RTS_HANDLE hLogger)
    : CPLCComBase3Selector(pConfig, pDevice, pfQuery, pQueryUser, pfCredentials, pCredentialsUser, pfNewUser, pNewUserUser, hLogger)
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->::CPLCComGateway3(PlcConfig=0x%p, PlcDeviceDesc=0x%p, hLogger=0x%p)",
        static_cast<const void *>(pConfig), static_cast<const void *>(pDevice), hLogger);
    // Kept apart because Open overwrites m_ulBufferSize with the granted size and, with
    // encryption, with the smaller plaintext size. A later Open must start again from the
    // configured value.
    m_ulConfiguredSize = m_ulBufferSize;
    if (m_iInitStatus != PLCCOMSTATUS_NOT_READY) {
        Log(LOG_ERROR, 1, "CPLCComGateway3: Previous initialization failed, Status= %d", static_cast<int>(m_iInitStatus));
        return;
    }
    RTS_UI16 usMajor = 0, usMinor = 0;
    GWClientGetInterfaceVersion(&usMajor, &usMinor);
    // Accepts 1.9 and later: 1.8 is refused, 1.9 and 2.0 pass.
    if (!(usMajor > 1 || (usMajor == 1 && usMinor > 8))) {
        Log(LOG_ERROR, 1, "CPLCComGateway3: Unsupported (old) GwClient Version %u.%u detected!", usMajor, usMinor);
        m_iInitStatus = PLCCOMSTATUS_NOT_SUPPORTED;
        return;
    }
    Log(LOG_INFO, 0, "CPLCComGateway3: GwClient Version %u.%u detected", usMajor, usMinor);
    if (pConfig == nullptr) {
        Log(LOG_ERROR, 1, "CPLCComGateway3: No config: PlcConfig == NULL!");
        return;
    }
    // The bit acts as a lock shared by all instances. A constructor that finds it set sleeps and
    // tries again, so one driver is described at a time. DescribeDriver must return normally on
    // every path, as the bit is cleared right after it.
    while (SysCpuTestAndSetBit(&s_ulConstructionFlag, sizeof(s_ulConstructionFlag), 0, 1) != ERR_OK)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, PLCCOMGW3_POLL_MS);
    bool bFailed = false;
    DescribeDriver(pConfig, &bFailed);
    SysCpuTestAndSetBit(&s_ulConstructionFlag, sizeof(s_ulConstructionFlag), 0, 0);
    if (bFailed) {
        m_iInitStatus = PLCCOMSTATUS_NO_DLL_FOUND;
    } else {
        // MatchDriver compares against m_match, so the description has to be complete before the
        // enumeration starts.
        GWClientEnumCommDrivers2(MatchDriver, this);
        // Tests that the enumeration reached its last entry, not that a driver matched. The status
        // can thus be OK without a match; Open checks bMatched for that reason.
        if (m_match.bLastSeen != 0) {
            m_iInitStatus = PLCCOMSTATUS_OK;
        } else {
            Log(LOG_ERROR, 1, "CPLCComGateway3: GwClient: No CommDriver found!");
            m_iInitStatus = PLCCOMSTATUS_NO_DLL_FOUND;
        }
    }
    Log(LOG_COM, 0, "CPLCComGateway3: <-::CPLCComGateway3()");
}

CPLCComGateway3::~CPLCComGateway3()
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->::~CPLCComGateway3");
    // Set before anything is torn down, so that a callback arriving during the waits below can see
    // that the object is going away.
    m_bDestroying.store(true);
    if (RtsHandleValid(m_hSecureChannel))
        SecChClientCleanup(m_hSecureChannel);
    m_hSecureChannel = RTS_INVALID_HANDLE;
    // Must come before the waits, since ending the connection is what makes an outstanding resolve
    // finish.
    DisconnectGateway();
    /* A name resolve still running ends with the gateway connection; its completion is the last
       use of this object. */
    const RTS_UI32 ulStart = SysTimeGetMs();
    /* a scan's connect still under way calls back once: it finds this object going and closes */
    while (m_bScanConnecting.load() && SysTimeGetMs() - ulStart < static_cast<RTS_UI64>(CompletionBound()))
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 10);
    while (__atomic_load_n(&m_ulResolveNameState, __ATOMIC_ACQUIRE) == 1 &&
           SysTimeGetMs() - ulStart < PLCCOMGW3_RESOLVE_WAIT_MS)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, PLCCOMGW3_POLL_MS);
    // Frees the parameter values last, after the waits for callbacks that may still be under way.
    ClearAddressList();
    delete[] m_pbyReceive;
    m_pbyReceive = nullptr;
}

/* ---- driver description ---- */

bool CPLCComGateway3::AddParam(const char *pszName, RTS_UI32 ulIndex, RTS_UI32 ulType, void *pValue)
{
    // A null value is refused here, which lets callers pass the result of an allocation straight
    // in and handle both failures in one place.
    if (pValue == nullptr)
        return false;
    // Grows the array by one entry per call: the old entries are copied, the new one is filled,
    // and then the arrays are swapped. On failure m_match is unchanged and the caller still owns
    // pValue; on success m_match owns it.
    auto *p = new (std::nothrow) PlcGwDriverParam3[m_match.ulParams + 1];
    if (p == nullptr)
        return false;
    for (RTS_UI32 i = 0; i < m_match.ulParams; i++)
        p[i] = m_match.pParams[i];
    PlcGwDriverParam3 &n = p[m_match.ulParams];
    memset(&n, 0, sizeof(n));
    // Stops one unit before the end of the field. Together with the memset above, a name that is
    // too long is cut and still terminated.
    for (size_t i = 0; pszName[i] != '\0' && i + 1 < GW_COMM_DRIVER_PARAM_NAME_UNITS; i++)
        n.wszName[i] = static_cast<RTS_UI8>(pszName[i]);
    n.ulIndex = ulIndex;
    n.ulType = ulType;
    n.pValue = pValue;
    delete[] m_match.pParams;
    m_match.pParams = p;
    m_match.ulParams++;
    return true;
}

void CPLCComGateway3::DescribeDriver(const PlcConfig *pConfig, bool *pbFailed)
{
    const GatewayConnection *g = pConfig->gwc;
    const char *pszDevice = g != nullptr ? g->pszDeviceName : nullptr;
    const bool bNoName = pszDevice == nullptr || pszDevice[0] == '\0';
    // A gateway entry without a device name is treated as TCP/IP. Without any gateway entry both
    // branches are passed over, and the final message is logged without setting the failure flag.
    if (g != nullptr && (bNoName || StrCmpNoCase(pszDevice, "Tcp/Ip") == 0)) {
        if (CMGetComponentByName("CmpGwClientCommDrvTcp", nullptr) == RTS_INVALID_HANDLE) {
            Log(LOG_ERROR, 1, "CPLCComGateway3: Tcp/Ip driver is not available!");
            *pbFailed = true;
            return;
        }
        if (g->pszAddress == nullptr) {
            /* A TCP/IP gateway needs its address: such a configuration is refused. */
            Log(LOG_ERROR, 1, "CPLCComGateway3: No valid Gateway configuration!");
            *pbFailed = true;
            return;
        }
        m_match.pwszName = WideCopy(kTcpDriverName);
        m_match.guid = GW_GUID_CLIENT_DRIVER_TCP;
        // The value has to be allocated as RTS_UI16, because ClearAddressList picks the type to
        // delete from the parameter type given to AddParam.
        auto *pPort = new (std::nothrow) RTS_UI16(static_cast<RTS_UI16>(g->ulPort));
        char *pszAddress = TextDup(g->pszAddress);
        const bool bOk = m_match.pwszName != nullptr && AddParam("IP-Address", 0, GW_PARAM_TYPE_STRING, pszAddress);
        if (!bOk)
            delete[] pszAddress;
        // If the address was not added, the second AddParam is skipped and both values are freed
        // here. If just the port fails, the address already belongs to m_match and is freed with
        // it later.
        if (!bOk || !AddParam("Port", 1, GW_PARAM_TYPE_UINT16, pPort)) {
            delete pPort;
            *pbFailed = true;
        }
        return;
    }
    if (!bNoName && (StrCmpNoCase(pszDevice, "SharedMemory") == 0 || StrCmpNoCase(pszDevice, "NamedSharedMemory") == 0)) {
        if (CMGetComponentByName("CmpGwClientCommDrvShm", nullptr) == RTS_INVALID_HANDLE) {
            Log(LOG_ERROR, 1, "CPLCComGateway3: SharedMemory driver is not available!");
            *pbFailed = true;
            return;
        }
        m_match.pwszName = WideCopy(kShmDriverName);
        m_match.guid = GW_GUID_CLIENT_DRIVER_SHM;
        if (m_match.pwszName == nullptr) {
            *pbFailed = true;
            return;
        }
        // The base name is an optional parameter, used for the named variant with a non-empty
        // address. Otherwise the driver is described by name and GUID alone.
        if (StrCmpNoCase(pszDevice, "NamedSharedMemory") == 0 && g->pszAddress != nullptr && g->pszAddress[0] != '\0') {
            char *pszBase = TextDup(g->pszAddress);
            if (!AddParam("ShmBaseName", 0, GW_PARAM_TYPE_STRING, pszBase)) {
                delete[] pszBase;
                *pbFailed = true;
            }
        }
        return;
    }
    // Leaves the failure flag unset and the driver name null. MatchDriver then finds nothing to
    // compare, so Open will report that no driver matches.
    if (!bNoName)
        Log(LOG_ERROR, 1, "CPLCComGateway3: No implementation for device %s!", pszDevice);
    else
        Log(LOG_ERROR, 1, "CPLCComGateway3: No valid Gateway configuration!");
}

void CPLCComGateway3::MatchDriver(void *pUser, RTS_HANDLE hDriver, RTS_GUID *pGuid, RTS_WCHAR *pwszName,
                                  GW_COMM_DRIVER_PARAMETER_LIST *pParams, RTS_I32 bLast, RTS_UI32 ulAttributes)
{
    auto *self = static_cast<CPLCComGateway3 *>(pUser);
    PlcGwDriverMatch3 &m = self->m_match;
    // Overwritten at each callback, before the other tests, so that after the enumeration it
    // reflects the final call even if a match was found earlier.
    m.bLastSeen = bLast != 0 ? 1 : 0;
    // The first matching driver is kept; later ones do not replace it.
    if (m.bMatched != 0 || m.pwszName == nullptr || pwszName == nullptr || pGuid == nullptr)
        return;
    if (!WideEqual(m.pwszName, pwszName, 0xFFFF) || memcmp(pGuid, &m.guid, sizeof(RTS_GUID)) != 0)
        return;
    const RTS_UI32 nGiven = pParams != nullptr ? pParams->nCount : 0;
    // A driver may offer more parameters than the configuration describes, but not fewer. The
    // extra ones are ignored.
    if (nGiven < m.ulParams || (m.ulParams > 0 && pParams->pParameters == nullptr))
        return;
    // Parameters are compared position by position, so the order in which DescribeDriver adds them
    // must be the order in which the driver lists them. Values play no part; name, id and type do.
    for (RTS_UI32 i = 0; i < m.ulParams; i++) {
        const GW_COMM_DRIVER_PARAMETER &d = pParams->pParameters[i];
        const PlcGwDriverParam3 &w = m.pParams[i];
        if (!WideEqual(d.wszName, w.wszName, GW_COMM_DRIVER_PARAM_NAME_UNITS) || d.ulParameterId != w.ulIndex ||
            d.ulType != w.ulType)
            return;
    }
    m.ulMatchBits = 0xFFFFFFFFu;
    m.hDriver = hDriver;
    m.ulAttributes = ulAttributes;
    m.bMatched = 1;
}

void CPLCComGateway3::ClearAddressList()
{
    delete[] m_match.pwszName;
    // The type decides how a value is released: strings came from an array allocation, anything
    // else is a single RTS_UI16. A further parameter type would need its own branch here.
    for (RTS_UI32 i = 0; m_match.pParams != nullptr && i < m_match.ulParams; i++) {
        if (m_match.pParams[i].ulType == GW_PARAM_TYPE_STRING)
            delete[] static_cast<char *>(m_match.pParams[i].pValue);
        else
            delete static_cast<RTS_UI16 *>(m_match.pParams[i].pValue);
    }
    delete[] m_match.pParams;
    // Resets the pointers and counters together, so a second call finds nothing left to free. It
    // also clears the match itself.
    m_match = PlcGwDriverMatch3{};
}

RTS_UI32 CPLCComGateway3::ConnectParams(GW_PARAMETER_VALUE *pValues, RTS_UI32 ulMax) const
{
    RTS_UI32 n = 0;
    // Hands out the stored value pointers without copying the values, so m_match must stay intact
    // while the result is in use.
    for (; n < m_match.ulParams && n < ulMax; n++)
        pValues[n] = {m_match.pParams[n].ulIndex, m_match.pParams[n].ulType, m_match.pParams[n].pValue};
    return n;
}

RTS_UI32 CPLCComGateway3::InactivityTimeout() const
{
    // Total time for all tries, limited to 32 bits: 2000 ms with 3 tries gives 6000 ms, while a
    // larger product than 0xFFFFFFFF is held at that value.
    const RTS_UI64 t = m_ulTimeout * m_ulNumTries;
    return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<RTS_UI32>(t);
}

RTS_I64 CPLCComGateway3::CompletionBound() const
{
    // Twice the inactivity time that was given to the gateway client, so its own limit should
    // expire first. For 6000 ms the wait is 12000 ms. Widening before the multiplication avoids an
    // overflow, and a zero product becomes 1 ms.
    const RTS_UI64 t = static_cast<RTS_UI64>(InactivityTimeout()) * 2u;
    return t == 0 ? 1 : static_cast<RTS_I64>(t);
}

/* ---- bounded waits ---- */

bool CPLCComGateway3::WaitCompletion(GW_ASYNC_RESULT *pAsync)
{
    const RTS_HANDLE hEvent = pAsync->hEvent;
    // Without an event there is nothing to wait on; the caller goes straight to its End function.
    if (!RtsHandleValid(hEvent))
        return true;
    if (SysEventWait(hEvent, CompletionBound()) == ERR_OK) {
        /* handed on to the End function, which must take the same event itself: set again, it is
           taken there at once, without a second sleep */
        SysEventSet(hEvent);
        return true;
    }
    Log(LOG_ERROR, 1, "CPLCComGateway3: no answer from the gateway within %lld ms, the gateway connection is closed",
        static_cast<long long>(CompletionBound()));
    // Drops the whole connection, not just the request. A caller that gets false must expect both
    // m_hGateway and m_hChannel to be invalid afterwards.
    DisconnectGateway();
    return false;
}

void CPLCComGateway3::DisconnectGateway()
{
    // The atomic exchange hands the valid handle to a single caller, so two threads arriving
    // together do not disconnect the same connection twice.
    const RTS_HANDLE h = m_hGateway.exchange(RTS_INVALID_HANDLE);
    m_hChannel = RTS_INVALID_HANDLE;
    if (RtsHandleValid(h))
        GWClientDisconnectFromGateway(h);
}

/* ---- open and close ---- */

RTS_RESULT CPLCComGateway3::OpenChannel(RTS_UI32 ulRequested)
{
    GW_CHANNEL_PARAMETERS cp{};
    cp.dwCommBufferSize = ulRequested;
    PEER_ADDRESS addr;
    {
        std::lock_guard<std::mutex> g(m_addrLock);
        // This copies the pointer to the words, not the words themselves. They are then copied
        // into m_openWords while the lock is held, and addr is redirected to that copy, which
        // stays in place during the asynchronous open.
        addr = m_PlcAddress;
        /* a copy of the words: a late resolve answer may replace them */
        m_openWords.assign(addr.pAddress, addr.pAddress + addr.nCount);
        addr.pAddress = m_openWords.data();
    }
    GW_ASYNC_RESULT a{};
    RTS_HANDLE hChannel = RTS_INVALID_HANDLE;
    RTS_UI32 ulGranted = 0;
    RTS_UI8 byFlags = 0;
    RTS_RESULT r = GWClientBeginOpenChannel2(m_hGateway.load(), &addr, &cp, &hChannel, &ulGranted, &byFlags, &a);
    // The Begin call may finish at once or answer ERR_PENDING. In the second case the End call
    // supplies the final handle, size and flags, whatever the wait returned.
    if (r == ERR_PENDING) {
        WaitCompletion(&a);
        r = GWClientEndOpenChannel(&a, &hChannel, &ulGranted, &byFlags);
    }
    // Success without a usable handle is turned into a failure, so the members below are changed
    // just for a channel that can be used.
    if (r == ERR_OK && !RtsHandleValid(hChannel))
        r = ERR_FAILED;
    if (r == ERR_OK) {
        m_hChannel = hChannel;
        m_ulGrantedSize = ulGranted;
        m_byBigEndian = byFlags;
    }
    return r;
}

void CPLCComGateway3::CloseChannel()
{
    const RTS_HANDLE hChannel = m_hChannel;
    // Forgotten before the gateway is asked to close it, so a repeated call returns early and does
    // not close the same channel again.
    m_hChannel = RTS_INVALID_HANDLE;
    if (!RtsHandleValid(hChannel) || !RtsHandleValid(m_hGateway.load()))
        return;
    GW_ASYNC_RESULT a{};
    if (GWClientBeginCloseChannel(m_hGateway.load(), hChannel, &a) == ERR_PENDING) {
        WaitCompletion(&a);
        GWClientEndCloseChannel(&a);
    }
}

// Common exit for a failed Open. It undoes the stages in reverse: secure channel, gateway channel,
// gateway connection, then the buffers. The channel must go before the connection, since
// CloseChannel does nothing without a valid gateway handle. Handles are checked first, so it can
// be called from any stage.
long CPLCComGateway3::FailOpen()
{
    if (RtsHandleValid(m_hSecureChannel))
        SecChClientCleanup(m_hSecureChannel);
    m_hSecureChannel = RTS_INVALID_HANDLE;
    CloseChannel();
    DisconnectGateway();
    delete[] m_pbyRequest;
    m_pbyRequest = nullptr;
    delete[] m_pbyReceive;
    m_pbyReceive = nullptr;
    m_ulReceiveSize = 0;
    return PLCCOM_FAILED;
}

// Brings the connection up in stages: gateway connection, PLC address, channel, receive buffer,
// optional secure channel, request buffer. Each stage needs the previous one. From the moment the
// gateway is connected, a failure leaves through FailOpen.
long CPLCComGateway3::Open()
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->Open()");
    delete[] m_pbyReceive;
    m_pbyReceive = nullptr;
    m_ulReceiveSize = 0;
    /* a resolve still running is waited for by the next ResolveNodename */
    RTS_UI32 ulRunning = 1;
    // Exchanges 1 for 1, so the state itself does not change; on a mismatch ulRunning receives the
    // actual value. A finished state is then reset to 0, while a running one stays 1.
    __atomic_compare_exchange_n(&m_ulResolveNameState, &ulRunning, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    if (ulRunning != 1)
        __atomic_store_n(&m_ulResolveNameState, 0u, __ATOMIC_RELEASE);
    if (m_match.bMatched == 0) {
        Log(LOG_ERROR, 1, "CPLCComGateway3: <-Open() No matching CommDriver available");
        return PLCCOM_FAILED;
    }
    if (RtsHandleValid(m_hGateway.load())) {
        /* a gateway connection left from a scan or an earlier open */
        CloseChannel();
        DisconnectGateway();
    }
    GW_PARAMETER_VALUE values[kMaxConnectParams];
    const RTS_UI32 nValues = ConnectParams(values, kMaxConnectParams);
    RTS_HANDLE hGateway = RTS_INVALID_HANDLE;
    const RTS_RESULT rc = GWClientBeginConnectToGateway2(m_match.hDriver, nValues, values, InactivityTimeout(), &hGateway, nullptr);
    if (rc != ERR_OK || !RtsHandleValid(hGateway)) {
        Log(LOG_ERROR, 1, "CPLCComGateway3: <-Open() Failed to open Gateway (Result = %d)", static_cast<int>(rc));
        return PLCCOM_FAILED;
    }
    m_hGateway.store(hGateway);

    // A configured IP address is translated into a PLC address here. The result of the call is not
    // tested; the word count below decides whether an address is available.
    if (m_pszIpAddress != nullptr && m_pszIpAddress[0] != '\0') {
        if (m_usPort == 0)
            m_usPort = PLCCOMGW3_DEFAULT_BLKDRV_PORT;
        ResolvePlcAddress();
    }
    if (m_bAddressGivenEmpty != 0 && ResolveEmptyAddress() != 0)
        return FailOpen();
    RTS_UI32 nWords;
    {
        std::lock_guard<std::mutex> g(m_addrLock);
        nWords = m_PlcAddress.nCount;
    }
    // A node name is the fallback when no address is known. With neither of them there is no
    // target to open a channel to.
    if (nWords == 0) {
        if (m_pwszNodeName == nullptr) {
            Log(LOG_ERROR, 1, "CPLCComGateway3: <-Open() No valid PlcAddress");
            return FailOpen();
        }
        if (ResolveNodename(m_pwszNodeName) != 0)
            return FailOpen();
    }
    if (LogOn(LOG_COM)) {
        std::lock_guard<std::mutex> g(m_addrLock);
        std::string text;
        // Each word is written as four hex digits and a dot, and the last dot is removed
        // afterwards: the words 0x12 and 0x301 become 0012.0301.
        for (RTS_UI32 i = 0; i < m_PlcAddress.nCount; i++) {
            char w[8];
            snprintf(w, sizeof(w), "%04X.", static_cast<unsigned>(PeerAddressWord(&m_PlcAddress, i)));
            text += w;
        }
        if (!text.empty())
            text.pop_back();
        Log(LOG_COM, 0, "CPLCComGateway3: Open() PlcAddress = %s", text.c_str());
    }

    RTS_UI32 ulRequested = m_ulConfiguredSize;
    // Zero means not configured and takes the default; other values are raised to the minimum if
    // they lie below it. The gateway may still grant a different size.
    if (ulRequested == 0)
        ulRequested = PLCCOMGW3_DEFAULT_BUFFER_SIZE;
    else if (ulRequested < PLCCOMGW3_MIN_BUFFER_SIZE)
        ulRequested = PLCCOMGW3_MIN_BUFFER_SIZE;
    m_lMotorola = 0;
    // The handle is tested again because a timed-out wait during address resolution may have
    // closed the connection.
    RTS_RESULT r = RtsHandleValid(m_hGateway.load()) ? OpenChannel(ulRequested) : ERR_FAILED;
    if (r != ERR_OK) {
        // Address type 2 ends the attempt here. For other types the node name is resolved again
        // and the channel tried once more, as the address held so far may no longer fit.
        if (m_ulAddressType == 2) {
            Log(LOG_ERROR, 1, "CPLCComGateway3: <-Open() no connection to PlcAddress");
            return FailOpen();
        }
        if (ResolveNodename(m_pwszNodeName) != 0)
            return FailOpen();
        r = RtsHandleValid(m_hGateway.load()) ? OpenChannel(ulRequested) : ERR_FAILED;
        if (r != ERR_OK) {
            Log(LOG_ERROR, 1, "CPLCComGateway3: <-Open() Failed to open Channel (Result = %d)", static_cast<int>(r));
            return FailOpen();
        }
    }
    if (m_byBigEndian != 0)
        m_lMotorola = 1;
    Log(LOG_INFO, 0, "CPLCComGateway3: Open() open channel successfull, CommBuffersize = %ld, bMotorola = %ld",
        static_cast<long>(m_ulGrantedSize), static_cast<long>(m_lMotorola));
    /* A granted size beyond what one gateway message can carry, or none at all, is not used. */
    m_ulBufferSize = m_ulGrantedSize;
    // Sized by the granted channel size, not by the plaintext size set below, because encrypted
    // frames are received into this buffer before they are unpacked.
    m_pbyReceive = m_ulGrantedSize > 0 && m_ulGrantedSize <= GW_MAX_REQUEST_DATA_SIZE ? NewBuffer(m_ulGrantedSize) : nullptr;
    if (m_pbyReceive == nullptr) {
        Log(LOG_ERROR, 1, "CPLCComGateway3: <-Open() out of memory or misaligned, tried to get %ld Bytes",
            static_cast<long>(RoundUp8(m_ulGrantedSize)));
        return FailOpen();
    }
    m_ulReceiveSize = m_ulGrantedSize;

    if (m_bEncrypt != 0) {
        // Both components and a TLS context are required. If one is missing, Open fails and does
        // not fall back to an unencrypted channel.
        const bool bRequirements = CMGetComponentByName("CmpOpenSSL", nullptr) != RTS_INVALID_HANDLE &&
                                   CMGetComponentByName("CmpSecureChannel", nullptr) != RTS_INVALID_HANDLE &&
                                   RtsHandleValid(m_hTlsContext);
        if (!bRequirements) {
            Log(LOG_ERROR, 1,
                "CPLCComGateway3: <-Open() encrypted communication configured. But requirements (CmpOpenSSL, "
                "CmpSecureChannel) missing.");
            return FailOpen();
        }
        RTS_RESULT rs = ERR_OK;
        m_bSecureBroken = false;
        m_hSecureChannel = SecChClientInit(GatewaySendData, this, SecureDataReceived, this, m_hTlsContext, m_ulBufferSize,
                                           m_lMotorola != 0 ? 1u : 0u, &rs);
        if (!RtsHandleValid(m_hSecureChannel) || rs != ERR_OK) {
            m_hSecureChannel = RTS_INVALID_HANDLE;
            Log(LOG_ERROR, 1, "CPLCComGateway3: <-Open() setting up an encrypted channel failed.");
            return FailOpen();
        }
        // Room for the encryption overhead is taken off, so m_ulBufferSize is from here on the
        // largest plaintext request. The request buffer below is allocated with this reduced size.
        m_ulBufferSize = SecChGetSecureChannelSize(m_ulBufferSize);
        Log(LOG_INFO, 0,
            "CPLCComGateway3: Open() set up encrypted channel channel successfull, new plaintext CommBuffersize = %ld",
            static_cast<long>(m_ulBufferSize));
    }
    delete[] m_pbyRequest;
    m_pbyRequest = NewBuffer(m_ulBufferSize);
    if (m_pbyRequest == nullptr || m_ulBufferSize == 0) {
        Log(LOG_ERROR, 1, "CPLCComGateway3: <-Open() out of memory or misaligned, tried to get %ld Bytes",
            static_cast<long>(RoundUp8(m_ulBufferSize)));
        return FailOpen();
    }
    Log(LOG_COM, 0, "CPLCComGateway3: <-Open() Gateway opened successfully");
    return PLCCOM_OK;
}

// Tears down in the order secure channel, channel, gateway connection. Closing a connection that
// is not open returns PLCCOM_OK, whereas a disconnect that fails, or a connection lost while the
// channel was closing, returns PLCCOM_FAILED. The local state is cleared in either case.
long CPLCComGateway3::Close()
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->Close()");
    if (RtsHandleValid(m_hSecureChannel))
        SecChClientCleanup(m_hSecureChannel);
    m_hSecureChannel = RTS_INVALID_HANDLE;
    RTS_RESULT r = ERR_OK;
    if (RtsHandleValid(m_hGateway.load())) {
        CloseChannel();
        const RTS_HANDLE h = m_hGateway.exchange(RTS_INVALID_HANDLE);
        /* a bounded wait of the channel close may have dropped the connection already */
        r = RtsHandleValid(h) ? GWClientDisconnectFromGateway(h) : ERR_FAILED;
        m_hChannel = RTS_INVALID_HANDLE;
        DeleteSymbols();
    }
    delete[] m_pbyReceive;
    m_pbyReceive = nullptr;
    m_ulReceiveSize = 0;
    delete[] m_pbyRequest;
    m_pbyRequest = nullptr;
    const long lResult = r != ERR_OK ? PLCCOM_FAILED : PLCCOM_OK;
    Log(LOG_COM, 0, "CPLCComGateway3: <-Close(Result = %ld)", lResult);
    return lResult;
}

/* ---- service exchange ---- */

RTS_RESULT CPLCComGateway3::SendData(const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    // The async block is a member because it has to outlive this call until CollectReply ends the
    // request. Resetting it here means one request can be outstanding per connection.
    m_sendAsync = GW_ASYNC_RESULT{};
    const RTS_RESULT r = GWClientBeginSendRequest(m_hGateway.load(), m_hChannel, const_cast<RTS_UI8 *>(pData), ulSize,
                                                  nullptr, &m_sendAsync);
    // Pending counts as sent; the answer is picked up later through WaitCompletion and
    // CollectReply.
    return r == ERR_PENDING ? ERR_OK : r;
}

RTS_RESULT CPLCComGateway3::GatewaySendData(DATA_SPAN frame, void *pUser)
{
    return static_cast<CPLCComGateway3 *>(pUser)->SendData(frame.pData, frame.ulSize);
}

void CPLCComGateway3::SecureDataReceived(DATA_SPAN plaintext, void *pUser)
{
    auto *self = static_cast<CPLCComGateway3 *>(pUser);
    // Stores a pointer to the plaintext, not a copy. SendService3 reads these members once its
    // receive loop has seen m_bReplyComplete.
    self->m_pbyReply = plaintext.pData;
    self->m_ulReplyLength = plaintext.ulSize;
    self->m_bReplyComplete = 1;
}

RTS_RESULT CPLCComGateway3::CollectReply(RTS_UI32 *pulSize)
{
    GW_REPLY_BUFFER b = {m_pbyReceive, m_ulReceiveSize};
    RTS_RESULT r = GWClientEndSendRequest(&m_sendAsync, &b);
    if (r == ERR_BUFFERSIZE) {
        /* The reply stays with the gateway client until it is fetched whole: take it and drop it. */
        std::vector<RTS_UI8> sink;
        try {
            // After ERR_BUFFERSIZE dwSize holds the size of the waiting reply, which is what the
            // second End call needs as room.
            sink.resize(b.dwSize);
        } catch (...) {
            sink.clear();
        }
        GW_REPLY_BUFFER all = {sink.data(), static_cast<RTS_UI32>(sink.size())};
        /* without memory for it the gateway client keeps it until the connection goes */
        GWClientEndSendRequest(&m_sendAsync, &all);
        return ERR_BUFFERSIZE;
    }
    *pulSize = r == ERR_OK ? b.dwSize : 0;
    return r;
}

bool CPLCComGateway3::RebuildSecureChannel()
{
    Log(LOG_INFO, 0, "CPLCComGateway3: SendService3() the secure channel lost a reply or a frame: new channel and handshake");
    if (RtsHandleValid(m_hSecureChannel))
        SecChClientCleanup(m_hSecureChannel);
    m_hSecureChannel = RTS_INVALID_HANDLE;
    /* The requests are built for the plaintext size of the first channel: a new one must take
       frames of that size in the same byte order. */
    const RTS_UI32 ulSize = m_ulGrantedSize;
    const bool bBigEndian = m_byBigEndian != 0;
    // The new channel is opened on the existing gateway connection. OpenChannel overwrites the
    // granted size and byte-order flag, which is why both were saved beforehand.
    CloseChannel();
    RTS_RESULT r = RtsHandleValid(m_hGateway.load()) ? OpenChannel(ulSize) : ERR_FAILED;
    // The receive and request buffers are not reallocated here, so a different size or byte order
    // is treated as a failure.
    if (r == ERR_OK && (m_ulGrantedSize != ulSize || (m_byBigEndian != 0) != bBigEndian))
        r = ERR_FAILED;
    if (r == ERR_OK) {
        m_hSecureChannel = SecChClientInit(GatewaySendData, this, SecureDataReceived, this, m_hTlsContext, ulSize,
                                           bBigEndian ? 1u : 0u, &r);
        if (!RtsHandleValid(m_hSecureChannel) || r != ERR_OK) {
            m_hSecureChannel = RTS_INVALID_HANDLE;
            r = r != ERR_OK ? r : ERR_FAILED;
        }
    }
    if (r != ERR_OK) {
        CloseChannel();
        Log(LOG_ERROR, 1, "CPLCComGateway3: SendService3() no new secure channel, Result = %ld", static_cast<long>(r));
        return false;
    }
    // Cleared on success alone. After a failure the flag stays set, which makes the next request
    // attempt the rebuild again.
    m_bSecureBroken = false;
    return true;
}

// Sends one request and blocks until its reply is complete. With bCopy zero, pReply receives a
// pointer to memory of the connection; a plain reply lies in m_pbyReceive and is overwritten by
// the next one. Otherwise pbyData must be the caller's buffer and ulLength its capacity on entry
// and the reply length on return.
long CPLCComGateway3::SendService3(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32 bCopy)
{
    Log(LOG_COM, 0, "CPLCComGateway3: ->SendService3()");
    if (!RtsHandleValid(m_hGateway.load()) || pReply == nullptr || m_pbyReceive == nullptr)
        return PLCCOM_FAILED;
    /* A secure channel the last request reported lost is rebuilt here, also after a rebuild failed. */
    if (m_bEncrypt != 0 && m_bSecureBroken && !RebuildSecureChannel())
        return PLCCOM_CHANNEL_LOST;
    // Checked after the rebuild, which may have replaced the channel handle.
    if (!RtsHandleValid(m_hChannel))
        return PLCCOM_FAILED;
    const bool bSecure = RtsHandleValid(m_hSecureChannel);
    RTS_RESULT r = bSecure ? SecChClientSendData(m_hSecureChannel, DATA_SPAN{pbyRequest, ulRequestSize})
                           : SendData(pbyRequest, ulRequestSize);
    /* The gateway may have refused the frame after its records were taken off the TLS stream: the
       channel is lost with its session, and the next request builds a new one. */
    if (bSecure && r != ERR_OK && r != ERR_PARAMETER)
        m_bSecureBroken = true;
    if (r != ERR_OK) {
        Log(LOG_ERROR, 1,
            bSecure ? "CPLCComGateway3: <-SendService3() SecChClientSendData failed, Result = %ld, Channel = %ld"
                    : "CPLCComGateway3: <-SendService3() GatewaySendData failed, Result = %ld, Channel = %ld",
            static_cast<long>(r), static_cast<long>(reinterpret_cast<RTS_UINTPTR>(m_hChannel)));
        return m_bSecureBroken ? PLCCOM_CHANNEL_LOST : PLCCOM_FAILED;
    }
    // Cleared before waiting, because the loop below ends on this flag: a value left from the
    // previous exchange would end it at the first frame with a stale pointer.
    m_bReplyComplete = 0;
    m_pbyReply = nullptr;
    m_ulReplyLength = 0;
    long lResult = PLCCOM_FAILED;
    // A plain exchange leaves after one pass. On a secure channel a received frame need not
    // complete the plaintext; the loop then waits on m_sendAsync again, which SendData sets up
    // anew for each further frame it is given.
    for (;;) {
        const bool bAnswered = WaitCompletion(&m_sendAsync);
        RTS_UI32 n = 0;
        // Called before bAnswered is tested, so the request is ended with the gateway client also
        // when the wait ran out.
        r = CollectReply(&n);
        if (!bAnswered) {
            lResult = PLCCOM_FAILED;
            break;
        }
        if (r == ERR_BUFFERSIZE) {
            Log(LOG_ERROR, 1, "CPLCComGateway3: <-SendService3() Receive buffer was too small. This should not happen. "
                              "The reply was dropped.");
            lResult = PLCCOM_FAILED;
            break;
        }
        if (r != ERR_OK) {
            lResult = static_cast<long>(r);
            break;
        }
        if (!bSecure) {
            m_pbyReply = m_pbyReceive;
            m_ulReplyLength = n;
            lResult = PLCCOM_OK;
            break;
        }
        // Decrypts the frame; SecureDataReceived is the callback that records the plaintext and
        // sets m_bReplyComplete, tested just below.
        r = SecChClientDataReceived(m_hSecureChannel, DATA_SPAN{m_pbyReceive, n});
        if (r != ERR_OK) {
            lResult = static_cast<long>(r);
            break;
        }
        if (m_bReplyComplete != 0) {
            lResult = PLCCOM_OK;
            break;
        }
    }
    /* A reply not read leaves the TLS stream short of its records: the channel is lost with its
       session, and the next request builds a new one (a gateway connection that was dropped is
       opened again by the caller). */
    if (bSecure && lResult != PLCCOM_OK && RtsHandleValid(m_hGateway.load()))
        m_bSecureBroken = true;
    if (lResult == PLCCOM_OK && m_pbyReply != nullptr) {
        if (bCopy == 0) {
            pReply->pbyData = m_pbyReply;
        } else if (pReply->pbyData == nullptr || m_ulReplyLength > pReply->ulLength) {
            /* Nothing is copied; the caller learns the size it needs. */
            Log(LOG_ERROR, 1, "CPLCComGateway3: <-SendService3() reply of %u bytes does not fit the buffer of %u bytes",
                static_cast<unsigned>(m_ulReplyLength), static_cast<unsigned>(pReply->pbyData != nullptr ? pReply->ulLength : 0));
            // For a reply of 600 bytes and room for 512, nothing is copied, ulLength becomes 600
            // and the call fails. The secure channel is not marked as broken, since the reply
            // itself was read completely.
            pReply->ulLength = m_ulReplyLength;
            return PLCCOM_FAILED;
        } else {
            memcpy(pReply->pbyData, m_pbyReply, m_ulReplyLength);
        }
        pReply->ulLength = m_ulReplyLength;
        Log(LOG_COM, 0, "CPLCComGateway3: <-SendService3()");
        return PLCCOM_OK;
    }
    // Reached with PLCCOM_OK if the exchange succeeded but left no reply pointer; that is reported
    // as a failure.
    if (lResult == PLCCOM_OK)
        lResult = PLCCOM_FAILED;
    // Clears the pointer in copy mode too, so a caller must keep its own pointer to a buffer it
    // has to free.
    pReply->pbyData = nullptr;
    pReply->ulLength = 0;
    Log(LOG_ERROR, 1, "CPLCComGateway3: <-SendService3() failed, Result = %ld", lResult);
    // Separates a lost secure channel, whose session is gone as well, from an ordinary failure. A
    // timeout that closed the gateway connection does not set m_bSecureBroken and is returned as
    // PLCCOM_FAILED.
    return lResult == ERR_SECCH_REFUSED || lResult == ERR_SECCH_BAD_FRAME || (bSecure && m_bSecureBroken)
               ? PLCCOM_CHANNEL_LOST
               : PLCCOM_FAILED;
}
