// Component frame of SysSemCount: entry, export tables and the hook dispatch to the Linux part.
#include "SysSemCount.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysSemCountCreate),
    EXPORT_ROW(SysSemCountDelete),
    EXPORT_ROW(SysSemCountEnter),
    EXPORT_ROW(SysSemCountLeave),
    EXPORT_TABLE_END,
};

COMPONENT_FRAME(SysSemCount, .pExports = s_exports, .pfHook = SysSemCountOSHookFunction);
