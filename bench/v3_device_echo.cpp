// Device echoes of the local-router V3 connection: this process runs the runtime's static component
// table (UDP block driver on port index 1), opens a CPLCComYOVA3 to the node given as first argument
// (by address), creates a session, logs in and keeps one 64-byte device echo (group 1, service 5)
// in flight through SendService for the seconds given as second argument. Prints the rate as
// "CPLCComYOVA3 echo: N per second". Run by bench/v3_device_echo.sh, which compares it with the
// engineering-tool module and raw UDP in the same run.
#include "CM.h"
#include "CmpBinTagUtil.h"
#include "PLCComYOVA3.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#define RTS_DECLARE_ENTRY(name, id) extern "C" RTS_RESULT name##__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_STATIC_COMPONENTS(RTS_DECLARE_ENTRY)
#undef RTS_DECLARE_ENTRY

namespace {

#define RTS_TABLE_ROW(name, id) {#name, name##__Entry, 0},
const STATIC_COMPONENT_ROW s_all[] = {RTS_STATIC_COMPONENTS(RTS_TABLE_ROW){nullptr, nullptr, 0}};
#undef RTS_TABLE_ROW

/* The runtime without the secure channel: it would make its certificate (a key pair) while the
   echoes run; the connection here is not encrypted. */
std::vector<STATIC_COMPONENT_ROW> Table()
{
    std::vector<STATIC_COMPONENT_ROW> rows;
    for (const STATIC_COMPONENT_ROW &row : s_all)
        if (row.pszName == nullptr || strcmp(row.pszName, "CmpSecureChannel") != 0)
            rows.push_back(row);
    return rows;
}

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/* The device parameters of the connection: the node by address. */
struct Device {
    std::string names[2] = {"Address", "AddressType"};
    std::string values[2];
    ParameterValue value[2]{};
    DeviceParameter params[2]{};
    PlcDeviceDesc desc{};
    explicit Device(const char *pszNode)
    {
        values[0] = pszNode;
        values[1] = "address";
        for (int i = 0; i < 2; i++) {
            value[i].iType = PARAM_TYPE_STRING;
            value[i].v.psz = values[i].data();
            params[i] = {static_cast<RTS_UI64>(i), names[i].data(), &value[i]};
        }
        desc.ulNumParams = 2;
        desc.pParams = params;
    }
};

/* The echo request the module sends: tags 0x51 and 0x52 (u32 64), 0x53 with 64 bytes. */
std::vector<RTS_UI8> EchoRequest(RTS_UI32 ulSession)
{
    std::vector<RTS_UI8> buf(1024);
    BTAG_WRITER w;
    RTS_UI32 size = 0;
    RTS_UI8 data[64];
    for (RTS_UI32 i = 0; i < sizeof(data); i++)
        data[i] = static_cast<RTS_UI8>(i * 7 + 3);
    const RTS_UI32 n = sizeof(data);
    if (BTagWriterInit2(&w, buf.data(), static_cast<RTS_UI32>(buf.size() - 20), 0) != ERR_OK ||
        BTagWriterStartService(&w, ulSession, 0xCD55, 1, 5) != ERR_OK || BTagWriteSingleTag(&w, 0x51, 4, 1, &n, 4) != ERR_OK ||
        BTagWriteSingleTag(&w, 0x52, 4, 1, &n, 4) != ERR_OK || BTagWriteSingleTag(&w, 0x53, 4, 1, data, n) != ERR_OK ||
        BTagWriterFinishService(&w, nullptr, &size) != ERR_OK || BTagWriterFinish(&w, nullptr, nullptr) != ERR_OK)
        return {};
    buf.resize(size);
    return buf;
}

} // namespace

int main(int argc, char **argv)
{
    const char *pszNode = argc > 1 ? argv[1] : "0001";
    const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
    std::ofstream("Gateway.cfg") << ";linux\n[SysMem]\nLinux.Memlock=0\n[CmpBlkDrvUdp]\nDefaultPortIndex=1\n";
    const std::vector<STATIC_COMPONENT_ROW> table = Table();
    if (CMInit3("Gateway.cfg", table.data(), CM_INIT_HOOKS_IN_TASK | CM_INIT_COMMCYCLE_IN_TASK | CM_EXIT_HOOKS_IN_TASK) != ERR_OK) {
        fprintf(stderr, "the runtime did not start\n");
        return 1;
    }
    usleep(300000); /* the drivers bind their sockets in the first cycles */
    int rc = 1;
    {
        PlcConfig cfg{};
        char name[] = "bench";
        cfg.pszName = name;
        cfg.ulTimeout = 5000;
        cfg.ulNumTries = 1;
        Device device(pszNode);
        auto conn = std::make_unique<CPLCComYOVA3>(&cfg, &device.desc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (conn->GetInitStatus() != PLCCOMSTATUS_OK || conn->Open() != PLCCOM_OK ||
            conn->CreateSession("bench", "bench", "1.0.0.0", 0) != PLCCOM_OK || conn->Login() != PLCCOM_OK) {
            fprintf(stderr, "no session with node %s\n", pszNode);
        } else {
            const std::vector<RTS_UI8> request = EchoRequest(static_cast<RTS_UI32>(conn->GetSessionId()));
            std::vector<RTS_UI8> reply(4096);
            long count = 0, failed = 0;
            const double start = Now();
            while (!request.empty() && Now() - start < seconds) {
                RTS_UI8 *p = reply.data();
                RTS_UI64 n = reply.size();
                if (conn->SendService(request.data(), request.size(), &p, &n) != PLCCOM_OK || n < 20 || reply[4] != 0x81)
                    failed++;
                else
                    count++;
            }
            const double elapsed = Now() - start;
            if (failed != 0)
                printf("CPLCComYOVA3 echo: %ld of %ld failed\n", failed, failed + count);
            printf("CPLCComYOVA3 echo: %.1f per second\n", count / elapsed);
            rc = failed == 0 && count > 0 ? 0 : 1;
            conn->Close();
        }
    }
    CMExit();
    return rc;
}
