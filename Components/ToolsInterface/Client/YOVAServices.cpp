// The legacy service requests and their results: logout, controller state, project information,
// file size, file read and file write.
#include "YOVAChannelManager.h"
#include "YOVAServiceUtil.h"

#include "wire/LegacyToolsRequests.h"

#include <ctype.h>
#include <stdlib.h>

#include <algorithm>
#include <new>
#include <string>

using namespace yovasvc;

namespace yovasvc {

// Builds the byte requests of the controller and file services and turns their replies into typed
// results. A request function encodes its fields, or takes a single service byte, and hands the
// bytes to YOVASendData. The matching result function, called later on the same channel, collects
// the answer through ReadReply, which polls, checks the size and copies the bytes out of the
// driver, and a wire decoder then splits them into fields. The caller's flags set the byte order
// of a request, the flags stored with the reply that of the answer.
Reply ReadReply(RTS_I64 channel, RTS_UI64 maxBytes, bool bRemove)
{
    Reply r;
    YOVADrvBase *d = channel < 0 ? nullptr : YOVAChannelTableGetDriver(channel);
    if (d == nullptr) {
        r.result = YOVA_ERR_CHANNEL;
        return r;
    }
    r.result = YOVAPollReply(channel);
    if (r.result < 0)
        return r;
    const RTS_I64 size = d->GetReplySize(channel);
    if (size < 0) {
        r.result = size;
        return r;
    }
    // The status at the start of a reply takes two bytes, so a shorter one cannot be decoded. It
    // is removed because it would otherwise stay the first reply found for this channel.
    if (size < 2) {
        d->DiscardReply(channel);
        r.result = YOVA_ERR_REPLY_SIZE;
        return r;
    }
    r.bBigEndian = BigEndian(static_cast<RTS_UI64>(d->GetReplyFlags(channel)));
    // A maxBytes of 0 asks for the whole reply. With 42, a 300-byte reply gives 42 bytes and a
    // 10-byte reply gives 10.
    const RTS_UI64 n = maxBytes == 0 ? static_cast<RTS_UI64>(size) : std::min<RTS_UI64>(maxBytes, static_cast<RTS_UI64>(size));
    try {
        r.data.resize(n);
    } catch (const std::bad_alloc &) {
        // The reply is given up here even for a caller that passed bRemove as false.
        d->DiscardReply(channel);
        r.result = YOVA_ERR_MEMORY;
        return r;
    }
    // With bRemove false the driver keeps the reply, and a second call reads it again from its
    // start. YOVAResultReadRTFileExt depends on this.
    d->ReadReply(channel, r.data.data(), n, bRemove ? 1 : 0);
    r.result = 0;
    return r;
}

RTS_I64 Send(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const std::vector<RTS_UI8> &request)
{
    return YOVASendData(channel, request.data(), request.size(), flags, timeout);
}

} // namespace yovasvc

namespace {

// Only target type 1 below version 1200 uses the old layout: 1199 does, 1200 does not. If the
// target information cannot be read, the current layout is used.
bool OldLayout(RTS_I64 channel)
{
    RTS_UI16 type = 0, version = 0;
    return YOVAGetTargetInfo(channel, &type, &version) == 0 && type == 1 && version < 1200;
}

RTS_I64 SendServiceByte(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, RTS_UI8 service)
{
    if (YOVAChannelTableGetDriver(channel) == nullptr || channel < 0)
        return YOVA_ERR_CHANNEL;
    return YOVASendData(channel, &service, 1, flags, timeout);
}

/* A file request of the read or size service in the channel's layout. */
RTS_I64 SendFileRequest(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, RTS_UI8 service, const char *pszFile)
{
    if (channel < 0 || YOVAChannelTableGetDriver(channel) == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pszFile == nullptr)
        return YOVA_ERR_FAILED;
    const bool be = BigEndian(flags);
    try {
        std::vector<RTS_UI8> req;
        if (OldLayout(channel)) {
            // The old layout carries a prefix in front of the name, so the field length must come
            // from the joined text and not from pszFile.
            const std::string name = std::string(YOVA_OLD_FILE_PREFIX) + pszFile;
            const RTS_UI16 f = NameField(name.size());
            // The buffer starts zeroed and the copy below is bounded by both name and field, so
            // the rest of the field and the extra byte after it stay zero.
            req.assign(sizeof(YOVA_FILE_HEAD_OLD) + f + 1, 0);
            yovawire::EncodeOldFileHead(req.data(), req.size(), service, f, be);
            memcpy(req.data() + sizeof(YOVA_FILE_HEAD_OLD), name.data(), std::min<size_t>(name.size(), f));
        } else {
            const size_t n = strlen(pszFile);
            const RTS_UI16 f = NameField(n);
            req.assign(sizeof(LEGACY_NAME_HEAD) + f, 0);
            yovawire::EncodeNameHead(req.data(), req.size(), service, f, be);
            memcpy(req.data() + sizeof(LEGACY_NAME_HEAD), pszFile, std::min<size_t>(n, f));
        }
        if (req.size() > 0xFFFF)
            return YOVA_ERR_FAILED;
        return Send(channel, flags, timeout, req);
    } catch (const std::bad_alloc &) {
        return YOVA_ERR_MEMORY;
    }
}

} // namespace

extern "C" {

// Stops at the NUL or after limit characters, whichever comes first. "PLC_1.app" passes, "a-b"
// fails at the hyphen, and an empty text passes.
RTS_BOOL YOVACheckName(const char *pszText, RTS_UI64 limit)
{
    if (pszText == nullptr)
        return 0;
    for (RTS_UI64 i = 0; i < limit && pszText[i] != 0; i++) {
        // isalnum is defined only for unsigned char values and EOF, and a plain char above 127 may
        // be negative.
        const unsigned char c = static_cast<unsigned char>(pszText[i]);
        if (!isalnum(c) && c != ' ' && c != '_' && c != '.')
            return 0;
    }
    return 1;
}

// Serves replies of which only the status counts: two bytes are copied, but the whole reply leaves
// the queue. Errors of ReadReply pass through unchanged, and an unexpected status becomes
// YOVA_ERR_FAILED.
RTS_I64 YOVACheckReplyCode(RTS_I64 channel, RTS_I16 expected)
{
    const Reply r = ReadReply(channel, 2, true);
    if (r.result < 0)
        return r.result;
    RTS_I16 status = 0;
    if (yovawire::DecodeStatus(r.data.data(), r.data.size(), r.bBigEndian, &status) != yovawire::ReplyResult::Ok)
        return YOVA_ERR_FAILED;
    return status == expected ? 0 : YOVA_ERR_FAILED;
}

RTS_I64 YOVALogout(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout)
{
    return SendServiceByte(channel, flags, timeout, YOVA_SVC_LOGOUT);
}

RTS_I64 YOVALogoutResult(RTS_I64 channel)
{
    return YOVACheckReplyCode(channel, 0);
}

RTS_I64 YOVAGetPLCState(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout)
{
    return SendServiceByte(channel, flags, timeout, YOVA_SVC_PLC_STATE);
}

// The state is preset to 255 before the checks, so after an error the caller finds 255 and not an
// older state.
RTS_I64 YOVAGetPLCStateResult(RTS_I64 channel, RTS_UI8 *pState)
{
    if (pState != nullptr)
        *pState = 255;
    if (channel < 0 || YOVAChannelTableGetDriver(channel) == nullptr)
        return YOVA_ERR_CHANNEL;
    // Tested before ReadReply, so a call without an output pointer leaves the reply queued.
    if (pState == nullptr)
        return YOVA_ERR_FAILED;
    const Reply r = ReadReply(channel, 0, true);
    if (r.result < 0)
        return r.result;
    yovawire::PlcStateReply state;
    if (yovawire::DecodePlcState(r.data.data(), r.data.size(), r.bBigEndian, &state) != yovawire::ReplyResult::Ok || state.sStatus != 0)
        return YOVA_ERR_FAILED;
    *pState = state.byState;
    return 0;
}

RTS_I64 YOVAGetProjectInfo(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout)
{
    return SendServiceByte(channel, flags, timeout, YOVA_SVC_PROJECT_INFO);
}

// The project id is required and preset to -1; the name is optional, and pszName may be null only
// with nameSize 0. Once the id is decoded the result is 0, even if no usable name came with it.
RTS_I64 YOVAResultGetProjectInfoEx(RTS_I64 channel, RTS_I64 *pProjectId, char *pszName, RTS_UI64 nameSize)
{
    if (pProjectId != nullptr)
        *pProjectId = -1;
    if (channel < 0 || YOVAChannelTableGetDriver(channel) == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pProjectId == nullptr || (nameSize > 0 && pszName == nullptr))
        return YOVA_ERR_FAILED;
    const Reply r = ReadReply(channel, 0, true);
    if (r.result < 0)
        return r.result;
    yovawire::ProjectInfoReply info;
    if (yovawire::DecodeProjectInfo(r.data.data(), r.data.size(), r.bBigEndian, &info) != yovawire::ReplyResult::Ok || info.sStatus != 0)
        return YOVA_ERR_FAILED;
    *pProjectId = info.llProjectId;
    if (pszName == nullptr || nameSize == 0)
        return 0;
    pszName[0] = 0;
    /* A name is taken only when its NUL lies within the reply (the decoder's condition). */
    auto take = [&](const char *p) -> bool {
        if (p == nullptr)
            return false;
        const size_t len = strlen(p);
        if (!YOVACheckName(p, len + 1))
            return false;
        // The name must fit with its NUL. With nameSize 8, seven characters are copied, while
        // eight leave the buffer empty but still count as taken, so the old name is not tried.
        if (len < nameSize)
            memcpy(pszName, p, len + 1);
        return true;
    };
    // The old name is the fallback when the first is absent or holds a refused character.
    if (!take(info.pszName))
        take(info.pszOldName);
    return 0;
}

RTS_I64 YOVAResultGetProjectInfo(RTS_I64 channel, RTS_I64 *pProjectId)
{
    return YOVAResultGetProjectInfoEx(channel, pProjectId, nullptr, 0);
}

RTS_I64 YOVAGetRTFileSize(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszFile)
{
    return SendFileRequest(channel, flags, timeout, YOVA_SVC_FILE_SIZE, pszFile);
}

RTS_I64 YOVAResultGetRTFileSize(RTS_I64 channel, RTS_UI64 *pSize)
{
    if (pSize != nullptr)
        *pSize = 0;
    if (channel < 0 || YOVAChannelTableGetDriver(channel) == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pSize == nullptr)
        return YOVA_ERR_FAILED;
    const Reply r = ReadReply(channel, 42, true);
    if (r.result < 0)
        return r.result;
    yovawire::FileSizeReply f;
    const yovawire::ReplyResult decoded = yovawire::DecodeFileSize(r.data.data(), r.data.size(), r.bBigEndian, &f);
    // Status 50 and 80 are picked out ahead of the general check, which would fold them into
    // YOVA_ERR_FAILED.
    if (f.sStatus == 50)
        return YOVA_ERR_FILE_SIZE_UNKNOWN;
    if (f.sStatus == 80)
        return YOVA_ERR_FILE_STATUS;
    if (decoded != yovawire::ReplyResult::Ok || f.sStatus != 0)
        return YOVA_ERR_FAILED;
    *pSize = f.ulSize;
    return 0;
}

// A file is read in chunks: the call with a name starts the upload, and calls with a null name ask
// for the next chunk with one service byte.
RTS_I64 YOVAReadRTFile(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszFile)
{
    if (pszFile == nullptr)
        return SendServiceByte(channel, flags, timeout, LEGACY_SVC_UPLOAD_CONTINUE);
    return SendFileRequest(channel, flags, timeout, LEGACY_SVC_UPLOAD_START, pszFile);
}

// Collects one chunk and returns a negative error or the chunk's usMoreFollows, which is 0 when
// nothing follows. With bGrow set the buffer may be freed and replaced, so it must be one that
// YOVAFreeBuffer can release, and older copies of the pointer must not be used afterwards.
RTS_I64 YOVAResultReadRTFileExt(RTS_I64 channel, RTS_UI8 **ppBuffer, RTS_I64 *pLength, RTS_I64 capacity, RTS_UI8 bGrow)
{
    if (channel < 0 || YOVAChannelTableGetDriver(channel) == nullptr)
        return YOVA_ERR_CHANNEL;
    if (ppBuffer == nullptr || pLength == nullptr || capacity < 0 || (*ppBuffer == nullptr && !bGrow))
        return YOVA_ERR_FAILED;
    // Without a buffer there is no room, so a chunk with data takes the allocation path below.
    if (*ppBuffer == nullptr)
        capacity = 0;
    // This first look leaves the reply queued. A bad status is answered from the head alone, and
    // the reply then has to be discarded explicitly.
    Reply head = ReadReply(channel, sizeof(LEGACY_UPLOAD_REPLY), false);
    if (head.result < 0)
        return head.result;
    RTS_I16 status = 0;
    if (yovawire::DecodeStatus(head.data.data(), head.data.size(), head.bBigEndian, &status) != yovawire::ReplyResult::Ok)
        status = -1;
    if (status != 0) {
        YOVADiscardReply(channel);
        return status == 80 ? YOVA_ERR_FILE_STATUS : YOVA_ERR_FAILED;
    }
    const Reply r = ReadReply(channel, 0, true);
    if (r.result < 0)
        return r.result;
    /* A chunk that announces more than the reply holds is refused; nothing is copied. */
    yovawire::UploadReply chunk;
    if (yovawire::DecodeUpload(r.data.data(), r.data.size(), r.bBigEndian, &chunk) != yovawire::ReplyResult::Ok)
        return YOVA_ERR_FAILED;
    const RTS_UI16 more = chunk.usMoreFollows;
    const RTS_I64 s = chunk.usDataLength;
    const RTS_UI8 *pData = chunk.pData;
    // The reply is already off the queue here. Without bGrow, a 250-byte chunk and a capacity of
    // 100 give the first 100 bytes, a length of 100 and YOVA_ERR_FILE_BUFFER; the other 150 cannot
    // be fetched again.
    if (s > capacity) {
        if (!bGrow) {
            memcpy(*ppBuffer, pData, static_cast<size_t>(capacity));
            *pLength = capacity;
            return YOVA_ERR_FILE_BUFFER;
        }
        YOVAFreeBuffer(ppBuffer);
        if (YOVAGetBuffer(ppBuffer, static_cast<RTS_UI64>(s)) != 0)
            return YOVA_ERR_MEMORY;
    }
    // An empty chunk can meet a null buffer, which memcpy must not be given.
    if (s > 0)
        memcpy(*ppBuffer, pData, static_cast<size_t>(s));
    *pLength = s;
    return more;
}

RTS_I64 YOVAResultReadRTFile(RTS_I64 channel, RTS_UI8 *pBuffer, RTS_I64 *pLength, RTS_I64 capacity)
{
    if (channel < 0 || YOVAChannelTableGetDriver(channel) == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pBuffer == nullptr || capacity < 1)
        return YOVA_ERR_FAILED;
    RTS_I64 length = 0;
    // A local copy is enough, because with bGrow 0 the callee does not replace the buffer.
    RTS_UI8 *p = pBuffer;
    const RTS_I64 r = YOVAResultReadRTFileExt(channel, &p, &length, capacity, 0);
    if (pLength != nullptr)
        *pLength = length;
    return r;
}

// Sends one block of a file: with a name it starts the download, with a null name it continues it.
// Both forms are measured against YOVA_FILE_MAX_REQUEST before anything is built.
RTS_I64 YOVAWriteRTFile(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const RTS_UI8 *pData, RTS_UI64 length, const char *pszFile)
{
    if (channel < 0 || YOVAChannelTableGetDriver(channel) == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pData == nullptr && length > 0)
        return YOVA_ERR_FAILED;
    const bool be = BigEndian(flags);
    // Set only for a block of exactly YOVA_FILE_WRITE_FULL bytes; a block of another length clears
    // it.
    const RTS_UI8 full = length == YOVA_FILE_WRITE_FULL ? 1 : 0;
    try {
        std::vector<RTS_UI8> req;
        // Offset of the file data, which differs because only the start form has a name field
        // between head and data.
        size_t dataAt;
        if (pszFile != nullptr) {
            const size_t n = strlen(pszFile);
            const size_t f = NameField(n);
            if (n > YOVA_FILE_MAX_REQUEST || sizeof(LEGACY_DOWNLOAD_START) + f + length > YOVA_FILE_MAX_REQUEST)
                return YOVA_ERR_FILE_BUFFER;
            req.assign(sizeof(LEGACY_DOWNLOAD_START) + f + length, 0);
            yovawire::EncodeDownloadStart(req.data(), req.size(), full != 0, static_cast<RTS_UI16>(length), static_cast<RTS_UI16>(f), be);
            memcpy(req.data() + sizeof(LEGACY_DOWNLOAD_START), pszFile, std::min(n, f));
            dataAt = sizeof(LEGACY_DOWNLOAD_START) + f;
        } else {
            if (sizeof(LEGACY_DOWNLOAD_CONTINUE) + length > YOVA_FILE_MAX_REQUEST)
                return YOVA_ERR_FILE_BUFFER;
            req.assign(sizeof(LEGACY_DOWNLOAD_CONTINUE) + length, 0);
            yovawire::EncodeDownloadContinue(req.data(), req.size(), full != 0, static_cast<RTS_UI16>(length), be);
            dataAt = sizeof(LEGACY_DOWNLOAD_CONTINUE);
        }
        if (length > 0)
            memcpy(req.data() + dataAt, pData, length);
        return Send(channel, flags, timeout, req);
    } catch (const std::bad_alloc &) {
        return YOVA_ERR_MEMORY;
    }
}

RTS_I64 YOVAResultWriteRTFile(RTS_I64 channel)
{
    return YOVACheckReplyCode(channel, 0);
}

} // extern "C"
