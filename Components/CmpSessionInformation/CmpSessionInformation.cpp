// Session information: the pool of SESSION_INFO records the device service keeps for its login
// sessions, the storing of a user with its audit lines, and the two shell commands that list and
// count the records when a shell is loaded.
#include "CmpSessionInformation.h"
#include "CMUtils.h"
#include "CmpMemPool.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "imports/CommandShell.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SESS_INFO_USER_NAME_SIZE", SESS_INFO_USER_NAME_SIZE,
     "a longer user name is kept cut to SESS_INFO_USER_NAME_SIZE - 1 characters"},
    {"SESS_INFO_TEXT_SIZE", SESS_INFO_TEXT_SIZE,
     "a longer client name, vendor, host or version text is kept cut to SESS_INFO_TEXT_SIZE - 1 characters"},
};

namespace {

// Signatures of functions that are looked up by name at import time. They have to match the
// exporting component, as the compiler cannot check them against it.
typedef RTS_RESULT (*PF_AUDIT_LOG_USER_ADD)(const char *pszUser, CMPID cmpId, RTS_UI32 ulClass, RTS_UI32 ulError,
                                            RTS_UI32 ulInfo, const char *pszFormat, ...);
typedef RTS_RESULT (*PF_NET_SERVER_GET_MAX_CHANNELS)(RTS_UI16 *pusMaxChannels);

// The state shared by the whole component. The import hook fills the function pointers, Init3
// creates the pool, and Exit3 gives it up again.
struct SessInfoModule {
    COMPONENT_INIT_RECORD cm{};
    // An invalid handle means that the component is not initialized; the functions that use the
    // pool test this first.
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    // Number of records in use, counted up by SessionInfoAddSession and down by
    // SessionInfoRemoveSession, so that the commands need not walk the pool to count.
    RTS_UI32 ulCount = 0;
    RTS_UI32 ulGrowBy = 1;
    // The pointers from here on may stay null when the other component is not loaded, so each one
    // is tested before it is called.
    PF_PLCSHELL_REGISTER pfShellRegister = nullptr;
    PF_PLCSHELL_UNREGISTER pfShellUnregister = nullptr;
    PF_PLCSHELL_APPEND pfShellAppend = nullptr;
    PF_AUDIT_LOG_USER_ADD pfAuditUserAdd = nullptr;
    PF_NET_SERVER_GET_MAX_CHANNELS pfGetMaxChannels = nullptr;
};
SessInfoModule s_si;

constexpr const char *kMemTag = "CmpSessionInformation";
constexpr const char *kSeparator = "------------------------------------------------------\r\n";

struct ClientTypeName {
    RTS_UI32 ulType;
    const char *pszName;
};
// Maps a client type to the text printed by the list command. A type without a row here is still
// listed, but as a hexadecimal number.
constexpr ClientTypeName kClientTypes[] = {
    {SESS_INFO_CLIENT_TYPE_NONE, "SESS_INFO_CLIENT_TYPE_NONE"},
    {SESS_INFO_CLIENT_TYPE_ENGINEERING_TOOL, "SESS_INFO_CLIENT_TYPE_ENGINEERING_TOOL"},
    {SESS_INFO_CLIENT_TYPE_ENG_TOOL_VIA_ZUN, "SESS_INFO_CLIENT_TYPE_ENG_TOOL_VIA_ZUN"},
    {SESS_INFO_CLIENT_TYPE_ENG_TOOL_DRAVO, "SESS_INFO_CLIENT_TYPE_ENG_TOOL_DRAVO"},
    {SESS_INFO_CLIENT_TYPE_ENG_TOOL_DRAVO_VIA_ZUN, "SESS_INFO_CLIENT_TYPE_ENG_TOOL_DRAVO_VIA_ZUN"},
    {SESS_INFO_CLIENT_TYPE_OPCUA_APPLICATION, "SESS_INFO_CLIENT_TYPE_OPCUA_APPLICATION"},
    {SESS_INFO_CLIENT_TYPE_ORBANEK, "SESS_INFO_CLIENT_TYPE_ORBANEK"},
    {SESS_INFO_CLIENT_TYPE_REMOTE_GLIMVARODE, "SESS_INFO_CLIENT_TYPE_REMOTE_GLIMVARODE"},
    {SESS_INFO_CLIENT_TYPE_DATA_LINK, "SESS_INFO_CLIENT_TYPE_DATA_LINK"},
    {SESS_INFO_CLIENT_TYPE_DATA_HUB, "SESS_INFO_CLIENT_TYPE_DATA_HUB"},
    {SESS_INFO_CLIENT_TYPE_KELVORINTH, "SESS_INFO_CLIENT_TYPE_KELVORINTH"},
    {SESS_INFO_CLIENT_TYPE_KLVR_OPC, "SESS_INFO_CLIENT_TYPE_KLVR_OPC"},
    {SESS_INFO_CLIENT_TYPE_KLVR_EDGE, "SESS_INFO_CLIENT_TYPE_KLVR_EDGE"},
    {SESS_INFO_CLIENT_TYPE_KLVR_DATA_LINK, "SESS_INFO_CLIENT_TYPE_KLVR_DATA_LINK"},
    {SESS_INFO_CLIENT_TYPE_KLVR_IECVARACC_BROWSE, "SESS_INFO_CLIENT_TYPE_KLVR_IECVARACC_BROWSE"},
    {SESS_INFO_CLIENT_TYPE_LEGACY_ENGINEERING_TOOL, "SESS_INFO_CLIENT_TYPE_LEGACY_ENGINEERING_TOOL"},
    {SESS_INFO_CLIENT_TYPE_LEGACY_ORBANEK, "SESS_INFO_CLIENT_TYPE_LEGACY_ORBANEK"},
    {SESS_INFO_CLIENT_TYPE_LEGACY_REMOTE_GLIMVARODE, "SESS_INFO_CLIENT_TYPE_LEGACY_REMOTE_GLIMVARODE"},
    {SESS_INFO_CLIENT_TYPE_LEGACY_KELVORINTH, "SESS_INFO_CLIENT_TYPE_LEGACY_KELVORINTH"},
};

const char *ClientTypeText(RTS_UI32 ulType)
{
    for (const auto &row : kClientTypes)
        if (row.ulType == ulType)
            return row.pszName;
    return nullptr;
}

// Turns a null source into an empty string and limits the copy to the size of the destination
// field.
void Copy(char *pDest, size_t n, const char *pszSrc) { CMUtlSafeStrCpy(pDest, n, pszSrc != nullptr ? pszSrc : ""); }

// A successful MemPoolIsValidBlock leaves the pool locked, so the lock is released here before
// true is returned. A failed check holds nothing and must not be followed by an unlock.
bool IsRecord(RTS_HANDLE h)
{
    return RtsHandleValid(h) && RtsHandleValid(s_si.hPool) && MemPoolIsValidBlock(s_si.hPool, h) == ERR_OK
               ? (MemPoolUnlock(s_si.hPool), true)
               : false;
}

// Declared separately to carry the attribute, which lets the compiler check the arguments against
// the format: the format is parameter 2 and its values start at parameter 3.
void Append(RTS_HANDLE hOut, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
void Append(RTS_HANDLE hOut, const char *pszFormat, ...)
{
    // A longer line is cut to 278 characters plus the terminator by vsnprintf. Without a shell the
    // formatted line is dropped.
    char line[279];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(line, sizeof(line), pszFormat, args);
    va_end(args);
    if (s_si.pfShellAppend != nullptr)
        s_si.pfShellAppend(line, hOut);
}

RTS_RESULT ListCommand(PLCSHELL_CALL *pCall);
RTS_RESULT CountCommand(PLCSHELL_CALL *pCall);

// Returns the command only if it carries the handler's own name. The tests run from left to right,
// so a null at any level ends the chain before it is dereferenced.
const PLCSHELL_COMMAND *CommandOf(PLCSHELL_CALL *pCall, const char *pszOwn)
{
    if (pCall == nullptr || pCall->pCommand == nullptr || pCall->pCommand->pszCommand == nullptr ||
        strcmp(pCall->pCommand->pszCommand, pszOwn) != 0)
        return nullptr;
    return pCall->pCommand;
}

// A question mark anywhere in the arguments counts, so "?" and "-?" both ask for help. Null
// arguments do not.
bool AsksHelp(const PLCSHELL_COMMAND *c) { return c->pszArgs != nullptr && strchr(c->pszArgs, '?') != nullptr; }

// Prints one block of lines for each record in the pool. A command with another name is answered
// with ERR_FAILED, while help, a missing pool and an empty pool each give a single line and
// ERR_OK.
RTS_RESULT ListCommand(PLCSHELL_CALL *pCall)
{
    const PLCSHELL_COMMAND *c = CommandOf(pCall, "sessinfo-list");
    if (c == nullptr)
        return ERR_FAILED;
    RTS_HANDLE out = c->hOutput;
    if (AsksHelp(c)) {
        Append(out, "- Get a list of all session information records in the sessions information pool.");
        return ERR_OK;
    }
    if (!RtsHandleValid(s_si.hPool)) {
        Append(out, "CmpSessionInformation didn't initialize the mem pool for the session information records.");
        return ERR_OK;
    }
    if (s_si.ulCount == 0) {
        Append(out, "Session information pool is empty.");
        return ERR_OK;
    }
    RTS_UI16 usChannels = 0;
    // Zero stands for an unknown channel count. It is set again after a failed call, so a value
    // left behind by that call is not used.
    if (s_si.pfGetMaxChannels == nullptr || s_si.pfGetMaxChannels(&usChannels) != ERR_OK)
        usChannels = 0;
    Append(out, "%s", kSeparator);
    // Held for the whole walk, because SessionInfoRemoveSession takes the same lock to unlink a
    // record and could otherwise break the chain between two steps.
    MemPoolLock(s_si.hPool);
    for (void *b = MemPoolGetFirstBlock(s_si.hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(s_si.hPool, b, nullptr)) {
        const auto *p = static_cast<const SESSION_INFO *>(b);
        const bool bOpcUa = p->ulClientType == SESS_INFO_CLIENT_TYPE_OPCUA_APPLICATION;
        // The test for zero also protects the modulo below from a division by zero. With 8
        // channels, channel id 21 is shown as 5; an id of 0xFFFE or above is shown as n/a.
        if (bOpcUa || p->ulChannelId > 0xFFFDu || usChannels == 0)
            Append(out, "Channel number:     n/a\r\n");
        else
            Append(out, "Channel number:     %d\r\n", (int)(p->ulChannelId % usChannels));
        if (const char *pszType = ClientTypeText(p->ulClientType))
            Append(out, "Client type:        %s\r\n", pszType);
        else
            Append(out, "Client type:        0x%08x\r\n", (unsigned)p->ulClientType);
        Append(out, "User name:          %s\r\n", p->szUserName);
        // OPC UA clients use the same three fields for other content, so only the labels differ
        // between the branches.
        if (bOpcUa) {
            Append(out, "ApplicationName:    %s\r\n", p->szClientName);
            Append(out, "ProductUri:         %s\r\n", p->szClientVendor);
            Append(out, "ApplicationUri:     %s\r\n", p->szClientHost);
        } else {
            Append(out, "Client name:        %s\r\n", p->szClientName);
            Append(out, "Client vendor name: %s\r\n", p->szClientVendor);
            Append(out, "Client host name:   %s\r\n", p->szClientHost);
        }
        Append(out, "Client version:     %s\r\n", p->szClientVersion);
        Append(out, "Client TVQ version  %s\r\n", p->szToolVersion);
        Append(out, "%s", kSeparator);
    }
    MemPoolUnlock(s_si.hPool);
    return ERR_OK;
}

// Answers from the counter alone, so without a pool it prints 0, where the list command prints a
// message.
RTS_RESULT CountCommand(PLCSHELL_CALL *pCall)
{
    const PLCSHELL_COMMAND *c = CommandOf(pCall, "sessinfo-getcnt");
    if (c == nullptr)
        return ERR_FAILED;
    if (AsksHelp(c))
        Append(c->hOutput, "- Get the number of session information records in the sessions information pool.");
    else
        Append(c->hOutput, "%u", (unsigned)s_si.ulCount);
    return ERR_OK;
}

// Runs after the imports are resolved, since it already needs the channel count and the shell
// functions.
RTS_RESULT Init3()
{
    RTS_UI16 usChannels = 0;
    if (s_si.pfGetMaxChannels == nullptr || s_si.pfGetMaxChannels(&usChannels) != ERR_OK)
        usChannels = 0;
    // The pool is created and later extended by this number, so it must be at least 1. A server
    // with 16 channels gives 16; without a channel count the pool grows one record at a time.
    s_si.ulGrowBy = usChannels != 0 ? usChannels : 1;
    RTS_RESULT r = ERR_OK;
    s_si.hPool = MemPoolCreateDynamic(kMemTag, s_si.ulGrowBy, sizeof(SESSION_INFO), &r);
    if (!RtsHandleValid(s_si.hPool)) {
        s_si.hPool = RTS_INVALID_HANDLE;
        // Makes sure that a missing pool is never reported as ERR_OK, even if the create call left
        // the result untouched.
        return r != ERR_OK ? r : ERR_NOMEMORY;
    }
    s_si.ulCount = 0;
    // The commands are registered only once the pool exists, so a failed start leaves none behind.
    if (s_si.pfShellRegister != nullptr) {
        s_si.pfShellRegister("sessinfo-list", "sessinfo-list\r\n\tList all session information records.", ListCommand, 0);
        s_si.pfShellRegister("sessinfo-getcnt", "sessinfo-getcnt\r\n\tGet number of session information records.", CountCommand, 0);
    }
    return ERR_OK;
}

// Returns all records to the pool, deletes it and then removes the commands. Without a pool there
// is nothing to undo and the result is ERR_OK.
RTS_RESULT Exit3()
{
    if (!RtsHandleValid(s_si.hPool))
        return ERR_OK;
    // Each pass unlinks the first used record, so the next pass finds a new first one and the loop
    // ends when none is left. Starting over avoids stepping on from a block that has already been
    // given back.
    for (;;) {
        MemPoolLock(s_si.hPool);
        void *b = MemPoolGetFirstBlock(s_si.hPool, nullptr);
        if (b != nullptr)
            MemPoolRemoveUsedBlock(b);
        MemPoolUnlock(s_si.hPool);
        // Tested only after the unlock, so the last pass releases the lock as well.
        if (b == nullptr)
            break;
        MemPoolPutBlock(b);
    }
    RTS_RESULT r = MemPoolDelete(s_si.hPool, kMemTag);
    // Cleared even if the delete failed, so later calls see the component as not initialized. The
    // commands, however, are removed only after a successful delete.
    s_si.hPool = RTS_INVALID_HANDLE;
    s_si.ulCount = 0;
    if (r == ERR_OK && s_si.pfShellUnregister != nullptr) {
        s_si.pfShellUnregister(ListCommand, 0);
        s_si.pfShellUnregister(CountCommand, 1);
    }
    return r;
}

} // namespace

extern "C" {

// The returned handle is the address of the record itself. Without a pool the result is
// ERR_NOTINITIALIZED with RTS_INVALID_HANDLE; when no block can be had it is ERR_NOMEMORY with a
// null handle.
RTS_HANDLE SessionInfoAddSession(RTS_UI32 ulClientType, RTS_UI32 ulSessionId, RTS_UI32 ulChannelId, const char *pszUserName,
                                 const char *pszClientName, const char *pszClientVendor, const char *pszClientHost,
                                 const char *pszClientVersion, const char *pszToolVersion, RTS_RESULT *pResult)
{
    auto set = [pResult](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
    };
    if (!RtsHandleValid(s_si.hPool)) {
        set(ERR_NOTINITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    // Stays locked until all fields are filled, so a walk under the same lock never meets a
    // half-written record.
    MemPoolLock(s_si.hPool);
    void *b = MemPoolGetBlock(s_si.hPool, nullptr);
    // A full pool is extended once and the request repeated. With ulGrowBy at 16, the extension
    // asks for 16 more records.
    if (b == nullptr && MemPoolExtendDynamic(s_si.hPool, kMemTag, s_si.ulGrowBy) == ERR_OK)
        b = MemPoolGetBlock(s_si.hPool, nullptr);
    if (b == nullptr) {
        MemPoolUnlock(s_si.hPool);
        set(ERR_NOMEMORY);
        return nullptr;
    }
    auto *p = static_cast<SESSION_INFO *>(b);
    // A block may come from a removed session, so the old contents are wiped before the new fields
    // are written.
    memset(p, 0, sizeof(*p));
    s_si.ulCount++;
    // Puts the record on the used list, which is what the list command, SessionInfoGetById and
    // Exit3 walk through.
    MemPoolAddUsedBlock(p);
    p->ulSessionId = ulSessionId;
    p->ulChannelId = ulChannelId;
    p->ulClientType = ulClientType;
    Copy(p->szUserName, sizeof(p->szUserName), pszUserName);
    Copy(p->szClientName, sizeof(p->szClientName), pszClientName);
    Copy(p->szClientVendor, sizeof(p->szClientVendor), pszClientVendor);
    Copy(p->szClientHost, sizeof(p->szClientHost), pszClientHost);
    Copy(p->szClientVersion, sizeof(p->szClientVersion), pszClientVersion);
    Copy(p->szToolVersion, sizeof(p->szToolVersion), pszToolVersion);
    MemPoolUnlock(s_si.hPool);
    set(ERR_OK);
    return p;
}

// Stores the new name and then writes one or two audit lines about the client. A null name is
// stored as an empty one, and a missing audit log does not make the call fail.
RTS_RESULT SessionInfoUpdateUser(RTS_HANDLE hSessionInfo, const char *pszUserName)
{
    if (!IsRecord(hSessionInfo))
        return ERR_INVALID_HANDLE;
    auto *p = static_cast<SESSION_INFO *>(hSessionInfo);
    Copy(p->szUserName, sizeof(p->szUserName), pszUserName);
    if (s_si.pfAuditUserAdd != nullptr) {
        // The audit lines carry the stored name, so they show it exactly as the record does,
        // including any cut.
        const char *user = p->szUserName;
        s_si.pfAuditUserAdd(user, CMPID_CmpSessionInformation, 1, 0, 0, "Sessioninfo: client: '%s', host: '%s'",
                            p->szClientName, p->szClientHost);
        // At most one version line follows. If only the client version is filled, only that one is
        // named; if both are empty, the line with client and host stands alone.
        if (p->szClientVersion[0] != 0 && p->szToolVersion[0] != 0)
            s_si.pfAuditUserAdd(user, CMPID_CmpSessionInformation, 1, 0, 0,
                                "Sessioninfo: client version: '%s', TVQ version: '%s'", p->szClientVersion, p->szToolVersion);
        else if (p->szClientVersion[0] != 0)
            s_si.pfAuditUserAdd(user, CMPID_CmpSessionInformation, 1, 0, 0, "Sessioninfo: client version: '%s'", p->szClientVersion);
        else if (p->szToolVersion[0] != 0)
            s_si.pfAuditUserAdd(user, CMPID_CmpSessionInformation, 1, 0, 0, "Sessioninfo: TVQ version: '%s'", p->szToolVersion);
    }
    return ERR_OK;
}

RTS_RESULT SessionInfoRemoveSession(RTS_HANDLE hSessionInfo)
{
    if (!RtsHandleValid(hSessionInfo) || !RtsHandleValid(s_si.hPool))
        return ERR_INVALID_HANDLE;
    // Checking and unlinking happen under one lock, so of two calls for the same record only one
    // can get past the check.
    MemPoolLock(s_si.hPool);
    if (MemPoolIsValidBlock(s_si.hPool, hSessionInfo) != ERR_OK) {
        // The failed check added no hold of its own, so one unlock is enough here, while the
        // successful path needs two.
        MemPoolUnlock(s_si.hPool);
        return ERR_INVALID_HANDLE;
    }
    MemPoolRemoveUsedBlock(hSessionInfo);
    // Keeps the unsigned counter from wrapping from 0 to 0xFFFFFFFF.
    if (s_si.ulCount > 0)
        s_si.ulCount--;
    MemPoolUnlock(s_si.hPool); /* the valid-block check's hold */
    MemPoolUnlock(s_si.hPool);
    // Given back last, once the record is off the used list and both holds are released. The
    // handle must not be used after this.
    MemPoolPutBlock(hSessionInfo);
    return ERR_OK;
}

// Returns the first record with this id in pool order; SessionInfoAddSession does not reject
// duplicate ids. A missing pool is reported like an unknown id, with a null handle and
// ERR_NO_OBJECT.
RTS_HANDLE SessionInfoGetById(RTS_UI32 ulSessionId, RTS_RESULT *pResult)
{
    RTS_HANDLE found = nullptr;
    if (RtsHandleValid(s_si.hPool)) {
        MemPoolLock(s_si.hPool);
        // The test of found ends the walk after the first match, so a later record with the same
        // id cannot replace it.
        for (void *b = MemPoolGetFirstBlock(s_si.hPool, nullptr); b != nullptr && found == nullptr;
             b = MemPoolGetNextBlock(s_si.hPool, b, nullptr))
            if (static_cast<SESSION_INFO *>(b)->ulSessionId == ulSessionId)
                found = b;
        MemPoolUnlock(s_si.hPool);
    }
    if (pResult != nullptr)
        *pResult = found != nullptr ? ERR_OK : ERR_NO_OBJECT;
    return found;
}

// The functions other components can import by name. The end marker has to stay the last row.
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SessionInfoAddSession), EXPORT_ROW(SessionInfoUpdateUser), EXPORT_ROW(SessionInfoRemoveSession),
    EXPORT_ROW(SessionInfoGetById), EXPORT_TABLE_END,
};

// Returns ERR_OK whatever was found, as every import is optional: without the shell there are no
// commands, without the audit log no audit lines, and without the channel count the pool grows by
// 1.
static RTS_RESULT CmpSessionInformationImports(void)
{
    s_si.pfShellAppend = CmpImportOptional<PF_PLCSHELL_APPEND>(s_si.cm, "PlcShellAppend");
    s_si.pfShellUnregister = CmpImportOptional<PF_PLCSHELL_UNREGISTER>(s_si.cm, "PlcShellUnregister");
    s_si.pfShellRegister = CmpImportOptional<PF_PLCSHELL_REGISTER>(s_si.cm, "PlcShellRegister");
    s_si.pfAuditUserAdd = CmpImportOptional<PF_AUDIT_LOG_USER_ADD>(s_si.cm, "AuditLogUserAdd");
    s_si.pfGetMaxChannels = CmpImportOptional<PF_NET_SERVER_GET_MAX_CHANNELS>(s_si.cm, "NetServerGetMaxChannels");
    return ERR_OK;
}

// Only the two phases that create and delete the pool need work here; every other hook is
// confirmed with ERR_OK.
static RTS_RESULT CmpSessionInformationHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT3:
        return Init3();
    case CH_EXIT3:
        return Exit3();
    default:
        return ERR_OK;
    }
}

// Passes on the same record, s_si.cm, that the import function uses for its lookups.
COMPONENT_FRAME(CmpSessionInformation, .pCm = &s_si.cm, .pExports = s_exports,
                .pfImports = CmpSessionInformationImports, .pfHook = CmpSessionInformationHook);

} // extern "C"
