// V3 session and login: device identification, session creation, the three login methods
// (none, scrambled password, password encrypted with the controller's key), logout and adding the
// first user.
#include "V3Session.h"
#include "V3PasswordCipher.h"
#include "V3ServiceLink.h"
#include "OwnedText.h"
#include "CmpSettings.h"
#include "CryptoApi.h"
#include "LogClasses.h"
#include "PlcComResults.h"
#include "SymbolFileGuard.h"
#include "SysSocket.h"
#include "wire/DeviceServiceTags.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

namespace {

using namespace v3svc;
constexpr RTS_UI16 kGroupUser = 12;
constexpr RTS_UI32 kScrambleBuffer = 255;
// Holds 63 password characters and a NUL; ScramblePassword cuts longer passwords.
constexpr RTS_UI32 kWorkBuffer = 64;
// The low 16 bits are free for the client type that CreateSession ORs in, so no type can change
// the upper half.
constexpr RTS_UI32 kClientTypeTag = 0x59500000u;
constexpr RTS_UI32 kLastClassicCore = 0x03050FFFu;

/* A UTF-16 text of the identification, or null when its length does not fit its tag. */
RTS_WCHAR *IdentText(const RTS_UI8 *p, RTS_UI32 ulSize, bool bSwap)
{
    RTS_UI32 units = 0;
    if (DevIdentTextUnits(p, ulSize, bSwap, &units) != DEV_IDENT_TEXT_OK)
        return nullptr;
    // The caller owns the array and must release it with delete[], as IdentifyDevice does before
    // it stores a new text.
    auto *pw = new (std::nothrow) RTS_WCHAR[units + 1];
    if (pw == nullptr)
        return nullptr;
    for (RTS_UI32 i = 0; i < units; i++)
        pw[i] = static_cast<RTS_WCHAR>(DevIdentTextUnit(p, i));
    pw[units] = 0;
    return pw;
}

void Dotted(RTS_UI32 v, char *psz)
{
    snprintf(psz, 16, "%u.%u.%u.%u", static_cast<unsigned>(v >> 24), static_cast<unsigned>((v >> 16) & 0xFF),
             static_cast<unsigned>((v >> 8) & 0xFF), static_cast<unsigned>(v & 0xFF));
}

/* Host name, a dot and the name of the first adapter with a name. */
std::string ClientHostText()
{
    char szHost[256] = {};
    // A failed host query leaves the name empty and the text starts with the dot; it is not an
    // error for the session.
    if (SysSockGetHostName(szHost, sizeof(szHost)) != ERR_OK)
        szHost[0] = '\0';
    std::string s = szHost;
    s += '.';
    RTS_RESULT r = ERR_OK;
    for (ADAPTER_INFO *a = SysSockGetFirstAdapterInfo(&r); a != nullptr; a = SysSockGetNextAdapterInfo(a, &r)) {
        // Adapters with a null or empty name are passed over. If none has a name, the text ends
        // with the dot.
        if (a->pwszName != nullptr && a->pwszName[0] != 0) {
            s += V3NarrowText(a->pwszName);
            break;
        }
    }
    return s;
}

/* Copy of a reply content (the reply memory belongs to the transport until the next exchange). */
std::vector<RTS_UI8> Keep(const ReplyTag3 &t)
{
    return std::vector<RTS_UI8>(t.pData, t.pData + t.ulSize);
}

// The login result may come under either of two parent tags. LoginScrambled accepts both through
// this check, while LoginEncrypted looks under DEV_TAG_LOGIN_REPLY alone.
bool LoginResultTag(const ReplyTag3 &t)
{
    return t.ulParent == DEV_TAG_LOGIN_REPLY || t.ulParent == DEV_TAG_LOGIN_REPLY_LEGACY;
}

} // namespace

// Turns each 16-bit unit into one to three UTF-8 bytes: 0x41 stays one byte, 0xE9 becomes C3 A9
// and 0x20AC becomes E2 82 AC. A null pointer gives an empty text, which lets the log lines use
// names the controller did not send.
std::string V3NarrowText(const RTS_WCHAR *pw)
{
    std::string s;
    for (size_t i = 0; pw != nullptr && pw[i] != 0; i++) {
        RTS_UI32 c = pw[i];
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

/* ---- password protection ---- */

RTS_RESULT V3Session::ScramblePassword(const char *pszPassword, RTS_UI8 *pbyOut, RTS_UI32 *pulLength, RTS_UI32 ulMethod,
                                       RTS_UI32 ulChallenge, const char *pszKey)
{
    if (pszPassword == nullptr || pbyOut == nullptr || pulLength == nullptr || pszKey == nullptr)
        return ERR_PARAMETER;
    if (ulMethod != 1)
        return ERR_NOTIMPLEMENTED;
    if (strlen(pszKey) != PLCCOM3_SCRAMBLE_KEY_LENGTH)
        return ERR_PARAMETER;
    RTS_UI8 work[kWorkBuffer] = {};
    size_t n = strnlen(pszPassword, kWorkBuffer - 1);
    memcpy(work, pszPassword, n);
    RTS_UI32 ulLen = static_cast<RTS_UI32>(n + 1);
    // The length with its NUL is raised to 32 and then rounded up to a multiple of 4. A password
    // of 5 characters needs 6 and gives 32, one of 40 needs 41 and gives 44, and the longest, 63,
    // gives 64. All passwords of up to 31 characters thus have the same length.
    if (ulLen < 32)
        ulLen = 32;
    ulLen = (ulLen + 3u) & ~3u;
    // *pulLength is the capacity on entry. If that is too small, it returns the length needed, and
    // pbyOut is left untouched.
    if (*pulLength < ulLen) {
        *pulLength = ulLen;
        explicit_bzero(work, sizeof(work));
        return ERR_BUFFERSIZE;
    }
    const RTS_UI8 pattern[4] = {static_cast<RTS_UI8>(ulChallenge & 0xFF), 0, 0, 0};
    // Clears the whole capacity and not just ulLen, so nothing old stays behind the scrambled
    // bytes.
    memset(pbyOut, 0, *pulLength);
    // Each byte is XORed with a key byte plus a pattern byte, the sum cut to 8 bits. The low byte
    // of the challenge enters at every fourth position, the others use the key byte alone. With
    // key byte 0x41 and challenge 5, the first password byte 0x70 becomes 0x70 ^ 0x46 = 0x36.
    for (RTS_UI32 j = 0; j < ulLen; j++)
        pbyOut[j] = static_cast<RTS_UI8>(work[j] ^ static_cast<RTS_UI8>(pszKey[j % PLCCOM3_SCRAMBLE_KEY_LENGTH] + pattern[j % 4]));
    explicit_bzero(work, sizeof(work));
    *pulLength = ulLen;
    return ERR_OK;
}

// Fills *pulChallenge with four random bytes, and leaves it unchanged on failure. Their order in
// memory does not matter, because the scrambling and PutU32 both work on the resulting number.
RTS_RESULT V3Session::CreateChallenge(RTS_UI32 *pulChallenge)
{
    if (pulChallenge == nullptr)
        return ERR_PARAMETER;
    RTS_UI8 bytes[4] = {};
    RtsByteString bs = {0, sizeof(bytes), bytes, 0};
    RTS_RESULT r = CryptoGenerateRandomNumber(sizeof(bytes), &bs);
    // Fewer bytes than asked for count as a failure, even if the generator reported success.
    if (r != ERR_OK || bs.ui32Len != sizeof(bytes))
        return r != ERR_OK ? r : ERR_FAILED;
    memcpy(pulChallenge, bytes, sizeof(bytes));
    return ERR_OK;
}

// Reads the key from the settings and checks its length and characters. On false the buffer is
// already wiped; on true the caller holds the key and must wipe it. Callers pass two bytes more
// than the key length, so a text that is one character too long is seen as too long and not cut to
// a valid key.
bool V3Session::ScrambleKey(char *pszKey, size_t nSize, const char *pszWhat)
{
    RTS_I32 len = static_cast<RTS_I32>(nSize);
    pszKey[0] = '\0';
    SettgGetStringValue(KELVORINTH_SETTINGS_SECTION, PLCCOM3_KEY_SCRAMBLE_KEY, pszKey, &len, "", 0);
    pszKey[nSize - 1] = '\0';
    bool bOk = strlen(pszKey) == PLCCOM3_SCRAMBLE_KEY_LENGTH;
    // Accepts 0x20 to 0x7E and stops at the first other character. A char with its top bit set
    // fails as well, whether char is signed or not.
    for (size_t i = 0; bOk && pszKey[i] != '\0'; i++)
        bOk = pszKey[i] >= 0x20 && pszKey[i] < 0x7F;
    if (!bOk) {
        explicit_bzero(pszKey, nSize);
        m_link.Log(LOG_ERROR, 0,
                   "CPLCComBase3: %s refused: the scrambled password needs [%s] %s, 32 printable characters",
                   pszWhat, KELVORINTH_SETTINGS_SECTION, PLCCOM3_KEY_SCRAMBLE_KEY);
    }
    return bOk;
}

// Maps the controller's result to the connection's result and writes the exit line. A code missing
// from the table is logged with its number and becomes PLCCOM_FAILED. The table is a reference to
// an array of four, so one of another size does not compile.
long V3Session::UserResult(RTS_UI32 result, const UserOutcome (&outcomes)[4], const char *pszOperation)
{
    if (result == 0) {
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful, SessionId = 0x%X, Result = %d", pszOperation,
                   m_ulSessionId, 0);
        return PLCCOM_OK;
    }
    // The text is itself the format string, and the user name is its one argument. An entry may
    // hold a single %s and no other conversion; without a %s the argument is ignored.
    for (const UserOutcome &o : outcomes) {
        if (o.ulCode == result) {
            /* Only the invalid-credentials text names someone: the connection's own user. */
            m_link.Log(LOG_ERROR, 0, o.pszText, m_c.User() != nullptr ? m_c.User() : "");
            return o.lResult;
        }
    }
    m_link.Log(kLogErr, 0, "CPLCComBase3: <-%s() failed, Result = %d", pszOperation, static_cast<int>(result));
    return PLCCOM_FAILED;
}

/* ---- identification and session ---- */

RTS_UI32 V3Session::RtsCoreVersion() const
{
    const PlcDeviceInfo &info = m_c.DeviceInfo();
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Anything but four parts of at most 255 gives 0, since a larger part would spill into its
    // neighbour's byte. Callers compare with a threshold, so an unknown version ranks below every
    // real one.
    if (info.pszRtsVersion == nullptr ||
        sscanf(info.pszRtsVersion, "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
        return 0;
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Fills the device information tag by tag. A tag that is absent or cannot be decoded does not fail
// the call; a failed exchange does, with its own code. Fields without a usable tag mostly keep
// what they held, which is why CreateSession clears the record first.
long V3Session::IdentifyDevice()
{
    PlcDeviceInfo &info = m_c.DeviceInfo();
    long r = m_link.Exchange(kGroupDevice, 1, nullptr);
    if (r != 0)
        return r;
    char szText[64];
    m_link.Walk([&](const ReplyTag3 &t) {
        if (t.ulParent != 0xFFFFFFFFu || t.bNested)
            return;
        switch (t.ulTag) {
        case DEV_TAG_IDENT_TARGET: {
            DEV_IDENT_TARGET target;
            const bool bComplete = DevIdentTargetDecode(t.pData, t.ulSize, m_link.Swapped(), &target) == DEV_IDENT_TARGET_COMPLETE;
            const RTS_UI32 v = target.ulVersion;
            info.ulTargetType = target.ulType;
            info.ulTargetId = target.ulId;
            snprintf(szText, sizeof(szText), "%lu.%lu.%lu.%lu", static_cast<unsigned long>(v >> 24),
                     static_cast<unsigned long>((v >> 16) & 0xFF), static_cast<unsigned long>((v >> 8) & 0xFF),
                     static_cast<unsigned long>(v & 0xFF));
            // Type and id are stored from whatever was decoded, but the version text is replaced
            // just for a complete record. Otherwise it stays as it was, and a null text is logged
            // as unknown.
            if (bComplete) {
                TextFree(info.pszTargetVersion);
                info.pszTargetVersion = TextDup(szText);
            }
            break;
        }
        case DEV_TAG_IDENT_DEVICE_NAME:
        case DEV_TAG_IDENT_VENDOR_NAME:
        case DEV_TAG_IDENT_NODE_NAME: {
            RTS_WCHAR **pp = t.ulTag == DEV_TAG_IDENT_DEVICE_NAME   ? &info.pwszDeviceName
                             : t.ulTag == DEV_TAG_IDENT_VENDOR_NAME ? &info.pwszVendorName
                                                                    : &info.pwszNodeName;
            // The old text is freed first, so a tag that comes twice does not leak. IdentText may
            // return null, and the name is then simply not known.
            delete[] *pp;
            *pp = IdentText(t.pData, t.ulSize, m_link.Swapped());
            break;
        }
        case DEV_TAG_IDENT_RUNTIME_VERSION:
            // ReadU32 gives 0 for content that is too short, which would be stored as version
            // 0.0.0.0. The size check keeps the version unknown instead.
            if (t.ulSize >= 4) {
                RTS_UI32 v = m_link.ReadU32(t, 0);
                snprintf(szText, sizeof(szText), "%u.%u.%u.%u", static_cast<unsigned>(v >> 24),
                         static_cast<unsigned>((v >> 16) & 0xFF), static_cast<unsigned>((v >> 8) & 0xFF),
                         static_cast<unsigned>(v & 0xFF));
                TextFree(info.pszRtsVersion);
                // RtsCoreVersion parses this text again, so it has to stay four decimal numbers
                // with dots between them.
                info.pszRtsVersion = TextDup(szText);
            }
            break;
        case DEV_TAG_IDENT_COMM_FLAGS:
            info.ulFlags = m_link.ReadU32(t, 0);
            break;
        case DEV_TAG_IDENT_CHANNELS:
            info.usMaxChannels = m_link.ReadU16(t, 0);
            break;
        case DEV_TAG_IDENT_SERIAL: {
            RTS_UI32 n = 0;
            // Leaves the switch with the previous serial number still in place, because the old
            // text is freed only after the new one has been decoded.
            if (DevIdentSerialDecode(t.pData, t.ulSize, m_link.Swapped(), m_c.BigEndian(), &n) != DEV_IDENT_SERIAL_OK)
                break;
            TextFree(info.pszSerialNumber);
            info.pszSerialNumber = TextDupN(reinterpret_cast<const char *>(t.pData + DEV_IDENT_SERIAL_HEAD), n);
            break;
        }
        case DEV_TAG_IDENT_ADDRESSES: {
            // List and count are emptied before decoding, so each early exit below leaves a null
            // list with count 0.
            delete[] info.pAddresses;
            info.pAddresses = nullptr;
            info.usNumAddresses = 0;
            RTS_UI32 n = 0;
            if (DevIdentAddressCount(t.pData, t.ulSize, m_link.Swapped(), &n) != DEV_IDENT_ADDRESSES_OK)
                break;
            info.pAddresses = new (std::nothrow) PlcAddressEntry[n]();
            if (info.pAddresses == nullptr)
                break;
            // Set after the allocation succeeded, since the log loop at the end reads as many
            // entries as this count says.
            info.usNumAddresses = static_cast<RTS_UI16>(n);
            for (RTS_UI32 i = 0; i < n; i++) {
                const DEV_IDENT_ADDRESS a = DevIdentAddress(t.pData, t.ulSize, i, m_link.Swapped());
                Dotted(a.ulAddress, info.pAddresses[i].szAddress);
                Dotted(a.ulSubnetMask, info.pAddresses[i].szSubnetMask);
            }
            break;
        }
        default:
            break;
        }
    });
    // Everything below just writes log lines. Leaving here saves the text conversions when neither
    // class is logged.
    if (!m_c.LogOn(LOG_INFO | LOG_DEBUG))
        return PLCCOM_OK;
    const std::string node = V3NarrowText(info.pwszNodeName), device = V3NarrowText(info.pwszDeviceName);
    const std::string vendor = V3NarrowText(info.pwszVendorName);
    m_link.Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() to %s, Device: %s", node.c_str(), device.c_str());
    if (info.pszTargetVersion != nullptr)
        m_link.Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() Vendor: %s, Version: %s", vendor.c_str(),
                   info.pszTargetVersion);
    else
        m_link.Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() Vendor: %s, TargetVersion unknown", vendor.c_str());
    if (info.pszRtsVersion != nullptr)
        m_link.Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() RtsCoreVersion: %s", info.pszRtsVersion);
    else
        m_link.Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() RtsCoreVersion unknown");
    m_link.Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: ID: 0x%08lX, Type: 0x%08lX",
               static_cast<unsigned long>(info.ulTargetId), static_cast<unsigned long>(info.ulTargetType));
    m_link.Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: Flags: 0x%08lX, MaxChannels: %d",
               static_cast<unsigned long>(info.ulFlags), static_cast<int>(info.usMaxChannels));
    if (info.pszSerialNumber != nullptr)
        m_link.Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: SN: %s", info.pszSerialNumber);
    if (info.usNumAddresses > 0) {
        m_link.Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: %d IP addresses:",
                   static_cast<int>(info.usNumAddresses));
        for (RTS_UI16 i = 0; i < info.usNumAddresses; i++)
            m_link.Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: IP %d: %s / %s", static_cast<int>(i),
                       info.pAddresses[i].szAddress, info.pAddresses[i].szSubnetMask);
    }
    return PLCCOM_OK;
}

// Clears the old state, identifies the device and then opens the session. The authentication type
// found here decides how Login and AddUser protect the password, so this has to succeed before
// either is called. The client texts may be null, and their tags are then left out.
long V3Session::CreateSession(const char *pszProduct, const char *pszVendor, const char *pszVersion, RTS_UI16 usClientType)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->CreateSession()");
    PlcDeviceInfo &info = m_c.DeviceInfo();
    m_c.ClearDeviceInfo();
    // Id and type are reset before the first exchange, so that a failed attempt does not leave the
    // values of an earlier session for Logout or Login to use.
    m_ulSessionId = 0;
    m_ulAuthType = 0;
    info.ulByteOrder = m_c.BigEndian() ? 1 : 0;
    info.ulBufferSize = m_c.BufferSize();
    info.pszNodeAddress = TextDup(m_c.NodeAddressText().c_str());
    // Must come before the session request: the handling of error 770 below asks RtsCoreVersion,
    // which reads the version text that the identification stores.
    long r = IdentifyDevice();
    if (r != 0)
        return r;

    const std::string host = ClientHostText();
    r = m_link.Exchange(kGroupDevice, 10, [&](BTAG_WRITER *w) {
        RTS_RESULT x = BTagWriterStartTag(w, DEV_TAG_CLIENT, BTAG_ALIGN_4, 0);
        // Each step runs while x is still ERR_OK, so the first error is kept, the remaining tags
        // are skipped and the error goes back to Exchange.
        if (x == ERR_OK)
            x = m_link.PutU32(w, DEV_TAG_CLIENT_TYPE, kClientTypeTag | usClientType);
        if (x == ERR_OK && pszProduct != nullptr)
            x = m_link.PutString(w, DEV_TAG_CLIENT_NAME, pszProduct, BTAG_ALIGN_4);
        if (x == ERR_OK && pszVendor != nullptr)
            x = m_link.PutString(w, DEV_TAG_CLIENT_VENDOR, pszVendor, BTAG_ALIGN_4);
        if (x == ERR_OK)
            x = m_link.PutString(w, DEV_TAG_CLIENT_HOST, host.c_str(), BTAG_ALIGN_4);
        if (x == ERR_OK && pszVersion != nullptr)
            x = m_link.PutString(w, DEV_TAG_CLIENT_VERSION, pszVersion, BTAG_ALIGN_4);
        if (x == ERR_OK)
            x = m_link.PutString(w, DEV_TAG_CLIENT_TOOL_VERSION, PLCCOM3_CLIENT_PROTOCOL_VERSION, BTAG_ALIGN_4);
        if (x == ERR_OK)
            x = BTagWriterEndTag(w, DEV_TAG_CLIENT);
        // Written after the client tag is closed and therefore at the top level, not as one of its
        // children.
        if (x == ERR_OK)
            x = m_link.PutU32(w, DEV_TAG_AUTH_TYPE, 3);
        return x;
    });
    // A rejected reply becomes PLCCOM_FAILED with an exit line of its own. Other failures are
    // returned with the code of the exchange, so the caller can still tell a lost channel.
    if (r != 0 && m_c.ReplyRejected()) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-CreateSession() failed (could not create session), Result = %d", 1);
        return PLCCOM_FAILED;
    }
    if (r != 0)
        return r;
    long result = PLCCOM_OK;
    bool bDone = false;
    m_link.Walk([&](const ReplyTag3 &t) {
        // The visitor cannot stop the walk, so bDone makes it ignore the tags after the first
        // failure. Without it a later error would be logged as a second exit line.
        if (bDone || t.ulParent != 0xFFFFFFFFu)
            return;
        if (t.ulTag == DEV_TAG_AUTH_TYPE) {
            m_ulAuthType = m_link.ReadU32(t, 0);
            // Types 0 to 2 are the ones Login can handle. A refused type stays in m_ulAuthType, so
            // a later Login or AddUser fails too and does not fall back to another method.
            if (m_ulAuthType > 2) {
                m_link.Log(kLogErr, 0, "CPLCComBase3: <-CreateSession() failed, AuthType 0x%lX unsupported ",
                           static_cast<unsigned long>(m_ulAuthType));
                result = PLCCOM_FAILED;
                bDone = true;
            }
        } else if (t.ulTag == kTagError) {
            RTS_UI16 e = m_link.ReadU16(t, 0);
            if (e == 770) {
                RTS_UI32 v = RtsCoreVersion();
                if (v > kLastClassicCore) {
                    m_link.Log(kLogErr, 0, "CPLCComBase3: <-CreateSession() failed (could not create session), but PLC should support it");
                    result = PLCCOM_FAILED;
                    bDone = true;
                } else {
                    m_ulAuthType = 1;
                }
            } else if (e != 0) {
                m_link.Log(kLogErr, 0, "CPLCComBase3: <-CreateSession() failed (could not create session), Result = %d",
                           static_cast<int>(e));
                result = PLCCOM_FAILED;
                bDone = true;
            }
        } else if (t.ulTag == DEV_TAG_SESSION_ID) {
            m_ulSessionId = m_link.ReadU32(t, 0);
            info.ulSessionId = m_ulSessionId;
        }
    });
    if (result == PLCCOM_OK)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-CreateSession() successful, AuthType = %lu",
                   static_cast<unsigned long>(m_ulAuthType));
    return result;
}

/* ---- login ---- */

long V3Session::Login()
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->Login()");
    // Types 0 and 1 share one path: type 0 sends the request without credentials, type 1 with the
    // scrambled password. A type above 2, left by a refused CreateSession, ends in the failure
    // below.
    if (m_ulAuthType == 0 || m_ulAuthType == 1)
        return LoginScrambled();
    if (m_ulAuthType == 2)
        return LoginEncrypted();
    m_link.Log(kLogErr, 0, "CPLCComBase3: <-Login() failed, Result = %ld", static_cast<long>(PLCCOM_FAILED));
    return PLCCOM_FAILED;
}

// Logs in with a single exchange. For type 1 the client makes the challenge itself and sends it
// along, because the scrambled bytes depend on it. The reply may carry the session id, which then
// replaces the one from CreateSession.
long V3Session::LoginScrambled()
{
    PlcDeviceInfo &info = m_c.DeviceInfo();
    char szKey[PLCCOM3_SCRAMBLE_KEY_LENGTH + 2];
    RTS_UI32 ulChallenge = 0;
    // Key and challenge are prepared before the exchange, so a missing key or random number fails
    // the login without a request being sent. For type 0 szKey stays unset and the writer does not
    // read it.
    if (m_ulAuthType == 1) {
        if (!ScrambleKey(szKey, sizeof(szKey), "Login()"))
            return PLCCOM_FAILED;
        if (CreateChallenge(&ulChallenge) != ERR_OK) {
            explicit_bzero(szKey, sizeof(szKey));
            m_link.Log(kLogErr, 0, "CPLCComBase3: <-Login() failed: no random challenge available");
            return PLCCOM_FAILED;
        }
    }
    long r = m_link.Exchange(kGroupDevice, 2, [&](BTAG_WRITER *w) {
        if (m_ulAuthType != 1)
            return static_cast<RTS_RESULT>(ERR_OK);
        RTS_UI8 block[kScrambleBuffer] = {};
        RTS_UI32 ulLen = sizeof(block);
        const char *pszPassword = m_c.Password() != nullptr ? m_c.Password() : "";
        // ulLen goes in as the capacity of 255 and comes back as the length to send: 32 for a
        // password of 5 characters.
        RTS_RESULT x = ScramblePassword(pszPassword, block, &ulLen, 1, ulChallenge, szKey);
        if (x == ERR_OK)
            x = m_link.PutU32(w, 34, 1);
        if (x == ERR_OK)
            x = m_link.PutU32(w, 35, ulChallenge);
        if (x == ERR_OK)
            x = BTagWriterStartTag(w, 129, BTAG_ALIGN_4, 0);
        if (x == ERR_OK)
            x = m_link.PutString(w, 16, m_c.User(), BTAG_ALIGN_4_OFFSET_2);
        if (x == ERR_OK)
            x = m_link.PutBytes(w, 17, block, ulLen, BTAG_ALIGN_4);
        if (x == ERR_OK)
            x = BTagWriterEndTag(w, 129);
        // Reached after success and after any error, since the steps above only set x. A return
        // placed between them would leave the scrambled password on the stack.
        explicit_bzero(block, sizeof(block));
        return x;
    });
    // Done before r is looked at, so every return below leaves no key behind.
    explicit_bzero(szKey, sizeof(szKey));
    if (r != 0) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-Login() failed, Result = %ld", r);
        // A lost channel keeps its code so that the caller can tell it from a refusal; all other
        // failures become PLCCOM_FAILED.
        return r == PLCCOM_CHANNEL_LOST ? PLCCOM_CHANNEL_LOST : PLCCOM_FAILED;
    }
    // Two variables are needed because 1 is also a code the controller can send. Without a result
    // tag bResult stays false, 1 is not mapped and the login ends as PLCCOM_FAILED. A 1 that was
    // really sent is turned into 25 and ends as PLCCOM_WRONG_PASSWORD.
    RTS_UI32 result = 1;
    bool bResult = false;
    m_link.Walk([&](const ReplyTag3 &t) {
        if (!LoginResultTag(t))
            return;
        if (t.ulTag == DEV_TAG_SESSION_ID) {
            m_ulSessionId = m_link.ReadU32(t, 0);
            info.ulSessionId = m_ulSessionId;
        } else if (t.ulTag == DEV_TAG_FEATURE_BITS) {
            info.ulLoginInfo = m_link.ReadU32(t, 0);
        } else if (t.ulTag == DEV_TAG_LOGIN_RESULT) {
            result = m_link.ReadU16(t, 0);
            bResult = true;
        }
    });
    static const struct {
        RTS_UI32 code;
        const char *text;
    } kInvalid[] = {{2, "V3Session::Login: Result=ERR_PARAMETER"},
                    {1, "V3Session::Login: Result=ERR_FAILED"},
                    {20, "V3Session::Login: Result=ERR_INVALID_HANDLE"},
                    {25, "V3Session::Login: Empty or invalid user/password"}};
    /* A reply without a result is no answer to the credentials: it fails as such. */
    for (const auto &k : kInvalid) {
        if (bResult && result == k.code) {
            m_link.Log(LOG_ERROR, static_cast<RTS_I32>(result), "%s", k.text);
            // The four codes are reported as one outcome. The exit line below then shows 25, while
            // the line above has the controller's own code as its error id.
            result = 25;
            break;
        }
    }
    if (result == 0) {
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-Login() successful, SessionId = 0x%X, Result = %d", m_ulSessionId, 0);
        return PLCCOM_OK;
    }
    m_link.Log(kLogErr, 0, "CPLCComBase3: <-Login() failed, Result = %d", static_cast<int>(result));
    switch (result) {
    case 25:
        return PLCCOM_WRONG_PASSWORD;
    case 71:
        return PLCCOM_NO_USER_MANAGEMENT;
    case 70:
        return PLCCOM_ACTIVATE_USER_MANAGEMENT;
    default:
        return PLCCOM_FAILED;
    }
}

// Logs in with two exchanges of the same service, told apart by tag 37: the first, with value 1,
// brings the controller's key and challenge, the second, with value 2, sends the user name and the
// encrypted password. Failure of either step ends the login.
long V3Session::LoginEncrypted()
{
    PlcDeviceInfo &info = m_c.DeviceInfo();
    long r = m_link.Exchange(kGroupDevice, 2, [&](BTAG_WRITER *w) {
        RTS_RESULT x = m_link.PutU32(w, 34, 2);
        return x == ERR_OK ? m_link.PutU32(w, 37, 1) : x;
    });
    // A rejected reply is PLCCOM_FAILED whatever r holds, so it is tested before the branch that
    // lets PLCCOM_CHANNEL_LOST through.
    if (r != 0 && m_c.ReplyRejected()) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-Login() failed, Result = %ld", r);
        return PLCCOM_FAILED;
    }
    if (r != 0) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-Login() failed, Result = %ld", r);
        return r == PLCCOM_CHANNEL_LOST ? PLCCOM_CHANNEL_LOST : PLCCOM_FAILED;
    }
    std::vector<RTS_UI8> key, challenge;
    RTS_UI32 step1 = 0;
    m_link.Walk([&](const ReplyTag3 &t) {
        if (t.ulParent == 0xFFFFFFFFu && t.ulTag == 39)
            key = Keep(t);
        else if (t.ulParent == 0xFFFFFFFFu && t.ulTag == 38)
            challenge = Keep(t);
        else if (t.ulParent == DEV_TAG_LOGIN_REPLY && t.ulTag == DEV_TAG_LOGIN_RESULT)
            step1 = m_link.ReadU16(t, 0);
    });
    // Results 0 and 10 lead on to the second step, and so does a reply without a result. If the
    // key was missing, the vector is empty and ControllerKey refuses it with ERR_PARAMETER, which
    // ends the login below.
    if (step1 != 0 && step1 != 10) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-Login() failed, Result = %d", static_cast<int>(step1));
        return PLCCOM_FAILED;
    }
    // Kept outside the writer because Exchange reports a failure in its own codes. This way the
    // exit line can show the error of the encryption itself.
    RTS_RESULT crypto = ERR_OK;
    r = m_link.Exchange(kGroupDevice, 2, [&](BTAG_WRITER *w) {
        RTS_RESULT x = m_link.PutU32(w, 34, 2);
        if (x == ERR_OK)
            x = m_link.PutU32(w, 37, 2);
        if (x == ERR_OK)
            x = BTagWriterStartTag(w, 129, BTAG_ALIGN_4, 0);
        if (x == ERR_OK)
            x = m_link.PutString(w, 16, m_c.User(), BTAG_ALIGN_4_OFFSET_2);
        if (x == ERR_OK) {
            crypto = m_cipher.Encrypt(w, 17, m_c.Password(), challenge.data(), static_cast<RTS_UI32>(challenge.size()),
                                     key.data(), static_cast<RTS_UI32>(key.size()));
            x = crypto;
        }
        if (x == ERR_OK)
            x = BTagWriterEndTag(w, 129);
        return x;
    });
    // Tested before r: a failed encryption also makes the writer fail, and r would hide the cause.
    if (crypto != ERR_OK) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-Login() failed, Result = %d", static_cast<int>(crypto));
        return PLCCOM_FAILED;
    }
    if (r != 0) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-Login() failed, Result = %ld", r);
        return r == PLCCOM_CHANNEL_LOST ? PLCCOM_CHANNEL_LOST : PLCCOM_FAILED;
    }
    // Starts as 1, which the table below does not list, so a reply without a result ends as
    // PLCCOM_FAILED and not as a login.
    RTS_UI32 result = 1;
    m_link.Walk([&](const ReplyTag3 &t) {
        if (t.ulParent != DEV_TAG_LOGIN_REPLY)
            return;
        if (t.ulTag == DEV_TAG_LOGIN_RESULT)
            result = m_link.ReadU16(t, 0);
        else if (t.ulTag == DEV_TAG_FEATURE_BITS)
            info.ulLoginInfo = m_link.ReadU32(t, 0);
    });
    static const UserOutcome kLogin[] = {
        {25, PLCCOM_WRONG_PASSWORD, "CPLCComBase3: <-Login() failed: Invalid user/password"},
        {71, PLCCOM_NO_USER_MANAGEMENT, "CPLCComBase3: <-Login() failed: Logged in with a user name, but user mgt. not active."},
        {70, PLCCOM_ACTIVATE_USER_MANAGEMENT, "CPLCComBase3: <-Login() failed: User Management has to be activated."},
        {78, PLCCOM_PASSWORD_POLICY,
         "CPLCComBase3: <-Login() failed: Password does not fulfill the password policy requirements."},
    };
    return UserResult(result, kLogin, "Login");
}

// Closes the session on the controller and forgets it here. Without a session id nothing is sent
// and the result is PLCCOM_OK, so a second call does no harm. The return value is that of the
// exchange: a logout the controller refuses is logged but still returns PLCCOM_OK.
long V3Session::Logout()
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->Logout()");
    long r = PLCCOM_OK;
    if (m_ulSessionId != 0) {
        const RTS_UI32 ulSession = m_ulSessionId;
        r = m_link.Exchange(kGroupDevice, 3, [&](BTAG_WRITER *w) { return m_link.PutU32(w, 1, ulSession); });
        if (r == 0) {
            // Starts as 0, so a reply without the result tag counts as a successful logout.
            RTS_UI16 result = 0;
            m_link.Walk([&](const ReplyTag3 &t) {
                if (t.ulParent == 0xFFFFFFFFu && t.ulTag == DEV_TAG_LOGOUT_RESULT)
                    result = m_link.ReadU16(t, 0);
            });
            if (result == 0)
                m_link.Log(LOG_COM, 0, "CPLCComBase3: Logout() from Device successful, SessionId = %ld, Result = %d",
                           static_cast<long>(ulSession), 0);
            else
                m_link.Log(kLogErr, 0, "CPLCComBase3: Logout() from Device failed, SessionId = %ld, Result = %d",
                           static_cast<long>(ulSession), static_cast<int>(result));
        }
        // Dropped even if the exchange failed: the session is over for this side, and a later
        // Logout does not send the old id again.
        m_ulSessionId = 0;
    }
    m_c.ClearDeviceInfo();
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-Logout() Result = %ld", r);
    return r;
}

// Adds a user in two exchanges, much like the encrypted login but through the user group. The
// first announces the method and brings the challenge, the second carries name, flags and
// password. The method is the authentication type CreateSession found, so a session has to be set
// up first.
long V3Session::AddUser(const char *pszUser, const char *pszPassword, RTS_I32 iFlags)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->AddUser()");
    const RTS_UI32 ulMethod = m_ulAuthType;
    if (ulMethod > 2) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-AddUser() failed, Result = %ld", static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    // Zeroed because methods 0 and 2 do not fill it, yet the writer below can see it for all of
    // them.
    char szKey[PLCCOM3_SCRAMBLE_KEY_LENGTH + 2] = {};
    // This return needs no wipe, because ScrambleKey clears the buffer when it refuses. Each
    // return after it has to come after a wipe.
    if (ulMethod == 1 && !ScrambleKey(szKey, sizeof(szKey), "AddUser()"))
        return PLCCOM_FAILED;
    long r = m_link.Exchange(kGroupUser, 9, [&](BTAG_WRITER *w) {
        RTS_RESULT x = m_link.PutU32(w, 34, ulMethod);
        return x == ERR_OK ? m_link.PutU32(w, 37, 1) : x;
    });
    if (r != 0) {
        explicit_bzero(szKey, sizeof(szKey));
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-AddUser() failed, Result = %ld", r);
        return r == PLCCOM_CHANNEL_LOST ? PLCCOM_CHANNEL_LOST : PLCCOM_FAILED;
    }
    RTS_UI16 usChallenge = 0;
    RTS_UI32 step1 = 0;
    std::vector<RTS_UI8> key, challenge;
    m_link.Walk([&](const ReplyTag3 &t) {
        if (t.ulParent != 0xFFFFFFFFu)
            return;
        // The challenge comes from the controller here, unlike in LoginScrambled. Method 1 uses
        // the 16-bit number of tag 41, method 2 the bytes of tag 40 with the key of tag 39.
        if (t.ulTag == 41)
            usChallenge = m_link.ReadU16(t, 0);
        else if (t.ulTag == 40)
            challenge = Keep(t);
        else if (t.ulTag == 39)
            key = Keep(t);
        else if (t.ulTag == kTagError)
            step1 = m_link.ReadU16(t, 0);
    });
    // The same gate as in the encrypted login, with the result read from the top-level error tag:
    // 0, 10 or no result at all goes on.
    if (step1 != 0 && step1 != 10) {
        explicit_bzero(szKey, sizeof(szKey));
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-AddUser() failed, Result = %d", static_cast<int>(step1));
        return PLCCOM_FAILED;
    }
    RTS_RESULT crypto = ERR_OK;
    r = m_link.Exchange(kGroupUser, 9, [&](BTAG_WRITER *w) {
        RTS_RESULT x = m_link.PutU32(w, 34, ulMethod);
        if (x == ERR_OK)
            x = m_link.PutU32(w, 37, 2);
        if (x == ERR_OK)
            x = m_link.PutString(w, 16, pszUser, BTAG_ALIGN_4_OFFSET_2);
        if (x == ERR_OK)
            x = m_link.PutU32(w, 4, static_cast<RTS_UI32>(iFlags));
        // Name and flags are already written at the top level, and tag 129 encloses the password
        // alone. The login requests put the name inside 129 and use tag 17 for the password, not
        // 18.
        if (x == ERR_OK)
            x = BTagWriterStartTag(w, 129, BTAG_ALIGN_4, 0);
        if (x == ERR_OK && ulMethod == 2) {
            crypto = m_cipher.Encrypt(w, 18, pszPassword, challenge.data(), static_cast<RTS_UI32>(challenge.size()), key.data(),
                                     static_cast<RTS_UI32>(key.size()));
            x = crypto;
        } else if (x == ERR_OK) {
            /* Method 0 sends the untouched zeroed buffer. */
            RTS_UI8 block[kScrambleBuffer] = {};
            RTS_UI32 ulLen = sizeof(block);
            // For method 1 ScramblePassword lowers ulLen to the length it used, for example 32.
            // For method 0 the full 255 bytes are sent, which PutBytes fills up to 256.
            if (ulMethod != 1 ||
                ScramblePassword(pszPassword != nullptr ? pszPassword : "", block, &ulLen, 1, usChallenge, szKey) != ERR_OK)
                ulLen = sizeof(block);
            x = m_link.PutBytes(w, 18, block, ulLen, BTAG_ALIGN_4);
            explicit_bzero(block, sizeof(block));
        }
        if (x == ERR_OK)
            x = BTagWriterEndTag(w, 129);
        return x;
    });
    // Placed before both checks, so the two failure returns and the final one are all covered.
    explicit_bzero(szKey, sizeof(szKey));
    if (crypto != ERR_OK) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-AddUser() failed, Result = %d", static_cast<int>(crypto));
        return PLCCOM_FAILED;
    }
    if (r != 0) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-AddUser() failed, Result = %ld", r);
        return r == PLCCOM_CHANNEL_LOST ? PLCCOM_CHANNEL_LOST : PLCCOM_FAILED;
    }
    // As in the login, 1 is not in the table, so success needs an explicit 0 from the controller.
    RTS_UI32 result = 1;
    m_link.Walk([&](const ReplyTag3 &t) {
        if (t.ulParent == 0xFFFFFFFFu && t.ulTag == kTagError)
            result = m_link.ReadU16(t, 0);
    });
    static const UserOutcome kAddUser[] = {
        {25, PLCCOM_WRONG_PASSWORD, "Kelvorinth Error: Invalid credentials for user=%s!"},
        {71, PLCCOM_NO_USER_MANAGEMENT, "Kelvorinth Error: Logged in with a user name, but user mgt. not active."},
        {70, PLCCOM_ACTIVATE_USER_MANAGEMENT, "Kelvorinth Error: User Management has to be activated."},
        {78, PLCCOM_PASSWORD_POLICY, "Kelvorinth Error: Password does not fulfill the password policy requirements."},
    };
    return UserResult(result, kAddUser, "AddUser");
}
