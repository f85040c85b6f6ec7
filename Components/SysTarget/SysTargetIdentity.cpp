// The target's identity: node name (settings, else host name), device and vendor names, type, id,
// version, serial number, the one-time identity event and the check of an identity a peer asks for.
#include "SysTargetInternal.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "CMUtils.h"
#include "SysMem.h"
#include "SysTime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

// The pointers start at this component's own functions, so they can be called before
// SysTargetImports has run. Code here calls through them where a replaced implementation must be
// honoured; a direct call would bypass it.
PF_SYSTARGET_SETNODENAME g_pfSysTargetSetNodeName = SysTargetSetNodeName;
PF_SYSTARGET_GETU32 g_pfSysTargetGetVersion = SysTargetGetVersion;
PF_SYSTARGET_GETU32 g_pfSysTargetGetId = SysTargetGetId;
PF_SYSTARGET_GETU32 g_pfSysTargetGetType = SysTargetGetType;
PF_SYSTARGET_GETNAME g_pfSysTargetGetConfiguredNodeName = SysTargetGetConfiguredNodeName;

namespace {

constexpr const char *kSection = "SysTarget";
constexpr const char *kDefaultDeviceName = "Pelmora Edge Gateway Linux arm64";
constexpr const char *kDefaultVendorName = RTS_VENDOR_NAME;
constexpr const char *kSerialPrefix = "RTS-";
/* Room for a kept wide name with its terminator: the settings store hands out at most 256 units. */
constexpr RTS_I32 kKeptWideUnits = 260;

// The identity starts with the built-in values. QueryIdentity lets a listener change it once, and
// the getters read these variables afterwards.
RTS_UI32 s_ulType = SYSTARGET_TYPE;
RTS_UI32 s_ulId = SYSTARGET_ID;
RTS_UI32 s_ulVersion = SYSTARGET_TARGET_VERSION;
RTS_UI32 s_ulReserved = 0;
// The names used when the settings hold none: filled by SysTargetInit2 and possibly replaced by
// QueryIdentity.
RTS_WCHAR s_wszDeviceName[SYSTARGET_NAME_CHARS];
RTS_WCHAR s_wszVendorName[SYSTARGET_NAME_CHARS];
char s_szSerial[SYSTARGET_SERIAL_SIZE];
bool s_bQueried = false;
// Which version bits SysTargetCheckIdent compares: the first mask selects those that must be
// equal, the second those in which the target must not be older.
RTS_UI32 s_ulVersionMask = SYSTARGET_VERSION_MASK_DEFAULT;
RTS_UI32 s_ulCompatMask = SYSTARGET_VERSION_COMPAT_MASK_DEFAULT;

// Stay invalid until the init hooks have run and become invalid again on exit; the functions below
// test for this before posting or closing.
RTS_HANDLE s_hEvtChanging = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtChanged = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtIdentity = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtSettgWrite = RTS_INVALID_HANDLE;

/* One lock around the identity query and the serial-number search: a serial number is generated
   and stored once per process. */
std::recursive_mutex s_lock;

// Offers the present identity to the listener of the identity event and takes back whatever the
// record holds afterwards. With no listener the values return as they went out.
void QueryIdentity()
{
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    // Before SysTargetInit2 has created the event this returns without marking the query as done,
    // so an early getter sees the defaults and a later one still asks.
    if (s_hEvtIdentity == RTS_INVALID_HANDLE || s_bQueried)
        return;
    // Zeroed first, so that a name skipped below reaches the listener as an empty text.
    TARGET_IDENTITY_PARAM p = {};
    p.ulTargetType = s_ulType;
    p.ulTargetId = s_ulId;
    p.ulTargetVersion = s_ulVersion;
    p.ulReserved = s_ulReserved;
    if (s_wszDeviceName[0] != 0)
        CMUtlWToUtf8(s_wszDeviceName, SYSTARGET_NAME_CHARS, p.szDeviceName, sizeof(p.szDeviceName));
    if (s_wszVendorName[0] != 0)
        CMUtlWToUtf8(s_wszVendorName, SYSTARGET_NAME_CHARS, p.szVendorName, sizeof(p.szVendorName));
    CMUtlSafeStrCpy(p.szSerialNumber, sizeof(p.szSerialNumber), s_szSerial);
    // The record lives on this stack frame and is read back right after the post.
    EventPost2(s_hEvtIdentity, EVTPARAMID_SysTarget_Identity, EVTVERSION_SysTarget_Identity, &p);
    s_ulType = p.ulTargetType;
    s_ulId = p.ulTargetId;
    s_ulVersion = p.ulTargetVersion;
    s_ulReserved = p.ulReserved;
    // A listener may have filled the arrays to the last byte; the forced terminators bound the
    // conversions and the copy that follow.
    p.szDeviceName[sizeof(p.szDeviceName) - 1] = 0;
    p.szVendorName[sizeof(p.szVendorName) - 1] = 0;
    p.szSerialNumber[sizeof(p.szSerialNumber) - 1] = 0;
    // Cleared before converting back, so that a name emptied by the listener stays empty and the
    // earlier default does not survive.
    s_wszDeviceName[0] = 0;
    s_wszVendorName[0] = 0;
    if (p.szDeviceName[0] != 0)
        CMUtlUtf8ToW(p.szDeviceName, sizeof(p.szDeviceName), s_wszDeviceName, SYSTARGET_NAME_CHARS);
    if (p.szVendorName[0] != 0)
        CMUtlUtf8ToW(p.szVendorName, sizeof(p.szVendorName), s_wszVendorName, SYSTARGET_NAME_CHARS);
    CMUtlSafeStrCpy(s_szSerial, sizeof(s_szSerial), p.szSerialNumber);
    s_bQueried = true;
}

/* The keys of one configured name: the wide key first, else the single-byte key (read with at most
   nMaxBytes bytes). */
struct NameKeys {
    const char *pszWideKey;
    const char *pszKey;
    // Must not exceed the 512 bytes of NameReading::szNarrow, into which the key is read.
    RTS_SIZE nMaxBytes;
};
// ReadingOf tells these constants apart by address, so they must be passed by reference and not
// copied.
constexpr NameKeys kNodeNameKeys = {"NodeNameUnicode", "NodeName", 512};
constexpr NameKeys kDeviceNameKeys = {"DeviceNameUnicode", "DeviceName", 100};
constexpr NameKeys kVendorNameKeys = {"VendorNameUnicode", "VendorName", 100};

/* What the settings give for one name's keys, read in one go. */
struct NameReading {
    // The settings' change count under which this reading was taken; it is valid while the count
    // is unchanged and bRead is set.
    RTS_UI32 ulChanges = 0;
    bool bRead = false;
    RTS_RESULT wideResult = ERR_FAILED; /* the size query of the wide key */
    RTS_I32 iWideFull = 0;              /* its length plus one */
    // Kept apart from the size query's result, because the value itself may fail to read, or is
    // not read at all when it is too long.
    RTS_RESULT wideReadResult = ERR_FAILED;
    RTS_WCHAR wszWide[kKeptWideUnits] = {}; /* the wide value, terminated, when it fits */
    RTS_RESULT narrowResult = ERR_FAILED;
    char szNarrow[512] = {};
};

/* The identity is asked for with every identification request, and each name and the version
   would be looked up in the settings every time: the readings are kept while the settings' change
   count stays where it was when they were read. */
struct SettingsReadings {
    std::mutex lock;
    NameReading node, device, vendor;
    RTS_UI32 ulVersionChanges = 0;
    bool bVersionRead = false;
    RTS_RESULT versionResult = ERR_FAILED;
    RTS_I32 iVersion = 0;
};
// The lock guards the kept readings and the kept version. It is separate from s_lock, which guards
// the identity and the serial number.
SettingsReadings s_readings;

NameReading &ReadingOf(const NameKeys &keys)
{
    // Compares addresses, not contents: anything other than the node and device constants selects
    // the vendor reading.
    return &keys == &kNodeNameKeys ? s_readings.node : &keys == &kDeviceNameKeys ? s_readings.device : s_readings.vendor;
}

// Reads both keys whatever the first one gives, so that one kept reading can serve the choice
// between them later.
void ReadName(const NameKeys &keys, NameReading &out)
{
    out.iWideFull = 0;
    out.wideResult = SettgGetWStringValue(kSection, keys.pszWideKey, nullptr, &out.iWideFull, nullptr, 0);
    out.wideReadResult = ERR_FAILED;
    out.wszWide[0] = 0;
    // The length counts the terminator: 260 units still fit the buffer, while 261 leave
    // wideReadResult at ERR_FAILED and only the length is kept.
    if (out.wideResult == ERR_OK && out.iWideFull > 0 && out.iWideFull <= kKeptWideUnits) {
        RTS_I32 iLen = out.iWideFull;
        out.wideReadResult = SettgGetWStringValue(kSection, keys.pszWideKey, out.wszWide, &iLen, nullptr, 0);
    }
    // The whole buffer is cleared, so no part of an earlier, longer value remains behind a shorter
    // one.
    memset(out.szNarrow, 0, sizeof(out.szNarrow));
    RTS_I32 iLen = static_cast<RTS_I32>(keys.nMaxBytes);
    out.narrowResult = SettgGetStringValue(kSection, keys.pszKey, out.szNarrow, &iLen, "", 0);
}

/* The name's reading as of now: kept, or read again when the settings changed since. */
void CurrentName(const NameKeys &keys, NameReading &out)
{
    NameReading &kept = ReadingOf(keys);
    // Taken before reading. If the count is 7 here and a write makes it 8 during the read, the
    // reading is filed under 7 and the next call does not match it.
    const RTS_UI32 ulChanges = SettgGetChangeCount_();
    {
        std::lock_guard<std::mutex> guard(s_readings.lock);
        if (kept.bRead && kept.ulChanges == ulChanges) {
            // Copied out under the lock, so the caller works on its own record while another
            // thread may replace the kept one.
            out = kept;
            return;
        }
    }
    /* Read outside the lock: the settings store takes its own. A change while reading moves the
       count on, so what was read here is read again next time. */
    ReadName(keys, out);
    out.ulChanges = ulChanges;
    out.bRead = true;
    std::lock_guard<std::mutex> guard(s_readings.lock);
    kept = out;
}

/* A configured wide name: the first key when it exists, else the single-byte second key, else 1
   (or the settings store's result). *pn becomes the full value's length plus one. */
RTS_RESULT GetConfiguredName(const NameKeys &keys, RTS_WCHAR *pwszName, RTS_SIZE *pn)
{
    // Saved first, because *pn later becomes the needed size and no longer tells the buffer's
    // capacity.
    const RTS_SIZE cap = *pn;
    NameReading reading;
    CurrentName(keys, reading);
    const RTS_I32 full = reading.iWideFull;
    // Decided by the size query alone: once the wide key exists, a failed read of its value is
    // returned as an error and does not lead to the single-byte key.
    if (reading.wideResult == ERR_OK && full > 0) {
        RTS_SIZE len = static_cast<RTS_SIZE>(full) - 1;
        if (pwszName != nullptr) {
            // For "Gate" full is 5 and len is 4: a capacity of 4 is refused with *pn set to 5, and
            // a capacity of 5 is enough. The buffer is left untouched on refusal.
            if (cap <= len) {
                *pn = len + 1;
                return ERR_BUFFERSIZE;
            }
            if (full > kKeptWideUnits) {
                /* longer than any name kept: read where it goes */
                RTS_I32 iLen = static_cast<RTS_I32>(cap);
                RTS_RESULT r = SettgGetWStringValue(kSection, keys.pszWideKey, pwszName, &iLen, nullptr, 0);
                if (r != ERR_OK)
                    return r;
            } else {
                if (reading.wideReadResult != ERR_OK)
                    return reading.wideReadResult;
                // full includes the terminator, so the copy ends the text as well.
                memcpy(pwszName, reading.wszWide, static_cast<size_t>(full) * sizeof(RTS_WCHAR));
            }
        }
        *pn = len + 1;
        return ERR_OK;
    }
    // The single-byte key decides from here on; its failure goes back unchanged, and the callers
    // use it to switch to a default or the host name.
    RTS_RESULT r = reading.narrowResult;
    if (r != ERR_OK)
        return r;
    const char *value = reading.szNarrow;
    RTS_SIZE len = strlen(value);
    *pn = len + 1;
    if (pwszName == nullptr)
        return ERR_OK;
    // *pn already holds the needed size, but a buffer without room cannot take even a terminator.
    if (cap == 0)
        return ERR_BUFFERSIZE;
    RTS_RESULT rc = CMUtlStrToW(value, pwszName, cap);
    // Unlike the wide branch, the conversion has already been given the buffer. With 4 characters
    // and a capacity of 4 the result is still ERR_BUFFERSIZE, whatever the conversion returned.
    return len >= cap ? ERR_BUFFERSIZE : rc;
}

// Gives the configured device or vendor name, else the default text. The identity query comes
// first, because it may replace the default that pwszDefault points to.
RTS_RESULT GetName(const NameKeys &keys, const RTS_WCHAR *pwszDefault, RTS_WCHAR *pwszName, RTS_SIZE *pn)
{
    if (pn == nullptr)
        return ERR_PARAMETER;
    QueryIdentity();
    // A local copy, so that *pn still holds the capacity when the default has to be copied further
    // down.
    RTS_SIZE n = *pn;
    RTS_RESULT r = GetConfiguredName(keys, pwszName, &n);
    // A configured name that does not fit ends the search too; falling through would give the
    // caller the default in place of the configured name.
    if (r == ERR_OK || r == ERR_BUFFERSIZE) {
        *pn = n;
        return r;
    }
    RTS_SIZE len = CMUtlwstrlen(pwszDefault);
    if (pwszName == nullptr) {
        *pn = len + 1;
        return ERR_OK;
    }
    // *pn is still the capacity in this call and becomes the needed size on the next line;
    // swapping the two would let the copy exceed the buffer.
    r = CMUtlwstrcpy(pwszName, *pn, pwszDefault);
    *pn = len + 1;
    return r;
}

/* 12 upper- or lower-case hex digits of a hardware address. */
void FormatMac(char *pszOut, RTS_SIZE nSize, const RTS_UI8 *mac, bool upper)
{
    // Six bytes give 12 digits, so a buffer needs 13 bytes to hold them all with the terminator.
    CMUtlsnprintf(pszOut, nSize, upper ? "%02X%02X%02X%02X%02X%02X" : "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
}

/* The first source that yields a non-empty serial number wins; generated numbers are stored. */
void FindSerial()
{
    // An earlier find is final until SysTargetResetState empties the text. The caller must hold
    // s_lock, as the buffer is filled in several steps.
    if (s_szSerial[0] != 0)
        return;
    char adapter[SYSTARGET_SERIAL_SIZE] = {};
    RTS_UI32 n = sizeof(adapter);
    // The adapter's address comes before a stored number. It is read into a local buffer, so an
    // unsuccessful attempt leaves s_szSerial empty.
    if (SysTargetGetAdapterSerialNumber(adapter, &n) == ERR_OK && adapter[0] != 0) {
        CMUtlSafeStrCpy(s_szSerial, sizeof(s_szSerial), adapter);
        return;
    }
    // Offers one byte less than the buffer has, which leaves the last byte for a terminator.
    RTS_I32 iLen = SYSTARGET_SERIAL_SIZE - 1;
    if (SettgGetStringValue(kSection, "SerialNumber", s_szSerial, &iLen, "", 0) == ERR_OK && s_szSerial[0] != 0)
        return;
    // A failed read may have left something in the buffer, and a non-empty text would pass for a
    // found number on the next call.
    s_szSerial[0] = 0;

    char generated[SYSTARGET_SERIAL_SIZE] = {};
    RTS_UI8 bytes[8] = {};
    RtsByteString random = {0, sizeof(bytes), bytes, 0};
    if (SysTargetGetOsOps()->pfGenerateRandom(sizeof(bytes), &random) == ERR_OK) {
        RTS_UI64 v = 0;
        // Assembles the bytes with bytes[0] as the lowest: 01 02 followed by six zeros becomes
        // 0x0000000000000201.
        for (int i = 7; i >= 0; i--)
            v = (v << 8) | bytes[i];
        // %016lx pads to 16 digits, so the number is 20 characters long with its prefix whatever
        // the random value is. It relies on unsigned long having 64 bits, as on 64-bit Linux.
        CMUtlsnprintf(generated, sizeof(generated), "%s%016lx", kSerialPrefix, static_cast<unsigned long>(v));
    } else {
        // Without random bytes the number is built from an adapter's address and a 16-bit value
        // seeded from the clock.
        ADAPTER_INFO *a = SysTargetFirstAdapterWithAddress();
        if (a == nullptr)
            return; /* no serial number this time; the next call tries again */
        RTS_UI64 us = 0;
        SysTimeGetUs(&us);
        srand(SysTimeGetMs() ^ static_cast<RTS_UI32>(us));
        rand();
        // Limited to 16 bits so that %04x gives exactly four digits: prefix 4, address 12 and
        // these 4 make 20 characters, the same length as the random form.
        unsigned int low = static_cast<unsigned int>(rand()) & 0xFFFFu;
        char mac[13];
        FormatMac(mac, sizeof(mac), a->byMacAddress, false);
        CMUtlsnprintf(generated, sizeof(generated), "%s%s%04x", kSerialPrefix, mac, low);
    }
    // Taken over before the attempt to store it, so the number is in force whether or not the
    // settings accept it.
    CMUtlSafeStrCpy(s_szSerial, sizeof(s_szSerial), generated);
    RTS_RESULT r = SettgSetStringValue(kSection, "SerialNumber", generated, static_cast<RTS_I32>(strlen(generated)));
    /* A number that cannot be stored still identifies this device for the rest of the run; dropping
       it would give every caller an empty identity and a different number on the next call. */
    if (r != ERR_OK)
        LogAdd(nullptr, CMPID_SysTarget, LOG_WARNING, r, 0,
               "Generated serial number could not be stored in the settings (%u); it holds for this run only",
               static_cast<unsigned>(r));
}

// Catches a write of the NodeName setting and sends the new name through the set function, so that
// the length limit and the node-name events apply to it as well.
void SettingsWriteListener(EVENT_PARAM *pEventParam)
{
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr)
        return;
    SETTG_ACCESS_EVENT *a = static_cast<SETTG_ACCESS_EVENT *>(pEventParam->pParameter);
    const SETTG_VALUE &v = a->value;
    // Other settings, values that are not editable strings, and null texts are left alone, with
    // the event's result unchanged.
    if (v.pszComponent == nullptr || v.pszKey == nullptr || !SettgNameMatches(v.pszComponent, v.pszKey, kSection, "NodeName") || (v.ulKind & SETTG_KIND_EDITABLE) == 0 ||
        (v.u.editable.ulValueType & SETTG_VALUETYPE_STRING) == 0 || v.u.editable.value.pszValue == nullptr)
        return;
    RTS_UI64 bytes = v.u.editable.ulLength;
    // One unit per UTF-8 byte plus the terminator is enough: a 3-byte character becomes one unit
    // and a 4-byte character two.
    RTS_WCHAR *w = static_cast<RTS_WCHAR *>(SysMemAllocData(kSection, (bytes + 1) * sizeof(RTS_WCHAR), nullptr));
    if (w == nullptr)
        return;
    // An empty value skips the conversion and is valid input: the set function treats it as a
    // request to remove the configured name.
    RTS_RESULT r = bytes == 0 ? ERR_OK : CMUtlUtf8ToW(v.u.editable.value.pszValue, bytes, w, bytes + 1);
    // For an empty value this writes the terminator that the skipped conversion did not.
    if (r == ERR_OK)
        w[bytes == 0 ? 0 : CMUtlwstrlen(w)] = 0;
    // Called through the pointer so that a replaced set function is used. ERR_ALREADY_DONE is
    // reported only when the name was accepted; otherwise the event keeps the result it came with.
    if (r == ERR_OK && g_pfSysTargetSetNodeName(w) == ERR_OK)
        a->result = ERR_ALREADY_DONE;
    SysMemFreeData(kSection, w);
}

RTS_RESULT PostNodeName(RTS_HANDLE hEvent, const RTS_WCHAR *pwszName, RTS_RESULT *pResult)
{
    // The result starts as ERR_OK, so an absent event or a listener that sets nothing counts as
    // consent.
    NODENAME_EVENT_PARAM p = {pwszName, ERR_OK};
    if (hEvent != RTS_INVALID_HANDLE)
        EventPost2(hEvent, EVTPARAMID_SysTarget_NodeName, EVTVERSION_SysTarget_NodeName, &p);
    *pResult = p.result;
    return ERR_OK;
}

} // namespace

// Forgets the kept readings, the serial number and the query's outcome, so the next getter starts
// afresh. The two locks are taken one after the other, never nested. Device and vendor names are
// set again by SysTargetInit2, not here.
void SysTargetResetState(void)
{
    {
        std::lock_guard<std::mutex> guard(s_readings.lock);
        s_readings.node.bRead = s_readings.device.bRead = s_readings.vendor.bRead = false;
        s_readings.bVersionRead = false;
    }
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    s_szSerial[0] = 0;
    s_bQueried = false;
    s_ulType = SYSTARGET_TYPE;
    s_ulId = SYSTARGET_ID;
    s_ulVersion = SYSTARGET_TARGET_VERSION;
    s_ulReserved = 0;
}

void SysTargetInit2(void)
{
    RTS_I32 v = 0;
    // The component's own section wins over CmpDevice, and the constant applies when neither holds
    // the key. The setting is a signed integer, so a mask such as 0xFFFF0000 arrives as a negative
    // number and the cast restores its bits.
    if (SettgGetIntValue(kSection, "TargetVersionMask", &v, 0, 0) == ERR_OK ||
        SettgGetIntValue("CmpDevice", "TargetVersionMask", &v, 0, 0) == ERR_OK)
        s_ulVersionMask = static_cast<RTS_UI32>(v);
    else
        s_ulVersionMask = SYSTARGET_VERSION_MASK_DEFAULT;
    if (SettgGetIntValue(kSection, "TargetVersionCompatibilityMask", &v, 0, 0) == ERR_OK ||
        SettgGetIntValue("CmpDevice", "TargetVersionCompatibilityMask", &v, 0, 0) == ERR_OK)
        s_ulCompatMask = static_cast<RTS_UI32>(v);
    else
        s_ulCompatMask = SYSTARGET_VERSION_COMPAT_MASK_DEFAULT;

    // Events whose listener answers through the parameter record allow a single callback, so that
    // two answers cannot overwrite each other. The event posted after a change expects no answer
    // and takes any number.
    EVENT_CREATE_OPTIONS one = {1, EVENT_FLAG_NO_APPLICATION_CALLBACKS};
    EVENT_CREATE_OPTIONS any = {EVENT_CALLBACKS_UNLIMITED, EVENT_FLAG_NO_APPLICATION_CALLBACKS};
    s_hEvtChanging = EventCreate3(EVT_SysTarget_NodeNameChanging, CMPID_SysTarget, &one, nullptr);
    s_hEvtChanged = EventCreate3(EVT_SysTarget_NodeNameChanged, CMPID_SysTarget, &any, nullptr);
    s_hEvtIdentity = EventCreate3(EVT_SysTarget_QueryIdentity, CMPID_SysTarget, &one, nullptr);
    CMUtlStrToW(kDefaultDeviceName, s_wszDeviceName, SYSTARGET_NAME_CHARS);
    CMUtlStrToW(kDefaultVendorName, s_wszVendorName, SYSTARGET_NAME_CHARS);
}

void SysTargetInit3(void)
{
    s_hEvtSettgWrite = EventOpen(SETTG_EVENT_WRITE, CMPID_CmpSettings, nullptr);
    // Without the settings' write event there is nothing to listen to, and writes of NodeName then
    // do not pass through the set function.
    if (s_hEvtSettgWrite != RTS_INVALID_HANDLE)
        EventRegisterCallbackFunction(s_hEvtSettgWrite, SettingsWriteListener, 0);
}

void SysTargetExit3(void)
{
    if (s_hEvtSettgWrite == RTS_INVALID_HANDLE)
        return;
    // The callback is withdrawn while the handle is still open, then the handle is closed. Marking
    // it invalid makes a second call return at once.
    EventUnregisterCallbackFunction(s_hEvtSettgWrite, SettingsWriteListener);
    EventClose(s_hEvtSettgWrite);
    s_hEvtSettgWrite = RTS_INVALID_HANDLE;
}

void SysTargetExit2(void)
{
    // With the handles invalid again, QueryIdentity and PostNodeName post nothing after this
    // point.
    for (RTS_HANDLE *h : {&s_hEvtChanging, &s_hEvtChanged, &s_hEvtIdentity}) {
        if (*h != RTS_INVALID_HANDLE)
            EventDelete(*h);
        *h = RTS_INVALID_HANDLE;
    }
}

extern "C" {

// Reports the settings alone: a missing name is an error here, whereas SysTargetGetNodeName goes
// on to the host name.
RTS_RESULT SysTargetGetConfiguredNodeName(RTS_WCHAR *pwszName, RTS_SIZE *pnLength)
{
    if (pnLength == nullptr)
        return ERR_PARAMETER;
    return GetConfiguredName(kNodeNameKeys, pwszName, pnLength);
}

RTS_RESULT SysTargetGetNodeName(RTS_WCHAR *pwszName, RTS_SIZE *pnLength)
{
    if (pnLength == nullptr)
        return ERR_PARAMETER;
    // The capacity stays in *pnLength while the configured name is tried, because the host name
    // below still needs it.
    RTS_SIZE n = *pnLength;
    if (g_pfSysTargetGetConfiguredNodeName(pwszName, &n) == ERR_OK) {
        *pnLength = n;
        return ERR_OK;
    }
    char host[100] = {};
    // A failed look-up and an empty host name both lead to the fixed text, so the node name is
    // never empty at this point.
    if (SysTargetGetOsOps()->pfGetHostName(host, sizeof(host)) != 0 || host[0] == 0)
        CMUtlsnprintf(host, sizeof(host), "%s%s%s", "My Linux.", "ARM64 ", "Device");
    // gethostname-style calls need not terminate a name that was cut, and strlen below depends on
    // a terminator.
    host[sizeof(host) - 1] = 0;
    if (pwszName != nullptr && *pnLength > 0)
        CMUtlStrToW(host, pwszName, *pnLength);
    *pnLength = strlen(host) + 1;
    return ERR_OK;
}

// Asks the listener, removes both old keys, writes the new name and announces it. Callers see a
// small set of results; other store failures become ERR_FAILED.
RTS_RESULT SysTargetSetNodeName(const RTS_WCHAR *pwszName)
{
    if (pwszName == nullptr)
        return ERR_PARAMETER;
    RTS_SIZE len = CMUtlwstrlen(pwszName);
    // Checked before anything is posted or removed: 49 units are accepted, and 50 leave the
    // present name in place.
    if (len > SYSTARGET_NODENAME_MAX)
        return ERR_OUT_OF_LIMITS;
    RTS_RESULT veto = ERR_OK;
    PostNodeName(s_hEvtChanging, pwszName, &veto);
    // The listener has dealt with the name itself, so neither the settings nor the changed event
    // are touched.
    if (veto == ERR_ALREADY_DONE)
        return ERR_OK;
    // These two refusals reach the caller as they are; any other one becomes ERR_FAILED.
    if (veto == ERR_NOT_SUPPORTED || veto == ERR_NO_ACCESS_RIGHTS)
        return veto;
    if (veto != ERR_OK)
        return ERR_FAILED;
    // Both keys go, since an old NodeName would otherwise show through once the wide key is empty
    // or gone. Apart from a denied permission the results are ignored, so a failed removal does
    // not stop the change.
    RTS_RESULT r1 = SettgRemoveKey(kSection, "NodeNameUnicode");
    RTS_RESULT r2 = SettgRemoveKey(kSection, "NodeName");
    if (r1 == ERR_PERMISSION_DENIED || r2 == ERR_PERMISSION_DENIED)
        return ERR_PERMISSION_DENIED;
    // An empty name ends with the removal: no key is written, and SysTargetGetNodeName falls back
    // to the host name.
    if (len > 0) {
        RTS_RESULT r = SettgSetWStringValue(kSection, "NodeNameUnicode", pwszName, static_cast<RTS_I32>(len));
        if (r == ERR_PERMISSION_DENIED)
            return r;
        if (r == ERR_NOTIMPLEMENTED)
            return ERR_NOT_SUPPORTED;
        if (r != ERR_OK)
            return ERR_FAILED;
    }
    RTS_RESULT ignored = ERR_OK;
    // The change is already made, so an answer from these listeners has no effect.
    PostNodeName(s_hEvtChanged, pwszName, &ignored);
    return ERR_OK;
}

// The first call after SysTargetInit2 triggers the identity query, so the value may already be the
// listener's and not the built-in one.
RTS_RESULT SysTargetGetType(RTS_UI32 *pulType)
{
    if (pulType == nullptr)
        return ERR_PARAMETER;
    QueryIdentity();
    *pulType = s_ulType;
    return ERR_OK;
}

RTS_RESULT SysTargetGetId(RTS_UI32 *pulId)
{
    if (pulId == nullptr)
        return ERR_PARAMETER;
    QueryIdentity();
    *pulId = s_ulId;
    return ERR_OK;
}

// A TargetVersion setting outranks the version from the identity query. The setting is kept
// together with the change count, as the names are.
RTS_RESULT SysTargetGetVersion(RTS_UI32 *pulVersion)
{
    if (pulVersion == nullptr)
        return ERR_PARAMETER;
    QueryIdentity();
    const RTS_UI32 ulChanges = SettgGetChangeCount_();
    RTS_RESULT r = ERR_FAILED;
    RTS_I32 v = 0;
    bool bKept = false;
    {
        std::lock_guard<std::mutex> guard(s_readings.lock);
        if (s_readings.bVersionRead && s_readings.ulVersionChanges == ulChanges) {
            r = s_readings.versionResult;
            v = s_readings.iVersion;
            bKept = true;
        }
    }
    if (!bKept) {
        // Read outside the lock. A failed result is kept too, so a missing key is not looked up
        // again until the settings change.
        r = SettgGetIntValue(kSection, "TargetVersion", &v, 0, 0);
        std::lock_guard<std::mutex> guard(s_readings.lock);
        s_readings.versionResult = r;
        s_readings.iVersion = v;
        s_readings.ulVersionChanges = ulChanges;
        s_readings.bVersionRead = true;
    }
    *pulVersion = r == ERR_OK ? static_cast<RTS_UI32>(v) : s_ulVersion;
    return ERR_OK;
}

RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR *pwszName, RTS_SIZE *pnLength)
{
    // The default is passed as the array itself, so GetName sees its content after the identity
    // query has run.
    return GetName(kDeviceNameKeys, s_wszDeviceName, pwszName, pnLength);
}

RTS_RESULT SysTargetGetVendorName(RTS_WCHAR *pwszName, RTS_SIZE *pnLength)
{
    return GetName(kVendorNameKeys, s_wszVendorName, pwszName, pnLength);
}

RTS_RESULT SysTargetGetOperatingSystemId(RTS_UI32 *pulId)
{
    if (pulId == nullptr)
        return ERR_PARAMETER;
    *pulId = SYSTARGET_OS_ID;
    return ERR_OK;
}

RTS_RESULT SysTargetGetProcessorId(RTS_UI32 *pulId)
{
    if (pulId == nullptr)
        return ERR_PARAMETER;
    *pulId = SYSTARGET_PROCESSOR_ID;
    return ERR_OK;
}

RTS_RESULT SysTargetGetDeviceMask(RTS_UI16 *pusMask)
{
    if (pusMask == nullptr)
        return ERR_PARAMETER;
    *pusMask = 0;
    return ERR_OK;
}

RTS_RESULT SysTargetGetSerialNumber(char **ppszSerial, RTS_UI32 *pnLength)
{
    if (pnLength == nullptr)
        return ERR_PARAMETER;
    QueryIdentity();
    {
        // Held across the whole search, so two threads cannot each generate and store a number.
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        FindSerial();
    }
    // When no number was found the text is empty and the size is 1.
    RTS_UI32 size = static_cast<RTS_UI32>(strlen(s_szSerial)) + 1;
    if (ppszSerial == nullptr) {
        *pnLength = size;
        return ERR_OK;
    }
    // Hands out the component's own buffer: the caller must not free it, and SysTargetResetState
    // empties it.
    if (*ppszSerial == nullptr) {
        *ppszSerial = s_szSerial;
        *pnLength = size;
        return ERR_OK;
    }
    if (*pnLength == 0)
        return ERR_PARAMETER;
    // *pnLength drops to the size in use but is never raised. For a 20-character number, 64
    // becomes 21 while 10 stays 10, and the copy is then limited to 10 bytes.
    if (*pnLength > size)
        *pnLength = size;
    return CMUtlSafeStrCpy(*ppszSerial, *pnLength, s_szSerial);
}

// A zero in the requested identity matches anything. Type, id and version are checked in this
// order, so the first mismatch determines the error code.
RTS_RESULT SysTargetCheckIdent(const TARGET_IDENT *pIdent, const TARGET_IDENT *pTarget)
{
    if (pIdent == nullptr)
        return ERR_PARAMETER;
    TARGET_IDENT own = {};
    if (pTarget == nullptr) {
        // Fetched through the pointers, so that replaced getters also determine what a peer is
        // compared with.
        g_pfSysTargetGetType(&own.ulTargetType);
        g_pfSysTargetGetId(&own.ulTargetId);
        g_pfSysTargetGetVersion(&own.ulTargetVersion);
        pTarget = &own;
    }
    if (pIdent->ulTargetType != 0 && pIdent->ulTargetType != pTarget->ulTargetType)
        return ERR_WRONG_TARGET_TYPE;
    if (pIdent->ulTargetId != 0 && pIdent->ulTargetId != pTarget->ulTargetId)
        return ERR_WRONG_TARGET_ID;
    if (pIdent->ulTargetVersion != 0) {
        // XOR leaves the differing bits, and the mask drops those that may differ. With the
        // defaults, 0x04110000 against 0x04120000 differs by 0x00030000 inside 0xFFFF0000 and is
        // refused.
        if (((pIdent->ulTargetVersion ^ pTarget->ulTargetVersion) & s_ulVersionMask) != 0)
            return ERR_INVALID_VERSION;
        // The target may be newer but not older. With the defaults, a request for 0x04120500
        // passes the first test but is refused by a 0x04120000 target, while 0x04120001 passes
        // because the last byte is masked out. A zero mask switches this test off.
        if (s_ulCompatMask != 0 && (pTarget->ulTargetVersion & s_ulCompatMask) < (pIdent->ulTargetVersion & s_ulCompatMask))
            return ERR_INVALID_VERSION;
    }
    return ERR_OK;
}

RTS_RESULT SysTargetGetAPI(void *)
{
    return ERR_NOTIMPLEMENTED;
}

/* ---- functions for controller application code ---- */

#define SYSTARGET_NAME_WRAPPER(fn, rec, field, call)                                                                    \
    void fn(rec *p)                                                                                                    \
    {                                                                                                                  \
        RTS_SIZE n = p->pnMaxLength != nullptr ? *p->pnMaxLength : 0;                                                  \
        p->field = call(p->pwszName, p->pnMaxLength != nullptr ? &n : nullptr);                                        \
        if (p->pnMaxLength != nullptr)                                                                                 \
            *p->pnMaxLength = static_cast<RTS_UI32>(n);                                                                \
    }
// The records hold 32-bit lengths while the C functions take RTS_SIZE, so the length goes through
// a local and is written back even on failure. A null length pointer is passed on as null, which
// the functions answer with ERR_PARAMETER.
SYSTARGET_NAME_WRAPPER(systargetgetnodename, systargetgetnodename_struct, SysTargetGetNodeName, SysTargetGetNodeName)
SYSTARGET_NAME_WRAPPER(systargetgetnodename2, systargetgetnodename2_struct, SysTargetGetNodeName2, SysTargetGetNodeName)
SYSTARGET_NAME_WRAPPER(systargetgetdevicename, systargetgetdevicename_struct, SysTargetGetDeviceName, SysTargetGetDeviceName)
SYSTARGET_NAME_WRAPPER(systargetgetdevicename2, systargetgetdevicename2_struct, SysTargetGetDeviceName2, SysTargetGetDeviceName)
SYSTARGET_NAME_WRAPPER(systargetgetvendorname, systargetgetvendorname_struct, SysTargetGetVendorName, SysTargetGetVendorName)
SYSTARGET_NAME_WRAPPER(systargetgetvendorname2, systargetgetvendorname2_struct, SysTargetGetVendorName2, SysTargetGetVendorName)
#undef SYSTARGET_NAME_WRAPPER

void systargetgettype(systargetgettype_struct *p) { p->SysTargetGetType = g_pfSysTargetGetType(p->pulType); }
// The forms ending in 2 differ by the leading pReserved, which is not read, and by the name of the
// return field.
void systargetgettype2(systargetgettype2_struct *p) { p->SysTargetGetType2 = g_pfSysTargetGetType(p->pulType); }
void systargetgetid(systargetgetid_struct *p) { p->SysTargetGetId = g_pfSysTargetGetId(p->pulId); }
void systargetgetid2(systargetgetid2_struct *p) { p->SysTargetGetId2 = g_pfSysTargetGetId(p->pulId); }
void systargetgetversion(systargetgetversion_struct *p) { p->SysTargetGetVersion = g_pfSysTargetGetVersion(p->pulVersion); }
void systargetgetversion2(systargetgetversion2_struct *p) { p->SysTargetGetVersion2 = g_pfSysTargetGetVersion(p->pulVersion); }
// Called directly, since this function and the operating-system one have no replaceable pointer.
void systargetgetprocessorid(systargetgetprocessorid_struct *p) { p->SysTargetGetProcessorId = SysTargetGetProcessorId(p->pulId); }
void systargetgetoperatingsystemid(systargetgetoperatingsystemid_struct *p)
{
    p->SysTargetGetOperatingSystemId = SysTargetGetOperatingSystemId(p->pulId);
}
void systargetgetserialnumber(systargetgetserialnumber_struct *p)
{
    // The length is already a pointer to RTS_UI32 here, so no local is needed. A null *ppszSerial
    // gives the application a pointer into the component's own buffer.
    p->SysTargetGetSerialNumber = SysTargetGetSerialNumber(p->ppszSerial, p->pnLength);
}

} // extern "C"
