// The local-router V3 connection: driver check, opening and closing the client channel, and the
// exchange of one request with its reply (plain or through the secure channel).
#include "PLCComYOVA3.h"
#include "CM.h"
#include "CmpSecureChannel.h"
#include "LogClasses.h"
#include "SysCpuHandling.h"
#include "SysEvent.h"
#include "SysTask.h"
#include "SysTime.h"

#include <stdio.h>
#include <string.h>

#include <new>

namespace {

// Taken when an IP address is configured with port 0.
constexpr RTS_UI16 kDefaultPort = 11740;
// Waits are cut into slices so that the deadline and a reported channel error are looked at
// regularly; a wait can therefore overrun its limit by about one slice.
constexpr RTS_UI32 kWaitSliceMs = 500;
constexpr RTS_UI32 kOpenPollMs = 50;
// Stored in ulResult while no frame has arrived. OnMessage replaces it by 0, OnChannelError by the
// error.
constexpr RTS_UI32 kResultWaiting = 5;
// These two results make SendService3 report the channel as lost even without a secure channel.
constexpr RTS_UI32 kErrChannelRefused = 387;
constexpr RTS_UI32 kErrChannelBroken = 772;

/* Block drivers a "DriverMask" bit asks for. */
struct DriverBit {
    RTS_UI64 ulBit;
    const char *pszComponent;
};
// A mask of 0x22, for example, asks for the UDP and TCP drivers; bits without an entry here are
// ignored.
constexpr DriverBit kDrivers[] = {
    {0x20, "CmpBlkDrvUdp"}, {0x02, "CmpBlkDrvTcp"}, {0x04, "CmpBlkDrvCom"}, {0x10, "CmpBlkDrvShm"}};

/* Serialises the driver check of all connections (bit 0; the platform's bit operations work on a
   whole 32-bit word). */
alignas(4) RTS_UI32 s_driverCheckLock = 0;

} // namespace

CPLCComYOVA3::CPLCComYOVA3(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, PF_PLCCOM3_QUERY pfQuery,
                           void *pQueryUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void *pCredentialsUser,
                           PF_PLCCOM3_NEW_USER pfNewUser, void *pNewUserUser, RTS_HANDLE hLogger)
    : CPLCComBase3Selector(pConfig, pDevice, pfQuery, pQueryUser, pfCredentials, pCredentialsUser, pfNewUser,
                           pNewUserUser, hLogger)
{
    Log(LOG_COM, 0, "CPLCComYOVA3: ->::CPLCComYOVA3(PlcConfig=0x%p, PlcDeviceDesc=0x%p, hLogger=0x%x)",
        static_cast<const void *>(pConfig), static_cast<const void *>(pDevice),
        static_cast<unsigned>(reinterpret_cast<RTS_UINTPTR>(hLogger)));
    // The client interface points to this record and the record to the receive context, which
    // OnMessage and OnChannelError get back as their owner.
    m_AppRecord.pOwner = &m_Receive;
    // The base leaves PLCCOMSTATUS_NOT_READY when its part went well. Any other status is kept, so
    // the first failure is the one the caller sees.
    if (m_iInitStatus != PLCCOMSTATUS_NOT_READY) {
        Log(LOG_ERROR, 0, "CPLCComYOVA3: Previous initialization failed, Status= %d", static_cast<int>(m_iInitStatus));
    } else if (!DriversAvailable(pDevice)) {
        m_iInitStatus = PLCCOMSTATUS_NO_DLL_FOUND;
        Log(LOG_ERROR, 0, "CPLCComYOVA3: No driver was loaded!");
    } else {
        m_iInitStatus = PLCCOMSTATUS_OK;
    }
    Log(LOG_COM, 0, "CPLCComYOVA3: <-::CPLCComYOVA3()");
}

bool CPLCComYOVA3::DriversAvailable(const PlcDeviceDesc *pDevice)
{
    // Setting the bit fails while another connection holds it, so this polls until it is free. The
    // function has no early return after this point, because the bit must be cleared again below.
    while (SysCpuTestAndSetBit(&s_driverCheckLock, sizeof(s_driverCheckLock), 0, 1) != ERR_OK)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 30);
    m_ulDriverMask = static_cast<RTS_UI64>(GetDeviceParamInt("DriverMask", 0xFFFFFFFF, pDevice));
    int wanted = 0, missing = 0;
    for (const DriverBit &d : kDrivers) {
        if ((m_ulDriverMask & d.ulBit) == 0)
            continue;
        wanted++;
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = CMGetComponentByName(d.pszComponent, &r);
        if (r != ERR_OK || h == RTS_INVALID_HANDLE || h == nullptr)
            missing++;
    }
    SysCpuTestAndSetBit(&s_driverCheckLock, sizeof(s_driverCheckLock), 0, 0);
    // One loaded driver among those asked for is enough: wanted 2 and missing 1 gives true. A mask
    // that selects none gives 0 and 0, which counts as no driver available.
    return wanted != missing;
}

CPLCComYOVA3::~CPLCComYOVA3()
{
    Log(LOG_COM, 0, "CPLCComYOVA3: ->::~CPLCComYOVA3");
    // A retired secure channel can be left over with no open channel, so it is tested separately;
    // Close frees it as well.
    if (m_usChannel != 0 || m_hSecureChannel != RTS_INVALID_HANDLE || m_hRetiredSecureChannel != RTS_INVALID_HANDLE)
        Close();
    /* A resolve still running calls back into this object: end it now and wait for its last call. */
    if (__atomic_load_n(&m_ulResolveNameState, __ATOMIC_ACQUIRE) == 1 ||
        __atomic_load_n(&m_ulResolveAddrState, __ATOMIC_ACQUIRE) == 1) {
        // Both resolves were started with this object as their user, so one call shortens both.
        // The waits that follow must come before the members go away, since the callbacks write to
        // them.
        NSAdjustResolveTimeout(0, this);
        WaitResolveEnd(&m_ulResolveNameState, m_ulResolveStart, 20000);
        WaitResolveEnd(&m_ulResolveAddrState, m_ulResolveAddrStart, 20000);
    }
    // Close deletes the event too; this covers an object whose channel was already gone, for which
    // Close was not called.
    if (m_Receive.hEvent != RTS_INVALID_HANDLE)
        SysEventDelete(m_Receive.hEvent);
    m_Receive.hEvent = RTS_INVALID_HANDLE;
}

// Time runs from the start of the resolve, not from this call. The 32-bit subtraction survives a
// counter wrap: start 0xFFFFFF00 and now 0x50 give 0x150, that is 336 ms.
void CPLCComYOVA3::WaitResolveEnd(RTS_UI32 *pState, RTS_UI64 ulStart, RTS_UI32 ulMaxMs)
{
    while (__atomic_load_n(pState, __ATOMIC_ACQUIRE) == 1 &&
           static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(ulStart)) < ulMaxMs)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
}

long CPLCComYOVA3::Open()
{
    Log(LOG_COM, 0, "CPLCComYOVA3: ->Open()");
    __atomic_store_n(&m_ulResolveNameState, 0u, __ATOMIC_RELEASE);
    // Only the request is adjusted here; the size actually granted replaces it once the channel is
    // open.
    if (m_ulBufferSize == 0)
        m_ulBufferSize = PLCCOMYOVA3_DEFAULT_BUFFER_SIZE;
    else if (m_ulBufferSize < PLCCOMYOVA3_MIN_BUFFER_SIZE)
        m_ulBufferSize = PLCCOMYOVA3_MIN_BUFFER_SIZE;
    m_lMotorola = 0;

    const char *pszIp = m_pszIpAddress != nullptr ? m_pszIpAddress : "";
    // The outcome of the resolve is ignored at this point: without an address, the nCount test
    // further down falls back to the node name or gives up.
    if (m_pszIpAddress != nullptr) {
        if (m_usPort == 0)
            m_usPort = kDefaultPort;
        (void)ResolvePlcAddress();
    }

    if (m_bAddressGivenEmpty) {
        // Start time and state 1 are stored before the request goes out, because the callback may
        // come before the call returns. The destructor reads both to decide whether and how long
        // to wait.
        m_ulResolveAddrStart = SysTimeGetMs();
        __atomic_store_n(&m_ulResolveAddrState, 1u, __ATOMIC_RELEASE);
        /* The own node is asked with an empty link address. */
        NETWORK_ADDRESS none{};
        RTS_RESULT r = NSResolveBlkDrvAddress3(0, 2, 0, &none, 0, this, OnResolveAddress);
        // A short configured timeout is raised to the minimum for a local resolve; a longer one is
        // used as it is.
        const RTS_UI64 ulMax = m_ulTimeout > PLCCOMYOVA3_LOCAL_RESOLVE_MIN_MS ? m_ulTimeout : PLCCOMYOVA3_LOCAL_RESOLVE_MIN_MS;
        const RTS_UI64 ulStart = SysTimeGetMs();
        while (r == ERR_OK && __atomic_load_n(&m_ulResolveAddrState, __ATOMIC_ACQUIRE) != 2 &&
               static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(ulStart)) <= ulMax)
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
        if (__atomic_load_n(&m_ulResolveAddrState, __ATOMIC_ACQUIRE) != 2) {
            // A request that was refused brings no callback, so the state goes back to 0. After a
            // time-out it stays 1 on purpose: the callback may still come, and the destructor then
            // ends the resolve and waits for it.
            if (r != ERR_OK)
                __atomic_store_n(&m_ulResolveAddrState, 0u, __ATOMIC_RELEASE);
            Log(LOG_ERROR, 0, "CPLCComYOVA3: No route found to ip address %s", pszIp);
            return PLCCOM_FAILED;
        }
        // Held until the name is built, because the resolve callback shares this address.
        std::lock_guard<std::mutex> g(m_addressLock);
        if (m_PlcAddress.nCount == 0) {
            Log(LOG_ERROR, 0, "CPLCComYOVA3: No node found with ip address %s, port %d", pszIp, static_cast<int>(m_usPort));
            return PLCCOM_FAILED;
        }
        // Builds the node name from the address: each element becomes four hex digits and a dot.
        // The bytes 00 1A 02 0F (two elements) take 10 characters, and the last dot is then
        // replaced by the NUL, giving "001A.020F". nCount is not 0 here, so 5 * n - 1 is a valid
        // index.
        const RTS_UI32 n = m_PlcAddress.nCount;
        auto *pName = new (std::nothrow) RTS_WCHAR[5 * n + 1];
        if (pName == nullptr)
            return PLCCOM_FAILED;
        for (RTS_UI32 i = 0; i < n; i++) {
            const auto *b = reinterpret_cast<const RTS_UI8 *>(&m_PlcAddress.pAddress[i]);
            char sz[8];
            snprintf(sz, sizeof(sz), "%02X%02X.", b[0], b[1]);
            for (int k = 0; k < 5; k++)
                pName[5 * i + k] = static_cast<RTS_UI8>(sz[k]);
        }
        pName[5 * n - 1] = 0;
        // The old name is released only when the new one is complete, so a failed allocation
        // leaves it usable.
        delete[] m_pwszNodeName;
        m_pwszNodeName = pName;
    }

    // Reached with no address from the configuration or the resolves above; the node name is then
    // the last way to get one.
    if (m_PlcAddress.nCount == 0) {
        if (m_pwszNodeName == nullptr) {
            Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Open() No valid PlcAddress");
            return PLCCOM_FAILED;
        }
        if (ResolveNodename(m_pwszNodeName) != 0)
            return PLCCOM_FAILED;
    }
    if (LogOn(LOG_INFO)) {
        char sz[5 * MAX_NODEADDR_LEN + 1] = "";
        std::lock_guard<std::mutex> g(m_addressLock);
        FormatNodeAddress(reinterpret_cast<const RTS_UI8 *>(m_PlcAddress.pAddress), m_PlcAddress.nCount, sz, sizeof(sz));
        Log(LOG_INFO, 0, "CPLCComYOVA3: Open() PlcAddress = %s", sz);
    }

    bool bSent = false;
    OpenedChannel opened;
    // bSent separates a request that never went out, which ends Open at once, from one that was
    // answered with an error, which may be tried again.
    RTS_RESULT r = OpenChannelOnce(m_ulBufferSize, &bSent, &opened);
    if (!bSent) {
        Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Open() NetClientOpenChannel failed, Result = %ld", static_cast<long>(r));
        return PLCCOM_FAILED;
    }
    // The node name is resolved anew, which may yield another address, and the channel is tried
    // once more. Address type 2 gets no second try.
    if (r != ERR_OK) {
        if (m_ulAddressType == 2) {
            Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Open() no connection to PlcAddress");
            return PLCCOM_FAILED;
        }
        if (m_pwszNodeName == nullptr || ResolveNodename(m_pwszNodeName) != 0)
            return PLCCOM_FAILED;
        r = OpenChannelOnce(m_ulBufferSize, &bSent, &opened);
    }
    // Also catches a second attempt that could not be sent, since r holds that error too.
    if (r != ERR_OK) {
        Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Open() NetClientOpenChannelResult failed, Result = %ld, Channel = %ld",
            static_cast<long>(r), static_cast<long>(m_usChannel));
        m_usChannel = 0;
        return PLCCOM_FAILED;
    }
    // Size and byte order come from the channel's answer. SetUpChannel allocates its buffer from
    // this size, so they must be stored first.
    m_usChannel = opened.usChannel;
    m_ulBufferSize = opened.ulSize;
    m_lMotorola = opened.bMotorola != 0 ? 1 : 0;
    return SetUpChannel();
}

// Sends one open request and polls until it is answered. *pOpened is written only on success, so a
// failed attempt leaves the caller's values alone.
RTS_RESULT CPLCComYOVA3::OpenChannelOnce(RTS_UI32 ulSize, bool *pbSent, OpenedChannel *pOpened)
{
    RTS_UI32 ulId = 0;
    RTS_RESULT r;
    {
        // The lock covers just the call that reads the address, not the polling, so a resolve
        // callback is not held up meanwhile.
        std::lock_guard<std::mutex> g(m_addressLock);
        r = NetClientOpenChannel(&m_PlcAddress, ulSize, &ulId);
    }
    *pbSent = r == ERR_OK || r == ERR_PENDING;
    if (!*pbSent)
        return r;
    OpenedChannel o;
    o.ulSize = ulSize;
    // There is no time limit of its own: the loop runs for as long as the client reports
    // ERR_PENDING.
    do {
        r = NetClientOpenChannelResult(ulId, &o.usChannel, &o.ulSize, &o.bMotorola);
        SysTaskWaitSleep(RTS_INVALID_HANDLE, kOpenPollMs);
    } while (r == ERR_PENDING);
    if (r == ERR_OK)
        *pOpened = o;
    return r;
}

long CPLCComYOVA3::SetUpChannel()
{
    RTS_RESULT r = ERR_OK;
    // An event that already exists is kept; Close and the destructor are where it is deleted.
    if (m_Receive.hEvent == RTS_INVALID_HANDLE) {
        m_Receive.hEvent = SysEventCreate(nullptr, &r);
        if (m_Receive.hEvent == nullptr)
            m_Receive.hEvent = RTS_INVALID_HANDLE;
    }
    m_AppInterface.pOwner = &m_AppRecord;
    m_AppInterface.pfMessageReceived = OnMessage;
    m_AppInterface.pfChannelError = OnChannelError;
    // A missing event is treated like a failed registration, because without it SendService3 could
    // not wait. The channel is already open at this point, so the failure path has to close it.
    r = m_Receive.hEvent == RTS_INVALID_HANDLE ? ERR_NOMEMORY : NetClientRegisterAppInterface(m_usChannel, &m_AppInterface);
    if (r != ERR_OK) {
        Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Open() NetClientRegisterAppInterface failed, Result = %ld, Channel = %ld",
            static_cast<long>(r), static_cast<long>(m_usChannel));
        NetClientCloseChannel(m_usChannel);
        m_usChannel = 0;
        return PLCCOM_FAILED;
    }
    // Rounds up to a multiple of 8: 1001 becomes 1008, 1000 stays 1000.
    const RTS_UI32 ulAlloc = (m_ulBufferSize + 7u) & ~7u;
    delete[] m_pbyRequest;
    m_pbyRequest = new (std::nothrow) RTS_UI8[ulAlloc];
    if (m_pbyRequest == nullptr || (reinterpret_cast<RTS_UINTPTR>(m_pbyRequest) & 7u) != 0) {
        delete[] m_pbyRequest;
        m_pbyRequest = nullptr;
        NetClientUnregisterAppInterface(m_usChannel, &m_AppInterface);
        NetClientCloseChannel(m_usChannel);
        m_usChannel = 0;
        Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Open() out of memory or misaligned, tried to get %ld Bytes",
            static_cast<long>(ulAlloc));
        return PLCCOM_FAILED;
    }
    Log(LOG_INFO, 0, "CPLCComYOVA3: Open() open channel successfull, CommBuffersize = %ld, bMotorola = %ld",
        static_cast<long>(m_ulBufferSize), static_cast<long>(m_lMotorola));
    // Keeps the frame size of the channel itself, since m_ulBufferSize shrinks to the plaintext
    // size below. A rebuild asks for this size, and late replies are stored in a buffer reserved
    // for it.
    m_ulChannelSize = m_ulBufferSize;
    if (m_bEncrypt) {
        if (!OpenSecureChannel()) {
            CloseClientChannel();
            Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Open() setting up an encrypted channel failed.");
            return PLCCOM_FAILED;
        }
        m_ulBufferSize = SecChGetSecureChannelSize(m_ulBufferSize);
        Log(LOG_INFO, 0,
            "CPLCComYOVA3: Open() set up encrypted channel channel successfull, new plaintext CommBuffersize = %ld",
            static_cast<long>(m_ulBufferSize));
    }
    return PLCCOM_OK;
}

// Hooks the two callbacks into the secure channel: SecureSend takes its frames to the client
// channel, OnPlainReply takes the decrypted reply. The state becomes Ready even on failure, so the
// caller must act on the return value, as RebuildSecureChannel does by setting Broken again.
bool CPLCComYOVA3::OpenSecureChannel()
{
    RTS_RESULT rs = ERR_OK;
    m_hSecureChannel = SecChClientInit(SecureSend, this, OnPlainReply, this, m_hTlsContext, m_ulChannelSize,
                                       m_lMotorola != 0 ? 1u : 0u, &rs);
    if (m_hSecureChannel == nullptr || rs != ERR_OK)
        m_hSecureChannel = RTS_INVALID_HANDLE;
    m_secureState = SecureState::Ready;
    m_bFrameOut = false;
    return m_hSecureChannel != RTS_INVALID_HANDLE;
}

// Does nothing without a channel, so failure paths may call it at any stage. The interface is
// unregistered while the channel number is still valid.
void CPLCComYOVA3::CloseClientChannel()
{
    if (m_usChannel == 0)
        return;
    NetClientUnregisterAppInterface(m_usChannel, &m_AppInterface);
    NetClientCloseChannel(m_usChannel);
    m_usChannel = 0;
}

// Called before a request when the secure channel is not Ready. PLCCOM_OK means the request may go
// out now; PLCCOM_CHANNEL_LOST means it was not sent, even if a new channel is already standing.
long CPLCComYOVA3::PrepareSecureChannel()
{
    if (m_secureState == SecureState::ReplyOwed) {
        /* The reply may still be on its way: it is waited for as long as a request waits. */
        const RTS_UI64 ulMaxMs = m_ulTimeout * m_ulNumTries * 2;
        const RTS_UI64 ulStart = SysTimeGetMs();
        PlcReply3 late{};
        bool bLate = false;
        for (;;) {
            bool bEnd;
            {
                std::lock_guard<std::mutex> g(m_Receive.lock);
                // The late reply counts only while the context still points at owed. If endRequest
                // found no memory for it, the record is detached, so the loop ends at once and the
                // channel is rebuilt.
                bLate = m_Receive.pRecord == &m_Receive.owed && m_Receive.ulResult == 0 && m_Receive.bError == 0;
                bEnd = bLate || m_Receive.bError != 0 || m_Receive.pRecord != &m_Receive.owed;
                // Giving up and detaching the record happen under one lock, so OnMessage cannot
                // store a reply between the decision and the reset.
                if (bEnd || static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(ulStart)) >= ulMaxMs) {
                    // Copies pointer and length only. The bytes stay in lateBytes, which is
                    // therefore released after they have been read.
                    late = m_Receive.owed;
                    m_Receive.pRecord = nullptr;
                    m_Receive.usChannel = 0;
                    m_Receive.owed = PlcReply3{};
                    break;
                }
            }
            // Waits without the lock, which OnMessage needs to deliver the reply.
            SysEventWait(m_Receive.hEvent, kWaitSliceMs);
        }
        // Assumed broken until the late reply has been read without error; only then does it go
        // back to Ready.
        m_secureState = SecureState::Broken;
        if (bLate) {
            /* Read for the records it carries; its plaintext belongs to no request. The channel
               is usable again unless this sent a frame of its own (a handshake given up midway). */
            m_bFrameOut = false;
            const RTS_RESULT rs = SecChClientDataReceived(m_hSecureChannel, DATA_SPAN{late.pbyData, late.ulLength});
            // Drops whatever OnPlainReply delivered during the read, so that the old plaintext is
            // not taken for the answer to the next request.
            m_bReplyReceived = 0;
            m_PlainReply = PlcReply3{};
            if (rs == ERR_OK && !m_bFrameOut)
                m_secureState = SecureState::Ready;
            Log(LOG_COM, 0, "CPLCComYOVA3: SendService3() read the late reply of an earlier request, Result = %ld",
                static_cast<long>(rs));
        }
        {
            std::lock_guard<std::mutex> g(m_Receive.lock);
            std::vector<RTS_UI8>().swap(m_Receive.lateBytes);
        }
        if (m_secureState == SecureState::Ready)
            return PLCCOM_OK;
        /* Lost with the channel's session, which no caller has been told of yet. */
        RebuildSecureChannel();
        // Returned whether or not the rebuild worked. If it failed, the state is still Broken and
        // the next request tries again.
        return PLCCOM_CHANNEL_LOST;
    }
    /* The request that broke the channel reported it lost: this one goes out on the new channel. */
    return m_secureState == SecureState::Ready || RebuildSecureChannel() ? PLCCOM_OK : PLCCOM_CHANNEL_LOST;
}

// Replaces client channel and secure channel, keeping the registered interface, the event and the
// request buffer. Returns true with the state Ready, or false with no channel open and the state
// Broken.
bool CPLCComYOVA3::RebuildSecureChannel()
{
    Log(LOG_INFO, 0, "CPLCComYOVA3: SendService3() the secure channel lost a reply or a frame: new channel and handshake");
    CloseClientChannel();
    /* The closed channel may still be sending the last frame from the secure channel's memory:
       that secure channel is freed at the next rebuild or when the connection closes. */
    if (m_hRetiredSecureChannel != RTS_INVALID_HANDLE)
        SecChClientCleanup(m_hRetiredSecureChannel);
    m_hRetiredSecureChannel = m_hSecureChannel;
    m_hSecureChannel = RTS_INVALID_HANDLE;
    m_secureState = SecureState::Broken;
    bool bSent = false;
    OpenedChannel opened;
    RTS_RESULT r = OpenChannelOnce(m_ulChannelSize, &bSent, &opened);
    if (r == ERR_OK) {
        // Stored before the checks, so that the failure path below can close the new channel if it
        // does not fit.
        m_usChannel = opened.usChannel;
        /* The requests are built for the plaintext size of the first channel: a new one must take
           frames of that size in the same byte order. */
        if (opened.ulSize < m_ulChannelSize || (opened.bMotorola != 0) != (m_lMotorola != 0))
            r = ERR_FAILED;
    }
    if (r == ERR_OK)
        r = NetClientRegisterAppInterface(m_usChannel, &m_AppInterface);
    if (r == ERR_OK && !OpenSecureChannel())
        r = ERR_FAILED;
    // CloseClientChannel copes with a channel that was never opened. Broken is set again because
    // OpenSecureChannel leaves Ready behind even when it fails.
    if (r != ERR_OK) {
        CloseClientChannel();
        m_secureState = SecureState::Broken;
        Log(LOG_ERROR, 0, "CPLCComYOVA3: SendService3() no new secure channel, Result = %ld", static_cast<long>(r));
        return false;
    }
    return true;
}

// Releases everything even when closing the channel fails; that error is only logged and returned
// at the end.
long CPLCComYOVA3::Close()
{
    Log(LOG_COM, 0, "CPLCComYOVA3: ->Close()");
    RTS_RESULT r = ERR_OK;
    const RTS_UI16 usChannel = m_usChannel;
    if (m_usChannel != 0) {
        NetClientUnregisterAppInterface(m_usChannel, &m_AppInterface);
        r = NetClientCloseChannel(m_usChannel);
        m_usChannel = 0;
        DeleteSymbols();
    }
    {
        std::lock_guard<std::mutex> g(m_Receive.lock);
        // With no record set, a callback that still arrives is dropped in OnMessage or
        // OnChannelError.
        m_Receive.pRecord = nullptr;
        m_Receive.usChannel = 0;
        m_Receive.owed = PlcReply3{};
        std::vector<RTS_UI8>().swap(m_Receive.lateBytes);
    }
    // Makes the next Open start from a clean state instead of triggering a rebuild.
    m_secureState = SecureState::Ready;
    if (m_Receive.hEvent != RTS_INVALID_HANDLE)
        SysEventDelete(m_Receive.hEvent);
    m_Receive.hEvent = RTS_INVALID_HANDLE;
    delete[] m_pbyRequest;
    m_pbyRequest = nullptr;
    // Freed after the client channel is closed, because a last frame may be sent from the secure
    // channel's memory.
    for (RTS_HANDLE *p : {&m_hSecureChannel, &m_hRetiredSecureChannel}) {
        if (*p != RTS_INVALID_HANDLE)
            SecChClientCleanup(*p);
        *p = RTS_INVALID_HANDLE;
    }
    if (r != ERR_OK) {
        Log(LOG_ERROR, 0, "CPLCComYOVA3: <-Close() close Channel failed, Result = %ld, Channel = %ld",
            static_cast<long>(r), static_cast<long>(usChannel));
        return PLCCOM_FAILED;
    }
    Log(LOG_COM, 0, "CPLCComYOVA3: <-Close() close channel successfull");
    return PLCCOM_OK;
}

long CPLCComYOVA3::SendService3(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32 bCopy)
{
    Log(LOG_COM, 0, "CPLCComYOVA3: ->SendService3()");
    if (pReply == nullptr || m_Receive.hEvent == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, 0, "CPLCComYOVA3: <-SendService3() failed, Result = %ld", 1L);
        return PLCCOM_FAILED;
    }
    /* A secure channel that lost a reply or a frame is rebuilt here, also after a rebuild failed. */
    if (m_bEncrypt && m_secureState != SecureState::Ready) {
        const long lPrepared = PrepareSecureChannel();
        if (lPrepared != PLCCOM_OK) {
            Log(LOG_ERROR, 0, "CPLCComYOVA3: <-SendService3() failed, the secure channel was lost");
            return lPrepared;
        }
    }
    if (m_usChannel == 0) {
        Log(LOG_ERROR, 0, "CPLCComYOVA3: <-SendService3() failed, Result = %ld", 1L);
        return PLCCOM_FAILED;
    }
    // On entry ulLength is the largest reply the caller accepts; on return it is the length
    // received. The limit holds with bCopy 0 as well.
    const RTS_UI32 ulCapacity = pReply->ulLength;
    // Lives on this stack frame while the callbacks write to it, so after it is registered below,
    // endRequest must run before the method returns.
    PlcReply3 received{nullptr, ulCapacity};
    {
        std::lock_guard<std::mutex> g(m_Receive.lock);
        // The context is armed before anything is sent, because the reply can arrive before the
        // send call returns.
        m_Receive.bError = 0;
        m_Receive.ulResult = kResultWaiting;
        m_Receive.pRecord = &received;
        m_Receive.usChannel = m_usChannel;
    }
    /* A reply that came after an earlier time-out leaves the event set: it belongs to no request. */
    SysEventWait(m_Receive.hEvent, 0);
    m_bReplyReceived = 0;
    m_PlainReply = PlcReply3{};
    const bool bSecure = m_hSecureChannel != RTS_INVALID_HANDLE;
    RTS_RESULT r;
    if (bSecure) {
        r = SecChClientSendData(m_hSecureChannel, DATA_SPAN{pbyRequest, ulRequestSize});
        /* The channel may have refused the frame after its records were taken off the TLS stream. */
        if (r != ERR_OK && r != ERR_PARAMETER)
            m_secureState = SecureState::Broken;
    } else {
        // The client may still read the request after the call has returned, so a private copy is
        // sent and kept in m_SentRequest. Swapping leaves the bytes at the same address; a refused
        // request leaves the earlier copy in place.
        std::vector<RTS_UI8> request(pbyRequest, pbyRequest + ulRequestSize);
        r = NetClientSend(m_usChannel, DATA_SPAN{request.data(), ulRequestSize});
        if (r == ERR_OK)
            m_SentRequest.swap(request); /* the previous request's send is done: it was accepted */
    }
    /* bOwed: a secure frame went out and its reply was not read; the next request reads it when
       it came by then (a reply already here when the wait ended is kept too). */
    auto endRequest = [&](bool bOwed = false) {
        bool bRoom = false;
        if (bOwed) {
            try {
                // Reserved before the lock is taken and while the context still points at
                // received, so the callback does not touch this vector yet. KeepLate can then copy
                // a frame without allocating.
                m_Receive.lateBytes.reserve(m_ulChannelSize);
                bRoom = true;
            } catch (...) {
            }
        }
        std::lock_guard<std::mutex> g(m_Receive.lock);
        if (bOwed && bRoom) {
            m_Receive.owed = PlcReply3{};
            m_Receive.pRecord = &m_Receive.owed;
            // Covers a frame that arrived after the last look at the context: it sits in received,
            // which is about to vanish, so its bytes are copied now.
            if (m_Receive.ulResult == 0 && !m_Receive.bError)
                KeepLate(&m_Receive, DATA_SPAN{received.pbyData, received.ulLength});
            return;
        }
        m_Receive.pRecord = nullptr;
        m_Receive.usChannel = 0;
    };
    if (r != ERR_OK) {
        endRequest();
        Log(LOG_ERROR, 0,
            bSecure ? "CPLCComYOVA3: <-SendService3() SecChClientSendData failed, Result = %ld, Channel = %ld"
                    : "CPLCComYOVA3: <-SendService3() NetClientSend failed, Result = %ld, Channel = %ld",
            static_cast<long>(r), static_cast<long>(m_usChannel));
        return m_secureState == SecureState::Broken ? PLCCOM_CHANNEL_LOST : PLCCOM_FAILED;
    }

    // The request is sent once; the number of tries only lengthens the wait. A timeout of 2000 ms
    // and 3 tries give 12000 ms.
    const RTS_UI64 ulMaxMs = m_ulTimeout * m_ulNumTries * 2;
    const RTS_UI64 ulStart = SysTimeGetMs();
    RTS_UI32 ulResult = kResultWaiting;
    PlcReply3 reply{};
    bool bDone = false;
    bool bBroken = false; /* a channel error, or a frame the secure channel could not read */
    while (!bDone && static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(ulStart)) < ulMaxMs) {
        const bool bSignalled = SysEventWait(m_Receive.hEvent, kWaitSliceMs) == ERR_OK;
        PlcReply3 block{};
        RTS_UI32 bError = 0;
        {
            std::lock_guard<std::mutex> g(m_Receive.lock);
            ulResult = m_Receive.ulResult;
            bError = m_Receive.bError;
            // The block is copied and the result set back under the same lock, so a frame arriving
            // next is not mistaken for this one.
            if (bSignalled && !bError && ulResult == 0) {
                block = received;
                /* the next frame of a handshake or a longer reply sets it again */
                m_Receive.ulResult = kResultWaiting;
            }
        }
        // An error is checked whether or not the event fired: OnChannelError does not set the
        // event, so the error is noticed when the current slice ends at the latest.
        if (bError) {
            reply = PlcReply3{};
            bBroken = true;
            break;
        }
        if (!bSignalled || ulResult != 0)
            continue;
        if (bSecure) {
            // Cleared before each frame is read. If reading makes the secure channel send a frame,
            // as in a handshake, SecureSend sets it again; after the loop it thus tells whether an
            // answer is still due.
            m_bFrameOut = false;
            RTS_RESULT rs = SecChClientDataReceived(m_hSecureChannel, DATA_SPAN{block.pbyData, block.ulLength});
            if (rs != ERR_OK) {
                ulResult = static_cast<RTS_UI32>(rs);
                bBroken = true;
                break;
            }
            // Without plaintext the frame was part of a handshake or of a longer reply, and the
            // loop waits for the next one within the same time limit.
            if (m_bReplyReceived) {
                reply = m_PlainReply;
                ulResult = 0;
                bDone = true;
            }
        } else {
            m_bReplyReceived = 1;
            reply = block;
            bDone = true;
        }
    }
    // ReplyOwed needs a last frame that went out unanswered and no error; the next request then
    // waits for that reply. Anything else unfinished is Broken and leads to a rebuild.
    if (bSecure && !bDone)
        m_secureState = !bBroken && m_bFrameOut ? SecureState::ReplyOwed : SecureState::Broken;
    // Must follow the choice of the state, which decides whether the context stays armed for the
    // late reply or is detached.
    endRequest(m_secureState == SecureState::ReplyOwed);

    if (bDone && ulResult == 0 && reply.ulLength <= ulCapacity) {
        // With bCopy 0 the caller gets a pointer to memory it does not own; otherwise the bytes go
        // into the buffer it supplied.
        if (bCopy == 0)
            pReply->pbyData = reply.pbyData;
        else if (pReply->pbyData != nullptr && reply.ulLength > 0)
            memcpy(pReply->pbyData, reply.pbyData, reply.ulLength);
        pReply->ulLength = reply.ulLength;
        Log(LOG_COM, 0, "CPLCComYOVA3: <-SendService3()");
        return PLCCOM_OK;
    }
    if (bDone && ulResult == 0)
        Log(LOG_ERROR, 0, "CPLCComYOVA3: SendService3() reply of %lu bytes exceeds the buffer of %lu bytes",
            static_cast<unsigned long>(reply.ulLength), static_cast<unsigned long>(ulCapacity));
    // A pointer the caller supplied as its own buffer is left alone; only in the mode that returns
    // a pointer is it cleared.
    if (bCopy == 0)
        pReply->pbyData = nullptr;
    pReply->ulLength = 0;
    Log(LOG_ERROR, 0, "CPLCComYOVA3: <-SendService3() failed, Result = %ld", static_cast<long>(ulResult));
    // A plain time-out with a reply still owed is reported as PLCCOM_FAILED, because the channel
    // may yet be usable.
    const bool bLost = ulResult == kErrChannelRefused || ulResult == kErrChannelBroken ||
                       (bSecure && m_secureState == SecureState::Broken);
    return bLost ? PLCCOM_CHANNEL_LOST : PLCCOM_FAILED;
}

// The caller must hold rc->lock. A message above the reserved capacity is refused, so assign does
// not have to allocate inside the callback.
bool CPLCComYOVA3::KeepLate(ReceiveContext *rc, DATA_SPAN message)
{
    if (message.ulSize > rc->lateBytes.capacity() || (message.pData == nullptr && message.ulSize != 0)) {
        rc->bError = 1; /* not kept: the secure channel is rebuilt */
        return false;
    }
    rc->lateBytes.assign(message.pData, message.pData + message.ulSize);
    rc->owed = PlcReply3{rc->lateBytes.data(), message.ulSize};
    return true;
}

void CPLCComYOVA3::OnMessage(void *pOwner, RTS_UI16 usChannel, DATA_SPAN message)
{
    auto *rc = static_cast<ReceiveContext *>(pOwner);
    if (rc == nullptr)
        return;
    RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> g(rc->lock);
        // Drops messages nobody waits for, and those of another channel, such as one that a
        // rebuild has replaced.
        if (rc->pRecord == nullptr || rc->usChannel != usChannel)
            return;
        // A late reply is copied because no request is there to read it now. If it cannot be kept,
        // bError is set and the waiting side finds it without the event.
        if (rc->pRecord == &rc->owed && !KeepLate(rc, message))
            return;
        if (rc->pRecord != &rc->owed) {
            // For a running request only pointer and length are passed on; SendService3 picks them
            // up after the event.
            rc->pRecord->pbyData = message.pData;
            rc->pRecord->ulLength = message.ulSize;
        }
        rc->ulResult = 0;
        hEvent = rc->hEvent;
    }
    /* Set after the lock is left: the woken request takes the lock at once. A set that comes late
       finds the next request waiting for another result and is not taken. */
    SysEventSet(hEvent);
}

void CPLCComYOVA3::OnChannelError(void *pOwner, RTS_UI16 usChannel, RTS_UI32 ulError)
{
    auto *rc = static_cast<ReceiveContext *>(pOwner);
    if (rc == nullptr)
        return;
    std::lock_guard<std::mutex> g(rc->lock);
    if (rc->pRecord == nullptr || rc->usChannel != usChannel)
        return;
    // Overwrites a result of 0 that has not been picked up yet, so an error wins over a frame that
    // arrived just before it.
    rc->ulResult = ulError;
    rc->bError = 1;
}

RTS_RESULT CPLCComYOVA3::SecureSend(DATA_SPAN frame, void *pConnection)
{
    auto *self = static_cast<CPLCComYOVA3 *>(pConnection);
    const RTS_RESULT r = NetClientSend(self->m_usChannel, frame);
    // Set only for a frame the client accepted, since a refused one will bring no reply.
    if (r == ERR_OK)
        self->m_bFrameOut = true;
    return r;
}

// Runs while a frame is handed to SecChClientDataReceived and notes only where the plaintext lies;
// SendService3 checks the flag right after that call.
void CPLCComYOVA3::OnPlainReply(DATA_SPAN plaintext, void *pConnection)
{
    auto *self = static_cast<CPLCComYOVA3 *>(pConnection);
    self->m_PlainReply.pbyData = plaintext.pData;
    self->m_PlainReply.ulLength = plaintext.ulSize;
    self->m_bReplyReceived = 1;
}
