// Component frame of SysTarget: entry, export tables, the import of its own overloadable functions
// and the hook dispatch.
#include "SysTargetInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SYSTARGET_NODENAME_MAX", SYSTARGET_NODENAME_MAX,
     "a longer node name is refused by SysTargetSetNodeName with ERR_OUT_OF_LIMITS"},
};

namespace {

// Handed to the frame as .pCm below. Being static it starts out zeroed, which is how
// SysTargetImports recognises that no manager has filled it.
COMPONENT_INIT_RECORD s_cm;

#define TARGET_C_FUNCTIONS(X)                                                                                          \
    X(SysTargetGetNodeName) X(SysTargetGetConfiguredNodeName) X(SysTargetSetNodeName) X(SysTargetGetType)            \
    X(SysTargetGetId) X(SysTargetGetVersion) X(SysTargetGetDeviceName) X(SysTargetGetVendorName)                      \
    X(SysTargetGetOperatingSystemId) X(SysTargetGetProcessorId) X(SysTargetGetDeviceMask) X(SysTargetGetSerialNumber) \
    X(SysTargetCheckIdent) X(SysTargetGetAPI)
#define TARGET_APP_FUNCTIONS(X)                                                                                        \
    X(systargetgetnodename) X(systargetgetnodename2) X(systargetgetdevicename) X(systargetgetdevicename2)             \
    X(systargetgetvendorname) X(systargetgetvendorname2) X(systargetgettype) X(systargetgettype2) X(systargetgetid)  \
    X(systargetgetid2) X(systargetgetversion) X(systargetgetversion2) X(systargetgetprocessorid)                      \
    X(systargetgetoperatingsystemid) X(systargetgetserialnumber)

// Each table is generated from its name list and closed by an end row. A function added to a list
// is exported without further edits here.
const EXPORT_TABLE_ROW s_exports[] = {TARGET_C_FUNCTIONS(EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_appExports[] = {TARGET_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};

} // namespace

// Replaces the identity functions' pointers with what the manager returns for their names, so that
// another implementation can take the place of the one in this component.
static RTS_RESULT SysTargetImports(void)
{
    if (s_cm.pfCMGetAPI2 == nullptr)
        return ERR_OK; /* not driven by the manager: the own functions serve */
    struct {
        const char *name;
        void **pp;
    } rows[] = {{"SysTargetSetNodeName", (void **)&g_pfSysTargetSetNodeName},
                {"SysTargetGetVersion", (void **)&g_pfSysTargetGetVersion},
                {"SysTargetGetId", (void **)&g_pfSysTargetGetId},
                {"SysTargetGetType", (void **)&g_pfSysTargetGetType},
                {"SysTargetGetConfiguredNodeName", (void **)&g_pfSysTargetGetConfiguredNodeName}};
    for (auto &row : rows) {
        void *pf = nullptr;
        // Looked up into a local first: the global pointer keeps its working default unless the
        // look-up succeeds. Rows handled before a failure stay replaced.
        RTS_RESULT r = s_cm.pfCMGetAPI2(row.name, &pf, 0, 0, 0);
        // A look-up that reports success but yields null counts as ERR_FAILED; otherwise a null
        // pointer would be stored and called later.
        if (r != ERR_OK || pf == nullptr)
            return r != ERR_OK ? r : ERR_FAILED;
        *row.pp = pf;
    }
    return ERR_OK;
}

// The exit hooks undo the init hooks in reverse: CH_EXIT3 drops the listener registered at
// CH_INIT3, and CH_EXIT2 then deletes the events created at CH_INIT2.
static RTS_RESULT SysTargetHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT2:
        SysTargetInit2();
        break;
    case CH_INIT3:
        SysTargetInit3();
        break;
    case CH_EXIT3:
        SysTargetExit3();
        break;
    case CH_EXIT2:
        SysTargetExit2();
        break;
    default:
        break;
    }
    // Hooks pass on to the platform function after the component's own step, and its result is
    // what the frame receives.
    return SysTargetOSHookFunction(ulHook, ulParam1, ulParam2);
}

COMPONENT_FRAME(SysTarget, .pCm = &s_cm, .ulVersion = SYSTARGET_VERSION, .pAppExports = s_appExports,
                .pExports = s_exports, .pfImports = SysTargetImports, .pfHook = SysTargetHook);
