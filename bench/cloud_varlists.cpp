// Cloud variable-list benchmark: a read of a 10,000-variable list of a simulated controller through
// the gateway's session over its TLS 1.2 WebSocket link, request to last response at the peer,
// against a python3-websockets echo of the same byte count over the same kind of link in the same
// run; and the delay of the change notification after a write of all variables of a 1,000-variable
// list at rate 100 ms (p50/p99). The peer is bench/cloud_varlist_peer.py; the runtime is brought up
// as the gateway starts it, in a temporary directory that the peer fills with certificates, the
// configuration and the symbol file.
#include "BenchRatio.h"
#include "CM.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#define RTS_DECLARE_ENTRY(name, id) extern "C" RTS_RESULT name##__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_STATIC_COMPONENTS(RTS_DECLARE_ENTRY)
#undef RTS_DECLARE_ENTRY

namespace {

#define RTS_TABLE_ROW(name, id) {#name, name##__Entry, 0},
const STATIC_COMPONENT_ROW s_table[] = {RTS_STATIC_COMPONENTS(RTS_TABLE_ROW){nullptr, nullptr, 0}};
#undef RTS_TABLE_ROW

constexpr int kReads = 20;
constexpr int kChanges = 30;

std::string g_dir;
FILE *g_toPeer = nullptr;
FILE *g_fromPeer = nullptr;
pid_t g_peerPid = 0;

struct Percentiles {
    double p50 = 0, p99 = 0;
};
std::map<std::string, Percentiles> g_percentiles;

bool StartPeer(const std::string &script)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return false;
    g_peerPid = fork();
    if (g_peerPid < 0)
        return false;
    if (g_peerPid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl("/usr/bin/python3", "python3", script.c_str(), g_dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    g_toPeer = fdopen(in[1], "w");
    g_fromPeer = fdopen(out[0], "r");
    return g_toPeer != nullptr && g_fromPeer != nullptr;
}

/* One command, one answer line. */
std::string Ask(const std::string &command)
{
    fprintf(g_toPeer, "%s\n", command.c_str());
    fflush(g_toPeer);
    char line[512] = {};
    if (fgets(line, sizeof(line), g_fromPeer) == nullptr)
        return "ERROR peer gone";
    line[strcspn(line, "\n")] = 0;
    return line;
}

/* A measured command: the time per round trip as the iteration time, p50/p99 as counters. */
void Measure(benchmark::State &state, const std::string &label, const std::string &command, int roundTrips)
{
    for (auto _ : state) {
        const std::string answer = Ask(command);
        double seconds = 0, p50 = 0, p99 = 0;
        if (sscanf(answer.c_str(), "RESULT %lf %lf %lf", &seconds, &p50, &p99) != 3) {
            state.SkipWithError(answer.c_str());
            return;
        }
        state.SetIterationTime(seconds / roundTrips);
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
        g_percentiles[label] = {p50, p99}; /* the last repetition's */
    }
}

void BM_ReadVarList10000(benchmark::State &state)
{
    Measure(state, "read of 10,000 variables", "read " + std::to_string(kReads), kReads);
}

void BM_PythonWebSocketEchoSameBytes(benchmark::State &state)
{
    Measure(state, "python3-websockets echo of the same bytes", "base " + std::to_string(kReads), kReads);
}

void BM_ChangeNotification1000(benchmark::State &state)
{
    Measure(state, "change notification of 1,000 variables", "change " + std::to_string(kChanges), kChanges);
}

BENCHMARK(BM_ReadVarList10000)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonWebSocketEchoSameBytes)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeNotification1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    const char *src = getenv("RTS_SOURCE_DIR");
    const std::string script = src != nullptr ? std::string(src) + "/bench/cloud_varlist_peer.py"
                                              : (self.parent_path().parent_path() / "bench/cloud_varlist_peer.py").string();
    char tmpl[] = "/tmp/bench-cloud-varlists-XXXXXX";
    if (!std::filesystem::exists(script) || mkdtemp(tmpl) == nullptr) {
        fprintf(stderr, "cloud_varlist_peer.py not found (set RTS_SOURCE_DIR)\n");
        return 1;
    }
    g_dir = tmpl;
    if (!StartPeer(script) || Ask("") != "READY" || chdir(g_dir.c_str()) != 0) {
        fprintf(stderr, "peer set-up failed\n");
        return 1;
    }
    /* the client library starts working in the communication cycle */
    CMInit3((g_dir + "/Gateway.cfg").c_str(), s_table, CM_INIT_COMMCYCLE_IN_TASK);
    const std::string linked = Ask("wait");
    if (linked != "OK") {
        fprintf(stderr, "no link: %s\n", linked.c_str());
    } else {
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.PrintRatio("read of 10,000 variables / python3-websockets echo of its bytes (aim <= 2)",
                            "BM_ReadVarList10000/iterations:1/repeats:3/manual_time",
                            "BM_PythonWebSocketEchoSameBytes/iterations:1/repeats:3/manual_time");
        for (const auto &[name, p] : g_percentiles)
            printf("%-56s p50 %8.1f us  p99 %8.1f us\n", name.c_str(), p.p50, p.p99);
    }
    Ask("quit");
    CMExit();
    fclose(g_toPeer);
    fclose(g_fromPeer);
    if (g_peerPid > 0) {
        kill(g_peerPid, SIGTERM);
        waitpid(g_peerPid, nullptr, 0);
    }
    std::filesystem::remove_all(g_dir);
    benchmark::Shutdown();
    return 0;
}
