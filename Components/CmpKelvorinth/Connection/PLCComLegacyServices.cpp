// Legacy file, boot-project and retain services of the connection base: requests built for the
// controller's byte order, sent through the connection's own SendService, replies read only within
// their size. Host files go through SysFile; an upload lands in a temporary file beside the host
// file and replaces it only once the whole transfer succeeded.
#include "PLCComBase.h"
#include "OwnedText.h"
#include "SysFile.h"
#include "wire/LegacyServiceReplies.h"

#include <string.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The bound also covers requests that send strlen + 1: the largest value is then 0xFFFE, so the
// cast to RTS_UI16 loses nothing.
constexpr RTS_UI64 kMaxName = 0xFFFDu; /* a padded length must fit in 16 bits */

/* A reply owned until the scope ends. */
struct Reply {
    // Released with delete[], so the buffer SendService hands over must come from new[]. Pass a
    // Reply by reference: a copy would free the same buffer a second time.
    RTS_UI8 *p = nullptr;
    RTS_UI64 n = 0;
    ~Reply() { delete[] p; }
    // Lets one Reply serve several requests in a row, as the block loop of DownloadFile does,
    // without losing the buffer of the previous one.
    void Reset()
    {
        delete[] p;
        p = nullptr;
        n = 0;
    }
};

/* A host file closed when the scope ends. */
struct HostFile {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ~HostFile() { Close(); }
    // A null handle and a reported error both end as RTS_INVALID_HANDLE, so Close needs a single
    // test. Call it on a closed HostFile, since h is overwritten without closing what it held.
    bool Open(const char *pszName, ACCESS_MODE am)
    {
        RTS_RESULT r = ERR_OK;
        h = SysFileOpen(pszName, am, &r);
        if (h == RTS_INVALID_HANDLE || h == nullptr || r != ERR_OK) {
            h = RTS_INVALID_HANDLE;
            return false;
        }
        return true;
    }
    // May be called more than once: UploadFile closes explicitly before it renames, and the
    // destructor then finds nothing left to do.
    void Close()
    {
        if (h != RTS_INVALID_HANDLE)
            SysFileClose(h);
        h = RTS_INVALID_HANDLE;
    }
};

// Lets callers pass no result pointer; the services below rely on this instead of testing piResult
// themselves.
void SetResult(RTS_I32 *piResult, RTS_I32 r)
{
    if (piResult != nullptr)
        *piResult = r;
}

/* The reply text of a command: from its fixed offset up to its NUL or the reply's end. */
std::string_view CommandText(const Reply &reply)
{
    // The size test also keeps the subtraction below from wrapping. The returned view points into
    // the reply, so it must not be used after the Reply is reset or destroyed.
    if (reply.p == nullptr || reply.n <= LEGACY_COMMAND_TEXT_OFFSET)
        return {};
    const char *t = reinterpret_cast<const char *>(reply.p) + LEGACY_COMMAND_TEXT_OFFSET;
    return std::string_view(t, strnlen(t, static_cast<size_t>(reply.n - LEGACY_COMMAND_TEXT_OFFSET)));
}

/* A text after a prefix and before a suffix; false when the text does not have that shape. */
bool Between(std::string_view text, std::string_view prefix, std::string_view suffix, std::string_view *pName)
{
    // The length is tested first so that prefix and suffix cannot overlap in a short text. With
    // "ERROR: file <" (13 characters) and "> could not be opened!" (22), a text of 40 characters
    // yields the 5 characters from offset 13. *pName is written only on a match.
    if (text.size() < prefix.size() + suffix.size() || text.substr(0, prefix.size()) != prefix ||
        text.substr(text.size() - suffix.size()) != suffix)
        return false;
    *pName = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    return true;
}

/* A retain file name becomes part of the controller's command line: no control characters. */
bool IsPlainName(std::string_view name)
{
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be negative and
    // count as a control character. An empty name passes.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

/* Sends a request through the connection's own channel; the reply is kept only on success. */
long Send(CPLCComBase &conn, const std::vector<RTS_UI8> &req, Reply &reply)
{
    // Must come before the call: SendService writes a new pointer into reply.p, and the old buffer
    // would be lost.
    reply.Reset();
    long r = conn.SendService(req.data(), req.size(), &reply.p, &reply.n);
    // A size without a buffer, or one left by a failed call, becomes 0, so the decoders that are
    // given reply.n have nothing to read. The buffer itself stays owned by the Reply.
    if (r != PLCCOM_OK || reply.p == nullptr)
        reply.n = 0;
    return r;
}
// For requests that already lie in one buffer with their file data, as in DownloadFile; the reply
// is treated as in the overload above.
long Send(CPLCComBase &conn, const RTS_UI8 *p, RTS_UI64 n, Reply &reply)
{
    reply.Reset();
    long r = conn.SendService(p, n, &reply.p, &reply.n);
    if (r != PLCCOM_OK || reply.p == nullptr)
        reply.n = 0;
    return r;
}

/* True when the reply holds its status and the status is 0. */
bool StatusOk(const Reply &reply, bool bBigEndian)
{
    // Starts at a failing value, so success needs both a decoded status and a status of 0.
    RTS_I16 sStatus = -1;
    return yovawire::DecodeStatus(reply.p, static_cast<size_t>(reply.n), bBigEndian, &sStatus) == yovawire::ReplyResult::Ok &&
           sStatus == 0;
}

} // namespace

/* ---- request building ---- */

namespace {

/* Appends numbers in the controller's byte order and names in their legacy forms. */
class RequestWriter {
public:
    explicit RequestWriter(CPLCComBase &conn) : m_conn(conn) {}
    // Open to the caller, which sends it directly; UploadFile also clears it to build its next
    // request with the same writer.
    std::vector<RTS_UI8> bytes;

    void U8(RTS_UI8 v) { bytes.push_back(v); }
    void U16(RTS_UI16 v)
    {
        v = Order16(v);
        Raw(&v, sizeof(v));
    }
    void U32(RTS_UI32 v)
    {
        // Works in place on the parameter's own copy, so the caller's value keeps the host's byte
        // order.
        m_conn.SwapBytes(&v, sizeof(v));
        Raw(&v, sizeof(v));
    }
    void Raw(const void *p, size_t n)
    {
        const RTS_UI8 *b = static_cast<const RTS_UI8 *>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    /* The name, its NUL and zero bytes up to the padded length. */
    void PaddedName(const char *psz, RTS_UI64 len)
    {
        // Copies the characters without their NUL; the zero fill of the next line supplies it.
        // LegacyPaddedLength(len) must therefore be greater than len, and the bytes added here add
        // up to exactly the padded length announced in the request head.
        Raw(psz, static_cast<size_t>(len));
        bytes.resize(bytes.size() + static_cast<size_t>(LegacyPaddedLength(len) - len), 0);
    }
    // Reads len + 1 bytes, so psz must be terminated exactly at len. No padding follows.
    void NameWithNul(const char *psz, RTS_UI64 len) { Raw(psz, static_cast<size_t>(len) + 1); }

private:
    RTS_UI16 Order16(RTS_UI16 v)
    {
        m_conn.SwapBytes(&v, sizeof(v));
        return v;
    }
    CPLCComBase &m_conn;
};

} // namespace

/* ---- upload ---- */

long CPLCComBase::UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32)
{
    // The return value is PLCCOM_OK on each path of this method; how the upload went is told only
    // through piResult.
    SetResult(piResult, PLCCOM_OK);
    if (pszPlcFile == nullptr || pszPlcFile[0] == '\0') {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_OK;
    }
    // Without a host name the file is stored under the name it has on the controller.
    const char *pszHost = pszHostFile != nullptr ? pszHostFile : pszPlcFile;
    const RTS_UI64 nameLen = strlen(pszPlcFile);
    if (nameLen > kMaxName) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_OK;
    }
    /* The data land in a file beside the host file; an existing host file stays as it is until
       the whole transfer succeeded. */
    const std::string temp = std::string(pszHost) + ".part";
    HostFile file;
    if (!file.Open(temp.c_str(), AM_WRITE)) {
        SetResult(piResult, PLCCOM_FILE_OPEN);
        return PLCCOM_OK;
    }
    // The temporary file takes the host file's place at the end, so it gets that file's
    // permissions here, before any data are written. The outcome is not checked and does not stop
    // the upload.
    SysFileCopyPermissions(file.h, pszHost);

    RequestWriter req(*this);
    req.U8(LEGACY_SVC_UPLOAD_START);
    req.U8(0);
    // The head announces the padded length, not strlen, because PaddedName appends that many
    // bytes.
    req.U16(static_cast<RTS_UI16>(LegacyPaddedLength(nameLen)));
    req.PaddedName(pszPlcFile, nameLen);

    RTS_I32 result = PLCCOM_OK;
    bool first = true;
    for (;;) {
        // Lives for one round only: up.pData points into this buffer, so its data must be written
        // to the file before the round ends.
        Reply reply;
        long r = Send(*this, req.bytes, reply);
        /* A refusal, a short head, or data that do not lie inside the reply end the transfer. */
        yovawire::UploadReply up;
        if (r != PLCCOM_OK ||
            yovawire::DecodeUpload(reply.p, static_cast<size_t>(reply.n), m_lMotorola != 0, &up) != yovawire::ReplyResult::Ok ||
            up.sStatus != 0) {
            result = PLCCOM_FAILED;
            break;
        }
        const RTS_UI16 more = up.usMoreFollows;
        const RTS_UI64 len = up.usDataLength;
        /* A first reply of 16 bytes or less carries no data the controller means to send. */
        if (!first || reply.n >= LEGACY_UPLOAD_FIRST_DATA_MIN) {
            RTS_RESULT wr = ERR_OK;
            // An empty block skips the write and counts as complete, since 0 < 0 is false.
            // Otherwise the number of bytes written decides, not wr.
            RTS_SIZE written = len != 0 ? SysFileWrite(file.h, up.pData, len, &wr) : 0;
            if (written < len) {
                result = PLCCOM_FAILED;
                break;
            }
        }
        // Cleared even when the first reply's data were skipped, so the size test above applies to
        // that reply alone.
        first = false;
        if (more == 0)
            break;
        // The follow-up request is just two bytes and names no file: the controller has to
        // remember which transfer it continues. The same bytes go out again until a reply says
        // that nothing more follows.
        req.bytes.clear();
        req.U8(LEGACY_SVC_UPLOAD_CONTINUE);
        req.U8(0);
    }
    // Flushed while the handle is still open, so that an error in writing out buffered data counts
    // as a failed transfer before the host file is touched.
    if (result == PLCCOM_OK && SysFileFlush(file.h) != ERR_OK)
        result = PLCCOM_FAILED;
    // Closed here rather than by the destructor, because the file is deleted or renamed next.
    file.Close();
    if (result != PLCCOM_OK) {
        SysFileDelete(temp.c_str());
    } else if (RTS_RESULT rr = SysFileRename(temp.c_str(), pszHost); rr != ERR_OK) {
        /* The file layer never renames over an existing file: the old one goes first. Should the
           rename still fail, the transferred data stay in the temporary file. */
        if (rr != ERR_DUPLICATE || SysFileDelete(pszHost) != ERR_OK || SysFileRename(temp.c_str(), pszHost) != ERR_OK)
            result = PLCCOM_FAILED;
    }
    SetResult(piResult, result);
    return PLCCOM_OK;
}

/* ---- download ---- */

long CPLCComBase::DownloadFile(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32)
{
    // Success is the starting value and each failure overwrites it. Failures before the first
    // request still return PLCCOM_OK, while a failed send is reported both in the return value and
    // in piResult.
    SetResult(piResult, PLCCOM_OK);
    if (pszHostFile == nullptr || pszHostFile[0] == '\0') {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_OK;
    }
    const char *pszPlc = pszPlcFile != nullptr ? pszPlcFile : pszHostFile;
    const RTS_UI64 nameLen = strlen(pszPlc);
    if (nameLen > kMaxName) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_OK;
    }
    HostFile file;
    if (!file.Open(pszHostFile, AM_READ)) {
        SetResult(piResult, PLCCOM_FILE_OPEN);
        return PLCCOM_OK;
    }
    RTS_RESULT sr = ERR_OK;
    const RTS_UI64 size = SysFileGetSizeByHandle(file.h, &sr);
    // The first block travels with the start request. For a file of two and a half blocks the
    // start carries one block, the loop sends a full one and then a half one.
    RTS_UI64 block = size < LEGACY_DOWNLOAD_BLOCK ? size : LEGACY_DOWNLOAD_BLOCK;
    const RTS_UI64 padded = LegacyPaddedLength(nameLen);

    std::vector<RTS_UI8> buf;
    try {
        // Sized for the largest start request: head, padded name and one full block. The
        // continuation requests reuse it; they carry no name.
        buf.resize(static_cast<size_t>(padded + LEGACY_DOWNLOAD_BLOCK + sizeof(LEGACY_DOWNLOAD_START)));
    } catch (...) {
        SetResult(piResult, PLCCOM_NO_MEMORY);
        return PLCCOM_OK;
    }
    // The file data are read straight to their final place in the request, behind the space kept
    // for head and name.
    RTS_UI8 *data = buf.data() + sizeof(LEGACY_DOWNLOAD_START) + padded;
    RTS_RESULT rr = ERR_OK;
    /* An empty file, a read error or a file that shrank since its size was taken: nothing sent. */
    if (block == 0 || SysFileRead(file.h, data, block, &rr) != block) {
        SetResult(piResult, PLCCOM_FAILED);
        return PLCCOM_OK;
    }
    // Plain sum of the file's bytes, kept modulo 2^32 by unsigned arithmetic: the bytes 0x01, 0xFF
    // and 0x10 give 0x110. Each block must be added exactly once, because the end request carries
    // the total.
    RTS_UI32 checksum = 0;
    auto addSum = [&](const RTS_UI8 *p, RTS_UI64 n) {
        for (RTS_UI64 i = 0; i < n; i++)
            checksum += p[i];
    };
    addSum(data, block);

    RTS_UI64 sent = block;
    {
        RequestWriter head(*this);
        head.U8(LEGACY_SVC_DOWNLOAD_START);
        head.U8(block < size ? 1 : 0);
        head.U16(static_cast<RTS_UI16>(block));
        head.U16(static_cast<RTS_UI16>(padded));
        head.PaddedName(pszPlc, nameLen);
        // The writer produced 6 bytes of head plus the padded name. This must equal
        // sizeof(LEGACY_DOWNLOAD_START) + padded, or the head would run into the data or leave a
        // gap before them.
        memcpy(buf.data(), head.bytes.data(), head.bytes.size());
    }
    Reply reply;
    long r = Send(*this, buf.data(), sizeof(LEGACY_DOWNLOAD_START) + padded + block, reply);
    if (r != PLCCOM_OK) {
        SetResult(piResult, static_cast<RTS_I32>(r));
        return r;
    }
    // The start request counts as accepted with status 0 or with the block length as status. Later
    // replies go through StatusOk, which takes 0 only.
    RTS_I16 sFirst = -1;
    if (yovawire::DecodeStatus(reply.p, static_cast<size_t>(reply.n), m_lMotorola != 0, &sFirst) != yovawire::ReplyResult::Ok ||
        (sFirst != 0 && sFirst != static_cast<RTS_I16>(LEGACY_DOWNLOAD_BLOCK))) {
        SetResult(piResult, PLCCOM_FAILED);
        return r;
    }

    while (sent < size) {
        const RTS_UI64 left = size - sent;
        block = left > LEGACY_DOWNLOAD_BLOCK ? LEGACY_DOWNLOAD_BLOCK : left;
        // Each block is read behind the shorter continuation head at the front of the same buffer,
        // overwriting the request before it, which has been answered by then.
        RTS_UI8 *cont = buf.data() + sizeof(LEGACY_DOWNLOAD_CONTINUE);
        // A short read means the file no longer has the size taken at the start. The method leaves
        // without an end request; r is still PLCCOM_OK here, so only piResult shows the failure.
        if (SysFileRead(file.h, cont, block, &rr) != block) {
            SetResult(piResult, PLCCOM_FAILED);
            return r;
        }
        addSum(cont, block);
        RequestWriter head(*this);
        head.U8(LEGACY_SVC_DOWNLOAD_CONTINUE);
        // 1 announces a further block. With exactly one full block left the comparison is false,
        // so that block is marked as the last.
        head.U8(left > LEGACY_DOWNLOAD_BLOCK ? 1 : 0);
        head.U16(static_cast<RTS_UI16>(block));
        memcpy(buf.data(), head.bytes.data(), head.bytes.size());
        r = Send(*this, buf.data(), sizeof(LEGACY_DOWNLOAD_CONTINUE) + block, reply);
        if (r != PLCCOM_OK) {
            SetResult(piResult, static_cast<RTS_I32>(r));
            return r;
        }
        if (!StatusOk(reply, m_lMotorola != 0)) {
            SetResult(piResult, PLCCOM_FAILED);
            return r;
        }
        // Advanced only after the controller accepted the block; a refused block ends the download
        // above and is not sent again.
        sent += block;
    }

    RequestWriter end(*this);
    end.U8(LEGACY_SVC_DOWNLOAD_END);
    // Here the name goes out with its NUL and no padding or length field, unlike in the start
    // request.
    end.NameWithNul(pszPlc, nameLen);
    end.U32(LEGACY_DOWNLOAD_END_MARK);
    end.U32(checksum);
    r = Send(*this, end.bytes, reply);
    if (r != PLCCOM_OK) {
        SetResult(piResult, static_cast<RTS_I32>(r));
        return r;
    }
    if (!StatusOk(reply, m_lMotorola != 0))
        SetResult(piResult, PLCCOM_FAILED);
    return r;
}

/* ---- rename, delete, directory ---- */

namespace {

/* 0 when a reply arrived (its first word decides the result), -1 without one. */
long SimpleReply(CPLCComBase &conn, bool bBigEndian, const std::vector<RTS_UI8> &req, RTS_I32 *piResult)
{
    Reply reply;
    long r = Send(conn, req, reply);
    if (r != PLCCOM_OK || reply.p == nullptr) {
        SetResult(piResult, PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    // A refusal by the controller still returns PLCCOM_OK, because the exchange itself worked;
    // callers must look at piResult.
    SetResult(piResult, StatusOk(reply, bBigEndian) ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

} // namespace

long CPLCComBase::FileRename(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult)
{
    // Null names are refused before strlen reads them. Empty names pass and are sent as a single
    // NUL with length 1.
    if (pszOldName == nullptr || pszNewName == nullptr || strlen(pszOldName) > kMaxName || strlen(pszNewName) > kMaxName) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_FAILED;
    }
    RequestWriter req(*this);
    req.U8(LEGACY_SVC_RENAME);
    req.U8(0);
    // Lengths count the NUL that NameWithNul appends: "a.txt" is announced as 6.
    req.U16(static_cast<RTS_UI16>(strlen(pszOldName) + 1));
    req.NameWithNul(pszOldName, strlen(pszOldName));
    req.U16(static_cast<RTS_UI16>(strlen(pszNewName) + 1));
    req.NameWithNul(pszNewName, strlen(pszNewName));
    return SimpleReply(*this, m_lMotorola != 0, req.bytes, piResult);
}

// Builds one length-prefixed name and leaves the reply to SimpleReply, so both values mean the
// same as in FileRename.
long CPLCComBase::FileDelete(const char *pszName, RTS_I32 *piResult)
{
    if (pszName == nullptr || strlen(pszName) > kMaxName) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_FAILED;
    }
    RequestWriter req(*this);
    req.U8(LEGACY_SVC_DELETE);
    req.U8(0);
    req.U16(static_cast<RTS_UI16>(strlen(pszName) + 1));
    req.NameWithNul(pszName, strlen(pszName));
    return SimpleReply(*this, m_lMotorola != 0, req.bytes, piResult);
}

long CPLCComBase::ReadDirectory(NameList **ppList, const char *pszDirectory, RTS_I32 *piResult)
{
    if (ppList == nullptr || (pszDirectory != nullptr && strlen(pszDirectory) > kMaxName)) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_FAILED;
    }
    *ppList = nullptr;
    const char *dir = pszDirectory != nullptr ? pszDirectory : "";
    RequestWriter req(*this);
    req.U8(LEGACY_SVC_READ_DIRECTORY);
    req.U8(0);
    // A null directory is announced with length 0, an empty string with length 1; in both cases
    // one NUL byte follows.
    req.U16(static_cast<RTS_UI16>(pszDirectory != nullptr ? strlen(dir) + 1 : 0));
    req.NameWithNul(dir, strlen(dir));

    Reply reply;
    long r = Send(*this, req.bytes, reply);
    if (r != PLCCOM_OK || reply.p == nullptr) {
        SetResult(piResult, PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    NameList *list = new (std::nothrow) NameList{};
    if (list == nullptr) {
        SetResult(piResult, PLCCOM_NO_MEMORY);
        return PLCCOM_OK;
    }
    // Ends the call once the list exists: the entries are freed before the list that holds them.
    // It returns PLCCOM_OK because a reply did arrive, and *ppList stays null, so the caller never
    // sees a partial list.
    auto fail = [&]() {
        NameListFree(list);
        delete list;
        SetResult(piResult, PLCCOM_FAILED);
        return PLCCOM_OK;
    };
    yovawire::DirectoryReply head;
    if (yovawire::DecodeDirectoryHead(reply.p, static_cast<size_t>(reply.n), m_lMotorola != 0, &head) != yovawire::ReplyResult::Ok ||
        head.sStatus != 0)
        return fail();
    const RTS_UI16 count = head.usEntries;
    // Offset of the current entry's flag byte; entries follow the fixed head without gaps.
    RTS_UI64 pos = sizeof(LEGACY_DIRECTORY_REPLY);
    for (RTS_UI16 i = 0; i < count; i++) {
        /* Every entry must bring its flag byte and a terminated name inside the reply. */
        if (pos + 1 >= reply.n)
            return fail();
        const RTS_UI8 flags = reply.p[pos];
        const char *name = reinterpret_cast<const char *>(reply.p + pos + 1);
        const size_t len = strnlen(name, static_cast<size_t>(reply.n - pos - 1));
        // strnlen returns its limit when no NUL was found, and that case lands exactly on reply.n.
        // With 20 bytes and pos 16 the limit is 3: "ab" and its NUL give 19 and pass, three
        // characters without NUL give 20 and fail.
        if (pos + 1 + len >= reply.n)
            return fail();
        // Only the lowest flag bit reaches the list; the others are dropped.
        if (!NameListAdd(list, name, static_cast<RTS_UI8>(flags & 1)))
            return fail();
        // Steps over flag byte, name and NUL. In the example above pos becomes 20, the end of the
        // reply.
        pos += 1 + len + 1;
    }
    *ppList = list;
    SetResult(piResult, PLCCOM_OK);
    return PLCCOM_OK;
}

/* ---- commands: boot project and retain ---- */

long CPLCComBase::ReloadBootproject(RTS_I32 *piResult)
{
    RequestWriter req(*this);
    req.U8(LEGACY_SVC_COMMAND);
    // The explicit count is needed: the four bytes are zeros, which a length taken with strlen
    // would miss.
    req.Raw("\0\0\0\0", 4);
    req.NameWithNul("reload", 6);
    Reply reply;
    long r = Send(*this, req.bytes, reply);
    if (r != PLCCOM_OK || reply.p == nullptr) {
        SetResult(piResult, PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    // The size is tested before byte 1 is read. "reload" may stand anywhere in the reply text; a
    // zero byte 1 alone is not enough.
    const bool ok = reply.n >= LEGACY_COMMAND_TEXT_OFFSET + 1 && reply.p[1] == 0 &&
                    CommandText(reply).find("reload") != std::string_view::npos;
    SetResult(piResult, ok ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

namespace {

enum class RetainOp { Save, Restore };

/* The result of a retain reply text and the file name it names (empty when none). */
RTS_I32 MatchRetainReply(RetainOp op, std::string_view text, std::string_view *pName, bool *pNoProgram)
{
    *pNoProgram = false;
    // Save and restore differ in their success text, so the answer to one does not count as
    // success for the other. "retains stored in file a.ret" yields the name "a.ret" for a save.
    const std::string_view done = op == RetainOp::Save ? "retains stored in file " : "retains restored out of file ";
    if (text.substr(0, done.size()) == done) {
        *pName = text.substr(done.size());
        return PLCCOM_OK;
    }
    // 24 is the length of the literal and must change with it; text after it is ignored.
    if (text.substr(0, 24) == "ERROR: no program loaded") {
        *pNoProgram = true;
        return PLCCOM_NO_PROJECT;
    }
    if (Between(text, "ERROR: file <", "> could not be opened!", pName))
        return PLCCOM_FILE_OPEN;
    // Tested for a restore only; the same text after a save falls through to PLCCOM_FAILED.
    if (op == RetainOp::Restore && Between(text, "ERROR: retain size didn't match to file <", ">!", pName))
        return PLCCOM_RETAIN_SIZE;
    return PLCCOM_FAILED;
}

} // namespace

// The buffer works both ways: it brings an optional file name in and takes the name from the
// controller's reply back. A null or zero-length buffer means no name is sent and none is
// returned.
static long RetainCommand(CPLCComBase &conn, RetainOp op, RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, RTS_I32 *piResult)
{
    std::string_view given;
    // Bounded by the buffer's length, so a name without a NUL is read no further than the buffer.
    if (pbyBuffer != nullptr && ulLength > 0)
        given = std::string_view(reinterpret_cast<const char *>(pbyBuffer), strnlen(reinterpret_cast<const char *>(pbyBuffer), ulLength));
    if (!IsPlainName(given)) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_INVALID_PARAMETER;
    }
    std::string text = op == RetainOp::Save ? "saveretain" : "restoreretain";
    // With a name the command reads "saveretain a.ret"; without one it is the bare word, with no
    // trailing blank.
    if (!given.empty()) {
        text += ' ';
        text += given;
    }
    RequestWriter req(conn);
    req.U8(LEGACY_SVC_COMMAND);
    req.Raw("\0\0\0\0", 4);
    req.NameWithNul(text.c_str(), text.size());
    Reply reply;
    long r = Send(conn, req.bytes, reply);
    if (r != PLCCOM_OK || reply.p == nullptr) {
        SetResult(piResult, PLCCOM_FAILED);
        return r;
    }
    if (reply.n < LEGACY_COMMAND_TEXT_OFFSET + 1 || reply.p[0] != LEGACY_SVC_COMMAND || reply.p[1] != 0) {
        SetResult(piResult, PLCCOM_FAILED);
        return r;
    }
    // Views into the reply, so it has to be copied to the caller's buffer before reply goes out of
    // scope.
    std::string_view name;
    bool noProgram = false;
    RTS_I32 result = MatchRetainReply(op, CommandText(reply), &name, &noProgram);
    // No file was involved, so the buffer is set to an empty string instead of keeping the name
    // that was passed in.
    if (noProgram) {
        if (pbyBuffer != nullptr && ulLength > 0)
            pbyBuffer[0] = 0;
    } else if (result != PLCCOM_FAILED && pbyBuffer != nullptr && ulLength > 0) {
        // ulLength is at least 1 here, so the subtraction cannot wrap. With a length of 10, names
        // of up to 8 characters are copied with their NUL; a longer one leaves the buffer as it
        // was and replaces the result by PLCCOM_BUFFER_SMALL.
        if (name.size() < ulLength - 1) {
            memcpy(pbyBuffer, name.data(), name.size());
            pbyBuffer[name.size()] = 0;
        } else {
            result = PLCCOM_BUFFER_SMALL;
        }
    }
    SetResult(piResult, result);
    return r;
}

long CPLCComBase::RetainSave(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *, RTS_I32 *piResult)
{
    return RetainCommand(*this, RetainOp::Save, pbyBuffer, ulLength, piResult);
}

long CPLCComBase::RetainRestore(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *, RTS_I32 *piResult)
{
    return RetainCommand(*this, RetainOp::Restore, pbyBuffer, ulLength, piResult);
}
