// Heap memory with owner tags, anonymous mapped areas, the pointer probe and byte swapping.
#pragma once

#include "ComponentModel.h"

/* Area flags of SysMemAllocArea. */
#define SYSMEM_AREA_SHARED 0x20u /* refused */
#define SYSMEM_AREA_EXECUTABLE 0x40u

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysMem)
RTS_RESULT SysMemOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Zeroed heap block; size 0 gives null and 2, no memory null and 17. */
void *SysMemAllocData(const char *pszComponentName, RTS_SIZE ulSize, RTS_RESULT *pResult);
/* Resizes a block; on failure null and 17, the old block stays valid. */
void *SysMemReallocData(const char *pszComponentName, void *pData, RTS_SIZE ulSize, RTS_RESULT *pResult);
RTS_RESULT SysMemFreeData(const char *pszComponentName, void *pData);

/* The allocator set with the owner "SysMem" (null on any failure). */
void *SysMemMalloc(size_t size);
void *SysMemRealloc(void *p, size_t size);
void SysMemFree(void *p);

void *SysMemAllocArea(const char *pszComponentName, RTS_UI16 usType, RTS_SIZE ulSize, RTS_RESULT *pResult);
RTS_RESULT SysMemFreeArea(const char *pszComponentName, void *pData);
void *SysMemAllocCode(const char *pszComponentName, RTS_SIZE ulSize, RTS_RESULT *pResult);
RTS_RESULT SysMemFreeCode(const char *pszComponentName, void *pCode);

/* 0 when the first and the last byte of the range can be read, else 1; never faults. */
RTS_RESULT SysMemIsValidPointer(const void *ptr, RTS_SIZE ulSize, RTS_BOOL bWrite);

RTS_RESULT SysMemSwap(RTS_UI8 *pbyBuffer, RTS_I32 iSize, RTS_I32 iCount);
/* Reverses the bytes of every element; size x count, or -1 for a refused size. */
RTS_I32 SysMemForceSwap(RTS_UI8 *pbyBuffer, RTS_I32 iSize, RTS_I32 iCount);
RTS_SIZE SysMemGetCurrentHeapSize(RTS_RESULT *pResult);

/* The optional memory-check component's functions, imported by name. */
typedef RTS_SIZE (*PFMEMGCGETSIZE)(RTS_SIZE ulSize);
typedef void *(*PFMEMGCADD)(const char *pszComponentName, void *pBlock, RTS_SIZE ulSize);
typedef void *(*PFMEMGCREMOVE)(const char *pszComponentName, void *pData, RTS_RESULT *pResult);
typedef RTS_SIZE (*PFMEMGCGETCURRENTHEAPSIZE)(RTS_RESULT *pResult);
typedef void *(*PFMEMGCFINDENTRY)(void *pData);

/* Functions for controller application code: the arguments in order, then the result. */
typedef struct { const char *pszComponentName; RTS_SIZE ulSize; RTS_RESULT *pResult; void *SysMemAllocData; } sysmemallocdata_struct;
typedef struct { const char *pszComponentName; void *pData; RTS_SIZE ulSize; RTS_RESULT *pResult; void *SysMemReallocData; } sysmemreallocdata_struct;
typedef struct { const char *pszComponentName; void *pData; RTS_RESULT SysMemFreeData; } sysmemfreedata_struct;
typedef struct { const char *pszComponentName; RTS_UI16 usType; RTS_SIZE ulSize; RTS_RESULT *pResult; void *SysMemAllocArea; } sysmemallocarea_struct;
typedef struct { const char *pszComponentName; void *pData; RTS_RESULT SysMemFreeArea; } sysmemfreearea_struct;
typedef struct { const char *pszComponentName; RTS_SIZE ulSize; RTS_RESULT *pResult; void *SysMemAllocCode; } sysmemalloccode_struct;
typedef struct { const char *pszComponentName; void *pCode; RTS_RESULT SysMemFreeCode; } sysmemfreecode_struct;
typedef struct { const void *ptr; RTS_SIZE ulSize; RTS_BOOL bWrite; RTS_RESULT SysMemIsValidPointer; } sysmemisvalidpointer_struct;
typedef struct { RTS_UI8 *pbyBuffer; RTS_I32 iSize; RTS_I32 iCount; RTS_RESULT SysMemSwap; } sysmemswap_struct;
typedef struct { RTS_UI8 *pbyBuffer; RTS_I32 iSize; RTS_I32 iCount; RTS_I32 SysMemForceSwap; } sysmemforceswap_struct;
typedef struct { RTS_RESULT *pResult; RTS_SIZE SysMemGetCurrentHeapSize; } sysmemgetcurrentheapsize_struct;
typedef struct { void *pDest; const void *pSrc; RTS_SIZE ulCount; void *SysMemCpy; } sysmemcpy_struct;
typedef struct { void *pDest; const void *pSrc; RTS_SIZE ulCount; void *SysMemMove; } sysmemmove_struct;
typedef struct { const void *pBuffer1; const void *pBuffer2; RTS_SIZE ulCount; RTS_I32 SysMemCmp; } sysmemcmp_struct;
typedef struct { void *pDest; RTS_I32 iValue; RTS_SIZE ulCount; void *SysMemSet; } sysmemset_struct;

void sysmemallocdata(sysmemallocdata_struct *p);
void sysmemreallocdata(sysmemreallocdata_struct *p);
void sysmemfreedata(sysmemfreedata_struct *p);
void sysmemallocarea(sysmemallocarea_struct *p);
void sysmemfreearea(sysmemfreearea_struct *p);
void sysmemalloccode(sysmemalloccode_struct *p);
void sysmemfreecode(sysmemfreecode_struct *p);
void sysmemisvalidpointer(sysmemisvalidpointer_struct *p);
void sysmemswap(sysmemswap_struct *p);
void sysmemforceswap(sysmemforceswap_struct *p);
void sysmemgetcurrentheapsize(sysmemgetcurrentheapsize_struct *p);
void sysmemcpy(sysmemcpy_struct *p);
void sysmemmove(sysmemmove_struct *p);
void sysmemcmp(sysmemcmp_struct *p);
void sysmemset(sysmemset_struct *p);

#ifdef __cplusplus
}
#endif
