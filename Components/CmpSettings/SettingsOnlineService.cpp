// The settings online service, service group 6: services 1 to 5 read, write and remove one setting,
// 6 lists the descriptions listeners supply, 7 writes several described settings. Reads and writes
// are offered to listeners through the settings events before they are answered or carried out.
#include "SettingsOnline.h"
#include "SettingsOnlineTags.h"
#include "SettingsInternal.h"
#include "ManagerCalls.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "CmpMemPool.h"
#include "IniText.h"
#include "ComponentFrame.h"
#include "SysTime.h"
#include "wire/TagContent.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace settgsrv;

namespace {

/* Room for a closing result tag: header and a u16 ending on a 4-byte boundary. */
constexpr RTS_UI32 kResultTagSize = 8;
/* The answer to a read of a key that holds a secret: that of a missing key. */
constexpr RTS_RESULT kSecretResult = ERR_FAILED;

const char kSecurityPrefix[] = "SECURITY";
const char kCmpName[] = "CmpSettings";

struct Imports {
    PF_SERVER_REGISTER_SERVICE_HANDLER pfRegister;
    PF_SERVER_UNREGISTER_SERVICE_HANDLER pfUnregister;
    PF_SERVER_FINISH_REQUEST pfFinish;
    PF_USERMGR_HAS_ACCESS_RIGHTS pfHasAccessRights;
    PF_USERMGR_ADD_ONLINE_ACCESS_ERROR pfAddOnlineAccessError;
    PF_SRV_JOB_CANCELLED pfJobCancelled;
};
Imports s_imp = {};

RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
/* One list request at a time: the description pool is shared, and the server may run the handler
   in one worker task per channel. */
std::mutex s_listLock;
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_MEMORY_SIZE(SETTG_DESCRIPTION_POOL_RECORDS, sizeof(SETTG_VALUE))];
RTS_HANDLE s_hEventRead = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventWrite = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventList = RTS_INVALID_HANDLE;

/* [CmpSettings] OnlineMaxFileSize, read when the service starts. */
std::atomic<RTS_UI32> s_ulMaxFileSize{SETTG_ONLINE_MAX_FILE_SIZE};

/* Refusals by that bound: one line at the first, then at most one per interval, naming how many
   were refused without a line of their own. */
struct GrowthLog {
    std::mutex lock;
    bool bLogged = false;
    RTS_UI32 ulLastMs = 0;
    RTS_UI32 ulUnlogged = 0;
};
GrowthLog s_growthLog;

template <typename F>
void Import(const char *pszName, F &pf)
{
    void *p = nullptr;
    if (CMGetAPI2(pszName, &p, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK)
        p = nullptr;
    pf = reinterpret_cast<F>(p);
}

/* Keys of security settings, matched as the file matches them, so that no spelling of a key
   escapes the check. */
bool IsSecurityKey(const std::string &key) { return SettgNameMatches("", key.c_str(), nullptr, "SECURITY*") != 0; }

/* What an online write of a guarded key needs when no user management is loaded. */
enum class Guard {
    Refused,       /* nobody: the key widens who may reach or administer the device, or what runs */
    Administration /* [CmpDevice] AnonymousAdministration switched on in the file */
};

struct GuardRow {
    const char *pszSection; /* null: every section */
    const char *pszKey;     /* pattern of SettgNameMatches; null: every key of the section */
    Guard guard;
};

/* The keys an online write or removal may change only when a user management grants it: every key
   that changes who may reach the device, what it binds or sends to, which nodes it trusts, or how long
   a peer may hold its resources; every key that lowers what is logged, changes the identity the device
   shows, the timing peers rely on, its serial lines, its tasks' priorities and stacks or its
   communication cycle; and every secret (kSecretTable). A new key of that kind is one row here
   (section, key pattern as SettgNameMatches takes it, null for every key of the section) and one in
   the README's table; a key that only changes how the process presents or tunes itself is a line of
   tests/system/settings_open_keys.txt with its reason. scripts/check-settings-keys.py fails on a key
   the code reads that is in neither. */
constexpr GuardRow kGuardTable[] = {
    /* code that runs, files and devices the process opens or writes */
    {nullptr, "Linux.Devicefile*", Guard::Refused},
    {nullptr, "Linux.RetainPath*", Guard::Refused},
    {nullptr, "Linux.EntropyFile*", Guard::Refused},
    {"ComponentManager", nullptr, Guard::Refused},
    {"CmpSettings", nullptr, Guard::Refused},
    /* the commands application code may run, and their priority */
    {"SysProcess", nullptr, Guard::Refused},
    /* how retain data reaches the media: without synchronous writes it can be lost at a power cut */
    {"SysShm", "Linux.Retain.Use_O_DSYNC", Guard::Refused},
    /* what is logged and where: loggers, their backends, filters, masks and every other option */
    {"CmpLog", nullptr, Guard::Refused},
    /* the client library: its symbol directory and budget, and the key its logins are scrambled with */
    {"CmpKelvorinth", nullptr, Guard::Refused},
    /* path rules: where placeholders lead, which paths are forced or closed to online access */
    {"SysFile", nullptr, Guard::Refused},
    /* the checksums the process keeps of the files it wrote, which it hands to tools as the files' own */
    {"SysFileMap", nullptr, Guard::Refused},
    /* serial lines: ports, physical layer, RS-485 timing, exclusive access */
    {"SysCom", nullptr, Guard::Refused},
    /* the random source of channel and session ids */
    {"SysCrypto", nullptr, Guard::Refused},
    /* the interfaces the CAN driver probes, the programs it runs, who on the host sees its frames */
    {"CmpSocketCanDrv", "InterfaceName", Guard::Refused},
    {"CmpSocketCanDrv", "ScriptPath", Guard::Refused},
    {"CmpSocketCanDrv", "ScriptName", Guard::Refused},
    {"CmpSocketCanDrv", "ResetCommand", Guard::Refused},
    {"CmpSocketCanDrv", "Loopback", Guard::Refused},
    {"CmpSocketCanDrv", "RecvOwnMsgs", Guard::Refused},
    /* who may administer the device */
    {"CmpDevice", "AnonymousAdministration", Guard::Refused},
    {"CmpDevice", "OperationMode*", Guard::Administration},
    {"SysTarget", "NodeName", Guard::Administration},
    {"SysTarget", "NodeNameUnicode", Guard::Administration},
    /* the identity shown to tools and written into the device certificate: serial number, vendor and
       device names, target version and its masks */
    {"SysTarget", nullptr, Guard::Refused},
    {"CmpDevice", "TargetVersion*", Guard::Refused},
    /* the cloud servers, their addresses, proxies, credentials and certificates */
    {"CmpEdgeGateway", nullptr, Guard::Refused},
    /* adapters, listeners, peers, addresses and links of the network layers, and where they send */
    {"SysSocket", nullptr, Guard::Refused},
    {"CmpRouter", nullptr, Guard::Refused},
    {"CmpBlkDrvTcp", nullptr, Guard::Refused},
    {"CmpBlkDrvUdp", nullptr, Guard::Refused},
    {"CmpBlkDrvCom", nullptr, Guard::Refused},
    {"CmpBlkDrvCanClient", nullptr, Guard::Refused},
    {"CmpGwCommDrvTcp", nullptr, Guard::Refused},
    {"CmpGwClientCommDrvTcp", nullptr, Guard::Refused},
    /* TLS and certificates */
    {"CmpOpenSSL", "*.Cert", Guard::Refused},
    {"CmpOpenSSL", "*.PrivateKey", Guard::Refused},
    {"CmpOpenSSL", "*.CipherList", Guard::Refused},
    {"CmpOpenSSL", "*.DHParams", Guard::Refused},
    {"CmpOpenSSL", "*.Method", Guard::Refused},
    {"CmpOpenSSL", "*.VerifyMode", Guard::Refused},
    {"CmpOpenSSL", "CertStoreBase", Guard::Refused},
    {"CmpOpenSSL", "VerifyUseCRL", Guard::Refused},
    {"CmpOpenSSL", "EnforceBlacklistOnPKIDir", Guard::Refused},
    {"CmpSecureChannel", "CertificateHash", Guard::Refused},
    /* how many channels and sessions the device serves and how long a silent peer keeps one; the
       channels' windows, retransmission, time-outs and log lines */
    {"CmpChannelServer", nullptr, Guard::Refused},
    {"CmpChannelMgr", nullptr, Guard::Refused},
    {"CmpDevice", "MaxNumChannelSessions", Guard::Refused},
    {"CmpDevice", "SessionTimeoutSec", Guard::Refused},
    {"CmpGwClient", "InactivityTimeoutMs", Guard::Refused},
    /* what one tool may take of the gateway, and how long it may hold it */
    {"CmpGateway", nullptr, Guard::Refused},
    /* how long a name-service scan waits for answers */
    {"CmpNameServiceClient", nullptr, Guard::Refused},
    /* priorities, stack sizes and cycles of the process's tasks, and its communication cycle */
    {"SysTask", nullptr, Guard::Refused},
    {"CmpAsyncMgr", nullptr, Guard::Refused},
    {"CM", nullptr, Guard::Refused},
    /* whether service requests run as jobs of their own: synchronous, one slow request holds every
       other tool's */
    {"CmpSrv", "AsyncServices", Guard::Refused},
    {"CmpApp", "AsyncServices", Guard::Refused},
    {"CmpFileTransfer", "AsyncServices", Guard::Refused},
    /* real-time behaviour of the process and the power state of the host's processors */
    {"SysMem", "Linux.Memlock", Guard::Refused},
    {"SysCpuHandling", "Linux.DisableCpuDmaLatency", Guard::Refused},
    /* memory the crypto library keeps cached */
    {"CmpOpenSSL", "UseLargeMemBlockPool", Guard::Refused},
    /* bit rates of the CAN nets, the CAN driver's error frames and its watchdog */
    {"CmpTiqCanL2", nullptr, Guard::Refused},
    {"CmpSocketCanDrv", "ErrorMask", Guard::Refused},
    {"CmpSocketCanDrv", "ScriptDisableWatchdog", Guard::Refused},
    /* a send thread per interface and blocking sockets instead of sends from the cycle */
    {"CmpSocketCanDrv", "AsyncSend", Guard::Refused},
    /* the SDO client's segments per CAN cycle: 0 is no bound, and a block download starves the cycle */
    {"CmpTiqSdoClient", "MaxSegmentsPerCycle", Guard::Refused},
    /* diagnosis that writes log lines or watches the process: exceptions, lock and clock checks */
    {"SysExcept", nullptr, Guard::Refused},
    {"SysSem", nullptr, Guard::Refused},
    {"SysTime", nullptr, Guard::Refused},
    {"CmpMemPool", nullptr, Guard::Refused},
    /* the security settings' own component */
    {"CmpSecurityManager", nullptr, Guard::Refused},
};

/* Keys whose values are secrets (passwords, pass phrases, private keys, tokens, scramble keys,
   cookies), in every section: never read back online, and written or removed online only with a user
   management's grant. */
constexpr const char *kSecretTable[] = {
    "*Password*", "*PassPhrase*", "*Secret*", "*Token*", "*PrivateKey*", "*ScrambleKey*", "*Cookie*",
};

/* A secret is refused like a row of the guard table. */
constexpr GuardRow kSecretGuard = {nullptr, nullptr, Guard::Refused};

const GuardRow *FindGuard(const char *pszComponent, const char *pszKey)
{
    for (const GuardRow &row : kGuardTable)
        if (SettgNameMatches(pszComponent, pszKey, row.pszSection, row.pszKey))
            return &row;
    return SettgOnlineIsSecretKey(pszComponent, pszKey) ? &kSecretGuard : nullptr;
}

/* A section name is taken without the blanks around it, and a bracketed one without those inside its
   brackets, as key names are found without theirs: "[CmpLog ]" and " CmpLog" are [CmpLog], under its
   guard, and never a look-alike section of their own. */
void TrimSection(std::string &section)
{
    std::string_view name = ini::KeyName(section);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        section = "[" + std::string(ini::KeyName(name.substr(1, name.size() - 2))) + "]";
    else
        section = std::string(name);
}

/* Section and key names that could not stand in the file are refused (24) before anyone sees them;
   the section name is trimmed first. */
RTS_RESULT CheckNames(std::string &component, const std::string &key)
{
    TrimSection(component);
    RTS_RESULT r = ini::CheckSection(component, false);
    return r != ERR_OK ? r : ini::CheckKey(key);
}

/* ---- writing replies ---- */

RTS_RESULT WriteU16Tag(BTAG_WRITER *w, RTS_UI32 tag, RTS_RESULT value)
{
    RTS_UI16 v = (RTS_UI16)value;
    return BTagWriteSingleTag(w, tag, BTAG_ALIGN_4_OFFSET_2, 1, &v, sizeof(v));
}

RTS_RESULT WriteU32Tag(BTAG_WRITER *w, RTS_UI32 tag, RTS_UI32 value)
{
    return BTagWriteSingleTag(w, tag, BTAG_ALIGN_4, 1, &value, sizeof(value));
}

RTS_RESULT WriteStringTag(BTAG_WRITER *w, RTS_UI32 tag, const char *psz)
{
    RTS_RESULT r = BTagWriterStartTag(w, tag, BTAG_ALIGN_4_OFFSET_2, 1);
    if (r == ERR_OK)
        r = BTagWriterAppendString(w, psz != nullptr ? psz : "");
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, tag);
    return r;
}

/* Tag 0x01: the u16 result, then the value bytes and zero bytes up to a 4-byte boundary. */
RTS_RESULT WriteResultTag(BTAG_WRITER *w, RTS_RESULT result, const void *pValue, RTS_UI32 ulSize, RTS_UI32 minWidth)
{
    RTS_UI16 v = (RTS_UI16)result;
    RTS_RESULT r = BTagWriterStartTag(w, kTagResult, BTAG_ALIGN_4_OFFSET_2, minWidth);
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(w, &v, sizeof(v));
    if (r == ERR_OK && ulSize != 0)
        r = BTagWriterAppendBlob(w, pValue, ulSize);
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, kTagResult);
    return r;
}

/* The reply of services 1 to 5; when it does not fit, tag 0x14 with 15 instead. */
void WriteSimpleReply(BTAG_WRITER *w, RTS_RESULT result, const void *pValue, RTS_UI32 ulSize, RTS_UI32 minWidth)
{
    BTAG_WRITER_SAVEPOINT sp;
    BTagWriterCreateSavepoint(w, &sp);
    if (WriteResultTag(w, result, pValue, ulSize, minWidth) != ERR_OK) {
        BTagWriterRestoreSavepoint(w, &sp);
        WriteU16Tag(w, kTagOverflow, ERR_BUFFERSIZE);
    }
}

/* ---- reading requests ---- */

/* A string data tag's text. Without force the content must hold its terminator; with force the last
   byte is set to 0 as the sender ought to have done. A tag of length 0 has no byte to hold a
   terminator and is refused. */
bool TakeString(BTAG_READER *r, std::string *pOut, bool bForce)
{
    RTS_UI32 len = 0;
    if (BTagReaderGetTagLen(r, &len) != ERR_OK || len == 0)
        return false;
    char *p = nullptr;
    RTS_UI32 size = 0;
    if (BTagReaderGetString(r, &p, &size, bForce ? 1 : 0) != ERR_OK || p == nullptr)
        return false;
    pOut->assign(p, strnlen(p, size));
    return true;
}

/* Enters the next tag of the current level: 1 entered, 0 level or body finished, -1 malformed. */
int Enter(BTAG_READER *r, RTS_UI32 *pId)
{
    RTS_I32 state = 0;
    if (BTagReaderMoveNext(r, &state) != ERR_OK)
        return -1;
    if (state == BTAG_STATE_TAG) {
        BTagReaderGetTagId(r, pId);
        return 1;
    }
    return (state == BTAG_STATE_END_OF_TAG || state == BTAG_STATE_END_OF_BODY) ? 0 : -1;
}

/* Leaves the tag just entered (its content is skipped). */
bool Leave(BTAG_READER *r)
{
    RTS_I32 state = 0;
    BTagReaderSkipContent(r);
    return BTagReaderMoveNext(r, &state) == ERR_OK && state == BTAG_STATE_END_OF_TAG;
}

/* Visits the children of the tag just entered: fn(id) with the reader on the child; the child is
   left afterwards. */
template <typename Fn>
bool ForEachChild(BTAG_READER *r, Fn fn)
{
    for (;;) {
        RTS_UI32 id = 0;
        int e = Enter(r, &id);
        if (e < 0)
            return false;
        if (e == 0)
            return true; /* the parent was left */
        fn(id);
        if (!Leave(r))
            return false;
    }
}

struct SimpleRequest {
    bool bComponent = false, bKey = false, bInt = false, bString = false;
    bool bBadComponent = false, bBadKey = false, bBadInt = false, bBadString = false;
    std::string component, key, str;
    RTS_I32 iValue = 0;
};

/* Services 1 to 5: false when the request is malformed. */
bool ReadSimpleRequest(RTS_UI8 *pBody, RTS_UI32 ulSize, SimpleRequest *q)
{
    BTAG_READER reader;
    if (BTagReaderInit(&reader, pBody, ulSize) != ERR_OK)
        return false;
    for (;;) {
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state == BTAG_STATE_END_OF_BODY)
            return false;
        if (state == BTAG_STATE_END_OF_TAG)
            continue; /* a nested tag ended: go on behind it */
        if (state != BTAG_STATE_TAG)
            return false;
        RTS_UI32 id = 0;
        BTagReaderGetTagId(&reader, &id);
        if (id == kTagParams)
            break;
        if (BTAG_IS_DATA_TAG(id) && !Leave(&reader))
            return false;
    }
    return ForEachChild(&reader, [&](RTS_UI32 id) {
        switch (id) {
        case kTagComponent:
            q->bComponent = true;
            q->bBadComponent = !TakeString(&reader, &q->component, false);
            break;
        case kTagKey:
            q->bKey = true;
            q->bBadKey = !TakeString(&reader, &q->key, false);
            break;
        case kTagInt: {
            RTS_UI8 *p = nullptr;
            RTS_UI32 n = 0;
            q->bInt = true;
            q->bBadInt = BTagReaderGetContent(&reader, &p, &n) != ERR_OK || n != sizeof(RTS_I32);
            if (!q->bBadInt)
                q->iValue = static_cast<RTS_I32>(TagContentU32(p, n, 0, false));
            break;
        }
        case kTagString: {
            RTS_UI8 *p = nullptr;
            RTS_UI32 n = 0;
            q->bString = true;
            q->bBadString = BTagReaderGetContent(&reader, &p, &n) != ERR_OK || n == 0;
            if (!q->bBadString)
                q->str.assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
            break;
        }
        default:
            break;
        }
    });
}

/* ---- checks and events ---- */

/* Security settings need rights on their own object from a user management. Without one, nobody may
   change or remove them online unless anonymous administration was switched on. */
RTS_RESULT CheckSecurity(const std::string &key, RTS_UI32 ulSession, RTS_UI32 ulRights)
{
    if (!IsSecurityKey(key))
        return ERR_OK;
    if (s_imp.pfHasAccessRights != nullptr)
        return s_imp.pfHasAccessRights(USERMGR_OBJECT_DEVICE_SECURITY_SETTINGS, ulSession, ulRights);
    if (ulRights == USERMGR_RIGHT_VIEW)
        return ERR_OK;
    const std::string operation = "Write " + key;
    return SettgCheckAnonymousAdministration(operation.c_str());
}

/* Without a user management nobody has granted the write or removal of a guarded key. */
RTS_RESULT CheckGuarded(const std::string &component, const std::string &key, const char *pszVerb)
{
    if (s_imp.pfHasAccessRights != nullptr)
        return ERR_OK; /* the session holds write rights on "Device.Settings" */
    const GuardRow *pRow = FindGuard(component.c_str(), key.c_str());
    if (pRow == nullptr)
        return ERR_OK;
    const std::string operation = std::string(pszVerb) + " [" + component + "] " + key;
    if (pRow->guard == Guard::Administration)
        return SettgCheckAnonymousAdministration(operation.c_str());
    LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_NO_ACCESS_RIGHTS, 0,
           "<operation>%s</operation> refused: no user management, online changes of this key are not allowed",
           operation.c_str());
    return ERR_NO_ACCESS_RIGHTS;
}

/* Without a user management, a key whose write would be refused is not read back either: it reads as
   a missing key and is listed without its value, like a secret. With one, its rights decide. */
bool HiddenFromAnonymous(const char *pszComponent, const char *pszKey)
{
    if (s_imp.pfHasAccessRights != nullptr)
        return false;
    const GuardRow *pRow = FindGuard(pszComponent, pszKey);
    if (pRow == nullptr)
        return false;
    if (pRow->guard == Guard::Refused)
        return true;
    RTS_I32 iAnonymous = 0;
    SettgGetIntValue("CmpDevice", "AnonymousAdministration", &iAnonymous, 0, 0);
    return iAnonymous == 0;
}

/* A read answers a secret, and a key hidden from anonymous tools, as a missing key. */
bool ReadsAsMissing(const std::string &component, const std::string &key)
{
    return SettgOnlineIsSecretKey(component.c_str(), key.c_str()) || HiddenFromAnonymous(component.c_str(), key.c_str());
}

/* Logs a refusal by the bound on the files' size: the first at once, then one line per interval. */
void NoteGrowthRefused(const std::string &component, const std::string &key)
{
    RTS_UI32 ulUnlogged = 0;
    {
        std::lock_guard<std::mutex> guard(s_growthLog.lock);
        const RTS_UI32 now = SysTimeGetMs();
        if (s_growthLog.bLogged && now - s_growthLog.ulLastMs < SETTG_ONLINE_LOG_INTERVAL_MS) {
            s_growthLog.ulUnlogged++;
            return;
        }
        s_growthLog.bLogged = true;
        s_growthLog.ulLastMs = now;
        ulUnlogged = s_growthLog.ulUnlogged;
        s_growthLog.ulUnlogged = 0;
    }
    LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_OUT_OF_LIMITS, 0,
           "Online settings write refused: the file would grow beyond %u bytes ([CmpSettings] OnlineMaxFileSize), "
           "%u more refused since the last line; <operation>Write [%s] %s</operation>",
           (unsigned)s_ulMaxFileSize.load(), (unsigned)ulUnlogged, component.c_str(), key.c_str());
}

/* Calls a setter as an online write, bounded in how far it may lengthen the file. */
template <typename F>
RTS_RESULT SetOnline(settings::OnlineWrites &writes, const std::string &component, const std::string &key, F setter)
{
    RTS_RESULT r = writes.Run(setter);
    if (writes.TakeRefused())
        NoteGrowthRefused(component, key);
    return r;
}

RTS_RESULT PostAccess(RTS_HANDLE hEvent, RTS_UI16 usNumber, SETTG_ACCESS_EVENT *pEvent)
{
    if (RtsHandleValid(hEvent))
        EventPost2(hEvent, usNumber, 1, pEvent);
    return pEvent->result;
}

SETTG_VALUE EditableInt(std::string &component, std::string &key, RTS_I32 iValue)
{
    SETTG_VALUE v;
    memset(&v, 0, sizeof(v));
    v.pszComponent = component.data();
    v.pszKey = key.data();
    v.ulKind = SETTG_KIND_EDITABLE;
    v.u.editable.ulLength = sizeof(RTS_I32);
    v.u.editable.value.iValue = iValue;
    v.u.editable.ulValueType = SETTG_VALUETYPE_INT;
    return v;
}

SETTG_VALUE EditableString(std::string &component, std::string &key, char *psz, RTS_UI64 ulLength)
{
    SETTG_VALUE v;
    memset(&v, 0, sizeof(v));
    v.pszComponent = component.data();
    v.pszKey = key.data();
    v.ulKind = SETTG_KIND_EDITABLE;
    v.u.editable.ulLength = ulLength;
    v.u.editable.value.pszValue = psz;
    v.u.editable.ulValueType = SETTG_VALUETYPE_STRING;
    return v;
}

/* Offers a write to the listeners and, with bHook, tells the components a setting is about to change.
   0: the caller writes; 56 becomes 0 with nothing to write (*pbWrite false); anything else is the
   answer. */
RTS_RESULT OfferWrite(char *pszCategory, SETTG_VALUE value, RTS_UI32 ulSession, bool *pbWrite, bool bHook = true)
{
    SETTG_ACCESS_EVENT ev;
    memset(&ev, 0, sizeof(ev));
    ev.pszCategory = pszCategory;
    ev.value = value;
    ev.ulSessionId = ulSession;
    ev.result = ERR_OK;
    RTS_RESULT r = PostAccess(s_hEventWrite, (RTS_UI16)(SETTG_EVENT_WRITE & 0xFFFF), &ev);
    if (bHook)
        CMCallHook(CH_SETTINGS_CHANGED, 0, 0, 0);
    *pbWrite = (r == ERR_OK);
    return r == ERR_ALREADY_DONE ? ERR_OK : r;
}

/* ---- services 1 to 5 ---- */

void ReadInt(BTAG_WRITER *w, SimpleRequest &q, RTS_UI32 ulSession)
{
    RTS_I32 value = 0;
    RTS_RESULT result = ERR_PARAMETER;
    if (q.bComponent && q.bKey && !q.bBadComponent && !q.bBadKey) {
        result = CheckNames(q.component, q.key);
        if (result == ERR_OK)
            result = CheckSecurity(q.key, ulSession, USERMGR_RIGHT_VIEW);
        if (result == ERR_OK && ReadsAsMissing(q.component, q.key))
            result = kSecretResult;
        else if (result == ERR_OK) {
            result = SettgGetIntValue(q.component.c_str(), q.key.c_str(), &value, 0, 0);
            SETTG_ACCESS_EVENT ev;
            memset(&ev, 0, sizeof(ev));
            ev.pszCategory = const_cast<char *>("");
            ev.value = EditableInt(q.component, q.key, value);
            ev.ulSessionId = ulSession;
            ev.result = result;
            result = PostAccess(s_hEventRead, (RTS_UI16)(SETTG_EVENT_READ & 0xFFFF), &ev);
            if (result == ERR_OK)
                value = ev.value.u.editable.value.iValue;
            else if (result == ERR_NO_ACCESS_RIGHTS)
                value = 0;
        }
    }
    WriteSimpleReply(w, result, &value, sizeof(value), 0);
}

void ReadString(BTAG_WRITER *w, SimpleRequest &q, RTS_UI32 ulSession)
{
    char buffer[SETTG_SRV_MAX_STRING] = {0};
    const char *pValue = buffer;
    RTS_UI32 ulLength = 0;
    RTS_RESULT result = ERR_PARAMETER;
    if (q.bComponent && q.bKey && !q.bBadComponent && !q.bBadKey) {
        result = CheckNames(q.component, q.key);
        if (result == ERR_OK)
            result = CheckSecurity(q.key, ulSession, USERMGR_RIGHT_VIEW);
        if (result == ERR_OK && ReadsAsMissing(q.component, q.key))
            result = kSecretResult;
        else if (result == ERR_OK) {
            RTS_I32 len = (RTS_I32)sizeof(buffer);
            result = SettgGetStringValue(q.component.c_str(), q.key.c_str(), buffer, &len, "", 0);
            if (len < 0 || len >= (RTS_I32)sizeof(buffer))
                len = (RTS_I32)strnlen(buffer, sizeof(buffer) - 1);
            SETTG_ACCESS_EVENT ev;
            memset(&ev, 0, sizeof(ev));
            ev.pszCategory = const_cast<char *>("");
            ev.value = EditableString(q.component, q.key, buffer, (RTS_UI64)len);
            ev.ulSessionId = ulSession;
            ev.result = result;
            result = PostAccess(s_hEventRead, (RTS_UI16)(SETTG_EVENT_READ & 0xFFFF), &ev);
            ulLength = (RTS_UI32)len;
            if (result == ERR_NO_ACCESS_RIGHTS) {
                memset(buffer, 0, sizeof(buffer));
            } else if (result == ERR_OK && ev.value.u.editable.value.pszValue != nullptr) {
                /* A listener may have put its own value into the record. */
                pValue = ev.value.u.editable.value.pszValue;
                ulLength = (RTS_UI32)ev.value.u.editable.ulLength;
                if (pValue == buffer && ulLength >= sizeof(buffer))
                    ulLength = sizeof(buffer) - 1;
            }
        }
    }
    WriteSimpleReply(w, result, pValue, ulLength, 4);
}

void Write(BTAG_WRITER *w, SimpleRequest &q, RTS_UI32 ulSession, bool bString)
{
    RTS_RESULT result = ERR_PARAMETER;
    bool bValue = bString ? (q.bString && !q.bBadString) : (q.bInt && !q.bBadInt);
    if (q.bComponent && q.bKey && !q.bBadComponent && !q.bBadKey && bValue) {
        result = CheckNames(q.component, q.key);
        if (result == ERR_OK && bString)
            result = ini::CheckValue(q.str);
        if (result == ERR_OK)
            result = CheckSecurity(q.key, ulSession, USERMGR_RIGHT_MODIFY);
        if (result == ERR_OK)
            result = CheckGuarded(q.component, q.key, "Write");
        if (result == ERR_OK) {
            bool bWrite = false;
            SETTG_VALUE v = bString ? EditableString(q.component, q.key, q.str.data(), q.str.size())
                                    : EditableInt(q.component, q.key, q.iValue);
            result = OfferWrite(const_cast<char *>(""), v, ulSession, &bWrite);
            if (bWrite) {
                settings::OnlineWrites writes(s_ulMaxFileSize.load(), false);
                result = SetOnline(writes, q.component, q.key, [&]() {
                    return bString ? SettgSetStringValue(q.component.c_str(), q.key.c_str(), q.str.c_str(), (RTS_I32)q.str.size())
                                   : SettgSetIntValue(q.component.c_str(), q.key.c_str(), q.iValue, 10);
                });
            }
        }
    }
    WriteSimpleReply(w, result, nullptr, 0, 0);
}

void Remove(BTAG_WRITER *w, SimpleRequest &q, RTS_UI32 ulSession)
{
    RTS_RESULT result = ERR_PARAMETER;
    if (q.bComponent && q.bKey && !q.bBadComponent && !q.bBadKey) {
        result = CheckNames(q.component, q.key);
        if (result == ERR_OK)
            result = CheckGuarded(q.component, q.key, "Remove");
        /* Only security settings are removed online; every other key stays. */
        if (result == ERR_OK && IsSecurityKey(q.key)) {
            result = CheckSecurity(q.key, ulSession, USERMGR_RIGHT_MODIFY);
            if (result == ERR_OK)
                result = SettgRemoveKey(q.component.c_str(), q.key.c_str());
        }
    }
    WriteSimpleReply(w, result, nullptr, 0, 0);
}

/* ---- service 6 ---- */

RTS_RESULT WriteDescription(BTAG_WRITER *w, const SETTG_VALUE &v)
{
    RTS_RESULT r = BTagWriterStartTag(w, kTagSetting, BTAG_ALIGN_4, 0);
    if (r == ERR_OK)
        r = BTagWriterStartTag(w, kTagIdentity, BTAG_ALIGN_4, 0);
    if (r == ERR_OK)
        r = WriteStringTag(w, kTagComponent, v.pszComponent);
    if (r == ERR_OK)
        r = WriteStringTag(w, kTagKey, v.pszKey);
    if (r == ERR_OK && v.pszDescription != nullptr)
        r = WriteStringTag(w, kTagDescription, v.pszDescription);
    if (r == ERR_OK)
        r = WriteU32Tag(w, kTagKind, v.ulKind);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, kTagIdentity);
    if (r == ERR_OK && (v.ulKind & SETTG_KIND_SELECTABLE)) {
        const auto &s = v.u.selectable;
        r = BTagWriterStartTag(w, kTagSelectable, BTAG_ALIGN_4, 0);
        if (r == ERR_OK)
            r = WriteStringTag(w, kTagCurrentChoice, s.pszCurrentChoice);
        if (r == ERR_OK)
            r = WriteU32Tag(w, kTagNumChoices, s.ulNumChoices);
        for (RTS_UI32 i = 0; r == ERR_OK && s.pChoices != nullptr && i < s.ulNumChoices; ++i) {
            const SETTG_CHOICE &c = s.pChoices[i];
            r = BTagWriterStartTag(w, kTagChoice, BTAG_ALIGN_4, 0);
            if (r == ERR_OK)
                r = WriteU32Tag(w, kTagChoiceNumber, c.ulChoice);
            if (r == ERR_OK)
                r = WriteStringTag(w, kTagChoiceName, c.pszName);
            if (r == ERR_OK && c.pszDescription != nullptr)
                r = WriteStringTag(w, kTagChoiceDescription, c.pszDescription);
            if (r == ERR_OK)
                r = BTagWriterEndTag(w, kTagChoice);
        }
        if (r == ERR_OK)
            r = BTagWriterEndTag(w, kTagSelectable);
    } else if (r == ERR_OK && (v.ulKind & SETTG_KIND_EDITABLE)) {
        /* A secret, and a key hidden from anonymous tools, is listed without its values. */
        auto e = v.u.editable;
        if (SettgOnlineIsSecretKey(v.pszComponent, v.pszKey) || HiddenFromAnonymous(v.pszComponent, v.pszKey)) {
            memset(&e.value, 0, sizeof(e.value));
            memset(&e.value2, 0, sizeof(e.value2));
        }
        r = BTagWriterStartTag(w, kTagEditable, BTAG_ALIGN_4, 0);
        if (r == ERR_OK)
            r = WriteU32Tag(w, kTagChoiceNumber, e.ulValueType);
        if (r == ERR_OK && (e.ulValueType & SETTG_VALUETYPE_INT)) {
            r = WriteU32Tag(w, kTagValue1, (RTS_UI32)e.value.iValue);
            if (r == ERR_OK)
                r = WriteU32Tag(w, kTagValue2, (RTS_UI32)e.value2.iValue);
        } else if (r == ERR_OK && (e.ulValueType & SETTG_VALUETYPE_STRING)) {
            r = WriteStringTag(w, kTagString1, e.value.pszValue);
            if (r == ERR_OK)
                r = WriteStringTag(w, kTagString2, e.value2.pszValue);
        }
        if (r == ERR_OK)
            r = BTagWriterEndTag(w, kTagEditable);
    }
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, kTagSetting);
    return r;
}

void List(BTAG_WRITER *w, RTS_UI8 *pBody, RTS_UI32 ulSize, RTS_UI32 ulSession)
{
    std::string filter, contComponent, contKey;
    bool bContinue = false;
    BTAG_READER reader;
    if (BTagReaderInit(&reader, pBody, ulSize) == ERR_OK) {
        for (;;) {
            RTS_UI32 id = 0;
            if (Enter(&reader, &id) <= 0)
                break;
            if (id == kTagFilter) {
                TakeString(&reader, &filter, true);
            } else if (id == kTagSetting) {
                bool bOk = ForEachChild(&reader, [&](RTS_UI32 child) {
                    if (child == kTagComponent)
                        bContinue = TakeString(&reader, &contComponent, true) || bContinue;
                    else if (child == kTagKey)
                        bContinue = TakeString(&reader, &contKey, true) || bContinue;
                });
                if (!bOk)
                    break;
                continue; /* the children walk left the 0x86 already */
            }
            if (!Leave(&reader))
                break;
        }
    }

    RTS_RESULT result = ERR_NO_OBJECT;
    if (s_imp.pfHasAccessRights != nullptr && (filter.empty() || filter == kSecurityPrefix)) {
        RTS_RESULT access = s_imp.pfHasAccessRights(USERMGR_OBJECT_DEVICE_SECURITY_SETTINGS, ulSession, USERMGR_RIGHT_VIEW);
        if (access != ERR_OK) {
            if (s_imp.pfAddOnlineAccessError != nullptr)
                s_imp.pfAddOnlineAccessError(w, access, USERMGR_OBJECT_DEVICE_SECURITY_SETTINGS, USERMGR_RIGHT_VIEW,
                                             ulSession);
            return;
        }
        result = ERR_OK;
    }
    std::lock_guard<std::mutex> listGuard(s_listLock);
    if (!RtsHandleValid(s_hPool)) {
        WriteU16Tag(w, kTagListResult, result);
        return;
    }
    if (RtsHandleValid(s_hEventList)) {
        SETTG_LIST_EVENT ev = {filter.data(), ulSession, s_hPool};
        EventPost2(s_hEventList, (RTS_UI16)(SETTG_EVENT_LIST & 0xFFFF), 1, &ev);
    }

    MemPoolLock(s_hPool);
    bool bListing = !bContinue;
    for (void *b = MemPoolGetFirstBlock(s_hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(s_hPool, b, nullptr)) {
        const SETTG_VALUE &v = *static_cast<const SETTG_VALUE *>(b);
        if (!bListing) {
            bListing = v.pszComponent != nullptr && v.pszKey != nullptr && contComponent == v.pszComponent &&
                       contKey == v.pszKey;
            continue;
        }
        BTAG_WRITER_SAVEPOINT sp;
        BTagWriterCreateSavepoint(w, &sp);
        if (WriteDescription(w, v) != ERR_OK || BTagWriterGetAvailableBuffer(w) < kResultTagSize) {
            BTagWriterRestoreSavepoint(w, &sp);
            result = ERR_REPLY_FULL;
            break;
        }
        result = ERR_OK;
    }
    MemPoolUnlock(s_hPool);
    MemPoolReleaseBlocks(s_hPool, 0, nullptr);
    WriteU16Tag(w, kTagListResult, result);
}

/* ---- service 7 ---- */

struct Entry {
    bool bOpen = false;
    bool bError = false;
    bool bCategory = false, bComponent = false, bKey = false, bChoice = false;
    RTS_UI32 ulKind = 0;
    RTS_UI32 ulValueType = 0;
    std::string category, component, key, choice, str;
    RTS_I32 iValue = 0;
};

/* One entry of service 7; *pbOffered is set once the entry was offered to the listeners. */
RTS_RESULT WriteEntry(Entry &e, RTS_UI32 ulSession, settings::OnlineWrites &writes, bool *pbOffered)
{
    if (e.bError || e.ulKind == 0 || !e.bComponent || !e.bKey)
        return ERR_PARAMETER;
    if (e.ulKind == SETTG_KIND_SELECTABLE ? !e.bChoice : e.ulValueType == 0)
        return ERR_PARAMETER;
    RTS_RESULT r = CheckNames(e.component, e.key);
    if (r == ERR_OK)
        r = ini::CheckValue(e.ulKind == SETTG_KIND_SELECTABLE ? e.choice
                                                              : e.ulValueType == SETTG_VALUETYPE_STRING ? e.str : std::string());
    if (r == ERR_OK)
        r = CheckSecurity(e.key, ulSession, USERMGR_RIGHT_MODIFY);
    if (r == ERR_OK)
        r = CheckGuarded(e.component, e.key, "Write");
    if (r != ERR_OK)
        return r;
    SETTG_VALUE v;
    if (e.ulKind == SETTG_KIND_SELECTABLE) {
        memset(&v, 0, sizeof(v));
        v.pszComponent = e.component.data();
        v.pszKey = e.key.data();
        v.ulKind = SETTG_KIND_SELECTABLE;
        v.u.selectable.pszCurrentChoice = e.choice.data();
    } else if (e.ulValueType == SETTG_VALUETYPE_INT) {
        v = EditableInt(e.component, e.key, e.iValue);
    } else {
        v = EditableString(e.component, e.key, e.str.data(), e.str.size());
    }
    bool bWrite = false;
    *pbOffered = true;
    r = OfferWrite(e.bCategory ? e.category.data() : nullptr, v, ulSession, &bWrite, false);
    if (!bWrite)
        return r;
    return SetOnline(writes, e.component, e.key, [&]() {
        if (e.ulKind == SETTG_KIND_SELECTABLE)
            return SettgSetStringValue(e.component.c_str(), e.key.c_str(), e.choice.c_str(), (RTS_I32)e.choice.size());
        if (e.ulValueType == SETTG_VALUETYPE_INT)
            return SettgSetIntValue(e.component.c_str(), e.key.c_str(), e.iValue, 10);
        return SettgSetStringValue(e.component.c_str(), e.key.c_str(), e.str.c_str(), (RTS_I32)e.str.size());
    });
}

/* Takes a string of service 7 into *pOut; a string tag without content is an error of the entry. */
void TakeEntryString(BTAG_READER *r, Entry &e, std::string *pOut, bool *pbHave)
{
    if (TakeString(r, pOut, true))
        *pbHave = true;
    else
        e.bError = true;
}

void WriteSeveral(BTAG_WRITER *w, RTS_UI8 *pBody, RTS_UI32 ulSize, RTS_UI32 ulSession)
{
    BTAG_READER reader;
    if (BTagReaderInit(&reader, pBody, ulSize) != ERR_OK)
        return;
    /* The entries edit the files in memory; each file one of them edited is written back once, after
       the last entry, so the file on disk holds the text before the request until then. */
    settings::OnlineWrites writes(s_ulMaxFileSize.load(), true);
    BTAG_WRITER_SAVEPOINT start;
    BTagWriterCreateSavepoint(w, &start);
    /* Each entry's result and the file it left to the write-back. */
    std::vector<std::pair<RTS_RESULT, INI_DATABASE *>> results;
    /* The components are told of the changes once, when the request's entries are in, rather than once
       per entry: each of them rereads its settings at the hook, over the whole file. */
    bool bOffered = false;
    Entry e;
    bool bStop = false;
    auto finish = [&]() {
        if (!e.bOpen)
            return;
        /* A setting whose result could not be reported is not written. */
        if (BTagWriterGetAvailableBuffer(w) < kResultTagSize) {
            bStop = true;
            return;
        }
        RTS_RESULT r = WriteEntry(e, ulSession, writes, &bOffered);
        results.emplace_back(r, writes.TakeEdited());
        WriteU16Tag(w, kTagListResult, r);
        e = Entry();
    };
    /* The channel closed or the process stops: no further entry is taken and the reply is not sent,
       but what the entries before wrote is written back and announced like any other write. */
    bool bCancelled = false;
    while (!bStop) {
        if (s_imp.pfJobCancelled != nullptr && s_imp.pfJobCancelled()) {
            bCancelled = true;
            break;
        }
        RTS_UI32 id = 0;
        if (Enter(&reader, &id) <= 0)
            break;
        bool bOk = true;
        bool bWalked = false; /* a walk of the children leaves the tag itself */
        switch (id) {
        case kTagSetting:
            finish();
            if (bStop)
                break;
            e.bOpen = true;
            bWalked = true;
            bOk = ForEachChild(&reader, [&](RTS_UI32 child) {
                if (child == kTagFilter)
                    TakeEntryString(&reader, e, &e.category, &e.bCategory);
            });
            break;
        case kTagIdentity:
            if (!e.bOpen)
                break;
            bWalked = true;
            bOk = ForEachChild(&reader, [&](RTS_UI32 child) {
                if (child == kTagComponent)
                    TakeEntryString(&reader, e, &e.component, &e.bComponent);
                else if (child == kTagKey)
                    TakeEntryString(&reader, e, &e.key, &e.bKey);
            });
            break;
        case kTagSelectable:
            if (!e.bOpen)
                break;
            if (e.ulKind == SETTG_KIND_EDITABLE)
                e.bError = true;
            e.ulKind = SETTG_KIND_SELECTABLE;
            bWalked = true;
            bOk = ForEachChild(&reader, [&](RTS_UI32 child) {
                if (child == kTagCurrentChoice)
                    TakeEntryString(&reader, e, &e.choice, &e.bChoice);
            });
            break;
        case kTagEditable:
            if (!e.bOpen)
                break;
            if (e.ulKind == SETTG_KIND_SELECTABLE)
                e.bError = true;
            e.ulKind = SETTG_KIND_EDITABLE;
            bWalked = true;
            bOk = ForEachChild(&reader, [&](RTS_UI32 child) {
                if (child != kTagInt && child != kTagString)
                    return;
                if (e.ulValueType != 0) {
                    e.bError = true; /* a second value */
                    return;
                }
                if (child == kTagInt) {
                    RTS_UI8 *p = nullptr;
                    RTS_UI32 n = 0;
                    if (BTagReaderGetContent(&reader, &p, &n) != ERR_OK || n < sizeof(RTS_I32)) {
                        e.bError = true;
                        return;
                    }
                    e.iValue = static_cast<RTS_I32>(TagContentU32(p, n, 0, false));
                    e.ulValueType = SETTG_VALUETYPE_INT;
                } else {
                    bool bHave = false;
                    TakeEntryString(&reader, e, &e.str, &bHave);
                    if (bHave)
                        e.ulValueType = SETTG_VALUETYPE_STRING;
                }
            });
            break;
        default:
            break;
        }
        if (!bOk || (!bWalked && !Leave(&reader)))
            break;
    }
    if (!bCancelled)
        finish();
    writes.Commit();
    if (bOffered)
        CMCallHook(CH_SETTINGS_CHANGED, 0, 0, 0);
    /* An entry whose file could not be written back answers the write-back's failure instead of 0. */
    bool bFailed = false;
    for (auto &res : results) {
        RTS_RESULT r = res.second != nullptr ? writes.CommitResult(res.second) : ERR_OK;
        if (res.first == ERR_OK && r != ERR_OK) {
            res.first = r;
            bFailed = true;
        }
    }
    if (bFailed) {
        BTagWriterRestoreSavepoint(w, &start);
        for (const auto &res : results)
            WriteU16Tag(w, kTagListResult, res.first);
    }
}

/* Reads [CmpSettings] OnlineMaxFileSize; a value below 1 gives the default, with one log line. */
void ReadLimits()
{
    RTS_I32 iMax = SETTG_ONLINE_MAX_FILE_SIZE;
    SettgGetIntValue("CmpSettings", "OnlineMaxFileSize", &iMax, SETTG_ONLINE_MAX_FILE_SIZE, 0);
    if (iMax < 1) {
        LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_PARAMETER, 0,
               "[CmpSettings] OnlineMaxFileSize=%d is no size: %d taken", (int)iMax, (int)SETTG_ONLINE_MAX_FILE_SIZE);
        iMax = SETTG_ONLINE_MAX_FILE_SIZE;
    }
    s_ulMaxFileSize.store((RTS_UI32)iMax);
    std::lock_guard<std::mutex> guard(s_growthLog.lock);
    s_growthLog.bLogged = false;
    s_growthLog.ulUnlogged = 0;
}

} // namespace

extern "C" {

RTS_I32 SettgOnlineIsGuardedKey(const char *pszComponent, const char *pszKey)
{
    return FindGuard(pszComponent, pszKey) != nullptr ? 1 : 0;
}

RTS_I32 SettgOnlineIsSecretKey(const char *pszComponent, const char *pszKey)
{
    for (const char *pszPattern : kSecretTable)
        if (SettgNameMatches(pszComponent, pszKey, nullptr, pszPattern))
            return 1;
    return 0;
}

RTS_RESULT SettgCheckAnonymousAdministration(const char *pszOperation)
{
    RTS_I32 iAnonymous = 0;
    SettgGetIntValue("CmpDevice", "AnonymousAdministration", &iAnonymous, 0, 0);
    if (iAnonymous != 0)
        return ERR_OK;
    LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_NO_ACCESS_RIGHTS, 0,
           "<operation>%s</operation> refused: no user management, [CmpDevice] AnonymousAdministration is 0",
           pszOperation != nullptr ? pszOperation : "");
    return ERR_NO_ACCESS_RIGHTS;
}

RTS_HANDLE SettgOnlineGetDescriptionPool(void) { return s_hPool; }

RTS_RESULT SettgOnlineImportFunctions(void)
{
    Import("ServerRegisterServiceHandler", s_imp.pfRegister);
    Import("ServerUnRegisterServiceHandler", s_imp.pfUnregister);
    Import("ServerFinishRequest", s_imp.pfFinish);
    Import("UserMgrHasAccessRights", s_imp.pfHasAccessRights);
    Import("UserMgrAddOnlineAccessError", s_imp.pfAddOnlineAccessError);
    Import("SrvJobCancelled", s_imp.pfJobCancelled);
    return ERR_OK;
}

RTS_RESULT SettgOnlineHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_COMM: {
        SettgOnlineImportFunctions();
        ReadLimits();
        RTS_RESULT rPool = ERR_OK;
        if (!RtsHandleValid(s_hPool))
            s_hPool = MemPoolCreateStatic(sizeof(SETTG_VALUE), sizeof(s_poolMemory), s_poolMemory, &rPool);
        if (!RtsHandleValid(s_hPool)) {
            s_hPool = RTS_INVALID_HANDLE;
            if (rPool == ERR_OK)
                rPool = ERR_NOMEMORY;
        }
        s_hEventRead = EventOpen(SETTG_EVENT_READ, CMPID_CmpSettings, nullptr);
        s_hEventWrite = EventOpen(SETTG_EVENT_WRITE, CMPID_CmpSettings, nullptr);
        s_hEventList = EventOpen(SETTG_EVENT_LIST, CMPID_CmpSettings, nullptr);
        /* Without a layer-7 server there is nothing to register with, which is no failure. */
        RTS_RESULT rReg = s_imp.pfRegister != nullptr ? s_imp.pfRegister(SETTG_SERVICE_GROUP, SettgServiceHandler) : ERR_OK;
        return rPool != ERR_OK ? rPool : rReg;
    }
    case CH_EXIT_COMM: {
        if (RtsHandleValid(s_hPool))
            MemPoolDelete(s_hPool, kCmpName);
        s_hPool = RTS_INVALID_HANDLE;
        for (RTS_HANDLE *h : {&s_hEventRead, &s_hEventWrite, &s_hEventList}) {
            if (RtsHandleValid(*h))
                EventClose(*h);
            *h = RTS_INVALID_HANDLE;
        }
        return s_imp.pfUnregister != nullptr ? s_imp.pfUnregister(SETTG_SERVICE_GROUP, SettgServiceHandler) : ERR_OK;
    }
    default:
        return ERR_OK;
    }
}

RTS_RESULT SettgServiceHandler(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest, RTS_UI32 ulRequestSize,
                               RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity)
{
    BTAG_WRITER writer;
    RTS_RESULT r = SrvOpenReply(pHeader, pRequest, ulRequestSize, pReply, ulReplyCapacity, SETTG_SRV_READ_INT,
                                SETTG_SRV_WRITE_SEVERAL, s_imp.pfFinish, &writer);
    if (r != ERR_OK)
        return r;
    const RTS_UI32 service = pHeader->usServiceId;
    const RTS_UI32 ulContentSize = pHeader->ulContentSize;
    const RTS_UI32 ulSession = pHeader->ulSessionId;
    const bool bRead = service == SETTG_SRV_READ_INT || service == SETTG_SRV_READ_STRING || service == SETTG_SRV_LIST;
    if (!SrvAccessRefused(&writer, s_imp.pfHasAccessRights, s_imp.pfAddOnlineAccessError, USERMGR_OBJECT_DEVICE_SETTINGS,
                          bRead ? USERMGR_RIGHT_VIEW : USERMGR_RIGHT_MODIFY, ulSession)) {
        if (service <= SETTG_SRV_REMOVE) {
            SimpleRequest q;
            if (ReadSimpleRequest(pRequest, ulContentSize, &q)) {
                switch (service) {
                case SETTG_SRV_READ_INT:
                    ReadInt(&writer, q, ulSession);
                    break;
                case SETTG_SRV_WRITE_INT:
                    Write(&writer, q, ulSession, false);
                    break;
                case SETTG_SRV_READ_STRING:
                    ReadString(&writer, q, ulSession);
                    break;
                case SETTG_SRV_WRITE_STRING:
                    Write(&writer, q, ulSession, true);
                    break;
                default:
                    Remove(&writer, q, ulSession);
                    break;
                }
            }
        } else if (service == SETTG_SRV_LIST) {
            List(&writer, pRequest, ulContentSize, ulSession);
        } else {
            WriteSeveral(&writer, pRequest, ulContentSize, ulSession);
        }
    }
    return SrvFinishReply(&writer, s_imp.pfFinish, ulChannelId, pReply);
}

} // extern "C"
