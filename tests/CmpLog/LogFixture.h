// Test fixture of the logger: fake settings, a fake clock, fake component names and a capturing
// backend class, all put under the logger through its table of outside services.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "LogInternal.h"
#include "../support/BackToStart.h"

namespace logtest {

struct FakeBackendClass {
    CLASSID classId = 0;
    ILogBackend itf{};
    std::vector<LOG_ENTRY> received;
    RTS_RESULT writeResult = ERR_OK;
    bool failOpen = false;
    int creates = 0, opens = 0, closes = 0, deletes = 0;
};

/* A backend instance: the common instance head, then the fake's own fields. */
struct FakeInstance : CLASS_INSTANCE_HEAD {
    FakeBackendClass *pClass;
    ILogBackend itf; /* each instance has its own table */
};

class LogTest : public ::testing::Test {
public:
    static LogTest *s_current;
    std::map<std::string, std::string> settings; /* "Section.Key" -> value */
    std::map<CMPID, std::string> cmpNames;
    std::map<CLASSID, FakeBackendClass> classes;
    RTS_UI64 clockMs = 1000;
    RTS_UI64 rtcMs = 1700000000123ull;

    FakeBackendClass &AddBackendClass(CLASSID cls);
    /* Runs the start-up hooks of the logger up to CH_INIT2. */
    void StartUp();
    LOG_LOGGER *Std() { return LogResolve(nullptr); }
    std::vector<std::string> Texts(RTS_HANDLE hLogger);

protected:
    void SetUp() override;
    void TearDown() override;

    support::StartPoint startPoint_;
};

} // namespace logtest
