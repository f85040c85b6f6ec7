// SysProcess on Linux: shell commands through posix_spawn of "/bin/sh -c" with an empty
// environment, standard output optionally captured through a pipe; the process-handle functions
// that this port does not support.
#include "SysProcessInternal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Takes the error number as an argument because the posix_spawn family returns it, while calls
// such as pipe2 and close leave it in errno.
void LogFailure(const char *pszCall, int err)
{
    g_sysProcessLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: executecommand: %s:%s", pszCall, strerror(err));
}

/* Closes the descriptor when it is open and marks it closed. */
void CloseFd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

/* Runs the command; with a buffer, captures up to size - 1 bytes of its standard output.
   Returns the exit code, *pnStored the bytes stored. */
/* Spawns argv (with the PATH search when bSearch) and waits for it; standard output optionally
   captured. Returns the exit status. */
RTS_I32 Spawn(char *const argv[], bool bSearch, char *pszOut, RTS_I32 iSize, RTS_I32 *pnStored, RTS_RESULT *pResult)
{
    // A buffer of size 0 means no capture: output then goes to /dev/null and no pipe is made.
    const bool capture = pszOut != nullptr && iSize > 0;
    // With -1 in both places, CloseFd does nothing on the error paths when there is no pipe.
    int pipeFd[2] = {-1, -1};
    *pResult = ERR_FAILED;
    // Close-on-exec keeps both pipe ends out of programs that other threads start meanwhile; a
    // leaked write end would delay the end of file below.
    if (capture && pipe2(pipeFd, O_CLOEXEC) != 0) {
        LogFailure("pipe2", errno);
        return 0;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        LogFailure("posix_spawn_file_actions_init", rc);
        CloseFd(pipeFd[0]);
        CloseFd(pipeFd[1]);
        return 0;
    }
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        LogFailure("posix_spawnattr_init", rc);
        posix_spawn_file_actions_destroy(&actions);
        CloseFd(pipeFd[0]);
        CloseFd(pipeFd[1]);
        return 0;
    }

    /* Each step names the call that failed. */
    const char *failed = nullptr;
    // Keeps the first failure only. The calls themselves still run after an error, since their
    // arguments are evaluated first, but the spawn below is skipped.
    auto step = [&](const char *pszCall, int r) {
        if (failed == nullptr && r != 0) {
            failed = pszCall;
            rc = r;
        }
    };
    // The child carries out the file actions in the order they are added here, so each descriptor
    // is closed before its replacement is put in place.
    step("posix_spawn_file_actions_addclose", posix_spawn_file_actions_addclose(&actions, 0));
    step("posix_spawn_file_actions_addopen", posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0600));
    if (capture)
        step("posix_spawn_file_actions_addclose", posix_spawn_file_actions_addclose(&actions, pipeFd[0]));
    step("posix_spawn_file_actions_addclose", posix_spawn_file_actions_addclose(&actions, 1));
    if (capture) {
        // The copy on descriptor 1 does not inherit close-on-exec and so survives into the
        // program; the original write end is closed right after.
        step("posix_spawn_file_actions_adddup2", posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1));
        step("posix_spawn_file_actions_addclose", posix_spawn_file_actions_addclose(&actions, pipeFd[1]));
    } else {
        step("posix_spawn_file_actions_addopen", posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_RDWR, 0600));
    }
    step("posix_spawn_file_actions_addclose", posix_spawn_file_actions_addclose(&actions, 2));
    step("posix_spawn_file_actions_addopen", posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_RDWR, 0600));
    // An empty mask and default handling for the signals keep the child from inheriting what this
    // process blocks or ignores.
    sigset_t mask;
    sigset_t defaults;
    step("sigemptyset", sigemptyset(&mask) != 0 ? errno : 0);
    step("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attr, &mask));
    step("sigfillset", sigfillset(&defaults) != 0 ? errno : 0);
    step("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&attr, &defaults));
    step("posix_spawnattr_setflags", posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    pid_t pid = -1;
    if (failed == nullptr) {
        // The child starts with no environment variables. The PATH search of posix_spawnp is not
        // affected, as it uses the PATH of this process.
        char *const envp[] = {nullptr};
        if (bSearch)
            step("posix_spawnp", posix_spawnp(&pid, argv[0], &actions, &attr, argv, envp));
        else
            step("posix_spawn", posix_spawn(&pid, argv[0], &actions, &attr, argv, envp));
    }
    int rd = posix_spawn_file_actions_destroy(&actions);
    if (rd != 0)
        LogFailure("posix_spawn_file_actions_destroy", rd);
    rd = posix_spawnattr_destroy(&attr);
    if (rd != 0)
        LogFailure("posix_spawnattr_destroy", rd);
    // Reached both when the preparation failed and when the spawn itself did; either way there is
    // no child to wait for.
    if (failed != nullptr) {
        LogFailure(failed, rc);
        CloseFd(pipeFd[0]);
        CloseFd(pipeFd[1]);
        return 0;
    }

    if (capture) {
        // The parent has to give up its write end before reading, otherwise the read loop would
        // never see the end of the output.
        int wr = pipeFd[1];
        pipeFd[1] = -1;
        if (close(wr) != 0) {
            LogFailure("close", errno);
            CloseFd(pipeFd[0]);
            /* the child runs on; collect it so that no zombie stays behind */
            int status = 0;
            waitpid(pid, &status, __WALL);
            return 0;
        }
        FILE *f = fdopen(pipeFd[0], "r");
        if (f == nullptr) {
            LogFailure("fdopen", errno);
            CloseFd(pipeFd[0]);
            int status = 0;
            waitpid(pid, &status, __WALL);
            return 0;
        }
        // The stream owns the descriptor from here on and fclose closes it, so it must not be
        // closed a second time.
        pipeFd[0] = -1;
        RTS_I32 n = 0;
        // Reads until the end of the output or until one byte is left for the zero. A buffer of 16
        // takes at most 15 characters; a command that prints nothing stores just the zero, which
        // counts as 1 byte.
        while (n < iSize - 1) {
            size_t got = fread(pszOut + n, 1, static_cast<size_t>(iSize - 1 - n), f);
            if (got == 0)
                break;
            n += static_cast<RTS_I32>(got);
        }
        pszOut[n] = 0;
        *pnStored = n + 1;
        // Closed before the wait on purpose: a child still writing to a full pipe would otherwise
        // block while this process waits for it. With the read end gone its next write fails or
        // ends it with SIGPIPE.
        if (fclose(f) != 0)
            LogFailure("fclose", errno);
    }

    int status = 0;
    pid_t w;
    // A signal handled in this thread can interrupt the wait, so it is repeated until the child is
    // collected or another error occurs.
    do {
        w = waitpid(pid, &status, __WALL);
    } while (w < 0 && errno == EINTR);
    if (w < 0)
        LogFailure("waitpid", errno);
    else if (w != pid)
        g_sysProcessLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: executecommand: waitpid returned pid %d, expected %d",
                            static_cast<int>(w), static_cast<int>(pid));
    *pResult = ERR_OK;
    // A command that ends with exit 3 gives 3. One killed by signal 9 did not exit normally and
    // gives the raw wait status, 9 when no core was dumped.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return status;
}

// The whole command is a single argument after -c, so the shell does the splitting, quoting and
// expansion. The shell is given by its full path and needs no PATH search.
RTS_I32 Run(const char *pszCommand, char *pszOut, RTS_I32 iSize, RTS_I32 *pnStored, RTS_RESULT *pResult)
{
    char *const argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>(pszCommand), nullptr};
    return Spawn(argv, false, pszOut, iSize, pnStored, pResult);
}

} // namespace

extern "C" {

RTS_I32 SysProcessExecuteArgv(const char *const *ppszArgv, RTS_RESULT *pResult)
{
    if (ppszArgv == nullptr || ppszArgv[0] == nullptr) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return 0;
    }
    // Spawn writes its result without a null check, so it gets a local variable and the caller's
    // optional pointer is filled afterwards.
    RTS_RESULT r = ERR_FAILED;
    RTS_I32 stored = 0;
    /* A name without '/' is looked up in PATH; no shell reads the words. */
    const RTS_I32 code = Spawn(const_cast<char *const *>(ppszArgv), strchr(ppszArgv[0], '/') == nullptr, nullptr, 0,
                               &stored, &r);
    if (pResult != nullptr)
        *pResult = r;
    return code;
}

RTS_I32 SysProcessExecuteCommand(const char *pszCommand, RTS_RESULT *pResult)
{
    if (pszCommand == nullptr) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return 0;
    }
    RTS_RESULT r = ERR_FAILED;
    RTS_I32 stored = 0;
    RTS_I32 code = Run(pszCommand, nullptr, 0, &stored, &r);
    if (pResult != nullptr)
        *pResult = r;
    return code;
}

RTS_I32 SysProcessExecuteCommand2(const char *pszCommand, char *pszStdOut, RTS_I32 iStdOutSize, RTS_RESULT *pResult)
{
    // A null buffer is accepted only together with size 0, which runs the command without capture.
    if (pszCommand == nullptr || (pszStdOut == nullptr && iStdOutSize != 0)) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return 0;
    }
    RTS_RESULT r = ERR_FAILED;
    RTS_I32 stored = 0;
    // The exit code is dropped here; a caller that needs it has to use SysProcessExecuteCommand.
    Run(pszCommand, pszStdOut, iStdOutSize, &stored, &r);
    if (pResult != nullptr)
        *pResult = r;
    return r == ERR_OK ? stored : 0;
}

RTS_HANDLE SysProcessCreate(const char *, const char *, RTS_UI32, RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = ERR_NOT_SUPPORTED;
    return RTS_INVALID_HANDLE;
}

RTS_RESULT SysProcessTerminate(RTS_HANDLE) { return ERR_NOT_SUPPORTED; }
RTS_RESULT SysProcessResume(RTS_HANDLE) { return ERR_NOT_SUPPORTED; }
RTS_RESULT SysProcessGetState(RTS_HANDLE, RTS_I32 *) { return ERR_NOT_SUPPORTED; }
RTS_RESULT SysProcessGetPriority(RTS_HANDLE, RTS_I32 *) { return ERR_NOT_SUPPORTED; }
RTS_RESULT SysProcessSetPriority(RTS_HANDLE, RTS_I32) { return ERR_NOT_SUPPORTED; }

RTS_UINTPTR SysProcessGetOSId(RTS_HANDLE, RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = ERR_NOT_SUPPORTED;
    return 0;
}

RTS_HANDLE SysProcessGetCurrentHandle(RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = ERR_OK;
    // The handle is the process id itself, not an allocated object, which is why
    // SysProcessFreeHandle only checks its argument and releases nothing.
    return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(getpid()));
}

RTS_RESULT SysProcessFreeHandle(RTS_HANDLE hProcess)
{
    return (hProcess == nullptr || hProcess == RTS_INVALID_HANDLE) ? ERR_PARAMETER : ERR_OK;
}

RTS_RESULT SysProcessOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        g_sysProcessLog.Refresh();
        break;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            g_sysProcessLog.Refresh();
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // extern "C"
