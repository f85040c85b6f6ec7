// Component frame of SysSem: entry, export tables and the hook dispatch to the Linux part.
#include "SysSem.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysSemCreate),
    EXPORT_ROW(SysSemDelete),
    EXPORT_ROW(SysSemEnter),
    EXPORT_ROW(SysSemTry),
    EXPORT_ROW(SysSemLeave),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(syssemcreate),
    APP_EXPORT_ROW(syssemdelete),
    APP_EXPORT_ROW(syssementer),
    APP_EXPORT_ROW(syssemtry),
    APP_EXPORT_ROW(syssemleave),
    EXPORT_TABLE_END,
};

COMPONENT_FRAME(SysSem, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = SysSemOSHookFunction);
