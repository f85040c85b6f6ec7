// Component frame of CmpBinTagUtil: entry, export tables and the hook function (the work buffer of
// buffered-file writers is set up at CH_INIT and released at CH_EXIT).
#include "CmpBinTagUtil.h"
#include "BTagInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"BTAG_WRITER_MAX_OPEN", BTAG_WRITER_MAX_OPEN,
     "a tag opened deeper is refused with ERR_BTAG_TOO_DEEP"},
    {"BTAG_MAX_MIN_SIZE_FIELD_WIDTH", BTAG_MAX_MIN_SIZE_FIELD_WIDTH,
     "a wider minimum size field is refused with ERR_PARAMETER"},
    {"BTAG_WORK_BUFFER_SIZE", BTAG_WORK_BUFFER_SIZE,
     "the shared work buffer of buffered-file writers starts this large and grows as needed; a second such writer "
     "while one holds it is refused with ERR_NOMEMORY"},
};




// Rows are grouped writer first, then header helper, then reader, and the end row closes the list.
// BTagWriterStartTag, BTagWriterEndTag and BTagWriteSingleTag are inline in the header, yet they
// are listed like the others. BTagWriterFlushSizes, BTagReaderGetStringCopy, BTagReaderWalkFirst
// and BTagReaderWalkNext are declared in the header but have no row here.
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(BTagWriterInit),
    EXPORT_ROW(BTagWriterInit2),
    EXPORT_ROW(BTagWriterFileInit),
    EXPORT_ROW(BTagWriterFileInit2),
    EXPORT_ROW(BTagWriterFileStreamInit),
    EXPORT_ROW(BTagWriterFileStreamInit2),
    EXPORT_ROW(BTagWriterStartService),
    EXPORT_ROW(BTagWriterFinishService),
    EXPORT_ROW(BTagWriterStartTag),
    EXPORT_ROW(BTagWriterAppendBlob),
    EXPORT_ROW(BTagWriterAppendString),
    EXPORT_ROW(BTagWriterAppendWString),
    EXPORT_ROW(BTagWriterAppendGUID),
    EXPORT_ROW(BTagWriterAppendRaw),
    EXPORT_ROW(BTagWriterAppendFillBytes),
    EXPORT_ROW(BTagWriterAppendDummyBytes),
    EXPORT_ROW(BTagWriterEndTag),
    EXPORT_ROW(BTagWriterSwitchBuffer),
    EXPORT_ROW(BTagWriterCreateSavepoint),
    EXPORT_ROW(BTagWriterRestoreSavepoint),
    EXPORT_ROW(BTagWriterGetAvailableBuffer),
    EXPORT_ROW(BTagWriterFinish),
    EXPORT_ROW(BTagWriteSingleTag),
    EXPORT_ROW(BTagWriteSingleTag2),
    EXPORT_ROW(BTagSwapHeader),
    EXPORT_ROW(BTagReaderInit),
    EXPORT_ROW(BTagReaderFileInit),
    EXPORT_ROW(BTagReaderPeekNext),
    EXPORT_ROW(BTagReaderMoveNext),
    EXPORT_ROW(BTagReaderSkipContent),
    EXPORT_ROW(BTagReaderGetTagId),
    EXPORT_ROW(BTagReaderGetTagLen),
    EXPORT_ROW(BTagReaderIsDataTag),
    EXPORT_ROW(BTagReaderGetComplexContent),
    EXPORT_ROW(BTagReaderGetContent),
    EXPORT_ROW(BTagReaderCheckSizeAlignment),
    EXPORT_ROW(BTagReaderGetContent2),
    EXPORT_ROW(BTagReaderGetString),
    EXPORT_ROW(BTagReaderCreateSavepoint),
    EXPORT_ROW(BTagReaderRestoreSavepoint),
    EXPORT_ROW(BTagReaderGetFirstTag),
    EXPORT_ROW(BTagReaderGetNextTag),
    EXPORT_TABLE_END,
};
// The extra 1 is the end row. Adding or dropping a row stops the build until the number and the
// message are changed with it; replacing one row by another keeps the count and goes unnoticed.
static_assert(sizeof(s_exports) / sizeof(s_exports[0]) == 42 + 1, "the component exports 42 functions");

/* No functions for controller application code. */
static const EXPORT_TABLE_ROW s_appExports[] = {
    EXPORT_TABLE_END,
};

// Both parameters are ignored, and the result is ERR_OK for every hook, handled or not.
static RTS_RESULT CmpBinTagUtilHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    (void)ulParam1;
    (void)ulParam2;
    switch (ulHook) {
    case CH_INIT:
        BTagWorkBufferInit();
        break;
    case CH_EXIT:
        // Buffered-file writers share this one buffer, so they must be finished before this hook
        // runs.
        BTagWorkBufferExit();
        break;
    // Other hooks need no work here: writer and reader records belong to their callers.
    default:
        break;
    }
    return ERR_OK;
}

// C++ requires designated initialisers in the order in which the members are declared, so a new
// entry must go in at its place; members not named get their defaults.
COMPONENT_FRAME(CmpBinTagUtil, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = CmpBinTagUtilHook);
