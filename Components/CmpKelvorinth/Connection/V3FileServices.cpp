// V3 file and directory services (group 8): upload and download in chunks through the connection's
// buffers, rename and delete of files, directories created, renamed and deleted, and directory
// listings with their continuations.
#include "V3FileServices.h"
#include "V3ServiceLink.h"
#include "DownloadSource.h"
#include "LogClasses.h"
#include "PlcComResults.h"
#include "SysFile.h"
#include "ComponentFrame.h"

#include <string.h>

#include <new>
#include <string>

namespace {

// Talks to the controller's file group over the service link: a lambda writes the request tags
// inside Exchange, then Walk hands the reply tags to a second lambda that reads status and data.
// Upload and Download open a transfer, keep its handle, loop over chunks and end in CloseTransfer.
// Rename, delete and create share OneRequest, while ReadDirectory repeats its request as long as
// the controller reports more entries. Transfers and single requests start out as failed, so a
// reply without the expected status tag counts as a failure.
constexpr RTS_UI16 kGroupFile = 8;
// Stands for "the controller gave no handle". Upload and Download start with it and send a close
// request only when a real handle has replaced it.
constexpr RTS_UI32 kNoHandle = 0xFFFFFFFFu;
using namespace v3svc;
// Bytes of the request buffer that a download chunk leaves unused. The fill bytes, up to 3 for the
// 4-byte alignment, are written after the data and must still find room.
constexpr RTS_UI32 kChunkReserve = 6;
// A status in tag 8 of a directory reply that is no error: the listing goes on and has to be
// fetched with the continuation handle.
constexpr RTS_UI16 kMoreEntries = 27;

void SetResult(RTS_I32 *piResult, RTS_I32 v)
{
    if (piResult != nullptr)
        *piResult = v;
}

} // namespace

// Writes tag 7 with the handle, the path including its terminating zero, and fill bytes. For
// "a.txt" that is 4 + 6 = 10 bytes, filled up to 12.
RTS_RESULT V3FileServices::PutTransferClose(BTAG_WRITER *w, RTS_UI32 ulHandle, const char *pszPlc)
{
    RTS_UI32 v = m_link.Order32(ulHandle);
    RTS_RESULT x = BTagWriterStartTag(w, 7, BTAG_ALIGN_4, 0);
    if (x == ERR_OK)
        x = BTagWriterAppendBlob(w, &v, 4);
    if (x == ERR_OK)
        x = BTagWriterAppendBlob(w, pszPlc, static_cast<RTS_UI32>(strlen(pszPlc) + 1));
    if (x == ERR_OK)
        x = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    return x == ERR_OK ? BTagWriterEndTag(w, 7) : x;
}

// Ends a transfer on the controller and gives the result for the whole transfer. After an abort it
// returns failed even if the controller accepted the abort, so callers can assign the return value
// to their result directly.
RTS_I32 V3FileServices::CloseTransfer(RTS_UI32 ulHandle, const char *pszPlc, bool bComplete)
{
    const RTS_UI16 usService = bComplete ? 8 : 9;
    RTS_I32 result = PLCCOM_FAILED;
    if (m_link.Exchange(kGroupFile, usService, [&](BTAG_WRITER *w) { return PutTransferClose(w, ulHandle, pszPlc); }) == 0 &&
        bComplete)
        m_link.Walk([&](const ReplyTag3 &t) {
            // Success needs a top-level tag 7 with a zero status; a reply without that tag, or
            // with one too short for the status, leaves the failed result.
            if (t.ulParent == kTop && t.ulTag == 7)
                result = t.ulSize >= 2 && m_link.ReadU16(t, 0) == 0 ? PLCCOM_OK : PLCCOM_FAILED;
        });
    return bComplete ? result : PLCCOM_FAILED;
}

/* ---- upload ---- */

long V3FileServices::Upload(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32 iFlag)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->UploadFile(): pszPlc=%p, pszHost=%p", static_cast<const void *>(pszPlcFile),
        static_cast<const void *>(pszHostFile));
    if (pszPlcFile == nullptr) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return m_link.ExitLine("UploadFile", 0, PLCCOM_INVALID_PARAMETER);
    }
    const V3HostFiles &fs = V3HostFilesFor(iFlag);
    // Without a host name the controller's path is used on the host as well.
    const char *pszHost = pszHostFile != nullptr ? pszHostFile : pszPlcFile;
    /* The data land beside the host file, which stays as it is until the whole transfer succeeded. */
    const std::string temp = std::string(pszHost) + ".part";
    RTS_RESULT fr = ERR_OK;
    // The part file is opened before the first request, so a host path that cannot be written ends
    // the call before the controller has opened a transfer.
    RTS_HANDLE hFile = fs.open(temp.c_str(), AM_WRITE, &fr);
    if (!RtsHandleValid(hFile) || fr != ERR_OK) {
        SetResult(piResult, PLCCOM_FAILED);
        return m_link.ExitLine("UploadFile", PLCCOM_FAILED, PLCCOM_FAILED);
    }
    fs.copyPermissions(hFile, pszHost);

    // result tells how the transfer went, online whether the last exchange worked; the exit line
    // gets both, so a refusal by the controller can be told from a lost connection.
    RTS_I32 result = PLCCOM_FAILED;
    long online = PLCCOM_FAILED;
    RTS_UI32 ulHandle = kNoHandle, ulSize = 0, ulReceived = 0;
    bool bLast = false;
    // Tag 2 is the same eight-byte record that Download fills with checksum and size; here it goes
    // out as zeros, and the controller's reply brings the size in its second word.
    if (m_link.Exchange(kGroupFile, 5, [&](BTAG_WRITER *w) {
            RTS_RESULT x = V3ServiceLink::PutString(w, 1, pszPlcFile, BTAG_ALIGN_4_OFFSET_2);
            const RTS_UI8 zeros[8] = {};
            return x == ERR_OK ? V3ServiceLink::PutBytes(w, 2, zeros, sizeof(zeros), BTAG_ALIGN_4) : x;
        }) == 0) {
        online = PLCCOM_OK;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != 0x84)
                return;
            if (t.ulTag == 2 && t.ulSize >= 8)
                ulSize = m_link.ReadU32(t, 4);
            else if (t.ulTag == 3 && t.ulSize >= 4)
                ulHandle = m_link.ReadU32(t, 0);
            else if (t.ulTag == 8 && t.ulSize >= 2 && m_link.ReadU16(t, 0) == 0)
                result = PLCCOM_OK;
        });
    }
    // A zero status without a handle is of no use, since every chunk request and the close must
    // name the handle.
    if (ulHandle == kNoHandle)
        result = PLCCOM_FAILED;
    // Each round asks for one chunk and sets both results back to failed, so only a reply with
    // accepted data lets the loop go on. An empty file skips the loop and goes straight to the
    // close.
    while (result == PLCCOM_OK && ulReceived < ulSize && !bLast) {
        result = PLCCOM_FAILED;
        online = PLCCOM_FAILED;
        RTS_UI32 ulLen = 0;
        if (m_link.Exchange(kGroupFile, 7, [&](BTAG_WRITER *w) {
                RTS_UI32 v[2] = {m_link.Order32(ulHandle), 0};
                return V3ServiceLink::PutBytes(w, 5, v, sizeof(v), BTAG_ALIGN_4);
            }) != 0)
            break;
        online = PLCCOM_OK;
        bool bData = false;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop)
                return;
            // Tag 6 holds the length of the data in the tag that follows and has to come first in
            // the reply. Without it ulLen is still 0 and the data tag counts as empty.
            if (t.ulTag == 6) {
                ulLen = m_link.ReadU32(t, 0);
            } else if (t.ulTag == 5 || t.ulTag == 7) {
                // Tag 7 carries data just as tag 5 does, but marks the last chunk.
                bLast = bLast || t.ulTag == 7;
                bData = true;
                RTS_RESULT wr = ERR_OK;
                // The chunk must fit into what is left of the announced size and into its own tag,
                // checked before anything is written. With 100 bytes announced and 96 received, a
                // length of 8 is refused. The tag may be longer than the length, which leaves room
                // for fill bytes.
                if (ulLen <= ulSize - ulReceived && t.ulSize >= ulLen &&
                    (ulLen == 0 || SysFileWrite(hFile, t.pData, ulLen, &wr) == ulLen)) {
                    ulReceived += ulLen;
                    result = PLCCOM_OK;
                } else {
                    ulReceived = kNoHandle;
                }
            } else if (t.ulTag == 8) {
                // A zero status only keeps what the data tag decided; it does not make a chunk
                // without data a success.
                result = t.ulSize >= 2 && m_link.ReadU16(t, 0) == 0 ? result : PLCCOM_FAILED;
            }
        });
        /* A chunk that brings nothing and is not the last would be asked for again for ever. */
        if (result == PLCCOM_OK && ulLen == 0 && !bLast) {
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3: UploadFile() stopped: the controller sent an empty chunk that is not the last");
            result = PLCCOM_FAILED;
        }
        if (!bData)
            result = PLCCOM_FAILED;
    }
    if (ulHandle != kNoHandle) {
        // Complete means that the byte count matches the announced size and that the controller
        // marked the last chunk. An empty file has no chunks, so the mark is not asked of it.
        const bool bComplete = result == PLCCOM_OK && ulReceived == ulSize && (bLast || ulSize == 0);
        result = CloseTransfer(ulHandle, pszPlcFile, bComplete);
    }
    // The flush comes before the part file may replace the host file, so that a write error
    // showing up only now still keeps the old file in place.
    if (SysFileFlush(hFile) != ERR_OK)
        result = PLCCOM_FAILED;
    // The handle must be closed before the remove or replace below, because some systems refuse
    // both for an open file.
    fs.close(hFile);
    if (result != PLCCOM_OK) {
        fs.remove(temp.c_str());
    } else if (fs.replace(temp.c_str(), pszHost) != ERR_OK) {
        /* The old file stays as it was; the data received stay in the part file beside it. */
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: UploadFile() could not put the received file in place of the host file; it is kept as %s",
            temp.c_str());
        result = PLCCOM_FAILED;
    }
    SetResult(piResult, result);
    return m_link.ExitLine("UploadFile", online, result);
}

/* ---- download ---- */

long V3FileServices::Download(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32 iFlag)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->DownloadFile(): pszHost=%p, pszPlc=%p", static_cast<const void *>(pszHostFile),
        static_cast<const void *>(pszPlcFile));
    if (pszHostFile == nullptr) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return m_link.ExitLine("DownloadFile", 0, PLCCOM_INVALID_PARAMETER);
    }
    const V3HostFiles &fs = V3HostFilesFor(iFlag);
    const char *pszPlc = pszPlcFile != nullptr ? pszPlcFile : pszHostFile;
    RTS_RESULT fr = ERR_OK;
    const RTS_UI64 ulFileSize = fs.size(pszHostFile, &fr);
    RTS_UI32 ulCrc = 0;
    DownloadSource source(fs);
    // The request carries the size in 32 bits, so a larger file is refused here. Open also
    // delivers the checksum, which has to be known before the first chunk because it goes out in
    // the opening request.
    if (fr != ERR_OK || ulFileSize > 0xFFFFFFFFu ||
        source.Open(pszHostFile, static_cast<RTS_UI32>(ulFileSize), &ulCrc) != ERR_OK) {
        SetResult(piResult, PLCCOM_FAILED);
        return m_link.ExitLine("DownloadFile", 0, PLCCOM_FAILED);
    }
    const RTS_UI32 ulSize = static_cast<RTS_UI32>(ulFileSize);
    RTS_I32 result = PLCCOM_FAILED;
    RTS_UI32 ulHandle = kNoHandle, ulSent = 0;
    if (m_link.Exchange(kGroupFile, 2, [&](BTAG_WRITER *w) {
            RTS_RESULT x = V3ServiceLink::PutString(w, 1, pszPlc, BTAG_ALIGN_4_OFFSET_2);
            RTS_UI32 info[2] = {m_link.Order32(ulCrc), m_link.Order32(ulSize)};
            return x == ERR_OK ? V3ServiceLink::PutBytes(w, 2, info, sizeof(info), BTAG_ALIGN_4) : x;
        }) == 0) {
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != 0x84)
                return;
            if (t.ulTag == 3 && t.ulSize >= 4)
                ulHandle = m_link.ReadU32(t, 0);
            else if (t.ulTag == 8 && t.ulSize >= 2 && m_link.ReadU16(t, 0) == 0)
                result = PLCCOM_OK;
        });
    }
    if (ulHandle == kNoHandle)
        result = PLCCOM_FAILED;
    // ulSent grows only after the controller confirmed a chunk. A chunk that fails ends the loop
    // and is not repeated, so the source never has to step back.
    while (result == PLCCOM_OK && ulSent < ulSize) {
        result = PLCCOM_FAILED;
        RTS_UI32 ulChunk = 0;
        /* The chunk goes from the source straight into the request, as much as the buffer holds. */
        long r = m_link.Exchange(kGroupFile, 4, [&](BTAG_WRITER *w) {
            // The length tag comes before the data tag, but the length is known only once the data
            // tag is open. Four bytes are therefore reserved here and filled in through pLength at
            // the end.
            RTS_UI8 *pLength = nullptr, *pData = nullptr;
            RTS_RESULT x = BTagWriterStartTag(w, 6, BTAG_ALIGN_4, 0);
            if (x == ERR_OK)
                x = BTagWriterAppendRaw(w, &pLength, 4);
            if (x == ERR_OK)
                x = BTagWriterEndTag(w, 6);
            RTS_UI32 v = m_link.Order32(ulHandle);
            if (x == ERR_OK)
                x = BTagWriterStartTag(w, 5, BTAG_ALIGN_4, 0);
            if (x == ERR_OK)
                x = BTagWriterAppendBlob(w, &v, 4);
            if (x != ERR_OK || pLength == nullptr)
                return x != ERR_OK ? x : static_cast<RTS_RESULT>(ERR_FAILED);
            const RTS_UI32 ulFree = BTagWriterGetAvailableBuffer(w);
            // Without this check the subtraction below would wrap around for a smaller buffer, and
            // at exactly the reserve it would give chunks of 0 bytes, with which the loop would
            // never advance.
            if (ulFree <= kChunkReserve)
                return static_cast<RTS_RESULT>(ERR_BUFFERSIZE);
            // With 1000 bytes free a chunk takes 994, or fewer when less of the file is left.
            ulChunk = ulFree - kChunkReserve;
            if (ulChunk > ulSize - ulSent)
                ulChunk = ulSize - ulSent;
            if (BTagWriterAppendRaw(w, &pData, ulChunk) != ERR_OK || pData == nullptr || !source.Next(pData, ulChunk))
                return static_cast<RTS_RESULT>(ERR_FAILED);
            x = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
            if (x == ERR_OK)
                x = BTagWriterEndTag(w, 5);
            const RTS_UI32 ulLen = m_link.Order32(ulChunk);
            memcpy(pLength, &ulLen, 4);
            return x;
        });
        if (r != 0)
            break;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent == kTop && t.ulTag == 5 && t.ulSize >= 2 && m_link.ReadU16(t, 0) == 0)
                result = PLCCOM_OK;
        });
        if (result == PLCCOM_OK)
            ulSent += ulChunk;
    }
    // The normal close is sent only when each byte was confirmed; otherwise the controller is told
    // to abort. An empty file gets here with 0 equal to 0 and is closed as complete.
    if (ulHandle != kNoHandle)
        result = CloseTransfer(ulHandle, pszPlc, result == PLCCOM_OK && ulSent == ulSize);
    source.Close();
    SetResult(piResult, result);
    return m_link.ExitLine("DownloadFile", 0, result);
}

/* ---- single-request services ---- */

long V3FileServices::OneRequest(const char *pszOperation, RTS_UI16 usService, RTS_UI32 ulTag, const char *pszFirst,
                                 const char *pszSecond, bool bTwoNames, RTS_I32 *piResult)
{
    // The second name may be null only for services that take one name. A rename without a new
    // name is stopped here instead of going out as a request with a single path.
    if (pszFirst == nullptr || (bTwoNames && pszSecond == nullptr)) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return m_link.ExitLine(pszOperation, 0, PLCCOM_INVALID_PARAMETER);
    }
    RTS_I32 result = PLCCOM_FAILED;
    long online = m_link.Exchange(kGroupFile, usService, [&](BTAG_WRITER *w) {
        // Both names go out under the same tag number, so only their order tells the old name from
        // the new one. The callers use tag 1 for files and 11 for directories.
        RTS_RESULT x = V3ServiceLink::PutString(w, ulTag, pszFirst, BTAG_ALIGN_4_OFFSET_2);
        return x == ERR_OK && bTwoNames ? V3ServiceLink::PutString(w, ulTag, pszSecond, BTAG_ALIGN_4_OFFSET_2) : x;
    });
    if (online == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent == kTop && t.ulTag == 8 && t.ulSize >= 2 && m_link.ReadU16(t, 0) == 0)
                result = PLCCOM_OK;
        });
    else
        online = PLCCOM_FAILED;
    SetResult(piResult, result);
    return m_link.ExitLine(pszOperation, online, result);
}

long V3FileServices::RenameFile(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->FileRename(): pszOldFile=%p, pszNewFile=%p", static_cast<const void *>(pszOldName),
        static_cast<const void *>(pszNewName));
    return OneRequest("FileRename", 15, 1, pszOldName, pszNewName, true, piResult);
}

long V3FileServices::DeleteFile(const char *pszName, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->FileDelete(): pszFile=%p", static_cast<const void *>(pszName));
    return OneRequest("FileDelete", 14, 1, pszName, nullptr, false, piResult);
}

long V3FileServices::CreateDirectory(const char *pszDirectory, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->CreateDirectory(): pszDir=%p", static_cast<const void *>(pszDirectory));
    return OneRequest("CreateDirectory", 16, 11, pszDirectory, nullptr, false, piResult);
}

long V3FileServices::RenameDirectory(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->RenameDirectory(): pszOldDir=%p, pszNewDir=%p", static_cast<const void *>(pszOldName),
        static_cast<const void *>(pszNewName));
    return OneRequest("RenameDirectory", 18, 11, pszOldName, pszNewName, true, piResult);
}

long V3FileServices::DeleteDirectory(const char *pszDirectory, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->DeleteDirectory(): pszDir=%p", static_cast<const void *>(pszDirectory));
    return OneRequest("DeleteDirectory", 17, 11, pszDirectory, nullptr, false, piResult);
}

/* ---- directory listing ---- */

long V3FileServices::ReadDirectory(NameList **ppList, const char *pszDirectory, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->ReadDirectory(): pszBaseDir=%p", static_cast<const void *>(pszDirectory));
    if (ppList == nullptr) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return m_link.ExitLine("ReadDirectory", 0, PLCCOM_INVALID_PARAMETER);
    }
    auto *pList = new (std::nothrow) NameList;
    if (pList == nullptr) {
        SetResult(piResult, PLCCOM_FAILED);
        return m_link.ExitLine("ReadDirectory", 0, PLCCOM_FAILED);
    }
    NameListClear(pList);
    // Starts as success, unlike in the other services: errors are what changes it, so a directory
    // without entries still gives a valid, empty list.
    RTS_I32 result = PLCCOM_OK;
    long online = PLCCOM_FAILED;
    RTS_UI32 ulContinuation = 0, ulPrevious = 0;
    bool bMore = false, bFirst = true;
    long r = m_link.Exchange(kGroupFile, 12, [&](BTAG_WRITER *w) {
        return pszDirectory != nullptr ? V3ServiceLink::PutString(w, 11, pszDirectory, BTAG_ALIGN_4_OFFSET_2) : static_cast<RTS_RESULT>(ERR_OK);
    });
    while (r == 0) {
        online = PLCCOM_OK;
        bMore = false;
        std::string name;
        bool bName = false;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != 0x90)
                return;
            switch (t.ulTag) {
            // An entry comes as two tags: 14 brings the name, which is held back until 15 brings
            // the attributes and adds the entry. Clearing bName keeps a second tag 15 from adding
            // the same name twice. strnlen bounds a name that fills its tag without a terminating
            // zero.
            case 14:
                name.assign(reinterpret_cast<const char *>(t.pData), strnlen(reinterpret_cast<const char *>(t.pData), t.ulSize));
                bName = true;
                break;
            case 15:
                if (bName && NameListAdd(pList, name.c_str(), static_cast<RTS_UI8>(m_link.ReadU32(t, 16) & 0x2)) != 1)
                    result = PLCCOM_FAILED;
                bName = false;
                break;
            case 17:
                if (NameListSetValue(pList, static_cast<RTS_I32>(m_link.ReadU32(t, 0))) != 1)
                    result = PLCCOM_FAILED;
                break;
            case 31:
                ulContinuation = m_link.ReadU32(t, 0);
                break;
            case 8: {
                RTS_UI16 e = m_link.ReadU16(t, 0);
                if (e == kMoreEntries)
                    bMore = true;
                else if (e != 0)
                    result = PLCCOM_FAILED;
                break;
            }
            default:
                break;
            }
        });
        if (ulContinuation == 0 || !bMore)
            break;
        /* A continuation that names the handle of the last one would be fetched for ever. */
        if (!bFirst && ulContinuation == ulPrevious) {
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3: ReadDirectory() stopped: the controller repeats continuation 0x%lX",
                static_cast<unsigned long>(ulContinuation));
            result = PLCCOM_FAILED;
            break;
        }
        bFirst = false;
        ulPrevious = ulContinuation;
        const RTS_UI32 ulHandle = ulContinuation;
        // A continuation uses the same service but names the handle in tag 12 instead of the path
        // in tag 11.
        r = m_link.Exchange(kGroupFile, 12, [&](BTAG_WRITER *w) { return m_link.PutU32(w, 12, ulHandle); });
    }
    // online has to be checked as well, because result is still success when the first request
    // failed. Without success the list is freed here and *ppList is left untouched.
    if (result == PLCCOM_OK && online == PLCCOM_OK) {
        *ppList = pList;
    } else {
        NameListFree(pList);
        delete pList;
    }
    SetResult(piResult, result);
    return m_link.ExitLine("ReadDirectory", online, result);
}
