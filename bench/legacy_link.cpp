// Legacy link benchmark: level-4 round trips of 100-byte messages through a legacy driver to the
// controller emulator, against raw TCP round trips of the same frames to the same emulator.
#include "BenchRatio.h"
#include "YOVASysDrv.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// main starts the emulator as a child process, which reports its process id and port on its
// standard output, and both benchmarks then connect to that port on the loopback address. One
// exchanges messages through the driver object, the other sends a ready-made frame over a bare
// socket, so their ratio shows what the driver adds. StopEmulator runs on the failure path as well
// as at the end, because a failed start may still have left a process and a pipe behind.
constexpr size_t kMsg = 100;
int g_port = 0;
int g_pid = -1;
FILE *g_emu = nullptr;

/* The emulator ends with this process however it ends (the kernel sends it SIGKILL when its parent
   dies, setpriv --pdeathsig), not after its own lifetime. */
bool StartEmulator()
{
    const char *src = getenv("RTS_SOURCE_DIR");
    const std::string script = std::string(src != nullptr ? src : ".") + "/tests/peers/legacy_link_emulator.py";
    // The inner shell prints its own id and then replaces itself by exec, which keeps the id, so
    // the number read is that of the Python process. The outer exec leaves no shell in between, so
    // this process is the parent that the death signal watches.
    const std::string cmd = "exec sh -c 'echo $$; exec setpriv --pdeathsig KILL /usr/bin/python3 " + script +
                            " --framing l4 --log /dev/null --lifetime 600 </dev/null 2>/dev/null'";
    g_emu = popen(cmd.c_str(), "r");
    char line[64] = {};
    // The id comes on the first line and the port on the second. fgets waits for the port line, so
    // no benchmark connects before it is there.
    return g_emu != nullptr && fgets(line, sizeof(line), g_emu) != nullptr && sscanf(line, "%d", &g_pid) == 1 &&
           fgets(line, sizeof(line), g_emu) != nullptr && sscanf(line, "PORT %d", &g_port) == 1;
}

/* Ends the emulator by its id and waits for it, whatever StartEmulator reached. */
void StopEmulator()
{
    // The test matters: kill with -1 would signal every process this user may signal.
    if (g_pid > 0)
        kill(g_pid, SIGTERM);
    g_pid = -1;
    if (g_emu != nullptr)
        pclose(g_emu);
    g_emu = nullptr;
}

void BM_LegacyL4RoundTrip(benchmark::State &state)
{
    YOVASysDrvTcpIpL4 d;
    d.SetBlockSize(0, 0);
    YOVADeviceDesc desc = {};
    desc.ulDriverType = YOVA_DRV_TCPIP_L4;
    desc.u.tcp = {"127.0.0.1", static_cast<RTS_UI16>(g_port), 0};
    if (d.Open(&desc) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<RTS_UI8> msg(kMsg, 0x5A), reply(kMsg);
    for (auto _ : state) {
        // A round trip counts only if the reply has exactly the 100 bytes of the message.
        if (d.SendMessage(1, msg.data(), kMsg, YOVA_FLAG_SYNCHRONOUS, 5000) != 0 ||
            d.ReadReply(1, reply.data(), kMsg, 1) != static_cast<RTS_I64>(kMsg)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}

void BM_RawL4RoundTrip(benchmark::State &state)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        state.SkipWithError("no connection");
        close(fd);
        return;
    }
    int one = 1;
    // Sends each small frame at once; otherwise the kernel could hold it back to merge it with
    // later data and slow the baseline.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Two bytes of magic, eight of length and 100 of payload make 110. The length field counts the
    // payload alone.
    std::vector<RTS_UI8> frame(10 + kMsg, 0x5A), back(10 + kMsg);
    const uint16_t magic = 0xBBBB;
    const uint64_t len = kMsg;
    memcpy(frame.data(), &magic, 2);
    memcpy(frame.data() + 2, &len, 8);
    for (auto _ : state) {
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("send failed");
            break;
        }
        size_t got = 0;
        // TCP may deliver the answer in pieces, so reading goes on until all 110 bytes are there.
        // A closed connection or an error leaves got short, which the check after the loop
        // reports.
        while (got < back.size()) {
            const ssize_t n = recv(fd, back.data() + got, back.size() - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got != back.size()) {
            state.SkipWithError("short answer");
            break;
        }
    }
    close(fd);
}

// MinTime and UseRealTime become part of the benchmark's name, so the names given to PrintRatio
// must change with them. Real time is used because waiting for the emulator costs this process no
// CPU time.
BENCHMARK(BM_LegacyL4RoundTrip)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawL4RoundTrip)->MinTime(1.0)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!StartEmulator()) {
        fprintf(stderr, "legacy_link_emulator.py did not start (set RTS_SOURCE_DIR)\n");
        StopEmulator();
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("Legacy level-4 round trip / raw TCP round trip (target 2)", "BM_LegacyL4RoundTrip/min_time:1.000/real_time",
                        "BM_RawL4RoundTrip/min_time:1.000/real_time");
    StopEmulator();
    benchmark::Shutdown();
    return reporter.ExitCode();
}
