// SDO block downloads of 512-byte datagrams, the way the CAN client block driver delivers them,
// through the CAN layer 2 and the SocketCAN driver's socket-call table (a socket pair carrying
// 16-byte frames) to a responder thread playing the peer's SDO server; against the same frames and
// answers exchanged on a bare socket pair with the same responder. Also the frames one download
// takes against the 74 data segments a 512-byte datagram needs at least.
#include <benchmark/benchmark.h>
#include "BenchRatio.h"
#include "CanBenchNet.h"

#include "CmpMemPool.h"
#include "CmpTiqCanL2.h"
#include "CmpTiqSdoClient.h"
#include "SocketCanInternal.h"
#include "SysTask.h"

#include <atomic>
#include <cstdio>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr RTS_UI32 kDatagram = 512;
constexpr double kLeastSegments = 74; /* 512 bytes in 7-byte segments */
constexpr int kDatagramsPerIteration = 100;

CL2_HANDLE g_handle = nullptr;

void Start() { g_handle = canbench::OpenNet(1000, 1, 100); }

/* The peer's SDO server for block downloads, on one end of a socket pair: answers the initiate,
   acknowledges the block after its last segment and confirms the end. Counts the frames it read. */
class Responder {
public:
    explicit Responder(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~Responder()
    {
        stop_ = true;
        thread_.join();
    }
    RTS_UI64 Frames() const { return frames_.load(); }

private:
    void Answer(std::initializer_list<RTS_UI8> bytes)
    {
        CanWireFrame a{};
        a.ulId = 0x587;
        a.byLength = 8;
        int i = 0;
        for (RTS_UI8 b : bytes)
            a.abyData[i++] = b;
        benchmark::DoNotOptimize(write(fd_, &a, sizeof(a)));
    }
    void Run()
    {
        bool inBlock = false;
        while (!stop_) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd_, &set);
            struct timeval tv = {0, 20000};
            if (select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            CanWireFrame f{};
            if (read(fd_, &f, sizeof(f)) != sizeof(f))
                continue;
            frames_++;
            const RTS_UI8 c = f.abyData[0];
            if (inBlock) {
                if (c & 0x80) {
                    Answer({0xA2, static_cast<RTS_UI8>(c & 0x7F), 127});
                    inBlock = false;
                }
            } else if (c == 0xC6) {
                Answer({0xA4, 0x50, 0x1F, 1, 127});
                inBlock = true;
            } else if ((c & 0xE3) == 0xC1) {
                Answer({0xA1});
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<RTS_UI64> frames_{0};
    std::thread thread_;
};

RTS_UI8 g_data[kDatagram];

void Download(SDOTransfer &t)
{
    t = SDOTransfer{};
    t.byNodeId = 7;
    t.usIndex = 0x1F50;
    t.bySubIndex = 1;
    t.usMode = SDO_MODE_BLOCK;
    t.byCrcVariant = 1;
    t.pData = g_data;
    t.ulDataLength = kDatagram;
    t.hCan = g_handle;
    while (SDO_Write2(&t, 0) == SDO_OK && (t.usState == SDO_STATE_WAIT || t.usState == SDO_STATE_BLOCK))
        ;
}

void BM_SdoBlockDownloads(benchmark::State &state)
{
    Start();
    Responder responder(canbench::g_far);
    SDOTransfer t;
    RTS_UI64 transfers = 0;
    for (auto _ : state) {
        for (int i = 0; i < kDatagramsPerIteration; i++) {
            Download(t);
            if (t.usState != SDO_STATE_DONE) {
                state.SkipWithError("download failed");
                return;
            }
            transfers++;
        }
    }
    /* The responder may still be reading the last end frame. */
    for (int i = 0; i < 1000 && responder.Frames() < transfers * 76; i++)
        usleep(1000);
    state.counters["frames_per_datagram"] = static_cast<double>(responder.Frames()) / static_cast<double>(transfers);
}
BENCHMARK(BM_SdoBlockDownloads)->UseRealTime()->Unit(benchmark::kMillisecond);

/* The same 76 frames and 3 answers per datagram on a bare socket pair. */
void BM_BareSocketPairExchange(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    Responder responder(sv[1]);
    CanWireFrame f{};
    f.ulId = 0x607;
    f.byLength = 8;
    auto send = [&](RTS_UI8 c) {
        f.abyData[0] = c;
        benchmark::DoNotOptimize(write(sv[0], &f, sizeof(f)));
    };
    auto answer = [&] {
        CanWireFrame a;
        benchmark::DoNotOptimize(read(sv[0], &a, sizeof(a)));
    };
    for (auto _ : state) {
        for (int i = 0; i < kDatagramsPerIteration; i++) {
            send(0xC6);
            answer();
            for (RTS_UI8 seq = 1; seq <= 74; seq++)
                send(seq == 74 ? static_cast<RTS_UI8>(0x80 | seq) : seq);
            answer();
            send(0xC1 | (6 << 2));
            answer();
        }
    }
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_BareSocketPairExchange)->UseRealTime()->Unit(benchmark::kMillisecond);

double g_framesPerDatagram = -1;

class FrameCountReporter : public RatioReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            auto it = run.counters.find("frames_per_datagram");
            if (it != run.counters.end())
                g_framesPerDatagram = it->second.value;
        }
        RatioReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    for (RTS_UI32 i = 0; i < kDatagram; i++)
        g_data[i] = static_cast<RTS_UI8>(i);
    benchmark::Initialize(&argc, argv);
    FrameCountReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_framesPerDatagram > 0)
        std::printf("%-56s %8.2fx the least (74 data segments)\n", "frames per 512-byte block download (aim <= 1.1)",
                    g_framesPerDatagram / kLeastSegments);
    reporter.PrintRatio("100 SDO block downloads / bare socket pair (aim <= 2)", "BM_SdoBlockDownloads/real_time",
                        "BM_BareSocketPairExchange/real_time");
    canbench::CloseNet();
    benchmark::Shutdown();
    return reporter.ExitCode();
}
