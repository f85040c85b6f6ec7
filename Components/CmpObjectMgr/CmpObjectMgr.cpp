// Component frame of CmpObjectMgr: entry, export tables and the hook function (the dictionary pool
// lives from CH_INIT to CH_EXIT).
#include "CmpObjectMgr.h"
#include "ObjectDictionary.h"
#include "ComponentIds.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

extern "C" RTS_RESULT CmpObjectMgr__ExportFunctions(void);
extern "C" RTS_RESULT CmpObjectMgr__ImportFunctions(void);
extern "C" RTS_UI32 CmpObjectMgr__GetVersion(void);
extern "C" RTS_RESULT CmpObjectMgr__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

static const EXPORT_TABLE_ROW s_exports[] = {
    {(void *)ObjManDictionaryOpen, "ObjManDictionaryOpen", 0, 0},
    {(void *)ObjManDictionaryClose, "ObjManDictionaryClose", 0, 0},
    {(void *)ObjManDictionaryAddObject, "ObjManDictionaryAddObject", 0, 0},
    {(void *)ObjManDictionaryRemoveObject, "ObjManDictionaryRemoveObject", 0, 0},
    {(void *)ObjManDictionaryRemoveKey, "ObjManDictionaryRemoveKey", 0, 0},
    {(void *)ObjManDictionaryClear, "ObjManDictionaryClear", 0, 0},
    {(void *)ObjManDictionaryGetSize, "ObjManDictionaryGetSize", 0, 0},
    {(void *)ObjManDictionaryGetKey, "ObjManDictionaryGetKey", 0, 0},
    {(void *)ObjManDictionaryGetObject, "ObjManDictionaryGetObject", 0, 0},
    {nullptr, nullptr, 0, 0},
};

/* No functions for controller application code. */
static const EXPORT_TABLE_ROW s_appExports[] = {
    {nullptr, nullptr, 0, 0},
};

extern "C" RTS_RESULT CmpObjectMgr__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_CmpObjectMgr;
    p->pfExportFunctions = CmpObjectMgr__ExportFunctions;
    p->pfImportFunctions = CmpObjectMgr__ImportFunctions;
    p->pfGetVersion = CmpObjectMgr__GetVersion;
    p->pfHookFunction = CmpObjectMgr__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT CmpObjectMgr__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_CmpObjectMgr);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_CmpObjectMgr);
}

extern "C" RTS_RESULT CmpObjectMgr__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 CmpObjectMgr__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_RESULT CmpObjectMgr__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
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
