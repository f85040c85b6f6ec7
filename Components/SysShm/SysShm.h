// Interface of SysShm: named memory areas shared with other processes, mapped views of a retain
// device or file, the ISysShm table of class 0x110, the shared-memory log backend ("ShmLog") and
// the functions for controller application code.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "LogCalls.h"

/* Class of the component's instance and the interfaces it serves. */
#define CLASSID_CSysShm 0x110u
#define ITFID_ISysShm 0x110u

/* Settings of [SysShm], read at CH_INIT2. */
#define SYSSHM_SECTION "SysShm"
#define SYSSHM_KEY_RETAIN_PATH "Linux.RetainPath"
#define SYSSHM_DEFAULT_RETAIN_PATH "/dev/mem"
#define SYSSHM_KEY_RETAIN_DSYNC "Linux.Retain.Use_O_DSYNC"
#define SYSSHM_MAX_RETAIN_PATH 79
/* The one named area that lives in the retain file when a retain path other than "/dev/mem" is set. */
#define SYSSHM_RETAIN_AREA_NAME "RetainMemory"

/* The shared log area: MaxEntries lines of this many bytes. */
#define SYSSHM_LOG_AREA_NAME "ShmLog"
#define SYSSHM_LOG_BYTES_PER_ENTRY 152

#ifdef __cplusplus
extern "C" {
#endif

/* Areas. A handle is the address of the area's record; RTS_INVALID_HANDLE marks failure. A named
   area has no physical address (null); a physical area is a view of the retain path at that offset. */
RTS_HANDLE SysSharedMemoryCreate(const char *pszName, void *pPhysicalAddress, RTS_SIZE *pulSize, RTS_RESULT *pResult);
RTS_HANDLE SysSharedMemoryOpen(const char *pszName, void *pPhysicalAddress, RTS_SIZE *pulSize, RTS_RESULT *pResult);
RTS_RESULT SysSharedMemoryClose(RTS_HANDLE hShm);
RTS_RESULT SysSharedMemoryDelete(RTS_HANDLE hShm);
void *SysSharedMemoryGetPointer(RTS_HANDLE hShm, RTS_RESULT *pResult);
/* Copies within the area; an access reaching past the area's end copies nothing and reports 2. */
RTS_SIZE SysSharedMemoryRead(RTS_HANDLE hShm, RTS_SIZE ulOffset, RTS_UI8 *pbyData, RTS_SIZE ulSize, RTS_RESULT *pResult);
RTS_SIZE SysSharedMemoryReadByte(RTS_HANDLE hShm, RTS_SIZE ulOffset, RTS_UI8 *pbyData, RTS_SIZE ulSize, RTS_RESULT *pResult);
RTS_SIZE SysSharedMemoryWrite(RTS_HANDLE hShm, RTS_SIZE ulOffset, const RTS_UI8 *pbyData, RTS_SIZE ulSize, RTS_RESULT *pResult);
RTS_SIZE SysSharedMemoryWriteByte(RTS_HANDLE hShm, RTS_SIZE ulOffset, const RTS_UI8 *pbyData, RTS_SIZE ulSize, RTS_RESULT *pResult);

/* ISysShm (interface 0x110): a table preceded by a pointer to the instance. */
typedef struct tagISysShm {
    void *pInstance;
    RTS_HANDLE (*ISysSharedMemoryCreate)(const char *, void *, RTS_SIZE *, RTS_RESULT *);
    RTS_RESULT (*ISysSharedMemoryDelete)(RTS_HANDLE);
    RTS_HANDLE (*ISysSharedMemoryOpen)(const char *, void *, RTS_SIZE *, RTS_RESULT *);
    RTS_RESULT (*ISysSharedMemoryClose)(RTS_HANDLE);
    void *(*ISysSharedMemoryGetPointer)(RTS_HANDLE, RTS_RESULT *);
    RTS_SIZE (*ISysSharedMemoryRead)(RTS_HANDLE, RTS_SIZE, RTS_UI8 *, RTS_SIZE, RTS_RESULT *);
    RTS_SIZE (*ISysSharedMemoryReadByte)(RTS_HANDLE, RTS_SIZE, RTS_UI8 *, RTS_SIZE, RTS_RESULT *);
    RTS_SIZE (*ISysSharedMemoryWrite)(RTS_HANDLE, RTS_SIZE, const RTS_UI8 *, RTS_SIZE, RTS_RESULT *);
    RTS_SIZE (*ISysSharedMemoryWriteByte)(RTS_HANDLE, RTS_SIZE, const RTS_UI8 *, RTS_SIZE, RTS_RESULT *);
} ISysShm;

/* Shared-memory log backend (ILogBackend of class 0x110). */
RTS_HANDLE ShmLogOpen(RTS_HANDLE hInstance, CLASSID classId, RTS_HANDLE hLogger);
RTS_RESULT ShmLogClose(RTS_HANDLE hShm);
RTS_HANDLE ShmLogWrite(RTS_HANDLE hShm, RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
/* Writes the header block of a logger at the current write position; 1 when a line did not fit. */
RTS_RESULT ShmLogWriteHeader(RTS_HANDLE hShm, RTS_HANDLE hLogger);
ILogBackend *ShmLogFillBackendTable(ILogBackend *pTable, void *pInstance);
/* Name of the log area (null restores "ShmLog") and the write position. Test seams. */
void ShmLogSetAreaName(const char *pszName);
RTS_SIZE ShmLogGetWritePosition(void);
void ShmLogSetWritePosition(RTS_SIZE ulPosition);

/* Functions for controller application code: one parameter record each, the C arguments in order,
   then the return value. The size travels through a 64-bit field; the value written back keeps
   only its low 32 bits. */
typedef struct { const char *pszName; RTS_UINTPTR ulPhysicalAddress; RTS_UI64 *pulSize; RTS_RESULT *pResult; RTS_HANDLE SysSharedMemoryCreate; } syssharedmemorycreate_struct;
typedef struct { const char *pszName; RTS_UINTPTR ulPhysicalAddress; RTS_UI64 *pulSize; RTS_RESULT *pResult; RTS_HANDLE SysSharedMemoryOpen; } syssharedmemoryopen_struct;
typedef struct { const char *pszName; RTS_UINTPTR ulPhysicalAddress; RTS_UI64 *pulSize; RTS_RESULT *pResult; RTS_HANDLE SysSharedMemoryOpen2; } syssharedmemoryopen2_struct;
typedef struct { RTS_HANDLE hShm; RTS_RESULT SysSharedMemoryClose; } syssharedmemoryclose_struct;
typedef struct { RTS_HANDLE hShm; RTS_RESULT SysSharedMemoryDelete; } syssharedmemorydelete_struct;
typedef struct { RTS_HANDLE hShm; RTS_RESULT *pResult; RTS_UI8 *SysSharedMemoryGetPointer; } syssharedmemorygetpointer_struct;
typedef struct { RTS_HANDLE hShm; RTS_UI64 ulOffset; RTS_UI8 *pbyData; RTS_UI64 ulSize; RTS_RESULT *pResult; RTS_UI64 SysSharedMemoryRead; } syssharedmemoryread_struct;
typedef struct { RTS_HANDLE hShm; RTS_UI64 ulOffset; RTS_UI8 *pbyData; RTS_UI64 ulSize; RTS_RESULT *pResult; RTS_UI64 SysSharedMemoryReadByte; } syssharedmemoryreadbyte_struct;
typedef struct { RTS_HANDLE hShm; RTS_UI64 ulOffset; RTS_UI8 *pbyData; RTS_UI64 ulSize; RTS_RESULT *pResult; RTS_UI64 SysSharedMemoryWrite; } syssharedmemorywrite_struct;
typedef struct { RTS_HANDLE hShm; RTS_UI64 ulOffset; RTS_UI8 *pbyData; RTS_UI64 ulSize; RTS_RESULT *pResult; RTS_UI64 SysSharedMemoryWriteByte; } syssharedmemorywritebyte_struct;

void syssharedmemorycreate(syssharedmemorycreate_struct *p);
void syssharedmemoryopen(syssharedmemoryopen_struct *p);
void syssharedmemoryopen2(syssharedmemoryopen2_struct *p);
void syssharedmemoryclose(syssharedmemoryclose_struct *p);
void syssharedmemorydelete(syssharedmemorydelete_struct *p);
void syssharedmemorygetpointer(syssharedmemorygetpointer_struct *p);
void syssharedmemoryread(syssharedmemoryread_struct *p);
void syssharedmemoryreadbyte(syssharedmemoryreadbyte_struct *p);
void syssharedmemorywrite(syssharedmemorywrite_struct *p);
void syssharedmemorywritebyte(syssharedmemorywritebyte_struct *p);

/* Component frame */
COMPONENT_FRAME_DECLARE(SysShm)
RTS_RESULT SysShmOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_HANDLE SysShm__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT SysShm__DeleteInstance(RTS_HANDLE hInstance);

#ifdef __cplusplus
}
static_assert(sizeof(ISysShm) == 10 * sizeof(void *));
static_assert(sizeof(syssharedmemorycreate_struct) == 40);
static_assert(offsetof(syssharedmemoryread_struct, ulSize) == 24);
static_assert(sizeof(syssharedmemoryread_struct) == 48);
#endif
