// Component frame of SysEvent: entry, export tables and the hook dispatch to the Linux part.
#include "SysEvent.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysEventCreate),
    EXPORT_ROW(SysEventDelete),
    EXPORT_ROW(SysEventSet),
    EXPORT_ROW(SysEventWait),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(syseventcreate),
    APP_EXPORT_ROW(syseventdelete),
    APP_EXPORT_ROW(syseventset),
    APP_EXPORT_ROW(syseventwait),
    EXPORT_TABLE_END,
};

COMPONENT_FRAME(SysEvent, .ulVersion = SYSEVENT_VERSION, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = SysEventOSHookFunction);
