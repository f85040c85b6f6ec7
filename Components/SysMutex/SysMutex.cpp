// Component frame of SysMutex: entry, export tables and the hook dispatch to the Linux part.
#include "SysMutex.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysMutexCreate),
    EXPORT_ROW(SysMutexDelete),
    EXPORT_ROW(SysMutexEnter),
    EXPORT_ROW(SysMutexTryEnter),
    EXPORT_ROW(SysMutexLeave),
    EXPORT_TABLE_END,
};

COMPONENT_FRAME(SysMutex, .pExports = s_exports, .pfHook = SysMutexOSHookFunction);
