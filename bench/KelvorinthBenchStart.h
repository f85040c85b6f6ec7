// What the client-library benchmarks share: a connection that answers every call at once (each
// benchmark gives it its own SendService), and one handler brought up on it the way a caller does:
// the runtime's system components, the library running, the handler created from its records,
// given its own logger and connected synchronously.
#pragma once

#include "CmpKelvorinth.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "KelvorinthConnectionFactory.h"
#include "KelvorinthCApi.h"
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTaskInternal.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace bench_kelv {

/* Answers every call but SendService at once. */
class InstantConnectionBase : public CPLCComBase {
public:
    InstantConnectionBase(const PlcConfig *c, const PlcDeviceDesc *d, RTS_HANDLE hLogger) : CPLCComBase(c, d, hLogger)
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
};

/* The connection factory of the handler: a Connection for every interface type. */
template <typename Connection>
CPLCComBase *MakeConnection(CKelvorinth *h, RTS_UI32)
{
    return new Connection(h->m_pPlcConfig, h->m_pDeviceDesc, h->GetLogHandle());
}

/* The benchmark's tasks run without real-time priorities. */
inline RTS_RESULT NoRealtime(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    std::string key = pszKey;
    *piValue = (key == "OSPriority.Realtime.Base" || key == "OSPriority.Realtime.End") ? 0 : iDefault;
    return *piValue == iDefault ? ERR_FAILED : ERR_OK;
}

/* The runtime's system components and the library running, its handlers connecting over
   connections of `pfFactory` (null: the real connection kinds). */
inline void StartRuntime(PF_KELV_CONNECTION_FACTORY pfFactory)
{
    g_pfSysTaskGetIntSetting = NoRealtime;
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    SysExcept__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    CmpKelvorinthSetState(CMPKELVORINTH_STATE_RUNNING);
    KelvorinthSetConnectionFactoryForTests(pfFactory);
}

/* The handler "Press", connected over connections of `pfFactory` and logging to a new logger named
   `pszLogName` (*phLogger); null (with the reason printed) when it does not connect. */
inline RTS_HANDLE StartHandler(const char *pszLogName, PF_KELV_CONNECTION_FACTORY pfFactory, RTS_HANDLE *phLogger)
{
    StartRuntime(pfFactory);

    LOG_OPTIONS o{};
    strcpy(o.szName, pszLogName);
    o.bEnable = 1;
    o.uOptions = LOG_OPT_TYPE_NORMAL;
    o.uFilter = LOG_ALL;
    o.iMaxEntries = LOG_STD_MAX_ENTRIES;
    RTS_RESULT r;
    *phLogger = LogCreate(&o, &r);

    PlcConfig cfg;
    PlcConfigInit(&cfg);
    cfg.pszName = strdup("Press");
    cfg.it = IT_YOVA3;
    cfg.bLogToFile = 1; /* the handler's own trace lines are filtered out by the default filter */
    PlcDeviceDesc dev;
    PlcDeviceDescClear(&dev);
    RTS_HANDLE h = KelvorinthCreateFromConfig(&cfg, &dev, nullptr);
    PlcConfigFree(&cfg);
    static_cast<CKelvorinth *>(h)->SetLogHandle(*phLogger);
    const RTS_INTPTR lConnect = KelvorinthConnect(h, KELV_CONNECT_SYNC, nullptr, 0);
    if (lConnect != 0) {
        fprintf(stderr, "connect failed: %ld\n", static_cast<long>(lConnect));
        return nullptr;
    }
    return h;
}

} // namespace bench_kelv
