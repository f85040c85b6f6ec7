// Raw services through a handler's asynchronous queue (AsyncSendService and AsyncGetServiceReply
// with 32 requests in flight, sent by the handler's service task) against direct SyncSendService
// calls in the caller's thread, both over a connection that answers at once; and the time one
// lone request takes through the queue (a filing wakes the idle task, which otherwise looks every
// 5 ms).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "KelvorinthBenchStart.h"
#include "SysEvent.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

constexpr RTS_UI64 kRequestSize = 64;
constexpr int kInFlight = 32;

using namespace bench_kelv;

/* Answers every call at once; a service's reply is a copy of its request. */
class InstantConnection : public InstantConnectionBase {
public:
    using InstantConnectionBase::InstantConnectionBase;
    long SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulSize, RTS_UI8 **ppbyReply, RTS_UI64 *pulReplySize) override
    {
        if (ppbyReply == nullptr)
            return 0;
        if (*ppbyReply == nullptr)
            *ppbyReply = new RTS_UI8[ulSize];
        else if (*pulReplySize < ulSize)
            return -402;
        memcpy(*ppbyReply, pbyRequest, ulSize);
        *pulReplySize = ulSize;
        return 0;
    }
};

CKelvorinth *g_pHandler = nullptr;
RTS_HANDLE g_hDone = RTS_INVALID_HANDLE;
CKelvorinthCallback *g_pDone = nullptr; /* sets g_hDone on reason 3 */
RTS_UI8 g_request[kRequestSize];

/* Collects the oldest reply, yielding while it is not ready; false on any other answer. */
bool CollectOne(RTS_UI8 *pBuffer)
{
    for (;;) {
        RTS_UI32 id = 0;
        RTS_UI8 *p = pBuffer;
        RTS_UI64 n = kRequestSize;
        RTS_INTPTR r = g_pHandler->AsyncGetServiceReply(&id, &p, &n, nullptr);
        if (r == 0)
            return true;
        if (r != 17)
            return false;
        sched_yield();
    }
}

/* 32 requests per iteration through the caller's own thread. */
void BM_SyncSendService32(benchmark::State &state)
{
    RTS_UI8 reply[kRequestSize];
    for (auto _ : state) {
        for (int i = 0; i < kInFlight; i++) {
            RTS_UI8 *p = reply;
            RTS_UI64 n = sizeof(reply);
            benchmark::DoNotOptimize(g_pHandler->SyncSendService(g_request, kRequestSize, &p, &n));
        }
    }
}

/* 32 requests per iteration through the queue: all 32 filed (in flight at once), the last one's
   reply awaited through its reason-3 notification, then all 32 replies collected. */
void BM_AsyncQueue32InFlight(benchmark::State &state)
{
    RTS_UI8 reply[kRequestSize];
    RTS_UI32 id = 0;
    for (auto _ : state) {
        for (int i = 0; i < kInFlight; i++) {
            CKelvorinthCallback *pDone = i == kInFlight - 1 ? g_pDone : nullptr;
            if (g_pHandler->AsyncSendService(&id, g_request, kRequestSize, pDone) != 0) {
                state.SkipWithError("filing failed");
                return;
            }
        }
        SysEventWait(g_hDone, 10000);
        for (int i = 0; i < kInFlight; i++) {
            if (!CollectOne(reply)) {
                state.SkipWithError("collecting failed");
                return;
            }
        }
    }
}

/* One lone request: filed, sent by the task, its notification awaited, collected. */
void BM_AsyncOneRequestLatency(benchmark::State &state)
{
    RTS_UI8 reply[kRequestSize];
    RTS_UI32 id = 0;
    for (auto _ : state) {
        g_pHandler->AsyncSendService(&id, g_request, kRequestSize, g_pDone);
        SysEventWait(g_hDone, 10000);
        if (!CollectOne(reply)) {
            state.SkipWithError("collecting failed");
            break;
        }
    }
}

BENCHMARK(BM_SyncSendService32)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_AsyncQueue32InFlight)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_AsyncOneRequestLatency)->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    RTS_HANDLE hLogger = RTS_INVALID_HANDLE;
    RTS_HANDLE h = StartHandler("BenchKelvQueue", MakeConnection<InstantConnection>, &hLogger);
    if (h == nullptr)
        return 1;
    g_pHandler = static_cast<CKelvorinth *>(h);
    g_hDone = SysEventCreate(nullptr, nullptr);
    g_pDone = new CKelvorinthCallback(g_hDone, 1);
    for (RTS_UI64 i = 0; i < kRequestSize; i++)
        g_request[i] = static_cast<RTS_UI8>(i);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("queue, 32 in flight, vs direct SyncSendService (aim 3x)", "BM_AsyncQueue32InFlight/repeats:3",
                        "BM_SyncSendService32/repeats:3");
    const double latency = reporter.Time("BM_AsyncOneRequestLatency/iterations:200");
    const double direct = reporter.Time("BM_SyncSendService32/repeats:3") / kInFlight;
    if (direct > 0)
        std::printf("%-56s %8.1f ns\n", "one direct SyncSendService", direct);
    if (latency >= 0)
        std::printf("%-56s %8.1f us (idle poll 5 ms, woken by filing)\n", "one lone request through the queue",
                    latency / 1000.0);
    benchmark::Shutdown();
    KelvorinthDelete(h);
    delete g_pDone; /* deletes its event */
    LogDelete(hLogger);
    return reporter.ExitCode();
}
