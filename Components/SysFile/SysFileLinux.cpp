// Linux part of SysFile: the operating-system functions on full paths (names ending in '_'), the
// operations on stream handles, and the component's Linux hook half.
#include "SysFileInternal.h"
#include "LogClasses.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "SysOsLog.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdarg.h>

namespace {

// One log object serves every function here. It learns about the component's hooks through
// SysFileOSHookFunction, and SysFileLogDebug writes through it.
SysOsLog s_log = SysOsLog::WithFilter(CMPID_SysFile, LOG_STD_FILTER, LOG_DEFAULT_MASK);

// A stream handle is the FILE pointer itself, so only null and RTS_INVALID_HANDLE can be
// recognised as unusable. A handle that was already closed passes this test and must not be used
// again.
FILE *Stream(RTS_HANDLE h)
{
    return (h == nullptr || h == RTS_INVALID_HANDLE) ? nullptr : static_cast<FILE *>(h);
}

// The error number is a parameter rather than read from errno here, so callers can save it before
// calls such as close() that may change errno.
const char *ErrText(int err)
{
    return strerror(err);
}

/* The copy program; looked up at fixed places so that no search path decides what runs. */
const char *CopyProgram()
{
    static const char *const candidates[] = {"/bin/cp", "/usr/bin/cp"};
    for (const char *p : candidates) {
        if (access(p, X_OK) == 0) return p;
    }
    // With neither candidate executable the first one is still returned. The spawn in SysFileCopy_
    // then does not succeed, and its log line names a concrete path.
    return candidates[0];
}

/* The command line as it appears in the log: each path quoted. */
void CommandText(char *out, size_t size, const char *prog, const char *src, const char *dst)
{
    // The quotes only make the log line readable. A quote inside a path is not escaped, so this
    // text must not be used to run anything.
    snprintf(out, size, "%s -f -- '%s' '%s'", prog, src, dst);
}

// The type bits exclude each other, so the order of the tests does not matter. A mode of 0, which
// OpenStream sets when fstat fails, matches none of them and gets the last text.
const char *KindText(mode_t mode)
{
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

/* Only regular files are opened; anything else named in their place is refused in one line that
   the default log filter shows, so an operator sees why a file is not used. */
void RefuseKind(const char *pszPath, mode_t mode)
{
    s_log.Add(LOG_ERROR, ERR_OPERATION_DENIED, 0, "File %s is %s: not opened", pszPath, KindText(mode));
}

// Callers have checked the range of am, so the default branch stands for AM_APPEND_PLUS. O_CREAT
// on AM_APPEND does not make that mode create files in the normal case, because both open
// functions return ERR_NO_OBJECT for a missing file before they get here.
int OpenFlags(ACCESS_MODE am)
{
    switch (am) {
    case AM_READ: return O_RDONLY;
    case AM_WRITE: return O_WRONLY | O_CREAT | O_TRUNC;
    case AM_APPEND: return O_WRONLY | O_CREAT | O_APPEND;
    case AM_READ_PLUS: return O_RDWR;
    case AM_WRITE_PLUS: return O_RDWR | O_CREAT | O_TRUNC;
    default: return O_RDWR | O_CREAT | O_APPEND;
    }
}

/* Opens without blocking (a FIFO or device swapped in after the test would otherwise hang the
   caller for ever), checks that a regular file was opened, then hands out an unbuffered stream.
   The truncation of the write modes is done only once the file is known to be regular. */
RTS_HANDLE OpenStream(const char *pszPath, ACCESS_MODE am, int flags, mode_t mode, const char *pszWho, RTS_RESULT *pResult)
{
    // O_TRUNC is taken out of the flags and remembered, because open() would otherwise empty the
    // file before its type is known.
    bool truncate = (flags & O_TRUNC) != 0;
    int fd = open(pszPath, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        // With O_NOFOLLOW, ELOOP is how open() reports that the last component is a link. Without
        // that flag it means too many links along the path, which is an ordinary failure.
        if (err == ELOOP && (flags & O_NOFOLLOW)) {
            RefuseKind(pszPath, S_IFLNK);
            *pResult = ERR_OPERATION_DENIED;
            return RTS_INVALID_HANDLE;
        }
        SysFileLogDebug(ERR_INVALID_HANDLE, "ERROR: %s: fopen(%s):%s", pszWho, pszPath, ErrText(err));
        if (err == EPERM || err == EACCES || err == EROFS)
            *pResult = ERR_OPERATION_DENIED;
        else if (err == ENOENT)
            *pResult = ERR_NO_OBJECT;
        else if (err == EEXIST)
            *pResult = ERR_DUPLICATE;
        else
            *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    struct stat st;
    // A failed fstat leaves st undefined. Mode 0 is not a regular file, so the next test refuses
    // the descriptor and closes it.
    if (fstat(fd, &st) != 0) st.st_mode = 0;
    if (!S_ISREG(st.st_mode)) {
        RefuseKind(pszPath, st.st_mode);
        close(fd);
        *pResult = ERR_OPERATION_DENIED;
        return RTS_INVALID_HANDLE;
    }
    int fl = fcntl(fd, F_GETFL);
    // O_NONBLOCK was wanted for the open only, so the stream is handed out with ordinary blocking
    // behaviour.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (truncate && ftruncate(fd, 0) != 0) {
        int err = errno;
        SysFileLogDebug(ERR_FAILED, "ERROR: %s: ftruncate(%s):%s", pszWho, pszPath, ErrText(err));
        close(fd);
        *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    // Indexed by am, so the order must match the ACCESS_MODE values from AM_READ (0) to
    // AM_APPEND_PLUS (5). The "w" modes do not truncate when used with fdopen, which is why
    // ftruncate was called above.
    static const char *const modes[] = {"rb", "wb", "ab", "rb+", "wb+", "ab+"};
    FILE *f = fdopen(fd, modes[am]);
    if (f == nullptr) {
        SysFileLogDebug(ERR_INVALID_HANDLE, "ERROR: %s: fopen(%s):%s", pszWho, pszPath, ErrText(errno));
        // Until fdopen succeeds the descriptor belongs to this function and has to be closed here.
        // Afterwards the stream owns it, and fclose releases both.
        close(fd);
        *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    // Without a buffer each write reaches the kernel at once, so fstat and ftruncate on the
    // descriptor agree with what was written through the stream. A failure is only logged, and the
    // stream stays usable.
    if (setvbuf(f, nullptr, _IONBF, 0) != 0)
        SysFileLogDebug(ERR_FAILED, "ERROR: SysFileOpen_: setvbuf:%s", ErrText(errno));
    *pResult = ERR_OK;
    return static_cast<RTS_HANDLE>(f);
}

} // namespace

extern "C" {

RTS_RESULT SysFileOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    (void)ulParam2;
    s_log.OnHook(ulHook, ulParam1);
    return ERR_OK;
}

// The argument list is passed on unformatted, and the entry always has class LOG_DEBUG. Messages
// an operator should see go to s_log directly with LOG_ERROR instead.
void SysFileLogDebug(RTS_RESULT errorId, const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    s_log.AddArg(LOG_DEBUG, errorId, 0, pszFormat, ap);
    va_end(ap);
}

// Opens a file by its full path and follows links: stat() examines the target, so a link to a
// regular file is accepted here, while SysFileOpenOwn_ refuses it. Missing files are created only
// for AM_WRITE, AM_WRITE_PLUS and AM_APPEND_PLUS.
RTS_HANDLE SysFileOpen_(const char *pszPath, ACCESS_MODE am, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    // The reference lets the rest of the function store its result without testing pResult each
    // time.
    RTS_RESULT &result = pResult ? *pResult : dummy;
    if (pszPath == nullptr || am < AM_READ || am > AM_APPEND_PLUS) {
        result = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }

    struct stat st;
    bool exists = false;
    bool writeProtected = false;
    if (stat(pszPath, &st) == 0) {
        exists = true;
        // The kernel lets root write regardless of permission bits, so a read-only file is
        // recognised here. Mode 0444 has none of the three write bits and counts as protected,
        // 0644 does not. For other users the open itself fails with EACCES.
        writeProtected = geteuid() == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    } else if (errno != ENOENT) {
        // After any other stat error the file counts as missing. Modes that need an existing file
        // then return ERR_NO_OBJECT, while the creating modes go on and report what open() says.
        SysFileLogDebug(ERR_FAILED, "ERROR: SysFileOpen_: stat64(%s): %s", pszPath, ErrText(errno));
    }

    if (exists && !S_ISREG(st.st_mode)) {
        RefuseKind(pszPath, st.st_mode);
        result = ERR_OPERATION_DENIED;
        return RTS_INVALID_HANDLE;
    }
    if (exists && writeProtected && am != AM_READ) {
        result = ERR_OPERATION_DENIED;
        return RTS_INVALID_HANDLE;
    }
    if (!exists && (am == AM_READ || am == AM_APPEND || am == AM_READ_PLUS)) {
        result = ERR_NO_OBJECT;
        return RTS_INVALID_HANDLE;
    }
    // The umask reduces 0666 for a new file, for example to 0644 with umask 022. An existing file
    // keeps its bits.
    return OpenStream(pszPath, am, OpenFlags(am), 0666, "SysFileOpen_", &result);
}

// Stricter than SysFileOpen_: a link as the last component is refused, a new file gets the
// permissions in ulMode, and with SYSFILE_OWN_USER_ONLY an existing file must belong to the
// effective user. Links in the directories above are still followed.
RTS_HANDLE SysFileOpenOwn_(const char *pszPath, ACCESS_MODE am, RTS_UI32 ulMode, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &result = pResult ? *pResult : dummy;
    if (pszPath == nullptr || am < AM_READ || am > AM_APPEND_PLUS) {
        result = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    /* A link is refused by the open itself (O_NOFOLLOW), so nothing can be swapped in between a
       test and the open. */
    struct stat st;
    // lstat() examines the name itself rather than a link's target. A failure for whatever reason
    // counts as missing.
    bool exists = lstat(pszPath, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        RefuseKind(pszPath, st.st_mode);
        result = ERR_OPERATION_DENIED;
        return RTS_INVALID_HANDLE;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        RefuseKind(pszPath, st.st_mode);
        result = ERR_OPERATION_DENIED;
        return RTS_INVALID_HANDLE;
    }
    if (exists && (ulMode & SYSFILE_OWN_USER_ONLY) && st.st_uid != geteuid()) {
        s_log.Add(LOG_ERROR, ERR_OPERATION_DENIED, 0, "File %s belongs to another user: not opened", pszPath);
        result = ERR_OPERATION_DENIED;
        return RTS_INVALID_HANDLE;
    }
    // The same rule for root as in SysFileOpen_: a file without any write bit is not opened for
    // writing.
    if (exists && am != AM_READ && geteuid() == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        result = ERR_OPERATION_DENIED;
        return RTS_INVALID_HANDLE;
    }
    if (!exists && (am == AM_READ || am == AM_APPEND || am == AM_READ_PLUS)) {
        result = ERR_NO_OBJECT;
        return RTS_INVALID_HANDLE;
    }
    int flags = OpenFlags(am) | O_NOFOLLOW;
    /* A new file is made here and nowhere else: a name that appeared meanwhile is not taken over. */
    if (!exists) flags |= O_EXCL;
    // The mask keeps just the nine permission bits and drops SYSFILE_OWN_USER_ONLY as well as any
    // set-id or sticky bit.
    mode_t mode = static_cast<mode_t>(ulMode & 0777);
    /* the creation applies the umask to these bits, so the file never gets more than asked for */
    RTS_HANDLE h = OpenStream(pszPath, am, flags, mode, "SysFileOpenOwn_", &result);
    // Only an existing file needs this comparison. A new one was created with O_EXCL, so no other
    // file can have been opened.
    if (h != RTS_INVALID_HANDLE && exists && (ulMode & SYSFILE_OWN_USER_ONLY)) {
        /* the file opened is the one examined, not one put in its place meanwhile */
        struct stat now;
        int fd = fileno(static_cast<FILE *>(h));
        // Inode numbers are unique only within one file system, so device and inode are compared
        // together. The owner is read again because it may have changed since lstat().
        if (fd < 0 || fstat(fd, &now) != 0 || now.st_uid != geteuid() || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
            fclose(static_cast<FILE *>(h));
            result = ERR_OPERATION_DENIED;
            return RTS_INVALID_HANDLE;
        }
    }
    return h;
}

// The stream is gone after fclose even when it reports an error. The handle must not be used or
// closed again after ERR_FAILED.
RTS_RESULT SysFileClose_(RTS_HANDLE hFile)
{
    FILE *f = Stream(hFile);
    if (f == nullptr) return ERR_PARAMETER;
    if (fclose(f) != 0) {
        SysFileLogDebug(ERR_FAILED, "ERROR: SysFileClose_: fclose: %s", ErrText(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

// Unlinking a link removes the link, not its target. A file that is still open loses its name but
// stays usable through its handles until they are closed.
RTS_RESULT SysFileDelete_(const char *pszPath)
{
    if (pszPath == nullptr || *pszPath == 0) return ERR_NO_OBJECT;
    if (unlink(pszPath) != 0) {
        SysFileLogDebug(ERR_FAILED, "ERROR: SysFileDelete_: unlink(%s):%s", pszPath, ErrText(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

// An existing file under the new name is replaced in one step, so other processes see either the
// old or the new one. Both paths must be on the same file system, otherwise rename() fails.
RTS_RESULT SysFileRename_(const char *pszOldPath, const char *pszNewPath)
{
    if (pszOldPath == nullptr || pszNewPath == nullptr) return ERR_PARAMETER;
    if (rename(pszOldPath, pszNewPath) != 0) {
        SysFileLogDebug(ERR_FAILED, "ERROR: SysFileRename_: rename(%s, %s):%s", pszOldPath, pszNewPath, ErrText(errno));
        return ERR_FAILED;
    }
    /* The new name reaches the media before the caller goes on. */
    SysFileSyncDir_(pszNewPath);
    return ERR_OK;
}

// Returns 0 for an empty file as well as for a failure, so only pResult tells them apart. Null
// paths, missing files and directories all give ERR_NO_OBJECT; the error numbers set here merely
// choose the log text.
RTS_UI64 SysFileGetSize_(const char *pszPath, RTS_RESULT *pResult)
{
    struct stat st;
    int err = 0;
    if (pszPath == nullptr)
        err = EINVAL;
    else if (stat(pszPath, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    if (err != 0) {
        SysFileLogDebug(ERR_NO_OBJECT, "SysFileGetSize_: stat(%s):%s", pszPath ? pszPath : "", ErrText(err));
        if (pResult) *pResult = ERR_NO_OBJECT;
        return 0;
    }
    if (pResult) *pResult = ERR_OK;
    return static_cast<RTS_UI64>(st.st_size);
}

RTS_RESULT SysFileGetTime_(const char *pszPath, FILE_TIMES *pFileTime)
{
    if (pszPath == nullptr || *pszPath == 0 || pFileTime == nullptr) return ERR_PARAMETER;
    struct stat st;
    if (stat(pszPath, &st) != 0) {
        SysFileLogDebug(ERR_NO_OBJECT, "SysFileGetTime_: stat(%s): %s", pszPath, ErrText(errno));
        return ERR_NO_OBJECT;
    }
    // st_ctime is the time of the last inode change, which chmod or a rename also moves, so this
    // value can be later than the moment the file was made.
    pFileTime->tCreation = static_cast<RTS_UI32>(st.st_ctime);
    pFileTime->tLastAccess = static_cast<RTS_UI32>(st.st_atime);
    pFileTime->tLastModification = static_cast<RTS_UI32>(st.st_mtime);
    return ERR_OK;
}

// Runs the copy program, waits for it, flushes the copy and its directory, then measures the
// destination. The reported count is therefore the size of the finished file, and it stays 0 on
// every error return.
RTS_RESULT SysFileCopy_(const char *pszDestPath, const char *pszSourcePath, RTS_UI64 *pulCopied)
{
    if (pulCopied) *pulCopied = 0;
    if (pszDestPath == nullptr || pszSourcePath == nullptr) return ERR_PARAMETER;
    RTS_RESULT res;
    SysFileGetSize_(pszSourcePath, &res);
    if (res != ERR_OK) {
        SysFileLogDebug(ERR_NO_OBJECT, "SysFileCopy_: SysFileGetSize_ returned: %d", (int)res);
        return ERR_NO_OBJECT;
    }
    // At most 255 characters per path are accepted here, fewer than SYSFILE_MAX_PATH allows
    // elsewhere.
    if (strlen(pszDestPath) >= 256 || strlen(pszSourcePath) >= 256) {
        SysFileLogDebug(ERR_PARAMETER, "SysFileCopy_: Path to long");
        return ERR_PARAMETER;
    }

    /* The copy program gets both paths as separate arguments, behind "--" so that a name beginning
       with '-' is never taken for an option; no shell ever sees them. */
    const char *prog = CopyProgram();
    char *const argv[] = {const_cast<char *>(prog), const_cast<char *>("-f"), const_cast<char *>("--"),
                          const_cast<char *>(pszSourcePath), const_cast<char *>(pszDestPath), nullptr};
    // The child gets an empty environment, so no variable of this process influences the copy.
    char *const envp[] = {nullptr};
    pid_t pid;
    int status = 0;
    // posix_spawn returns its error number and need not set errno, so only the comparison with 0
    // counts.
    bool ok = posix_spawn(&pid, prog, nullptr, nullptr, argv, envp) == 0;
    if (ok) {
        pid_t w;
        // A signal can interrupt the wait. Without the retry the copy would be reported as failed
        // while still running, and the child would never be collected.
        do {
            w = waitpid(pid, &status, 0);
        } while (w < 0 && errno == EINTR);
        // A child ended by a signal has no exit status, so WIFEXITED must be tested before
        // WEXITSTATUS.
        ok = w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok) {
        // 600 bytes suffice: 11 for the longer program path, 255 for each file path and 12 for the
        // fixed text make 533 characters plus the NUL.
        char cmd[600];
        CommandText(cmd, sizeof(cmd), prog, pszSourcePath, pszDestPath);
        SysFileLogDebug(ERR_FAILED, "ERROR: SysFileCopy_: system(%s) failed", cmd);
        return ERR_FAILED;
    }
    // The data was written by another process, but fsync works on the file and not on the
    // descriptor that wrote it, so a read-only descriptor is enough. If this open fails, the copy
    // still counts as done.
    int fd = open(pszDestPath, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    SysFileSyncDir_(pszDestPath);
    RTS_UI64 size = SysFileGetSize_(pszDestPath, &res);
    if (res != ERR_OK) return ERR_FAILED;
    if (pulCopied) *pulCopied = size;
    return ERR_OK;
}

// Resolves links, "." and ".." to an absolute path; every component must exist. A result that does
// not fit is cut, terminated and reported with ERR_BUFFERSIZE: "/tmp/abcd" (9 characters) with
// nSize 8 yields "/tmp/ab". Callers must not use the text as a path in that case.
RTS_RESULT SysFileGetRealPath_(const char *pszPath, char *pszRealPath, RTS_SIZE nSize)
{
    if (pszPath == nullptr || pszRealPath == nullptr || nSize == 0) return ERR_PARAMETER;
    // With a null buffer realpath allocates the result itself, so it is released with free() once
    // copied.
    char *real = realpath(pszPath, nullptr);
    if (real == nullptr) {
        switch (errno) {
        case ENOENT: return ERR_NO_OBJECT;
        case EACCES: return ERR_PERMISSION_DENIED;
        case EINVAL: return ERR_PARAMETER;
        case ENAMETOOLONG: return ERR_NOBUFFER;
        default: return ERR_FAILED;
        }
    }
    size_t len = strlen(real);
    RTS_RESULT result = ERR_OK;
    if (len >= nSize) {
        len = nSize - 1;
        result = ERR_BUFFERSIZE;
    }
    memcpy(pszRealPath, real, len);
    pszRealPath[len] = 0;
    free(real);
    return result;
}

RTS_RESULT SysFileCopyPermissions_(RTS_HANDLE hFile, const char *pszTemplatePath)
{
    FILE *f = Stream(hFile);
    if (f == nullptr || pszTemplatePath == nullptr) return ERR_PARAMETER;
    struct stat st;
    if (stat(pszTemplatePath, &st) != 0) return ERR_NO_OBJECT;
    int fd = fileno(f);
    // The mask drops the file type but keeps the set-id and sticky bits along with the
    // permissions. Unlike a creation, fchmod is not reduced by the umask. Owner and group are not
    // copied.
    if (fd < 0 || fchmod(fd, st.st_mode & 07777) != 0) {
        SysFileLogDebug(ERR_FAILED, "ERROR: SysFileCopyPermissions_: fchmod(%s):%s", pszTemplatePath, ErrText(errno));
        return ERR_FAILED;
    }
    /* the new bits reach the media with the inode, not only with later data */
    fsync(fd);
    return ERR_OK;
}

RTS_RESULT SysFileCreateParentDirs_(const char *pszPath)
{
    if (pszPath == nullptr) return ERR_PARAMETER;
    char dir[SYSFILE_MAX_PATH];
    const char *slash = strrchr(pszPath, '/');
    // A bare name or a file directly under "/" has no directory to create.
    if (slash == nullptr || slash == pszPath) return ERR_OK;
    size_t len = static_cast<size_t>(slash - pszPath);
    if (len >= sizeof(dir)) return ERR_BUFFERSIZE;
    memcpy(dir, pszPath, len);
    dir[len] = 0;
    // Walks the path and creates one level at each '/' and at the end. For "/a/b/c.txt" len is 4
    // and dir is "/a/b": i = 2 creates "/a", i = 4 creates "/a/b". Starting at 1 skips the leading
    // slash, which would give an empty name.
    for (size_t i = 1; i <= len; i++) {
        if (i < len && dir[i] != '/') continue;
        char saved = dir[i];
        // The path is cut in place for mkdir and restored afterwards, since later rounds need the
        // whole string. errno is saved at once for the test and the log.
        dir[i] = 0;
        int rc = mkdir(dir, 0777);
        int err = errno;
        dir[i] = saved;
        // EEXIST is the normal case for the upper levels and also covers a directory that another
        // process made meanwhile.
        if (rc != 0 && err != EEXIST) {
            dir[i] = 0;
            SysFileLogDebug(ERR_FAILED, "ERROR: SysFileCreateParentDirs_: mkdir(%s):%s", dir, ErrText(err));
            return ERR_FAILED;
        }
    }
    return ERR_OK;
}

// Best effort: there is no result, and a path that is too long or a directory that cannot be
// opened is passed over silently. Callers succeed even if nothing was flushed.
void SysFileSyncDir_(const char *pszPath)
{
    char dir[SYSFILE_MAX_PATH] = ".";
    const char *slash = pszPath ? strrchr(pszPath, '/') : nullptr;
    if (slash != nullptr) {
        // "/a/b" gives "/a", and "/b" keeps its slash and gives "/". A name without a slash leaves
        // the preset ".".
        size_t len = slash == pszPath ? 1 : static_cast<size_t>(slash - pszPath);
        if (len >= sizeof(dir)) return;
        memcpy(dir, pszPath, len);
        dir[len] = 0;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

/* ---- operations on handles ---- */

RTS_SIZE SysFileRead(RTS_HANDLE hFile, void *pbyBuffer, RTS_SIZE ulSize, RTS_RESULT *pResult)
{
    FILE *f = Stream(hFile);
    if (f == nullptr || pbyBuffer == nullptr) {
        if (pResult) *pResult = ERR_PARAMETER;
        return 0;
    }
    // Clears an end-of-file mark left by an earlier read, so a file that has grown can be read on,
    // and makes the ferror test below speak for this call only.
    clearerr(f);
    size_t n = fread(pbyBuffer, 1, ulSize, f);
    // A short count at the end of the file is not an error: the result is ERR_OK, and SysFileEOF
    // tells whether the end was met.
    if (pResult) *pResult = ferror(f) ? ERR_FAILED : ERR_OK;
    return n;
}

RTS_SIZE SysFileWrite(RTS_HANDLE hFile, const void *pbyBuffer, RTS_SIZE ulSize, RTS_RESULT *pResult)
{
    FILE *f = Stream(hFile);
    // A write of zero bytes is refused with ERR_PARAMETER, while SysFileRead accepts a size of
    // zero.
    if (f == nullptr || pbyBuffer == nullptr || ulSize == 0) {
        if (pResult) *pResult = ERR_PARAMETER;
        return 0;
    }
    clearerr(f);
    // Reset so that ENOSPC below can only come from this write. After a partial write the count
    // returned still tells how many bytes were taken.
    errno = 0;
    size_t n = fwrite(pbyBuffer, 1, ulSize, f);
    if (pResult) {
        if (n == ulSize)
            *pResult = ERR_OK;
        else
            *pResult = errno == ENOSPC ? ERR_DEVICE_FULL : ERR_FAILED;
    }
    return n;
}

RTS_RESULT SysFileSetPos(RTS_HANDLE hFile, RTS_UI64 ulOffset)
{
    FILE *f = Stream(hFile);
    if (f == nullptr) return ERR_PARAMETER;
    // Offsets above INT64_MAX would turn negative in off_t, so they are refused before the cast. A
    // position beyond the end is allowed, and a later write there leaves a gap that reads as
    // zeros.
    if (ulOffset > static_cast<RTS_UI64>(INT64_MAX) || fseeko(f, static_cast<off_t>(ulOffset), SEEK_SET) != 0) {
        SysFileLogDebug(ERR_FAILED, "ERROR: SysFileSetPos: fseeko(%p, %zu, SEEK_SET):%s", static_cast<void *>(f),
                        static_cast<size_t>(ulOffset), ErrText(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT SysFileGetPos(RTS_HANDLE hFile, RTS_UI64 *pulPos)
{
    FILE *f = Stream(hFile);
    if (f == nullptr || pulPos == nullptr) return ERR_PARAMETER;
    off_t pos = ftello(f);
    if (pos < 0) {
        SysFileLogDebug(ERR_FAILED, "ERROR: ftello(%p):%s", static_cast<void *>(f), ErrText(errno));
        return ERR_FAILED;
    }
    *pulPos = static_cast<RTS_UI64>(pos);
    return ERR_OK;
}

RTS_UI64 SysFileGetSizeByHandle(RTS_HANDLE hFile, RTS_RESULT *pResult)
{
    FILE *f = Stream(hFile);
    if (f == nullptr) {
        if (pResult) *pResult = ERR_PARAMETER;
        return 0;
    }
    int fd = fileno(f);
    if (fd < 0) {
        SysFileLogDebug(ERR_PARAMETER, "ERROR: SysFileGetSizeByHandle: fileno(%p):%s", static_cast<void *>(f), ErrText(errno));
        if (pResult) *pResult = ERR_PARAMETER;
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SysFileLogDebug(ERR_NO_OBJECT, "SysFileGetSizeByHandle: fstat(%p):%s", static_cast<void *>(f), ErrText(errno));
        if (pResult) *pResult = ERR_NO_OBJECT;
        return 0;
    }
    if (pResult) *pResult = ERR_OK;
    return static_cast<RTS_UI64>(st.st_size);
}

// ERR_OK means the end was met, ERR_FAILED that it was not. The mark is set only by a read that
// tried to go past the end: after reading exactly 10 bytes of a 10-byte file this still gives
// ERR_FAILED, and after the next read, which returns 0, ERR_OK.
RTS_RESULT SysFileEOF(RTS_HANDLE hFile)
{
    FILE *f = Stream(hFile);
    if (f == nullptr) return ERR_PARAMETER;
    return feof(f) ? ERR_OK : ERR_FAILED;
}

// Works in two stages: fflush hands anything held by the stream to the kernel, then fdatasync
// brings the data to the media, with the file size if it changed.
RTS_RESULT SysFileFlush(RTS_HANDLE hFile)
{
    FILE *f = Stream(hFile);
    if (f == nullptr) return ERR_PARAMETER;
    if (fflush(f) != 0) {
        SysFileLogDebug(ERR_FAILED, "SysFileFlush: fflush:%s", ErrText(errno));
        return ERR_FAILED;
    }
    int fd = fileno(f);
    if (fd < 0) {
        SysFileLogDebug(ERR_FAILED, "SysFileFlush: fileno:%s", ErrText(errno));
        return ERR_FAILED;
    }
    if (fdatasync(fd) != 0) {
        int err = errno;
        SysFileLogDebug(ERR_OK, "SysFileFlush: fdatasync:%s", ErrText(err));
        // A system without fdatasync counts as flushed, so callers do not fail there; other errors
        // are returned.
        return err == ENOSYS ? ERR_OK : ERR_FAILED;
    }
    return ERR_OK;
}

// Sets the length in both directions: a larger value extends the file with zero bytes. The
// stream's position stays where it was, so callers that shorten a file may have to call
// SysFileSetPos before writing on.
RTS_RESULT SysFileTruncate(RTS_HANDLE hFile, RTS_UI64 ulLength)
{
    FILE *f = Stream(hFile);
    if (f == nullptr) return ERR_PARAMETER;
    int fd = fileno(f);
    if (fd < 0) {
        SysFileLogDebug(ERR_FAILED, "SysFileTruncate: fileno:%s", ErrText(errno));
        return ERR_FAILED;
    }
    if (ulLength > static_cast<RTS_UI64>(INT64_MAX) || ftruncate(fd, static_cast<off_t>(ulLength)) != 0) {
        SysFileLogDebug(ERR_FAILED, "SysFileTruncate: ftruncate:%s", ErrText(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

// Only the handle value is tested, not the state of the stream: 0 for a usable value, 1 for null
// or RTS_INVALID_HANDLE.
RTS_I32 SysFileGetStatus(RTS_HANDLE hFile, RTS_RESULT *pResult)
{
    if (Stream(hFile) == nullptr) {
        if (pResult) *pResult = ERR_PARAMETER;
        return 1;
    }
    if (pResult) *pResult = ERR_OK;
    return 0;
}

} // extern "C"
