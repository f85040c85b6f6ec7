// Linux part of SysDir: the operating-system functions on paths as given (names ending in '_') and
// the component's Linux hook half.
#include "SysDir.h"
#include "SysDirInternal.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "SysOsLog.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Wraps the POSIX directory calls and turns their outcome into RTS result codes, with debug
// messages through the shared s_log. An open directory is a heap record whose address is the
// handle: SysDirOpen_ creates it, SysDirRead_ steps its stream and joins the stored path with an
// entry's name to query the status, and SysDirClose_ frees it. The handle must not be used after
// that. The other path functions keep no record and work directly on the path they get.
SysOsLog s_log = SysOsLog::WithFilter(CMPID_SysDir, LOG_STD_FILTER, LOG_DEFAULT_MASK);

__attribute__((format(printf, 2, 3))) void LogDebug(RTS_RESULT errorId, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    s_log.AddArg(LOG_DEBUG, errorId, 0, format, ap);
    va_end(ap);
}

/* An open directory: its path and the system's stream. */
struct DirRecord {
    char path[SYSDIR_MAX_PATH];
    DIR *stream;
};

// Filters out only null and RTS_INVALID_HANDLE; any other value is taken as the address of a
// record, so callers must pass handles that are still open.
DirRecord *Record(RTS_HANDLE h)
{
    return (h == nullptr || h == RTS_INVALID_HANDLE) ? nullptr : static_cast<DirRecord *>(h);
}

void CopyName(char *out, RTS_I32 size, const char *name)
{
    if (out == nullptr || size <= 0) return;
    size_t n = strnlen(name, static_cast<size_t>(size) - 1);
    memcpy(out, name, n);
    out[n] = 0;
}

} // namespace

extern "C" {

RTS_RESULT SysDirOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    s_log.OnHook(ulHook, ulParam1);
    return ERR_OK;
}

const char *SysDirHandlePath(RTS_HANDLE hDir)
{
    DirRecord *r = Record(hDir);
    return r ? r->path : nullptr;
}

RTS_HANDLE SysDirOpen_(const char *pszPath, char *pszEntry, RTS_I32 iMaxEntry, DIR_ENTRY_INFO *pInfo, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &result = pResult ? *pResult : dummy;
    if (pszPath == nullptr) {
        result = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    // Accepts at most 254 characters, so that SysDirRead_ can append '/' and the NUL within 256
    // bytes.
    if (strlen(pszPath) >= SYSDIR_MAX_PATH - 1) {
        result = ERR_BUFFERSIZE;
        return RTS_INVALID_HANDLE;
    }
    auto *rec = static_cast<DirRecord *>(malloc(sizeof(DirRecord)));
    if (rec == nullptr) {
        LogDebug(ERR_INVALID_HANDLE, "ERROR: SysDirOpen_: malloc:%s", strerror(errno));
        result = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    // An empty path means the current directory; storing it as an absolute path keeps later status
    // queries right even after a chdir.
    if (*pszPath == 0) {
        if (getcwd(rec->path, sizeof(rec->path)) == nullptr) {
            LogDebug(ERR_INVALID_HANDLE, "ERROR: SysDirOpen_: getcwd:%s", strerror(errno));
            free(rec);
            result = ERR_FAILED;
            return RTS_INVALID_HANDLE;
        }
    } else {
        memcpy(rec->path, pszPath, strlen(pszPath) + 1);
    }
    rec->stream = opendir(rec->path);
    if (rec->stream == nullptr) {
        LogDebug(ERR_INVALID_HANDLE, "ERROR: SysDirOpen_: opendir(%s):%s", rec->path, strerror(errno));
        free(rec);
        result = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    result = ERR_OK;
    // A failed first read changes only the result: the handle is still returned and must be closed
    // by the caller.
    if (pszEntry != nullptr) result = SysDirRead_(rec, pszEntry, iMaxEntry, pInfo);
    return rec;
}

RTS_RESULT SysDirRead_(RTS_HANDLE hDir, char *pszEntry, RTS_I32 iMaxEntry, DIR_ENTRY_INFO *pInfo)
{
    DirRecord *rec = Record(hDir);
    if (rec == nullptr) return ERR_PARAMETER;
    char full[SYSDIR_MAX_PATH];
    size_t len = strnlen(rec->path, SYSDIR_MAX_PATH - 2);
    memcpy(full, rec->path, len);
    if (len == 0 || full[len - 1] != '/') {
        if (len + 1 >= sizeof(full)) return ERR_NOBUFFER;
        full[len++] = '/';
    }
    full[len] = 0;

    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // only a cleared errno tells the two apart.
    errno = 0;
    struct dirent *e = readdir(rec->stream);
    if (e == nullptr) {
        if (errno == 0) return ERR_END_OF_OBJECT;
        LogDebug(ERR_FAILED, "ERROR:SysDirRead_: readdir:%s", strerror(errno));
        return ERR_FAILED;
    }
    CopyName(pszEntry, iMaxEntry, e->d_name);
    if (pInfo == nullptr) return ERR_OK;
    // The zeroed record stays as it is when the joined path is too long or lstat fails; the call
    // still returns ERR_OK, and the entry then reads as a file of size 0.
    memset(pInfo, 0, sizeof(*pInfo));
    size_t nameLen = strlen(e->d_name);
    // For the directory "/data/" len is 6, so a name of 249 characters still fits with its NUL,
    // while 250 gives 256 and skips the status.
    if (len + nameLen >= sizeof(full)) return ERR_OK;
    memcpy(full + len, e->d_name, nameLen + 1);
    /* lstat: a symbolic link is reported as what it is (a file entry), never as the directory it
       points to, so that recursive walks do not leave the tree through it. */
    struct stat st;
    if (lstat(full, &st) != 0) {
        LogDebug(ERR_FAILED, "ERROR: SysDirRead_: stat64(%s): %s", full, strerror(errno));
        return ERR_OK;
    }
    if (S_ISDIR(st.st_mode)) {
        pInfo->eType = DIR_ENTRY_DIRECTORY;
    } else {
        pInfo->eType = DIR_ENTRY_FILE;
        pInfo->ulSize = static_cast<RTS_UI64>(st.st_size);
    }
    pInfo->tChanged = static_cast<RTS_UI32>(st.st_ctime);
    pInfo->tAccessed = static_cast<RTS_UI32>(st.st_atime);
    pInfo->tModified = static_cast<RTS_UI32>(st.st_mtime);
    return ERR_OK;
}

RTS_RESULT SysDirClose_(RTS_HANDLE hDir)
{
    DirRecord *rec = Record(hDir);
    if (rec == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    if (closedir(rec->stream) != 0) {
        LogDebug(ERR_FAILED, "ERROR: SysDirClose_: closedir(%p):%s", static_cast<void *>(rec->stream), strerror(errno));
        result = ERR_FAILED;
    }
    // The record is freed even when closedir fails, so the handle is dead after either result.
    free(rec);
    return result;
}

RTS_RESULT SysDirCreate_(const char *pszPath)
{
    if (pszPath == nullptr || *pszPath == 0) return ERR_PARAMETER;
    if (mkdir(pszPath, 0777) == 0) return ERR_OK;
    // Saved at once because logging may change errno, which selects the result below.
    int err = errno;
    LogDebug(ERR_FAILED, "ERROR: SysDirCreate_: mkdir(%s):%s", pszPath, strerror(err));
    if (err == ENOENT) return ERR_NO_OBJECT;
    if (err == EEXIST) return ERR_DUPLICATE;
    return ERR_FAILED;
}

RTS_RESULT SysDirDelete_(const char *pszPath)
{
    if (pszPath == nullptr || *pszPath == 0) return ERR_PARAMETER;
    // rmdir removes only empty directories; one that still has entries gives ERR_NO_OBJECT just as
    // a missing one does.
    if (rmdir(pszPath) == 0) return ERR_OK;
    LogDebug(ERR_NO_OBJECT, "ERROR: SysDirDelete_: rmdir(%s):%s", pszPath, strerror(errno));
    return ERR_NO_OBJECT;
}

RTS_RESULT SysDirRename_(const char *pszOldPath, const char *pszNewPath)
{
    if (pszOldPath == nullptr || pszNewPath == nullptr) return ERR_PARAMETER;
    if (rename(pszOldPath, pszNewPath) == 0) return ERR_OK;
    LogDebug(ERR_FAILED, "ERROR: SysDirRename_: rename(%s, %s):%s", pszOldPath, pszNewPath, strerror(errno));
    return ERR_FAILED;
}

RTS_RESULT SysDirGetCurrent_(char *pszPath, RTS_I32 iMaxDir)
{
    if (pszPath == nullptr || iMaxDir <= 0) return ERR_PARAMETER;
    if (getcwd(pszPath, static_cast<size_t>(iMaxDir)) == nullptr) {
        LogDebug(ERR_NO_OBJECT, "ERROR: SysDirGetCurrent_: getcwd(%s, %d):%s", "", (int)iMaxDir, strerror(errno));
        // The buffer is undefined after a failed getcwd, for example when iMaxDir leaves no room
        // for the NUL, so it is made an empty string.
        pszPath[0] = 0;
        return ERR_NO_OBJECT;
    }
    return ERR_OK;
}

RTS_RESULT SysDirSetCurrent_(const char *pszPath)
{
    if (pszPath == nullptr || *pszPath == 0) return ERR_PARAMETER;
    return chdir(pszPath) == 0 ? ERR_OK : ERR_NO_OBJECT;
}

RTS_RESULT SysDirIsLink_(const char *pszPath)
{
    struct stat st;
    if (pszPath == nullptr) return ERR_PARAMETER;
    char p[SYSDIR_MAX_PATH + 2];
    // Trailing slashes are cut from a copy because lstat on "/a/link/" would follow the link; a
    // lone "/" is kept.
    size_t n = strnlen(pszPath, sizeof(p) - 1);
    memcpy(p, pszPath, n);
    while (n > 1 && p[n - 1] == '/') n--;
    p[n] = 0;
    return (lstat(p, &st) == 0 && S_ISLNK(st.st_mode)) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysDirCopyLink_(const char *pszDestPath, const char *pszSourcePath)
{
    char target[4096];
    // readlink writes no terminator, hence the byte held back. The target text is copied
    // unchanged, so a relative one resolves from the destination's directory.
    ssize_t n = readlink(pszSourcePath, target, sizeof(target) - 1);
    if (n < 0) {
        LogDebug(ERR_FAILED, "ERROR: SysDirCopyLink_: readlink(%s):%s", pszSourcePath, strerror(errno));
        return ERR_FAILED;
    }
    target[n] = 0;
    struct stat st;
    // lstat looks at the destination itself, so a link to a directory is replaced and only a real
    // directory is refused.
    if (lstat(pszDestPath, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ERR_DUPLICATE;
        unlink(pszDestPath);
    }
    if (symlink(target, pszDestPath) != 0) {
        LogDebug(ERR_FAILED, "ERROR: SysDirCopyLink_: symlink(%s):%s", pszDestPath, strerror(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

} // extern "C"
