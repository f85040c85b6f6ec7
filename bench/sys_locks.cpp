// Locks and wake-up events against the standard library in the same run: SysSemEnter/Leave
// uncontended and with 4 threads against std::recursive_mutex, and an event ping-pong between two
// threads against a condition-variable ping-pong. Prints the ratio of each pair at the end.
#include <benchmark/benchmark.h>
#include "BenchRatio.h"

#include "SysEvent.h"
#include "SysSem.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Created during static initialization, so the handle exists before main starts any benchmark; the
// threads of the four-thread run all enter this one semaphore and contend for it.
RTS_HANDLE g_sem = SysSemCreate(nullptr);
std::recursive_mutex g_mutex;

void BM_SysSemEnterLeave(benchmark::State &state)
{
    for (auto _ : state) {
        SysSemEnter(g_sem);
        SysSemLeave(g_sem);
    }
}
BENCHMARK(BM_SysSemEnterLeave);
// Real time is used because a thread blocked on the lock uses hardly any processor time, so CPU
// time would hide the waiting.
BENCHMARK(BM_SysSemEnterLeave)->Threads(4)->UseRealTime();

void BM_RecursiveMutexLockUnlock(benchmark::State &state)
{
    for (auto _ : state) {
        g_mutex.lock();
        g_mutex.unlock();
    }
}
BENCHMARK(BM_RecursiveMutexLockUnlock);
BENCHMARK(BM_RecursiveMutexLockUnlock)->Threads(4)->UseRealTime();

/* One round trip: this thread wakes the partner, the partner wakes this thread. */
void BM_SysEventPingPong(benchmark::State &state)
{
    RTS_HANDLE ping = SysEventCreate(nullptr, nullptr);
    RTS_HANDLE pong = SysEventCreate(nullptr, nullptr);
    // A plain bool shared by both threads, hence touched only through the atomic builtins while
    // the partner runs.
    bool stop = false;
    std::thread partner([&] {
        for (;;) {
            SysEventWait(ping, -1);
            if (__atomic_load_n(&stop, __ATOMIC_ACQUIRE))
                break;
            SysEventSet(pong);
        }
    });
    for (auto _ : state) {
        SysEventSet(ping);
        SysEventWait(pong, -1);
    }
    // Must come before the last ping: a partner woken with stop still false would answer and wait
    // again, and join would never return.
    __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
    SysEventSet(ping);
    partner.join();
    // Deleted only after the join, since the partner uses both handles until it ends.
    SysEventDelete(ping);
    SysEventDelete(pong);
}
BENCHMARK(BM_SysEventPingPong)->UseRealTime();

void BM_CondVarPingPong(benchmark::State &state)
{
    std::mutex m;
    std::condition_variable cvPing, cvPong;
    bool ping = false, pong = false, stop = false;
    std::thread partner([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            // The wait gives up m while asleep, and the predicate catches both spurious wake-ups
            // and a ping set before the wait began.
            cvPing.wait(lock, [&] { return ping || stop; });
            if (stop)
                break;
            ping = false;
            pong = true;
            cvPong.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        ping = true;
        cvPing.notify_one();
        // Releases m, without which the partner could not wake to answer.
        cvPong.wait(lock, [&] { return pong; });
        pong = false;
    }
    {
        // Setting stop under m keeps it from slipping between the partner's predicate check and
        // its sleep, where the notify would be lost.
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cvPing.notify_one();
    partner.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Names must match the registered ones with their suffixes: UseRealTime adds "/real_time",
    // Threads(4) adds "/threads:4".
    reporter.PrintRatio("SysSem uncontended / recursive_mutex", "BM_SysSemEnterLeave", "BM_RecursiveMutexLockUnlock");
    reporter.PrintRatio("SysSem 4 threads / recursive_mutex", "BM_SysSemEnterLeave/real_time/threads:4",
                        "BM_RecursiveMutexLockUnlock/real_time/threads:4");
    reporter.PrintRatio("SysEvent ping-pong / condition_variable", "BM_SysEventPingPong/real_time",
                        "BM_CondVarPingPong/real_time");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
