// Cloud session benchmark: echo round trips (64 data bytes) through the gateway's sessions over its
// TLS 1.2 WebSocket link, driven by the cloud peer of bench/cloud_session_peer.py: one session with
// one request outstanding, and 32 outstanding over four sessions. The baseline of the same run is a
// python3-websockets client doing WebSocket echo round trips with an echo server in the same peer
// process. The runtime is brought up as the gateway starts it (the static component table) in a
// temporary directory that the peer fills with certificates and the configuration.
#include "CloudBenchPeer.h"

#include <string>

namespace {

using namespace bench_cloud;

constexpr int kRoundTrips = 2000;

void BM_SessionEcho(benchmark::State &state)
{
    Measure(state, "one session, one outstanding", "session " + std::to_string(kRoundTrips), kRoundTrips);
}

void BM_SessionEcho32On4(benchmark::State &state)
{
    Measure(state, "four sessions, 32 outstanding", "multi 4 32 " + std::to_string(kRoundTrips * 4), kRoundTrips * 4);
}

void BM_PythonWebSocketEcho(benchmark::State &state)
{
    Measure(state, "python3-websockets echo", "base " + std::to_string(kRoundTrips), kRoundTrips);
}

BENCHMARK(BM_SessionEcho)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionEcho32On4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PythonWebSocketEcho)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return RunWithPeer(argc, argv, "cloud_session_peer.py", "/tmp/bench-cloud-session-XXXXXX", 0, [](const RatioReporter &reporter) {
        const std::string ours = "BM_SessionEcho/iterations:1/repeats:3/manual_time";
        const std::string base = "BM_PythonWebSocketEcho/iterations:1/repeats:3/manual_time";
        reporter.PrintRatio("session echo round trip / python3-websockets (aim <= 3)", ours, base);
        reporter.PrintRatio("32 outstanding on 4 sessions, time per echo / python", "BM_SessionEcho32On4/iterations:1/manual_time", base);
    });
}
