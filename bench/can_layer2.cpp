// The CAN layer 2 with the SocketCAN driver's send and receive paths over its socket-call table (a
// socket pair carrying 16-byte frames) against bare baselines in the same run: CL2_Write through the
// transmit pump and the driver's direct send, acknowledged, against writing and reading the same
// datagrams on a bare socket pair; frames written at the far end and read with CL2_Read through the
// driver's receive thread, against a plain reading thread handing them over with std::mutex +
// std::deque.
#include <benchmark/benchmark.h>
#include "BenchRatio.h"
#include "CanBenchNet.h"

#include "CmpMemPool.h"
#include "CmpTiqCanL2.h"
#include "SocketCanInternal.h"
#include "SysTask.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

CL2_HANDLE g_handle = nullptr;

void Start() { g_handle = canbench::OpenNet(500, 0, 64); }

void BM_CanWriteThroughDriver(benchmark::State &state)
{
    Start();
    RTS_I16 r = 0;
    CanWireFrame f;
    for (auto _ : state) {
        CL2Message *m = CL2_CreateMessage(g_handle, 0x123, 8, 0, 0, &r);
        m->abyData[0] = 1;
        CL2_Write(g_handle, m, 0, 0);
        benchmark::DoNotOptimize(read(canbench::g_far, &f, sizeof(f)));
    }
}
BENCHMARK(BM_CanWriteThroughDriver)->UseRealTime();

void BM_BareSocketPairFrame(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    CanWireFrame f{};
    for (auto _ : state) {
        f.ulId = 0x123;
        f.byLength = 8;
        benchmark::DoNotOptimize(write(sv[0], &f, sizeof(f)));
        benchmark::DoNotOptimize(read(sv[1], &f, sizeof(f)));
    }
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_BareSocketPairFrame)->UseRealTime();

void BM_CanReadThroughReceiveThread(benchmark::State &state)
{
    Start();
    RTS_I16 r = 0;
    CL2_HRECEIVER rx = CL2_CreateMaskReceiver(g_handle, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, &r);
    CanWireFrame f{};
    f.ulId = 0x181;
    f.byLength = 8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(canbench::g_far, &f, sizeof(f)));
        CL2Message *m = nullptr;
        RTS_UI64 n = 0;
        while ((m = CL2_Read(rx, &n, &r)) == nullptr)
            ;
        CL2_FreeMessage(m);
    }
    CL2_DeleteReceiver(rx);
}
BENCHMARK(BM_CanReadThroughReceiveThread)->UseRealTime();

void BM_ThreadMutexDequeHandOver(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    std::mutex mutex;
    std::deque<CanWireFrame *> queue;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(sv[1], &set);
            struct timeval tv = {0, 200000};
            if (select(sv[1] + 1, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            auto *p = new CanWireFrame;
            if (read(sv[1], p, sizeof(*p)) != sizeof(*p)) {
                delete p;
                continue;
            }
            std::lock_guard<std::mutex> g(mutex);
            queue.push_back(p);
        }
    });
    CanWireFrame f{};
    f.ulId = 0x181;
    f.byLength = 8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(sv[0], &f, sizeof(f)));
        CanWireFrame *p = nullptr;
        while (p == nullptr) {
            std::lock_guard<std::mutex> g(mutex);
            if (!queue.empty()) {
                p = queue.front();
                queue.pop_front();
            }
        }
        delete p;
    }
    stop = true;
    reader.join();
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_ThreadMutexDequeHandOver)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("CL2_Write through driver / bare socket pair (aim <= 1.3)", "BM_CanWriteThroughDriver/real_time",
                        "BM_BareSocketPairFrame/real_time");
    reporter.PrintRatio("receive thread + CL2_Read / thread + mutex + deque (aim <= 2)",
                        "BM_CanReadThroughReceiveThread/real_time", "BM_ThreadMutexDequeHandOver/real_time");
    canbench::CloseNet();
    benchmark::Shutdown();
    return reporter.ExitCode();
}
