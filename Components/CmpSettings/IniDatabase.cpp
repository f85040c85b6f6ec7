// The INI file database: the list of open files, each held in memory as one text image, loading
// (with the take-over of a temporary file left by an interrupted write), the write-back through
// the temporary file, the text edits and the exported Ini functions.
#include "SettingsInternal.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "SysFile.h"
#include "SysMem.h"

#include <atomic>
#include <string.h>
#include <strings.h>

namespace settings {

namespace {

// Memory is taken and given back under the same tag, so each allocation and its release in this
// code must both use it.
const char *const kMemTag = "CmpSettings";

// Guards the list, the main database pointer and the exists flag. It is recursive because exported
// functions call each other while holding it: IniWriteValue takes it and then calls
// IniCheckFilter, which takes it again.
std::recursive_mutex g_poolLock;
bool g_poolExists = false;
// The list owns its records. A record is freed by PoolDelete or IniDelete, and a pointer that is
// not in the list is not a valid handle.
std::vector<INI_DATABASE *> g_databases;
// Points to a database without owning it; it has to be reset to null before that record is freed.
INI_DATABASE *g_mainDb = nullptr;
// Counts changes of texts, filters, the list and the main database. It may wrap around, so compare
// two readings for being different, not for being larger.
std::atomic<RTS_UI32> g_changes{0};
std::atomic<RTS_UI32> g_writeBacks{0};

// The pointer is compared with the list and not dereferenced, so a pointer to a freed record can
// be tested too. The answer holds only as long as the caller keeps the pool lock.
bool ValidHandle(const INI_DATABASE *db)
{
    return db != nullptr && db != reinterpret_cast<const INI_DATABASE *>(RTS_INVALID_HANDLE) && IsDatabase(db);
}

// For "app.cfg" this gives "app.cfg_".
std::string TempName(const INI_DATABASE *db)
{
    return std::string(db->szFileName) + "_";
}

/* The file name a database gets: ".cfg" is added to a name without any '.'. */
RTS_RESULT ApplyNameRule(const char *pszName, char *out)
{
    // "app" becomes "app.cfg", while "app.ini" stays as it is. A dot anywhere counts, also one in
    // a directory: "./app" gets no ending. The test uses >= because the terminating NUL needs a
    // byte too; a name that is too long is refused with ERR_BUFFERSIZE and not cut.
    size_t len = strlen(pszName);
    bool addCfg = strchr(pszName, '.') == nullptr;
    if (len + (addCfg ? 4 : 0) >= INI_MAX_NAME) return ERR_BUFFERSIZE;
    memcpy(out, pszName, len + 1);
    if (addCfg) memcpy(out + len, ".cfg", 5);
    return ERR_OK;
}

/* Takes a new image of size + 2 bytes, the two bytes behind the text zero. */
char *NewImage(size_t size)
{
    // The detailed result is dropped: callers see a null pointer and answer ERR_NOMEMORY.
    RTS_RESULT r;
    return static_cast<char *>(SysMemAllocData(kMemTag, size + 2, &r));
}

void FreeImage(char *p)
{
    if (p != nullptr) SysMemFreeData(kMemTag, p);
}

// Frees all that the record owns and the record last, since the other members are read from it. It
// does not touch the list, so a listed record has to be taken out by the caller, and no DbLock on
// it may still be alive.
void DeleteRecord(INI_DATABASE *db)
{
    if (db->hFile != RTS_INVALID_HANDLE && db->hFile != nullptr) SysFileClose(db->hFile);
    FreeImage(db->pszText);
    delete static_cast<std::recursive_mutex *>(db->hLock);
    SysMemFreeData(kMemTag, db);
}

INI_DATABASE *NewRecord(RTS_RESULT *pResult)
{
    RTS_RESULT r;
    auto *db = static_cast<INI_DATABASE *>(SysMemAllocData(kMemTag, sizeof(INI_DATABASE), &r));
    if (db == nullptr) {
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    // Zeroing gives an empty name, an empty filter, no text and length 0. A record that fails
    // later in the opening can therefore go straight to DeleteRecord.
    memset(db, 0, sizeof(*db));
    db->hFile = RTS_INVALID_HANDLE;
    // With std::nothrow a lack of memory shows as a null pointer, which is turned into
    // ERR_NOMEMORY, and no exception leaves through the C interface.
    db->hLock = new (std::nothrow) std::recursive_mutex;
    if (db->hLock == nullptr) {
        SysMemFreeData(kMemTag, db);
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    *pResult = ERR_OK;
    return db;
}

// Null and RTS_INVALID_HANDLE both mean that no file is open. The reset afterwards prevents a
// second close of the same handle.
void CloseFile(INI_DATABASE *db)
{
    if (db->hFile != RTS_INVALID_HANDLE && db->hFile != nullptr) SysFileClose(db->hFile);
    db->hFile = RTS_INVALID_HANDLE;
}

} // namespace

// Release on this side pairs with the acquire load in ChangeCount: whoever sees the new count also
// sees the writes made before it.
void NoteChange()
{
    g_changes.fetch_add(1, std::memory_order_acq_rel);
}

RTS_UI32 ChangeCount()
{
    return g_changes.load(std::memory_order_acquire);
}

std::recursive_mutex &PoolLock()
{
    return g_poolLock;
}

bool PoolExists()
{
    return g_poolExists;
}

// Sets just the flag, so the open functions can call it every time. They hold the pool lock when
// they do.
void PoolCreate()
{
    g_poolExists = true;
}

// The records are freed first and the list is cleared right after, all under the pool lock, so
// that no other holder of the lock sees a freed record in the list.
void PoolDelete()
{
    std::lock_guard<std::recursive_mutex> guard(g_poolLock);
    for (INI_DATABASE *db : g_databases) DeleteRecord(db);
    g_databases.clear();
    g_mainDb = nullptr;
    g_poolExists = false;
    NoteChange();
}

// The list itself is handed out, not a copy. Hold PoolLock for as long as the reference or an
// iterator is in use.
std::vector<INI_DATABASE *> &Databases()
{
    return g_databases;
}

INI_DATABASE *MainDatabase()
{
    return g_mainDb;
}

// The main database decides where Load looks for bare file names, and the count moves even when
// the same pointer is set again.
void SetMainDatabase(INI_DATABASE *db)
{
    g_mainDb = db;
    NoteChange();
}

bool IsDatabase(const INI_DATABASE *db)
{
    for (const INI_DATABASE *d : g_databases)
        if (d == db) return true;
    return false;
}

// The mutex pointer is kept in the object, and the record must stay alive until the destructor has
// run. The mutex is recursive, which the nesting InsertKey, AppendSection, Splice depends on: each
// of them locks the same database.
DbLock::DbLock(INI_DATABASE *db) : m_lock(static_cast<std::recursive_mutex *>(db->hLock))
{
    m_lock->lock();
}

DbLock::~DbLock()
{
    m_lock->unlock();
}

/* Reads the whole of an open file into a new image of the database; a short read is an error,
   never an empty file. */
RTS_RESULT ReadImage(INI_DATABASE *db, RTS_HANDLE h)
{
    RTS_RESULT r;
    RTS_UI64 size = SysFileGetSizeByHandle(h, &r);
    if (r != ERR_OK) return r;
    // An empty file gives the same result as a missing one; IniOpen then decides by its flags what
    // to do.
    if (size == 0) return ERR_NO_OBJECT;
    DbLock lock(db);
    // The file is read into a separate image that replaces the old one after a complete read. On
    // any failure the database keeps the text it had.
    char *image = NewImage(static_cast<size_t>(size));
    if (image == nullptr) return ERR_NOMEMORY;
    RTS_SIZE n = SysFileRead(h, image, static_cast<RTS_SIZE>(size), &r);
    if (n != size) {
        FreeImage(image);
        return ERR_FAILED;
    }
    // The two zero bytes lie behind the text and are not part of ulLength, so the image can also
    // be read as a C string.
    image[size] = 0;
    image[size + 1] = 0;
    FreeImage(db->pszText);
    db->pszText = image;
    db->ulLength = size;
    NoteChange();
    return ERR_OK;
}

/* The file the text is written to: the target of a link (so that the link stays), else the file
   itself; empty when the name cannot be resolved. */
std::string TargetPath(const INI_DATABASE *db)
{
    char full[1024];
    if (SysFileGetFullPath2(db->szFileName, SYSFILE_PATHKIND_FILE, full, sizeof(full)) != ERR_OK) return {};
    char real[1024];
    if (SysFileGetRealPath_(full, real, sizeof(real)) == ERR_OK) return real;
    return full;
}

void LogWriteFailure(const INI_DATABASE *db, RTS_RESULT r)
{
    LogAdd(nullptr, CMPID_CmpSettings, LOG_ERROR, r, 0, "Settings file %s could not be written (%d): the file keeps its previous content",
           db->szFileName, static_cast<int>(r));
}

// Replaces the text in memory by the content of the file, trying the name as it stands, then the
// directory of the main configuration, then the temporary file. Edits not yet written back are
// lost when the load succeeds. ERR_NO_OBJECT means missing or empty; other errors mean that
// something is there but could not be read.
RTS_RESULT Load(INI_DATABASE *db)
{
    CloseFile(db);
    RTS_RESULT r;
    RTS_UI64 size = SysFileGetSize(db->szFileName, &r);
    if (size == 0 && g_mainDb != nullptr && g_mainDb != db && strpbrk(db->szFileName, "/\\") == nullptr) {
        /* a bare name may lie beside the main configuration file */
        const char *main = g_mainDb->szFileName;
        const char *sep = nullptr;
        for (const char *p = main; *p; p++)
            if (*p == '/' || *p == '\\') sep = p;
        if (sep != nullptr) {
            // The + 1 keeps the separator: with "/etc/rts/main.cfg" as main file, "user.cfg"
            // becomes "/etc/rts/user.cfg".
            std::string path(main, static_cast<size_t>(sep - main) + 1);
            path += db->szFileName;
            RTS_UI64 size2 = SysFileGetSize(path.c_str(), &r);
            // The longer name replaces the bare one in the record, so that later loads and
            // write-backs use the same file. This happens only for a file with content and a path
            // that fits with its NUL; otherwise the bare name stays.
            if (size2 > 0 && path.size() < INI_MAX_NAME) memcpy(db->szFileName, path.c_str(), path.size() + 1);
        }
    }

    /* Only a file that is not there counts as missing: one that exists but cannot be read (no
       read permission, not a regular file) is an error, so that nobody creates it anew over the
       text it still holds. */
    RTS_HANDLE h = SysFileOpen(db->szFileName, AM_READ, &r);
    if (h != RTS_INVALID_HANDLE) {
        db->hFile = h;
        RTS_RESULT result = ReadImage(db, h);
        RTS_RESULT closed = SysFileClose(h);
        db->hFile = RTS_INVALID_HANDLE;
        // A read error is more telling than a close error and goes first; a failed close after a
        // good read still makes the load fail.
        return result == ERR_OK ? closed : result;
    }
    if (r != ERR_NO_OBJECT) return r;

    /* An interrupted write-back may have left only the temporary file: it holds the new text. It
       is taken over only when it is a regular file of this process's user (never through a link). */
    std::string temp = TempName(db);
    RTS_HANDLE ht = SysFileOpenOwn(temp.c_str(), AM_READ, SYSFILE_OWN_USER_ONLY, &r);
    // A temporary file that cannot be opened, for whatever reason, counts as not there, so the
    // caller sees an ordinary missing file.
    if (ht == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    RTS_RESULT result = ReadImage(db, ht);
    SysFileClose(ht);
    // A short read stays an error, while an empty temporary file counts as a missing one.
    if (result != ERR_OK) return result == ERR_FAILED ? ERR_FAILED : ERR_NO_OBJECT;
    // The new text is in memory by now, so the load succeeds whether or not the rename does.
    SysFileRename(temp.c_str(), db->szFileName);
    return ERR_OK;
}

// Writes the whole text, not just the changed part. The early returns come before any file is
// created, so a refused or postponed write leaves nothing on disk.
RTS_RESULT WriteBack(INI_DATABASE *db)
{
    // An empty text is refused, so a file with content is not replaced by an empty one.
    if (db->ulLength == 0) return ERR_PARAMETER;
    CloseFile(db);
    if (db->bWriteProtected) return ERR_PERMISSION_DENIED;
    // While the access counter is above zero the text stays in memory and the caller gets ERR_OK.
    // That result therefore does not prove that the file has been written.
    if (AccessCounter() > 0) return ERR_OK;

    /* The text goes to a fresh temporary file beside the file it replaces, reaches the media and
       then takes the file's place in one rename: at every moment either the old or the new text
       is there, and a failure leaves the old one untouched. */
    std::string target = TargetPath(db);
    if (target.empty()) return ERR_PARAMETER;
    std::string temp = target + "_";
    RTS_RESULT r;
    // A file left under this name by an earlier run is removed first, so that the text goes into a
    // new one.
    SysFileDelete_(temp.c_str());
    // Mode 0600 lets only the owner read and write the file until the permissions of the old file
    // have been copied.
    RTS_HANDLE h = SysFileOpenOwn_(temp.c_str(), AM_WRITE, 0600, &r);
    // Callers see ERR_PERMISSION_DENIED whatever the cause; the actual error goes to the log.
    if (h == RTS_INVALID_HANDLE) {
        LogWriteFailure(db, r);
        return ERR_PERMISSION_DENIED;
    }
    /* Before any text is written, the temporary file gets the permission bits of the file it
       replaces. */
    RTS_RESULT result = SysFileCopyPermissions_(h, target.c_str());
    // When there is no file to replace yet, there are no permissions to copy, and the new file
    // keeps 0600.
    if (result == ERR_NO_OBJECT) result = ERR_OK;
    if (result == ERR_OK) {
        RTS_SIZE n = SysFileWrite(h, db->pszText, static_cast<RTS_SIZE>(db->ulLength), &r);
        // Fewer bytes than asked for is a failure even when r says ERR_OK; otherwise a cut text
        // would take the place of the whole one.
        result = n != db->ulLength ? (r != ERR_OK ? r : ERR_FAILED) : ERR_OK;
    }
    // The flush has to come before the rename. In the other order a power failure could leave the
    // final name on a file whose text never reached the media.
    if (result == ERR_OK) result = SysFileFlush(h);
    RTS_RESULT closed = SysFileClose(h);
    // A write error may show up only when the file is closed, so that result is checked too before
    // the old file is given up.
    if (result == ERR_OK) result = closed;
    if (result == ERR_OK) result = SysFileRename_(temp.c_str(), target.c_str());
    // The unfinished file is removed so that a later Load does not take it for the text of an
    // interrupted write.
    if (result != ERR_OK) {
        SysFileDelete_(temp.c_str());
        LogWriteFailure(db, result);
        return result;
    }
    SysFileMapRemove(target.c_str());
    // Counts completed writes; refused, postponed and failed ones do not get here. Nothing else is
    // ordered by this number, so relaxed is enough.
    g_writeBacks.fetch_add(1, std::memory_order_relaxed);
    return ERR_OK;
}

RTS_UI32 WriteBackCount()
{
    return g_writeBacks.load(std::memory_order_relaxed);
}

// The one place where the edit functions change the text: removeLen bytes at pos give way to
// insert. Nothing is written to disk. Views and pointers into the old text must not be used
// afterwards, because the bytes may have moved or been freed. The inserted text must not overlap
// the text of the database.
RTS_RESULT Splice(INI_DATABASE *db, size_t pos, size_t removeLen, std::string_view insert)
{
    DbLock lock(db);
    std::string_view text = Text(db);
    // The second test subtracts instead of adding, since pos + removeLen could overflow. The first
    // test guarantees that the subtraction does not go below zero.
    if (pos > text.size() || removeLen > text.size() - pos) return ERR_PARAMETER;
    size_t newLen = text.size() - removeLen + insert.size();
    // A text that does not grow is edited in place and needs no memory. In "a=100\n", putting "7"
    // for the 3 bytes at 2 copies one byte to 2, moves the single byte at 5 to 3 and gives "a=7\n"
    // with length 6 - 3 + 1 = 4.
    if (insert.size() <= removeLen && db->pszText != nullptr) {
        char *p = db->pszText;
        if (!insert.empty()) memcpy(p + pos, insert.data(), insert.size());
        // The source and the target of the tail can overlap, which memmove allows and memcpy does
        // not. The insertion before it cannot damage the tail because it is no longer than the
        // removed part.
        memmove(p + pos + insert.size(), p + pos + removeLen, text.size() - pos - removeLen);
        p[newLen] = 0;
        p[newLen + 1] = 0;
        db->ulLength = newLen;
        NoteChange();
        return ERR_OK;
    }
    // A growing text is put together in a new image: head, insertion, tail. The old image is freed
    // after the last copy, since text still points into it; when memory runs out the database is
    // unchanged.
    char *image = NewImage(newLen);
    if (image == nullptr) return ERR_NOMEMORY;
    if (pos) memcpy(image, text.data(), pos);
    if (!insert.empty()) memcpy(image + pos, insert.data(), insert.size());
    if (text.size() > pos + removeLen) memcpy(image + pos + insert.size(), text.data() + pos + removeLen, text.size() - pos - removeLen);
    FreeImage(db->pszText);
    db->pszText = image;
    db->ulLength = newLen;
    NoteChange();
    return ERR_OK;
}

RTS_RESULT AppendSection(INI_DATABASE *db, std::string_view section)
{
    DbLock lock(db);
    // The addition is built as a string of its own before Splice replaces the image it was derived
    // from.
    std::string add = ini::SectionAppendText(Text(db), section);
    return Splice(db, Text(db).size(), 0, add);
}

// Adds a line "key=value" and creates the section first when it is missing. It does not look for
// an existing key; IniWriteValue does that and calls this only when the key was not found.
RTS_RESULT InsertKey(INI_DATABASE *db, std::string_view section, std::string_view key, std::string_view value)
{
    DbLock lock(db);
    std::string header = ini::Bracketed(section, false);
    size_t pos = ini::FindHeader(Text(db), header);
    if (pos == ini::npos) {
        RTS_RESULT r = AppendSection(db, section);
        if (r != ERR_OK) return r;
        // Appending has replaced the image, so both the text and the header position are fetched
        // again.
        pos = ini::FindHeader(Text(db), header);
        if (pos == ini::npos) return ERR_FAILED;
    }
    ini::InsertPoint at = ini::FindInsertPoint(Text(db), pos);
    std::string line;
    // The 3 extra bytes are '=', the closing line feed and the optional leading one: "a" and "5"
    // give "\na=5\n", 1 + 1 + 3 = 5 bytes.
    line.reserve(key.size() + value.size() + 3);
    // Without this line feed the new key would be glued to the end of the line before it.
    if (at.needLf) line += '\n';
    line += key;
    line += '=';
    line += value;
    line += '\n';
    return Splice(db, at.pos, 0, line);
}

// The length has two meanings. Without a buffer it is the size needed including the NUL, so
// "hello" gives 6. With a buffer of 4 the same value gives "hel", length 3 without the NUL, and
// ERR_BUFFERSIZE.
RTS_RESULT CopyOut(std::string_view value, char *pszBuffer, RTS_I32 *piLen)
{
    if (pszBuffer == nullptr) {
        *piLen = static_cast<RTS_I32>(value.size() + 1);
        return ERR_OK;
    }
    // The length has to be at least 1 here: 0 would wrap around to a huge room. IniReadValue
    // rejects such lengths before it calls.
    size_t room = static_cast<size_t>(*piLen) - 1;
    size_t n = value.size() < room ? value.size() : room;
    memcpy(pszBuffer, value.data(), n);
    pszBuffer[n] = 0;
    *piLen = static_cast<RTS_I32>(n);
    return n < value.size() ? ERR_BUFFERSIZE : ERR_OK;
}

} // namespace settings

using namespace settings;

extern "C" {

// Gives back the record already open under this name, loaded anew, or makes a new one. The pool
// owns the record in both cases, and IniDelete ends its life. A null return comes with the reason
// in the result.
INI_DATABASE *IniOpen(const char *pszName, RTS_UI32 ulFlags, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    // The reference always has a target, so the code below can set the result without asking
    // whether the caller wants it.
    RTS_RESULT &result = pResult ? *pResult : dummy;
    if (pszName == nullptr || *pszName == 0) {
        result = ERR_PARAMETER;
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    PoolCreate();
    bool bare = strchr(pszName, '.') == nullptr;
    for (INI_DATABASE *db : Databases()) {
        // A name without a dot was stored with ".cfg" added, so it is compared by its beginning:
        // "app" finds "app.cfg".
        if (strcmp(db->szFileName, pszName) == 0 || (bare && strncmp(db->szFileName, pszName, strlen(pszName)) == 0)) {
            // The flags are not looked at for a database that is already open. When the new load
            // fails the caller gets null, but the record stays in the pool with its old text.
            result = Load(db);
            return result == ERR_OK ? db : nullptr;
        }
    }
    INI_DATABASE *db = NewRecord(&result);
    if (db == nullptr) return nullptr;
    result = ApplyNameRule(pszName, db->szFileName);
    if (result == ERR_OK) {
        if (ulFlags & INI_OPEN_DELETE) SysFileDelete(db->szFileName);
        result = Load(db);
        if (result != ERR_OK && result != ERR_NO_OBJECT) {
            /* it is there but cannot be read: left exactly as it is */
            LogAdd(nullptr, CMPID_CmpSettings, LOG_ERROR, result, 0, "Settings file %s cannot be read (%d): it is not used and stays unchanged",
                   db->szFileName, static_cast<int>(result));
        } else if (result == ERR_NO_OBJECT) {
            RTS_RESULT r;
            if (ulFlags & INI_OPEN_CREATE) {
                /* An empty file stays as it is; a missing one is made here, never through a link. */
                RTS_HANDLE h = SysFileOpen(db->szFileName, AM_APPEND, &r);
                if (h == RTS_INVALID_HANDLE && r == ERR_NO_OBJECT) h = SysFileOpenOwn(db->szFileName, AM_WRITE, 0666, &r);
                result = h == RTS_INVALID_HANDLE ? ERR_PERMISSION_DENIED : ERR_OK;
                if (h != RTS_INVALID_HANDLE) SysFileClose(h);
            } else if (ulFlags & INI_OPEN_MUST_EXIST) {
                // A file that is present but empty passes this test and is opened with no text.
                RTS_HANDLE h = SysFileOpen(db->szFileName, AM_APPEND, &r);
                result = h == RTS_INVALID_HANDLE ? ERR_PERMISSION_DENIED : ERR_OK;
                if (h != RTS_INVALID_HANDLE) SysFileClose(h);
            } else {
                // The text of the new record is empty, and WriteBack refuses that with
                // ERR_PARAMETER. Without a create or must-exist flag, a missing or empty file
                // therefore makes the open fail, and no file is created.
                result = WriteBack(db);
            }
        }
    }
    // The record is not in the list yet, so freeing it is enough.
    if (result != ERR_OK) {
        DeleteRecord(db);
        return nullptr;
    }
    Databases().push_back(db);
    NoteChange();
    return db;
}

// Opens a database from text in memory. No file is read or written here, and the pool is not
// searched for the name, so a second record with the same name is possible. The name matters
// later, when a write-back stores the text under it.
INI_DATABASE *IniOpen2(const char *pszName, const char *pText, RTS_UI32 ulLength, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &result = pResult ? *pResult : dummy;
    if (pszName == nullptr || (pText == nullptr && ulLength != 0)) {
        result = ERR_PARAMETER;
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    PoolCreate();
    INI_DATABASE *db = NewRecord(&result);
    if (db == nullptr) return nullptr;
    result = ApplyNameRule(pszName, db->szFileName);
    if (result == ERR_OK) {
        db->pszText = NewImage(ulLength);
        if (db->pszText == nullptr)
            result = ERR_NOMEMORY;
        else {
            // With length 0 pText may be null, and memcpy must not be given a null pointer.
            if (ulLength) memcpy(db->pszText, pText, ulLength);
            db->ulLength = ulLength;
        }
    }
    if (result != ERR_OK) {
        DeleteRecord(db);
        return nullptr;
    }
    Databases().push_back(db);
    NoteChange();
    return db;
}

// Closes a file handle still held by the record, if there is one. The record and its text stay in
// the pool and can still be read and written; IniDelete is what frees them.
RTS_RESULT IniClose(INI_DATABASE *pDb)
{
    if (pDb == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    if (!ValidHandle(pDb)) return ERR_PARAMETER;
    if (pDb->hFile == RTS_INVALID_HANDLE || pDb->hFile == nullptr) return ERR_OK;
    RTS_RESULT r = SysFileClose(pDb->hFile);
    pDb->hFile = RTS_INVALID_HANDLE;
    return r;
}

// Takes the database out of memory; the file on disk is not touched. The search through the list
// also serves as the check of the handle, so an unknown pointer gives ERR_FAILED without being
// dereferenced.
RTS_RESULT IniDelete(INI_DATABASE *pDb)
{
    if (pDb == nullptr) return ERR_FAILED;
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    auto &list = Databases();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == pDb) {
            // The iterator is no longer valid after this, which is why the loop is left by a
            // return.
            list.erase(it);
            // Done before the record is freed, so that the main database pointer never refers to
            // freed memory.
            if (MainDatabase() == pDb) SetMainDatabase(nullptr);
            DeleteRecord(pDb);
            NoteChange();
            return ERR_OK;
        }
    }
    return ERR_FAILED;
}

// Has three uses: with a null piLen it tests whether the key exists, with a null pszValue it gives
// the size needed, and with both it copies the value.
RTS_RESULT IniReadValue(INI_DATABASE *pDb, const char *pszSection, const char *pszKey, char *pszValue, RTS_I32 *piLen)
{
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    if (!ValidHandle(pDb)) return ERR_FAILED;
    if (pszSection == nullptr || pszKey == nullptr) return ERR_PARAMETER;
    // CopyOut subtracts 1 from this length, so zero and negative values have to be stopped here.
    if (pszValue != nullptr && piLen != nullptr && *piLen <= 0) return ERR_PARAMETER;
    std::string_view text = Text(pDb);
    size_t header = ini::FindHeader(text, ini::Bracketed(pszSection, false));
    if (header == ini::npos) return ERR_NO_OBJECT;
    size_t bodyStart = ini::HeaderEnd(text, header);
    size_t key = ini::FindKey(text, bodyStart, ini::BodyEndIni(text, bodyStart), pszKey);
    if (key == ini::npos) return ERR_NO_OBJECT;
    if (piLen == nullptr) return ERR_OK;
    ini::ValueSpan v = ini::ValueOf(text, key, strlen(pszKey));
    return CopyOut(text.substr(v.first, v.last - v.first), pszValue, piLen);
}

// Hands out a pointer into the image itself. The value does not end with a NUL there, as the rest
// of the text follows it, and the pointer is good until the next edit, load or delete. Names
// containing ".cfg" are refused, which includes names opened without a dot: "data" is stored as
// "data.cfg" and refused, "data.ini" is allowed.
RTS_RESULT IniReadValue2(INI_DATABASE *pDb, const char *pszSection, const char *pszKey, char **ppszValue)
{
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    if (!ValidHandle(pDb)) return ERR_FAILED;
    /* No raw access into the configuration file's text. */
    if (ini::IFind(pDb->szFileName, ".cfg", 0) != ini::npos) return ERR_NO_ACCESS_RIGHTS;
    if (pszSection == nullptr || pszKey == nullptr || ppszValue == nullptr) return ERR_PARAMETER;
    std::string_view text = Text(pDb);
    size_t header = ini::FindHeader(text, ini::Bracketed(pszSection, false));
    if (header == ini::npos) return ERR_NO_OBJECT;
    size_t bodyStart = ini::HeaderEnd(text, header);
    size_t key = ini::FindKey(text, bodyStart, ini::BodyEndIni(text, bodyStart), pszKey);
    if (key == ini::npos) return ERR_NO_OBJECT;
    *ppszValue = pDb->pszText + ini::ValueOf(text, key, strlen(pszKey)).first;
    return ERR_OK;
}

// Sets one value, or with null key, null value and length 0 appends just a section. Arguments and
// permissions are checked before the text is edited, and the file is written after the edit has
// succeeded.
RTS_RESULT IniWriteValue(INI_DATABASE *pDb, const char *pszSection, const char *pszKey, const char *pszValue, RTS_I32 iLen)
{
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    if (!ValidHandle(pDb)) return ERR_FAILED;
    if (pszKey == nullptr && pszValue == nullptr && iLen == 0) {
        /* append the section (or a comment line) when missing */
        if (pszSection == nullptr) return ERR_PARAMETER;
        RTS_RESULT r = ini::CheckSection(pszSection, true);
        if (r != ERR_OK) return r;
        // An existing section is left alone and nothing is written. A text starting with ';' is a
        // comment and is appended on each call, without a search for an equal one.
        if (pszSection[0] != ';' && ini::FindHeader(Text(pDb), ini::Bracketed(pszSection, false)) != ini::npos) return ERR_OK;
        r = AppendSection(pDb, pszSection);
        return r == ERR_OK ? WriteBack(pDb) : r;
    }
    if (pszSection == nullptr || pszKey == nullptr || pszValue == nullptr || iLen < 0) return ERR_PARAMETER;
    // iLen is an upper limit, and a NUL ends the value sooner: "abc" with 10 gives "abc", with 2
    // it gives "ab".
    std::string_view value(pszValue, strnlen(pszValue, static_cast<size_t>(iLen)));
    RTS_RESULT r = ini::CheckSection(pszSection, false);
    if (r == ERR_OK) r = ini::CheckKey(pszKey);
    if (r == ERR_OK) r = ini::CheckValue(value);
    if (r != ERR_OK) return r;
    // Protection is tested here although WriteBack tests it as well: by then the text in memory
    // would already differ from the file.
    if (IniCheckFilter(pDb, pszSection) != ERR_OK || pDb->bWriteProtected) return ERR_PERMISSION_DENIED;
    {
        // The block releases the database lock before WriteBack runs; the pool lock is held until
        // the end.
        DbLock lock(pDb);
        std::string_view text = Text(pDb);
        size_t header = ini::FindHeader(text, ini::Bracketed(pszSection, false));
        size_t key = ini::npos;
        if (header != ini::npos) {
            size_t bodyStart = ini::HeaderEnd(text, header);
            key = ini::FindKey(text, bodyStart, ini::BodyEndIni(text, bodyStart), pszKey);
        }
        if (key != ini::npos) {
            ini::ValueSpan v = ini::ValueOf(text, key, strlen(pszKey));
            // Just the bytes of the value are exchanged, so the key and whatever else stands on
            // the line are kept.
            r = Splice(pDb, v.first, v.last - v.first, value);
        } else {
            r = InsertKey(pDb, pszSection, pszKey, value);
        }
    }
    return r == ERR_OK ? WriteBack(pDb) : r;
}

// Changes the text in memory and does not write the file. The header form and the end of the
// section differ from those used for reading and writing values above; the two belong together and
// should be changed as a pair.
RTS_RESULT IniRemoveKey(INI_DATABASE *pDb, const char *pszSection, const char *pszKey)
{
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    if (!ValidHandle(pDb)) return ERR_FAILED;
    if (pszSection == nullptr || pszKey == nullptr) return ERR_PARAMETER;
    DbLock lock(pDb);
    std::string_view text = Text(pDb);
    size_t header = ini::FindHeader(text, ini::Bracketed(pszSection, true));
    if (header == ini::npos) return ERR_NO_OBJECT;
    size_t bodyStart = ini::HeaderEnd(text, header);
    size_t key = ini::FindKey(text, bodyStart, ini::BodyEndTyped(text, bodyStart), pszKey);
    if (key == ini::npos) return ERR_NO_OBJECT;
    // The span covers the line of the key and not just its value, so no rest of the entry stays
    // behind.
    ini::ValueSpan line = ini::KeyLineSpan(text, key);
    return Splice(pDb, line.first, line.last - line.first, {});
}

// Empties a section in memory, without a write-back. The span starts behind the closing bracket,
// so the header itself remains and the section can still be found afterwards.
RTS_RESULT IniRemoveAllKeys(INI_DATABASE *pDb, const char *pszSection)
{
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    if (!ValidHandle(pDb)) return ERR_FAILED;
    if (pszSection == nullptr) return ERR_PARAMETER;
    DbLock lock(pDb);
    std::string_view text = Text(pDb);
    size_t header = ini::FindHeader(text, ini::Bracketed(pszSection, true));
    if (header == ini::npos) return ERR_NO_OBJECT;
    size_t close = text.find(']', header);
    if (close == ini::npos) return ERR_PARAMETER;
    ini::ValueSpan keys = ini::SectionKeysSpan(text, close + 1);
    return Splice(pDb, keys.first, keys.last - keys.first, {});
}

// An invalid handle also gives 0, so a caller that has to tell it from an unprotected database
// needs pResult.
RTS_I32 IniIsWriteProtected(INI_DATABASE *pDb, RTS_RESULT *pResult)
{
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    if (!ValidHandle(pDb)) {
        if (pResult) *pResult = ERR_PARAMETER;
        return 0;
    }
    if (pResult) *pResult = ERR_OK;
    return pDb->bWriteProtected;
}

// The filter is one text in which the bracketed section name is searched; the brackets keep a name
// from matching inside a longer one. An empty filter allows every section. IniWriteValue turns any
// result other than ERR_OK into ERR_PERMISSION_DENIED.
RTS_RESULT IniCheckFilter(INI_DATABASE *pDb, const char *pszSection)
{
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    if (!ValidHandle(pDb) || pszSection == nullptr) return ERR_PARAMETER;
    if (pDb->szFilter[0] == 0) return ERR_OK;
    return ini::IFind(pDb->szFilter, ini::Bracketed(pszSection, true), 0) != ini::npos ? ERR_OK : ERR_FAILED;
}

RTS_RESULT IniSetFilter(INI_DATABASE *pDb, const char *pszFilter)
{
    std::lock_guard<std::recursive_mutex> guard(PoolLock());
    if (!ValidHandle(pDb)) return ERR_PARAMETER;
    // At most 254 characters are taken, so the NUL lands at index 254 or before, inside the 255
    // bytes. A null or empty filter clears the old one, after which every section may be written
    // again.
    size_t n = pszFilter ? strnlen(pszFilter, INI_MAX_FILTER - 1) : 0;
    if (n) memcpy(pDb->szFilter, pszFilter, n);
    pDb->szFilter[n] = 0;
    NoteChange();
    return ERR_OK;
}

} // extern "C"
