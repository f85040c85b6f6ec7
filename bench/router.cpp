// A received unicast (12-byte header, 64-byte payload) routed from one fake block driver to another
// (parse, acceptance check, next hop, send) against memcpy of the same 76 bytes; and parse plus
// acceptance check alone against memcpy of the 12-byte header. Prints both ratios of the same run.
#include "BenchRatio.h"

#include "CmpRouter.h"
#include "CmpSettings.h"
#include "RouterInternal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Drives the router by direct calls, with CountingSend in place of the drivers' output.
// StartRouter writes a configuration, registers a main network and a subnet and leaves the main
// handle in g_hMain; BM_RouteUnicast passes datagrams in on that handle and checks through g_sent
// that they came out again. The parse benchmark and the two memcpy baselines need only the bytes
// from Datagram. main starts the router before the benchmarks and shuts it down before deleting
// the configuration directory.
RTS_UI64 g_sent = 0;

// Both networks register this function, so g_sent counts bytes leaving by either one. It copies
// nothing, which keeps transport cost out of the routing time.
RTS_RESULT CountingSend(RTS_UI64, NETWORK_ADDRESS, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    benchmark::DoNotOptimize(pData);
    g_sent += ulSize;
    return ERR_OK;
}

/* Receiver 0001 0005 (subnet 0, link 05), sender 0007, 64 bytes of payload. */
std::vector<RTS_UI8> Datagram()
{
    // Bytes 6 to 9 are the receiver, 00 01 00 05, and bytes 10 and 11 the sender, 00 07; the
    // payload brings the total to 76.
    std::vector<RTS_UI8> d = {0xC5, 0x7B, 0x40, 0x40, 0x00, 0x12, 0x00, 0x01, 0x00, 0x05, 0x00, 0x07};
    for (int i = 0; i < 64; i++)
        d.push_back(static_cast<RTS_UI8>(i));
    return d;
}

RTS_UI64 g_hMain = ROUTER_INVALID_NETWORK;

void BM_RouteUnicast(benchmark::State &state)
{
    std::vector<RTS_UI8> d = Datagram();
    NETWORK_ADDRESS from = {2, {0x00, 0x07}};
    // The library may call this function several times with growing iteration counts while g_sent
    // keeps adding up, so only the difference is compared.
    RTS_UI64 before = g_sent;
    for (auto _ : state) {
        d[1] = 0x7B; /* a fresh hop count, as every datagram arrives with one */
        RouterHandleData(g_hMain, from, d.data(), static_cast<RTS_UI32>(d.size()), 0);
    }
    // A dropped datagram would otherwise pass for a very fast one. 1000 iterations have to add
    // exactly 76,000 bytes.
    if (g_sent - before != state.iterations() * d.size())
        state.SkipWithError("datagrams were not forwarded");
}
BENCHMARK(BM_RouteUnicast);

void BM_MemcpyDatagram(benchmark::State &state)
{
    std::vector<RTS_UI8> d = Datagram();
    RTS_UI8 out[ROUTER_MAX_DATAGRAM];
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.data());
        memcpy(out, d.data(), d.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyDatagram);

void BM_ParseAndCheck(benchmark::State &state)
{
    std::vector<RTS_UI8> d = Datagram();
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.data());
        PEER_ADDRESS rx, tx;
        RTS_UI32 hl = 0;
        RTS_RESULT r = RouterGetBlkAddresses(d.data(), static_cast<RTS_UI32>(d.size()), &rx, &tx, &hl);
        // The check uses the addresses that parsing filled in, so it runs only when parsing
        // succeeded.
        if (r == ERR_OK)
            r = RouterCheckDatagram(d.data(), static_cast<RTS_UI32>(d.size()), &rx, &tx);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(rx);
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(BM_ParseAndCheck);

void BM_MemcpyHeader(benchmark::State &state)
{
    std::vector<RTS_UI8> d = Datagram();
    RTS_UI8 out[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.data());
        memcpy(out, d.data(), 12);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyHeader);

/* The router with one subnet, its main net and subnet 0 registered as fake drivers. */
bool StartRouter(std::string *pDir)
{
    char tmpl[] = "/tmp/routerbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    *pDir = tmpl;
    std::string cfg = *pDir + "/Gateway.cfg";
    FILE *f = fopen(cfg.c_str(), "w");
    if (f == nullptr)
        return false;
    // The interface name is the szName under which the subnet is registered below; change both
    // together.
    fputs("[CmpRouter]\n0.NumSubnets=1\n0.Subnet.0.Interface=sub0\n", f);
    fclose(f);
    COMPONENT_INIT_RECORD rec = {};
    CmpSettings__Entry(&rec);
    // The settings file is named before the router's CH_INIT hook runs, and a failure there skips
    // the hook.
    if (SettgSetDatabaseName(cfg.c_str()) != ERR_OK || CmpRouter__HookFunction(CH_INIT, 0, 0) != ERR_OK)
        return false;
    NETWORK_INTERFACE_INFO main = {};
    main.pfSend = CountingSend;
    main.nMaxBlockSize = 512;
    main.nAddrBitLength = 10;
    main.networkAddr = {2, {0x00, 0x01}};
    snprintf(main.szName, sizeof(main.szName), "ether 0");
    main.usBlkDrvType = BLKDRV_TYPE_UDP;
    // The copy carries over CountingSend and the block size of 512; only the address, its width,
    // the name and the driver type differ. The one-byte address 05 is the link byte in the
    // receiver 0001 0005.
    NETWORK_INTERFACE_INFO sub = main;
    sub.nAddrBitLength = 8;
    sub.networkAddr = {1, {0x05}};
    snprintf(sub.szName, sizeof(sub.szName), "sub0");
    sub.usBlkDrvType = BLKDRV_TYPE_CAN;
    RTS_UI64 hSub = 0;
    return RouterRegisterNetworkInterface2(&main, &g_hMain) == ERR_OK && RouterRegisterNetworkInterface2(&sub, &hSub) == ERR_OK;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir;
    if (!StartRouter(&dir)) {
        fprintf(stderr, "router start failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *route = "BM_RouteUnicast";
    double r = reporter.Ratio(route, "BM_MemcpyDatagram");
    if (r >= 0)
        printf("%-40s %.2fx the time of the baseline (%.1f ns per datagram, aim 70 ns)\n", "routed unicast / memcpy 76 bytes", r,
               reporter.Time(route));
    reporter.PrintRatio("parse + check / memcpy 12 bytes (aim 10x)", "BM_ParseAndCheck", "BM_MemcpyHeader");
    CmpRouter__HookFunction(CH_EXIT, 0, 0);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    benchmark::Shutdown();
    return reporter.ExitCode();
}
