// Fixture of the SysShm tests: a temporary directory with a configuration file read by the
// settings store, area names unique to the test process, and the logger started in-process with
// backend instances made directly by the components that own the classes.
#pragma once

#include <gtest/gtest.h>

#include "SysShm.h"
#include "SysShmInternal.h"
#include "CmpSettings.h"
#include "LogInternal.h"
#include "../support/TempDir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace shmtest {

inline RTS_HANDLE CreateByClass(CLASSID cls, RTS_RESULT *pResult)
{
    return cls == CLASSID_CSysShm ? SysShm__CreateInstance(cls, pResult) : nullptr;
}

inline RTS_RESULT DeleteByClass(CLASSID, RTS_HANDLE h) { return SysShm__DeleteInstance(h); }

/* A fixed real-time clock: 2024-03-05 07:04:09.005 UTC. */
constexpr RTS_UI64 kRtcMs = 1709622249005ull;
inline RTS_UI64 FixedRtc() { return kRtcMs; }
inline RTS_UI32 FixedRtcSeconds() { return (RTS_UI32)(kRtcMs / 1000u); }

class ShmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(CmpSettings__Entry(&rec), ERR_OK);
        settingsHook_ = rec.pfHookFunction;
        Configure("");
        SysShm__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysShm__HookFunction(CH_INIT2, 0, 0);
        static int s_n = 0;
        prefix_ = "rts_shm_test_" + std::to_string(getpid()) + "_" + std::to_string(++s_n) + "_";
    }

    void TearDown() override
    {
        if (logStarted_) {
            CmpLog__HookFunction(CH_EXIT2, 0, 0);
            CmpLog__HookFunction(CH_EXIT_SYSTEM, 0, 0);
            LogSetServices(nullptr);
        }
        SysShm__HookFunction(CH_EXIT_SYSTEM, 0, 0);
        for (const std::string &n : created_)
            shm_unlink(n.c_str());
        ShmLogSetAreaName(nullptr);
        ShmLogSetWritePosition(0);
        settingsHook_(CH_EXIT_SYSTEM, 0, 0);
    }

    /* Writes the configuration file and makes the settings store read it. */
    void Configure(const std::string &text)
    {
        std::ofstream(Path("Gateway.cfg"), std::ios::binary) << "[ComponentManager]\n" << text;
        if (configured_)
            settingsHook_(CH_EXIT_SYSTEM, 0, 0);
        ASSERT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_OK);
        configured_ = true;
        SysShm__HookFunction(CH_INIT2, 0, 0);
    }

    /* A name for an area of this test; removed from the system afterwards. */
    std::string Name(const std::string &n)
    {
        created_.push_back(prefix_ + n);
        return prefix_ + n;
    }

    std::string Path(const std::string &name) const { return tmp_.Path(name); }

    /* The logger started in-process, with the shared-memory backend class made by SysShm. */
    void StartLogger()
    {
        LogServices s = g_logSvc;
        s.pfCreateInstance = CreateByClass;
        s.pfDeleteInstance2 = DeleteByClass;
        s.pfRtcHighRes = FixedRtc;
        s.pfRtcSeconds = FixedRtcSeconds;
        LogSetServices(&s);
        CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        CmpLog__HookFunction(CH_INIT2, 0, 0);
        logStarted_ = true;
    }

    TempDir tmp_{"sysshmtest"};
    std::string dir_ = tmp_.Dir();
    std::string prefix_;
    std::vector<std::string> created_;
    PF_HOOK_FUNCTION settingsHook_ = nullptr;
    bool configured_ = false;
    bool logStarted_ = false;
};

} // namespace shmtest
