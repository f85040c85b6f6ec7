// SysExcept, Linux part: the crash-signal handler (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and the
// floating-point traps.
#include "SysExcept.h"
#include "SysExceptInternal.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "SettingsCalls.h"
#include <errno.h>
#include <fenv.h>
#include <pthread.h>
#include <signal.h>
#include <iterator>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Holds the trap mask that feenableexcept reported before EnableFpuTraps changed it. It stays -1
// when enabling failed or never ran, and RestoreFpuTraps then does nothing.
int s_iPreviousFpuTraps = -1; /* -1: not read */
// Decided at CH_INIT from the setting EnableFirstLevelHandling, where a value other than 1 turns
// it off. CH_INIT_TASKS checks it again before it reinstalls the handlers.
bool s_bFirstLevelHandling = true;

#define EXCPT_LOG(cls, err, ...) LogAdd(nullptr, CMPID_SysExcept, cls, err, 0, __VA_ARGS__)

// The codes are the si_code values of SIGSEGV. Null tells CrashHandler to log no detail line, as
// for a signal sent by a process, whose code is zero or negative.
const char *SegvDetail(int code)
{
    switch (code) {
    case 1: return "ERROR: address not mapped to object";
    case 2: return "ERROR: invalid permissions for mapped object";
    default: return nullptr;
    }
}

const char *BusDetail(int code)
{
    switch (code) {
    case 1: return "ERROR: invalid address alignment";
    case 2: return "ERROR: nonexistent physical address";
    case 3: return "ERROR: object-specific hardware error";
    default: return nullptr;
    }
}

const char *FpeDetail(int code)
{
    switch (code) {
    case 2: return "ERROR: integer overflow";
    case 3: return "ERROR: floating-point divide by zero";
    case 4: return "ERROR: floating-point overflow";
    case 5: return "ERROR: floating-point underflow";
    case 6: return "ERROR: floating-point inexact result";
    case 7: return "ERROR: floating-point invalid operation";
    case 8: return "ERROR: subscript out of range";
    default: return nullptr;
    }
}

const char *IllDetail(int code)
{
    switch (code) {
    case 1: return "ERROR: illegal opcode";
    case 2: return "ERROR: illegal operand";
    case 3: return "ERROR: illegal addressing mode";
    case 4: return "ERROR: illegal trap";
    case 5: return "ERROR: privileged opcode";
    case 6: return "ERROR: privileged register";
    case 7: return "ERROR: coprocessor error";
    case 8: return "ERROR: internal stack error";
    default: return nullptr;
    }
}

// Reads the registers of the interrupted code, not those of the handler itself. On aarch64 the
// frame pointer is register x29. On other architectures the context is zeroed, so a receiver must
// accept an instruction pointer of 0.
void ContextFromFrame(void *pFrame, CPU_CONTEXT *pContext)
{
    auto *uc = static_cast<ucontext_t *>(pFrame);
#if defined(__x86_64__)
    pContext->IP = (RTS_UI64)uc->uc_mcontext.gregs[REG_RIP];
    pContext->BP = (RTS_UI64)uc->uc_mcontext.gregs[REG_RBP];
    pContext->SP = (RTS_UI64)uc->uc_mcontext.gregs[REG_RSP];
#elif defined(__aarch64__)
    pContext->IP = (RTS_UI64)uc->uc_mcontext.pc;
    pContext->BP = (RTS_UI64)uc->uc_mcontext.regs[29];
    pContext->SP = (RTS_UI64)uc->uc_mcontext.sp;
#else
    (void)uc;
    *pContext = CPU_CONTEXT{};
#endif
}

// Runs on the thread that crashed: it logs the cause, adjusts the signal mask, collects the
// registers and hands the exception to SysExceptGenerateException2. It returns to the interrupted
// code only for an unexpected signal or for a SIGILL that no instruction raised. On the other
// paths a return would run the faulting instruction again, so the function ends in an endless
// loop.
void CrashHandler(int sig, siginfo_t *pInfo, void *pFrame)
{
    char szName[32];
    if (pthread_getname_np(pthread_self(), szName, sizeof(szName)) != 0) {
        EXCPT_LOG(LOG_DEBUG, ERR_OK, "pthread_getname_np: %s", strerror(errno));
        strcpy(szName, "???");
    }
    void *pAddress = pInfo != nullptr ? pInfo->si_addr : nullptr;
    const int code = pInfo != nullptr ? pInfo->si_code : 0;
    const char *pszDetail = nullptr;
    RTS_RESULT detailError = ERR_FAILED;
    switch (sig) {
    case SIGSEGV:
        EXCPT_LOG(LOG_DEBUG, ERR_FAILED, "ERROR: SIGSEGV (address:%p) in <%s>", pAddress, szName);
        pszDetail = SegvDetail(code);
        break;
    case SIGBUS:
        EXCPT_LOG(LOG_DEBUG, ERR_FAILED, "ERROR: SIGBUS (address:%p) in <%s>", pAddress, szName);
        pszDetail = BusDetail(code);
        break;
    case SIGFPE:
        EXCPT_LOG(LOG_DEBUG, ERR_FAILED, "ERROR: SIGFPE (address:%p) in <%s>", pAddress, szName);
        pszDetail = FpeDetail(code);
        // Integer overflow is the one detail logged with its own error, ERR_OVERFLOW; the other
        // texts go out with ERR_FAILED.
        if (code == 2)
            detailError = ERR_OVERFLOW;
        break;
    // On x86 the bytes 0F 0B at the fault address read as 0x0B0F in little-endian order. The
    // address is tested for null before it is read. Leaving the switch here skips only the log
    // lines: code 2 is positive, so the exception is still delivered further down.
    case SIGILL: {
        /* The trap instruction of a breakpoint is no crash. */
        if (code == 2 && pAddress != nullptr && *static_cast<const RTS_UI16 *>(pAddress) == 0x0B0F)
            break;
        EXCPT_LOG(LOG_DEBUG, ERR_FAILED, "ERROR: SIGILL (address:%p) in <%s>", pAddress, szName);
        pszDetail = IllDetail(code);
        if (pszDetail == nullptr)
            EXCPT_LOG(LOG_DEBUG, ERR_FAILED, "ERROR: user requested exception code (%i)", code);
        break;
    }
    case SIGABRT:
        EXCPT_LOG(LOG_DEBUG, ERR_FAILED, "ERROR: SIGABRT in <%s>", szName);
        break;
    default:
        EXCPT_LOG(LOG_DEBUG, ERR_FAILED, "ERROR: Runtime received unknown signal %d", sig);
        return;
    }
    if (pszDetail != nullptr)
        EXCPT_LOG(LOG_DEBUG, detailError, "%s", pszDetail);
    // The kernel uses positive codes for faults it detects, while kill() gives 0 and tgkill()
    // gives -6. There is no faulting instruction in that case, so the thread can simply carry on.
    if (sig == SIGILL && code <= 0)
        return; /* sent by a process, not raised by an instruction */

    // The handler was entered with the full sa_mask blocked, and SIG_SETMASK replaces the whole
    // mask. The current mask is therefore read first, then changed and written back. Without the
    // unblocking, a thread held in the loop at the end could not be reached by the task layer's
    // signals.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigaddset(&mask, sig);
    SysExceptUnblockTaskSignals(&mask);
    // pthread_sigmask returns the error number and does not set errno, hence strerror(err).
    int err = pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (err != 0)
        EXCPT_LOG(LOG_DEBUG, ERR_INVALID_HANDLE, "ERROR: pthread_sigmask:%s", strerror(err));
    // With asynchronous cancellation the thread can be cancelled at any instruction, not just at a
    // cancellation point.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    if (sig != SIGILL)
        EXCPT_LOG(LOG_DEBUG, ERR_OK, "getting the context...");

    CPU_CONTEXT context{};
    // A frame pointer of 0x10000 or below is not dereferenced; the context then stays all zero.
    if ((RTS_UINTPTR)pFrame > 0x10000) {
        ContextFromFrame(pFrame, &context);
    } else if (sig != SIGABRT) {
        EXCPT_LOG(LOG_DEBUG, ERR_FAILED, "ERROR: invalid syscontext:%p", pFrame);
    }
    if (sig == SIGABRT)
        LogAdd(nullptr, CMPID_SysExcept, 0x10008, ERR_FAILED, 0,
               "runtime received SIGABRT - system may be in an inconsistent state\r\n\r\n"
               "**** We recommend a reboot of the controller now! ****");

    // Only SIGFPE needs its code to tell the causes apart, so it is packed into the upper half:
    // code 3 with SIGFPE (8) gives 0x30008. A SIGSEGV is passed as plain 11. The kind marks the
    // value as one to be mapped with SysExceptMapException.
    const RTS_UI32 ulSignalCode = sig == SIGFPE ? (((RTS_UI32)code << 16) | (RTS_UI32)SIGFPE) : (RTS_UI32)sig;
    SysExceptGenerateException2((RTS_UINTPTR)~(RTS_UINTPTR)0, EXCEPTION_CODE{ulSignalCode, RTS_EXCEPTION_KIND_SIGNAL},
                                &context, 1);
    /* Not caught by a region: the task is suspended; it stays here and can still be ended. */
    for (;;)
        sleep(1);
}

constexpr int kCrashSignals[] = {SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSEGV};
// Entry i belongs to kCrashSignals[i]; InstallHandler and RestoreHandlers both depend on that
// shared order.
struct sigaction s_previous[std::size(kCrashSignals)];
bool s_bInstalled = false;

// Called at CH_INIT and again at CH_INIT_TASKS, so that the handlers are in place once more if
// something replaced them in between.
void InstallHandler()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = CrashHandler;
    // Blocks the other signals while CrashHandler runs, until it sets its own mask.
    sigfillset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kCrashSignals); i++) {
        /* reports stack overflows on the task's alternate stack */
        sa.sa_flags = kCrashSignals[i] == SIGSEGV ? SA_SIGINFO | SA_ONSTACK : SA_SIGINFO;
        // Only the first installation saves the previous action. A second save would record
        // CrashHandler itself, and RestoreHandlers would then put it back.
        sigaction(kCrashSignals[i], &sa, s_bInstalled ? nullptr : &s_previous[i]);
    }
    s_bInstalled = true;
}

/* After the runtime's exit no task is left to end a suspended thread: a fault or an abort then
   takes the handling the process had before, instead of holding the thread for ever. */
void RestoreHandlers()
{
    // Without this check the zeroed s_previous, which means default handling, would overwrite
    // actions that were never replaced.
    if (!s_bInstalled)
        return;
    for (size_t i = 0; i < std::size(kCrashSignals); i++)
        sigaction(kCrashSignals[i], &s_previous[i], nullptr);
    s_bInstalled = false;
}

// Division by zero traps in each case; the other three trap unless their setting is exactly 1. A
// trapped operation raises SIGFPE and so ends in CrashHandler, which is why InstallHandler runs
// first.
void EnableFpuTraps()
{
    RTS_I32 iInvalid = 0, iOverflow = 0, iUnderflow = 0;
    SettgGetIntValue("SysExcept", "Linux.DisableFpuInvalidOperationException", &iInvalid, 0, 0);
    SettgGetIntValue("SysExcept", "Linux.DisableFpuOverflowException", &iOverflow, 0, 0);
    SettgGetIntValue("SysExcept", "Linux.DisableFpuUnderflowException", &iUnderflow, 0, 0);
    int traps = FE_DIVBYZERO;
    if (iInvalid != 1)
        traps |= FE_INVALID;
    if (iOverflow != 1)
        traps |= FE_OVERFLOW;
    if (iUnderflow != 1)
        traps |= FE_UNDERFLOW;
    int previous = feenableexcept(traps);
    if (previous < 0) {
        EXCPT_LOG(LOG_DEBUG, ERR_FAILED, "ERROR: setting fpu-exceptions failed");
        return;
    }
    s_iPreviousFpuTraps = previous;
    EXCPT_LOG(LOG_DEBUG, ERR_OK, "setting fpu-exceptions from 0x%x to 0x%x", (unsigned)previous, (unsigned)fegetexcept());
}

void RestoreFpuTraps()
{
    if (s_iPreviousFpuTraps < 0)
        return;
    // feenableexcept only adds traps. To get back to a previous mask of 0, for example, the
    // current ones must be cleared first.
    fedisableexcept(FE_ALL_EXCEPT);
    feenableexcept(s_iPreviousFpuTraps);
    s_iPreviousFpuTraps = -1;
}

} // namespace

extern "C" RTS_RESULT SysExceptOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT: {
        RTS_I32 iEnable = 1;
        SettgGetIntValue("SysExcept", "EnableFirstLevelHandling", &iEnable, 1, 0);
        s_bFirstLevelHandling = iEnable == 1;
        if (s_bFirstLevelHandling) {
            InstallHandler();
            EnableFpuTraps();
        } else {
            EXCPT_LOG(LOG_INFO, ERR_OK, "exception handling is deactivated by setting");
        }
        break;
    }
    case CH_INIT_TASKS:
        if (s_bFirstLevelHandling)
            InstallHandler();
        break;
    // Neither call needs to look at the setting, since both do nothing when their counterpart did
    // not run.
    case CH_EXIT2:
        RestoreFpuTraps();
        RestoreHandlers();
        break;
    default:
        break;
    }
    return ERR_OK;
}
