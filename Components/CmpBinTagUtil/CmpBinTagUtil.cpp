// Component frame of CmpBinTagUtil: entry, export tables and the hook function (the work buffer of
// buffered-file writers is set up at CH_INIT and released at CH_EXIT).
#include "CmpBinTagUtil.h"
#include "BTagInternal.h"
#include "ComponentIds.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

extern "C" RTS_RESULT CmpBinTagUtil__ExportFunctions(void);
extern "C" RTS_RESULT CmpBinTagUtil__ImportFunctions(void);
extern "C" RTS_UI32 CmpBinTagUtil__GetVersion(void);
extern "C" RTS_HANDLE CmpBinTagUtil__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
extern "C" RTS_RESULT CmpBinTagUtil__DeleteInstance(RTS_HANDLE hInstance);
extern "C" RTS_RESULT CmpBinTagUtil__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

#define BTAG_EXPORT(f) {(void *)(f), #f, 0, 0}

static const EXPORT_TABLE_ROW s_exports[] = {
    BTAG_EXPORT(BTagWriterInit),
    BTAG_EXPORT(BTagWriterInit2),
    BTAG_EXPORT(BTagWriterFileInit),
    BTAG_EXPORT(BTagWriterFileInit2),
    BTAG_EXPORT(BTagWriterFileStreamInit),
    BTAG_EXPORT(BTagWriterFileStreamInit2),
    BTAG_EXPORT(BTagWriterStartService),
    BTAG_EXPORT(BTagWriterFinishService),
    BTAG_EXPORT(BTagWriterStartTag),
    BTAG_EXPORT(BTagWriterAppendBlob),
    BTAG_EXPORT(BTagWriterAppendString),
    BTAG_EXPORT(BTagWriterAppendWString),
    BTAG_EXPORT(BTagWriterAppendGUID),
    BTAG_EXPORT(BTagWriterAppendRaw),
    BTAG_EXPORT(BTagWriterAppendFillBytes),
    BTAG_EXPORT(BTagWriterAppendDummyBytes),
    BTAG_EXPORT(BTagWriterEndTag),
    BTAG_EXPORT(BTagWriterSwitchBuffer),
    BTAG_EXPORT(BTagWriterCreateSavepoint),
    BTAG_EXPORT(BTagWriterRestoreSavepoint),
    BTAG_EXPORT(BTagWriterGetAvailableBuffer),
    BTAG_EXPORT(BTagWriterFinish),
    BTAG_EXPORT(BTagWriteSingleTag),
    BTAG_EXPORT(BTagWriteSingleTag2),
    BTAG_EXPORT(BTagSwapHeader),
    BTAG_EXPORT(BTagReaderInit),
    BTAG_EXPORT(BTagReaderFileInit),
    BTAG_EXPORT(BTagReaderPeekNext),
    BTAG_EXPORT(BTagReaderMoveNext),
    BTAG_EXPORT(BTagReaderSkipContent),
    BTAG_EXPORT(BTagReaderGetTagId),
    BTAG_EXPORT(BTagReaderGetTagLen),
    BTAG_EXPORT(BTagReaderIsDataTag),
    BTAG_EXPORT(BTagReaderGetComplexContent),
    BTAG_EXPORT(BTagReaderGetContent),
    BTAG_EXPORT(BTagReaderCheckSizeAlignment),
    BTAG_EXPORT(BTagReaderGetContent2),
    BTAG_EXPORT(BTagReaderGetString),
    BTAG_EXPORT(BTagReaderCreateSavepoint),
    BTAG_EXPORT(BTagReaderRestoreSavepoint),
    BTAG_EXPORT(BTagReaderGetFirstTag),
    BTAG_EXPORT(BTagReaderGetNextTag),
    {nullptr, nullptr, 0, 0},
};
static_assert(sizeof(s_exports) / sizeof(s_exports[0]) == 42 + 1, "the component exports 42 functions");

/* No functions for controller application code. */
static const EXPORT_TABLE_ROW s_appExports[] = {
    {nullptr, nullptr, 0, 0},
};

extern "C" RTS_RESULT CmpBinTagUtil__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_CmpBinTagUtil;
    p->pfExportFunctions = CmpBinTagUtil__ExportFunctions;
    p->pfImportFunctions = CmpBinTagUtil__ImportFunctions;
    p->pfGetVersion = CmpBinTagUtil__GetVersion;
    p->pfCreateInstance = CmpBinTagUtil__CreateInstance;
    p->pfDeleteInstance = CmpBinTagUtil__DeleteInstance;
    p->pfHookFunction = CmpBinTagUtil__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT CmpBinTagUtil__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_CmpBinTagUtil);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_CmpBinTagUtil);
}

extern "C" RTS_RESULT CmpBinTagUtil__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 CmpBinTagUtil__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_HANDLE CmpBinTagUtil__CreateInstance(CLASSID cid, RTS_RESULT *pResult)
{
    (void)cid;
    if (pResult != nullptr)
        *pResult = ERR_NOTIMPLEMENTED;
    return nullptr;
}

extern "C" RTS_RESULT CmpBinTagUtil__DeleteInstance(RTS_HANDLE hInstance)
{
    (void)hInstance;
    return ERR_NOTIMPLEMENTED;
}

extern "C" RTS_RESULT CmpBinTagUtil__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    (void)ulParam1;
    (void)ulParam2;
    switch (ulHook) {
    case CH_INIT:
        BTagWorkBufferInit();
        break;
    case CH_EXIT:
        BTagWorkBufferExit();
        break;
    default:
        break;
    }
    return ERR_OK;
}
