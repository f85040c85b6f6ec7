// Component frame of CmpObjectMgr: entry, export tables and the hook function (the dictionary pool
// lives from CH_INIT to CH_EXIT).
#include "CmpObjectMgr.h"
#include "ObjectDictionary.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"OBJMAN_POOL_BLOCKS", OBJMAN_POOL_BLOCKS,
     "the dictionary pool grows by this many blocks; when it cannot, a new dictionary gets an invalid handle"},
};

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(ObjManDictionaryOpen),
    EXPORT_ROW(ObjManDictionaryClose),
    EXPORT_ROW(ObjManDictionaryAddObject),
    EXPORT_ROW(ObjManDictionaryRemoveObject),
    EXPORT_ROW(ObjManDictionaryRemoveKey),
    EXPORT_ROW(ObjManDictionaryClear),
    EXPORT_ROW(ObjManDictionaryGetSize),
    EXPORT_ROW(ObjManDictionaryGetKey),
    EXPORT_ROW(ObjManDictionaryGetObject),
    EXPORT_TABLE_END,
};

/* No functions for controller application code. */
static const EXPORT_TABLE_ROW s_appExports[] = {
    EXPORT_TABLE_END,
};

static RTS_RESULT CmpObjectMgrHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    (void)ulParam1;
    (void)ulParam2;
    switch (ulHook) {
    case CH_INIT:
        return ObjManInit();
    case CH_EXIT:
        return ObjManExit();
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpObjectMgr, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpObjectMgrHook);
