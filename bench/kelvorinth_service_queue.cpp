// Raw services through a handler's asynchronous queue (AsyncSendService and AsyncGetServiceReply
// with 32 requests in flight, sent by the handler's service task) against direct SyncSendService
// calls in the caller's thread, both over a connection that answers at once; and the time one
// lone request takes through the queue (a filing wakes the idle task, which otherwise looks every
// 5 ms).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpKelvorinth.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "KelvorinthConnectionFactory.h"
#include "KelvorinthItf.h"
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTaskInternal.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

constexpr RTS_UI64 kRequestSize = 64;
constexpr int kInFlight = 32;

/* Answers every call at once; a service's reply is a copy of its request. */
class InstantConnection : public CPLCComBase {
public:
    InstantConnection(const PlcConfig *c, const PlcDeviceDesc *d, RTS_HANDLE hLogger) : CPLCComBase(c, d, hLogger)
    {
        m_iInitStatus = PLCCOMSTATUS_OK;
    }
    long Open() override { return 0; }
    long Close() override { return 0; }
    long Login() override { return 0; }
    long Logout() override { return 0; }
    long CheckProjectIds() override { return 0; }
    long GetProjectName(char *, RTS_UI64) override { return -1; }
    long LoadSymbols() override { return 0; }
    long DeleteSymbols() override { return 0; }
    long GetSymbols(SymbolEntry **, RTS_UI64 *) override { return 0; }
    void *DefineVarList(const char **, RTS_UI64, RTS_I32, RTS_UI64, RTS_I64 *) override { return nullptr; }
    long DeleteVarList(void *, RTS_I32) override { return 0; }
    long SendVarList(void *, RTS_HANDLE, RTS_HANDLE, RTS_I32 *, RTS_I32, RTS_UI64 *) override { return 0; }
    long ReadVarList(void *, VarValue ***, RTS_UI64 *) override { return 0; }
    long GetVarListValues(void *, VarValue ***, RTS_UI64 *) override { return 0; }
    long WriteVarList(void *, RTS_UI64, const void *const *, const RTS_UI64 *) override { return 0; }
    long WriteVars(const char **, RTS_UI64, const void *const *, const RTS_UI64 *) override { return 0; }
    long SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulSize, RTS_UI8 **ppbyReply, RTS_UI64 *pulReplySize) override
    {
        if (ppbyReply == nullptr)
            return 0;
        if (*ppbyReply == nullptr)
            *ppbyReply = new RTS_UI8[ulSize];
        else if (*pulReplySize < ulSize)
            return -402;
        memcpy(*ppbyReply, pbyRequest, ulSize);
        *pulReplySize = ulSize;
        return 0;
    }
};

CPLCComBase *MakeInstant(CKelvorinth *h, RTS_UI32) { return new InstantConnection(h->m_pPlcConfig, h->m_pDeviceDesc, h->m_hLogger); }

RTS_RESULT NoRealtime(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    std::string key = pszKey;
    *piValue = (key == "OSPriority.Realtime.Base" || key == "OSPriority.Realtime.End") ? 0 : iDefault;
    return *piValue == iDefault ? ERR_FAILED : ERR_OK;
}

CKelvorinth *g_pHandler = nullptr;
RTS_HANDLE g_hDone = RTS_INVALID_HANDLE;
CKelvorinthCallback *g_pDone = nullptr; /* sets g_hDone on reason 3 */
RTS_UI8 g_request[kRequestSize];

/* Collects the oldest reply, yielding while it is not ready; false on any other answer. */
bool CollectOne(RTS_UI8 *pBuffer)
{
    for (;;) {
        RTS_UI32 id = 0;
        RTS_UI8 *p = pBuffer;
        RTS_UI64 n = kRequestSize;
        RTS_INTPTR r = g_pHandler->AsyncGetServiceReply(&id, &p, &n, nullptr);
        if (r == 0)
            return true;
        if (r != 17)
            return false;
        sched_yield();
    }
}

/* 32 requests per iteration through the caller's own thread. */
void BM_SyncSendService32(benchmark::State &state)
{
    RTS_UI8 reply[kRequestSize];
    for (auto _ : state) {
        for (int i = 0; i < kInFlight; i++) {
            RTS_UI8 *p = reply;
            RTS_UI64 n = sizeof(reply);
            benchmark::DoNotOptimize(g_pHandler->SyncSendService(g_request, kRequestSize, &p, &n));
        }
    }
}

/* 32 requests per iteration through the queue: all 32 filed (in flight at once), the last one's
   reply awaited through its reason-3 notification, then all 32 replies collected. */
void BM_AsyncQueue32InFlight(benchmark::State &state)
{
    RTS_UI8 reply[kRequestSize];
    RTS_UI32 id = 0;
    for (auto _ : state) {
        for (int i = 0; i < kInFlight; i++) {
            CKelvorinthCallback *pDone = i == kInFlight - 1 ? g_pDone : nullptr;
            if (g_pHandler->AsyncSendService(&id, g_request, kRequestSize, pDone) != 0) {
                state.SkipWithError("filing failed");
                return;
            }
        }
        SysEventWait(g_hDone, 10000);
        for (int i = 0; i < kInFlight; i++) {
            if (!CollectOne(reply)) {
                state.SkipWithError("collecting failed");
                return;
            }
        }
    }
}

/* One lone request: filed, sent by the task, its notification awaited, collected. */
void BM_AsyncOneRequestLatency(benchmark::State &state)
{
    RTS_UI8 reply[kRequestSize];
    RTS_UI32 id = 0;
    for (auto _ : state) {
        g_pHandler->AsyncSendService(&id, g_request, kRequestSize, g_pDone);
        SysEventWait(g_hDone, 10000);
        if (!CollectOne(reply)) {
            state.SkipWithError("collecting failed");
            break;
        }
    }
}

BENCHMARK(BM_SyncSendService32)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_AsyncQueue32InFlight)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_AsyncOneRequestLatency)->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    g_pfSysTaskGetIntSetting = NoRealtime;
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    SysExcept__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    CmpKelvorinthSetState(CMPKELVORINTH_STATE_RUNNING);
    KelvorinthSetConnectionFactoryForTests(MakeInstant);

    LOG_OPTIONS o{};
    strcpy(o.szName, "BenchKelvQueue");
    o.bEnable = 1;
    o.uOptions = LOG_OPT_TYPE_NORMAL;
    o.uFilter = LOG_ALL;
    o.iMaxEntries = LOG_STD_MAX_ENTRIES;
    RTS_RESULT r;
    RTS_HANDLE hLogger = LogCreate(&o, &r);

    PlcConfig cfg;
    PlcConfigInit(&cfg);
    cfg.pszName = strdup("Press");
    cfg.it = IT_YOVA3;
    cfg.bLogToFile = 1; /* the entry and duration lines are filtered out by the default filter */
    PlcDeviceDesc dev;
    PlcDeviceDescClear(&dev);
    RTS_HANDLE h = KelvorinthCreateFromConfig(&cfg, &dev, nullptr);
    PlcConfigFree(&cfg);
    g_pHandler = static_cast<CKelvorinth *>(h);
    g_pHandler->SetLogHandle(hLogger);
    const RTS_INTPTR lConnect = KelvorinthConnect(h, KELV_CONNECT_SYNC, nullptr, 0);
    if (lConnect != 0) {
        fprintf(stderr, "connect failed: %ld\n", static_cast<long>(lConnect));
        return 1;
    }
    g_hDone = SysEventCreate(nullptr, nullptr);
    g_pDone = new CKelvorinthCallback(g_hDone, 1);
    for (RTS_UI64 i = 0; i < kRequestSize; i++)
        g_request[i] = static_cast<RTS_UI8>(i);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("queue, 32 in flight, vs direct SyncSendService (aim 3x)", "BM_AsyncQueue32InFlight/repeats:3",
                        "BM_SyncSendService32/repeats:3");
    const double latency = reporter.Time("BM_AsyncOneRequestLatency/iterations:200");
    const double direct = reporter.Time("BM_SyncSendService32/repeats:3") / kInFlight;
    if (direct > 0)
        std::printf("%-56s %8.1f ns\n", "one direct SyncSendService", direct);
    if (latency >= 0)
        std::printf("%-56s %8.1f us (idle poll 5 ms, woken by filing)\n", "one lone request through the queue",
                    latency / 1000.0);
    benchmark::Shutdown();
    KelvorinthDelete(h);
    delete g_pDone; /* deletes its event */
    LogDelete(hLogger);
    return 0;
}
