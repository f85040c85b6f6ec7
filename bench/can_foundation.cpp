// The CAN foundation against plain baselines in the same run: a message taken from a message pool,
// sent to a queue, received and released, against std::mutex + std::deque + new/delete of a 20-byte
// buffer; and the latency from CB_PostEvent to the registered function in the event task, against a
// bare SysEventSet/SysEventWait wake-up between two threads.
#include <benchmark/benchmark.h>
#include "BenchRatio.h"

#include "CmpMemPool.h"
#include "CmpTiqCallback.h"
#include "CmpTiqMemBlockMan.h"
#include "SysEvent.h"
#include "SysTask.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Brings up the memory pool, task and callback components once, then times two pairs: a message
// round trip through a pool and a queue against a locked deque, and an event callback against a
// bare thread wake-up. The static flag matters because three benchmarks call this function and the
// library may run a benchmark function several times to settle the iteration count. The first pair
// stays on one thread. In the second, the timing thread spins on an atomic counter that the other
// thread raises, with one event under way at a time.
void StartFoundation()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    CmpTiqCallback__HookFunction(CH_INIT, 0, 0);
    CmpTiqCallback__HookFunction(CH_INIT3, 0, 0);
    CmpTiqCallback__HookFunction(CH_INIT_TASKS, 0, 0);
}

void BM_MbmPoolQueueRoundTrip(benchmark::State &state)
{
    StartFoundation();
    RTS_I16 r = 0;
    MBM_HXCHG pool = MBM_XChgCreateH(16, 20, 0, 0, 0, 0, &r);
    // Made with 0 messages of its own, this exchange holds only what MBM_MsgSend puts in, while
    // the pool above hands out messages from the start.
    MBM_HXCHG queue = MBM_XChgCreateH(0, 0, 8, 0, 0, 0, &r);
    for (auto _ : state) {
        void *m = MBM_MsgReceive(pool, nullptr, &r);
        static_cast<RTS_UI8 *>(m)[0] = 1;
        MBM_MsgSend(m, 3, queue);
        void *q = MBM_MsgReceive(queue, nullptr, &r);
        benchmark::DoNotOptimize(q);
        // Ends the message's round trip. The loop runs far more often than the pool's 16 messages
        // would last if none came back.
        MBM_MsgRelease(q);
    }
    MBM_XChgDelete(queue);
    MBM_XChgDelete(pool);
}
BENCHMARK(BM_MbmPoolQueueRoundTrip)->UseRealTime();

void BM_MutexDequeNewDelete(benchmark::State &state)
{
    std::mutex mutex;
    std::deque<RTS_UI8 *> queue;
    for (auto _ : state) {
        auto *m = new RTS_UI8[20]();
        m[0] = 1;
        {
            std::lock_guard<std::mutex> g(mutex);
            queue.push_back(m);
        }
        RTS_UI8 *q;
        {
            std::lock_guard<std::mutex> g(mutex);
            // The deque cannot be empty here: the same thread pushed just before, and no other
            // thread uses it.
            q = queue.front();
            queue.pop_front();
        }
        benchmark::DoNotOptimize(q);
        delete[] q;
    }
}
BENCHMARK(BM_MutexDequeNewDelete)->UseRealTime();

std::atomic<RTS_UI64> g_delivered{0};
RTS_UINTPTR Delivered(RTS_UI32, RTS_UI16, void *)
{
    g_delivered.fetch_add(1, std::memory_order_release);
    return 0;
}

void BM_PostEventToCallback(benchmark::State &state)
{
    StartFoundation();
    RTS_I16 r = 0;
    RTS_HANDLE h = CB_RegisterCallback(Delivered, CB_SPEC(8500, 0, CB_ANY_CLASS), &r);
    for (auto _ : state) {
        // The count is read before posting. Read afterwards, it could already include this
        // delivery, and the loop below would wait for one that never comes.
        const RTS_UI64 before = g_delivered.load(std::memory_order_acquire);
        CB_PostEvent(8500, 1, nullptr);
        while (g_delivered.load(std::memory_order_acquire) == before)
            ;
    }
    CB_UnregisterCallback(h);
}
BENCHMARK(BM_PostEventToCallback)->UseRealTime();

void BM_BareEventWakeUp(benchmark::State &state)
{
    StartFoundation();
    RTS_HANDLE hEvent = SysEventCreate(nullptr, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<RTS_UI64> woken{0};
    std::thread t([&] {
        while (!stop) {
            SysEventWait(hEvent, -1);
            woken.fetch_add(1, std::memory_order_release);
        }
    });
    for (auto _ : state) {
        const RTS_UI64 before = woken.load(std::memory_order_acquire);
        SysEventSet(hEvent);
        while (woken.load(std::memory_order_acquire) == before)
            ;
    }
    // The flag must be set before the last SysEventSet: the thread sleeps without a time limit and
    // looks at the flag only after waking. The join then comes before the delete because the
    // thread still uses the event.
    stop = true;
    SysEventSet(hEvent);
    t.join();
    SysEventDelete(hEvent);
}
BENCHMARK(BM_BareEventWakeUp)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // UseRealTime adds the /real_time ending to the benchmark names, so the lookups need it too.
    reporter.PrintRatio("pool->queue->release / mutex+deque+new (aim <= 0.7)", "BM_MbmPoolQueueRoundTrip/real_time",
                        "BM_MutexDequeNewDelete/real_time");
    reporter.PrintRatio("CB_PostEvent to callback / bare wake-up (aim <= 2)", "BM_PostEventToCallback/real_time",
                        "BM_BareEventWakeUp/real_time");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
