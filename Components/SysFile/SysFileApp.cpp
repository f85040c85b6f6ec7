// Functions of SysFile for controller application code: one parameter record each. Names coming
// from application code pass the blacklist first and then the IecFilePath table.
#include "SysFileInternal.h"

#include <string.h>

namespace {

/* A name from application code: refused with 39 when blacklisted, else resolved through the
   IecFilePath table (passed on as given when that table does not exist). */
struct AppName {
    // Holds the resolved name, and use may point into it. An AppName must therefore stay alive
    // until the SysFile call that takes use has returned, and it must not be copied, as the copy's
    // use would still point here.
    char path[SYSFILE_ENTRY_PATH_LEN];
    const char *use = nullptr;
    RTS_RESULT result = ERR_OK;
    AppName(const char *name, RTS_I32 kind = SYSFILE_PATHKIND_FILE)
    {
        use = name;
        // A null name is no error here: result stays ERR_OK and use stays null, so the SysFile
        // function called next decides what to return.
        if (name == nullptr) return;
        // ERR_OK from SysFileIsBlacklisted means that the name is on the list. The check sees the
        // name as the application wrote it, before the table can turn it into another path.
        if (*name != 0 && SysFileIsBlacklisted(name) == ERR_OK) {
            result = ERR_NO_ACCESS_RIGHTS;
            return;
        }
        if (!SysFileTables()) return;
        result = FileGetPath(name, kind, path, sizeof(path), SYSFILE_TABLE_IECFILEPATH);
        // Set even when FileGetPath failed, so callers have to test ok() before they touch use.
        use = path;
    }
    bool ok() const { return result == ERR_OK; }
};

void SetResult(RTS_RESULT *p, RTS_RESULT r)
{
    if (p) *p = r;
}

} // namespace

extern "C" {

void sysfileopen(sysfileopen_struct *p)
{
    // Null and empty names are turned away before AppName, which would let both past the blacklist
    // step.
    if (p->szFileName == nullptr || *p->szFileName == 0) {
        SetResult(p->pResult, ERR_NO_OBJECT);
        p->SysFileOpen = RTS_INVALID_HANDLE;
        return;
    }
    AppName n(p->szFileName);
    if (!n.ok()) {
        SetResult(p->pResult, n.result);
        p->SysFileOpen = RTS_INVALID_HANDLE;
        return;
    }
    p->SysFileOpen = SysFileOpen(n.use, p->am, p->pResult);
}

void sysfileclose(sysfileclose_struct *p) { p->SysFileClose = SysFileClose(p->hFile); }
void sysfileread(sysfileread_struct *p) { p->SysFileRead = SysFileRead(p->hFile, p->pbyBuffer, p->ulSize, p->pResult); }
void sysfilewrite(sysfilewrite_struct *p) { p->SysFileWrite = SysFileWrite(p->hFile, p->pbyBuffer, p->ulSize, p->pResult); }
void sysfiletruncate(sysfiletruncate_struct *p) { p->SysFileTruncate = SysFileTruncate(p->hFile, p->ulSizeNew); }
void sysfilesetpos(sysfilesetpos_struct *p) { p->SysFileSetPos = SysFileSetPos(p->hFile, p->ulOffset); }

void sysfilegetpos(sysfilegetpos_struct *p)
{
    RTS_UI64 pos = 0;
    // The record's output is 32 bits wide but SysFileGetPos writes 64, so a local takes the value;
    // passing pulPos on directly would overwrite the four bytes behind it. A null pulPos is passed
    // on as null, leaving the result to SysFileGetPos.
    p->SysFileGetPos = SysFileGetPos(p->hFile, p->pulPos ? &pos : nullptr);
    if (p->pulPos && p->SysFileGetPos == ERR_OK) *p->pulPos = static_cast<RTS_UI32>(pos);
}

void sysfilegetsize(sysfilegetsize_struct *p)
{
    AppName n(p->szFileName);
    if (!n.ok()) {
        SetResult(p->pResult, n.result);
        p->SysFileGetSize = 0;
        return;
    }
    p->SysFileGetSize = SysFileGetSize(n.use, p->pResult);
}

void sysfilegetsizebyhandle(sysfilegetsizebyhandle_struct *p) { p->SysFileGetSizeByHandle = SysFileGetSizeByHandle(p->hFile, p->pResult); }

void sysfilegettime(sysfilegettime_struct *p)
{
    AppName n(p->szFileName);
    p->SysFileGetTime = !n.ok() ? n.result : SysFileGetTime(n.use, p->ptFileTime);
}

void sysfileeof(sysfileeof_struct *p) { p->SysFileEOF = SysFileEOF(p->hFile); }
void sysfileflush(sysfileflush_struct *p) { p->SysFileFlush = SysFileFlush(p->hFile); }
// This record has no result pointer, so the reason for a failure is dropped; sysfilegetstatus2
// passes it on.
void sysfilegetstatus(sysfilegetstatus_struct *p) { p->SysFileGetStatus = SysFileGetStatus(p->hFile, nullptr); }
void sysfilegetstatus2(sysfilegetstatus2_struct *p) { p->SysFileGetStatus2 = SysFileGetStatus(p->hFile, p->pResult); }
void sysfilegetname(sysfilegetname_struct *p) { p->SysFileGetName = SysFileGetName(p->hFile, nullptr); }
void sysfilegetname2(sysfilegetname2_struct *p) { p->SysFileGetName2 = SysFileGetName(p->hFile, p->pResult); }

void sysfiledelete(sysfiledelete_struct *p)
{
    AppName n(p->szFileName);
    p->SysFileDelete = !n.ok() ? n.result : SysFileDelete(n.use);
}

void sysfiledeletebyhandle(sysfiledeletebyhandle_struct *p) { p->SysFileDeleteByHandle = SysFileDeleteByHandle(p->hFile); }

void sysfilerename(sysfilerename_struct *p)
{
    AppName from(p->szOldFileName), to(p->szNewFileName);
    // Both names are checked before anything is renamed. When both are refused, the old name's
    // result is the one returned.
    RTS_RESULT r = !from.ok() ? from.result : to.result;
    p->SysFileRename = r != ERR_OK ? r : SysFileRename(from.use, to.use);
}

void sysfilecopy(sysfilecopy_struct *p)
{
    AppName dst(p->szDestFileName), src(p->szSourceFileName);
    RTS_RESULT r = !dst.ok() ? dst.result : src.result;
    if (r != ERR_OK) {
        // The count is cleared on refusal too, so the application cannot take a leftover value for
        // copied bytes.
        if (p->pulCopied) *p->pulCopied = 0;
        p->SysFileCopy = r;
        return;
    }
    p->SysFileCopy = SysFileCopy(dst.use, src.use, p->pulCopied);
}

void sysfilegetpath(sysfilegetpath_struct *p)
{
    // The IecFilePath table is asked for the directory part only; SysFileGetPath then resolves
    // that text and cuts it after its last '/'.
    AppName n(p->szFileName, SYSFILE_PATHKIND_DIR);
    p->SysFileGetPath = !n.ok() ? n.result : SysFileGetPath(n.use, p->pszPath, p->nPathSize);
}

} // extern "C"
