// Connection base: construction from the configuration, logging with the controller prefix,
// credentials, byte order, direct addresses, device information and the defaults of every slot.
#include "PLCComBase.h"
#include "OwnedText.h"
#include "CmpLog.h"
#include "LogClasses.h"
#include "wire/LegacyServiceReplies.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// Keeps the settings, credentials, type table and records of a controller connection, and answers
// the slots it has no work for with a fixed code. The constructor fills the members and the
// destructor frees them. Legacy requests share one path: a method builds the request bytes, Legacy
// hands them to SendService, and the method reads the reply and releases it with delete[].
// GetDeviceInfo and GetPrjInfo3 hand out pointers to records this object owns, so callers must
// neither free them nor keep them past the connection. Swap16, Swap32 and SwapArray all rest on
// SwapBytes, which compares the byte orders of host and controller.
constexpr size_t kParamBuffer = 256;
constexpr size_t kLogFormatMax = 127;
constexpr size_t kLogNameMax = 63;

/* 0 on a little-endian host. */
RTS_I32 HostIsBigEndian()
{
    const RTS_UI16 probe = 1;
    RTS_UI8 first;
    // The byte at the lowest address is 1 on a little-endian host and 0 on a big-endian one.
    memcpy(&first, &probe, 1);
    return first == 0 ? 1 : 0;
}

/* A text as a literal part of a format: every '%' doubled. */
std::string FormatLiteral(const char *psz, size_t maxChars)
{
    std::string out;
    // The limit counts characters read, not written: 63 percent signs come out as 126 characters.
    for (size_t i = 0; psz[i] != '\0' && i < maxChars; i++) {
        out += psz[i];
        if (psz[i] == '%')
            out += '%';
    }
    return out;
}

/* A format cut to its maximum must not end inside a directive's '%'. */
void CutFormat(std::string &fmt)
{
    if (fmt.size() > kLogFormatMax)
        fmt.resize(kLogFormatMax);
    // Only the run of '%' at the very end matters. An even run is made of complete pairs, while an
    // odd one leaves a '%' without its partner, so "50%%%" is shortened to "50%%".
    size_t percents = 0;
    for (size_t i = fmt.size(); i > 0 && fmt[i - 1] == '%'; i--)
        percents++;
    if (percents % 2 == 1)
        fmt.pop_back();
}

} // namespace

// Either pointer may be null, and its settings are then skipped. The type table is set up in both
// cases, and the status starts as PLCCOMSTATUS_NOT_READY.
CPLCComBase::CPLCComBase(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger)
    : m_hLogger(hLogger)
{
    m_iHostMotorola = HostIsBigEndian();
    InitTypeTable(&m_typeTable);
    m_iInitStatus = PLCCOMSTATUS_NOT_READY;
    if (pConfig != nullptr) {
        m_lId = static_cast<RTS_I64>(pConfig->ulId);
        m_lMotorola = pConfig->bMotorola;
        m_ulBufferSize = static_cast<RTS_UI32>(pConfig->ulBufferSize);
        m_ulTimeout = pConfig->ulTimeout;
        m_ulNumTries = pConfig->ulNumTries;
        m_bLogToFile = pConfig->bLogToFile;
        m_ulLogFilter = pConfig->ulLogFilter;
        m_pszProjectName = TextDup(pConfig->pszProjectName);
        m_pszPlcName = TextDup(pConfig->pszName);
        m_pszDllDirectory = TextDup(pConfig->pszDllDirectory);
    }
    if (pDevice != nullptr) {
        char buf[kParamBuffer];
        // One buffer serves all the parameters, so each value has to be duplicated before the next
        // read overwrites it.
        GetDeviceParamString("User", "", buf, sizeof(buf), pDevice);
        m_pszUser = TextDup(buf);
        GetDeviceParamString("Password", "", buf, sizeof(buf), pDevice);
        m_pszPassword = TextDup(buf);
        if (GetDeviceParamString("SymbolFilePath", "", buf, sizeof(buf), pDevice)) {
            size_t n = strlen(buf);
            // An empty path counts as already ended. It would otherwise become "/", the root
            // directory. "/data" becomes "/data/", for which n + 2 leaves room for the slash and
            // the terminator.
            bool bEnds = n == 0 || buf[n - 1] == '/' || buf[n - 1] == '\\';
            m_pszSymbolFilePath = new (std::nothrow) char[n + 2];
            if (m_pszSymbolFilePath != nullptr)
                snprintf(m_pszSymbolFilePath, n + 2, "%s%s", buf, bEnds ? "" : "/");
        }
        memset(buf, 0, sizeof(buf));
    }
}

CPLCComBase::~CPLCComBase()
{
    m_typeTable.Free();
    TextFree(m_pszProjectName);
    TextFree(m_pszPlcName);
    TextFree(m_pszDllDirectory);
    TextFree(m_pszSymbolFilePath);
    TextFree(m_pszUser);
    TextFree(m_pszPassword);
    TextFree(m_pszSavedUser);
    TextFree(m_pszSavedPassword);
    FreeProjectInfo();
    FreeApplicationInfo();
    ClearDeviceInfo();
}

/* ---- slots with defaults ---- */

RTS_I32 CPLCComBase::GetInitStatus() { return m_iInitStatus; }
long CPLCComBase::ScanNetwork(void *, void *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::SetConfigInteractive(PlcConfig *, PlcDeviceDesc *) { return PLCCOM_NOT_SUPPORTED; }
// The logger is only borrowed: the destructor does not close it.
void CPLCComBase::SetLogger(RTS_HANDLE hLogger) { m_hLogger = hLogger; }
void CPLCComBase::SetLogging(RTS_I32 bLogToFile, RTS_UI64 ulLogFilter)
{
    m_bLogToFile = bLogToFile;
    m_ulLogFilter = ulLogFilter;
}

long CPLCComBase::Log(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    long r = LogV(iClass, iErrorId, pszFormat, args);
    va_end(args);
    return r;
}

long CPLCComBase::LogV(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, va_list args)
{
    // The class is tested as a bit mask against the filter. Going through the unsigned 32-bit type
    // keeps a class with its top bit set from being sign-extended: 0x80000000 would otherwise
    // match all the upper 32 filter bits too.
    if (m_hLogger == nullptr || m_hLogger == RTS_INVALID_HANDLE || !m_bLogToFile || pszFormat == nullptr ||
        (static_cast<RTS_UI64>(static_cast<RTS_UI32>(iClass)) & m_ulLogFilter) == 0)
        return 0;
    /* The controller name is a literal: a '%' in it must not read arguments. */
    std::string fmt;
    if (m_pszPlcName != nullptr)
        fmt = "[" + FormatLiteral(m_pszPlcName, kLogNameMax) + "]: ";
    fmt += pszFormat;
    // The prefix counts toward the limit. A 63-character name without '%' takes 67 characters with
    // its brackets, colon and space, which leaves 60 of the 127 for the caller's format. The limit
    // applies to the format, not to the text after its arguments are filled in.
    CutFormat(fmt);
    LogAddArg(m_hLogger, PLCCOM_LOG_CMPID, static_cast<RTS_UI32>(iClass), static_cast<RTS_RESULT>(iErrorId), 0,
              fmt.c_str(), args);
    return 0;
}

// Session, project name and connection checks answer PLCCOM_OK here, so a caller that runs through
// them in turn is not stopped by a connection that has no such step.
long CPLCComBase::CreateSession(const char *, const char *, const char *, RTS_UI16) { return PLCCOM_OK; }
long CPLCComBase::AddUser(const char *, const char *, RTS_I32) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::CheckConnectResult() { return PLCCOM_OK; }
long CPLCComBase::SetProjectName(const char *) { return PLCCOM_OK; }
long CPLCComBase::CheckConnection() { return PLCCOM_OK; }
RTS_UI64 CPLCComBase::GetProjectId() { return m_ulProjectId; }

// The defaults that return PLCCOM_NOT_SUPPORTED directly leave their out-parameters untouched, so
// callers must not read those after the refusal.
long CPLCComBase::GetApplicationList(char ***, RTS_UI64 *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::CheckAppFileConsistency(RTS_I32 *, const char *, RTS_I32 *, RTS_I32 *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::GetAppFileGUIDs(const char *, RTS_GUID *, RTS_GUID *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::GetApplicationStatus(RTS_I32 *, const char *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::SetApplicationStatus(RTS_I32, const char *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::ResetApplication(RTS_I32, const char *) { return PLCCOM_NOT_SUPPORTED; }

/* Operations answered through a result out-parameter report -2 there and succeed themselves. */
static long NotOffered(RTS_I32 *piResult)
{
    // The return value alone reads as success, so a caller must also look at the result. Passing
    // null gives up the only sign that nothing was done.
    if (piResult != nullptr)
        *piResult = PLCCOM_NOT_SUPPORTED;
    return PLCCOM_OK;
}

long CPLCComBase::GetResetOriginDeviceConfig(RTS_UI32 *, RTS_UI32 *, RTS_UI32 *, RTS_I32 *piResult)
{
    return NotOffered(piResult);
}
long CPLCComBase::ResetOriginDevice(RTS_UI32, RTS_UI32 *, RTS_I32 *piResult) { return NotOffered(piResult); }
long CPLCComBase::GetDeviceOpMode(RTS_I32 *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::SetDeviceOpMode(RTS_I32, RTS_I32 *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::LoadSymbolsOffline() { return PLCCOM_FAILED; }
long CPLCComBase::GetSymbol(const char *, SymbolEntry *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::ExpandSymbol(const char *, SymbolEntry **, RTS_UI64 *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::ReleaseExpandedSymbols(SymbolEntry *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::GetTypes(PlcTypeDesc **, RTS_UI64 *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::AddVarsToVarList(void *, const char **, RTS_UI64, VarValue ***) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::RemoveVarsFromVarList(void *, const RTS_UI64 *, RTS_UI64, VarValue ***) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::CopyVarListIndices(void *, RTS_UI64 *, RTS_UI64, RTS_UI64) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::GetChangedVarList(void *, RTS_UI64 *, VarValue ***, RTS_UI64 *, RTS_UI64 **, RTS_UI64 *)
{
    return PLCCOM_NOT_SUPPORTED;
}
// Only zero or non-zero matters to SwapBytes and the reply decoders. A change applies from the
// next swap or reply on, and values converted earlier stay as they are.
long CPLCComBase::SetMotorola(RTS_I64 lMotorola)
{
    m_lMotorola = lMotorola;
    return PLCCOM_OK;
}
long CPLCComBase::SetTimeout(RTS_UI64 ulTimeout)
{
    m_ulTimeout = ulTimeout;
    return PLCCOM_OK;
}
RTS_UI64 CPLCComBase::GetTimeout() { return m_ulTimeout; }
RTS_UI64 CPLCComBase::GetNumTries() { return m_ulNumTries; }
RTS_I64 CPLCComBase::GetChannelHandle() { return m_lChannel; }

/* Directory changes and boot applications have no legacy service; the file, boot-project and
   retain services are in PLCComLegacyServices.cpp. */
long CPLCComBase::CreateDirectory(const char *, RTS_I32 *piResult) { return NotOffered(piResult); }
long CPLCComBase::RenameDirectory(const char *, const char *, RTS_I32 *piResult) { return NotOffered(piResult); }
long CPLCComBase::DeleteDirectory(const char *, RTS_I32 *piResult) { return NotOffered(piResult); }
long CPLCComBase::BootAppRegister(const char *, RTS_I32 *piResult) { return NotOffered(piResult); }
long CPLCComBase::BootAppReload(const char *, RTS_I32 *piResult) { return NotOffered(piResult); }
long CPLCComBase::SendEcho(RTS_UI32 *, RTS_UI32 *, RTS_I32 *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::GetAppInfo(const char *, PlcPrjInfo **, PlcAppInfo **) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::ApplicationsBackup(const char *, RTS_I32, RTS_I32, RTS_I32 *) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComBase::ApplicationsRestore(const char *, RTS_I32, RTS_I32 *) { return PLCCOM_NOT_SUPPORTED; }
RTS_UI64 CPLCComBase::GetSessionId() { return 0; }
long CPLCComBase::RenamePlc(const RTS_WCHAR *) { return PLCCOM_NOT_SUPPORTED; }

/* ---- direct addresses ---- */

long CPLCComBase::GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength)
{
    if (ulIndex >= m_ulNumOfSymbols || m_pSymbols == nullptr || pszBuffer == nullptr || lLength <= 0)
        return PLCCOM_INVALID_PARAMETER;
    // The cleared buffer is also the answer for an area or size without a letter: the call then
    // returns PLCCOM_OK with an empty text, so callers must check the first character.
    memset(pszBuffer, 0, static_cast<size_t>(lLength));
    const SymbolEntry &e = m_pSymbols[ulIndex];
    char area, size;
    switch (e.usArea) {
    case 0: area = 'M'; break;
    case 1: area = 'I'; break;
    case 2: area = 'Q'; break;
    default: return PLCCOM_OK;
    }
    switch (e.ulSize) {
    case 0: size = 'X'; break;
    case 1: size = 'B'; break;
    case 2: size = 'W'; break;
    case 4: size = 'D'; break;
    default: return PLCCOM_OK;
    }
    char text[64];
    // Size 0 marks a bit, whose offset counts bits in 16-bit words: offset 35 in area 0 gives word
    // 2, bit 3, so "%MX2.3". For the other sizes the offset is divided by the element size: offset
    // 12 with size 4 gives "%MD3".
    if (e.ulSize == 0)
        snprintf(text, sizeof(text), "%%%c%c%ld.%ld", area, size, static_cast<long>(e.ulOffset >> 4),
                 static_cast<long>(e.ulOffset & 15));
    else
        snprintf(text, sizeof(text), "%%%c%c%ld", area, size, static_cast<long>(e.ulOffset / e.ulSize));
    snprintf(pszBuffer, static_cast<size_t>(lLength), "%s", text);
    return PLCCOM_OK;
}

/* ---- credentials ---- */

long CPLCComBase::SetCredentials(const char *pszUser, RTS_UI64 ulUserSize, const char *pszPassword,
                                 RTS_UI64 ulPasswordSize)
{
    // The size includes the terminator, so "admin" with size 5 is kept as "admi". Size 0 drops the
    // credential, and a null source with a size leaves an empty text because the new array is
    // zeroed. The old text is freed before the copy, so the source must not be the member itself.
    auto put = [](char *&dst, const char *src, RTS_UI64 size) {
        TextFree(dst);
        if (size == 0)
            return;
        dst = new (std::nothrow) char[size]();
        if (dst != nullptr && src != nullptr)
            snprintf(dst, size, "%s", src);
    };
    put(m_pszUser, pszUser, ulUserSize);
    put(m_pszPassword, pszPassword, ulPasswordSize);
    return PLCCOM_OK;
}

// A missing credential is saved as an empty text, not as null. RestoreCredentials skips a null
// copy and would then leave a credential set in the meantime in place.
long CPLCComBase::SaveCredentials()
{
    TextFree(m_pszSavedUser);
    TextFree(m_pszSavedPassword);
    m_pszSavedUser = TextDup(m_pszUser != nullptr ? m_pszUser : "");
    m_pszSavedPassword = TextDup(m_pszPassword != nullptr ? m_pszPassword : "");
    return PLCCOM_OK;
}

// The saved texts are moved, not copied. Clearing the saved pointers keeps each text with one
// owner, so the destructor frees it once, and a second restore without a new save changes nothing.
long CPLCComBase::RestoreCredentials()
{
    if (m_pszSavedUser != nullptr) {
        TextFree(m_pszUser);
        m_pszUser = m_pszSavedUser;
        m_pszSavedUser = nullptr;
    }
    if (m_pszSavedPassword != nullptr) {
        TextFree(m_pszPassword);
        m_pszPassword = m_pszSavedPassword;
        m_pszSavedPassword = nullptr;
    }
    return PLCCOM_OK;
}

/* ---- byte order ---- */

long CPLCComBase::SwapBytes(void *pBuffer, RTS_UI64 n)
{
    // PLCCOM_FAILED also means that both sides use the same byte order and no swap was needed. The
    // bytes are then already right, so Swap16 and Swap32 can ignore the result.
    if (pBuffer == nullptr || (m_lMotorola != 0) == (m_iHostMotorola != 0))
        return PLCCOM_FAILED;
    RTS_UI8 *p = static_cast<RTS_UI8 *>(pBuffer);
    // The bytes are mirrored from both ends, 12 34 56 78 becoming 78 56 34 12. With an odd length
    // the middle byte stays where it is.
    for (RTS_UI64 i = 0; i < n / 2; i++) {
        RTS_UI8 t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
    return PLCCOM_OK;
}

long CPLCComBase::SwapArray(void *pBuffer, RTS_UI64 ulElementSize, RTS_UI64 ulCount)
{
    long r = PLCCOM_FAILED;
    RTS_UI8 *p = static_cast<RTS_UI8 *>(pBuffer);
    for (RTS_UI64 i = 0; i < ulCount; i++) {
        // The first refusal ends the loop. It comes from a null buffer or equal byte orders, which
        // hold for every element, so an array is never left half swapped. A count of 0 returns
        // PLCCOM_FAILED as well.
        r = SwapBytes(p != nullptr ? p + i * ulElementSize : nullptr, ulElementSize);
        if (r != 0)
            return r;
    }
    return r;
}

RTS_UI16 CPLCComBase::Swap16(RTS_UI16 v)
{
    SwapBytes(&v, sizeof(v));
    return v;
}
// The narrowing to 16 bits has to come before the widening to RTS_I32, so that the sign is kept:
// 0xFFFE gives -2 and not 65534.
RTS_I32 CPLCComBase::Swap16Signed(RTS_UI16 v) { return static_cast<RTS_I16>(Swap16(v)); }
RTS_UI32 CPLCComBase::Swap32(RTS_UI32 v)
{
    SwapBytes(&v, sizeof(v));
    return v;
}
RTS_I32 CPLCComBase::Swap32Signed(RTS_UI32 v) { return static_cast<RTS_I32>(Swap32(v)); }

RTS_UI64 CPLCComBase::GetTypeIdByName(const char *pszType, RTS_UI64 ulSize) { return GetTypeId(&m_typeTable, pszType, ulSize); }

/* ---- records ---- */

void CPLCComBase::FreeProjectInfo()
{
    if (m_pPrjInfo == nullptr)
        return;
    for (char *&t : m_pPrjInfo->pszTexts)
        TextFree(t);
    delete m_pPrjInfo;
    // GetPrjInfo3 and the destructor call this again later, so the pointer must not stay on the
    // freed record.
    m_pPrjInfo = nullptr;
}

void CPLCComBase::FreeApplicationInfo()
{
    if (m_pAppInfo == nullptr)
        return;
    for (char *&t : m_pAppInfo->pszTexts)
        TextFree(t);
    delete m_pAppInfo;
    m_pAppInfo = nullptr;
}

// Only ASCII letters, digits, space, '_' and '.' pass, up to the length or the first NUL. An empty
// text is valid because the loop then tests nothing. GetPrjInfo3 relies on the refusal of other
// bytes to find where its texts begin.
RTS_I32 CPLCComBase::IsValidName(const char *pszText, RTS_I64 lLength)
{
    if (pszText == nullptr)
        return 0;
    for (RTS_I64 i = 0; i < lLength && pszText[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(pszText[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                  c == '_' || c == '.';
        if (!ok)
            return 0;
    }
    return 1;
}

// Neither this nor GetBytes knows where the buffer ends: the caller must make sure that n bytes
// remain behind the cursor.
void CPLCComBase::PutBytes(RTS_UI8 **ppCursor, const void *pSource, RTS_UI64 n)
{
    memcpy(*ppCursor, pSource, n);
    *ppCursor += n;
}

void CPLCComBase::GetBytes(void *pDestination, const RTS_UI8 **ppCursor, RTS_UI64 n)
{
    memcpy(pDestination, *ppCursor, n);
    *ppCursor += n;
}

long CPLCComBase::GetDeviceInfo(PlcDeviceInfo **ppDeviceInfo)
{
    if (ppDeviceInfo == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // Both values are copied in on every call, since SetMotorola may have changed the order and
    // ClearDeviceInfo resets the record.
    m_deviceInfo.ulBufferSize = m_ulBufferSize;
    m_deviceInfo.ulByteOrder = static_cast<RTS_UI64>(m_lMotorola);
    *ppDeviceInfo = &m_deviceInfo;
    return PLCCOM_OK;
}

void CPLCComBase::ClearDeviceInfo()
{
    TextFree(m_deviceInfo.pszNodeAddress);
    delete[] m_deviceInfo.pwszNodeName;
    delete[] m_deviceInfo.pwszDeviceName;
    delete[] m_deviceInfo.pwszVendorName;
    TextFree(m_deviceInfo.pszTargetVersion);
    TextFree(m_deviceInfo.pszSerialNumber);
    TextFree(m_deviceInfo.pszRtsVersion);
    delete[] m_deviceInfo.pAddresses;
    // The reset clears the freed pointers, so the destructor can run this again after an earlier
    // call.
    m_deviceInfo = PlcDeviceInfo{};
}

/* ---- legacy services ---- */

long CPLCComBase::Legacy(const RTS_UI8 *pbyRequest, RTS_UI64 ulSize, RTS_UI8 **ppbyReply, RTS_UI64 *pulReplySize)
{
    *ppbyReply = nullptr;
    *pulReplySize = 0;
    // The outputs are cleared beforehand, so callers can delete[] the reply on every path. A
    // failed call may still have set a reply, and releasing it is left to the caller.
    long r = SendService(pbyRequest, ulSize, ppbyReply, pulReplySize);
    if (r != PLCCOM_OK || *ppbyReply == nullptr)
        *pulReplySize = 0;
    return r;
}

long CPLCComBase::GetPlcStatus(RTS_I32 *piStatus)
{
    const RTS_UI8 req[] = {0x10};
    RTS_UI8 *reply;
    RTS_UI64 n;
    long r = Legacy(req, sizeof(req), &reply, &n);
    /* The status byte stands behind the 16-bit result: a reply must reach it. */
    yovawire::PlcStateReply state;
    // The state is written only from a reply that decodes and carries status 0. In the other cases
    // *piStatus keeps its old value although the call may return PLCCOM_OK, so a caller that must
    // tell them apart sets it beforehand.
    if (r == PLCCOM_OK && yovawire::DecodePlcState(reply, static_cast<size_t>(n), m_lMotorola != 0, &state) == yovawire::ReplyResult::Ok &&
        state.sStatus == 0 && piStatus != nullptr)
        *piStatus = state.byState;
    delete[] reply;
    return r;
}

long CPLCComBase::SetPlcStatus(RTS_I32 iStatus)
{
    if (iStatus != 0 && iStatus != 1)
        return PLCCOM_INVALID_PARAMETER;
    // Status 0 sends service 3 and status 1 sends service 4. The reply is released unread, so the
    // return value tells only how SendService went.
    const RTS_UI8 req[] = {static_cast<RTS_UI8>(iStatus == 0 ? 3 : 4)};
    RTS_UI8 *reply;
    RTS_UI64 n;
    long r = Legacy(req, sizeof(req), &reply, &n);
    delete[] reply;
    return r;
}

long CPLCComBase::ResetPlc(RTS_I32 iCommand)
{
    const RTS_UI8 req[] = {0x13, static_cast<RTS_UI8>(iCommand & 0xFF)};
    RTS_UI8 *reply;
    RTS_UI64 n;
    long r = Legacy(req, sizeof(req), &reply, &n);
    RTS_I16 sStatus = 0;
    // Any non-zero status in the reply is reported as PLCCOM_NOT_SUPPORTED, whatever its value. A
    // reply that cannot be decoded leaves the result at PLCCOM_OK.
    if (r == PLCCOM_OK && yovawire::DecodeStatus(reply, static_cast<size_t>(n), m_lMotorola != 0, &sStatus) == yovawire::ReplyResult::Ok &&
        sStatus != 0)
        r = PLCCOM_NOT_SUPPORTED;
    delete[] reply;
    return r;
}

long CPLCComBase::GetPrjInfo3(PlcPrjInfo **ppPrjInfo)
{
    if (ppPrjInfo == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // The record of the previous call is freed first, so a pointer obtained earlier is invalid
    // even when this request fails.
    FreeProjectInfo();
    m_pPrjInfo = new (std::nothrow) PlcPrjInfo{};
    const RTS_UI8 req[] = {0x11};
    RTS_UI8 *reply;
    RTS_UI64 n;
    long r = Legacy(req, sizeof(req), &reply, &n);
    if (r != PLCCOM_OK || reply == nullptr) {
        delete[] reply;
        *ppPrjInfo = nullptr;
        return PLCCOM_FAILED;
    }
    yovawire::PrjValuesReply values;
    // A refused or undecodable reply gives PLCCOM_OK with a null record, while a failed transfer
    // gives PLCCOM_FAILED. Callers therefore have to test the pointer and not only the result. A
    // failed allocation of the record is caught here too.
    if (yovawire::DecodePrjValues(reply, static_cast<size_t>(n), m_lMotorola != 0, &values) != yovawire::ReplyResult::Ok ||
        values.sStatus != 0 || m_pPrjInfo == nullptr) {
        delete[] reply;
        *ppPrjInfo = nullptr;
        return PLCCOM_OK;
    }
    m_pPrjInfo->ulValue1 = values.ulValue1;
    if (values.bHasValue2)
        m_pPrjInfo->ulValue2 = values.ulValue2;
    if (n > 10) {
        const char *text = reinterpret_cast<const char *>(reply);
        RTS_UI64 start = 0;
        // The texts begin at offset 10 or 26, and the content decides: offset 10 is taken when a
        // valid name stands there, else 26 is tried. If neither fits, start stays 0 and the text
        // pointers remain null.
        if (IsValidName(text + 10, static_cast<RTS_I64>(n - 10)))
            start = 10;
        else if (n > 26 && IsValidName(text + 26, static_cast<RTS_I64>(n - 26)))
            start = 26;
        /* Five texts one after the other, none reaching past the reply. */
        for (int i = 0; start != 0 && i < 5 && start < n; i++) {
            size_t len = strnlen(text + start, static_cast<size_t>(n - start));
            m_pPrjInfo->pszTexts[i] = TextDupN(text + start, len);
            // The extra 1 steps over the terminator: a four-letter text at offset 10 puts the next
            // one at 15. Once start reaches n the loop ends, and the remaining texts stay null.
            start += len + 1;
        }
    }
    delete[] reply;
    *ppPrjInfo = m_pPrjInfo;
    return PLCCOM_OK;
}

long CPLCComBase::ReadV2DevInfo()
{
    RTS_UI8 req[13] = {0x92, 0, 0, 0, 0};
    // Eight bytes take the terminator of the seven-letter name along and fill the request up to
    // its 13 bytes.
    memcpy(req + 5, "rtsinfo", 8);
    RTS_UI8 *reply;
    RTS_UI64 n;
    long r = Legacy(req, sizeof(req), &reply, &n);
    if (r != PLCCOM_OK || reply == nullptr) {
        delete[] reply;
        return PLCCOM_FAILED;
    }
    if (n > 7 && reply[1] == 0 && reply[2] == 0) {
        char *text = reinterpret_cast<char *>(reply);
        // The last byte is given up for a terminator, so that the searches below stop inside the
        // reply.
        text[n - 1] = '\0';
        // Both searches must run before the line breaks are replaced. The first NUL would
        // otherwise end the text and hide an entry on a later line. Afterwards the same NULs end
        // each value at its own line: "rts version: 2.4" followed by a line break yields "2.4".
        char *rts = strstr(text + 7, "rts version: ");
        char *os = strstr(text + 7, "OS version: ");
        for (RTS_UI64 i = 0; i < n; i++)
            if (text[i] == '\r' || text[i] == '\n')
                text[i] = '\0';
        if (rts != nullptr) {
            TextFree(m_deviceInfo.pszRtsVersion);
            m_deviceInfo.pszRtsVersion = TextDup(rts + strlen("rts version: "));
            if (m_deviceInfo.pszRtsVersion != nullptr)
                Log(LOG_INFO, 0, "CPLCComBase: ReadV2DevInfo() RTS Version: %s", m_deviceInfo.pszRtsVersion);
            else
                Log(LOG_INFO, 0, "CPLCComBase: ReadV2DevInfo() RTS Version unknown");
        }
        if (os != nullptr) {
            TextFree(m_deviceInfo.pszTargetVersion);
            m_deviceInfo.pszTargetVersion = TextDup(os + strlen("OS version: "));
            if (m_deviceInfo.pszTargetVersion != nullptr)
                Log(LOG_INFO, 0, "CPLCComBase: ReadV2DevInfo() OS Version: %s", m_deviceInfo.pszTargetVersion);
            else
                Log(LOG_INFO, 0, "CPLCComBase: ReadV2DevInfo() OS Version unknown");
        }
    }
    delete[] reply;
    // A reply without either entry also ends here with PLCCOM_OK, and the device info then keeps
    // the versions it had.
    return PLCCOM_OK;
}
