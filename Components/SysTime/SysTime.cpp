// Component frame of SysTime: entry, export tables and the hook dispatch to the Linux part.
#include "SysTime.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysTimeGetMs),
    EXPORT_ROW(SysTimeGetUs),
    EXPORT_ROW(SysTimeGetNs),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(systimegetms),
    APP_EXPORT_ROW(systimegetus),
    APP_EXPORT_ROW(systimegetns),
    EXPORT_TABLE_END,
};

COMPONENT_FRAME(SysTime, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = SysTimeOSHookFunction);
