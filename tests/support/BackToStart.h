// The "back to where it started" check of a fixture: after the test and the exit of what it started,
// the component manager holds no component, class or instance any more, every block taken from a
// pool since the start point is given back and no pool was deleted with blocks still in use (its
// leak report), and the process has as many threads, open handles (file descriptors) and sockets
// as at the start point. A fixture takes its own start point, or a program puts the check around
// every one of its tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "CM.h"
#include "CMState.h"
#include "MemPoolInternal.h"

namespace support {

/* What the process holds of the operating system: threads, open handles and the sockets among them. */
struct OsHoldings {
    int threads = 0;
    int handles = 0;
    int sockets = 0;

    bool operator==(const OsHoldings &o) const
    {
        return (!kThreadsCounted || threads == o.threads) && handles == o.handles && sockets == o.sockets;
    }
#ifdef RTS_TSAN_BUILD
    /* the thread sanitizer starts a background thread of its own when it first needs one */
    static constexpr bool kThreadsCounted = false;
#else
    static constexpr bool kThreadsCounted = true;
#endif

    static OsHoldings Now()
    {
        OsHoldings h;
        h.threads = CountEntries("/proc/self/task", nullptr);
        h.handles = CountEntries("/proc/self/fd", &h.sockets);
        return h;
    }

private:
    /* Entries of a folder of the process's own records; for the handle folder also the sockets. The
       folder's own handle is left out. */
    static int CountEntries(const char *pszDir, int *piSockets)
    {
        DIR *d = opendir(pszDir);
        if (d == nullptr)
            return -1;
        const int self = dirfd(d);
        int n = 0;
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (piSockets != nullptr) {
                if (atoi(e->d_name) == self)
                    continue;
                char link[64] = {0};
                const std::string path = std::string(pszDir) + "/" + e->d_name;
                if (readlink(path.c_str(), link, sizeof(link) - 1) > 0 && strncmp(link, "socket:", 7) == 0)
                    (*piSockets)++;
            }
            n++;
        }
        closedir(d);
        return n;
    }
};

class StartPoint {
public:
    /* Taken before anything is started. */
    void Take()
    {
        MemPoolGetLiveCounts(&blocks_, &leaked_);
        os_ = OsHoldings::Now();
        taken_ = true;
    }

    bool Taken() const { return taken_; }

    /* Threads, handles and sockets as they were at the start point. A thread that was joined may
       still be leaving the kernel's list for a moment: the check waits for that, at most 10 s. */
    void ExpectOsBack() const
    {
        OsHoldings now = OsHoldings::Now();
        for (int i = 0; i < 1000 && !(now == os_); i++) {
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            now = OsHoldings::Now();
        }
        if (OsHoldings::kThreadsCounted) {
            EXPECT_EQ(os_.threads, now.threads) << "threads started since the start point and still running";
        }
        EXPECT_EQ(os_.handles, now.handles) << "handles opened since the start point and not closed";
        EXPECT_EQ(os_.sockets, now.sockets) << "sockets opened since the start point and not closed";
    }

    /* Pools, threads, handles and sockets back, for a fixture that does not run the manager. */
    void ExpectAllBack() const
    {
        ExpectPoolsBack();
        ExpectOsBack();
    }

    /* Pools as they were at the start point. */
    void ExpectPoolsBack() const
    {
        RTS_I32 blocks = 0, leaked = 0;
        MemPoolGetLiveCounts(&blocks, &leaked);
        EXPECT_EQ(blocks_, blocks) << "pool blocks taken since the start and not given back";
        EXPECT_EQ(leaked_, leaked) << "blocks still in use when their pool was deleted";
    }

    /* After the manager's exit: its lists are empty and the pools are back. */
    void ExpectManagerEmpty() const
    {
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(nullptr, CMGetFirstComponent(&r)) << "components left after exit";
        {
            std::lock_guard<std::recursive_mutex> lock(cm::S().listLock);
            EXPECT_TRUE(cm::S().classes.empty()) << "classes left after exit";
        }
        {
            std::lock_guard<std::recursive_mutex> lock(cm::S().instanceLock);
            EXPECT_TRUE(cm::S().instances.empty()) << "instances left after exit";
        }
        ExpectPoolsBack();
    }

    /* After the manager's exit: its lists are empty, and pools, threads, handles and sockets are
       back. */
    void ExpectEverythingBack() const
    {
        ExpectManagerEmpty();
        ExpectOsBack();
    }

private:
    RTS_I32 blocks_ = 0;
    RTS_I32 leaked_ = 0;
    OsHoldings os_;
    bool taken_ = false;
};

/* The check around every test of a program: the start point is taken before the test's fixture
   is made and the process is expected back there after the fixture is gone. A test or fixture that
   cannot return says why in one line with NotBackToStart(), and is not checked. */
class EveryTestBackToStart : public ::testing::EmptyTestEventListener {
public:
    static std::string &Why()
    {
        static std::string why;
        return why;
    }

private:
    void OnTestStart(const ::testing::TestInfo &) override
    {
        Why().clear();
        start_.Take();
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        if (Why().empty())
            start_.ExpectEverythingBack();
        else
            ::testing::Test::RecordProperty("not_back_to_start", Why());
    }
    StartPoint start_;
};

/* Puts the check around every test of this program (once, however often it is called). */
inline bool CheckEveryTest()
{
    static const bool registered = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new EveryTestBackToStart);
        return true;
    }();
    return registered;
}

/* This test cannot end where it started: why, in one line. */
inline void NotBackToStart(const char *pszWhy) { EveryTestBackToStart::Why() = pszWhy; }

} // namespace support
