// Shared set-up of the task tests: components initialised as at start-up, and a settings seam that
// maps the real-time classes onto ordinary scheduling so that no test task ever runs SCHED_FIFO.
#pragma once

#include <gtest/gtest.h>
#include <map>
#include <string>
#include "ComponentModel.h"
#include "CmpMemPool.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTaskInternal.h"

namespace tasktest {

/* Keys of [SysTask] the seam answers; any other key is missing. */
inline std::map<std::string, RTS_I32> &IntSettings()
{
    static std::map<std::string, RTS_I32> s;
    return s;
}

inline RTS_RESULT FakeGetInt(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    auto it = IntSettings().find(pszKey);
    if (it == IntSettings().end()) {
        *piValue = iDefault;
        return ERR_FAILED;
    }
    *piValue = it->second;
    return ERR_OK;
}

/* Realtime class onto 0: nothing lies below m(48), so every priority but 255 runs SCHED_OTHER. */
inline void SafePriorities()
{
    IntSettings().clear();
    IntSettings()["OSPriority.Realtime.Base"] = 0;
    IntSettings()["OSPriority.Realtime.End"] = 0;
}

struct TaskEnv : ::testing::Environment {
    void SetUp() override
    {
        SafePriorities();
        g_pfSysTaskGetIntSetting = FakeGetInt;
        CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysExcept__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    }
};

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override { SafePriorities(); }
    void TearDown() override
    {
        SafePriorities();
        SysTask__HookFunction(CH_COMM_CYCLE, 0, 0);
    }
};

} // namespace tasktest
