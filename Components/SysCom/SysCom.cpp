// Component frame of SysCom: entry, export tables and the hook dispatch to the Linux part.
#include "SysCom.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SYS_COM_DEVICE_PATH_SIZE", SYS_COM_DEVICE_PATH_SIZE,
     "a port whose configured device file, or prefix and number, does not fit is not opened (ERR_PARAMETER), with "
     "one log line"},
};

namespace {

// The frame below receives the address of this record through .pCm, so it needs static storage and
// must not become a local.
COMPONENT_INIT_RECORD s_cm;

// A function is exported only when its name stands in one of these two lists, so a new one needs
// its entry here as well as its declaration in the header.
#define COM_C_FUNCTIONS(X)                                                                                             \
    X(SysComOpen) X(SysComOpen2) X(SysComSetSettings) X(SysComGetSettings) X(SysComRead) X(SysComWrite)             \
    X(SysComPurge) X(SysComClose) X(SysComSetTimeout)
#define COM_APP_FUNCTIONS(X)                                                                                           \
    X(syscomopen) X(syscomopen2) X(syscomsetsettings) X(syscomgetsettings) X(syscomclose) X(syscomread)             \
    X(syscomwrite) X(syscompurge) X(syscomsettimeout)

// The rows are pasted one after another with no comma between them, so the row macro has to bring
// its own separator. EXPORT_TABLE_END stays last because the table carries no count.
const EXPORT_TABLE_ROW s_exports[] = {COM_C_FUNCTIONS(EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_appExports[] = {COM_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};

} // namespace

// C callers and application code get separate tables. The hook function lives in the Linux part,
// so this file stays free of system calls.
COMPONENT_FRAME(SysCom, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = SysComOSHookFunction);

/* ---- functions for controller application code ---- */

extern "C" {

// Each wrapper unpacks the parameter struct, calls the C function and stores its return value in
// the field that bears the function's name. p itself is not checked and must be valid.
void syscomopen(syscomopen_struct *p) { p->SysComOpen = SysComOpen(p->sPort, p->pResult); }
void syscomopen2(syscomopen2_struct *p) { p->SysComOpen2 = SysComOpen2(p->pSettings, p->pOptions, p->pResult); }
void syscomsetsettings(syscomsetsettings_struct *p)
{
    p->SysComSetSettings = SysComSetSettings(p->hCom, p->pSettings, p->pOptions);
}
void syscomgetsettings(syscomgetsettings_struct *p)
{
    p->SysComGetSettings = SysComGetSettings(p->hCom, p->pSettings, p->pOptions);
}
void syscomclose(syscomclose_struct *p) { p->SysComClose = SysComClose(p->hCom); }
void syscomread(syscomread_struct *p)
{
    // Two results come back: the byte count in the struct and the status through p->pResult.
    p->SysComRead = SysComRead(p->hCom, p->pbyBuffer, p->ulSize, p->ulTimeout, p->pResult);
}
void syscomwrite(syscomwrite_struct *p)
{
    p->SysComWrite = SysComWrite(p->hCom, p->pbyBuffer, p->ulSize, p->ulTimeout, p->pResult);
}
void syscompurge(syscompurge_struct *p) { p->SysComPurge = SysComPurge(p->hCom); }
void syscomsettimeout(syscomsettimeout_struct *p) { p->SysComSetTimeout = SysComSetTimeout(p->hCom, p->ulTimeout); }

} // extern "C"
