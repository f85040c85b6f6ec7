// The V3 connection's exchange with "EncryptCommunication" set (each exchange runs in the
// connection's own task) against the same connection without it, in the same run, over a transport
// whose reply comes from a peer thread through a socket pair (one wake-up each way, as a real
// transport has), and over an instant transport (the hand-over alone). Each line also gives the
// processor time and the voluntary context switches per exchange, of the whole process and of the
// connection's task.
#include "BenchRatio.h"
#include "CryptoComponentStart.h"
#include "V3CannedConnection.h"

#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace bench_v3;

/* The device parameters of an encrypted connection. */
char g_szEncrypt[] = "EncryptCommunication";
ParameterValue g_one = {PARAM_TYPE_INT, {1}};
DeviceParameter g_param = {0, g_szEncrypt, &g_one};
PlcDeviceDesc g_encrypted = {nullptr, nullptr, nullptr, 1, &g_param};

Bytes EchoReply()
{
    return Reply(1, 1, [](BTAG_WRITER *w) { Tag(w, 1, U32(0x1006)); });
}

/* A transport that waits for a peer thread's answer through a socket pair before it answers. */
class PeerConnection : public CannedConnection {
public:
    PeerConnection(const PlcDeviceDesc *pDevice)
        : CannedConnection(&kCannedConfig, {{1, {EchoReply()}}}, pDevice)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0)
            fds_[0] = fds_[1] = -1;
        peer_ = std::thread([fd = fds_[1]] {
            char c = 0;
            while (fd >= 0 && read(fd, &c, 1) == 1 && write(fd, &c, 1) == 1) {
            }
        });
    }
    ~PeerConnection() override
    {
        if (fds_[0] >= 0)
            shutdown(fds_[0], SHUT_RDWR);
        peer_.join();
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    long SendService3(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32 bCopy) override
    {
        char c = 1;
        if (!bInstant && (write(fds_[0], &c, 1) != 1 || read(fds_[0], &c, 1) != 1))
            return PLCCOM_FAILED;
        return CannedConnection::SendService3(pbyRequest, ulRequestSize, pReply, bCopy);
    }
    bool bInstant = false;

private:
    int fds_[2] = {-1, -1};
    std::thread peer_;
};

/* Voluntary context switches of this process's threads whose name starts with the text. */
double ThreadSwitches(const std::string &prefix)
{
    double n = 0;
    DIR *d = opendir("/proc/self/task");
    for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm, line;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (e->d_name[0] == '.' || comm.rfind(prefix, 0) != 0)
            continue;
        std::ifstream status(dir + "/status");
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                n += std::stod(line.substr(24));
    }
    if (d != nullptr)
        closedir(d);
    return n;
}

const RTS_UI8 kRequest[] = {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

void Exchanges(benchmark::State &state, const PlcDeviceDesc *pDevice, bool bInstant)
{
    PeerConnection c(pDevice);
    c.bInstant = bInstant;
    RTS_UI8 reply[256];
    struct rusage before = {}, after = {};
    getrusage(RUSAGE_SELF, &before);
    const double taskBefore = ThreadSwitches("EncryptedCommun");
    for (auto _ : state) {
        RTS_UI8 *p = reply;
        RTS_UI64 n = sizeof(reply);
        if (c.SendService(kRequest, sizeof(kRequest), &p, &n) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    /* voluntary context switches (sleeps, and yields that gave the processor away) of all threads of
       the process (caller, connection task, peer) per exchange */
    getrusage(RUSAGE_SELF, &after);
    /* those of the connection's own task alone */
    state.counters["task_switches"] =
        benchmark::Counter(ThreadSwitches("EncryptedCommun") - taskBefore, benchmark::Counter::kAvgIterations);
    state.counters["switches"] = benchmark::Counter(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw), benchmark::Counter::kAvgIterations);
    /* processor time of all threads per exchange, in microseconds */
    auto us = [](const struct rusage &r) {
        return 1e6 * static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    state.counters["cpu_us"] = benchmark::Counter(us(after) - us(before), benchmark::Counter::kAvgIterations);
}

void BM_PeerPlain(benchmark::State &state) { Exchanges(state, nullptr, false); }
void BM_PeerEncrypted(benchmark::State &state) { Exchanges(state, &g_encrypted, false); }
void BM_InstantPlain(benchmark::State &state) { Exchanges(state, nullptr, true); }
void BM_InstantEncrypted(benchmark::State &state) { Exchanges(state, &g_encrypted, true); }

BENCHMARK(BM_PeerPlain)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_PeerEncrypted)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_InstantPlain)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_InstantEncrypted)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (!bench_crypto::Start())
        return 1;
    {
        /* the encrypted connection must have its task, or the figure measures nothing */
        PeerConnection probe(&g_encrypted);
        if (probe.GetInitStatus() == PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE) {
            fprintf(stderr, "the encrypted connection could not be set up\n");
            bench_crypto::Stop();
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("encrypted V3 exchange / plain, reply from a peer thread",
                        "BM_PeerEncrypted/min_time:0.500/repeats:3/real_time", "BM_PeerPlain/min_time:0.500/repeats:3/real_time");
    reporter.PrintRatio("encrypted V3 exchange / plain, instant reply", "BM_InstantEncrypted/min_time:0.500/repeats:3/real_time",
                        "BM_InstantPlain/min_time:0.500/repeats:3/real_time");
    bench_crypto::Stop();
    benchmark::Shutdown();
    return reporter.ExitCode();
}
