// Interface of SysFile: file operations on names (resolved to full paths first) and on handles,
// the operating-system functions on full paths (names ending in '_'), the open/close events, the
// ISysFile interface and the functions for controller application code.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

/* Access modes of SysFileOpen */
typedef RTS_I32 ACCESS_MODE;
#define AM_READ 0
#define AM_WRITE 1
#define AM_APPEND 2
#define AM_READ_PLUS 3
#define AM_WRITE_PLUS 4
#define AM_APPEND_PLUS 5

/* Times of a file, seconds since 1970. */
typedef struct tagFILE_TIMES {
    RTS_UI32 tCreation; /* time of the last status change */
    RTS_UI32 tLastAccess;
    RTS_UI32 tLastModification;
} FILE_TIMES;

/* Events of provider CMPID_SysFile */
#define EVT_SysFileOpen 0x10001u
#define EVT_SysFileClose 0x10002u

typedef struct tagSYSFILE_OPEN_EVENT_PARAM {
    RTS_HANDLE hFile;
    const char *pszPath;
    RTS_UI32 am;
} SYSFILE_OPEN_EVENT_PARAM;

typedef struct tagSYSFILE_CLOSE_EVENT_PARAM {
    RTS_HANDLE hFile;
} SYSFILE_CLOSE_EVENT_PARAM;

/* Class and interface ids served by the component's instance. */
#define CLASSID_CSysFile 0x104u
#define ITFID_ISysFile 260u

/* One entry of the FilePath, IecFilePath or placeholder table. */
#define SYSFILE_ENTRY_PATH_LEN 255
#define SYSFILE_ENTRY_NAME_LEN 100
typedef struct tagSYSFILE_PATH_ENTRY {
    char szPath[SYSFILE_ENTRY_PATH_LEN]; /* directory, ends with '/' unless empty */
    char szName[SYSFILE_ENTRY_NAME_LEN]; /* file name, pattern list or placeholder name; a virtual
                                            parent may follow the name's NUL */
    RTS_UI8 byFlags;                     /* SYSFILE_PATH_FLAG_* */
} SYSFILE_PATH_ENTRY;

#define SYSFILE_PATH_FLAG_VIEW 0x01u
#define SYSFILE_PATH_FLAG_VOLATILE 0x02u
#define SYSFILE_PATH_FLAG_CREATEONWRITE 0x04u
#define SYSFILE_PATH_FLAG_TEMPORARY 0x08u
#define SYSFILE_PATH_FLAG_VPARENT 0x10u

/* Options of SysFileGetNextConfiguredPath2 */
#define SYSFILE_CONFPATH_ALL 0x1u     /* list entries without View too */
#define SYSFILE_CONFPATH_VPARENT 0x2u /* hand out the virtual parent in place of the path */

/* Tables FileGetPath resolves against */
#define SYSFILE_TABLE_FILEPATH 0
#define SYSFILE_TABLE_IECFILEPATH 1

/* Path kinds: 0 and 1 ask for the directory part, 2 and 3 for the full path. */
#define SYSFILE_PATHKIND_DIR 0
#define SYSFILE_PATHKIND_FILE 1
#define SYSFILE_PATHKIND_FULL 2
#define SYSFILE_PATHKIND_FULL_FILE 3

/* Configuration sections */
#define SYSFILE_SECTION "SysFile"
#define SYSFILE_MAP_SECTION "SysFileMap"

/* The reset event of the application manager (provider id 2) and the file-transfer event (provider
   id 94) SysFile listens to. */
#define SYSFILE_RESET_EVENT 0x10031u
#define SYSFILE_RESET_PROVIDER 2u
#define SYSFILE_TRANSFER_EVENT 0x10001u
#define SYSFILE_TRANSFER_PROVIDER 94u
typedef struct tagSYSFILE_TRANSFER_EVENT_PARAM {
    const char *pszFileName;
    RTS_UI32 *pCrcAndSize; /* CRC, then size */
    RTS_UI16 usKind;       /* 1: the file was transferred completely */
    RTS_UI8 byFlag;        /* 0: the values may be stored */
} SYSFILE_TRANSFER_EVENT_PARAM;

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysFile)
RTS_RESULT SysFileOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_HANDLE SysFile__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT SysFile__DeleteInstance(RTS_HANDLE hInstance);

/* Operations on names (the name is resolved to a full path first) */
RTS_HANDLE SysFileOpen(const char *pszFile, ACCESS_MODE am, RTS_RESULT *pResult);
RTS_RESULT SysFileDelete(const char *pszFile);
RTS_RESULT SysFileRename(const char *pszOldFile, const char *pszNewFile);
RTS_RESULT SysFileCopy(const char *pszDestFile, const char *pszSourceFile, RTS_UI64 *pulCopied);
RTS_UI64 SysFileGetSize(const char *pszFile, RTS_RESULT *pResult);
RTS_RESULT SysFileGetTime(const char *pszFile, FILE_TIMES *pFileTime);
RTS_RESULT SysFileIsInvisible(const char *pszFile);
/* Directory part of the resolved name (the text up to and including the last '/'); 1 when the
   resolved name has no directory part (the output then holds it whole), 15 when cut. */
RTS_RESULT SysFileGetPath(const char *pszFile, char *pszPath, RTS_SIZE nPathSize);

/* Operations on handles */
RTS_RESULT SysFileClose(RTS_HANDLE hFile);
RTS_SIZE SysFileRead(RTS_HANDLE hFile, void *pbyBuffer, RTS_SIZE ulSize, RTS_RESULT *pResult);
RTS_SIZE SysFileWrite(RTS_HANDLE hFile, const void *pbyBuffer, RTS_SIZE ulSize, RTS_RESULT *pResult);
RTS_RESULT SysFileSetPos(RTS_HANDLE hFile, RTS_UI64 ulOffset);
RTS_RESULT SysFileGetPos(RTS_HANDLE hFile, RTS_UI64 *pulPos);
RTS_UI64 SysFileGetSizeByHandle(RTS_HANDLE hFile, RTS_RESULT *pResult);
RTS_RESULT SysFileEOF(RTS_HANDLE hFile);
RTS_RESULT SysFileFlush(RTS_HANDLE hFile);
RTS_RESULT SysFileTruncate(RTS_HANDLE hFile, RTS_UI64 ulLength);
RTS_I32 SysFileGetStatus(RTS_HANDLE hFile, RTS_RESULT *pResult);
char *SysFileGetName(RTS_HANDLE hFile, RTS_RESULT *pResult);
RTS_RESULT SysFileDeleteByHandle(RTS_HANDLE hFile);
/* Gives the open file the permission bits of the named file (used for files written through a
   temporary copy, so that a file readable only by its owner stays so); 16 when the named file does
   not exist. */
RTS_RESULT SysFileCopyPermissions(RTS_HANDLE hFile, const char *pszTemplateFile);
/* Opens a file this process creates or rewrites by itself (log files, seed files, temporary
   copies): a symbolic link at the name is never followed but refused with one log line, a missing
   file is created exclusively with at most the given permission bits (whatever the umask), and
   only a regular file is opened. Modes and results as SysFileOpen; 50 for a refused link or
   other kind of file. */
#define SYSFILE_OWN_USER_ONLY 0x10000u /* ulMode flag: an existing file must belong to the process's user */
RTS_HANDLE SysFileOpenOwn(const char *pszFile, ACCESS_MODE am, RTS_UI32 ulMode, RTS_RESULT *pResult);
/* Restricts the named file (0600) or directory (0700) to its owner; a link is refused (50). */
RTS_RESULT SysFileSetOwnerOnly(const char *pszName);

/* Operating-system functions: full paths as given, no resolution */
RTS_HANDLE SysFileOpen_(const char *pszPath, ACCESS_MODE am, RTS_RESULT *pResult);
RTS_HANDLE SysFileOpenOwn_(const char *pszPath, ACCESS_MODE am, RTS_UI32 ulMode, RTS_RESULT *pResult);
RTS_RESULT SysFileClose_(RTS_HANDLE hFile);
RTS_RESULT SysFileDelete_(const char *pszPath);
RTS_RESULT SysFileRename_(const char *pszOldPath, const char *pszNewPath);
RTS_RESULT SysFileCopy_(const char *pszDestPath, const char *pszSourcePath, RTS_UI64 *pulCopied);
RTS_UI64 SysFileGetSize_(const char *pszPath, RTS_RESULT *pResult);
RTS_RESULT SysFileGetTime_(const char *pszPath, FILE_TIMES *pFileTime);
RTS_RESULT SysFileGetRealPath_(const char *pszPath, char *pszRealPath, RTS_SIZE nSize);
RTS_RESULT SysFileCopyPermissions_(RTS_HANDLE hFile, const char *pszTemplatePath);

/* Configured paths and placeholders */
RTS_HANDLE SysFileGetFirstConfiguredPath(char *pszPath, RTS_I32 iPathSize, char *pszName, RTS_I32 iNameSize, RTS_RESULT *pResult);
RTS_HANDLE SysFileGetNextConfiguredPath(RTS_HANDLE hCursor, char *pszPath, RTS_I32 iPathSize, char *pszName, RTS_I32 iNameSize, RTS_RESULT *pResult);
RTS_HANDLE SysFileGetNextConfiguredPath2(RTS_HANDLE hCursor, char *pszPath, RTS_I32 iPathSize, char *pszName, RTS_I32 iNameSize, RTS_I32 iOptions, RTS_RESULT *pResult);
RTS_RESULT SysFileRegisterPlaceholder(const char *pszName, const char *pszPath, RTS_UI32 ulFlags);
RTS_RESULT SysFileSetIecPath(const char *pszPath);
char *SysFileGetPlcLogicPrefix(void);
RTS_RESULT SysFilePlcLogicPrefix(char *pszOut, RTS_SIZE nSize, const char *pszSubDir, const char *pszFileName, const char *pszExtension);
/* Loads or releases the tables (CH_INIT / CH_EXIT do this; tests may reload after changing settings). */
RTS_RESULT SysFileLoadPathTables(void);
void SysFileReleasePathTables(void);
RTS_RESULT SysFileCreateConfiguredDirectories(void);

/* Resolution (iTable: SYSFILE_TABLE_*) and access rules */
RTS_RESULT FileGetPath(const char *pszName, RTS_I32 iKind, char *pszOut, RTS_SIZE nSize, RTS_I32 iTable);
RTS_RESULT SysFileGetFullPath(const char *pszFile, char *pszPath, RTS_SIZE nPathSize);
RTS_RESULT SysFileGetFullPath2(const char *pszFile, RTS_I32 iKind, char *pszPath, RTS_SIZE nPathSize);
RTS_RESULT SysFileGetPath2(const char *pszFile, RTS_I32 iKind, char *pszPath, RTS_SIZE nPathSize);
RTS_RESULT SysFileGetIecPath(const char *pszFile, char *pszPath, RTS_SIZE nPathSize);
RTS_RESULT SysFileGetIecPath2(const char *pszFile, RTS_I32 iKind, char *pszPath, RTS_SIZE nPathSize);
RTS_RESULT SysFileAddToBlacklist(const char *pszName);
RTS_RESULT SysFileIsBlacklisted(const char *pszName);
RTS_RESULT SysFileIsOnlineAccessDenied(const char *pszName);
RTS_RESULT SysFileIsOnlineModifyAccessDenied(const char *pszName);
/* 0 not a configuration file, 1 a configuration file, 2 its backup form; ppszRef receives the
   FileReference path that matched (else null). */
RTS_I32 SysFileIsConfigurationFile(const char *pszName, const char **ppszRef);

/* Checksums and the checksum map */
RTS_RESULT SysFileGenerateCRC(const char *pszFile, RTS_UI64 ulSize, RTS_UI32 *pulCRC);
RTS_RESULT SysFileGenerateCRC2(const char *pszFile, RTS_UI64 ulSize, RTS_UI32 *pulCRC);
RTS_RESULT SysFileGenerateCRC3(const char *pszFile, RTS_UI64 ulSize, RTS_UI32 *pulCRC, RTS_I32 bUseMap);
RTS_RESULT SysFileGenerateCRC2_(const char *pszPath, RTS_UI64 ulSize, RTS_UI32 *pulCRC);
RTS_RESULT SysFileGenerateCRC3_(const char *pszPath, RTS_UI64 ulSize, RTS_UI32 *pulCRC, RTS_I32 bUseMap);
RTS_RESULT SysFileMapStore(const char *pszPath, RTS_UI64 ulSize, RTS_UI32 ulCRC);
RTS_RESULT SysFileMapLookup(const char *pszPath, RTS_UI64 ulSize, RTS_UI32 *pulCRC);
RTS_RESULT SysFileMapRemove(const char *pszPath);
RTS_RESULT SysFileMapRename(const char *pszOldPath, const char *pszNewPath);

/* ISysFile: a table preceded by a pointer to the instance; slots of the '_' functions stay null. */
typedef struct tagISysFile {
    RTS_HANDLE (*ISysFileOpen)(const char *, ACCESS_MODE, RTS_RESULT *);
    void *ISysFileOpen_;
    RTS_RESULT (*ISysFileClose)(RTS_HANDLE);
    void *ISysFileClose_;
    RTS_I32 (*ISysFileGetStatus)(RTS_HANDLE, RTS_RESULT *);
    char *(*ISysFileGetName)(RTS_HANDLE, RTS_RESULT *);
    RTS_SIZE (*ISysFileRead)(RTS_HANDLE, void *, RTS_SIZE, RTS_RESULT *);
    RTS_SIZE (*ISysFileWrite)(RTS_HANDLE, const void *, RTS_SIZE, RTS_RESULT *);
    RTS_RESULT (*ISysFileDelete)(const char *);
    void *ISysFileDelete_;
    RTS_RESULT (*ISysFileDeleteByHandle)(RTS_HANDLE);
    RTS_RESULT (*ISysFileRename)(const char *, const char *);
    void *ISysFileRename_;
    RTS_RESULT (*ISysFileSetPos)(RTS_HANDLE, RTS_UI64);
    RTS_RESULT (*ISysFileGetPos)(RTS_HANDLE, RTS_UI64 *);
    RTS_UI64 (*ISysFileGetSize)(const char *, RTS_RESULT *);
    void *ISysFileGetSize_;
    RTS_UI64 (*ISysFileGetSizeByHandle)(RTS_HANDLE, RTS_RESULT *);
    RTS_RESULT (*ISysFileGetTime)(const char *, FILE_TIMES *);
    void *ISysFileGetTime_;
    RTS_RESULT (*ISysFileEOF)(RTS_HANDLE);
    RTS_RESULT (*ISysFileCopy)(const char *, const char *, RTS_UI64 *);
    void *ISysFileCopy_;
    RTS_RESULT (*ISysFileGetPath)(const char *, char *, RTS_SIZE);
} ISysFile;

/* Functions for controller application code: one parameter record each, the arguments in order and
   the return value last. */
typedef struct { const char *szFileName; ACCESS_MODE am; RTS_RESULT *pResult; RTS_HANDLE SysFileOpen; } sysfileopen_struct;
typedef struct { RTS_HANDLE hFile; RTS_RESULT SysFileClose; } sysfileclose_struct;
typedef struct { RTS_HANDLE hFile; void *pbyBuffer; RTS_SIZE ulSize; RTS_RESULT *pResult; RTS_SIZE SysFileRead; } sysfileread_struct;
typedef struct { RTS_HANDLE hFile; const void *pbyBuffer; RTS_SIZE ulSize; RTS_RESULT *pResult; RTS_SIZE SysFileWrite; } sysfilewrite_struct;
typedef struct { RTS_HANDLE hFile; RTS_UI64 ulSizeNew; RTS_RESULT SysFileTruncate; } sysfiletruncate_struct;
typedef struct { RTS_HANDLE hFile; RTS_UI64 ulOffset; RTS_RESULT SysFileSetPos; } sysfilesetpos_struct;
typedef struct { RTS_HANDLE hFile; RTS_UI32 *pulPos; RTS_RESULT SysFileGetPos; } sysfilegetpos_struct;
typedef struct { const char *szFileName; RTS_RESULT *pResult; RTS_UI64 SysFileGetSize; } sysfilegetsize_struct;
typedef struct { RTS_HANDLE hFile; RTS_RESULT *pResult; RTS_UI64 SysFileGetSizeByHandle; } sysfilegetsizebyhandle_struct;
typedef struct { const char *szFileName; FILE_TIMES *ptFileTime; RTS_RESULT SysFileGetTime; } sysfilegettime_struct;
typedef struct { RTS_HANDLE hFile; RTS_RESULT SysFileEOF; } sysfileeof_struct;
typedef struct { RTS_HANDLE hFile; RTS_RESULT SysFileFlush; } sysfileflush_struct;
typedef struct { RTS_HANDLE hFile; RTS_I32 SysFileGetStatus; } sysfilegetstatus_struct;
typedef struct { RTS_HANDLE hFile; RTS_RESULT *pResult; RTS_I32 SysFileGetStatus2; } sysfilegetstatus2_struct;
typedef struct { RTS_HANDLE hFile; char *SysFileGetName; } sysfilegetname_struct;
typedef struct { RTS_HANDLE hFile; RTS_RESULT *pResult; char *SysFileGetName2; } sysfilegetname2_struct;
typedef struct { const char *szFileName; RTS_RESULT SysFileDelete; } sysfiledelete_struct;
typedef struct { RTS_HANDLE hFile; RTS_RESULT SysFileDeleteByHandle; } sysfiledeletebyhandle_struct;
typedef struct { const char *szOldFileName; const char *szNewFileName; RTS_RESULT SysFileRename; } sysfilerename_struct;
typedef struct { const char *szDestFileName; const char *szSourceFileName; RTS_UI64 *pulCopied; RTS_RESULT SysFileCopy; } sysfilecopy_struct;
typedef struct { const char *szFileName; char *pszPath; RTS_SIZE nPathSize; RTS_RESULT SysFileGetPath; } sysfilegetpath_struct;

void sysfileopen(sysfileopen_struct *p);
void sysfileclose(sysfileclose_struct *p);
void sysfileread(sysfileread_struct *p);
void sysfilewrite(sysfilewrite_struct *p);
void sysfiletruncate(sysfiletruncate_struct *p);
void sysfilesetpos(sysfilesetpos_struct *p);
void sysfilegetpos(sysfilegetpos_struct *p);
void sysfilegetsize(sysfilegetsize_struct *p);
void sysfilegetsizebyhandle(sysfilegetsizebyhandle_struct *p);
void sysfilegettime(sysfilegettime_struct *p);
void sysfileeof(sysfileeof_struct *p);
void sysfileflush(sysfileflush_struct *p);
void sysfilegetstatus(sysfilegetstatus_struct *p);
void sysfilegetstatus2(sysfilegetstatus2_struct *p);
void sysfilegetname(sysfilegetname_struct *p);
void sysfilegetname2(sysfilegetname2_struct *p);
void sysfiledelete(sysfiledelete_struct *p);
void sysfiledeletebyhandle(sysfiledeletebyhandle_struct *p);
void sysfilerename(sysfilerename_struct *p);
void sysfilecopy(sysfilecopy_struct *p);
void sysfilegetpath(sysfilegetpath_struct *p);

#ifdef __cplusplus
}
static_assert(sizeof(FILE_TIMES) == 12);
static_assert(sizeof(SYSFILE_PATH_ENTRY) == 356);
static_assert(sizeof(SYSFILE_TRANSFER_EVENT_PARAM) == 24);
static_assert(sizeof(SYSFILE_OPEN_EVENT_PARAM) == 24);
static_assert(sizeof(SYSFILE_CLOSE_EVENT_PARAM) == 8);
static_assert(sizeof(ISysFile) == 24 * sizeof(void *));
#endif
