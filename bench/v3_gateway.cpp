// V3 connection through a gateway: identification round trips (SendService) to the gateway's own
// node with the gateway binary of this build started beside the benchmark. Over TCP against the
// gateway client's own synchronous send on a channel of its own (the floor under the connection),
// in the same run; over shared memory in round trips per communication cycle of the gateway, which
// polls its shared-memory driver in the cycle. Run it in namespaces of its own (the gateway listens
// on 1217 and makes its shared-memory objects in /dev/shm):
//   unshare -n -m sh -c 'ip link set lo up && mount -t tmpfs tmpfs /dev/shm && build/rel/bench_v3_gateway'
#include "BenchRatio.h"
#include "GwBenchSystem.h"
#include "CmpGwClient.h"
#include "CmpGwClientCommDrvShm.h"
#include "CmpGwClientCommDrvTcp.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "LogClasses.h"
#include "PLCComGateway3.h"

#include <string.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>


namespace {

/* The gateway's communication cycle (ms) in this run. */
constexpr int kGatewayCycleMs = 2;

/* The system of the benchmark: its core, the gateway client and both of its drivers. */
const std::vector<STATIC_COMPONENT_ROW> s_table =
    gwbench::ClientTable({{"CmpGwClientCommDrvShm", CmpGwClientCommDrvShm__Entry, 0}});

/* An identification request of the device service (group 1, service 1) without content. */
const std::vector<RTS_UI8> kRequest = {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

/* A connection to the gateway's own node ("Address" empty) through the driver. */
struct Connection {
    PlcConfig cfg{};
    GatewayConnection gwc{};
    std::string device, address;
    std::string paramName = "Address", paramValue;
    ParameterValue value{};
    DeviceParameter param{};
    PlcDeviceDesc desc{};
    std::unique_ptr<CPLCComGateway3> conn;

    bool Open(const char *pszDevice, const char *pszAddress)
    {
        device = pszDevice;
        address = pszAddress;
        gwc.pszDeviceName = device.data();
        gwc.pszAddress = address.data();
        gwc.ulPort = 1217;
        cfg.ulTimeout = 5000;
        cfg.ulNumTries = 3;
        cfg.gwc = &gwc;
        value.iType = PARAM_TYPE_STRING;
        value.v.psz = paramValue.data();
        param = {0, paramName.data(), &value};
        desc.ulNumParams = 1;
        desc.pParams = &param;
        conn = std::make_unique<CPLCComGateway3>(&cfg, &desc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return conn->GetInitStatus() == 0 && conn->Open() == 0;
    }
};

Connection g_tcp, g_shm;
RTS_HANDLE g_hGateway = nullptr;
RTS_HANDLE g_hChannel = nullptr;

void RoundTrips(benchmark::State &state, Connection &c)
{
    std::vector<RTS_UI8> reply(4096);
    for (auto _ : state) {
        RTS_UI8 *p = reply.data();
        RTS_UI64 n = reply.size();
        const long r = c.conn->SendService(kRequest.data(), kRequest.size(), &p, &n);
        if (r != 0 || n < 8 || reply[4] != 0x81) {
            const std::string what = "identification failed: result " + std::to_string(r) + ", " + std::to_string(n) +
                                     " bytes, group byte " + std::to_string(reply[4]);
            state.SkipWithError(what.c_str());
            break;
        }
    }
}

void BM_Gateway3Tcp(benchmark::State &state) { RoundTrips(state, g_tcp); }
void BM_Gateway3Shm(benchmark::State &state) { RoundTrips(state, g_shm); }

void BM_GwClientSendTcp(benchmark::State &state)
{
    std::vector<RTS_UI8> reply(4096);
    std::vector<RTS_UI8> req = kRequest;
    for (auto _ : state) {
        GW_REPLY_BUFFER rb = {reply.data(), static_cast<RTS_UI32>(reply.size())};
        const RTS_RESULT r = GWClientBeginSendRequest(g_hGateway, g_hChannel, req.data(), static_cast<RTS_UI32>(req.size()), &rb, nullptr);
        if (r != ERR_OK || reply[4] != 0x81) {
            const std::string what = "identification failed: result " + std::to_string(r) + ", " + std::to_string(rb.dwSize) +
                                     " bytes, group byte " + std::to_string(reply[4]);
            state.SkipWithError(what.c_str());
            break;
        }
    }
}

BENCHMARK(BM_Gateway3Tcp)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GwClientSendTcp)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Gateway3Shm)->MinTime(1.0)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    gwbench::GatewayProcess gateway;
    if (!gateway.Start(";linux\n[SysMem]\nLinux.Memlock=0\n[CM]\nCommCycleInterval=" + std::to_string(kGatewayCycleMs) + "\n")) {
        fprintf(stderr, "the gateway binary did not start (run the benchmark from the build directory, as root)\n");
        return 1;
    }
    char dir[] = "/tmp/v3gatewaybenchXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    const std::string cfg = std::string(dir) + "/Gateway.cfg";
    std::ofstream(cfg) << "[CM]\nCommCycleInterval=1\n[CmpLog]\nLogger.0.Name=PlcLog\n";
    CMInit3(cfg.c_str(), s_table.data(), CM_INIT_COMMCYCLE_IN_TASK);
    int rc = 1;
    if (!g_tcp.Open("Tcp/Ip", "127.0.0.1") || !g_shm.Open("SharedMemory", "")) {
        fprintf(stderr, "no connection to the gateway's own node over TCP and shared memory\n");
    } else {
        /* the floor: the gateway client's own channel to the same node, on the same gateway connection kind */
        char host[] = "127.0.0.1";
        RTS_UI16 port = 1217;
        GW_PARAMETER_VALUE v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}};
        RTS_RESULT r = GWClientBeginConnectToGateway2(g_tcp.conn->DriverMatch().hDriver, 2, v, 0, &g_hGateway, nullptr);
        if (r == ERR_OK) {
            RTS_UI8 own[2] = {0x00, 0x01};
            RTS_UI16 w[1];
            memcpy(w, own, 2);
            GW_CHANNEL_PARAMETERS cp = {50000, {'b', 0}};
            r = GWClientBeginOpenChannel(g_hGateway, w, 1, &cp, &g_hChannel, nullptr, nullptr, nullptr);
        }
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.PrintRatio("V3 gateway connection round trip / gateway client send (aim 1.4)",
                            "BM_Gateway3Tcp/min_time:1.000/real_time", "BM_GwClientSendTcp/min_time:1.000/real_time");
        const double shmNs = reporter.Time("BM_Gateway3Shm/min_time:1.000/real_time");
        if (shmNs > 0)
            printf("%-56s %8.2f communication cycles of the gateway (aim 1.5)\n", "V3 gateway connection round trip over shared memory",
                   shmNs / (kGatewayCycleMs * 1e6));
        benchmark::Shutdown();
        if (r == ERR_OK)
            GWClientBeginCloseChannel(g_hGateway, g_hChannel, nullptr);
        GWClientDisconnectFromGateway(g_hGateway);
        rc = r == ERR_OK ? reporter.ExitCode() : 1;
    }
    g_tcp.conn.reset();
    g_shm.conn.reset();
    CMExit();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
