// The slot state change both drivers make on the service object: one winner per transition among
// descriptors that race for it (threads of one process hold separate descriptors, as two processes
// do), and a shrunk object that makes the change fail instead of faulting.
#include "GwShmService.h"

#include "../support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

/* A service object of kServiceSize zero bytes in a plain file, and a descriptor of its own for
   each caller (the locks belong to the descriptor). */
struct ServiceFile {
    TempDir dir{"gwshmstate"};
    std::string path = dir.Path("service");
    ServiceFile()
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd >= 0 && ftruncate(fd, gwshm::kServiceSize) == 0)
            close(fd);
    }
    gwshm::Service Open() const
    {
        gwshm::Service s;
        s.file.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        return s;
    }
};

TEST(GwShmStateChange, OneWinnerPerTransitionAmongRacingDescriptors)
{
    ServiceFile f;
    constexpr RTS_UI32 kSlot = 3;
    constexpr int kThreads = 4;
    std::atomic<int> overwritten{0}, won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            gwshm::Service s = f.Open();
            ASSERT_GE(s.file.fd, 0);
            const RTS_UI32 mine = (RTS_UI32)t + 1;
            for (int i = 0; i < 2000; i++) {
                if (!gwshm::SwapState(s, kSlot, gwshm::kFree, mine))
                    continue;
                won++;
                /* Nobody else may win from free while the slot is ours. */
                RTS_UI32 state = 0;
                if (!gwshm::GetState(s, kSlot, &state) || state != mine || !gwshm::SwapState(s, kSlot, mine, gwshm::kFree))
                    overwritten++;
            }
            gwshm::FileClose(s.file);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(overwritten.load(), 0);
    EXPECT_GT(won.load(), 0);
}

TEST(GwShmStateChange, ShrunkObjectFailsTheChange)
{
    struct Case {
        off_t size;
        RTS_UI32 slot;
        bool changed;
    } cases[] = {
        {0, 0, false},
        {40, 0, false}, /* cut just before slot 0's state word */
        {44, 0, true},
        {(off_t)gwshm::kServiceSize - 1, gwshm::kSlots - 1, false},
        {(off_t)gwshm::kServiceSize, gwshm::kSlots - 1, true},
    };
    for (const Case &c : cases) {
        ServiceFile f;
        gwshm::Service s = f.Open();
        ASSERT_GE(s.file.fd, 0);
        ASSERT_EQ(ftruncate(s.file.fd, c.size), 0);
        EXPECT_EQ(gwshm::SwapState(s, c.slot, gwshm::kFree, gwshm::kReserved), c.changed) << c.size;
        struct stat st = {};
        ASSERT_EQ(fstat(s.file.fd, &st), 0);
        EXPECT_EQ(st.st_size, c.size) << "a failed change never grows the object";
        gwshm::FileClose(s.file);
    }
}

} // namespace
