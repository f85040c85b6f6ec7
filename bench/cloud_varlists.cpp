// Cloud variable-list benchmark: a read of a 10,000-variable list of a simulated controller through
// the gateway's session over its TLS 1.2 WebSocket link, request to last response at the peer,
// against a python3-websockets echo of the same byte count over the same kind of link in the same
// run; and the delay of the change notification after a write of all variables of a 1,000-variable
// list at rate 100 ms (p50/p99). The peer is bench/cloud_varlist_peer.py; the runtime is brought up
// as the gateway starts it, in a temporary directory that the peer fills with certificates, the
// configuration and the symbol file.
#include "CloudBenchPeer.h"

#include <string>

namespace {

using namespace bench_cloud;

constexpr int kReads = 20;
constexpr int kChanges = 30;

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
    /* the client library starts working in the communication cycle */
    return RunWithPeer(argc, argv, "cloud_varlist_peer.py", "/tmp/bench-cloud-varlists-XXXXXX", CM_INIT_COMMCYCLE_IN_TASK,
                       [](const RatioReporter &reporter) {
                           reporter.PrintRatio("read of 10,000 variables / python3-websockets echo of its bytes (aim <= 2)",
                                               "BM_ReadVarList10000/iterations:1/repeats:3/manual_time",
                                               "BM_PythonWebSocketEchoSameBytes/iterations:1/repeats:3/manual_time");
                       });
}
