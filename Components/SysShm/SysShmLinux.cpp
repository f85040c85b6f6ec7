// Linux part of SysShm: POSIX shared-memory objects, mappings of the retain path, the settings of
// [SysShm] and the component's log filter.
#include "SysShmInternal.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "SettingsCalls.h"
#include "SysOsLog.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Connects the component to Linux shared memory: a hook loads the retain path and the sync flag
// into file-wide variables, and the mapping calls turn a name or an offset into an address in this
// process. Both mapping functions open a descriptor, check it, map it, close it and fill the
// ShmMapping only on success. SysShmOsUnmap and SysShmOsUnlink undo that in two separate steps,
// one for the view and one for the name. CH_INIT2 has to run before a retain mapping is made, or
// the defaults apply. Failed system calls are mostly logged through SysShmLogDebug.
SysOsLog s_log = SysOsLog::WithFilter(CMPID_SysShm, LOG_STD_FILTER, LOG_DEFAULT_MASK);
char s_szRetainPath[SYSSHM_MAX_RETAIN_PATH + 1] = SYSSHM_DEFAULT_RETAIN_PATH;
bool s_bRetainDsync = false;

/* Objects are readable and writable by their owner only: the area's users run as one user. */
constexpr mode_t kShmMode = 0600;

void ReadSettings()
{
    char szPath[SYSSHM_MAX_RETAIN_PATH + 1] = {};
    RTS_I32 len = (RTS_I32)sizeof(szPath);
    const RTS_RESULT r = SettgGetStringValue(SYSSHM_SECTION, SYSSHM_KEY_RETAIN_PATH, szPath, &len, SYSSHM_DEFAULT_RETAIN_PATH, 0);
    if (r == ERR_BUFFERSIZE)
        s_log.Add(LOG_WARNING, ERR_BUFFERSIZE, 0, "Retain path longer than %d characters: %s is used", SYSSHM_MAX_RETAIN_PATH,
                  SYSSHM_DEFAULT_RETAIN_PATH);
    // An error, including a value too long for the buffer, and an empty setting both end at the
    // default, so a truncated path is never opened.
    if (r != ERR_OK || szPath[0] == 0)
        strcpy(szPath, SYSSHM_DEFAULT_RETAIN_PATH);
    szPath[SYSSHM_MAX_RETAIN_PATH] = 0;
    memcpy(s_szRetainPath, szPath, sizeof(s_szRetainPath));
    RTS_I32 dsync = 0;
    SettgGetIntValue(SYSSHM_SECTION, SYSSHM_KEY_RETAIN_DSYNC, &dsync, 0, 0);
    // Any nonzero value turns O_DSYNC on for later retain mappings; views already mapped are not
    // affected.
    s_bRetainDsync = dsync != 0;
}

/* An object's owner as the log names it: the user name with its uid, or the uid alone. */
void OwnerName(uid_t uid, char *psz, size_t n)
{
    struct passwd pw;
    struct passwd *pFound = nullptr;
    char buf[1024];
    // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. The
    // name points into buf and must be copied out before returning.
    if (getpwuid_r(uid, &pw, buf, sizeof(buf), &pFound) == 0 && pFound != nullptr && pw.pw_name != nullptr)
        snprintf(psz, n, "%s (uid %u)", pw.pw_name, (unsigned)uid);
    else
        snprintf(psz, n, "uid %u", (unsigned)uid);
}

RTS_SIZE PageSize()
{
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? (RTS_SIZE)n : 4096u;
}

} // namespace

extern "C" RTS_RESULT SysShmOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    // The log filter gets the hook first because ReadSettings may itself log through it.
    s_log.OnHook(ulHook, ulParam1);
    if (ulHook == CH_INIT2)
        ReadSettings();
    return ERR_OK;
}

void SysShmLogDebug(RTS_RESULT errorId, const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    s_log.AddArg(LOG_DEBUG, errorId, 0, pszFormat, ap);
    va_end(ap);
}

// Returns the static buffer itself, so the caller must not free it, and its text changes when
// CH_INIT2 reads the settings.
const char *SysShmOsRetainPath(void) { return s_szRetainPath; }

RTS_RESULT SysShmOsCheckLogArea(const char *pszName)
{
    // Without O_CREAT this check never brings the area into being.
    int fd = shm_open(pszName, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return ERR_OK; /* not there yet: it is made readable by this user only */
    struct stat st;
    RTS_RESULT r = ERR_OK;
    if (fstat(fd, &st) != 0) {
        r = ERR_FAILED;
    } else if (st.st_uid != geteuid()) {
        s_log.Add(LOG_ERROR, ERR_OPERATION_DENIED, 0, "Shared memory log area %s belongs to user %u: not used", pszName,
                  (unsigned)st.st_uid);
        r = ERR_OPERATION_DENIED;
    } else if ((st.st_mode & 0077) != 0 && fchmod(fd, kShmMode) != 0) {
        // Mode 0644 leaves 0044 under the mask and triggers the fchmod, while 0600 leaves 0. A
        // failed fchmod is only logged, and the result stays ERR_OK.
        SysShmLogDebug(ERR_FAILED, "ERROR: fchmod(\"%s\"): %s", pszName, strerror(errno));
    }
    close(fd);
    return r;
}

RTS_RESULT SysShmOsMapNamed(const char *pszName, RTS_SIZE ulSize, bool bMayCreate, ShmMapping *pMap)
{
    bool bCreated = false;
    int fd = shm_open(pszName, O_RDWR | O_CLOEXEC, kShmMode);
    if (fd < 0 && errno == ENOENT && bMayCreate) {
        /* Exclusive, so that an object that appeared meanwhile is treated as an existing one. */
        fd = shm_open(pszName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kShmMode);
        // bCreated decides the cleanup: later failures unlink only an object made by this call,
        // never one that others may be using.
        if (fd >= 0)
            bCreated = true;
        else if (errno == EEXIST)
            fd = shm_open(pszName, O_RDWR | O_CLOEXEC, kShmMode);
    }
    if (fd < 0) {
        SysShmLogDebug(ERR_NO_OBJECT, "ERROR: NewSharedMemory: shm_open(\"%s\",bCreate = %d): %s", pszName,
                       bMayCreate ? 1 : 0, strerror(errno));
        return ERR_NO_OBJECT;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SysShmLogDebug(ERR_NO_OBJECT, "ERROR: NewSharedMemory: fstat: %s", strerror(errno));
        close(fd);
        if (bCreated)
            shm_unlink(pszName);
        return ERR_NO_OBJECT;
    }
    /* An object of another user is not ours to map: another user could read or change what this
       process keeps there. */
    if (st.st_uid != geteuid()) {
        char szOwner[96];
        OwnerName(st.st_uid, szOwner, sizeof(szOwner));
        s_log.Add(LOG_ERROR, ERR_NO_OBJECT, 0, "Shared memory %s belongs to user %s, not to this process's user: not used",
                  pszName, szOwner);
        close(fd);
        return ERR_OPERATION_DENIED;
    }
    // With an existing object of 4096 bytes, a request of 0 maps 4096, a request of 1000 maps 1000
    // and leaves the length alone, and a request of 8192 extends the object first.
    RTS_SIZE ulLength = (RTS_SIZE)st.st_size;
    if (!bCreated && ulSize == 0)
        ulSize = ulLength;
    /* An existing object is only ever grown: other processes may map all of it. */
    if (bCreated || ulSize > ulLength) {
        if (ftruncate(fd, (off_t)ulSize) != 0) {
            SysShmLogDebug(ERR_NOMEMORY, "ERROR: NewSharedMemory: ftruncate: %s", strerror(errno));
            close(fd);
            if (bCreated)
                shm_unlink(pszName);
            return ERR_NOMEMORY;
        }
    }
    // mmap rejects length 0, so that case skips the call and is logged as EINVAL, since errno
    // would hold an unrelated value.
    void *p = ulSize > 0 ? mmap(nullptr, ulSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
        SysShmLogDebug(ERR_NO_OBJECT, "ERROR: NewSharedMemory: mmap:%s", strerror(ulSize > 0 ? errno : EINVAL));
        close(fd);
        if (bCreated)
            shm_unlink(pszName);
        return ERR_NO_OBJECT;
    }
    // The mapping outlives its descriptor, so a failed close is logged but does not fail the call.
    if (close(fd) != 0)
        SysShmLogDebug(ERR_FAILED, "ERROR: NewSharedMemory: close:%s", strerror(errno));
    pMap->pBase = static_cast<RTS_UI8 *>(p);
    pMap->pMapping = p;
    pMap->ulMappingSize = ulSize;
    pMap->ulSize = ulSize;
    pMap->bExisted = !bCreated;
    return ERR_OK;
}

RTS_RESULT SysShmOsMapRetain(RTS_UINTPTR ulOffset, RTS_SIZE ulSize, ShmMapping *pMap)
{
    int flags = O_RDWR | O_CLOEXEC | (s_bRetainDsync ? O_DSYNC : 0);
    int fd = open(s_szRetainPath, flags);
    if (fd < 0) {
        SysShmLogDebug(ERR_NO_OBJECT, "ERROR: NewSharedMemory: open(\"%s\", %d): %s", s_szRetainPath, flags,
                       strerror(errno));
        return ERR_NO_OBJECT;
    }
    /* A regular file shorter than the view would fault on the first access past its end. */
    struct stat st;
    // Testing the offset first keeps the unsigned subtraction from wrapping. For a file of 8192
    // bytes and an area of 4096, offset 4096 just fits, while offset 5000 leaves 3192 and is
    // refused. Devices skip the length test because their st_size does not give a usable length.
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ((RTS_UI64)st.st_size < (RTS_UI64)ulOffset ||
                                                         (RTS_UI64)st.st_size - ulOffset < (RTS_UI64)ulSize))) {
        SysShmLogDebug(ERR_NO_OBJECT, "ERROR: NewSharedMemory: open(\"%s\", %d): %s", s_szRetainPath, flags,
                       "file shorter than the area");
        close(fd);
        return ERR_NO_OBJECT;
    }
    /* The system maps whole pages: map from the page holding the offset. */
    RTS_SIZE ulDelta = ulOffset % PageSize();
    // mmap requires a page-aligned offset. With 4096-byte pages, offset 5000 gives a delta of 904:
    // the mapping starts at 4096, is 904 bytes longer, and pBase lies 904 bytes into it.
    void *p = ulSize > 0 ? mmap(nullptr, ulSize + ulDelta, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                (off_t)(ulOffset - ulDelta))
                         : MAP_FAILED;
    if (p == MAP_FAILED) {
        SysShmLogDebug(ERR_NO_OBJECT, "ERROR: NewSharedMemory: mmap: %s", strerror(ulSize > 0 ? errno : EINVAL));
        close(fd);
        return ERR_NO_OBJECT;
    }
    if (close(fd) != 0)
        SysShmLogDebug(ERR_FAILED, "ERROR: NewSharedMemory: close:%s", strerror(errno));
    pMap->pBase = static_cast<RTS_UI8 *>(p) + ulDelta;
    pMap->pMapping = p;
    pMap->ulMappingSize = ulSize + ulDelta;
    pMap->ulSize = ulSize;
    // Nothing is created on this path, so the contents always count as already present.
    pMap->bExisted = true;
    return ERR_OK;
}

// Expects pMapping and ulMappingSize from the ShmMapping, not pBase and ulSize: for a retain view
// pBase may lie inside a page, and munmap accepts only page-aligned addresses.
RTS_RESULT SysShmOsUnmap(void *pMapping, RTS_SIZE ulMappingSize)
{
    if (munmap(pMapping, ulMappingSize) != 0) {
        SysShmLogDebug(ERR_FAILED, "ERROR: SysSharedMemoryCloseLinux: munmap: %s", strerror(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

// Only the name goes away. Existing mappings stay usable until they are unmapped, and a later
// create under the same name makes a separate object.
RTS_RESULT SysShmOsUnlink(const char *pszName)
{
    if (shm_unlink(pszName) != 0) {
        SysShmLogDebug(ERR_FAILED, "ERROR: SysSharedMemoryCloseLinux: shm_unlink(%s): %s", pszName, strerror(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}
