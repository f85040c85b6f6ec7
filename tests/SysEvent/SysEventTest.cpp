// Tests of SysEvent: auto-reset semantics, time-outs that signals do not shorten, named events.
#include <gtest/gtest.h>

#include "SysEvent.h"

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
    RTS_HANDLE h;
    explicit Event(const char *name = nullptr)
    {
        RTS_RESULT r = ERR_FAILED;
        h = SysEventCreate(name, &r);
        EXPECT_EQ(r, ERR_OK);
    }
    ~Event()
    {
        if (h != RTS_INVALID_HANDLE) {
            EXPECT_EQ(SysEventDelete(h), ERR_OK);
        }
    }
};

/* A unique name per test; the system keeps names beyond the process, so tests remove theirs. */
std::string UniqueName(const char *what)
{
    return std::string("/rts_test_") + what + "_" + std::to_string(getpid());
}

/* Interrupts a thread with a harmless signal every few ms while it exists. */
class SignalStorm {
public:
    explicit SignalStorm(pthread_t target) : target_(target)
    {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigaction(SIGUSR1, &sa, nullptr); /* no SA_RESTART: waits see EINTR */
        thread_ = std::thread([this] {
            while (!stop_) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~SignalStorm()
    {
        stop_ = true;
        thread_.join();
        /* The harmless handler stays: a signal already sent may still reach its thread later (a race
           detector holds signals back until the thread leaves a blocking call), and the default
           action would end the process. */
    }

private:
    pthread_t target_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

TEST(SysEvent, SetThreeTimesThenTwoPolls)
{
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        Event ev(name);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(SysEventSet(ev.h), ERR_OK);
        EXPECT_EQ(SysEventWait(ev.h, 0), ERR_OK);
        EXPECT_EQ(SysEventWait(ev.h, 0), ERR_TIMEOUT);
        EXPECT_EQ(SysEventWait(ev.h, -7), ERR_TIMEOUT); /* other negative values poll too */
    }
}

TEST(SysEvent, TimedWaitRunsItsFullTimeDespiteSignals)
{
    Event ev;
    SignalStorm storm(pthread_self());
    auto start = Clock::now();
    EXPECT_EQ(SysEventWait(ev.h, 100), ERR_TIMEOUT);
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(99));
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(SysEvent, EndlessWaitEndsOnlyWithSet)
{
    Event ev;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_EQ(SysEventWait(ev.h, -1), ERR_OK);
        done = true;
    });
    {
        SignalStorm storm(waiter.native_handle());
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_FALSE(done.load());
    }
    EXPECT_EQ(SysEventSet(ev.h), ERR_OK);
    waiter.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(SysEventWait(ev.h, 0), ERR_TIMEOUT); /* consumed by the wait */
}

TEST(SysEvent, TimedWaitWakesOnSetFromOtherThread)
{
    Event ev;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SysEventSet(ev.h);
    });
    auto start = Clock::now();
    EXPECT_EQ(SysEventWait(ev.h, 5000), ERR_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    setter.join();
}

TEST(SysEvent, InvalidHandles)
{
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysEventSet(bad), ERR_PARAMETER);
        EXPECT_EQ(SysEventWait(bad, 0), ERR_PARAMETER);
        EXPECT_EQ(SysEventDelete(bad), ERR_PARAMETER);
    }
}

TEST(SysEvent, NamedEventIsSharedOwnerOnlyAndOutlivesItsHandles)
{
    std::string name = UniqueName("ev");
    {
        Event a(name.c_str());
        Event b(name.c_str());
        ASSERT_NE(a.h, RTS_INVALID_HANDLE);
        ASSERT_NE(b.h, RTS_INVALID_HANDLE);
        EXPECT_EQ(SysEventSet(a.h), ERR_OK);
        EXPECT_EQ(SysEventSet(a.h), ERR_OK);
        EXPECT_EQ(SysEventWait(b.h, 0), ERR_OK);
        EXPECT_EQ(SysEventWait(a.h, 0), ERR_TIMEOUT);
        struct stat st;
        ASSERT_EQ(stat(("/dev/shm/sem." + name.substr(1)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct stat st;
    EXPECT_EQ(stat(("/dev/shm/sem." + name.substr(1)).c_str(), &st), 0) << "the name stays after delete";
    sem_unlink(name.c_str());
}

TEST(SysEvent, NamedEventOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to hand a file to another user";
    std::string name = UniqueName("foreign");
    sem_t *s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 0);
    ASSERT_NE(s, SEM_FAILED);
    ASSERT_EQ(chown(("/dev/shm/sem." + name.substr(1)).c_str(), 65534, 65534), 0);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysEventCreate(name.c_str(), &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    sem_close(s);
    sem_unlink(name.c_str());
}

TEST(SysEvent, ApplicationWrappers)
{
    RTS_RESULT r = ERR_FAILED;
    syseventcreate_struct c{nullptr, &r, nullptr};
    syseventcreate(&c);
    ASSERT_EQ(r, ERR_OK);
    syseventset_struct s{c.SysEventCreate, 99};
    syseventset(&s);
    EXPECT_EQ(s.SysEventSet, ERR_OK);
    syseventwait_struct w{c.SysEventCreate, 0, 99};
    syseventwait(&w);
    EXPECT_EQ(w.SysEventWait, ERR_OK);
    /* All bits set is a long but finite wait: with the event set it returns at once. */
    syseventset(&s);
    syseventwait_struct wMax{c.SysEventCreate, 0xFFFFFFFFu, 99};
    syseventwait(&wMax);
    EXPECT_EQ(wMax.SysEventWait, ERR_OK);
    syseventdelete_struct d{c.SysEventCreate, 99};
    syseventdelete(&d);
    EXPECT_EQ(d.SysEventDelete, ERR_OK);
}
