// The small running system the CAN fuzz targets share: the CAN foundation, the layer 2 and the SDO
// client on a configuration in a temporary directory, a mini driver on net 0 that takes every frame
// written and gives it back, and an open handle. Started once per process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/RouterRuntime.h"
#include "CmpEventMgr.h"
#include "CmpTiqCallback.h"
#include "CmpTiqCanL2.h"
#include "CmpTiqMemBlockMan.h"
#include "CmpTiqSdoClient.h"
#include "CmpTiqTick.h"
#include "CmpTiqTickUtil.h"
#include "CmpTiqTypes.h"
#include "SysTaskInternal.h"

extern "C" {
RTS_RESULT SysEvent__Entry(COMPONENT_INIT_RECORD *);
}

namespace canfuzz {

inline int KeepScheduling(pthread_t, int, const struct sched_param *) { return 0; }
inline RTS_UI16 DrvRegister(RTS_UI8) { return 0; }
inline RTS_UI16 DrvInit(RTS_UI8, RTS_UI16) { return 0; }
inline RTS_UI8 DrvSend(RTS_UI8, CL2Message *m, RTS_UI8, RTS_I16 *)
{
    MBM_MsgRelease(m);
    return 1;
}

struct System {
    CL2_HANDLE h = nullptr;
    CL2NetStatus *pStatus = nullptr;
};

/* The system, started on first use; aborts when it cannot start. */
inline System &Start()
{
    static System s;
    static bool started = false;
    if (started)
        return s;
    started = true;
    char tmpl[] = "/tmp/canfuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    const std::string config = std::string(tmpl) + "/Gateway.cfg";
    std::ofstream(config, std::ios::trunc) << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=100\nLogger.0.Filter=0\n";
    static std::vector<STATIC_COMPONENT_ROW> table = rtstest::RouterRuntimeTable(
        {{"SysTask", SysTask__Entry, 1}, {"SysEvent", SysEvent__Entry, 1}},
        {{"CmpEventMgr", CmpEventMgr__Entry, 0},
         {"CmpTiqMemBlockMan", CmpTiqMemBlockMan__Entry, 0},
         {"CmpTiqCallback", CmpTiqCallback__Entry, 0},
         {"CmpTiqTick", CmpTiqTick__Entry, 0},
         {"CmpTiqTickUtil", CmpTiqTickUtil__Entry, 0},
         {"CmpTiqTypes", CmpTiqTypes__Entry, 0},
         {"CmpTiqCanL2", CmpTiqCanL2__Entry, 0},
         {"CmpTiqSdoClient", CmpTiqSdoClient__Entry, 0}});
    g_pfSysTaskSetSchedParam = KeepScheduling;
    if (CMInit3(config.c_str(), table.data(), 0) != ERR_OK)
        abort();
    /* The end of the process stops the system (registered after the manager's first start, so it
       runs before that state's destructor and before the leak check). */
    static const std::string dir = tmpl;
    atexit([] {
        CL2_DriverClose(s.h);
        CMExit();
        unlink((dir + "/Gateway.cfg").c_str());
        rmdir(dir.c_str());
    });
    CL2DriverCommands c{};
    c.pfRegister = DrvRegister;
    c.pfInit = DrvInit;
    c.pfSend = DrvSend;
    if (CL2_CmdRegister(0, &c, 0, &s.pStatus) != 0)
        abort();
    RTS_I16 r = -1;
    s.h = CL2_DriverOpenH(0, 500, 0, 64, &r);
    if (s.h == nullptr)
        abort();
    return s;
}

} // namespace canfuzz
