// Component frame of CmpObjectMgr: entry, export tables and the hook function (the dictionary pool
// lives from CH_INIT to CH_EXIT).
#include "CmpObjectMgr.h"
#include "ObjectDictionary.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

extern "C" RTS_RESULT CmpObjectMgr__ExportFunctions(void);
extern "C" RTS_RESULT CmpObjectMgr__ImportFunctions(void);
extern "C" RTS_UI32 CmpObjectMgr__GetVersion(void);
extern "C" RTS_RESULT CmpObjectMgr__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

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

extern "C" RTS_RESULT CmpObjectMgr__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION(CmpObjectMgr), &s_cm);
}

extern "C" RTS_RESULT CmpObjectMgr__ExportFunctions(void)
{
    return CmpRegisterExportTables(s_cm, s_appExports, s_exports, CMPID_CmpObjectMgr);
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
