// Component frame of the security settings registry: hooks, exports, the registry's event, the
// start-up dump to the log and the shell command "showsecuritysettings".
#include "SecManInternal.h"
#include "CM.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "imports/CommandShell.h"

#include <stdio.h>
#include <string.h>

#include <string>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SECMAN_RSA_MIN_KEY_LEN_FLOOR", SECMAN_RSA_MIN_KEY_LEN_FLOOR,
     "an online change of SECURITY.RSAMinKeyLen below it is refused with ERR_PARAMETER"},
    {"SECMAN_COMPONENT_NAME_SIZE", SECMAN_COMPONENT_NAME_SIZE,
     "the room (terminator included) in which a listing names the component that declared a setting"},
};

// Drives the registry through the component hooks: CH_INIT creates the record pool over a static
// buffer, CH_INIT2 reads the configuration and creates the change event, CH_INIT3 registers the
// shell command and the settings callbacks, and CH_EXIT3 and CH_EXIT2 undo this in reverse. The
// first CH_COMM_CYCLE writes the settings to the log. The log dump and the shell command walk the
// same pool list and share one formatter, which hands finished lines to a callback. g_secman is
// shared with the registry functions and the event callbacks, and a valid hPool in it marks the
// registry as usable.
SecManModule g_secman;

namespace {

COMPONENT_INIT_RECORD s_cm;
// Backing memory for SECMAN_STATIC_RECORDS (10) records; the alignment suits the pointers and
// 64-bit members of SecuritySetting.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_MEMORY_SIZE(SECMAN_STATIC_RECORDS, sizeof(SecuritySetting))];
// Carries an invalid log handle until CH_INIT2 fetches the component's filter.
LOG_FILTER_RECORD s_filter = {RTS_INVALID_HANDLE, CMPID_CmpSecurityManager, LOG_STD_FILTER, 0};
// The shell functions are optional imports and may be null, so they are checked before use.
PF_PLCSHELL_REGISTER s_pfShellRegister = nullptr;
PF_PLCSHELL_UNREGISTER s_pfShellUnregister = nullptr;
PF_PLCSHELL_APPEND s_pfShellAppend = nullptr;

const char kCommand[] = "showsecuritysettings";
const char kHelp[] = "showsecuritysettings\r\n\tShow the list of all security settings and the current configuration.";

/* The lines of one setting as the dump and the shell write them (without line ends). */
template <typename Fn>
void SettingLines(SecuritySetting *s, bool bShell, Fn line)
{
    char cmp[32] = {};
    // A component whose name cannot be found gets an empty name, and its setting is still printed.
    if (!SecManComponentName(s->cmpId, cmp, sizeof(cmp)))
        cmp[0] = 0;
    // snprintf cuts a line at 255 characters, so a long name or text is shortened instead of
    // overrunning the buffer.
    char buf[256];
    snprintf(buf, sizeof(buf), "Cmp=%s, Setting=%s", cmp, s->pszName != nullptr ? s->pszName : "");
    line(buf);
    if (s->ulFlags & SECMAN_FLAG_SELECTABLE) {
        // The two marks are independent: with ulDefault 1 and ulCurrent 2, entry 1 ends in "
        // [DEFAULT]" and entry 2 in " <==". With SECMAN_INDEX_NONE as current index no entry gets
        // the arrow.
        for (RTS_UI32 i = 0; i < s->ulCount; i++) {
            snprintf(buf, sizeof(buf), "\t\tsetting[%ld] = %s%s%s", (long)s->pValues[i].llValue, s->pValues[i].pszName,
                     i == s->ulDefault ? " [DEFAULT]" : "", i == s->ulCurrent ? " <==" : "");
            line(buf);
        }
    } else if (s->editable.ulType == SECMAN_TYPE_INTEGER) {
        // The integer sits in the low 32 bits and is signed, so a stored 0x00000000FFFFFFFF prints
        // as -1.
        const long cur = (long)(RTS_I32)(RTS_UI32)s->editable.current;
        const long def = (long)(RTS_I32)(RTS_UI32)s->editable.defaultValue;
        char suffix[48] = "";
        // Only the shell names the default, and only when it differs: current 3072 with default
        // 2048 gives "3072 [DEFAULT=2048]".
        if (bShell && cur != def)
            snprintf(suffix, sizeof(suffix), " [DEFAULT=%ld]", def);
        snprintf(buf, sizeof(buf), "\t\tsettingEditable.INT = %ld%s", cur, suffix);
        line(buf);
    } else {
        snprintf(buf, sizeof(buf), "\t\tsettingEditable.STR = %s",
                 s->pszCurrentText != nullptr ? s->pszCurrentText : "[NULL POINTER]");
        line(buf);
    }
}

RTS_RESULT ShellHandler(PLCSHELL_CALL *pCall)
{
    // Without the append function there is nowhere to write, so the call is refused before the
    // registry is touched.
    if (pCall == nullptr || pCall->pCommand == nullptr || s_pfShellAppend == nullptr)
        return ERR_PARAMETER;
    return SecManShellShow(pCall->pCommand->pszCommand, pCall->pCommand->hOutput, s_pfShellAppend);
}

// An event that cannot be opened is skipped without an error; the registry then runs without that
// online function.
void OpenEvents()
{
    g_secman.hEventList = EventOpen(SETTG_EVENT_LIST, CMPID_CmpSettings, nullptr);
    if (RtsHandleValid(g_secman.hEventList))
        EventRegisterCallbackFunction(g_secman.hEventList, SecManOnList, 0);
    g_secman.hEventWrite = EventOpen(SETTG_EVENT_WRITE, CMPID_CmpSettings, nullptr);
    if (RtsHandleValid(g_secman.hEventWrite))
        EventRegisterCallbackFunction(g_secman.hEventWrite, SecManOnWrite, 0);
}

// The callback is unregistered through the handle, so this has to come before the close. Resetting
// both handles makes a second call do nothing.
void CloseEvents()
{
    if (RtsHandleValid(g_secman.hEventList)) {
        EventUnregisterCallbackFunction(g_secman.hEventList, SecManOnList);
        EventClose(g_secman.hEventList);
    }
    if (RtsHandleValid(g_secman.hEventWrite)) {
        EventUnregisterCallbackFunction(g_secman.hEventWrite, SecManOnWrite);
        EventClose(g_secman.hEventWrite);
    }
    g_secman.hEventList = g_secman.hEventWrite = RTS_INVALID_HANDLE;
}

void ExitRegistry()
{
    if (!RtsHandleValid(g_secman.hPool))
        return;
    // Unregistering takes the block off the used list, so the walk asks for the first block again
    // instead of stepping on from one that has been given back. The break on failure prevents an
    // endless loop over a block that stays at the head.
    for (void *b = MemPoolGetFirstBlock(g_secman.hPool, nullptr); b != nullptr; b = MemPoolGetFirstBlock(g_secman.hPool, nullptr)) {
        if (SecManUnregisterSetting(b) != ERR_OK)
            break;
    }
    MemPoolDelete(g_secman.hPool, SECMAN_CMP_NAME);
    g_secman.hPool = RTS_INVALID_HANDLE;
}

} // namespace

// Prints the values held in memory without calling SecManLoad, since registration has already
// tried to load them. The pool lock is held for the whole walk, so the list keeps its shape
// between two blocks.
void SecManDump(void)
{
    if (!RtsHandleValid(g_secman.hPool))
        return;
    MemPoolLock(g_secman.hPool);
    LogAdd2(s_filter, LOG_DEBUG, ERR_OK, 0, "--- Security Settings ---");
    // The text goes through "%s" because a setting's name or value may itself contain percent
    // signs.
    for (void *b = MemPoolGetFirstBlock(g_secman.hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(g_secman.hPool, b, nullptr))
        SettingLines(static_cast<SecuritySetting *>(b), false, [](const char *psz) { LogAdd2(s_filter, LOG_DEBUG, ERR_OK, 0, "%s", psz); });
    MemPoolUnlock(g_secman.hPool);
}

extern "C" {

RTS_RESULT SecManShellShow(const char *pszCommand, RTS_HANDLE hOutput, RTS_RESULT (*pfAppend)(const char *, RTS_HANDLE))
{
    if (pszCommand == nullptr || pfAppend == nullptr || strcmp(pszCommand, kCommand) != 0)
        return ERR_PARAMETER;
    if (!RtsHandleValid(g_secman.hPool))
        return ERR_NOTINITIALIZED;
    // The reference covers the walk and the output calls. There is no return before the matching
    // release; a new early exit in between would have to release it too.
    MemPoolAddRef_LF(g_secman.hPool);
    pfAppend("--- Security Settings ---\r\n", hOutput);
    for (void *b = MemPoolGetFirstBlock(g_secman.hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(g_secman.hPool, b, nullptr)) {
        SettingLines(static_cast<SecuritySetting *>(b), true, [&](const char *psz) {
            std::string line = std::string(psz) + "\r\n";
            pfAppend(line.c_str(), hOutput);
        });
    }
    pfAppend("\r\n", hOutput);
    MemPoolReleaseRef_LF(g_secman.hPool);
    return ERR_OK;
}

static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SecManRegisterSelectableSetting), EXPORT_ROW(SecManRegisterEditableSetting),
    EXPORT_ROW(SecManUnregisterSetting),         EXPORT_ROW(SecManFindSetting),
    EXPORT_ROW(SecManGetSelectableSetting),      EXPORT_ROW(SecManGetEditableSetting),
    EXPORT_ROW(SecManFillCertificateInfo),       EXPORT_ROW(SecManCheckTlsContext),
    EXPORT_TABLE_END,
};

// Reports ERR_OK even if the shell functions are not found, so the component also starts without a
// shell.
static RTS_RESULT CmpSecurityManagerImports(void)
{
    s_pfShellRegister = CmpImportOptional<PF_PLCSHELL_REGISTER>(s_cm, "PlcShellRegister");
    s_pfShellUnregister = CmpImportOptional<PF_PLCSHELL_UNREGISTER>(s_cm, "PlcShellUnregister");
    s_pfShellAppend = CmpImportOptional<PF_PLCSHELL_APPEND>(s_cm, "PlcShellAppend");
    return ERR_OK;
}

static RTS_RESULT CmpSecurityManagerHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT: {
        RTS_RESULT r = ERR_OK;
        // A pool that is already valid is kept together with the settings in it.
        if (!RtsHandleValid(g_secman.hPool))
            g_secman.hPool = MemPoolCreateStatic(sizeof(SecuritySetting), sizeof(s_poolMemory), s_poolMemory, &r);
        if (!RtsHandleValid(g_secman.hPool)) {
            g_secman.hPool = RTS_INVALID_HANDLE;
            // Falls back to ERR_NOMEMORY if the pool call left r at ERR_OK, so the hook cannot
            // report success without a pool.
            return r != ERR_OK ? r : ERR_NOMEMORY;
        }
        g_secman.bDumped = false;
        return ERR_OK;
    }
    case CH_INIT2:
        SettgGetIntValue(SECMAN_CMP_NAME, "CreateAllOnStartup", &g_secman.iCreateAllOnStartup, 0, 0);
        s_filter = LogGetFilter2(nullptr, CMPID_CmpSecurityManager, nullptr);
        if (!RtsHandleValid(g_secman.hEventChanged))
            g_secman.hEventChanged = EventCreate(SECMAN_EVENT_SETTING_CHANGED, CMPID_CmpSecurityManager, nullptr);
        return ERR_OK;
    case CH_INIT3:
        // The append function is required as well, because ShellHandler refuses each call without
        // it.
        if (s_pfShellRegister != nullptr && s_pfShellAppend != nullptr)
            g_secman.bShellRegistered = s_pfShellRegister(kCommand, kHelp, ShellHandler, 0) == ERR_OK;
        OpenEvents();
        return ERR_OK;
    case CH_COMM_CYCLE:
        // The flag allows one dump per CH_INIT, made in the first cycle so that settings declared
        // during the init hooks are included.
        if (!g_secman.bDumped) {
            g_secman.bDumped = true;
            SecManDump();
        }
        return ERR_OK;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            s_filter = LogGetFilter2(nullptr, CMPID_CmpSecurityManager, nullptr);
        return ERR_OK;
    case CH_EXIT3:
        CloseEvents();
        // The flag remembers whether the registration succeeded, so a handler that was never
        // accepted is not unregistered.
        if (g_secman.bShellRegistered && s_pfShellUnregister != nullptr)
            s_pfShellUnregister(ShellHandler, 0);
        g_secman.bShellRegistered = false;
        return ERR_OK;
    case CH_EXIT2:
        // Relies on CH_EXIT3 having run before: the settings callbacks walk this pool and must be
        // gone when it is deleted.
        ExitRegistry();
        if (RtsHandleValid(g_secman.hEventChanged))
            EventDelete(g_secman.hEventChanged);
        g_secman.hEventChanged = RTS_INVALID_HANDLE;
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

COMPONENT_FRAME(CmpSecurityManager, .pCm = &s_cm, .ulVersion = RTS_MAKE_VERSION(3, 5, 21, 10),
                .pAppExports = s_appExports, .pExports = s_exports, .pfImports = CmpSecurityManagerImports,
                .pfHook = CmpSecurityManagerHook);

} // extern "C"
