// Tests of SysSemProcess: creation and reopening by name, mutual exclusion across processes,
// owner-only permissions.
#include <gtest/gtest.h>

#include "SysSemProcess.h"

#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Removes the name at the end of a test: the system keeps it beyond the process otherwise. */
struct ScopedName {
    std::string name;
    // The process id keeps test runs at the same time apart: process 1234 with "proc" gives
    // "/rts_test_proc_1234".
    explicit ScopedName(const char *what) : name(std::string("/rts_test_") + what + "_" + std::to_string(getpid())) {}
    ~ScopedName() { sem_unlink(name.c_str()); }
    // Linux shows a named semaphore as a file with "sem." before the name. substr(1) drops the
    // leading slash, giving "/dev/shm/sem.rts_test_proc_1234".
    std::string File() const { return "/dev/shm/sem." + name.substr(1); }
};

} // namespace

TEST(SysSemProcess, SecondCreateOpensTheSameSemaphoreWith18)
{
    ScopedName n("proc");
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE a = SysSemProcessCreate(n.name.c_str(), &r);
    ASSERT_EQ(r, ERR_OK);
    RTS_HANDLE b = SysSemProcessCreate(n.name.c_str(), &r);
    // ERR_DUPLICATE is not a failure here: it says that the name existed already, and the handle
    // that comes with it is usable.
    ASSERT_EQ(r, ERR_DUPLICATE);
    ASSERT_NE(b, RTS_INVALID_HANDLE);

    EXPECT_EQ(SysSemProcessEnter(a, 0), ERR_OK); /* initial value 1 */
    // Both handles count on one semaphore: entering through a took it from 1 to 0, so b finds
    // nothing until a leaves.
    EXPECT_EQ(SysSemProcessEnter(b, 0), ERR_TIMEOUT);
    EXPECT_EQ(SysSemProcessEnter(b, 20), ERR_TIMEOUT);
    EXPECT_EQ(SysSemProcessLeave(a), ERR_OK);
    EXPECT_EQ(SysSemProcessEnter(b, -1), ERR_OK);
    EXPECT_EQ(SysSemProcessLeave(b), ERR_OK);

    struct stat st;
    ASSERT_EQ(stat(n.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(SysSemProcessDelete(a), ERR_OK);
    EXPECT_EQ(SysSemProcessDelete(b), ERR_OK);
    EXPECT_EQ(stat(n.File().c_str(), &st), 0) << "delete closes, the name stays";
}

TEST(SysSemProcess, ExcludesAnotherProcess)
{
    ScopedName n("xproc");
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysSemProcessCreate(n.name.c_str(), &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_EQ(SysSemProcessEnter(h, 0), ERR_OK);
    // The pipe fixes the order: the parent leaves only after the child has polled. Without it the
    // parent could leave first and the child's poll would succeed.
    int polled[2];
    ASSERT_EQ(pipe(polled), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RTS_RESULT rc = ERR_FAILED;
        // Opens the semaphore by name, as an unrelated process would, instead of using the handle
        // inherited through the fork.
        RTS_HANDLE c = SysSemProcessCreate(n.name.c_str(), &rc);
        if (rc != ERR_DUPLICATE)
            _exit(1);
        RTS_RESULT poll = SysSemProcessEnter(c, 0);
        if (write(polled[1], "p", 1) != 1 || poll != ERR_TIMEOUT)
            _exit(2);
        if (SysSemProcessEnter(c, 5000) != ERR_OK) /* the parent leaves meanwhile */
            _exit(3);
        // _exit skips the destructors, so the child's copy of n does not remove the name while the
        // parent still uses it. The codes 1 to 3 tell which step failed.
        _exit(0);
    }
    char c = 0;
    EXPECT_EQ(read(polled[0], &c, 1), 1); /* the child has found it taken */
    close(polled[0]);
    close(polled[1]);
    EXPECT_EQ(SysSemProcessLeave(h), ERR_OK);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(SysSemProcessDelete(h), ERR_OK);
}

TEST(SysSemProcess, RefusedNamesAndInvalidHandles)
{
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysSemProcessCreate(nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    // A second slash inside the name is refused, just like a null name.
    EXPECT_EQ(SysSemProcessCreate("/a/b", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysSemProcessEnter(bad, 0), ERR_PARAMETER);
        EXPECT_EQ(SysSemProcessLeave(bad), ERR_PARAMETER);
        EXPECT_EQ(SysSemProcessDelete(bad), ERR_PARAMETER);
    }
}

TEST(SysSemProcess, SemaphoreOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to hand a file to another user";
    ScopedName n("foreign");
    // Made directly with the system call, so that it exists before the component sees the name;
    // O_EXCL makes sure that it is new.
    sem_t *s = sem_open(n.name.c_str(), O_CREAT | O_EXCL, 0666, 1);
    ASSERT_NE(s, SEM_FAILED);
    ASSERT_EQ(chown(n.File().c_str(), 65534, 65534), 0);
    RTS_RESULT r = ERR_OK;
    // The test runs as root, which file permissions would not stop, so the refusal has to come
    // from a check of the owner.
    EXPECT_EQ(SysSemProcessCreate(n.name.c_str(), &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    sem_close(s);
}
