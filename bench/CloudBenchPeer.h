// What the cloud benchmarks share: the runtime's static component table (brought up as the gateway
// starts it), and the python3 peer process that drives the gateway's cloud link, one command line
// to it and one answer line back. The session benchmarks measure with the peer's RESULT lines.
#pragma once

#include "BenchRatio.h"
#include "CM.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

namespace bench_cloud {

#define RTS_TABLE_ROW(name, id) {#name, name##__Entry, 0},
inline const STATIC_COMPONENT_ROW s_table[] = {RTS_STATIC_COMPONENTS(RTS_TABLE_ROW){nullptr, nullptr, 0}};
#undef RTS_TABLE_ROW

/* A file of the source tree: under RTS_SOURCE_DIR when set, else beside the build directory. */
inline std::string SourceFile(const std::string &relative)
{
    const char *src = getenv("RTS_SOURCE_DIR");
    if (src != nullptr)
        return std::string(src) + "/" + relative;
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    return (self.parent_path().parent_path() / relative).string();
}

inline std::string g_dir;
inline FILE *g_toPeer = nullptr;
inline FILE *g_fromPeer = nullptr;
inline pid_t g_peerPid = 0;

struct Percentiles {
    double p50 = 0, p99 = 0;
};
inline std::map<std::string, Percentiles> g_percentiles;

inline bool StartPeer(const std::string &script)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    g_peerPid = fork();
    if (g_peerPid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        g_peerPid = 0;
        return false;
    }
    if (g_peerPid == 0) {
        /* the peer ends with the benchmark however the benchmark ends */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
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

/* Ends the peer process (by its id) and closes the pipes to it. */
inline void StopPeer()
{
    if (g_toPeer != nullptr)
        fclose(g_toPeer);
    if (g_fromPeer != nullptr)
        fclose(g_fromPeer);
    g_toPeer = g_fromPeer = nullptr;
    if (g_peerPid > 0) {
        kill(g_peerPid, SIGTERM);
        waitpid(g_peerPid, nullptr, 0);
    }
    g_peerPid = 0;
}

/* One command, one answer line. */
inline std::string Ask(const std::string &command)
{
    if (g_toPeer == nullptr || g_fromPeer == nullptr)
        return "ERROR peer gone";
    fprintf(g_toPeer, "%s\n", command.c_str());
    fflush(g_toPeer);
    char line[512] = {};
    if (fgets(line, sizeof(line), g_fromPeer) == nullptr)
        return "ERROR peer gone";
    line[strcspn(line, "\n")] = 0;
    return line;
}

/* A measured command: the time per round trip as the iteration time, p50/p99 as counters. */
inline void Measure(benchmark::State &state, const std::string &label, const std::string &command, int roundTrips)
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

/* The whole run of a peer-driven benchmark: the peer (bench/<peerName>) fills a temporary directory
   made from `dirTemplate`, the runtime starts there with `initFlags`, and once the peer reports the
   link up the registered benchmarks run; `report` prints the summary lines after them. */
template <typename Report>
int RunWithPeer(int argc, char **argv, const std::string &peerName, std::string dirTemplate, RTS_UI32 initFlags,
                Report report)
{
    const std::string script = SourceFile("bench/" + peerName);
    if (!std::filesystem::exists(script) || mkdtemp(dirTemplate.data()) == nullptr) {
        fprintf(stderr, "%s not found (set RTS_SOURCE_DIR)\n", peerName.c_str());
        return 1;
    }
    g_dir = dirTemplate;
    int rc = 1;
    bool bInit = false;
    if (!StartPeer(script) || Ask("") != "READY" || chdir(g_dir.c_str()) != 0) {
        fprintf(stderr, "peer set-up failed\n");
    } else {
        bInit = true;
        const bool bStarted = CMInit3((g_dir + "/Gateway.cfg").c_str(), s_table, initFlags) == ERR_OK;
        const std::string linked = bStarted ? Ask("wait") : "the runtime did not start";
        if (linked != "OK") {
            fprintf(stderr, "no link: %s\n", linked.c_str());
        } else {
            benchmark::Initialize(&argc, argv);
            RatioReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            report(reporter);
            for (const auto &[name, p] : g_percentiles)
                printf("%-56s p50 %8.1f us  p99 %8.1f us\n", name.c_str(), p.p50, p.p99);
            rc = reporter.ExitCode();
        }
        if (g_toPeer != nullptr)
            Ask("quit");
    }
    if (bInit)
        CMExit();
    StopPeer();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    benchmark::Shutdown();
    return rc;
}

} // namespace bench_cloud
