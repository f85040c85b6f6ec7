// SysExcept, portable part: entry and hooks, exception texts and mapping, protected-region chains,
// the handler table and the delivery of an exception (jump into a region, handlers, suspension).
#include "SysExcept.h"
#include "SysExceptInternal.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "SettingsCalls.h"
#include "SysMem.h"
#include <atomic>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

namespace {

// Takes an exception, raised by code or by a signal, and delivers it in a fixed order: safety
// component, event, jump into the innermost protected region, handler table and, in
// SysExceptGenerateException2, suspension of the thread. Regions are frames linked into a chain;
// SysExceptCurrentChainHead picks the chain of the running task, of the startup or of the
// communication cycle, and SysExceptTry links and unlinks frames there. The hook sets up the
// handler table in CH_INIT_SYSTEM, before which no handler can be registered, and the events in
// CH_INIT2.
COMPONENT_INIT_RECORD s_cm;

/* The task layer's functions (SysExceptRegisterTaskInterface); read in signal handlers. */
std::atomic<EXCEPTION_FRAME **(*)(void)> s_pfCurrentTaskChain{nullptr};
std::atomic<RTS_RESULT (*)(RTS_UI64)> s_pfSuspendTaskOfThread{nullptr};
std::atomic<void (*)(sigset_t *)> s_pfUnblockTaskSignals{nullptr};

// Null when no task layer is registered; callers also read null as a thread that is no task. The
// pointer is loaded once so that the test and the call use the same value.
EXCEPTION_FRAME **CurrentTaskChain()
{
    EXCEPTION_FRAME **(*pf)(void) = s_pfCurrentTaskChain.load();
    return pf != nullptr ? pf() : nullptr;
}

struct ExceptionText {
    RTS_UI32 ulCode;
    const char *pszText;
};

constexpr ExceptionText s_texts[] = {
    {0x0, "NoException"}, {0x10, "Watchdog"}, {0x105, "ProcessorLoadWatchdog"}, {0x11, "HardwareWatchdog"},
    {0x12, "IoConfigError"}, {0x13, "ProgramChecksum"}, {0x14, "FieldbusError"}, {0x15, "IoUpdateError"},
    {0x16, "CycleTimeExceed"}, {0x17, "OnlineChangeProgramExceed"}, {0x18, "UnresolvedExternalReferences"},
    {0x19, "DownloadRejected"}, {0x1A, "BootprojectRejectedRetainError"}, {0x1B, "LoadBootprojectFailed"},
    {0x1C, "OutOfMemory"}, {0x1D, "RetainMemoryError"}, {0x1E, "BootprojectCrash"}, {0x21, "BootprojectTargetMismatch"},
    {0x22, "ScheduleError"}, {0x23, "FileChecksumError"}, {0x24, "RetainIdentityMismatch"}, {0x25, "IecTaskConfigError"},
    {0x26, "TargetMismatch"}, {0x50, "IllegalInstruction"}, {0x51, "AccessViolation"}, {0x52, "PriviledgedInstruction"},
    {0x53, "InPageError"}, {0x54, "StackOverflow"}, {0x55, "InvalidDisposition"}, {0x56, "InvalidHandle"},
    {0x57, "GuardPage"}, {0x58, "DoubleFault"}, {0x59, "InvalidOpCode"}, {0x100, "Misalignment"}, {0x101, "ArrayBounds"},
    {0x102, "DivisionByZero"}, {0x103, "Overflow"}, {0x104, "NonContinuable"}, {0x150, "FPU Error"},
    {0x151, "FPU DenormalOperand"}, {0x152, "FPU DivisionByZero"}, {0x153, "FPU InexactResult"},
    {0x154, "FPU InvalidOperation"}, {0x155, "FPU Overflow"}, {0x156, "FPU StackCheck"}, {0x157, "FPU Underflow"},
    {0x1010, "OmittedCycle watchdog"}, {0x2000, "VendorException"},
};

constexpr int STATIC_HANDLER_SLOTS = 5;
PF_EXCEPTION_HANDLER s_staticHandlers[STATIC_HANDLER_SLOTS];
PF_EXCEPTION_HANDLER *s_pHandlers = nullptr; /* null until CH_INIT_SYSTEM */
int s_nHandlers = 0;

// True from CH_INIT_SYSTEM to CH_INIT_FINISHED; meanwhile threads without a task chain use
// s_pStartupHead.
bool s_bStartup = false;
EXCEPTION_FRAME *s_pStartupHead = nullptr;
EXCEPTION_FRAME *s_pCommCycleHead = nullptr;
/* Set while CH_COMM_CYCLE is dispatched in a thread that is no task. */
pthread_t s_commCycleThread;
bool s_bCommCycleOutsideTask = false;

// Both events exist from CH_INIT2 to CH_EXIT2; outside that span PostEvent drops the event.
RTS_HANDLE s_hEvtGenerate = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtHandler = RTS_INVALID_HANDLE;

typedef RTS_UI32 (*PF_SIL2_GET_MODE)(void);
typedef RTS_RESULT (*PF_SIL2_EXCEPTION)(RTS_UI32 ulCode);
PF_SIL2_GET_MODE s_pfSil2GetMode = nullptr;
PF_SIL2_EXCEPTION s_pfSil2Exception = nullptr;

bool IsRecoverable(RTS_UI32 code)
{
    // Decides whether a raised code may jump into a region: 0x51 and 0x102 may, while 0x10, 0x105
    // and 0x1010 may not. A code with bit 0x2000 set, such as 0x2005, may too.
    return (code >= 0x50 && code <= 0x104) || (code >= 0x150 && code <= 0x157) || (code & 0x2000) != 0;
}

void PostEvent(RTS_HANDLE hEvent, RTS_UINTPTR ulTask, RTS_UI32 code, const CPU_CONTEXT *pContext)
{
    if (hEvent == RTS_INVALID_HANDLE)
        return;
    EXCEPTION_EVENT_PARAM param{};
    param.ulTaskOSHandle = ulTask;
    param.ulException = code;
    param.context = *pContext;
    EventPost2(hEvent, 1, 2, &param);
}

/* Safety mode active: the exception goes to the safety component instead. */
bool Sil2Takes()
{
    // Any mode other than 0x7788 diverts the exception, even if no exception function was
    // imported; the code passed on is 1 whatever was raised.
    if (s_pfSil2GetMode != nullptr && s_pfSil2GetMode() != 0x7788) {
        if (s_pfSil2Exception != nullptr)
            s_pfSil2Exception(1);
        return true;
    }
    return false;
}

template <typename T> void Import(const char *pszName, T &pf)
{
    pf = CmpImportOptional<T>(s_cm, pszName);
}

} // namespace

// The order matters: a task's own chain wins over the startup and communication-cycle chains. Null
// means that the thread has no chain, so its exceptions go on to the handlers.
EXCEPTION_FRAME **SysExceptCurrentChainHead(void)
{
    if (EXCEPTION_FRAME **ppTaskChain = CurrentTaskChain())
        return ppTaskChain;
    if (s_bStartup)
        return &s_pStartupHead;
    if (s_bCommCycleOutsideTask && pthread_equal(s_commCycleThread, pthread_self()))
        return &s_pCommCycleHead;
    return nullptr;
}

void SysExceptUnblockTaskSignals(sigset_t *pMask)
{
    if (void (*pf)(sigset_t *) = s_pfUnblockTaskSignals.load())
        pf(pMask);
}

void SysExceptSetCommCycleDispatch(int bActive)
{
    if (bActive && CurrentTaskChain() != nullptr)
        return; /* a task uses its own chain */
    // The dispatching thread is recorded because only that one may use s_pCommCycleHead; others
    // fail the pthread_equal test.
    s_commCycleThread = pthread_self();
    s_bCommCycleOutsideTask = bActive != 0;
}

extern "C" {

RTS_RESULT SysExceptRegisterTaskInterface(const SYSEXCEPT_TASK_INTERFACE *pInterface)
{
    s_pfCurrentTaskChain = pInterface != nullptr ? pInterface->pfCurrentTaskChain : nullptr;
    s_pfSuspendTaskOfThread = pInterface != nullptr ? pInterface->pfSuspendTaskOfThread : nullptr;
    s_pfUnblockTaskSignals = pInterface != nullptr ? pInterface->pfUnblockTaskSignals : nullptr;
    return ERR_OK;
}

// Meant to be reached twice with the same frame, which must start with bEntered 0. The first call
// returns ERR_OK, so the protected code can run; the second, such as after the jump from
// SysExceptGenerateException, unlinks the frame and returns ERR_FAILED.
RTS_RESULT SysExceptTry(EXCEPTION_FRAME *pFrame)
{
    if (pFrame == nullptr)
        return ERR_FAILED;
    EXCEPTION_FRAME **ppHead = SysExceptCurrentChainHead();
    if (!pFrame->bEntered) {
        pFrame->bEntered = 1;
        // Without a chain the frame is entered but stays unlinked, so no exception can jump to it.
        if (ppHead != nullptr) {
            pFrame->pPrevious = *ppHead;
            pFrame->ulMagic = EXCEPTION_FRAME_MAGIC;
            *ppHead = pFrame;
        }
        return ERR_OK;
    }
    // The head may already differ, as a non-recoverable exception empties the chain; then it is
    // left alone.
    if (ppHead != nullptr && *ppHead == pFrame)
        *ppHead = pFrame->pPrevious;
    // Without the magic, SysExceptGenerateException no longer takes the frame as a jump target.
    pFrame->ulMagic = 0;
    return ERR_FAILED;
}

RTS_RESULT SysExceptCatch(EXCEPTION_FRAME *pFrame)
{
    // bHandled lets one catch per exception succeed, so of several tried in turn the first match
    // wins.
    if (pFrame == nullptr || pFrame->ulCaughtCode == 0 || pFrame->bHandled)
        return ERR_FAILED;
    pFrame->bHandled = 1;
    return ERR_OK;
}

RTS_RESULT SysExceptCatchException(EXCEPTION_FRAME *pFrame, RTS_UI32 ulException)
{
    if (pFrame == nullptr || pFrame->ulCaughtCode != ulException)
        return ERR_FAILED;
    return SysExceptCatch(pFrame);
}

RTS_RESULT SysExceptRegisterInterface(PF_EXCEPTION_HANDLER pfHandler)
{
    if (s_pHandlers == nullptr)
        return ERR_NOTINITIALIZED;
    // Slots emptied by unregistering are reused first. Duplicates are not detected: a handler
    // registered twice is called twice and needs two unregister calls.
    for (int i = 0; i < s_nHandlers; i++) {
        if (s_pHandlers[i] == nullptr) {
            s_pHandlers[i] = pfHandler;
            return ERR_OK;
        }
    }
    auto *pNew = static_cast<PF_EXCEPTION_HANDLER *>(
        SysMemAllocData("SysExcept", (RTS_SIZE)(s_nHandlers + STATIC_HANDLER_SLOTS) * sizeof(PF_EXCEPTION_HANDLER), nullptr));
    if (pNew == nullptr)
        return ERR_NOMEMORY;
    memcpy(pNew, s_pHandlers, (size_t)s_nHandlers * sizeof(PF_EXCEPTION_HANDLER));
    pNew[s_nHandlers] = pfHandler;
    PF_EXCEPTION_HANDLER *pOld = s_pHandlers;
    // The table is exchanged before the count grows; the reverse order would let a reader use
    // index 5 on the old table of five slots.
    s_pHandlers = pNew;
    s_nHandlers += STATIC_HANDLER_SLOTS;
    /* Readers walk the table without a lock: an old heap table stays allocated until shutdown. */
    (void)pOld;
    return ERR_OK;
}

RTS_RESULT SysExceptUnregisterInterface(PF_EXCEPTION_HANDLER pfHandler)
{
    if (s_pHandlers == nullptr)
        return ERR_NOTINITIALIZED;
    for (int i = 0; i < s_nHandlers; i++) {
        if (s_pHandlers[i] == pfHandler) {
            // The slot is emptied, not closed up, so a walk in progress neither skips nor repeats
            // another handler.
            s_pHandlers[i] = nullptr;
            return ERR_OK;
        }
    }
    return ERR_FAILED;
}

RTS_RESULT SysExceptConvertToString(RTS_UI32 ulException, char *pszException, RTS_I32 iMaxLen)
{
    if (pszException == nullptr || iMaxLen <= 0)
        return ERR_PARAMETER;
    for (const auto &t : s_texts) {
        if (t.ulCode == ulException) {
            snprintf(pszException, (size_t)iMaxLen, "%s", t.pszText);
            return ERR_OK;
        }
    }
    if (ulException > RTSEXCPT_VENDOR_EXCEPTION_BASE) {
        // The mask keeps the low 12 bits as the number shown: 0x2005 becomes 5.
        snprintf(pszException, (size_t)iMaxLen, "VendorException %ld", (long)(ulException & 0xFFF));
        return ERR_OK;
    }
    snprintf(pszException, (size_t)iMaxLen, "UNKNOWN");
    return ERR_PARAMETER;
}

RTS_UI32 SysExceptMapException(RTS_UI32 ulSignalCode)
{
    // The low 16 bits hold the signal number, the high ones the SIGFPE detail: on Linux, where
    // SIGFPE is 8, 0x00010008 gives the integer division by zero and 0x00030008 the floating-point
    // one.
    switch (ulSignalCode & 0xFFFF) {
    case SIGILL:
        return RTSEXCPT_ILLEGAL_INSTRUCTION;
    case SIGBUS:
    case SIGSEGV:
        return RTSEXCPT_ACCESS_VIOLATION;
    case SIGABRT:
        return RTSEXCPT_NONCONTINUABLE;
    case SIGFPE:
        switch (ulSignalCode >> 16) {
        case 1: return RTSEXCPT_DIVIDEBYZERO;
        case 2: return RTSEXCPT_OVERFLOW;
        case 3: return RTSEXCPT_FPU_DIVIDEBYZERO;
        case 4: return RTSEXCPT_FPU_OVERFLOW;
        case 5: return RTSEXCPT_FPU_UNDERFLOW;
        case 6: return RTSEXCPT_FPU_INEXACT_RESULT;
        case 7: return RTSEXCPT_FPU_INVALID_OPERATION;
        default: return RTSEXCPT_FPU_ERROR;
        }
    default:
        return RTSEXCPT_UNKNOWN_SIGNAL;
    }
}

// Does not return when a region takes the exception. Once the handlers have run, the result is
// ERR_EXCEPTION_HANDLED if at least one of them said so, else ERR_OK.
RTS_RESULT SysExceptGenerateException(RTS_UINTPTR ulTaskOSHandle, EXCEPTION_CODE exceptionCode, CPU_CONTEXT *pContext)
{
    if (Sil2Takes())
        return ERR_FAILED;
    if (s_pHandlers == nullptr)
        return ERR_NOTINITIALIZED;
    CPU_CONTEXT context{};
    if (pContext != nullptr)
        context = *pContext;
    // All bits set stands for the calling thread. It is replaced by the thread's id only in a
    // task; elsewhere the handlers receive the value unchanged.
    if (ulTaskOSHandle == (RTS_UINTPTR)~(RTS_UINTPTR)0) {
        if (CurrentTaskChain() != nullptr)
            ulTaskOSHandle = (RTS_UINTPTR)pthread_self();
        if (context.IP == 0 && context.BP == 0 && context.SP == 0) {
            if (SysCpuGetContext(&context) == ERR_OK) {
                void *pAddress = nullptr;
                // The walk gets its own copy, so that only IP is replaced and BP and SP stay as
                // captured.
                CPU_CONTEXT walk = context;
                if (SysCpuGetCallstackEntry3(1, &walk, &pAddress) == ERR_OK && pAddress != nullptr)
                    context.IP = (RTS_UI64)(RTS_UINTPTR)pAddress;
            } else {
                context = CPU_CONTEXT{};
            }
        }
    }
    const RTS_UI32 code = exceptionCode.ulKind != RTS_EXCEPTION_KIND_CODE ? SysExceptMapException(exceptionCode.ulCode)
                                                                          : exceptionCode.ulCode;
    PostEvent(s_hEvtGenerate, ulTaskOSHandle, code, &context);
    if (exceptionCode.ulKind == RTS_EXCEPTION_KIND_SIGNAL_POST)
        return ERR_OK;
    EXCEPTION_FRAME **ppHead = SysExceptCurrentChainHead();
    // Signals try the region whatever their code, raised codes only if recoverable: 0x102 jumps,
    // while 0x10 empties the chain and goes on to the handlers.
    if (exceptionCode.ulKind != RTS_EXCEPTION_KIND_CODE || IsRecoverable(code)) {
        if (ppHead != nullptr && *ppHead != nullptr && (*ppHead)->ulMagic == EXCEPTION_FRAME_MAGIC) {
            EXCEPTION_FRAME *pFrame = *ppHead;
            pFrame->context = context;
            // Control does not come back, so the context must be stored first, and neither the
            // second event nor the handlers run. The frame is still linked here; its next
            // SysExceptTry removes it.
            siglongjmp(pFrame->jmpBuf, (int)code);
        }
    } else if (ppHead != nullptr) {
        *ppHead = nullptr; /* the regions of this context are given up */
    }
    PostEvent(s_hEvtHandler, ulTaskOSHandle, code, &context);
    RTS_RESULT result = ERR_OK;
    for (int i = 0; i < s_nHandlers; i++) {
        PF_EXCEPTION_HANDLER pf = s_pHandlers[i];
        if (pf == nullptr)
            continue;
        // Each handler gets a fresh copy, so its changes do not reach the next one. The loop goes
        // on even after a handler has reported the exception handled.
        CPU_CONTEXT copy = context;
        if (pf(ulTaskOSHandle, code, &copy) == ERR_EXCEPTION_HANDLED)
            result = ERR_EXCEPTION_HANDLED;
    }
    return result;
}

RTS_RESULT SysExceptGenerateException2(RTS_UINTPTR ulTaskOSHandle, EXCEPTION_CODE exceptionCode, CPU_CONTEXT *pContext,
                                       RTS_UI32 bSuspend)
{
    // Checked here as well, because the ERR_FAILED of the inner call would otherwise lead on to
    // the suspension.
    if (Sil2Takes())
        return ERR_FAILED;
    RTS_RESULT r = SysExceptGenerateException(ulTaskOSHandle, exceptionCode, pContext);
    // Only a handled exception with bSuspend 0 ends here; other results, ERR_NOTINITIALIZED
    // included, go on to the suspension.
    if (r == ERR_EXCEPTION_HANDLED && !bSuspend)
        return r;
    RTS_UI64 ulThread = ulTaskOSHandle;
    if (ulTaskOSHandle == (RTS_UINTPTR)~(RTS_UINTPTR)0)
        ulThread = (RTS_UI64)pthread_self();
    if (ulThread == 0 || ulThread == ~(RTS_UI64)0)
        return ERR_NOT_SUPPORTED;
    RTS_RESULT (*pfSuspend)(RTS_UI64) = s_pfSuspendTaskOfThread.load();
    return pfSuspend != nullptr ? pfSuspend(ulThread) : ERR_FAILED;
}

// These four stubs report through the same field because they share one parameter record.
void sysexceptenableseh(sysexceptenableseh_struct *p) { p->SysExceptEnableSEH = ERR_NOTIMPLEMENTED; }
void sysexceptdisableseh(sysexceptenableseh_struct *p) { p->SysExceptEnableSEH = ERR_NOTIMPLEMENTED; }
void sysexceptenableseh2(sysexceptenableseh_struct *p) { p->SysExceptEnableSEH = ERR_NOTIMPLEMENTED; }
void sysexceptdisableseh2(sysexceptenableseh_struct *p) { p->SysExceptEnableSEH = ERR_NOTIMPLEMENTED; }
void sysexceptgenerateexception(sysexceptgenerateexception_struct *p)
{
    CPU_CONTEXT context{};
    // The zeroed context makes the inner call capture the current one. Suspension is requested
    // even if a handler reports the exception handled; only a region that takes it keeps the call
    // from getting that far.
    p->SysExceptGenerateException =
        SysExceptGenerateException2((RTS_UINTPTR)~(RTS_UINTPTR)0, EXCEPTION_CODE{p->ulException, 0}, &context, 1);
}

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysExceptTry), EXPORT_ROW(SysExceptCatch), EXPORT_ROW(SysExceptCatchException),
    EXPORT_ROW(SysExceptRegisterInterface), EXPORT_ROW(SysExceptUnregisterInterface),
    EXPORT_ROW(SysExceptConvertToString), EXPORT_ROW(SysExceptMapException),
    EXPORT_ROW(SysExceptGenerateException), EXPORT_ROW(SysExceptGenerateException2),
    EXPORT_TABLE_END,
};
static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(sysexceptenableseh),
    APP_EXPORT_ROW(sysexceptdisableseh),
    APP_EXPORT_ROW(sysexceptenableseh2),
    APP_EXPORT_ROW(sysexceptdisableseh2),
    APP_EXPORT_ROW(sysexceptgenerateexception),
    EXPORT_TABLE_END,
};

static RTS_RESULT SysExceptImports(void)
{
    // Both are optional: without SIL2OEMGetOperationMode, Sil2Takes returns false and exceptions
    // take the normal way.
    Import("SIL2OEMGetOperationMode", s_pfSil2GetMode);
    Import("SIL2OEMException", s_pfSil2Exception);
    return ERR_OK;
}

static RTS_RESULT SysExceptHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        s_bStartup = true;
        memset(s_staticHandlers, 0, sizeof(s_staticHandlers));
        s_pHandlers = s_staticHandlers;
        s_nHandlers = STATIC_HANDLER_SLOTS;
        SysExcept__ImportFunctions();
        break;
    case CH_INIT2:
        s_hEvtGenerate = EventCreate(EVT_EXCPT_GenerateException, CMPID_SysExcept, nullptr);
        s_hEvtHandler = EventCreate(EVT_EXCPT_ExceptionHandler, CMPID_SysExcept, nullptr);
        break;
    case CH_INIT_FINISHED:
        // From now on a thread that is no task has a chain only while it dispatches the
        // communication cycle.
        s_bStartup = false;
        break;
    case CH_EXIT2:
        if (s_hEvtGenerate != RTS_INVALID_HANDLE)
            EventDelete(s_hEvtGenerate);
        if (s_hEvtHandler != RTS_INVALID_HANDLE)
            EventDelete(s_hEvtHandler);
        // Reset so that later exceptions skip the event instead of posting to a deleted one.
        s_hEvtGenerate = s_hEvtHandler = RTS_INVALID_HANDLE;
        break;
    case CH_EXIT_SYSTEM:
        // Only a grown table came from the heap; the built-in one must not be freed.
        if (s_pHandlers != nullptr && s_pHandlers != s_staticHandlers)
            SysMemFreeData("SysExcept", s_pHandlers);
        s_pHandlers = nullptr;
        s_nHandlers = 0;
        break;
    default:
        break;
    }
    // The operating-system part gets each hook after the portable part, also those not handled
    // above, and its result is the one returned.
    return SysExceptOSHookFunction(ulHook, ulParam1, ulParam2);
}

COMPONENT_FRAME(SysExcept, .pCm = &s_cm, .ulVersion = RTS_KERNEL_VERSION, .pAppExports = s_appExports,
                .pExports = s_exports, .pfImports = SysExceptImports, .pfHook = SysExceptHook);

} // extern "C"
