// V3 connection core: construction from the device parameters, the service exchange (request
// building, send hook, reply check, tag walk), the encrypted-communication task, the certificate
// check and destruction, and the operations its parts (V3FileServices, V3Backup,
// V3TypeDescriptions, V3PasswordCipher) carry out.
#include "PLCComBase3.h"
#include "OwnedText.h"
#include "CryptoApi.h"
#include "LogClasses.h"
#include "SysEvent.h"
#include "SysTask.h"
#include "SysTime.h"
#include "Tls.h"
#include "X509CertStore.h"
#include "wire/ServiceHeader.h"
#include "wire/TagContent.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// Counts elements, not bytes: the same constant sizes the char buffers and the RTS_WCHAR buffer,
// so the wide getter is given the constant itself and not sizeof.
constexpr size_t kParamBuffer = 256;
constexpr RTS_UI64 kMaxResolveTimeout = 12000;
constexpr RTS_UI32 kEncTaskPriority = 64;
// Longest single wait of the idle encryption task, and so the interval at which it looks at its
// exit flag when nobody wakes it.
constexpr RTS_I64 kEncWaitMs = 100;
/* How long the connection's end waits for its encryption task before forcing it: an idle task is
   woken and ends at once, a task inside a request ends when that request does. */
constexpr RTS_I32 kEncTaskExitMs = 1000;
// Longest time the destructor allows a pending name or address resolution, counted from the start
// of that resolution and not from the start of the destructor.
constexpr RTS_UI64 kResolveAbortMs = 20000;
// Answer of TlsVerifyCallback when it refuses by itself, either because no query function is set
// or because the certificate cannot be encoded. It must differ from ERR_OK, which accepts.
constexpr RTS_RESULT kVerifyRefused = 1845;
constexpr RTS_I32 kTlsMethod = 4;
constexpr RTS_I32 kTlsVerifyMode = 2;

// Widens each byte to one character without decoding it. The cast through RTS_UI8 keeps bytes from
// 0x80 up positive: 0xE4 becomes 0x00E4, where a signed char would be sign-extended. The loop runs
// to i == n and so copies the terminator too. The result is released with delete[], and is null
// when memory runs out.
RTS_WCHAR *WideFromText(const char *psz)
{
    size_t n = strlen(psz);
    auto *p = new (std::nothrow) RTS_WCHAR[n + 1];
    if (p == nullptr)
        return nullptr;
    for (size_t i = 0; i <= n; i++)
        p[i] = static_cast<RTS_UI8>(psz[i]);
    return p;
}

// Copies a terminated wide text, which must not be null. The length is counted in elements and
// turned into bytes only for memcpy: two characters give n = 2, and three elements with the
// terminator are copied. The caller releases the result with delete[].
RTS_WCHAR *WideDup(const RTS_WCHAR *pwsz)
{
    size_t n = 0;
    while (pwsz[n] != 0)
        n++;
    auto *p = new (std::nothrow) RTS_WCHAR[n + 1];
    if (p != nullptr)
        memcpy(p, pwsz, (n + 1) * sizeof(RTS_WCHAR));
    return p;
}

} // namespace

// The callbacks are stored in the initialiser list, before the body can create the TLS context,
// because TlsVerifyCallback reads m_pfnQuery from this object. Without a device description no
// parameter is read and no encryption is set up.
CPLCComBase3::CPLCComBase3(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, PF_PLCCOM3_QUERY pfQuery,
                           void *pQueryUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void *pCredentialsUser,
                           PF_PLCCOM3_NEW_USER pfNewUser, void *pNewUserUser, RTS_HANDLE hLogger)
    : CPLCComBase(pConfig, pDevice, hLogger), m_pfnQuery(pfQuery), m_pQueryUser(pQueryUser),
      m_pfnRequestCredentials(pfCredentials), m_pRequestCredentialsUser(pCredentialsUser),
      m_pfnRequestNewUser(pfNewUser), m_pRequestNewUserUser(pNewUserUser)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->::CPLCComBase3(PlcConfig=0x%p, PlcDeviceDesc=0x%p, hLogger=0x%p)",
        static_cast<const void *>(pConfig), static_cast<const void *>(pDevice), hLogger);
    if (pDevice != nullptr) {
        // Has to come before the test below, since it is what reads EncryptCommunication into
        // m_bEncrypt.
        ReadDeviceParameters(pDevice);
        if (m_bEncrypt != 0)
            SetupEncryption(pDevice);
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-::CPLCComBase3()");
}

// Turns the device parameters into members. The order counts: AddressType is read before the
// address because it decides how the address text is understood, and a DeviceName takes precedence
// over Address.
void CPLCComBase3::ReadDeviceParameters(const PlcDeviceDesc *pDevice)
{
    char buf[kParamBuffer];
    if (GetDeviceParamString("IpAddress", "", buf, sizeof(buf), pDevice))
        m_pszIpAddress = TextDup(buf);
    m_usPort = static_cast<RTS_UI16>(GetDeviceParamInt("Port", 0, pDevice));
    // The comparison ignores case. 1 stands for a name and 2 for an address; other text leaves the
    // type as it was, so the address text below decides.
    if (GetDeviceParamString("AddressType", "", buf, sizeof(buf), pDevice)) {
        if (StrCmpNoCase(buf, "name") == 0)
            m_ulAddressType = 1;
        else if (StrCmpNoCase(buf, "address") == 0)
            m_ulAddressType = 2;
    }
    RTS_WCHAR wbuf[kParamBuffer];
    const RTS_WCHAR wszNone[1] = {0};
    // A device name settles the question: the type becomes 1 even if AddressType said "address",
    // and the Address parameter is not looked at.
    if (GetDeviceParamWString("DeviceName", wszNone, wbuf, kParamBuffer, pDevice)) {
        m_pwszNodeName = WideDup(wbuf);
        m_ulAddressType = 1;
    } else if (GetDeviceParamString("Address", "", buf, sizeof(buf), pDevice)) {
        // Remembers that the parameter was present but empty, which m_pwszNodeName alone, holding
        // an empty text, would not tell apart from other cases.
        if (buf[0] == '\0')
            m_bAddressGivenEmpty = 1;
        if (m_ulAddressType == 0 || m_ulAddressType == 1)
            m_pwszNodeName = WideFromText(buf);
        // With type 0 the text has already been kept as a name and is now tried as a node address
        // as well; with type 2 it is only tried as an address. The buffer holds MAX_NODEADDR_LEN
        // words of two bytes each.
        if (m_ulAddressType != 1) {
            RTS_UI8 words[2 * MAX_NODEADDR_LEN];
            RTS_I64 lError = 0;
            RTS_UI64 n = ParseNodeAddress(buf, MAX_NODEADDR_LEN, words, &lError);
            // A text that gives no words or an error cannot be a node address, so the type changes
            // to 1, a name.
            if (n == 0 || lError != 0) {
                m_ulAddressType = 1;
            } else {
                auto *pWords = new (std::nothrow) RTS_UI16[n];
                if (pWords != nullptr) {
                    memcpy(pWords, words, n * 2);
                    // Count and pointer are set together and only after the allocation worked, so
                    // a count above zero does not appear beside a null pointer. For n = 3, six
                    // bytes were copied.
                    m_PlcAddress.nCount = static_cast<RTS_UI32>(n);
                    m_PlcAddress.pAddress = pWords;
                }
            }
        }
    }
    m_bClientAddressResolution = GetDeviceParamInt("ClientAddressResolution", 0, pDevice) != 0;
    m_bRecallAddressInformation = GetDeviceParamInt("RecallAddressInformation", 0, pDevice) != 0;
    // The two options exclude each other; if both are set, recalling the address information wins.
    if (m_bRecallAddressInformation)
        m_bClientAddressResolution = 0;
    if (GetDeviceParamString("DeviceNameInProject", "", buf, sizeof(buf), pDevice))
        m_symbols.SetDeviceNameInProject(buf);
    // An empty application name counts as not given, so m_bApplicationNameGiven is set only
    // together with a real text.
    if (GetDeviceParamString("ApplicationName", "", buf, sizeof(buf), pDevice) && buf[0] != '\0') {
        m_pszApplicationName = TextDup(buf);
        m_bApplicationNameGiven = 1;
    }
    m_symbols.SetExpansion(GetDeviceParamInt("DontExpandSimpleTypeArrays", 0, pDevice) != 0,
                           GetDeviceParamInt("DontExpandComplexTypeArrays", 0, pDevice) != 0,
                           GetDeviceParamInt("DontLoadSymbolsFromPlc", 0, pDevice) != 0);
    RTS_I64 lTimeout = GetDeviceParamInt("ResolvePlcNameTimeout", 5000, pDevice);
    // The sign is tested before the cast, because a negative value cast to unsigned would become
    // huge and end up at the upper limit. So -1 gives 0, the default stays 5000, and 30000 is cut
    // to 12000.
    m_ulResolveTimeout = lTimeout < 0 ? 0 : static_cast<RTS_UI64>(lTimeout);
    if (m_ulResolveTimeout > kMaxResolveTimeout)
        m_ulResolveTimeout = kMaxResolveTimeout;
    m_bEncrypt = GetDeviceParamInt("EncryptCommunication", 0, pDevice) != 0;
}

// Creates the TLS context, the task and its two events. A failed step does not stop the
// construction; it is logged and shows in m_iInitStatus.
void CPLCComBase3::SetupEncryption(const PlcDeviceDesc *pDevice)
{
    char buf[kParamBuffer];
    if (GetDeviceParamString("CipherSuite", "", buf, sizeof(buf), pDevice))
        m_pszCipherSuite = TextDup(buf);
    RTS_RESULT r = ERR_OK;
    // This object travels along as the callback's user pointer, so it must outlive the context.
    // The cipher suite text is a member for the same reason and is freed only after the context.
    m_hTlsContext = TlsCreateContext3(RTS_INVALID_HANDLE, kTlsMethod, m_pszCipherSuite, kTlsVerifyMode,
                                      TlsVerifyCallback, this, &r);
    // The different forms of failure are all stored as RTS_INVALID_HANDLE, so that later code
    // needs just one test. The handles of the task and the events are treated the same way.
    if (m_hTlsContext == RTS_INVALID_HANDLE || m_hTlsContext == nullptr || r != ERR_OK) {
        m_hTlsContext = RTS_INVALID_HANDLE;
        Log(LOG_ERROR, 0,
            "CPLCComBase3: ->::CPLCComBase3 failed to create the TLS context. No encrypted communication possible.");
        m_iInitStatus = PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE;
    }
    char szName[256];
    if (m_pszPlcName != nullptr)
        snprintf(szName, sizeof(szName), "%s_EncryptedCommunicationThread", m_pszPlcName);
    else
        snprintf(szName, sizeof(szName), "EncryptedCommunicationThread");
    // The task is created before the events it waits on. That works because it is not started
    // until SysTaskResume below, when both events exist.
    m_hEncTask = SysTaskCreate(szName, EncryptedCommunicationThread, this, kEncTaskPriority, 0, 0, nullptr, &r);
    if (m_hEncTask == nullptr)
        m_hEncTask = RTS_INVALID_HANDLE;
    m_hEncRequestEvent = SysEventCreate(nullptr, &r);
    if (m_hEncRequestEvent == nullptr)
        m_hEncRequestEvent = RTS_INVALID_HANDLE;
    m_hEncDoneEvent = SysEventCreate(nullptr, &r);
    if (m_hEncDoneEvent == nullptr)
        m_hEncDoneEvent = RTS_INVALID_HANDLE;
    // All three objects are needed for the hand-over: one to run the request, one event to
    // announce it and one to report its end. SendRequest tests the same three handles.
    if (m_hEncTask == RTS_INVALID_HANDLE || m_hEncRequestEvent == RTS_INVALID_HANDLE ||
        m_hEncDoneEvent == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, 0,
            "CPLCComBase3: ->::CPLCComBase3 failed to setup communication task for encrypted communication. No "
            "encrypted communication possible.");
        m_iInitStatus = PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE;
    } else {
        SysTaskResume(m_hEncTask);
    }
}

CPLCComBase3::~CPLCComBase3()
{
    TextFree(m_pszApplicationName);
    TextFree(m_pszIpAddress);
    delete[] m_PlcAddress.pAddress;
    m_PlcAddress.pAddress = nullptr;
    m_PlcAddress.nCount = 0;
    delete[] m_pwszNodeName;
    m_pwszNodeName = nullptr;
    FreeApplicationList();
    if (m_hTlsContext != RTS_INVALID_HANDLE)
        TlsFreeContext(m_hTlsContext);
    m_hTlsContext = RTS_INVALID_HANDLE;
    TextFree(m_pszCipherSuite);
    if (m_hEncTask != RTS_INVALID_HANDLE) {
        SysTaskSetExit(m_hEncTask);
        /* an idle task waits on its request event: woken, it sees the exit without waiting out its slice */
        if (m_hEncRequestEvent != RTS_INVALID_HANDLE)
            SysEventSet(m_hEncRequestEvent);
        SysTaskExit(m_hEncTask, kEncTaskExitMs);
        m_hEncTask = RTS_INVALID_HANDLE;
    }
    // The events go after the task has been told to exit, because its loop waits on one and sets
    // the other.
    if (m_hEncRequestEvent != RTS_INVALID_HANDLE)
        SysEventDelete(m_hEncRequestEvent);
    if (m_hEncDoneEvent != RTS_INVALID_HANDLE)
        SysEventDelete(m_hEncDoneEvent);
    m_hEncRequestEvent = m_hEncDoneEvent = RTS_INVALID_HANDLE;
    // State 1 means that a resolution is still running and may yet write to this object. The
    // unsigned 32-bit difference stays right when the tick counter wraps: start 0xFFFFFF00 and now
    // 0x00000100 give 0x200, or 512 ms.
    while (__atomic_load_n(&m_ulResolveNameState, __ATOMIC_ACQUIRE) == 1 && static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(m_ulResolveStart)) < kResolveAbortMs)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
    // Still 1 after the limit: the destructor reports it and goes on instead of blocking for good.
    if (__atomic_load_n(&m_ulResolveNameState, __ATOMIC_ACQUIRE) == 1)
        Log(LOG_ERROR, 0,
            "CPLCComBase3::~CPLCComBase3(): The last call of ResolveNodename was abnormally aborted because it did "
            "not terminate correctly!");
    // The limit counts from this resolution's own start, so time already spent waiting for the
    // name above counts here too. Two resolutions started together hold the destructor for about
    // 20 seconds, not 40.
    while (__atomic_load_n(&m_ulResolveAddrState, __ATOMIC_ACQUIRE) == 1 && static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(m_ulResolveAddrStart)) < kResolveAbortMs)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
    if (__atomic_load_n(&m_ulResolveAddrState, __ATOMIC_ACQUIRE) == 1)
        Log(LOG_ERROR, 0,
            "CPLCComBase3::~CPLCComBase3(): The last call of ResolveIpAddress was abnormally aborted because it did "
            "not terminate correctly!");
    m_cipher.Release();
    m_monitoring.Release();
    delete[] m_pbyRequest;
    m_pbyRequest = nullptr;
}

// Goes through all PLCCOM3_MAX_APPLICATIONS slots and not just m_ulNumOfApplications, so the array
// must be allocated at that full size with its unused slots initialised. Pointer and count are
// reset, which makes a second call harmless.
void CPLCComBase3::FreeApplicationList()
{
    if (m_ppszApplications != nullptr) {
        for (RTS_UI32 i = 0; i < PLCCOM3_MAX_APPLICATIONS; i++)
            TextFree(m_ppszApplications[i]);
        delete[] m_ppszApplications;
    }
    m_ppszApplications = nullptr;
    m_ulNumOfApplications = 0;
}

/* ---- service exchange ---- */

long CPLCComBase3::ExchangeService(RTS_UI16 usGroup, RTS_UI16 usService, const TagWriter &writeTags)
{
    // Both flags are cleared before anything can fail, so after an early return WalkReply visits
    // nothing and ReplyIs answers false instead of presenting the previous reply.
    m_bReplyValid = false;
    m_bReplyRejected = false;
    m_usLastGroup = usGroup;
    m_usLastService = usService;
    /* The writer's capacity is the body: the header takes the first bytes of the buffer. */
    if (m_pbyRequest == nullptr || m_ulBufferSize <= SERVICE_HEADER_SIZE)
        return PLCCOM_FAILED;
    // One decision serves both directions: the request is written and the reply header is read in
    // the controller's byte order.
    const RTS_UI32 bSwap = ReplySwapped() ? 1 : 0;
    BTAG_WRITER w;
    if (BTagWriterInit2(&w, m_pbyRequest, m_ulBufferSize - SERVICE_HEADER_SIZE, bSwap) != ERR_OK ||
        BTagWriterStartService(&w, m_session.SessionId(), PLCCOM3_PROTOCOL_ID, usGroup, usService) != ERR_OK)
        return PLCCOM_FAILED;
    // An empty writer is allowed and sends a service without tags. An error from the writer ends
    // the exchange before anything is sent.
    if (writeTags && writeTags(&w) != ERR_OK)
        return PLCCOM_FAILED;
    if (BTagWriterFinishService(&w, nullptr, &m_ulRequestSize) != ERR_OK || BTagWriterFinish(&w, nullptr, nullptr) != ERR_OK)
        return PLCCOM_FAILED;
    m_Reply.pbyData = nullptr;
    // The length goes in as the capacity and comes back as the size of the reply.
    m_Reply.ulLength = m_ulBufferSize;
    long r = SendRequest(m_pbyRequest, m_ulRequestSize, &m_Reply, 0);
    // Negative codes reach the caller unchanged; a positive one is turned into PLCCOM_FAILED, so
    // callers need not expect positive values from an exchange.
    if (r != 0)
        return r < 0 ? r : PLCCOM_FAILED;
    if (m_Reply.pbyData == nullptr || m_Reply.ulLength < SERVICE_HEADER_SIZE)
        return PLCCOM_FAILED;
    /* The reply's header, in the controller's byte order, read once here; the body goes on as
       its bounds. */
    SERVICE_HEADER h;
    RTS_UI32 nHeaderLength = 0;
    // The reply must carry the same service id and the same group with the reply bit added. This
    // keeps an answer to another service from being read as the answer to this one.
    if (!ServiceHeaderDecode(m_Reply.pbyData, m_Reply.ulLength, bSwap != 0, &h, &nHeaderLength) ||
        h.usServiceGroup != (usGroup | SERVICE_GROUP_REPLY_BIT) || h.usServiceId != usService ||
        h.usHeaderSize < SERVICE_HEADER_TAIL_SIZE) {
        // Tells a reply that arrived but did not fit the request apart from a transport failure,
        // where both flags stay false.
        m_bReplyRejected = true;
        return PLCCOM_FAILED;
    }
    m_bReplyValid = true;
    // Points into the reply's memory and is no copy. The body is to be read before the next
    // exchange, which clears m_bReplyValid and replaces the reply.
    m_replyBody = m_Reply.pbyData + nHeaderLength;
    m_ulReplyBodySize = h.ulContentSize;
    return PLCCOM_OK;
}

// Lets a reader make sure that the held reply belongs to its service before walking it, since the
// connection keeps only the latest one.
bool CPLCComBase3::ReplyIs(RTS_UI16 usGroup, RTS_UI16 usService) const
{
    return m_bReplyValid && m_usLastGroup == usGroup && m_usLastService == usService;
}

// Walks the tags depth first and calls the visitor for each, a nested tag before its children.
// Malformed content ends the walk without an error, after earlier tags have already been visited,
// so a visitor has to check for itself that it saw everything it needs.
void CPLCComBase3::WalkReply(const TagVisitor &visit)
{
    if (!m_bReplyValid)
        return;
    BTAG_READER r;
    if (BTagReaderInit(&r, m_replyBody, m_ulReplyBodySize) != ERR_OK)
        return;
    // Stack of the open nested tags; depth is their number, and the innermost one sits at depth -
    // 1.
    RTS_UI32 parents[BTAG_MAX_LEVELS];
    int depth = 0;
    for (;;) {
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(&r, &state) != ERR_OK || state == BTAG_STATE_END_OF_BODY)
            return;
        // Only the ends of nested tags arrive here, because a data tag's end is consumed further
        // down. An end with nothing open does not match any tag and stops the walk.
        if (state == BTAG_STATE_END_OF_TAG) {
            if (depth == 0)
                return;
            depth--;
            continue;
        }
        RTS_UI32 ulTag = 0;
        if (state != BTAG_STATE_TAG || BTagReaderGetTagId(&r, &ulTag) != ERR_OK)
            return;
        // The parent of a top-level tag is given as 0xFFFFFFFF. If nested tag A holds data tag B,
        // the visitor gets A with parent 0xFFFFFFFF and then B with parent A. A nested tag has a
        // null pData and size 0.
        ReplyTag3 t{depth > 0 ? parents[depth - 1] : 0xFFFFFFFFu, ulTag, nullptr, 0, !BTAG_IS_DATA_TAG(ulTag)};
        if (t.bNested) {
            visit(t);
            // Guards the parents array: a nested tag at the deepest level is still visited, but
            // the walk ends instead of entering it.
            if (depth >= BTAG_MAX_LEVELS)
                return;
            parents[depth++] = ulTag;
            continue;
        }
        RTS_UI8 *p = nullptr;
        if (BTagReaderGetContent(&r, &p, &t.ulSize) != ERR_OK)
            return;
        // The content stays in the reply's memory, so a visitor must copy whatever it wants to
        // keep beyond this reply.
        t.pData = p;
        visit(t);
        // Moves past the content and its end marker, so that the next round starts at the
        // following tag or at the end of the enclosing one. Without this step the marker would be
        // counted as the end of a parent.
        if (BTagReaderSkipContent(&r) != ERR_OK || BTagReaderMoveNext(&r, &state) != ERR_OK ||
            state != BTAG_STATE_END_OF_TAG)
            return;
    }
}

// Both sides are reduced to truth values first, so different nonzero values still count as the
// same byte order; a swap is due when exactly one of them is zero.
bool CPLCComBase3::ReplySwapped() const { return (m_lMotorola != 0) != (m_iHostMotorola != 0); }

// The offset counts bytes within the tag's content, and the size goes along so the helper knows
// where the content ends. Meant for data tags, as a nested one has no content pointer.
RTS_UI16 CPLCComBase3::ReadU16(const ReplyTag3 &t, RTS_UI32 ulOffset)
{
    return TagContentU16(t.pData, t.ulSize, ulOffset, ReplySwapped());
}

RTS_UI32 CPLCComBase3::ReadU32(const ReplyTag3 &t, RTS_UI32 ulOffset)
{
    return TagContentU32(t.pData, t.ulSize, ulOffset, ReplySwapped());
}

// Writes the bytes as they are, without converting the byte order; PutU32 and PutU16 convert their
// value before they come here.
RTS_RESULT CPLCComBase3::PutBytes(BTAG_WRITER *w, RTS_UI32 ulTag, const void *p, RTS_UI32 n, RTS_UI32 ulAlignment)
{
    return V3ServiceLink::PutBytes(w, ulTag, p, n, ulAlignment);
}

RTS_RESULT CPLCComBase3::PutU32(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI32 v)
{
    // Works on the by-value parameter, so the caller's variable keeps its host byte order.
    v = Swap32(v);
    return PutBytes(w, ulTag, &v, 4, BTAG_ALIGN_4);
}

// Two bytes of content, but written with the same four-byte alignment that PutU32 asks for.
RTS_RESULT CPLCComBase3::PutU16(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI16 v)
{
    v = Swap16(v);
    return PutBytes(w, ulTag, &v, 2, BTAG_ALIGN_4);
}

RTS_RESULT CPLCComBase3::PutString(BTAG_WRITER *w, RTS_UI32 ulTag, const char *psz, RTS_UI32 ulAlignment)
{
    return V3ServiceLink::PutString(w, ulTag, psz, ulAlignment);
}

/* ---- send hook and the encrypted-communication task ---- */

long CPLCComBase3::SendRequest(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32 bCopy)
{
    // Without encryption, or without a complete set of task and events, the service runs directly
    // on the caller's thread. Otherwise the encryption task carries it out while the caller waits.
    if (m_bEncrypt == 0 || m_hEncTask == RTS_INVALID_HANDLE || m_hEncRequestEvent == RTS_INVALID_HANDLE ||
        m_hEncDoneEvent == RTS_INVALID_HANDLE)
        return SendService3(pbyRequest, ulRequestSize, pReply, bCopy);
    // One slot holds the request, and it is filled completely before the event is set, because the
    // task reads it as soon as it wakes. Calls must not overlap, or the second would overwrite the
    // first. The pointers may refer to the caller's stack, since the caller stays here until the
    // task is done.
    m_EncPending.pbyRequest = pbyRequest;
    m_EncPending.ulRequestSize = ulRequestSize;
    m_EncPending.pReply = pReply;
    m_EncPending.bCopy = bCopy;
    // Preset to failure, so a result is good only if the task has written it.
    m_EncPending.lResult = PLCCOM_FAILED;
    SysEventSet(m_hEncRequestEvent);
    // Waits without a time limit, so the call lasts as long as SendService3 does on the task.
    SysEventWait(m_hEncDoneEvent, -1);
    return m_EncPending.lResult;
}

// Body of the encryption task: waits for a request, runs it through SendService3 and reports back
// to SendRequest, until the exit flag is set.
RTS_RESULT CPLCComBase3::EncryptedCommunicationThread(TASK_BODY_PARAM *pParam)
{
    auto *self = static_cast<CPLCComBase3 *>(pParam->pParam);
    SysTaskEnter(pParam->hTask);
    while (!pParam->bExit) {
        // A timeout is the normal idle case and just leads back to the exit flag. The flag is
        // tested again after a wake-up because the destructor sets the same event to end the task;
        // without that test the old request still in the slot would be sent once more.
        if (SysEventWait(self->m_hEncRequestEvent, kEncWaitMs) != ERR_OK || pParam->bExit)
            continue;
        PlcEncPending3 &e = self->m_EncPending;
        e.lResult = self->SendService3(e.pbyRequest, e.ulRequestSize, e.pReply, e.bCopy);
        // Set only after lResult is written, since SendRequest reads the result as soon as this
        // event releases it.
        SysEventSet(self->m_hEncDoneEvent);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

// Hands the certificate to the application's query function together with the result of the
// pre-verification. The answer decides: 0 accepts, any other value is returned as the error. With
// no query function the certificate is refused.
RTS_RESULT CPLCComBase3::TlsVerifyCallback(RTS_HANDLE hCert, RTS_RESULT verifyResult, void *pConnection)
{
    auto *self = static_cast<CPLCComBase3 *>(pConnection);
    if (self == nullptr || self->m_pfnQuery == nullptr)
        return kVerifyRefused;
    RtsByteString size = {0, 0, nullptr, 0};
    std::vector<RTS_UI8> pem;
    // The first call has no buffer and only asks for the size; the second one encodes into a
    // buffer of that size. A size of zero counts as a failure.
    bool bOk = X509CertGetBinary(hCert, 1, &size) == ERR_OK && size.ui32Len > 0;
    if (bOk) {
        pem.resize(size.ui32Len);
        RtsByteString out = {0, static_cast<RTS_UI32>(pem.size()), pem.data(), 0};
        bOk = X509CertGetBinary(hCert, 1, &out) == ERR_OK;
        // Cuts the buffer to the length actually written, so the application does not get unused
        // bytes at the end.
        pem.resize(out.ui32Len);
    }
    if (!bOk) {
        self->Log(LOG_ERROR, 0,
                  "CPLCComBase3: ->::TlsVerifyCallback not able to encode certificate. Causing verify to fail! "
                  "Connection is being closed.");
        return kVerifyRefused;
    }
    // Only logged here; the same value goes to the application, which takes it into account in its
    // answer.
    if (verifyResult != 0)
        self->Log(LOG_DEBUG, 0, "CPLCComBase3: ->::TlsVerifyCallback pre-verify did not accept certificate. Verify code: 0x%X",
                  static_cast<unsigned>(verifyResult));
    // The encoded certificate lives in a local vector, so the application must copy it if it needs
    // the bytes after its function returns.
    RTS_INTPTR r = self->m_pfnQuery(self->m_pQueryUser, reinterpret_cast<RTS_UINTPTR>(pem.data()), pem.size(),
                                    static_cast<RTS_INTPTR>(verifyResult));
    if (r != 0)
        self->Log(LOG_ERROR, 0, "CPLCComBase3: ->::TlsVerifyCallback application did not accept certificate. Verify code: 0x%X",
                  static_cast<unsigned>(r));
    return r == 0 ? ERR_OK : static_cast<RTS_RESULT>(r);
}

/* ---- slots served by other service groups ---- */

long CPLCComBase3::GetProjectName(char *, RTS_UI64) { return PLCCOM_FAILED; }

// Sends a ready-made request and gives the reply back as a copy, either in the caller's buffer or
// in a new one. The bytes go out as supplied; unlike ExchangeService, it neither builds a header
// nor checks the one in the reply.
long CPLCComBase3::SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulRequestSize, RTS_UI8 **ppbyReply, RTS_UI64 *pulReplySize)
{
    // A caller's buffer without a size pointer is refused, because its capacity would be unknown.
    if (pbyRequest == nullptr || (ppbyReply != nullptr && *ppbyReply != nullptr && pulReplySize == nullptr))
        return PLCCOM_INVALID_PARAMETER;
    /* The request goes out of the connection's own buffer: it bounds every request, and a transport
       may work on it in place. */
    if (m_pbyRequest == nullptr || ulRequestSize < SERVICE_HEADER_SIZE || ulRequestSize > m_ulBufferSize)
        return PLCCOM_FAILED;
    memcpy(m_pbyRequest, pbyRequest, ulRequestSize);
    RTS_UI8 *pBuffer = nullptr;
    RTS_UI32 ulCapacity = m_ulBufferSize;
    bool bOwned = false;
    if (ppbyReply != nullptr && *ppbyReply != nullptr) {
        pBuffer = *ppbyReply;
        // On entry the size is the capacity. It is capped before the cast to 32 bits: 0x100000000
        // becomes 0xFFFFFFFF, where a plain cast would give 0.
        ulCapacity = *pulReplySize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<RTS_UI32>(*pulReplySize);
    } else {
        // Allocated even when the caller passes no ppbyReply and so does not want the reply; in
        // that case it is released again at the end.
        pBuffer = new (std::nothrow) RTS_UI8[m_ulBufferSize];
        if (pBuffer == nullptr)
            return PLCCOM_NO_MEMORY;
        bOwned = true;
    }
    /* The reply stays in the transport's memory and is copied here, at most the capacity: a reply
       larger than the buffer is cut and fails. */
    PlcReply3 reply = {nullptr, 0xFFFFFFFFu};
    // The cast loses nothing, since the size was checked above against the 32-bit m_ulBufferSize.
    long r = SendRequest(m_pbyRequest, static_cast<RTS_UI32>(ulRequestSize), &reply, 0);
    // Success without data would make the copy below read from null, so it is turned into a
    // failure.
    if (r == 0 && reply.pbyData == nullptr)
        r = PLCCOM_FAILED;
    if (r == 0) {
        // A reply of 300 bytes with a capacity of 256 copies 256 bytes, logs the cut and fails.
        memcpy(pBuffer, reply.pbyData, std::min(reply.ulLength, ulCapacity));
        if (reply.ulLength > ulCapacity) {
            Log(LOG_ERROR, 0, "CPLCComBase3: SendService reply of %u bytes cut to %u", static_cast<unsigned>(reply.ulLength),
                static_cast<unsigned>(ulCapacity));
            r = PLCCOM_FAILED;
        }
    }
    if (pulReplySize != nullptr)
        *pulReplySize = r == 0 ? reply.ulLength : 0;
    // The new buffer passes to the caller only on success. Otherwise it is freed here and
    // *ppbyReply stays null, so the caller has nothing to release.
    if (bOwned) {
        if (ppbyReply != nullptr && r == 0)
            *ppbyReply = pBuffer;
        else
            delete[] pBuffer;
    }
    return r;
}

/* ---- files and directories (the part V3FileServices) ---- */

long CPLCComBase3::FileExit(const char *pszOperation, long lOnline, RTS_I32 iResult)
{
    return m_link.ExitLine(pszOperation, lOnline, iResult);
}

long CPLCComBase3::UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32 iFlag)
{
    return m_files.Upload(pszPlcFile, pszHostFile, piResult, iFlag);
}

// Takes the host path first and the controller path second, the reverse of UploadFile, and passes
// them on in that same order.
long CPLCComBase3::DownloadFile(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32 iFlag)
{
    return m_files.Download(pszHostFile, pszPlcFile, piResult, iFlag);
}

long CPLCComBase3::FileRename(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult)
{
    return m_files.RenameFile(pszOldName, pszNewName, piResult);
}

long CPLCComBase3::FileDelete(const char *pszName, RTS_I32 *piResult)
{
    return m_files.DeleteFile(pszName, piResult);
}

long CPLCComBase3::CreateDirectory(const char *pszDirectory, RTS_I32 *piResult)
{
    return m_files.CreateDirectory(pszDirectory, piResult);
}

long CPLCComBase3::RenameDirectory(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult)
{
    return m_files.RenameDirectory(pszOldName, pszNewName, piResult);
}

long CPLCComBase3::DeleteDirectory(const char *pszDirectory, RTS_I32 *piResult)
{
    return m_files.DeleteDirectory(pszDirectory, piResult);
}

long CPLCComBase3::ReadDirectory(NameList **ppList, const char *pszDirectory, RTS_I32 *piResult)
{
    return m_files.ReadDirectory(ppList, pszDirectory, piResult);
}

/* ---- boot applications and retain (the part V3BootRetain) ---- */

long CPLCComBase3::ReloadBootproject(RTS_I32 *piResult)
{
    return m_bootRetain.ReloadBootproject(piResult);
}

long CPLCComBase3::BootAppRegister(const char *pszApplication, RTS_I32 *piResult)
{
    return m_bootRetain.BootAppRegister(pszApplication, piResult);
}

long CPLCComBase3::BootAppReload(const char *pszApplication, RTS_I32 *piResult)
{
    return m_bootRetain.BootAppReload(pszApplication, piResult);
}

// Same path as RetainSaveStep with the step fixed at 0, because the base class slot has no
// parameter for it.
long CPLCComBase3::RetainSave(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_I32 *piResult)
{
    return m_bootRetain.RetainSaveStep(pbyBuffer, ulLength, pszApplication, 0, piResult);
}

// For callers that need a step other than 0; both entry points end in the same method of the part,
// so a change there affects both.
long CPLCComBase3::RetainSaveStep(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_UI16 usBackupStep,
                                  RTS_I32 *piResult)
{
    return m_bootRetain.RetainSaveStep(pbyBuffer, ulLength, pszApplication, usBackupStep, piResult);
}

long CPLCComBase3::RetainRestore(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_I32 *piResult)
{
    return m_bootRetain.RetainRestore(pbyBuffer, ulLength, pszApplication, piResult);
}

/* ---- backup and restore (the part V3Backup) ---- */

long CPLCComBase3::ApplicationsBackup(const char *pszPath, RTS_I32 bForce, RTS_I32 bCreateArchive, RTS_I32 *piResult)
{
    return m_backup.Backup(pszPath, bForce, bCreateArchive, piResult);
}

long CPLCComBase3::ApplicationsRestore(const char *pszPath, RTS_I32 bStartBootProjects, RTS_I32 *piResult)
{
    return m_backup.Restore(pszPath, bStartBootProjects, piResult);
}
