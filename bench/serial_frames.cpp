// 512-byte datagrams framed by the serial driver (send function and send step) through a socat
// pseudo-terminal pair, against the same encoded bytes written raw through the same pair; a thread
// drains the far end. Aim: the driver at least 0.8x the raw throughput. Prints the ratio of the same run.
#include "BenchRatio.h"

#include "BlkDrvComInternal.h"
#include "CmpRouter.h"
#include "SysSem.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Compares what the serial driver gets through a pseudo-terminal with plain writes of a ready-made
// frame. main sets up the driver's state by hand: it starts socat, opens both ends, creates
// g_com.hLock and fills port 0 with the descriptor g_gw, which the raw benchmark also writes to.
// The drain thread has to run while the benchmarks do, and it is joined before the peer descriptor
// is closed. environ is declared for posix_spawnp.
extern char **environ;

namespace {

int g_gw = -1;
std::vector<RTS_UI8> g_datagram(512);
std::vector<RTS_UI8> g_encoded;

void BM_DriverFrames(benchmark::State &state)
{
    for (auto _ : state) {
        if (BlkDrvComSend(0, NETWORK_ADDRESS{}, g_datagram.data(), 512) != ERR_OK) {
            state.SkipWithError("send refused");
            break;
        }
        // Stepping until iLength is 0 makes each iteration cover the whole frame and lets the next
        // one start with nothing pending.
        while (g_com.ports[0].send.iLength != 0)
            ComSendStep();
    }
    // Counts the 512 payload bytes rather than the encoded length, as BM_RawFrames does, so both
    // rates describe the same data.
    state.SetBytesProcessed(state.iterations() * 512);
}
BENCHMARK(BM_DriverFrames)->UseRealTime();

void BM_RawFrames(benchmark::State &state)
{
    for (auto _ : state) {
        size_t done = 0;
        while (done < g_encoded.size()) {
            // The descriptor is non-blocking: a write may take only part of the frame, or return
            // -1 while the terminal is full, and the loop tries again from done.
            ssize_t n = write(g_gw, g_encoded.data() + done, g_encoded.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * 512);
}
BENCHMARK(BM_RawFrames)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/serialbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl;
    std::string a = "pty,raw,echo=0,link=" + dir + "/gw", b = "pty,raw,echo=0,link=" + dir + "/peer";
    char *args[] = {const_cast<char *>("socat"), a.data(), b.data(), nullptr};
    pid_t socat = -1;
    if (posix_spawnp(&socat, "socat", nullptr, nullptr, args, environ) != 0) {
        fprintf(stderr, "socat missing\n");
        return 1;
    }
    // socat creates the two links some time after it starts; this waits up to 500 times 10 ms,
    // about 5 seconds, for both.
    for (int i = 0; i < 500 && (access((dir + "/gw").c_str(), F_OK) != 0 || access((dir + "/peer").c_str(), F_OK) != 0); i++)
        usleep(10000);
    g_gw = open((dir + "/gw").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int peer = open((dir + "/peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    RTS_RESULT r = ERR_OK;
    g_com.hLock = SysSemCreate(&r);
    if (g_gw < 0 || peer < 0 || g_com.hLock == nullptr || g_com.hLock == RTS_INVALID_HANDLE) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    for (size_t i = 0; i < g_datagram.size(); i++)
        g_datagram[i] = static_cast<RTS_UI8>(i * 7);
    g_encoded.resize(BLKDRVCOM_SEND_BUFFER);
    g_encoded.resize(ComEncodeDataFrame(g_datagram.data(), 512, g_encoded.data()));
    /* One running port in the basic protocol on the pair (the serial layer's handle is its descriptor). */
    COM_PORT &p = g_com.ports[0];
    p.hPort = reinterpret_cast<RTS_HANDLE>(static_cast<RTS_INTPTR>(g_gw));
    p.hNetwork = ROUTER_INVALID_NETWORK;
    p.ulState = COM_STATE_RUNNING;
    p.ulMode = COM_MODE_BASIC;
    g_com.nPorts = 1;
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        RTS_UI8 buf[4096];
        while (!stop)
            if (read(peer, buf, sizeof(buf)) <= 0)
                usleep(50);
    });
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Raw time over driver time equals driver throughput over raw throughput: 8 us against 10 us
    // gives 0.8, and higher is better.
    const double ratio = reporter.Ratio("BM_RawFrames/real_time", "BM_DriverFrames/real_time");
    if (ratio >= 0)
        printf("%-40s %.2fx the raw throughput (aim 0.8)\n", "driver frames / raw bytes", ratio);
    stop = true;
    drain.join();
    g_com.nPorts = 0;
    SysSemDelete(g_com.hLock);
    close(peer);
    close(g_gw);
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    benchmark::Shutdown();
    return reporter.ExitCode();
}
