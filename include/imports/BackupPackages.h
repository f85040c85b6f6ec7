// The backup component that saves and restores the files of components in packages. It is a
// component outside this system: it posts its backup event to the components that take part and
// offers its package functions by name, which they import as optional imports.
#pragma once

#include "RtsTypes.h"

#define CMPID_BackupComponent 0x9Au /* provider of the backup event */
#define EVT_BACKUP_ACTION 0x10001u

/* Actions of the backup event */
#define BACKUP_ACTION_PREPARE 1u  /* prepare a backup */
#define BACKUP_ACTION_BACKUP 2u   /* add the packages of the backup */
#define BACKUP_ACTION_FINISHED 3u /* the backup is written */
#define BACKUP_ACTION_RESTORE 6u  /* the packages were restored */

/* Flags of DMPackageBackupDirectory */
#define BACKUP_DIR_FLAG_RECURSIVE 2u
/* Log class of DMArchiveLogAdd2 entries */
#define BACKUP_LOG_ERROR 4u

/* Parameter record of the backup event: the action, the running backup or restore, and the
   result a taking-part component reports (set only while it is still 0). */
typedef struct tagBackupEventParam {
    RTS_UI32 ulAction;
    RTS_HANDLE hBackup;
    RTS_UI32 ulResult;
} BackupEventParam;

#ifdef __cplusplus
static_assert(sizeof(BackupEventParam) == 3 * sizeof(void *), "action, handle, result");
static_assert(offsetof(BackupEventParam, hBackup) == sizeof(void *), "handle after the padded action");
#endif

typedef RTS_RESULT (*PF_DMArchiveLogAdd2)(RTS_HANDLE hBackup, const char *pszComponent, RTS_UI32 ulClass, RTS_RESULT result,
                                          const char *pszInfo);
typedef RTS_HANDLE (*PF_DMPackageCreate)(RTS_HANDLE hBackup, const char *pszPackage, CMPID cmpId, RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_DMPackageBackupDirectory)(RTS_HANDLE hPackage, const char *pszDirectory, const char *pszName,
                                                  const char *const *ppszExclusions, RTS_UI32 ulExclusions, RTS_UI32 ulFlags);
typedef RTS_RESULT (*PF_DMPackageClose)(RTS_HANDLE hPackage);
