// Component frame of SysSemProcess: entry, export tables and the hook dispatch to the Linux part.
#include "SysSemProcess.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysSemProcessCreate),
    EXPORT_ROW(SysSemProcessDelete),
    EXPORT_ROW(SysSemProcessEnter),
    EXPORT_ROW(SysSemProcessLeave),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(syssemprocesscreate),
    APP_EXPORT_ROW(syssemprocessdelete),
    APP_EXPORT_ROW(syssemprocessenter),
    APP_EXPORT_ROW(syssemprocessleave),
    EXPORT_TABLE_END,
};

COMPONENT_FRAME(SysSemProcess, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = SysSemProcessOSHookFunction);
