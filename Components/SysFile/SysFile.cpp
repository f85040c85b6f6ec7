// Entry of SysFile: export tables, the hook function, the class instance with ISysFile, the
// operations on names and the open/close events.
#include "SysFileInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "CmpEventMgr.h"
#include "SysMem.h"
#include "SysFileLogBackend.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define SYSFILE_VERSION RTS_KERNEL_VERSION /* 3.5.21.30 */

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SYSFILE_MAX_PATH", SYSFILE_MAX_PATH,
     "a name whose full path does not fit (terminator included) is refused rather than cut"},
    {"SYSFILE_MAX_NAME", SYSFILE_MAX_NAME,
     "a longer name is refused (ERR_BUFFERSIZE or ERR_NOBUFFER) rather than cut"},
    {"SYSFILE_MAX_EXPANSION_DEPTH", SYSFILE_MAX_EXPANSION_DEPTH,
     "a deeper chain of placeholders is taken as one that refers back to itself: ERR_OVERFLOW"},
};

namespace {

// The component frame gets its address; SysFileAtEntry takes the manager's lookup function from
// it.
COMPONENT_INIT_RECORD s_cm;
// Both event handles are valid only from CH_INIT2 to CH_EXIT2. Files opened or closed outside that
// span work normally but post no event.
RTS_HANDLE s_hEventOpen = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventClose = RTS_INVALID_HANDLE;

/* Names resolved into local buffers. */
struct ResolvedPath {
    char path[SYSFILE_MAX_PATH];
    RTS_RESULT result;
    // The path may be used only when ok() is true. Each object holds SYSFILE_MAX_PATH bytes on the
    // stack, and SysFileRename and SysFileCopy need two of them at once.
    explicit ResolvedPath(const char *name) { result = SysFileResolveName(name, path, sizeof(path)); }
    bool ok() const { return result == ERR_OK; }
};

} // namespace

extern "C" {

/* ---- logging and events ---- */

void SysFilePostOpen(RTS_HANDLE hFile, const char *pszPath, ACCESS_MODE am)
{
    if (!RtsHandleValid(s_hEventOpen)) return;
    // The record carries the pointer and not a copy of the text. Callers such as SysFileOpen pass
    // a buffer on their own stack, which is gone once they return.
    SYSFILE_OPEN_EVENT_PARAM p = {hFile, pszPath, static_cast<RTS_UI32>(am)};
    EventPost2(s_hEventOpen, 1, 1, &p);
}

void SysFilePostClose(RTS_HANDLE hFile)
{
    if (!RtsHandleValid(s_hEventClose)) return;
    SYSFILE_CLOSE_EVENT_PARAM p = {hFile};
    EventPost2(s_hEventClose, 2, 1, &p);
}

/* ---- operations on names ---- */

RTS_HANDLE SysFileOpen(const char *pszFile, ACCESS_MODE am, RTS_RESULT *pResult)
{
    // Stands in when the caller passes no result pointer. The code below also reads the result to
    // decide on a second attempt, so it needs a real variable and not just a skipped write.
    RTS_RESULT dummy;
    RTS_RESULT &result = pResult ? *pResult : dummy;
    if (pszFile == nullptr || *pszFile == 0) {
        result = ERR_NO_OBJECT;
        return RTS_INVALID_HANDLE;
    }
    ResolvedPath p(pszFile);
    if (!p.ok()) {
        result = p.result;
        return RTS_INVALID_HANDLE;
    }
    // The modes listed here can change the content, so the path's map entry is dropped before the
    // file is opened. It is gone even if the open then fails.
    if (am == AM_WRITE || am == AM_APPEND || am == AM_WRITE_PLUS || am == AM_APPEND_PLUS) SysFileMapRemove(p.path);
    RTS_HANDLE h = SysFileOpen_(p.path, am, &result);
    // ERR_NO_OBJECT in a mode that creates the file suggests a missing directory. For "a/b/c.txt"
    // without "a/b", the parents are created and the open is tried once more. A path without a
    // slash has no parent to create, and volatile paths are left out. If creating the directories
    // fails, the result of the first attempt stands.
    if (h == RTS_INVALID_HANDLE && result == ERR_NO_OBJECT &&
        (am == AM_WRITE || am == AM_WRITE_PLUS || am == AM_APPEND_PLUS) && strchr(p.path, '/') != nullptr &&
        !SysFileIsInVolatile(p.path)) {
        if (SysFileCreateParentDirs_(p.path) == ERR_OK) h = SysFileOpen_(p.path, am, &result);
    }
    // Posted only for a successful open and with the resolved path, so receivers don't see the
    // name as the caller wrote it.
    if (h != RTS_INVALID_HANDLE) SysFilePostOpen(h, p.path, am);
    return h;
}

// Follows the same steps as SysFileOpen and additionally hands ulMode to both attempts. A change
// to the retry or to the map handling in one of the two functions belongs in the other as well.
RTS_HANDLE SysFileOpenOwn(const char *pszFile, ACCESS_MODE am, RTS_UI32 ulMode, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &result = pResult ? *pResult : dummy;
    if (pszFile == nullptr || *pszFile == 0) {
        result = ERR_NO_OBJECT;
        return RTS_INVALID_HANDLE;
    }
    ResolvedPath p(pszFile);
    if (!p.ok()) {
        result = p.result;
        return RTS_INVALID_HANDLE;
    }
    // Phrased as an exclusion: a mode other than AM_READ and AM_READ_PLUS drops the map entry.
    if (am != AM_READ && am != AM_READ_PLUS) SysFileMapRemove(p.path);
    RTS_HANDLE h = SysFileOpenOwn_(p.path, am, ulMode, &result);
    if (h == RTS_INVALID_HANDLE && result == ERR_NO_OBJECT &&
        (am == AM_WRITE || am == AM_WRITE_PLUS || am == AM_APPEND_PLUS) && strchr(p.path, '/') != nullptr &&
        !SysFileIsInVolatile(p.path)) {
        if (SysFileCreateParentDirs_(p.path) == ERR_OK) h = SysFileOpenOwn_(p.path, am, ulMode, &result);
    }
    if (h != RTS_INVALID_HANDLE) SysFilePostOpen(h, p.path, am);
    return h;
}

// The event goes out before the file is closed, so the handle still refers to an open file when it
// is posted. A null or invalid handle posts nothing, but it is still passed on so that
// SysFileClose_ determines the result.
RTS_RESULT SysFileClose(RTS_HANDLE hFile)
{
    if (hFile != nullptr && hFile != RTS_INVALID_HANDLE) SysFilePostClose(hFile);
    return SysFileClose_(hFile);
}

RTS_RESULT SysFileDelete(const char *pszFile)
{
    if (pszFile == nullptr) return ERR_PARAMETER;
    ResolvedPath p(pszFile);
    if (!p.ok()) return p.result;
    // Done before the delete, so the entry is gone even when SysFileDelete_ fails.
    SysFileMapRemove(p.path);
    return SysFileDelete_(p.path);
}

/* Whether a resolved path names an existing file, tested by opening it for reading. */
static RTS_RESULT TestExists(const char *pszPath)
{
    RTS_RESULT res;
    RTS_HANDLE h = SysFileOpen_(pszPath, AM_READ, &res);
    // The error of the open is passed on unchanged. ERR_NO_OBJECT means the file is absent, while
    // another error leaves the question open; SysFileRename relies on that difference for the
    // destination.
    if (h == RTS_INVALID_HANDLE) return res;
    // SysFileClose posts a close event, so the matching open event is posted here to keep the two
    // paired for receivers.
    SysFilePostOpen(h, pszPath, AM_READ);
    SysFileClose(h);
    return ERR_OK;
}

// Refuses to overwrite: the source must open for reading and the destination must be absent. The
// source is tested before the new name is even resolved, so a missing source is reported first.
RTS_RESULT SysFileRename(const char *pszOldFile, const char *pszNewFile)
{
    if (pszOldFile == nullptr || pszNewFile == nullptr || *pszOldFile == 0 || *pszNewFile == 0) return ERR_PARAMETER;
    ResolvedPath from(pszOldFile);
    if (!from.ok()) return from.result;
    RTS_RESULT res = TestExists(from.path);
    // Whatever kept the source from opening, the caller gets ERR_NO_OBJECT.
    if (res != ERR_OK) return ERR_NO_OBJECT;
    ResolvedPath to(pszNewFile);
    if (!to.ok()) return to.result;
    res = TestExists(to.path);
    if (res == ERR_OK) return ERR_DUPLICATE;
    // Only a clear "no such file" lets the rename go on. A destination that exists but cannot be
    // opened returns its own error here instead of being replaced.
    if (res != ERR_NO_OBJECT) return res;
    res = SysFileRename_(from.path, to.path);
    // The map entry follows the file only after the rename succeeded; otherwise it would describe
    // a path that holds no such file.
    if (res == ERR_OK) SysFileMapRename(from.path, to.path);
    return res;
}

// Checks both files first and leaves the transfer to SysFileCopy_. Callers can tell the stages
// apart: ERR_FAILED for a name that cannot be resolved, ERR_NO_OBJECT for a source that cannot be
// opened, ERR_PARAMETER for a destination that cannot be written. The underlying error appears
// only in the log. The checks use the underscore functions and therefore post no open or close
// events.
RTS_RESULT SysFileCopy(const char *pszDestFile, const char *pszSourceFile, RTS_UI64 *pulCopied)
{
    // Cleared first, so the caller reads 0 after each early return.
    if (pulCopied) *pulCopied = 0;
    ResolvedPath dst(pszDestFile);
    if (!dst.ok()) {
        SysFileLogDebug(ERR_FAILED, "SysFileCopy: FileGetPath() returned %d for %s", (int)dst.result, pszDestFile ? pszDestFile : "");
        return ERR_FAILED;
    }
    ResolvedPath src(pszSourceFile);
    if (!src.ok()) {
        SysFileLogDebug(ERR_FAILED, "SysFileCopy: FileGetPath() returned %d for %s", (int)src.result, pszSourceFile ? pszSourceFile : "");
        return ERR_FAILED;
    }
    RTS_RESULT res;
    RTS_HANDLE hSrc = SysFileOpen_(src.path, AM_READ, &res);
    if (hSrc == RTS_INVALID_HANDLE) {
        SysFileLogDebug(ERR_NO_OBJECT, "SysFileCopy: SysFileOpen_ returned %d for the source file", (int)res);
        return ERR_NO_OBJECT;
    }
    /* Prove that the destination can be written without changing it. */
    RTS_HANDLE hDst = SysFileOpen_(dst.path, AM_READ, &res);
    // An existing destination is opened with AM_APPEND because that asks for write access and
    // keeps the content. If this fails, hDst is invalid again and the common exit below handles
    // it.
    if (hDst != RTS_INVALID_HANDLE) {
        SysFileClose_(hDst);
        hDst = SysFileOpen_(dst.path, AM_APPEND, &res);
        if (hDst == RTS_INVALID_HANDLE)
            SysFileLogDebug(ERR_PARAMETER, "SysFileCopy: SysFileOpen_ returned %d with AM_APPEND for destination file", (int)res);
    } else if (res == ERR_NO_OBJECT) {
        // Reached only when the read attempt reported no such file, so AM_WRITE has no old content
        // to truncate here.
        hDst = SysFileOpen_(dst.path, AM_WRITE, &res);
        if (hDst == RTS_INVALID_HANDLE)
            SysFileLogDebug(ERR_PARAMETER, "SysFileCopy: SysFileOpen_ returned %d with AM_WRITE for destination file", (int)res);
    } else {
        SysFileLogDebug(ERR_PARAMETER, "SysFileCopy: SysFileOpen_ returned %d with AM_READ for destination file", (int)res);
    }
    // The source is already open at this point and must be closed on this path too.
    if (hDst == RTS_INVALID_HANDLE) {
        SysFileClose_(hSrc);
        return ERR_PARAMETER;
    }
    // Both handles served only as a test. They are closed before SysFileCopy_ works on the same
    // two paths.
    SysFileClose_(hSrc);
    SysFileClose_(hDst);
    return SysFileCopy_(dst.path, src.path, pulCopied);
}

// A return of 0 can mean an empty file or a name that could not be resolved; only pResult tells
// them apart.
RTS_UI64 SysFileGetSize(const char *pszFile, RTS_RESULT *pResult)
{
    ResolvedPath p(pszFile);
    if (!p.ok()) {
        if (pResult) *pResult = p.result;
        return 0;
    }
    return SysFileGetSize_(p.path, pResult);
}

RTS_RESULT SysFileGetTime(const char *pszFile, FILE_TIMES *pFileTime)
{
    if (pszFile == nullptr || pFileTime == nullptr) return ERR_PARAMETER;
    ResolvedPath p(pszFile);
    if (!p.ok()) return p.result;
    return SysFileGetTime_(p.path, pFileTime);
}

// Judges the name alone, without resolving it or touching the file system, and ERR_OK means
// invisible. "dir/.profile" gives ERR_OK; ".", ".." and "..x" give ERR_FAILED, as does "dir/",
// whose last part is empty.
RTS_RESULT SysFileIsInvisible(const char *pszFile)
{
    if (pszFile == nullptr) return ERR_PARAMETER;
    const char *slash = strrchr(pszFile, '/');
    const char *name = slash ? slash + 1 : pszFile;
    return (name[0] == '.' && name[1] != 0 && name[1] != '.') ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysFileCopyPermissions(RTS_HANDLE hFile, const char *pszTemplateFile)
{
    if (pszTemplateFile == nullptr) return ERR_PARAMETER;
    ResolvedPath p(pszTemplateFile);
    if (!p.ok()) return p.result;
    // Only the template is given by name and resolved; the target is the file already open behind
    // hFile.
    return SysFileCopyPermissions_(hFile, p.path);
}

// Callers of the interface table reach this too and must be ready for a null name.
char *SysFileGetName(RTS_HANDLE, RTS_RESULT *pResult)
{
    if (pResult) *pResult = ERR_NOTIMPLEMENTED;
    return nullptr;
}

RTS_RESULT SysFileDeleteByHandle(RTS_HANDLE)
{
    return ERR_NOTIMPLEMENTED;
}

/* ---- class instance ---- */

/* The common instance head, then the two interface tables, each preceded by a pointer to the
   instance (ILogBackend carries it as its first entry). */
struct SysFileInstance {
    // Must stay the first member: InstQueryInterface hands out the instance address itself as the
    // base interface.
    CLASS_INSTANCE_HEAD head;
    // Lies directly in front of the table, so the owning instance can be found one pointer before
    // an ISysFile address. The assertion below fails the build if a member or padding gets in
    // between.
    void *pSysFileInstance;
    ISysFile itfSysFile;
    ILogBackend itfLogBackend;
};
static_assert(offsetof(SysFileInstance, itfSysFile) == offsetof(SysFileInstance, pSysFileInstance) + sizeof(void *));

static RTS_I32 InstAddRef(void *pInst)
{
    auto *inst = static_cast<SysFileInstance *>(pInst);
    return static_cast<RTS_I32>(__atomic_add_fetch(&inst->head.iRefCount, 1, __ATOMIC_ACQ_REL));
}

// Only counts down and returns the new value. Reaching zero frees nothing here; the memory goes
// back in SysFile__DeleteInstance.
static RTS_I32 InstRelease(void *pInst)
{
    auto *inst = static_cast<SysFileInstance *>(pInst);
    return static_cast<RTS_I32>(__atomic_sub_fetch(&inst->head.iRefCount, 1, __ATOMIC_ACQ_REL));
}

// The tables are part of the instance and are filled when they are asked for, so a returned
// pointer lives only as long as the instance. Each successful query takes one reference, which the
// caller gives back with Release. An unknown id or a null instance yields null and
// ERR_NOT_SUPPORTED, with the count unchanged.
static void *InstQueryInterface(void *pInst, ITFID iid, RTS_RESULT *pResult)
{
    auto *inst = static_cast<SysFileInstance *>(pInst);
    void *itf = nullptr;
    if (inst != nullptr) {
        if (iid == ITFID_IBase) {
            itf = inst;
        } else if (iid == ITFID_ISysFile) {
            ISysFile &t = inst->itfSysFile;
            // Entries that are not assigned below stay null.
            memset(&t, 0, sizeof(t));
            inst->pSysFileInstance = inst;
            t.ISysFileOpen = SysFileOpen;
            t.ISysFileClose = SysFileClose;
            t.ISysFileGetStatus = SysFileGetStatus;
            t.ISysFileGetName = SysFileGetName;
            t.ISysFileRead = SysFileRead;
            t.ISysFileWrite = SysFileWrite;
            t.ISysFileDelete = SysFileDelete;
            t.ISysFileDeleteByHandle = SysFileDeleteByHandle;
            t.ISysFileRename = SysFileRename;
            t.ISysFileSetPos = SysFileSetPos;
            t.ISysFileGetPos = SysFileGetPos;
            t.ISysFileGetSize = SysFileGetSize;
            t.ISysFileGetSizeByHandle = SysFileGetSizeByHandle;
            t.ISysFileGetTime = SysFileGetTime;
            t.ISysFileEOF = SysFileEOF;
            t.ISysFileCopy = SysFileCopy;
            t.ISysFileGetPath = SysFileGetPath;
            itf = &t;
        } else if (iid == ITFID_ILogBackend) {
            // The backend table is filled elsewhere. Should that return null, the query counts as
            // not supported and takes no reference.
            itf = CsvLogFillBackendTable(&inst->itfLogBackend, inst);
        }
    }
    if (itf != nullptr) InstAddRef(inst);
    if (pResult) *pResult = itf != nullptr ? ERR_OK : ERR_NOT_SUPPORTED;
    return itf;
}

// Accepts only the class id of SysFile. The new instance starts with a reference count of 0, and
// its ISysFile table stays empty until the first query for it.
RTS_HANDLE SysFile__CreateInstance(CLASSID cid, RTS_RESULT *pResult)
{
    if (cid != CLASSID_CSysFile) {
        if (pResult) *pResult = ERR_PARAMETER;
        return nullptr;
    }
    RTS_RESULT res = ERR_OK;
    auto *inst = static_cast<SysFileInstance *>(SysMemAllocData("SysFile", sizeof(SysFileInstance), &res));
    if (inst == nullptr) {
        if (pResult) *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    // Gives the count and both tables a defined start, so it has to come before the assignments
    // below.
    memset(inst, 0, sizeof(*inst));
    inst->head.hObject = RTS_INVALID_HANDLE;
    inst->head.AddRef = InstAddRef;
    inst->head.Release = InstRelease;
    inst->head.QueryInterface = InstQueryInterface;
    inst->head.ClassId = CLASSID_CSysFile;
    inst->pSysFileInstance = inst;
    // The backend table carries its instance pointer inside, as its first entry, whereas ISysFile
    // has it in front.
    inst->itfLogBackend.pInstance = inst;
    if (pResult) *pResult = ERR_OK;
    return inst;
}

// Frees the memory whatever the reference count says, so the caller must make sure that no
// interface pointer is still in use.
RTS_RESULT SysFile__DeleteInstance(RTS_HANDLE hInstance)
{
    if (hInstance == nullptr || hInstance == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    return SysMemFreeData("SysFile", hInstance);
}

/* ---- component ---- */

static const EXPORT_TABLE_ROW s_exportTable[] = {
    EXPORT_ROW(SysFileOpen),
    EXPORT_ROW(SysFileOpen_),
    EXPORT_ROW(SysFileClose),
    EXPORT_ROW(SysFileClose_),
    EXPORT_ROW(SysFileRead),
    EXPORT_ROW(SysFileWrite),
    EXPORT_ROW(SysFileSetPos),
    EXPORT_ROW(SysFileGetPos),
    EXPORT_ROW(SysFileGetSize),
    EXPORT_ROW(SysFileGetSize_),
    EXPORT_ROW(SysFileGetSizeByHandle),
    EXPORT_ROW(SysFileGetTime),
    EXPORT_ROW(SysFileGetTime_),
    EXPORT_ROW(SysFileEOF),
    EXPORT_ROW(SysFileFlush),
    EXPORT_ROW(SysFileTruncate),
    EXPORT_ROW(SysFileGetStatus),
    EXPORT_ROW(SysFileGetName),
    EXPORT_ROW(SysFileDelete),
    EXPORT_ROW(SysFileDelete_),
    EXPORT_ROW(SysFileDeleteByHandle),
    EXPORT_ROW(SysFileRename),
    EXPORT_ROW(SysFileRename_),
    EXPORT_ROW(SysFileCopy),
    EXPORT_ROW(SysFileCopy_),
    EXPORT_ROW(SysFileIsInvisible),
    EXPORT_ROW(SysFileGetRealPath_),
    EXPORT_ROW(SysFileGetPath),
    EXPORT_ROW(SysFileCopyPermissions),
    EXPORT_ROW(SysFileCopyPermissions_),
    EXPORT_ROW(SysFileOpenOwn),
    EXPORT_ROW(SysFileOpenOwn_),
    EXPORT_ROW(SysFileGetPath2),
    EXPORT_ROW(SysFileGetFullPath),
    EXPORT_ROW(SysFileGetFullPath2),
    EXPORT_ROW(SysFileGetIecPath),
    EXPORT_ROW(SysFileGetIecPath2),
    EXPORT_ROW(SysFileGetFirstConfiguredPath),
    EXPORT_ROW(SysFileGetNextConfiguredPath),
    EXPORT_ROW(SysFileGetNextConfiguredPath2),
    EXPORT_ROW(SysFileRegisterPlaceholder),
    EXPORT_ROW(SysFileSetIecPath),
    EXPORT_ROW(SysFileGetPlcLogicPrefix),
    EXPORT_ROW(SysFilePlcLogicPrefix),
    EXPORT_ROW(SysFileAddToBlacklist),
    EXPORT_ROW(SysFileIsBlacklisted),
    EXPORT_ROW(SysFileIsOnlineAccessDenied),
    EXPORT_ROW(SysFileIsOnlineModifyAccessDenied),
    EXPORT_ROW(SysFileGenerateCRC),
    EXPORT_ROW(SysFileGenerateCRC2),
    EXPORT_ROW(SysFileGenerateCRC3),
    EXPORT_ROW(SysFileGenerateCRC2_),
    EXPORT_ROW(SysFileGenerateCRC3_),
    EXPORT_TABLE_END,
};

// The lower-case functions form the table for application code; the frame receives it separately
// from s_exportTable. The end row terminates the list and must stay last.
static const EXPORT_TABLE_ROW s_iecTable[] = {
    APP_EXPORT_ROW(sysfileopen),
    APP_EXPORT_ROW(sysfileclose),
    APP_EXPORT_ROW(sysfileread),
    APP_EXPORT_ROW(sysfilewrite),
    APP_EXPORT_ROW(sysfiletruncate),
    APP_EXPORT_ROW(sysfilesetpos),
    APP_EXPORT_ROW(sysfilegetpos),
    APP_EXPORT_ROW(sysfilegetsize),
    APP_EXPORT_ROW(sysfilegetsizebyhandle),
    APP_EXPORT_ROW(sysfilegettime),
    APP_EXPORT_ROW(sysfileeof),
    APP_EXPORT_ROW(sysfileflush),
    APP_EXPORT_ROW(sysfilegetstatus),
    APP_EXPORT_ROW(sysfilegetstatus2),
    APP_EXPORT_ROW(sysfilegetname),
    APP_EXPORT_ROW(sysfilegetname2),
    APP_EXPORT_ROW(sysfiledelete),
    APP_EXPORT_ROW(sysfiledeletebyhandle),
    APP_EXPORT_ROW(sysfilerename),
    APP_EXPORT_ROW(sysfilecopy),
    APP_EXPORT_ROW(sysfilegetpath),
    EXPORT_TABLE_END,
};

// Does the portable work first and then passes the hook on to SysFileOSHookFunction, including
// hooks that have no case here. Only a failure at CH_INIT stops before that call and is returned.
// The exit cases undo the init cases.
static RTS_RESULT SysFileHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    RTS_RESULT result = ERR_OK;
    switch (ulHook) {
    case CH_INIT:
        result = SysFilePathsInit();
        // The blacklist is created only once the paths are ready, and a failure of either is
        // returned as the result of the hook.
        if (result == ERR_OK) result = SysFileBlacklistCreate();
        break;
    case CH_INIT3:
        SysFilePathsInit3();
        SysFileChecksumInit3();
        break;
    case CH_EXIT3:
        // Reverse order of CH_INIT3: the checksums started after the paths and end before them.
        SysFileChecksumExit3();
        SysFilePathsExit3();
        break;
    case CH_EXIT:
        // The log backend is withdrawn before the path tables and the blacklist are taken down.
        LogUnregisterBackend(RTS_INVALID_HANDLE, CLASSID_CSysFile);
        SysFilePathsExit();
        SysFileBlacklistDelete();
        break;
    case CH_INIT2:
        // A failed creation does not fail the hook. The handle is then invalid and the post
        // functions skip the event.
        s_hEventOpen = EventCreate2(EVT_SysFileOpen, CMPID_SysFile, 1, nullptr);
        s_hEventClose = EventCreate2(EVT_SysFileClose, CMPID_SysFile, 1, nullptr);
        break;
    case CH_EXIT2:
        if (RtsHandleValid(s_hEventOpen)) EventDelete(s_hEventOpen);
        if (RtsHandleValid(s_hEventClose)) EventDelete(s_hEventClose);
        // Resetting the handles matters because files may still be closed after this hook;
        // SysFilePostClose then sees an invalid handle and does not use a deleted event.
        s_hEventOpen = RTS_INVALID_HANDLE;
        s_hEventClose = RTS_INVALID_HANDLE;
        break;
    default:
        break;
    }
    if (result != ERR_OK) return result;
    return SysFileOSHookFunction(ulHook, ulParam1, ulParam2);
}

/* The path tables look up their helpers through the manager from the entry on; without the class the
   file functions still serve. */
static void SysFileAtEntry(void)
{
    // The lookup function comes from s_cm, so that record must be filled before this runs.
    SysFileSetGetApi(s_cm.pfCMGetAPI2);
}

// Has to match the id that SysFile__CreateInstance accepts; a class added here alone would be
// refused there with ERR_PARAMETER.
static constexpr CLASSID s_classes[] = {CLASSID_CSysFile};
COMPONENT_FRAME(SysFile, .pCm = &s_cm, .ulVersion = SYSFILE_VERSION, .pAppExports = s_iecTable,
                .pExports = s_exportTable, .pfHook = SysFileHook, .pfAtEntry = SysFileAtEntry, .classes = s_classes,
                .pfCreateInstance = SysFile__CreateInstance, .pfDeleteInstance = SysFile__DeleteInstance);

} // extern "C"
