// Behaviour shared by the two lock components, run once for SysSem and once for SysMutex.
#pragma once

#include <gtest/gtest.h>

#include "LogProbe.h"

#include <atomic>
#include <chrono>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// One row of function pointers per component lets the same test bodies run against both locks. The
// fields that are not functions carry what differs between them, such as ERR_PARAMETER or
// ERR_INVALID_HANDLE for a bad handle.
struct LockApi {
    const char *name;
    RTS_HANDLE (*create)(RTS_RESULT *);
    RTS_RESULT (*del)(RTS_HANDLE);
    RTS_RESULT (*enter)(RTS_HANDLE);
    RTS_RESULT (*tryEnter)(RTS_HANDLE);
    RTS_RESULT (*leave)(RTS_HANDLE);
    RTS_RESULT invalidResult;
    // The tests append the dead thread's id and the rest of the sentence, as the id is known only
    // at run time.
    const char *enterDeadOwnerText; /* up to "[tid:" */
    const char *tryDeadOwnerText;
};

class LockTest : public ::testing::TestWithParam<LockApi> {
protected:
    void SetUp() override
    {
        // Starts as a failure, so ERR_OK can only come from the create function.
        RTS_RESULT r = ERR_FAILED;
        h = GetParam().create(&r);
        ASSERT_EQ(r, ERR_OK);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
    }
    void TearDown() override
    {
        // Delete has to succeed after every test, including the one whose owner thread died. A
        // test that ends while still holding the lock may fail here, since SysSem refuses to
        // delete a held lock.
        if (h != RTS_INVALID_HANDLE) {
            EXPECT_EQ(GetParam().del(h), ERR_OK);
        }
    }
    /* Runs fn in another thread and returns its result. */
    template <typename F>
    static RTS_RESULT InOtherThread(F fn)
    {
        // The start value stands for a thread that never stored a result. The join makes the
        // thread's write visible before r is read.
        RTS_RESULT r = 0xFFFF;
        std::thread t([&] { r = fn(); });
        t.join();
        return r;
    }
    RTS_HANDLE h = RTS_INVALID_HANDLE;
};

TEST_P(LockTest, RecursiveEnterNeedsAsManyLeaves)
{
    const LockApi &api = GetParam();
    ASSERT_EQ(api.enter(h), ERR_OK);
    ASSERT_EQ(api.enter(h), ERR_OK);
    // Two enters and this try make three entries. The leave below brings them to two, the next one
    // to one, and only the last frees the lock for the waiter.
    EXPECT_EQ(api.tryEnter(h), ERR_OK); /* the owner may enter once more */
    EXPECT_EQ(api.leave(h), ERR_OK);

    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        EXPECT_EQ(api.enter(h), ERR_OK);
        entered = true;
        EXPECT_EQ(api.leave(h), ERR_OK);
    });
    EXPECT_EQ(api.leave(h), ERR_OK);
    // Gives the waiter time to get in if the lock were free too early. A slow waiter cannot make
    // the test fail, it can only hide such an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered.load()) << "another thread entered before the second leave";
    EXPECT_EQ(api.leave(h), ERR_OK);
    waiter.join();
    EXPECT_TRUE(entered.load());
}

TEST_P(LockTest, TryOnLockHeldElsewhereFailsAtOnceWithoutLog)
{
    const LockApi &api = GetParam();
    ASSERT_EQ(api.enter(h), ERR_OK);
    // The index of the newest log entry before the try. If it is the same afterwards, the refused
    // try logged nothing.
    RTS_I64 mark = LogProbeMark();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(InOtherThread([&] { return api.tryEnter(h); }), ERR_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(LogProbeMark(), mark);
    EXPECT_EQ(api.leave(h), ERR_OK);
    EXPECT_EQ(InOtherThread([&] {
                  RTS_RESULT r = api.tryEnter(h);
                  // The lock belongs to the thread that took it, so this thread must leave it
                  // itself; ending without that would turn it into a lock with a dead owner.
                  if (r == ERR_OK)
                      api.leave(h);
                  return r;
              }),
              ERR_OK);
}

TEST_P(LockTest, LeaveByNonOwnerFails)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports the refused leave itself";
#endif
    const LockApi &api = GetParam();
    EXPECT_EQ(api.leave(h), ERR_FAILED); /* nobody holds it */
    ASSERT_EQ(api.enter(h), ERR_OK);
    EXPECT_EQ(InOtherThread([&] { return api.leave(h); }), ERR_FAILED);
    EXPECT_EQ(api.leave(h), ERR_OK);
}

TEST_P(LockTest, InvalidHandles)
{
    const LockApi &api = GetParam();
    // The cast gives both list elements the type RTS_HANDLE, as a bare nullptr has a type of its
    // own.
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        EXPECT_EQ(api.enter(bad), api.invalidResult);
        EXPECT_EQ(api.tryEnter(bad), api.invalidResult);
        EXPECT_EQ(api.leave(bad), api.invalidResult);
        EXPECT_EQ(api.del(bad), api.invalidResult);
    }
}

TEST_P(LockTest, CreateWithoutResultPointer)
{
    const LockApi &api = GetParam();
    RTS_HANDLE h2 = api.create(nullptr);
    ASSERT_NE(h2, RTS_INVALID_HANDLE);
    EXPECT_EQ(api.del(h2), ERR_OK);
}

/* Locks a lock in a thread that then ends without leaving it; answers that thread's kernel id. */
static int LockAndDie(const LockApi &api, RTS_HANDLE h)
{
    int tid = 0;
    // Joined at once, so the owner has certainly ended when the caller uses the lock, and tid is
    // written before it is returned.
    std::thread([&] {
        tid = static_cast<int>(syscall(SYS_gettid));
        api.enter(h);
    }).join();
    return tid;
}

TEST_P(LockTest, TryOnLockOfDeadOwnerFailsAndLogsOwner)
{
    const LockApi &api = GetParam();
    int tid = LockAndDie(api, h);
    // Taken after the owner has died and before the try, so only a line logged by the try itself
    // can match.
    RTS_I64 mark = LogProbeMark();
    EXPECT_EQ(api.tryEnter(h), ERR_FAILED);
    EXPECT_TRUE(LogProbeContains(mark, std::string(api.tryDeadOwnerText) + std::to_string(tid) +
                                           "] - system may be in an inconsistent state.",
                                 0x08));
    /* Unusable from now on. */
    EXPECT_EQ(api.tryEnter(h), ERR_FAILED);
    EXPECT_EQ(api.enter(h), ERR_FAILED);
}

/* The entering thread is stopped with SIGABRT after the log line. Run in a child process whose
   abort handler reports through the exit code whether the line with the dead thread's id was logged. */

TEST_P(LockTest, EnterOnLockOfDeadOwnerLogsAndAborts)
{
    const LockApi &api = GetParam();
    // Empties the stdio buffers before the fork, so the child does not inherit a copy of text that
    // the parent will print.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int tid = LockAndDie(api, h);
        RTS_I64 mark = LogProbeMark();
        // Static, because the signal handler is a lambda without captures and can reach only
        // objects with static storage.
        static std::string s_expected;
        static RTS_I64 s_mark;
        s_expected = std::string(api.enterDeadOwnerText) + std::to_string(tid) +
                     "] - system may be in an inconsistent state.";
        s_mark = mark;
        struct sigaction sa = {};
        static const char *s_pszExpected;
        // The text is built in full before the signal can come, so the handler only compares and
        // has no string to put together.
        s_pszExpected = s_expected.c_str();
        sa.sa_handler = [](int) { _exit(LogProbeContains(s_mark, s_pszExpected, 0x08) ? 42 : 43); };
        sigaction(SIGABRT, &sa, nullptr);
        // If enter blocks instead of aborting, the alarm ends the child after ten seconds. The
        // parent then sees a signal instead of an exit code and fails rather than waiting for
        // ever.
        alarm(10);
        api.enter(h);
        _exit(44); /* returned: wrong */
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 42) << "43: log line missing, 44: enter returned";
}
