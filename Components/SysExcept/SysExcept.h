// Exceptions and crash signals: exception codes and their texts, protected regions through which a
// caller survives a crash in code it calls, the handler table and the delivery to the faulting task.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "SysCpuHandling.h" /* CPU_CONTEXT */
#include <setjmp.h>
#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exception codes */
#define RTSEXCPT_NOEXCEPTION 0x00000000u
#define RTSEXCPT_WATCHDOG 0x00000010u
#define RTSEXCPT_HARDWAREWATCHDOG 0x00000011u
#define RTSEXCPT_IO_CONFIG_ERROR 0x00000012u
#define RTSEXCPT_PROGRAMCHECKSUM 0x00000013u
#define RTSEXCPT_FIELDBUS_ERROR 0x00000014u
#define RTSEXCPT_IOUPDATE_ERROR 0x00000015u
#define RTSEXCPT_CYCLE_TIME_EXCEED 0x00000016u
#define RTSEXCPT_ONLCHANGE_PROGRAM_EXCEEDED 0x00000017u
#define RTSEXCPT_UNRESOLVED_EXTREFS 0x00000018u
#define RTSEXCPT_DOWNLOAD_REJECTED 0x00000019u
#define RTSEXCPT_BOOTPROJECT_REJECTED_DUE_RETAIN_ERROR 0x0000001Au
#define RTSEXCPT_LOADBOOTPROJECT_FAILED 0x0000001Bu
#define RTSEXCPT_OUT_OF_MEMORY 0x0000001Cu
#define RTSEXCPT_RETAIN_MEMORY_ERROR 0x0000001Du
#define RTSEXCPT_BOOTPROJECT_CRASH 0x0000001Eu
#define RTSEXCPT_BOOTPROJECTTARGETMISMATCH 0x00000021u
#define RTSEXCPT_SCHEDULEERROR 0x00000022u
#define RTSEXCPT_FILE_CHECKSUM_ERR 0x00000023u
#define RTSEXCPT_RETAIN_IDENTITY_MISMATCH 0x00000024u
#define RTSEXCPT_IEC_TASK_CONFIG_ERROR 0x00000025u
#define RTSEXCPT_APP_TARGET_MISMATCH 0x00000026u
#define RTSEXCPT_ILLEGAL_INSTRUCTION 0x00000050u
#define RTSEXCPT_ACCESS_VIOLATION 0x00000051u
#define RTSEXCPT_PRIV_INSTRUCTION 0x00000052u
#define RTSEXCPT_IN_PAGE_ERROR 0x00000053u
#define RTSEXCPT_STACK_OVERFLOW 0x00000054u
#define RTSEXCPT_INVALID_DISPOSITION 0x00000055u
#define RTSEXCPT_INVALID_HANDLE 0x00000056u
#define RTSEXCPT_GUARD_PAGE 0x00000057u
#define RTSEXCPT_DOUBLE_FAULT 0x00000058u
#define RTSEXCPT_INVALID_OPCODE 0x00000059u
#define RTSEXCPT_MISALIGNMENT 0x00000100u
#define RTSEXCPT_ARRAYBOUNDS 0x00000101u
#define RTSEXCPT_DIVIDEBYZERO 0x00000102u
#define RTSEXCPT_OVERFLOW 0x00000103u
#define RTSEXCPT_NONCONTINUABLE 0x00000104u
#define RTSEXCPT_PROCESSORLOAD_WATCHDOG 0x00000105u
#define RTSEXCPT_FPU_ERROR 0x00000150u
#define RTSEXCPT_FPU_DENORMAL_OPERAND 0x00000151u
#define RTSEXCPT_FPU_DIVIDEBYZERO 0x00000152u
#define RTSEXCPT_FPU_INEXACT_RESULT 0x00000153u
#define RTSEXCPT_FPU_INVALID_OPERATION 0x00000154u
#define RTSEXCPT_FPU_OVERFLOW 0x00000155u
#define RTSEXCPT_FPU_STACK_CHECK 0x00000156u
#define RTSEXCPT_FPU_UNDERFLOW 0x00000157u
#define RTSEXCPT_OMITTED_CYCLE_WATCHDOG 0x00001010u
#define RTSEXCPT_VENDOR_EXCEPTION_BASE 0x00002000u
#define RTSEXCPT_UNKNOWN_SIGNAL 0x7FFFFFFFu

/* Result of a handler (or of the suspension) that dealt with the exception */
#define ERR_EXCEPTION_HANDLED 36u

/* Kinds of an EXCEPTION_CODE */
#define RTS_EXCEPTION_KIND_CODE 0u       /* a runtime exception code */
#define RTS_EXCEPTION_KIND_SIGNAL 1u     /* a signal code, mapped with SysExceptMapException */
#define RTS_EXCEPTION_KIND_SIGNAL_POST 2u /* the same, only the first event is posted */

typedef struct tagEXCEPTION_CODE {
    RTS_UI32 ulCode;
    RTS_UI32 ulKind;
} EXCEPTION_CODE;

#define EXCEPTION_FRAME_MAGIC 0xA5A5ACDCu

/* One protected region; owned by the caller (usually on its stack) and zeroed before use. */
typedef struct tagEXCEPTION_FRAME {
    struct tagEXCEPTION_FRAME *pPrevious;
    RTS_UI32 ulMagic;
    RTS_UI32 ulCaughtCode;
    sigjmp_buf jmpBuf;
    CPU_CONTEXT context;
    RTS_UI32 bHandled;
    RTS_UI32 bEntered;
} EXCEPTION_FRAME;

/* Exception handler of the handler table: (task OS handle, exception code, context). */
typedef RTS_RESULT (*PF_EXCEPTION_HANDLER)(RTS_UINTPTR ulTaskOSHandle, RTS_UI32 ulException, CPU_CONTEXT *pContext);

/* Parameter of the events 0x80001 and 0x80002 */
typedef struct tagEXCEPTION_EVENT_PARAM {
    RTS_UI64 ulTaskOSHandle;
    RTS_UI32 ulException;
    RTS_UI32 ulReserved;
    CPU_CONTEXT context;
} EXCEPTION_EVENT_PARAM;

#define EVT_EXCPT_GenerateException 0x00080001u
#define EVT_EXCPT_ExceptionHandler 0x00080002u

/* What the exception layer needs of the task layer. The task layer registers it when it starts
   (SysTask at CH_INIT_SYSTEM) and withdraws it with null at its end; while none is registered no
   thread counts as a task. The functions run inside signal handlers. */
typedef struct tagSYSEXCEPT_TASK_INTERFACE {
    /* Head of the calling task's chain of protected regions; null when the caller is no task. */
    EXCEPTION_FRAME **(*pfCurrentTaskChain)(void);
    /* Suspends the task running on the thread: ERR_EXCEPTION_HANDLED when it is suspended now, ERR_OK
       when it already was, ERR_FAILED when the thread runs no task. */
    RTS_RESULT (*pfSuspendTaskOfThread)(RTS_UI64 ulThread);
    /* Takes the signals that end or resume a task out of a signal mask: a crashed thread keeps
       receiving them. */
    void (*pfUnblockTaskSignals)(sigset_t *pMask);
} SYSEXCEPT_TASK_INTERFACE;

RTS_RESULT SysExceptRegisterTaskInterface(const SYSEXCEPT_TASK_INTERFACE *pInterface);
RTS_RESULT SysExceptTry(EXCEPTION_FRAME *pFrame);
RTS_RESULT SysExceptCatch(EXCEPTION_FRAME *pFrame);
RTS_RESULT SysExceptCatchException(EXCEPTION_FRAME *pFrame, RTS_UI32 ulException);
RTS_RESULT SysExceptRegisterInterface(PF_EXCEPTION_HANDLER pfHandler);
RTS_RESULT SysExceptUnregisterInterface(PF_EXCEPTION_HANDLER pfHandler);
RTS_RESULT SysExceptConvertToString(RTS_UI32 ulException, char *pszException, RTS_I32 iMaxLen);
RTS_UI32 SysExceptMapException(RTS_UI32 ulSignalCode);
RTS_RESULT SysExceptGenerateException(RTS_UINTPTR ulTaskOSHandle, EXCEPTION_CODE exceptionCode, CPU_CONTEXT *pContext);
RTS_RESULT SysExceptGenerateException2(RTS_UINTPTR ulTaskOSHandle, EXCEPTION_CODE exceptionCode, CPU_CONTEXT *pContext, RTS_UI32 bSuspend);

/* Functions for application code: one parameter record each, the result last. */
typedef struct tagsysexceptenableseh_struct {
    RTS_RESULT SysExceptEnableSEH;
} sysexceptenableseh_struct;
typedef struct tagsysexceptgenerateexception_struct {
    RTS_UI32 ulException;
    RTS_RESULT SysExceptGenerateException;
} sysexceptgenerateexception_struct;
void sysexceptenableseh(sysexceptenableseh_struct *p);
void sysexceptdisableseh(sysexceptenableseh_struct *p);
void sysexceptenableseh2(sysexceptenableseh_struct *p);
void sysexceptdisableseh2(sysexceptenableseh_struct *p);
void sysexceptgenerateexception(sysexceptgenerateexception_struct *p);

/* Component frame */
COMPONENT_FRAME_DECLARE(SysExcept)
RTS_RESULT SysExceptOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

#ifdef __cplusplus
}

/* Runs f inside a protected region; returns 0 when it completed, else the caught exception code.
   The region catches only in threads that have a chain (tasks, start-up phase, communication cycle). */
#include <cfenv>
#include <cstring>
template <typename F>
RTS_UI32 SysExceptProtect(F &&f)
{
    EXCEPTION_FRAME frame;
    std::memset(&frame, 0, sizeof(frame));
    std::fenv_t env;
    std::fegetenv(&env);
    frame.ulCaughtCode = (RTS_UI32)sigsetjmp(frame.jmpBuf, 1);
    if (frame.ulCaughtCode != 0)
        std::fesetenv(&env);
    while (SysExceptTry(&frame) == ERR_OK)
        f();
    if (SysExceptCatch(&frame) == ERR_OK)
        return frame.ulCaughtCode;
    return 0;
}

static_assert(sizeof(CPU_CONTEXT) == 24);
static_assert(sizeof(EXCEPTION_CODE) == 8);
static_assert(offsetof(EXCEPTION_FRAME, ulMagic) == 8 && offsetof(EXCEPTION_FRAME, jmpBuf) == 16);
static_assert(sizeof(EXCEPTION_EVENT_PARAM) == 40);
#endif
