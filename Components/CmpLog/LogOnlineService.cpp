// The logger's online service, service group 5: entries of one logger from a known position on,
// component names by id and logger names, each reply a body of binary tags. Also the access object
// "Device.Logger", the optional imports of the online parts and the user-notification reply.
#include "LogOnline.h"
#include "LogOnlineTags.h"
#include "LogInternal.h"
#include "ManagerCalls.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

#include <string.h>

// Control enters by two ways. The hook looks up the functions other components offer, keeps them
// in this one table, sets up the shell commands and the access object, registers the request
// handler, and takes these back on exit. The handler opens a reply, checks the view right, lets
// one service function fill it and finishes it through the server. Reading entries and listing
// loggers first collect the request tags and then write; component names are answered while the
// request is walked. A tag that does not fit is rolled back to a savepoint, so the reply keeps
// whole tags. Pointers stay null until the first import.
LogOnlineImports g_logOnline = {};

using namespace logsrv;

namespace {

/* Room kept behind a name written into the reserved rest of the reply. */
constexpr RTS_UI32 kNameReserve = 6;

// Looks the function up afresh on each call and overwrites pf, so a repeated import picks up a
// provider loaded since, and a failed lookup leaves null whatever pf held before. Users of the
// table test for null instead of handling an import error.
template <typename F>
void Import(const char *pszName, F &pf)
{
    void *p = nullptr;
    if (CMGetAPI2(pszName, &p, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK)
        p = nullptr;
    pf = reinterpret_cast<F>(p);
}

// The result code travels as 16 bits; higher bits of an RTS_RESULT are cut off.
RTS_RESULT WriteError(BTAG_WRITER *w, RTS_RESULT result)
{
    RTS_UI16 v = (RTS_UI16)result;
    return BTagWriteSingleTag(w, kTagError, BTAG_ALIGN_4_OFFSET_2, 1, &v, sizeof(v));
}

// Writes size raw bytes, not just one 32-bit value: WriteEntry passes 8 bytes for the index and 16
// for the four ids.
RTS_RESULT WriteU32Tag(BTAG_WRITER *w, RTS_UI32 tag, const void *p, RTS_UI32 size)
{
    return BTagWriteSingleTag(w, tag, BTAG_ALIGN_4, 1, p, size);
}

/* A text tag: the text with its terminator, then zero bytes up to the next 4-byte boundary. */
RTS_RESULT WriteTextTag(BTAG_WRITER *w, RTS_UI32 tag, const char *psz, RTS_UI32 alignment, RTS_UI32 minWidth)
{
    // Each step runs only if the one before succeeded. After a failure the tag may stay started
    // but not ended, so the caller must restore a savepoint taken before it.
    RTS_RESULT r = BTagWriterStartTag(w, tag, alignment, minWidth);
    if (r == ERR_OK)
        r = BTagWriterAppendString(w, psz);
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, tag);
    return r;
}

/* Walks the top-level data tags of a request body. fn(tagId, content, size). False when the body
   is malformed. */
template <typename Fn>
bool ForEachTopLevelTag(RTS_UI8 *pBody, RTS_UI32 ulSize, Fn fn)
{
    // fn also receives the reader, so it can fetch the content as a string. It runs while the walk
    // goes on: when false is returned, the tags before the malformed spot have already been handed
    // over. The callers here ignore the result and work with what they got.
    BTAG_READER reader;
    if (BTagReaderInit(&reader, pBody, ulSize) != ERR_OK)
        return false;
    for (;;) {
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(&reader, &state) != ERR_OK)
            return false;
        if (state == BTAG_STATE_END_OF_BODY)
            return true;
        if (state != BTAG_STATE_TAG)
            return false;
        RTS_UI32 id = 0;
        BTagReaderGetTagId(&reader, &id);
        RTS_UI8 *p = nullptr;
        RTS_UI32 n = 0;
        // Tags that are not data tags are stepped over without calling fn and without an error.
        if (BTAG_IS_DATA_TAG(id) && BTagReaderGetContent(&reader, &p, &n) == ERR_OK)
            fn(id, &reader, p, n);
        // Leaves the content behind so that the next move must land on the end of this same tag;
        // anything else means the nesting is broken.
        BTagReaderSkipContent(&reader);
        if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_STATE_END_OF_TAG)
            return false;
    }
}

// Content shorter than 4 bytes is refused and leaves the value untouched; longer content is
// accepted and only its first 4 bytes count. The copy avoids an unaligned read from the request.
bool ReadU32(const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *pValue)
{
    if (p == nullptr || n < sizeof(RTS_UI32))
        return false;
    memcpy(pValue, p, sizeof(RTS_UI32));
    return true;
}

bool ReadU64(const RTS_UI8 *p, RTS_UI32 n, RTS_UI64 *pValue)
{
    if (p == nullptr || n < sizeof(RTS_UI64))
        return false;
    memcpy(pValue, p, sizeof(RTS_UI64));
    return true;
}

bool IsReturnedClass(RTS_UI32 ulClass)
{
    // Only the low 16 bits are compared, and as a whole: flags above them do not matter, but a low
    // half that is not exactly one of these constants keeps the entry out of the reply.
    switch (ulClass & 0xFFFFu) {
    case LOG_INFO:
    case LOG_WARNING:
    case LOG_ERROR:
    case LOG_EXCEPTION:
    case LOG_DEBUG:
    case LOG_TIMEREL:
        return true;
    default:
        return false;
    }
}

// Nests index, timestamp, ids and text in one entry tag. On failure the entry is left half
// written, and ReadEntries rolls it back.
RTS_RESULT WriteEntry(BTAG_WRITER *w, RTS_UI32 tsKind, RTS_I64 iIndex, const LOG_ENTRY &e)
{
    RTS_RESULT r = BTagWriterStartTag(w, kTagEntry, BTAG_ALIGN_4, 0);
    RTS_UI64 index = (RTS_UI64)iIndex;
    if (r == ERR_OK)
        r = WriteU32Tag(w, kTagIndex, &index, sizeof(index));
    if (r == ERR_OK) {
        // Only the high-resolution clock is sent with 64 bits. The other kinds lose their upper
        // half: a microsecond stamp of 0x100000005 goes out as 5.
        RTS_UI32 low = (RTS_UI32)e.tTimestamp;
        switch (tsKind) {
        case LOG_OPT_TS_RTC:
            r = WriteU32Tag(w, kTagTsRtc, &low, sizeof(low));
            break;
        case LOG_OPT_TS_RTC_HIGHRES:
            r = WriteU32Tag(w, kTagTsRtcHighRes, &e.tTimestamp, sizeof(e.tTimestamp));
            break;
        case LOG_OPT_TS_MS:
            r = WriteU32Tag(w, kTagTsMs, &low, sizeof(low));
            break;
        case LOG_OPT_TS_US:
            r = WriteU32Tag(w, kTagTsUs, &low, sizeof(low));
            break;
        case LOG_OPT_TS_NS:
            r = WriteU32Tag(w, kTagTsNs, &low, sizeof(low));
            break;
        // A logger without a timestamp option gets entries with no timestamp tag at all.
        default:
            break;
        }
    }
    if (r == ERR_OK) {
        const RTS_UI32 ids[4] = {e.CmpId, e.iClassId, e.iErrorId, e.iInfoId};
        r = WriteU32Tag(w, kTagIds, ids, sizeof(ids));
    }
    if (r == ERR_OK) {
        // The extra byte ends the text even if the field is filled to its last character.
        char text[LOG_INFO_SIZE + 1];
        memcpy(text, e.szInfo, LOG_INFO_SIZE);
        text[LOG_INFO_SIZE] = 0;
        r = WriteTextTag(w, kTagText, text, BTAG_ALIGN_4_OFFSET_2, 0);
    }
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, kTagEntry);
    return r;
}

/* Service 1: entries of one logger. Returns false when the reply is finished without the user
   notification step. */
bool ReadEntries(BTAG_WRITER *w, RTS_UI8 *pBody, RTS_UI32 ulSize)
{
    char szName[LOG_MAX_NAME + 1] = {0};
    bool bName = false, bNameTooLong = false;
    bool bIndex = false, bTimestamp = false, bMax = false;
    RTS_UI32 ulIndex = 0, ulTimestamp = 0, ulMax = 0;
    // A repeated tag overrides the earlier one. A later index, timestamp or maximum that is too
    // short also clears its flag, so the value counts as not sent.
    ForEachTopLevelTag(pBody, ulSize, [&](RTS_UI32 id, BTAG_READER *pReader, RTS_UI8 *p, RTS_UI32 n) {
        switch (id) {
        case kReqLoggerName:
            bName = true;
            bNameTooLong = BTagReaderGetStringCopy(pReader, szName, sizeof(szName)) != ERR_OK;
            break;
        case kReqIndex:
            bIndex = ReadU32(p, n, &ulIndex);
            break;
        case kReqTimestamp:
            bTimestamp = ReadU32(p, n, &ulTimestamp);
            break;
        case kReqMaxEntries:
            bMax = ReadU32(p, n, &ulMax);
            break;
        default:
            break;
        }
    });

    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hLogger = RTS_INVALID_HANDLE;
    if (!bName)
        hLogger = LogOpen(nullptr, &r);
    else if (bNameTooLong)
        r = ERR_FAILED; /* no logger has a longer name */
    else
        hLogger = LogOpen(szName, &r);
    if (r != ERR_OK || !RtsHandleValid(hLogger)) {
        WriteError(w, r != ERR_OK ? r : ERR_FAILED);
        // Makes the next test fail as well, so a failed open is reported by two error tags: its
        // own code, then ERR_NO_OBJECT.
        hLogger = RTS_INVALID_HANDLE;
    }
    LOG_OPTIONS *pOptions = nullptr;
    if (!RtsHandleValid(hLogger) || LogGetOptions(hLogger, &pOptions) != ERR_OK || pOptions == nullptr) {
        WriteError(w, ERR_NO_OBJECT);
        return false;
    }
    const RTS_UI32 tsKind = LogTimestampKind(LogLoad(&pOptions->uOptions));

    LOG_ENTRY entry;
    RTS_I64 iIndex = -1;
    if (bIndex) {
        LOG_ENTRY known;
        RTS_RESULT rKnown = LogGetEntry(hLogger, (RTS_I64)ulIndex, &known);
        // The client names the last entry it has by slot index and timestamp. If the slot cannot
        // be read or now holds another timestamp, the ring has moved on; the error tag tells the
        // client so, and reading still continues behind that index. A timestamp of 0 or none
        // switches the check off.
        if (bTimestamp && ulTimestamp != 0 && (rKnown != ERR_OK || (RTS_UI32)known.tTimestamp != ulTimestamp))
            WriteError(w, ERR_OVERFLOW); /* the entries behind the client's position were overwritten */
        // Starts behind the known entry, so it is not sent twice. An index outside the ring gives
        // -1 here, and the loop below does not run.
        iIndex = LogGetNextEntry(hLogger, (RTS_I64)ulIndex, &entry, &r);
    } else {
        iIndex = LogGetFirstEntry(hLogger, &entry, &r);
    }
    if (iIndex < 0)
        WriteError(w, ERR_END_OF_OBJECT);

    RTS_UI32 written = 0;
    while (iIndex >= 0) {
        if (BTagWriterGetAvailableBuffer(w) < LOG_SRV_ENTRY_RESERVE)
            break;
        // Only entries really written count towards the maximum, not those skipped for their
        // class. A maximum of 0 returns no entries.
        if (bMax && written >= ulMax)
            break;
        if (IsReturnedClass(entry.iClassId)) {
            BTAG_WRITER_SAVEPOINT sp;
            BTagWriterCreateSavepoint(w, &sp);
            // An entry that fails halfway is removed completely, and the loop ends because later
            // ones would meet the same full buffer.
            if (WriteEntry(w, tsKind, iIndex, entry) != ERR_OK) {
                BTagWriterRestoreSavepoint(w, &sp);
                break;
            }
            written++;
        }
        iIndex = LogGetNextEntry(hLogger, iIndex, &entry, &r);
    }
    WriteError(w, ERR_END_OF_OBJECT);
    LogClose(hLogger);
    return true;
}

/* Service 2: component names by id. */
void ComponentNames(BTAG_WRITER *w, RTS_UI8 *pBody, RTS_UI32 ulSize)
{
    ForEachTopLevelTag(pBody, ulSize, [&](RTS_UI32 id, BTAG_READER *, RTS_UI8 *p, RTS_UI32 n) {
        RTS_UI32 cmpId = 0;
        // Other tags and ids shorter than 4 bytes are passed over without an answer. For each
        // remaining id one name or error tag is attempted, in request order; the reply tag does
        // not repeat the id.
        if (id != kTagComponent || !ReadU32(p, n, &cmpId))
            return;
        BTAG_WRITER_SAVEPOINT sp;
        BTagWriterCreateSavepoint(w, &sp);
        RTS_RESULT r = BTagWriterStartTag(w, kTagComponent, BTAG_ALIGN_4_OFFSET_2, 0);
        // Preset to the buffer error, so a tag that cannot be started or has no room for a name is
        // reported as a full reply, not as an unknown component.
        RTS_RESULT nameResult = ERR_BUFFERSIZE;
        if (r == ERR_OK) {
            RTS_UI32 avail = BTagWriterGetAvailableBuffer(w);
            char szName[256];
            if (avail > kNameReserve) {
                // With 20 bytes left, the name may take 14; with 6 or fewer it is not even looked
                // up.
                RTS_UI32 room = avail - kNameReserve;
                nameResult = CMGetCmpName(cmpId, szName, room < sizeof(szName) ? room : sizeof(szName));
            }
            if (nameResult == ERR_OK) {
                r = BTagWriterAppendString(w, szName);
                if (r == ERR_OK)
                    r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
                if (r == ERR_OK)
                    r = BTagWriterEndTag(w, kTagComponent);
                if (r != ERR_OK)
                    nameResult = ERR_BUFFERSIZE;
            }
        }
        if (nameResult != ERR_OK) {
            // Drops the started name tag before the error tag is written, which otherwise would
            // land inside it.
            BTagWriterRestoreSavepoint(w, &sp);
            WriteError(w, nameResult == ERR_BUFFERSIZE ? ERR_REPLY_FULL : ERR_NO_OBJECT);
        }
    });
}

/* Writes one logger name tag into the reserved rest of the reply; false when it does not fit. */
RTS_RESULT WriteLoggerName(BTAG_WRITER *w, RTS_HANDLE hLogger)
{
    // Returns a result code, and on any failure the writer is back where it was before the call.
    BTAG_WRITER_SAVEPOINT sp;
    BTagWriterCreateSavepoint(w, &sp);
    RTS_RESULT r = BTagWriterStartTag(w, kTagLoggerName, BTAG_ALIGN_4, 3);
    char szName[LOG_MAX_NAME];
    if (r == ERR_OK) {
        RTS_UI32 avail = BTagWriterGetAvailableBuffer(w);
        r = ERR_BUFFERSIZE;
        if (avail > kNameReserve) {
            RTS_UI32 room = avail - kNameReserve;
            r = LogGetName(hLogger, szName, room < sizeof(szName) ? room : sizeof(szName));
        }
    }
    if (r == ERR_OK)
        r = BTagWriterAppendString(w, szName);
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, kTagLoggerName);
    if (r != ERR_OK) {
        BTagWriterRestoreSavepoint(w, &sp);
        // Both ways of running out of room become one code, since LoggerNames tests only for
        // ERR_BUFFERSIZE.
        if (r == ERR_BTAG_END_OF_BUFFER)
            r = ERR_BUFFERSIZE;
    }
    return r;
}

/* Service 3: logger names in creation order from a start logger on. */
void LoggerNames(BTAG_WRITER *w, RTS_UI8 *pBody, RTS_UI32 ulSize)
{
    bool bStart = false;
    RTS_UI64 ulStart = 0;
    ForEachTopLevelTag(pBody, ulSize, [&](RTS_UI32 id, BTAG_READER *, RTS_UI8 *p, RTS_UI32 n) {
        // A start handle shorter than 8 bytes counts as none, and the list then begins at the
        // first logger.
        if (id == kReqStartLogger)
            bStart = ReadU64(p, n, &ulStart);
    });

    // Held until the reply is written, because the walk follows the nodes' links and reads their
    // names.
    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    /* The client's handle is only compared with the listed loggers, never followed. */
    LogNode *pNode = g_log.poolExists ? g_log.pFirst : nullptr;
    if (bStart) {
        while (pNode != nullptr && (RTS_UI64)(RTS_UINTPTR)&pNode->rec != ulStart)
            pNode = pNode->pNext;
    }
    // Covers an empty list, a start handle that matches no logger, and a first name that could not
    // be written.
    if (pNode == nullptr || WriteLoggerName(w, &pNode->rec) != ERR_OK) {
        WriteError(w, ERR_NO_OBJECT);
        return;
    }
    for (pNode = pNode->pNext; pNode != nullptr; pNode = pNode->pNext) {
        RTS_RESULT r = WriteLoggerName(w, &pNode->rec);
        // Other failures merely leave that logger out. When the room runs out, the error tag
        // carries the handle of the first logger not sent, which the client can send back as the
        // start logger to go on.
        if (r == ERR_BUFFERSIZE) {
            RTS_UI16 code = ERR_REPLY_FULL;
            RTS_UI64 handle = (RTS_UI64)(RTS_UINTPTR)&pNode->rec;
            const void *data[] = {&code, &handle};
            // No count is passed along; the closing 0 ends the list after the 2-byte code and the
            // 8-byte handle.
            const RTS_UI32 sizes[] = {sizeof(code), sizeof(handle), 0};
            BTagWriteSingleTag2(w, kTagError, BTAG_ALIGN_4_OFFSET_2, data, sizes);
            return;
        }
    }
}

} // namespace

extern "C" {

RTS_RESULT LogOnlineImportFunctions(void)
{
    LogOnlineImports &i = g_logOnline;
    Import("ServerRegisterServiceHandler", i.pfServerRegisterServiceHandler);
    Import("ServerUnRegisterServiceHandler", i.pfServerUnRegisterServiceHandler);
    Import("ServerFinishRequest", i.pfServerFinishRequest);
    Import("SrvGetUserNotificationService", i.pfSrvGetUserNotificationService);
    Import("UserMgrObjectAdd", i.pfUserMgrObjectAdd);
    Import("UserMgrObjectSetUsedRights", i.pfUserMgrObjectSetUsedRights);
    Import("UserMgrObjectOpen", i.pfUserMgrObjectOpen);
    Import("UserMgrObjectRemove", i.pfUserMgrObjectRemove);
    Import("UserMgrHasAccessRights", i.pfUserMgrHasAccessRights);
    Import("UserMgrAddOnlineAccessError", i.pfUserMgrAddOnlineAccessError);
    Import("PlcShellRegister", i.pfPlcShellRegister);
    Import("PlcShellUnregister", i.pfPlcShellUnregister);
    Import("PlcShellAppend", i.pfPlcShellAppend);
    return ERR_OK;
}

// Only the access object's result is returned; a failure to register the commands or the handler
// does not show in it.
RTS_RESULT LogOnlineHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    RTS_RESULT result = ERR_OK;
    switch (ulHook) {
    case CH_INIT3:
        /* Providers loaded after the import step are found here. */
        LogOnlineImportFunctions();
        // Must follow the import, which fills in the shell functions.
        LogShellRegisterCommands();
        result = AccessObjectAdd(g_logOnline.pfUserMgrObjectAdd, g_logOnline.pfUserMgrObjectSetUsedRights,
                                 USERMGR_OBJECT_DEVICE_LOGGER, USERMGR_RIGHT_VIEW);
        break;
    case CH_INIT_COMM:
        // A second chance to find the server if it was not available at CH_INIT3; without it the
        // service simply stays unregistered.
        if (g_logOnline.pfServerRegisterServiceHandler == nullptr)
            LogOnlineImportFunctions();
        if (g_logOnline.pfServerRegisterServiceHandler != nullptr)
            g_logOnline.pfServerRegisterServiceHandler(LOG_SERVICE_GROUP, LogServiceHandler);
        break;
    case CH_EXIT_COMM:
        if (g_logOnline.pfServerUnRegisterServiceHandler != nullptr)
            g_logOnline.pfServerUnRegisterServiceHandler(LOG_SERVICE_GROUP, LogServiceHandler);
        break;
    case CH_EXIT3:
        LogShellUnregisterCommands();
        result = AccessObjectRemove(g_logOnline.pfUserMgrObjectOpen, g_logOnline.pfUserMgrObjectRemove,
                                    USERMGR_OBJECT_DEVICE_LOGGER);
        break;
    default:
        break;
    }
    return result;
}

RTS_RESULT LogServiceHandler(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest, RTS_UI32 ulRequestSize,
                             RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity)
{
    BTAG_WRITER writer;
    // The handler accepts service ids 1 to 3. If opening fails, its result is returned at once and
    // no reply is finished here.
    RTS_RESULT r = SrvOpenReply(pHeader, pRequest, ulRequestSize, pReply, ulReplyCapacity, LOG_SRV_READ_ENTRIES,
                                LOG_SRV_LOGGER_NAMES, g_logOnline.pfServerFinishRequest, &writer);
    if (r != ERR_OK)
        return r;
    const RTS_UI32 service = pHeader->usServiceId;
    const RTS_UI32 ulContentSize = pHeader->ulContentSize;
    // A refused request skips the service functions but still runs on to the finish step, so the
    // client gets an answer.
    if (!SrvAccessRefused(&writer, g_logOnline.pfUserMgrHasAccessRights, g_logOnline.pfUserMgrAddOnlineAccessError,
                          USERMGR_OBJECT_DEVICE_LOGGER, USERMGR_RIGHT_VIEW, pHeader->ulSessionId)) {
        switch (service) {
        case LOG_SRV_READ_ENTRIES:
            if (ReadEntries(&writer, pRequest, ulContentSize) && g_logOnline.pfSrvGetUserNotificationService != nullptr) {
                DATA_SPAN span = {pReply, ulReplyCapacity};
                g_logOnline.pfSrvGetUserNotificationService(&writer, &span);
            }
            break;
        case LOG_SRV_COMPONENT_NAMES:
            ComponentNames(&writer, pRequest, ulContentSize);
            break;
        // Reads and component names are handled above, so the remaining id of the accepted range
        // is the logger list.
        default:
            LoggerNames(&writer, pRequest, ulContentSize);
            break;
        }
    }
    return SrvFinishReply(&writer, g_logOnline.pfServerFinishRequest, ulChannelId, pReply);
}

} // extern "C"
