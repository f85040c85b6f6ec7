// Processor services: atomics, bit test-and-set, sized single-copy access, register context,
// frame walk, calls with a parameter block on the stack, breakpoint code and cache flush.
#pragma once

#include "ComponentModel.h"

#define SYSCPUHANDLING_VERSION RTS_MAKE_VERSION(3, 5, 21, 20)

/* Breakpoint instruction word (branch with link to the address in X28) and its length. */
#define SYSCPU_BREAKPOINT_CODE 0xD63F0380u
#define SYSCPU_BREAKPOINT_LENGTH 4u
/* Marker pushed on the stack when application code calls out into the system. */
#define SYSCPU_EXTERNAL_CALL_MARKER 0xCDE1F2CDCDE1F2CDull

#ifndef CPU_CONTEXT_DEFINED
#define CPU_CONTEXT_DEFINED
/* Register context of a thread: instruction pointer, frame pointer and stack pointer. */
typedef struct tagCPU_CONTEXT {
    RTS_UI64 IP;
    RTS_UI64 BP;
    RTS_UI64 SP;
} CPU_CONTEXT;
#endif

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysCpuHandling)
RTS_RESULT SysCpuHandlingOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Atomics: the add returns the new value; compare-and-swap returns 0 when it swapped, 1 when not. */
RTS_I32 SysCpuAtomicAdd(RTS_I32 *piValue, RTS_I32 nSum, RTS_RESULT *pResult);
RTS_I64 SysCpuAtomicAdd64(RTS_I64 *piValue, RTS_I64 nSum, RTS_RESULT *pResult);
RTS_RESULT SysCpuAtomicCompareAndSwap(void *pAddress, const void *pxiValue, const void *pxiComparand, RTS_UI32 size);

/* Bit test-and-set: 0 when the bit changed, 1 when it already had the requested value. */
RTS_RESULT SysCpuTestAndSetBit(void *pAddress, RTS_UI32 nLen, RTS_I32 iBit, RTS_I32 bSet);
RTS_RESULT SysCpuTestAndSetBit2(void *pAddress, RTS_UI32 nLen, RTS_I32 iBit, RTS_I32 bSet);
RTS_RESULT SysCpuTestAndSet(RTS_UI32 *pul, RTS_I32 iBit);
RTS_RESULT SysCpuTestAndReset(RTS_UI32 *pul, RTS_I32 iBit);

/* Single-copy access of sized values. */
RTS_I64 SysCpuReadInt64(const RTS_I64 *pAddress, RTS_RESULT *pResult);
RTS_REAL64 SysCpuReadReal64(const RTS_REAL64 *pAddress, RTS_RESULT *pResult);
RTS_RESULT SysCpuWriteInt64(RTS_I64 *pAddress, RTS_I64 value);
RTS_RESULT SysCpuWriteReal64(RTS_REAL64 *pAddress, RTS_REAL64 value);
RTS_RESULT SysCpuReadValueAtomic(const void *pSrc, void *pDest, RTS_SIZE size);
RTS_RESULT SysCpuWriteValueAtomic(void *pDest, const void *pSrc, RTS_SIZE size);

/* Context, stack walk and calls. */
RTS_RESULT SysCpuGetContext(CPU_CONTEXT *pContext);
RTS_RESULT SysCpuGetCallstackEntry(RTS_UINTPTR *pBP, void **ppAddress);
RTS_RESULT SysCpuGetCallstackEntry2(int bIecCode, RTS_UINTPTR *pBP, void **ppAddress);
RTS_RESULT SysCpuGetCallstackEntry3(int bIecCode, CPU_CONTEXT *pContext, void **ppAddress);
RTS_UINTPTR SysCpuSearchOnStack_(RTS_UINTPTR ulStart, RTS_UI64 ulValue, RTS_RESULT *pResult);
RTS_RESULT SysCpuSetRegisterValue(RTS_UI64 *pRegisters, RTS_I32 index, RTS_UI64 value);
RTS_RESULT SysCpuGetInstancePointer(RTS_UINTPTR *pAddress, void **ppInstance);
RTS_RESULT SysCpuCallIecFuncWithParams(void *pfIECFunc, void *pParam, RTS_I32 iSize);
RTS_RESULT SysCpuGetBreakpointCode(void *pAddress, void *pArg, RTS_UI32 *pulCode, RTS_UI32 *pulLength);
RTS_RESULT SysCpuFlushInstructionCache(void *pAddress, RTS_SIZE size);
RTS_UINTPTR SysCpuGetMonitoringBase(void *pArg);

/* Functions for controller application code: the arguments in order, then the result. */
typedef struct { RTS_I32 *piValue; RTS_I32 nSum; RTS_RESULT *pResult; RTS_I32 SysCpuAtomicAdd; } syscpuatomicadd_struct;
typedef struct { RTS_I64 *piValue; RTS_I64 nSum; RTS_RESULT *pResult; RTS_I64 SysCpuAtomicAdd64; } syscpuatomicadd64_struct;
typedef struct { void *pAddress; const void *pxiValue; const void *pxiComparand; RTS_UI32 size; RTS_RESULT SysCpuAtomicCompareAndSwap; } syscpuatomiccompareandswap_struct;
typedef struct { RTS_UI32 *pul; RTS_I32 iBit; RTS_RESULT SysCpuTestAndSet; } syscputestandset_struct;
typedef struct { RTS_UI32 *pul; RTS_I32 iBit; RTS_RESULT SysCpuTestAndReset; } syscputestandreset_struct;
typedef struct { void *pAddress; RTS_UI32 nLen; RTS_I32 iBit; RTS_I32 bSet; RTS_RESULT SysCpuTestAndSetBit; } syscputestandsetbit_struct;
typedef struct { void **ppfIECFunc; void *pParam; RTS_I32 iSize; RTS_RESULT SysCpuCallIecFuncWithParams; } syscpucalliecfuncwithparams_struct;
typedef struct { RTS_RESULT SysCpuDebugHandler; } syscpudebughandler_struct;

void syscpuatomicadd(syscpuatomicadd_struct *p);
void syscpuatomicadd64(syscpuatomicadd64_struct *p);
void syscpuatomiccompareandswap(syscpuatomiccompareandswap_struct *p);
void syscputestandset(syscputestandset_struct *p);
void syscputestandreset(syscputestandreset_struct *p);
void syscputestandsetbit(syscputestandsetbit_struct *p);
void syscpucalliecfuncwithparams(syscpucalliecfuncwithparams_struct *p);
void syscpudebughandler(syscpudebughandler_struct *p);

#ifdef __cplusplus
}
static_assert(sizeof(CPU_CONTEXT) == 24);
#endif
