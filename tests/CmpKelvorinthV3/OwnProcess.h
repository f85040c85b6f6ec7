// Tests that run the component manager in this process run in a process of their own: the manager's
// exit takes down everything its components hold (every event, every logger, the settings), also
// what the other tests of this program brought up once for the whole process, so the two cannot
// share one. The program starts itself again for such a test and reports that run's outcome.
#pragma once

#include <gtest/gtest.h>

#include "../support/ProcessCheck.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace v3test {

constexpr const char *kOwnProcessVariable = "RTS_TEST_OWN_PROCESS";

/* True inside the process started for the one test. */
inline bool InOwnProcess() { return getenv(kOwnProcessVariable) != nullptr; }

/* Outside that process: runs the current test in a new process of this program, fails this test
   with its output when it failed or its output holds a sanitizer report, and answers true (the
   caller's body ends there). Inside it: false, the body runs. */
inline bool RanInOwnProcess()
{
    if (InOwnProcess())
        return false;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "no pipe for the test's own process";
        return true;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        setenv(kOwnProcessVariable, "1", 1);
        execl("/proc/self/exe", "test", filter.c_str(), "--gtest_color=no", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string output;
    char buf[4096];
    for (ssize_t n; pid > 0 && (n = read(out[0], buf, sizeof(buf))) != 0;) {
        if (n > 0)
            output.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(out[0]);
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test's own process:\n" << output;
    /* the runtime there catches the abort that follows a sanitizer report: its output tells */
    const std::string fault = support::ProcessFault(output, pid > 0 ? status : -1);
    EXPECT_TRUE(fault.empty()) << "the test's own process: " << fault;
    if (output.find("[  SKIPPED ] 1 test") != std::string::npos)
        [&] { GTEST_SKIP() << "skipped in its own process"; }();
    return true;
}

} // namespace v3test
