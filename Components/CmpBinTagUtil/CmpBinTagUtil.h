// Interface of CmpBinTagUtil: the binary tag writer (memory, file and buffered file), the tag reader
// (memory and file) and the service header helpers. Writer and reader records belong to the caller.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "wire/ServiceHeader.h"
#include "wire/BinTagFormat.h"

/* Writer modes */
#define BTAG_MODE_MEMORY 1u
#define BTAG_MODE_FILE 2u
#define BTAG_MODE_BUFFERED_FILE 3u

/* Reader modes */
#define BTAG_READER_MODE_MEMORY 1u
#define BTAG_READER_MODE_FILE 2u

/* Reader states of BTagReaderPeekNext and BTagReaderMoveNext */
#define BTAG_STATE_TAG 0           /* a tag follows (peek) or was entered (move) */
#define BTAG_STATE_END_OF_TAG 1    /* the innermost entered tag is exhausted (move: it was left) */
#define BTAG_STATE_END_OF_BODY 2   /* the top level is exhausted */
#define BTAG_STATE_INSIDE_DATA (-1) /* inside an unfinished data tag, or entering failed */

/* Size of the process-wide work buffer of buffered-file writers before it grows. */
#define BTAG_WORK_BUFFER_SIZE 100000u
/* A grown work buffer has this much room beyond what was needed. */
#define BTAG_WORK_BUFFER_GROWTH 65536u

/* Parent id reported by the two-level walk for a data tag at the top level. */
#define BTAG_NO_PARENT 0xFFFFFFFFu

/* Options of the two-level walk. The strict walk (BTagReaderGetFirstTag, BTagReaderGetNextTag) takes
   a complex tag that holds no data tag to deliver, and a complex tag inside a complex tag, as a body
   of the wrong shape (result 1). */
#define BTAG_WALK_STRICT 0u
#define BTAG_WALK_SKIP_EMPTY_COMPLEX 0x1u  /* a complex tag without a data tag is left; the walk goes on behind it */
#define BTAG_WALK_SKIP_NESTED_COMPLEX 0x2u /* a complex tag inside a complex tag is passed over, its content unread */

#ifdef __cplusplus
extern "C" {
#endif

/* Called after a buffered-file writer wrote a service or its body to the file. */
typedef void (*PFBTAGWRITERFLUSH)(RTS_UI8 *pBuffer, RTS_UI32 ulSize, RTS_UINTPTR ulParam);

typedef struct tagBTAG_WRITER_ENTRY {
    RTS_UI32 ulTagId;
    RTS_UI32 ulSizeFieldPos;  /* body position of the tag's size field */
    RTS_UI32 ulContentLen;    /* content bytes: an open tag's length follows from the position and is
                                 recorded here by BTagWriterFlushSizes and savepoints; final once ended */
    RTS_UI8 bySizeFieldWidth; /* bytes of the size field */
    RTS_UI8 bDataTag;
    /* Kept by the writer for its quick room check: the smallest size-field width of this open tag and
       the tags around it (never above the true one; 0 sends the writer to its full check). */
    RTS_UI8 byMinWidth;
    RTS_UI8 byReserved;
} BTAG_WRITER_ENTRY;

typedef struct tagBTAG_WRITER {
    RTS_UI8 *pBody;     /* body start; none for a file writer */
    RTS_HANDLE hFile;   /* RTS_INVALID_HANDLE for a memory writer */
    RTS_UI32 ulCapacity;
    RTS_UI32 ulPosition;
    BTAG_WRITER_ENTRY entries[BTAG_MAX_LEVELS];
    RTS_I32 iDepth;     /* innermost open tag; -1 when none */
    RTS_UI32 ulMode;
    RTS_UI32 ulFileStart;
    RTS_UI32 bSwap;
    RTS_UI32 bError;
    PFBTAGWRITERFLUSH pfFlush;
    RTS_UINTPTR ulFlushParam;
} BTAG_WRITER;

typedef struct tagBTAG_WRITER_SAVEPOINT {
    RTS_UI32 ulPosition;
    BTAG_WRITER_ENTRY entries[BTAG_MAX_LEVELS];
    RTS_I32 iDepth;
    RTS_UI32 bError;
} BTAG_WRITER_SAVEPOINT;

typedef struct tagBTAG_READER_ENTRY {
    RTS_UI32 ulTagId;
    RTS_UI32 ulContentLen;
    RTS_UI32 ulContentStart;
} BTAG_READER_ENTRY;

typedef struct tagBTAG_READER {
    RTS_UI8 *pData;     /* the body (memory), or the free part of the work buffer (file) */
    RTS_UI32 ulLimit;   /* body size (memory), or free size of the work buffer (file) */
    RTS_HANDLE hFile;   /* RTS_INVALID_HANDLE for a memory reader */
    RTS_UI32 ulPosition;
    BTAG_READER_ENTRY entries[BTAG_MAX_LEVELS];
    RTS_I32 iDepth;     /* innermost entered tag; -1 at the top level */
    RTS_UI32 ulMode;
    RTS_UI32 ulFileBase;
} BTAG_READER;

typedef struct tagBTAG_READER_SAVEPOINT {
    RTS_UI32 ulPosition;
    BTAG_READER_ENTRY entries[BTAG_MAX_LEVELS];
    RTS_I32 iDepth;
} BTAG_READER_SAVEPOINT;

COMPONENT_FRAME_DECLARE(CmpBinTagUtil)

/* Writer */
RTS_RESULT BTagWriterInit(BTAG_WRITER *pWriter, RTS_UI8 *pBuffer, RTS_UI32 ulBufferSize);
RTS_RESULT BTagWriterInit2(BTAG_WRITER *pWriter, RTS_UI8 *pBuffer, RTS_UI32 ulBufferSize, RTS_UI32 bSwap);
RTS_RESULT BTagWriterFileInit(BTAG_WRITER *pWriter, RTS_HANDLE hFile);
RTS_RESULT BTagWriterFileInit2(BTAG_WRITER *pWriter, const char *pszFileName);
RTS_RESULT BTagWriterFileStreamInit(BTAG_WRITER *pWriter, RTS_HANDLE hFile);
RTS_RESULT BTagWriterFileStreamInit2(BTAG_WRITER *pWriter, RTS_HANDLE hFile, PFBTAGWRITERFLUSH pfFlush, RTS_UINTPTR ulParam);
RTS_RESULT BTagWriterStartService(BTAG_WRITER *pWriter, RTS_UI32 ulSessionId, RTS_UI16 usProtocolId, RTS_UI32 ulServiceGroup, RTS_UI16 usServiceId);
RTS_RESULT BTagWriterFinishService(BTAG_WRITER *pWriter, RTS_UI8 **ppHeader, RTS_UI32 *pulTotalSize);
RTS_RESULT BTagWriterStartTag(BTAG_WRITER *pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 ulMinSizeFieldWidth);
RTS_RESULT BTagWriterAppendBlob(BTAG_WRITER *pWriter, const void *pData, RTS_UI32 ulSize);
RTS_RESULT BTagWriterAppendString(BTAG_WRITER *pWriter, const char *pszText);
RTS_RESULT BTagWriterAppendWString(BTAG_WRITER *pWriter, const RTS_WCHAR *pwszText);
RTS_RESULT BTagWriterAppendGUID(BTAG_WRITER *pWriter, const RTS_GUID *pGuid);
RTS_RESULT BTagWriterAppendRaw(BTAG_WRITER *pWriter, RTS_UI8 **ppData, RTS_UI32 ulSize);
RTS_RESULT BTagWriterAppendFillBytes(BTAG_WRITER *pWriter, RTS_UI8 byFill, RTS_UI32 ulAlignment);
RTS_RESULT BTagWriterAppendDummyBytes(BTAG_WRITER *pWriter, RTS_UI8 byValue, RTS_UI32 ulCount);
RTS_RESULT BTagWriterEndTag(BTAG_WRITER *pWriter, RTS_UI32 ulTagId);
RTS_RESULT BTagWriterSwitchBuffer(BTAG_WRITER *pWriter, RTS_UI8 *pNewBody, RTS_UI32 ulNewSize, RTS_UI8 **ppOldBody);
RTS_RESULT BTagWriterCreateSavepoint(BTAG_WRITER *pWriter, BTAG_WRITER_SAVEPOINT *pSavepoint);
RTS_RESULT BTagWriterRestoreSavepoint(BTAG_WRITER *pWriter, const BTAG_WRITER_SAVEPOINT *pSavepoint);
RTS_UI32 BTagWriterGetAvailableBuffer(BTAG_WRITER *pWriter);
/* The writer writes a tag's size field once, when the tag ends. Whoever reads the body while tags are
   still open calls this first: it writes every open tag's size field with its current length (the
   bytes are then those of a writer that kept every field current) and records that length in the
   tag's entry. */
RTS_RESULT BTagWriterFlushSizes(BTAG_WRITER *pWriter);
RTS_RESULT BTagWriterFinish(BTAG_WRITER *pWriter, RTS_UI8 **ppBody, RTS_UI32 *pulBodySize);
RTS_RESULT BTagWriteSingleTag(BTAG_WRITER *pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bFill, const void *pData, RTS_UI32 ulSize);
/* The size array ends with 0; the data array has one pointer per non-zero size. */
RTS_RESULT BTagWriteSingleTag2(BTAG_WRITER *pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, const void *const *ppData, const RTS_UI32 *pulSizes);

/* Service header: swaps its byte order in place when bSwap is set. */
RTS_RESULT BTagSwapHeader(SERVICE_HEADER *pHeader, RTS_UI32 bSwap);

/* Reader */
RTS_RESULT BTagReaderInit(BTAG_READER *pReader, RTS_UI8 *pBuffer, RTS_UI32 ulSize);
RTS_RESULT BTagReaderFileInit(BTAG_READER *pReader, RTS_UI8 *pWorkBuffer, RTS_UI32 ulSize, RTS_HANDLE hFile);
RTS_I32 BTagReaderPeekNext(BTAG_READER *pReader);
RTS_RESULT BTagReaderMoveNext(BTAG_READER *pReader, RTS_I32 *piState);
RTS_RESULT BTagReaderSkipContent(BTAG_READER *pReader);
RTS_RESULT BTagReaderGetTagId(BTAG_READER *pReader, RTS_UI32 *pulTagId);
RTS_RESULT BTagReaderGetTagLen(BTAG_READER *pReader, RTS_UI32 *pulLen);
RTS_RESULT BTagReaderIsDataTag(BTAG_READER *pReader, RTS_I32 *pbIsDataTag);
RTS_RESULT BTagReaderGetComplexContent(BTAG_READER *pReader, RTS_UI8 **ppContent, RTS_UI32 *pulSize);
RTS_RESULT BTagReaderGetContent(BTAG_READER *pReader, RTS_UI8 **ppContent, RTS_UI32 *pulSize);
RTS_RESULT BTagReaderCheckSizeAlignment(const void *pContent, RTS_UI32 ulSize, RTS_UI32 ulAlignment, RTS_UI32 ulMinSize);
RTS_RESULT BTagReaderGetContent2(BTAG_READER *pReader, RTS_UI8 **ppContent, RTS_UI32 *pulSize, RTS_UI32 ulAlignment, RTS_UI32 ulMinSize);
/* The data tag's content as a string. The size counts the text with its terminator when one is
   found. Without the force flag a content that holds no NUL is handed out as it is (pointer and
   size set) but the result is 2, so that it is never taken for a C string by mistake. */
RTS_RESULT BTagReaderGetString(BTAG_READER *pReader, char **ppszText, RTS_UI32 *pulSize, RTS_I32 bForceTermination);
/* A terminated copy of the data tag's text (up to its first NUL) in the caller's buffer; the body is
   left untouched. 2 when the text and its terminator do not fit or an argument is missing. */
RTS_RESULT BTagReaderGetStringCopy(BTAG_READER *pReader, char *pszDest, RTS_UI32 ulDestSize);
RTS_RESULT BTagReaderCreateSavepoint(BTAG_READER *pReader, BTAG_READER_SAVEPOINT *pSavepoint);
RTS_RESULT BTagReaderRestoreSavepoint(BTAG_READER *pReader, const BTAG_READER_SAVEPOINT *pSavepoint);
RTS_UI8 *BTagReaderGetFirstTag(BTAG_READER *pReader, RTS_UI32 *pulParentTagId, RTS_UI32 *pulTagId, RTS_UI32 *pulSize, RTS_RESULT *pResult);
RTS_UI8 *BTagReaderGetNextTag(BTAG_READER *pReader, RTS_UI32 *pulParentTagId, RTS_UI32 *pulTagId, RTS_UI32 *pulSize, RTS_RESULT *pResult);
/* The two-level walk with BTAG_WALK_* options; the strict one is BTagReaderGetFirstTag/GetNextTag. */
RTS_UI8 *BTagReaderWalkFirst(BTAG_READER *pReader, RTS_UI32 ulOptions, RTS_UI32 *pulParentTagId, RTS_UI32 *pulTagId,
                             RTS_UI32 *pulSize, RTS_RESULT *pResult);
RTS_UI8 *BTagReaderWalkNext(BTAG_READER *pReader, RTS_UI32 ulOptions, RTS_UI32 *pulParentTagId, RTS_UI32 *pulTagId,
                            RTS_UI32 *pulSize, RTS_RESULT *pResult);

#ifdef __cplusplus
}
static_assert(sizeof(BTAG_WRITER_ENTRY) == 16);
static_assert(sizeof(BTAG_WRITER) == 224);
static_assert(offsetof(BTAG_WRITER, entries) == 24);
static_assert(offsetof(BTAG_WRITER, iDepth) == 184);
static_assert(offsetof(BTAG_WRITER, pfFlush) == 208);
static_assert(sizeof(BTAG_WRITER_SAVEPOINT) == 172);
static_assert(sizeof(BTAG_READER_ENTRY) == 12);
static_assert(sizeof(BTAG_READER) == 160);
static_assert(offsetof(BTAG_READER, hFile) == 16);
static_assert(offsetof(BTAG_READER, entries) == 28);
static_assert(offsetof(BTAG_READER, iDepth) == 148);
static_assert(sizeof(BTAG_READER_SAVEPOINT) == 128);
#endif

/* BTagWriteSingleTag in line (C++). */
#include "BTagWriterInline.h"
