// The local process holding each slot's lock of the service object, found through the descriptor
// listings: another process's open-file-description locks name it, this process's own do not, and
// a lock that does not cover one whole slot record names nobody.
#include "GwShmSlotHolders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool LockRange(int fd, off_t start, off_t len)
{
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

TEST(GwShmSlotHolders, NamesTheProcessHoldingEachSlotsLock)
{
    char path[] = "/tmp/gwshmholdersXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, GWSHM_SERVICE_SIZE), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        /* two slots on one descriptor, one on another, and a range that is no slot record */
        const int a = open(path, O_RDWR), b = open(path, O_RDWR);
        const bool ok = LockRange(a, static_cast<off_t>(GwShmSlotOffset(2)), GWSHM_SLOT_SIZE) &&
                        LockRange(a, static_cast<off_t>(GwShmSlotOffset(5)), GWSHM_SLOT_SIZE) &&
                        LockRange(b, static_cast<off_t>(GwShmSlotOffset(9)), GWSHM_SLOT_SIZE) &&
                        LockRange(b, static_cast<off_t>(GwShmSlotOffset(7)), 4);
        const char c = ok ? 1 : 0;
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    /* this process's own lock is no other process's */
    const int own = open(path, O_RDWR);
    ASSERT_TRUE(LockRange(own, static_cast<off_t>(GwShmSlotOffset(0)), GWSHM_SLOT_SIZE));

    gwshm::ShmFile service;
    service.fd = fd;
    RTS_UI32 pids[gwshm::kSlots];
    GwShmFindSlotHolders(service, pids);
    for (RTS_UI32 k = 0; k < gwshm::kSlots; k++)
        EXPECT_EQ(pids[k], k == 2 || k == 5 || k == 9 ? static_cast<RTS_UI32>(child) : 0u) << "slot " << k;

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    GwShmFindSlotHolders(service, pids);
    for (RTS_UI32 k = 0; k < gwshm::kSlots; k++)
        EXPECT_EQ(pids[k], 0u) << "slot " << k << " after the holder died";
    gwshm::ShmFile none;
    GwShmFindSlotHolders(none, pids);
    EXPECT_EQ(pids[2], 0u);
    close(own);
    close(fd);
    close(ready[0]);
    close(ready[1]);
    unlink(path);
}

} // namespace
