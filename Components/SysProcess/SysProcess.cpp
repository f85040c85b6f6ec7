// Component frame of SysProcess: entry, export tables and the hook dispatch.
#include "SysProcessInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SYSPROCESS_COMMAND_NAME_MAX", SYSPROCESS_COMMAND_NAME_MAX,
     "a longer allow-list entry is passed over: it admits nothing, the entries after it still count"},
};

// Outside the unnamed namespace because the Linux part logs through it and refreshes it in its own
// hook function.
SysOsLog g_sysProcessLog{CMPID_SysProcess};

namespace {

COMPONENT_INIT_RECORD s_cm;

// The two lists name each function once; the row macro passed as X turns them into table rows. A
// function left out, such as SysProcessExecuteArgv, can be linked to but does not appear in the
// table.
#define PROCESS_C_FUNCTIONS(X)                                                                                        \
    X(SysProcessExecuteCommand) X(SysProcessExecuteCommand2) X(SysProcessCreate) X(SysProcessTerminate)              \
    X(SysProcessResume) X(SysProcessGetState) X(SysProcessGetPriority) X(SysProcessSetPriority) X(SysProcessGetOSId)  \
    X(SysProcessGetCurrentHandle) X(SysProcessFreeHandle)
#define PROCESS_APP_FUNCTIONS(X)                                                                                      \
    X(sysprocessexecutecommand) X(sysprocessexecutecommand2) X(sysprocesscreate) X(sysprocesscreate2)                \
    X(sysprocessterminate) X(sysprocessresume) X(sysprocessgetstate) X(sysprocesssetpriority)                         \
    X(sysprocessgetpriority) X(sysprocessgetosid) X(sysprocessgetcurrenthandle) X(sysprocessfreehandle)

// No comma stands between the list and the end marker, so the row macro has to bring its own after
// each entry.
const EXPORT_TABLE_ROW s_exports[] = {PROCESS_C_FUNCTIONS(EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_appExports[] = {PROCESS_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};

} // namespace

// Runs the common step of a hook first and then always the Linux hook, even when the first step
// failed. The earlier error wins: if loading the allow list gives ERR_NOMEMORY and the Linux hook
// ERR_OK, the caller sees ERR_NOMEMORY.
static RTS_RESULT SysProcessHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    RTS_RESULT r = ERR_OK;
    switch (ulHook) {
    case CH_INIT:
        SysProcessApplyBasePriority();
        break;
    case CH_INIT2:
        r = SysProcessAllowListLoad();
        break;
    case CH_EXIT2:
        SysProcessAllowListFree();
        break;
    default:
        break;
    }
    RTS_RESULT rOs = SysProcessOSHookFunction(ulHook, ulParam1, ulParam2);
    return r != ERR_OK ? r : rOs;
}

COMPONENT_FRAME(SysProcess, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = SysProcessHook);
