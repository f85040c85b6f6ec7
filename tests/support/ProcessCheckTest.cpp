// The check a test makes on a gateway process it started: sample outputs of each sanitizer and clean
// ones, ends by signal, and real processes that write a report line, make a real report, or die.
#include "ProcessCheck.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

namespace {

// Builds a wait status by hand in the layout waitpid uses on Linux: the exit code sits in bits 8
// to 15, a terminating signal in the low 7 bits. Exited(23) is 0x1700, which WIFSIGNALED rejects;
// Signaled(11) stays 11, which WTERMSIG gives back.
constexpr int Exited(int code) { return code << 8; }
constexpr int Signaled(int sig) { return sig; }

TEST(ProcessCheck, SampleOutputsAndEnds)
{
    const std::string log = "12:00:01 INFO: CM: Pelmora Control ready\n12:00:02 INFO: PlcStart: Shutdown complete\n";
    struct Case {
        const char *what;
        std::string output;
        int status;
        int sent;
        const char *expected; /* text of the fault, or null for none */
    };
    // Several report cases end with status 0, so only the text can reveal them. The last two rows
    // pin that a signal is excused just when it equals the one sent: SIGKILL after a sent SIGTERM
    // is still a fault.
    const Case cases[] = {
        {"clean output, exit 0", log, Exited(0), 0, nullptr},
        {"clean output, not waited for", log, -1, 0, nullptr},
        {"clean output, exit 1 (a test may expect it)", log, Exited(1), 0, nullptr},
        {"address sanitizer, then the caught abort and exit 0",
         log + "=================================================================\n"
               "==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x55 bp 0x7f sp 0x7f\n"
               "READ of size 4 at 0x6020 thread T3\n    #0 0x55 in Echo DevService.cpp:410\n"
               "12:00:03 ERROR: runtime received SIGABRT - system may be in an inconsistent state\n",
         Exited(0), 0, "heap-use-after-free"},
        {"leak sanitizer", log + "==12==ERROR: LeakSanitizer: detected memory leaks\n", Exited(23), 0, "LeakSanitizer"},
        {"undefined behaviour", log + "Components/X/Y.cpp:12:5: runtime error: signed integer overflow\n", Exited(0), 0,
         "signed integer overflow"},
        {"thread sanitizer", "WARNING: ThreadSanitizer: data race (pid=5)\n" + log, Exited(66), 0, "data race"},
        {"report in the middle of a log line", "12:00:01 INFO: a line cut short==99==ERROR: AddressSanitizer: SEGV\n",
         Exited(0), 0, "SEGV"},
        {"died of a signal", log, Signaled(SIGSEGV), 0, "signal 11"},
        {"killed by the test on purpose", log, Signaled(SIGKILL), SIGKILL, nullptr},
        {"killed by someone else", log, Signaled(SIGKILL), SIGTERM, "signal 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fault = support::ProcessFault(c.output, c.status, c.sent);
        if (c.expected == nullptr) {
            EXPECT_EQ(fault, "");
        } else {
            EXPECT_NE(fault.find(c.expected), std::string::npos) << fault;
            EXPECT_NE(fault.find("--- output"), std::string::npos) << "the output is shown";
        }
    }
}

/* Only the report's surroundings and a bounded part of a long output are shown. */
TEST(ProcessCheck, LongOutputIsShownFromShortlyBeforeTheReport)
{
    std::string output;
    for (int i = 0; i < 5000; i++)
        output += "line " + std::to_string(i) + "\n";
    output += "==1==ERROR: AddressSanitizer: stack-buffer-overflow\n";
    for (int i = 0; i < 5000; i++)
        output += "after " + std::to_string(i) + "\n";
    const std::string fault = support::ProcessFault(output, Exited(0));
    EXPECT_NE(fault.find("line 4980\n"), std::string::npos);
    EXPECT_EQ(fault.find("line 4979\n"), std::string::npos);
    EXPECT_NE(fault.find("stack-buffer-overflow"), std::string::npos);
    EXPECT_EQ(fault.find("after 4999"), std::string::npos);
    EXPECT_NE(fault.find("the rest left out"), std::string::npos);
}

/* A real child process, its output in a file: the wait status and the output as a test sees them. */
std::string RunChild(const TempDir &dir, const std::function<void()> &body)
{
    const std::string out = dir.Path("out.txt");
    // Text still buffered here would be copied by fork, and the child's own flush would then write
    // it into the output file as well.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Calls with the same directory reuse this file; truncating keeps a report of an earlier
        // child out of the next result.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        body();
        fflush(nullptr);
        // Ends the child here; returning would let a second copy of the test program go on with
        // the remaining tests and remove the directory. Since _exit does not flush stdio, the
        // flush has to come first.
        _exit(0);
    }
    // Stays -1 when fork fails, which ProcessFault takes as not waited for. Otherwise waitpid
    // returns only after the child has ended, so the file is complete when read.
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return support::ProcessFault(support::ReadOutput(out), status);
}

TEST(ProcessCheck, RealProcesses)
{
    TempDir dir("proccheck");
    // With an empty directory name, Path would yield "/out.txt" in the root directory.
    ASSERT_FALSE(dir.Dir().empty());
    EXPECT_EQ(RunChild(dir, [] { printf("ready\n"); }), "");
    const std::string written = RunChild(dir, [] {
        printf("ready\n==%d==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n", (int)getpid());
    });
    EXPECT_NE(written.find("heap-use-after-free"), std::string::npos) << "a report line and exit 0: " << written;
    const std::string died = RunChild(dir, [] {
        // A disposition inherited across fork could catch or ignore the signal; the default one
        // makes raise end the child before it reaches _exit(0).
        signal(SIGTERM, SIG_DFL);
        raise(SIGTERM);
    });
    EXPECT_NE(died.find("signal 15"), std::string::npos) << died;
#if defined(__SANITIZE_ADDRESS__)
    /* a report the address sanitizer itself writes */
    const std::string real = RunChild(dir, [] {
        int *p = new int[4];
        delete[] p;
        // The volatile pointer must be reloaded, which keeps the compiler from tying the read to
        // the freed block and dropping it. Index 1 lies inside the four ints, so the report is a
        // use after free and not an overflow.
        int *volatile q = p;
        printf("%d\n", q[1]);
    });
    EXPECT_NE(real.find("ERROR: AddressSanitizer: heap-use-after-free"), std::string::npos) << real;
#endif
}

} // namespace
