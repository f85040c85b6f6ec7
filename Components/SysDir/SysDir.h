// Interface of SysDir: listing, creating, deleting, renaming and copying directories. Names are
// resolved like file names (placeholders, the default directory); the functions ending in '_' work
// on paths as given.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

/* Kinds of a directory entry (DIR_ENTRY_INFO.eType) */
#define DIR_ENTRY_FILE 0u
#define DIR_ENTRY_DIRECTORY 2u

/* Status of one directory entry; times in seconds since 1970. */
typedef struct tagDIR_ENTRY_INFO {
    RTS_UI32 tChanged;
    RTS_UI32 tAccessed;
    RTS_UI32 tModified;
    RTS_UI64 ulSize; /* files only */
    RTS_UI32 eType;  /* DIR_ENTRY_FILE or DIR_ENTRY_DIRECTORY */
} DIR_ENTRY_INFO;

/* Longest path a directory handle keeps (terminating NUL included). */
#define SYSDIR_MAX_PATH 256

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysDir)
RTS_RESULT SysDirOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Names (resolved first) */
RTS_HANDLE SysDirOpen(const char *pszDir, char *pszEntry, RTS_I32 iMaxEntry, DIR_ENTRY_INFO *pInfo, RTS_RESULT *pResult);
RTS_RESULT SysDirRead(RTS_HANDLE hDir, char *pszEntry, RTS_I32 iMaxEntry, DIR_ENTRY_INFO *pInfo);
RTS_RESULT SysDirClose(RTS_HANDLE hDir);
RTS_RESULT SysDirCreate(const char *pszDir);
RTS_RESULT SysDirCreate2(const char *pszDir, RTS_I32 bCreateParent);
RTS_RESULT SysDirDelete(const char *pszDir);
RTS_RESULT SysDirDelete2(const char *pszDir, RTS_I32 bRecursive, RTS_I32 bKeepDir);
RTS_RESULT SysDirRename(const char *pszOldDir, const char *pszNewDir);
RTS_RESULT SysDirGetCurrent(char *pszDir, RTS_I32 iMaxDir);
RTS_RESULT SysDirSetCurrent(const char *pszDir);
RTS_RESULT SysDirCopy(const char *pszDestDir, const char *pszSourceDir, RTS_I32 bRecursive, RTS_I32 bOverwrite);

/* Operating-system functions: paths as given */
RTS_HANDLE SysDirOpen_(const char *pszPath, char *pszEntry, RTS_I32 iMaxEntry, DIR_ENTRY_INFO *pInfo, RTS_RESULT *pResult);
RTS_RESULT SysDirRead_(RTS_HANDLE hDir, char *pszEntry, RTS_I32 iMaxEntry, DIR_ENTRY_INFO *pInfo);
RTS_RESULT SysDirClose_(RTS_HANDLE hDir);
RTS_RESULT SysDirCreate_(const char *pszPath);
RTS_RESULT SysDirDelete_(const char *pszPath);
RTS_RESULT SysDirRename_(const char *pszOldPath, const char *pszNewPath);
RTS_RESULT SysDirGetCurrent_(char *pszPath, RTS_I32 iMaxDir);
RTS_RESULT SysDirSetCurrent_(const char *pszPath);

/* Functions for controller application code: one parameter record each, the arguments in order and
   the return value last. */
typedef struct { const char *szDir; char *szDirEntry; RTS_I32 diMaxDirEntry; DIR_ENTRY_INFO *pDirInfo; RTS_RESULT *pResult; RTS_HANDLE SysDirOpen; } sysdiropen_struct;
typedef struct { RTS_HANDLE hDir; RTS_RESULT SysDirClose; } sysdirclose_struct;
typedef struct { RTS_HANDLE hDir; char *szDirEntry; RTS_I32 diMaxDirEntry; DIR_ENTRY_INFO *pDirInfo; RTS_RESULT SysDirRead; } sysdirread_struct;
typedef struct { const char *szDir; RTS_RESULT SysDirCreate; } sysdircreate_struct;
typedef struct { const char *szDir; RTS_UI8 xCreateParent; RTS_RESULT SysDirCreate2; } sysdircreate2_struct;
typedef struct { const char *szDir; RTS_RESULT SysDirDelete; } sysdirdelete_struct;
typedef struct { const char *szDir; RTS_UI8 xRecursive; RTS_UI8 xKeepDir; RTS_RESULT SysDirDelete2; } sysdirdelete2_struct;
typedef struct { const char *szOldDir; const char *szNewDir; RTS_RESULT SysDirRename; } sysdirrename_struct;
typedef struct { char *szDir; RTS_I32 diMaxDir; RTS_RESULT SysDirGetCurrent; } sysdirgetcurrent_struct;
typedef struct { const char *szDir; RTS_RESULT SysDirSetCurrent; } sysdirsetcurrent_struct;
typedef struct { const char *szDestDir; const char *szSourceDir; RTS_UI8 xRecursive; RTS_UI8 xOverwrite; RTS_RESULT SysDirCopy; } sysdircopy_struct;

void sysdiropen(sysdiropen_struct *p);
void sysdirclose(sysdirclose_struct *p);
void sysdirread(sysdirread_struct *p);
void sysdircreate(sysdircreate_struct *p);
void sysdircreate2(sysdircreate2_struct *p);
void sysdirdelete(sysdirdelete_struct *p);
void sysdirdelete2(sysdirdelete2_struct *p);
void sysdirrename(sysdirrename_struct *p);
void sysdirgetcurrent(sysdirgetcurrent_struct *p);
void sysdirsetcurrent(sysdirsetcurrent_struct *p);
void sysdircopy(sysdircopy_struct *p);

#ifdef __cplusplus
}
static_assert(sizeof(DIR_ENTRY_INFO) == 32);
static_assert(offsetof(DIR_ENTRY_INFO, ulSize) == 16);
static_assert(offsetof(DIR_ENTRY_INFO, eType) == 24);
#endif
