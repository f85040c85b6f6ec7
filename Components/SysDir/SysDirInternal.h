// Internal helpers shared by the files of SysDir (not part of the component's interface).
#pragma once

#include "SysDir.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The path an open directory handle was opened with (null for an invalid handle). */
const char *SysDirHandlePath(RTS_HANDLE hDir);
/* 0 when the path (a trailing '/' ignored) is a symbolic link, 1 when not. */
RTS_RESULT SysDirIsLink_(const char *pszPath);
/* Creates at the destination a symbolic link with the same target as the source link; an existing
   non-directory destination is replaced. */
RTS_RESULT SysDirCopyLink_(const char *pszDestPath, const char *pszSourcePath);

#ifdef __cplusplus
}
#endif
