// One online operation of the handler (GetDeviceInfo2 through the C interface: state checks, the
// online access, the connection call, result classification and filtered traces) against a zero-delay
// connection, compared with one enter/leave pair of a runtime semaphore in the same run.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpKelvorinth.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "KelvorinthConnectionFactory.h"
#include "KelvorinthItf.h"
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "SysExcept.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTaskInternal.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

/* Answers every call at once. */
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
    long SendService(const RTS_UI8 *, RTS_UI64, RTS_UI8 **, RTS_UI64 *) override { return -2; }
};

CPLCComBase *MakeInstant(CKelvorinth *h, RTS_UI32) { return new InstantConnection(h->m_pPlcConfig, h->m_pDeviceDesc, h->m_hLogger); }

RTS_RESULT NoRealtime(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    std::string key = pszKey;
    *piValue = (key == "OSPriority.Realtime.Base" || key == "OSPriority.Realtime.End") ? 0 : iDefault;
    return *piValue == iDefault ? ERR_FAILED : ERR_OK;
}

RTS_HANDLE g_hKelvorinth = nullptr;
RTS_HANDLE g_hSem = RTS_INVALID_HANDLE;

void BM_GetDeviceInfo2(benchmark::State &state)
{
    PlcDeviceInfo *pInfo = nullptr;
    for (auto _ : state)
        benchmark::DoNotOptimize(KelvorinthGetDeviceInfo2(g_hKelvorinth, &pInfo));
}

void BM_SemEnterLeave(benchmark::State &state)
{
    for (auto _ : state) {
        SysSemEnter(g_hSem);
        SysSemLeave(g_hSem);
    }
}

BENCHMARK(BM_GetDeviceInfo2)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SemEnterLeave)->Repetitions(3)->ReportAggregatesOnly(true);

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
    strcpy(o.szName, "BenchKelvOnline");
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
    cfg.bLogToFile = 1; /* the online-access traces are filtered out by the default filter */
    PlcDeviceDesc dev;
    PlcDeviceDescClear(&dev);
    g_hKelvorinth = KelvorinthCreateFromConfig(&cfg, &dev, nullptr);
    PlcConfigFree(&cfg);
    static_cast<CKelvorinth *>(g_hKelvorinth)->SetLogHandle(hLogger);
    const RTS_INTPTR lConnect = KelvorinthConnect(g_hKelvorinth, KELV_CONNECT_SYNC, nullptr, 0);
    if (lConnect != 0) {
        fprintf(stderr, "connect failed: %ld\n", static_cast<long>(lConnect));
        return 1;
    }
    g_hSem = SysSemCreate(nullptr);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("GetDeviceInfo2 vs one lock pair (aim 3x)", "BM_GetDeviceInfo2/repeats:3",
                        "BM_SemEnterLeave/repeats:3");
    benchmark::Shutdown();
    KelvorinthDelete(g_hKelvorinth);
    SysSemDelete(g_hSem);
    LogDelete(hLogger);
    return 0;
}
