// Gateway client benchmark: synchronous identification round trips to the gateway's own node
// through the gateway client and its TCP driver, against the same request bytes on a plain blocking
// TCP socket (the gateway's floor), to the same gateway (the gateway binary of this build, started
// beside the benchmark) in one run. Run it in a network namespace of its own (the gateway listens
// on 1217): unshare -n sh -c 'ip link set lo up && build/rel/bench_gw_client'.
#include "BenchRatio.h"
#include "GwBenchSystem.h"
#include "CM.h"
#include "CmpGwClient.h"
#include "CmpGwClientCommDrvTcp.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "CryptoApi.h"
#include "wire/GatewayProtocol.h"

#include <arpa/inet.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <string>
#include <vector>


namespace {

constexpr RTS_UI16 kPort = 1217;

/* The system of the benchmark: its core, the gateway client and its TCP driver. */
const std::vector<STATIC_COMPONENT_ROW> s_table = gwbench::ClientTable({});

/* The gateway's own node: "ether local" on the loopback address is node 00 01. */
const RTS_UI8 kOwnNode[2] = {0x00, 0x01};

/* An identification request of the device service (group 1, service 1) without content. */
const std::vector<RTS_UI8> kRequest = {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

RTS_HANDLE g_hGateway = nullptr;
RTS_HANDLE g_hChannel = nullptr;
RTS_RESULT g_lastResult = ERR_OK;
RTS_UI8 g_lastGroup = 0;

bool SendAll(int fd, const std::vector<RTS_UI8> &b)
{
    size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool RecvAll(int fd, RTS_UI8 *p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t k = recv(fd, p + got, n - got, 0);
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

std::vector<RTS_UI8> Request(RTS_UI16 group, RTS_UI16 sub, RTS_UI32 id, const std::vector<RTS_UI8> &data)
{
    std::vector<RTS_UI8> b(GW_HEADER_SIZE);
    GwEncodeRequestHeader(GW_REQUEST_HEADER{GW_MAGICNUM_REQUEST, group, sub, id, static_cast<RTS_UI32>(data.size())}, b.data());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

/* Reads replies up to the final one of the id; its result. */
bool FinalReply(int fd, RTS_UI32 id, RTS_UI16 *pResult, std::vector<RTS_UI8> *pData)
{
    for (;;) {
        RTS_UI8 h[GW_HEADER_SIZE];
        if (!RecvAll(fd, h, sizeof(h)))
            return false;
        const GW_REPLY_HEADER r = GwDecodeReplyHeader(h);
        pData->resize(r.ulDataSize);
        if (r.ulDataSize > 0 && !RecvAll(fd, pData->data(), r.ulDataSize))
            return false;
        if (r.ulRequestId == id && r.usReplyType == GW_REPLY_FINAL) {
            *pResult = r.usResult;
            return true;
        }
    }
}

/* A plain blocking socket that did the gateway's handshake and opened a channel to the own node;
   the channel handle through *pChannel. */
int RawConnection(RTS_UI32 *pChannel)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        return -1;
    RTS_UI16 result = 0;
    std::vector<RTS_UI8> data;
    if (!SendAll(fd, Request(1, 1, 1, {2, 0, 0, 0})) || !FinalReply(fd, 1, &result, &data) || result != 0)
        return -1;
    if (!SendAll(fd, Request(1, 2, 1, {})) || !FinalReply(fd, 1, &result, &data))
        return -1;
    std::vector<RTS_UI8> open(GW_OPEN_CHANNEL_DATA_SIZE, 0);
    LePut16(open.data() + 4, 1);
    memcpy(open.data() + 6, kOwnNode, 2);
    LePut32(open.data() + 36, 50000);
    if (!SendAll(fd, Request(3, 1, 2, open)) || !FinalReply(fd, 2, &result, &data) || result != 0 ||
        data.size() != GW_OPEN_CHANNEL_REPLY_SIZE)
        return -1;
    *pChannel = LeGet32(data.data());
    return fd;
}

void BM_GwClientRoundTrip(benchmark::State &state)
{
    std::vector<RTS_UI8> reply(4096);
    std::vector<RTS_UI8> req = kRequest;
    for (auto _ : state) {
        GW_REPLY_BUFFER rb = {reply.data(), static_cast<RTS_UI32>(reply.size())};
        g_lastResult = GWClientBeginSendRequest(g_hGateway, g_hChannel, req.data(), static_cast<RTS_UI32>(req.size()), &rb, nullptr);
        g_lastGroup = reply[4];
        benchmark::DoNotOptimize(rb.dwSize);
    }
}

void BM_PlainSocketRoundTrip(benchmark::State &state)
{
    RTS_UI32 channel = 0;
    const int fd = RawConnection(&channel);
    if (fd < 0) {
        state.SkipWithError("no raw connection with a channel to the gateway's own node");
        return;
    }
    RTS_UI32 id = 100;
    std::vector<RTS_UI8> data(8);
    LePut32(data.data(), channel);
    LePut32(data.data() + 4, static_cast<RTS_UI32>(kRequest.size()));
    data.insert(data.end(), kRequest.begin(), kRequest.end());
    std::vector<RTS_UI8> reply;
    for (auto _ : state) {
        RTS_UI16 result = 0;
        ++id;
        if (!SendAll(fd, Request(3, 3, id, data)) || !FinalReply(fd, id, &result, &reply)) {
            state.SkipWithError("raw connection lost");
            break;
        }
    }
    close(fd);
}

BENCHMARK(BM_GwClientRoundTrip)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainSocketRoundTrip)->MinTime(1.0)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    gwbench::GatewayProcess gateway;
    if (!gateway.Start()) {
        fprintf(stderr, "the gateway binary did not start (run the benchmark from the build directory, as root)\n");
        return 1;
    }
    char dir[] = "/tmp/gwclientbenchXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    const std::string cfg = std::string(dir) + "/Gateway.cfg";
    std::ofstream(cfg) << "[CM]\nCommCycleInterval=1\n[CmpLog]\nLogger.0.Name=PlcLog\n";
    CMInit3(cfg.c_str(), s_table.data(), CM_INIT_COMMCYCLE_IN_TASK);
    char host[] = "127.0.0.1";
    RTS_UI16 port = kPort;
    GW_PARAMETER_VALUE v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}};
    RTS_HANDLE hDriver = nullptr; /* the TCP driver is the only one registered */
    RTS_RESULT r = GWClientBeginConnectToGateway(hDriver, 2, v, &g_hGateway, nullptr);
    if (r == ERR_OK) {
        RTS_UI16 own[1];
        memcpy(own, kOwnNode, sizeof(own));
        GW_CHANNEL_PARAMETERS cp = {50000, {'b', 'e', 'n', 'c', 'h', 0}};
        r = GWClientBeginOpenChannel(g_hGateway, own, 1, &cp, &g_hChannel, nullptr, nullptr, nullptr);
    }
    if (r != ERR_OK) {
        fprintf(stderr, "no channel to the gateway's own node: %u\n", static_cast<unsigned>(r));
    } else {
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printf("last round trip through the client: result %u, reply group 0x%02X\n", static_cast<unsigned>(g_lastResult), g_lastGroup);
        reporter.PrintRatio("gateway client round trip / plain blocking socket (aim 1.25)",
                            "BM_GwClientRoundTrip/min_time:1.000/real_time", "BM_PlainSocketRoundTrip/min_time:1.000/real_time");
        GWClientBeginCloseChannel(g_hGateway, g_hChannel, nullptr);
        benchmark::Shutdown();
        if (reporter.ExitCode() != 0)
            r = ERR_FAILED;
    }
    GWClientDisconnectFromGateway(g_hGateway);
    CMExit();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r == ERR_OK ? 0 : 1;
}
