// Shared state of the SysShm sources: the area record and the operating-system calls of the Linux
// part (not part of the component's interface).
#pragma once

#include "SysShm.h"

/* One area open in this process; its address is the area handle. */
struct ShmArea {
    char *pszName;           /* heap copy of the name given at creation */
    RTS_UINTPTR ulPhysical;  /* 0 for named areas; else the offset in the retain path */
    RTS_UI8 *pBase;          /* start of the area in this process */
    RTS_SIZE ulSize;         /* size of the area in bytes */
    RTS_I32 iOpenCount;      /* opens in this process not yet closed */
    void *pMapping;          /* the mapping itself (page aligned, may begin before pBase) */
    RTS_SIZE ulMappingSize;
};

/* What the Linux part hands back for a new mapping. */
struct ShmMapping {
    RTS_UI8 *pBase;
    void *pMapping;
    RTS_SIZE ulMappingSize;
    RTS_SIZE ulSize;
    bool bExisted; /* a named object that was there before (made by another process or an earlier run) */
};

/* Maps a named POSIX shared-memory object; the requested size 0 takes the existing object's
   length. 16 object or mapping failure, 17 size failure. */
RTS_RESULT SysShmOsMapNamed(const char *pszName, RTS_SIZE ulSize, bool bMayCreate, ShmMapping *pMap);
/* Maps ulSize bytes of the retain path at the given offset. 16 on failure. */
RTS_RESULT SysShmOsMapRetain(RTS_UINTPTR ulOffset, RTS_SIZE ulSize, ShmMapping *pMap);
/* Unmaps (1 on failure) and, with bRemove, removes the object's name (1 on failure). */
RTS_RESULT SysShmOsUnmap(void *pMapping, RTS_SIZE ulMappingSize);
RTS_RESULT SysShmOsUnlink(const char *pszName);
/* Before the log area is used: an area of another user is refused with one log line (50), one of
   this user readable by others is brought back to owner-only access. */
RTS_RESULT SysShmOsCheckLogArea(const char *pszName);
/* The retain path in force ("/dev/mem" until CH_INIT2 read the settings). */
const char *SysShmOsRetainPath(void);
/* Logs a failed system call through the component's log filter (class LOG_DEBUG). */
void SysShmLogDebug(RTS_RESULT errorId, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
/* The open-count list: creates the record pool (CH_INIT_SYSTEM) and deletes it (CH_EXIT_SYSTEM). */
RTS_RESULT SysShmPoolCreate(void);
void SysShmPoolDelete(void);
