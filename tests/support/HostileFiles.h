// Test helpers for hostile file-system cases: running a check in a forked child (optionally as the
// unprivileged user "nobody", always under a time limit, so that a hang fails instead of stopping
// the suite) and counting the lines the default log filter shows.
#pragma once

#include "CmpLog.h"
#include "LogClasses.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace hostile {

/* The unprivileged user the children drop to. */
inline bool Nobody(uid_t *uid, gid_t *gid)
{
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr) return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

/* Runs the body in a child process and returns its exit code; 200 + signal number when a signal
   ended it (the time limit is SIGALRM), 199 when privileges could not be dropped. */
inline int InChild(const std::function<int()> &body, bool unprivileged = false, unsigned timeoutSec = 20)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(timeoutSec);
        if (unprivileged) {
            uid_t uid;
            gid_t gid;
            if (!Nobody(&uid, &gid) || setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(199);
        }
        _exit(body());
    }
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) return 200 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

/* Index of the newest entry of the standard logger (-1 when empty). */
inline RTS_I64 LogMark()
{
    LOG_ENTRY e;
    RTS_RESULT r = ERR_OK;
    RTS_I64 last = -1;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(nullptr, i, &e, &r))
        last = i;
    return last;
}

/* Entries after the mark that contain the text and that the default filter lets through. */
inline int LogLines(RTS_I64 mark, const char *text)
{
    LOG_ENTRY e;
    RTS_RESULT r = ERR_OK;
    int n = 0;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(nullptr, i, &e, &r)) {
        if (i > mark && strstr(e.szInfo, text) != nullptr && (e.iClassId & LOG_STD_FILTER) != 0) n++;
    }
    return n;
}

} // namespace hostile
