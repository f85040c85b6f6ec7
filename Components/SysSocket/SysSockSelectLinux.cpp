// Socket sets (64 entries in insertion order) and the readiness wait SysSockSelect, with a poll and a
// select implementation; the setting "LinuxSelectPoll" chooses one at CH_INIT2.
#include "SysSocketInternal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <poll.h>
#include <sys/select.h>

using namespace syssock;

namespace syssock {

// Chooses the branch SysSockSelect takes on each call. While it is false, which holds until
// ReadSelectMode has run, waits go through select.
bool g_bUsePoll = false;

// A setting of 0 turns poll on, and any other value selects select(). The choice is logged because
// the two differ in limits: select() refuses descriptors from FD_SETSIZE upward.
void ReadSelectMode()
{
    RTS_I32 iSelect = 0;
    g_settings.getInt(SYSSOCKET_COMPONENT_NAME, "LinuxSelectPoll", &iSelect, 0, 0);
    g_bUsePoll = (iSelect == 0);
    LogAdd2(g_logFilter, LOG_INFO, 0, 0, g_bUsePoll ? "SysSockSelect: using poll()" : "SysSockSelect: using select()");
}

} // namespace syssock

namespace {

constexpr int kStackPollEntries = 16;

// The monotonic clock is used so that setting the system time neither shortens nor stretches a
// wait in progress.
RTS_I64 MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (RTS_I64)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Emptying the sets on time-out and failure makes SysSockFdIsset answer 0 for every handle, so
// stale entries are not taken for ready sockets. Sets not passed are skipped.
void ClearSets(SOCKET_FD_SET *r, SOCKET_FD_SET *w, SOCKET_FD_SET *e)
{
    for (SOCKET_FD_SET *s : {r, w, e})
        if (s)
            s->fd_count = 0;
}

// The cap keeps loops inside fd_array even if the caller's fd_count was never initialised. A null
// set counts as empty.
RTS_UI32 Count(const SOCKET_FD_SET *s)
{
    if (s == nullptr)
        return 0;
    return s->fd_count > SOCKET_FD_SETSIZE ? SOCKET_FD_SETSIZE : s->fd_count;
}

/* Remaining time until the deadline in ms, rounded to the nearest ms and clamped to 0..0x7FFFFFFF. */
int RemainingMs(RTS_I64 deadlineNs, bool *pbClampedHigh, bool *pbClampedLow)
{
    // Adding half a millisecond before the division does the rounding: 1,600,000 ns left becomes
    // 2,100,000 / 1,000,000 = 2 ms, and 400,000 ns left becomes 0.
    RTS_I64 ms = (deadlineNs - MonotonicNs() + 500000) / 1000000;
    *pbClampedHigh = *pbClampedLow = false;
    if (ms <= 0) {
        *pbClampedLow = ms < 0;
        return 0;
    }
    // The limit is about 24.8 days. The flag tells SelectPoll that an expired poll is not yet the
    // caller's time-out and that it has to wait again.
    if (ms > 0x7FFFFFFF) {
        *pbClampedHigh = true;
        return 0x7FFFFFFF;
    }
    return (int)ms;
}

// Turns the sets into one pollfd array, polls until the deadline and writes the result back into
// the same sets. *pnReady is written only when ERR_OK is returned.
RTS_RESULT SelectPoll(SOCKET_FD_SET *pfdRead, SOCKET_FD_SET *pfdWrite, SOCKET_FD_SET *pfdExcept, SOCKET_TIMEVAL *ptvTimeout,
                      RTS_I32 *pnReady)
{
    // An upper bound for the array size: invalid handles are skipped and duplicates merged below,
    // so fewer entries may be used.
    const RTS_UI32 total = Count(pfdRead) + Count(pfdWrite) + Count(pfdExcept);
    struct pollfd stackFds[kStackPollEntries];
    struct pollfd *fds = stackFds;
    if (total > kStackPollEntries) {
        fds = (struct pollfd *)Alloc(total * sizeof(struct pollfd));
        if (fds == nullptr) {
            ClearSets(pfdRead, pfdWrite, pfdExcept);
            return ERR_NOMEMORY;
        }
    }
    // Frees the array on every return path, but only if it came from Alloc. It must be declared
    // after fds has its final value.
    struct Guard {
        struct pollfd *p, *stack;
        ~Guard()
        {
            if (p != stack)
                Free(p);
        }
    } guard{fds, stackFds};

    nfds_t n = 0;
    auto add = [&](SOCKET_FD_SET *s, short ev) {
        for (RTS_UI32 i = 0; s && i < Count(s); i++) {
            RTS_HANDLE h = s->fd_array[i];
            if (h == RTS_INVALID_HANDLE)
                continue;
            nfds_t j = 0;
            // A socket already entered is reused, so one that is in both the read and the write
            // set gets a single entry with POLLIN | POLLOUT.
            while (j < n && fds[j].fd != Fd(h))
                j++;
            if (j == n) {
                fds[n].fd = Fd(h);
                fds[n].events = 0;
                fds[n].revents = 0;
                n++;
            }
            fds[j].events |= ev;
        }
    };
    add(pfdRead, POLLIN);
    add(pfdWrite, POLLOUT);
    add(pfdExcept, POLLPRI);

    // -1 makes poll wait without limit and stays in force when no timeout is given.
    int timeoutMs = -1;
    RTS_I64 deadline = 0;
    bool clampedHigh = false, clampedLow = false;
    if (ptvTimeout != nullptr) {
        // A fixed deadline lets the loop recompute the rest after each interruption without adding
        // up errors. A timeout of {0, 0} gives 0 ms, which means one poll without blocking.
        deadline = MonotonicNs() + (RTS_I64)ptvTimeout->tv_sec * 1000000000 + (RTS_I64)ptvTimeout->tv_usec * 1000;
        timeoutMs = RemainingMs(deadline, &clampedHigh, &clampedLow);
    }
    int rc;
    for (;;) {
        rc = poll(fds, n, timeoutMs);
        // Wait again after a signal, or when a poll shortened to the maximum int expired before
        // the real deadline.
        bool again = (rc < 0 && errno == EINTR) || (rc == 0 && clampedHigh);
        if (!again)
            break;
        if (ptvTimeout != nullptr) {
            timeoutMs = RemainingMs(deadline, &clampedHigh, &clampedLow);
            if (timeoutMs <= 0) {
                rc = 0;
                break;
            }
        }
    }
    if (rc < 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "SysSockSelect: poll:%s", strerror(errno));
        ClearSets(pfdRead, pfdWrite, pfdExcept);
        return ERR_FAILED;
    }
    if (rc == 0) {
        ClearSets(pfdRead, pfdWrite, pfdExcept);
        return ERR_SOCK_TIMED_OUT;
    }
    // Counts set entries, not descriptors: one socket both readable and writable makes poll return
    // 1 but adds 2 here.
    RTS_I32 ready = 0;
    auto rebuild = [&](SOCKET_FD_SET *s, short mask) {
        if (s == nullptr)
            return;
        RTS_UI32 c = 0;
        for (nfds_t j = 0; j < n && c < SOCKET_FD_SETSIZE; j++)
            if (fds[j].revents & mask)
                s->fd_array[c++] = Handle(fds[j].fd);
        s->fd_count = c;
        ready += (RTS_I32)c;
    };
    rebuild(pfdRead, POLLIN | POLLERR | POLLNVAL);
    rebuild(pfdWrite, POLLOUT | POLLERR | POLLNVAL);
    rebuild(pfdExcept, POLLPRI | POLLNVAL);
    if (pnReady)
        *pnReady = ready;
    return ERR_OK;
}

RTS_RESULT SelectSelect(SOCKET_FD_SET *pfdRead, SOCKET_FD_SET *pfdWrite, SOCKET_FD_SET *pfdExcept, SOCKET_TIMEVAL *ptvTimeout,
                        RTS_I32 *pnReady)
{
    fd_set sets[3];
    SOCKET_FD_SET *given[3] = {pfdRead, pfdWrite, pfdExcept};
    // With no valid handle this stays -1, so select gets 0 descriptors and merely waits for the
    // timeout.
    int maxFd = -1;
    for (int k = 0; k < 3; k++) {
        FD_ZERO(&sets[k]);
        for (RTS_UI32 i = 0; given[k] && i < Count(given[k]); i++) {
            RTS_HANDLE h = given[k]->fd_array[i];
            if (h == RTS_INVALID_HANDLE)
                continue;
            RTS_INTPTR fd = (RTS_INTPTR)h;
            // FD_SET on a number outside 0..FD_SETSIZE-1 would write past the fd_set, so the check
            // has to come first.
            if (fd < 0 || fd >= FD_SETSIZE)
                return ERR_PARAMETER; /* the sets are left as they were */
            FD_SET((int)fd, &sets[k]);
            if (fd > maxFd)
                maxFd = (int)fd;
        }
    }
    fd_set work[3];
    struct timeval tv, *ptv = nullptr;
    RTS_I64 remainingUs = 0;
    RTS_I64 start = 0;
    if (ptvTimeout != nullptr) {
        remainingUs = (RTS_I64)ptvTimeout->tv_sec * 1000000 + ptvTimeout->tv_usec;
        start = MonotonicNs();
    }
    int rc;
    for (;;) {
        // select overwrites the sets it is given, so each retry needs a fresh copy of the
        // requested ones.
        for (int k = 0; k < 3; k++)
            work[k] = sets[k];
        if (ptvTimeout != nullptr) {
            // select rejects a negative time, so it becomes 0. 2,500,000 us is split into 2 s and
            // 500,000 us.
            RTS_I64 us = remainingUs < 0 ? 0 : remainingUs;
            tv.tv_sec = (time_t)(us / 1000000);
            tv.tv_usec = (suseconds_t)(us % 1000000);
            ptv = &tv;
        }
        rc = select(maxFd + 1, given[0] ? &work[0] : nullptr, given[1] ? &work[1] : nullptr, given[2] ? &work[2] : nullptr, ptv);
        if (rc >= 0 || errno != EINTR)
            break;
        if (ptvTimeout != nullptr) {
            RTS_I64 now = MonotonicNs();
            // Only the time since the last start is subtracted, which is why start moves to now
            // below. With 5,000,000 us left, a signal after 2 s leaves 3,000,000.
            remainingUs -= (now - start) / 1000;
            if (remainingUs <= 0) {
                rc = 0;
                break;
            }
            start = now;
        }
    }
    if (rc < 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "SysSockSelect: select:%s", strerror(errno));
        ClearSets(pfdRead, pfdWrite, pfdExcept);
        return ERR_FAILED;
    }
    if (rc == 0) {
        ClearSets(pfdRead, pfdWrite, pfdExcept);
        return ERR_SOCK_TIMED_OUT;
    }
    for (int k = 0; k < 3; k++) {
        SOCKET_FD_SET *s = given[k];
        if (s == nullptr)
            continue;
        RTS_UI32 c = 0;
        const RTS_UI32 cnt = Count(s);
        for (RTS_UI32 i = 0; i < cnt; i++) {
            RTS_HANDLE h = s->fd_array[i];
            // Compacts in place: c is at most i, so no unread entry is overwritten and the
            // insertion order is kept.
            if (h != RTS_INVALID_HANDLE && FD_ISSET(Fd(h), &work[k]))
                s->fd_array[c++] = h;
        }
        s->fd_count = c;
    }
    if (pnReady)
        *pnReady = rc;
    return ERR_OK;
}

} // namespace

extern "C" {

// Resets only the count. Old array entries stay but are not read, because loops stop at the count.
RTS_RESULT SysSockFdZero(SOCKET_FD_SET *pfs)
{
    if (pfs == nullptr)
        return ERR_PARAMETER;
    pfs->fd_count = 0;
    return ERR_OK;
}

// Appends a handle and does not reset the set, so SysSockFdZero must run first. Duplicates are not
// checked and take a slot each; a full set returns ERR_FAILED.
RTS_RESULT SysSockFdInit(RTS_HANDLE hSocket, SOCKET_FD_SET *pfs)
{
    if (pfs == nullptr || hSocket == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    if (pfs->fd_count >= SOCKET_FD_SETSIZE)
        return ERR_FAILED;
    pfs->fd_array[pfs->fd_count++] = hSocket;
    return ERR_OK;
}

// After SysSockSelect the sets hold only what it reported, so being a member then means being
// ready.
RTS_I32 SysSockFdIsset(RTS_HANDLE hSocket, SOCKET_FD_SET *pfs)
{
    if (pfs == nullptr || hSocket == RTS_INVALID_HANDLE)
        return 0;
    const RTS_UI32 cnt = Count(pfs);
    for (RTS_UI32 i = 0; i < cnt; i++)
        if (pfs->fd_array[i] == hSocket)
            return 1;
    return 0;
}

// The first parameter is ignored, as both implementations work out the descriptors from the sets.
// The sets are input and output, so a caller must refill them before each wait.
RTS_RESULT SysSockSelect(RTS_I32, SOCKET_FD_SET *pfdRead, SOCKET_FD_SET *pfdWrite, SOCKET_FD_SET *pfdExcept,
                         SOCKET_TIMEVAL *ptvTimeout, RTS_I32 *pnReady)
{
    if (g_bUsePoll)
        return SelectPoll(pfdRead, pfdWrite, pfdExcept, ptvTimeout, pnReady);
    return SelectSelect(pfdRead, pfdWrite, pfdExcept, ptvTimeout, pnReady);
}

} // extern "C"
