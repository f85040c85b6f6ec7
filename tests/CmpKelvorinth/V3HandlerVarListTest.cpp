// A handler's cyclic list on a V3 connection made through the factory seam, against the python3
// controller fake: with data change checked by the controller, the update task's first read
// reports every variable and later reads only the variables the controller reports as changed.
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "ChangeRecorder.h"
#include "CycVarList.h"
#include "KelvorinthCApiLists.h"
#include "V3HandlerFactory.h"

#include <mutex>
#include <string>
#include <vector>

using namespace kelvtest;

namespace {

RTS_INTPTR OnReady(CKelvorinth *, RTS_UINTPTR, void *) { return 0; }

class V3HandlerVarList : public ConnectTest {
protected:
    void SetUp() override
    {
        ConnectTest::SetUp();
        KelvorinthSetConnectionFactoryForTests(V3Factory::Make);
    }
};

TEST_F(V3HandlerVarList, TheUpdateTaskReadsOnlyChangedValuesAfterTheFirstFullRead)
{
    ASSERT_TRUE(V3Factory::Fake().Start(R"({"vars": {"App.a": {"class": 7, "size": 2}, "App.b": {"class": 7, "size": 2},
        "App.c": {"class": 7, "size": 2, "value": "2a00"}, "App.d": {"class": 7, "size": 2}}, "vl_changed": ["App.c"], "login_result": 0,
        "roots": ["App"], "children": {"App": [["leaf", "a", 7, 3, 2], ["leaf", "b", 7, 3, 2], ["leaf", "c", 7, 3, 2],
        ["leaf", "d", 7, 3, 2]]}})"));
    Records r("V3");
    r.cfg.it = IT_YOVA3;
    r.cfg.bActive = 1;
    r.cfg.bLogin = 1;
    r.cfg.bLogToFile = 1;
    r.cfg.ulLogFilter = LOG_ALL;
    r.cfg.ulBufferSize = 0x10000;
    r.AddInt("CheckDataChangeOnPlc", 1);
    RTS_HANDLE h = KelvorinthCreateFromConfig(&r.cfg, &r.dev, nullptr);
    ASSERT_NE(h, nullptr);
    static_cast<CKelvorinth *>(h)->SetLogHandle(hLog_);
    ASSERT_EQ(KelvorinthConnect(h, KELV_CONNECT_SYNC, nullptr, 0), 0) << [&] { std::string all; for (const auto &l : Lines()) all += l + "\n"; return all; }();
    const char *names[] = {"App.a", "App.b", "App.c", "App.d"};
    Changes changes;
    RTS_I64 result = -99;
    RTS_HANDLE list = KelvorinthCycDefineVarList2(h, names, 4, 20, OnReady, nullptr, OnChange, &changes, 0, &result);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(WaitFor([&] { return changes.Count() >= 3; }));
    {
        std::lock_guard<std::mutex> g(changes.m);
        ASSERT_GE(changes.seen.size(), 3u);
        EXPECT_EQ(changes.seen[0], (std::vector<RTS_UI64>{0, 1, 2, 3}));
        EXPECT_EQ(changes.seen[1], (std::vector<RTS_UI64>{2}));
        EXPECT_EQ(changes.seen[2], (std::vector<RTS_UI64>{2}));
    }
    EXPECT_EQ(KelvorinthCycDeleteVarList(h, list), 0);
    EXPECT_EQ(KelvorinthDelete(h), 0);
    const std::string report = V3Factory::Fake().Finish();
    EXPECT_NE(report.find("\"errors\": []"), std::string::npos) << report;
    /* The first read without the data-change flag 0x4 (0x10048), the next ones with it (0x1004C). */
    EXPECT_NE(report.find(R"("reads": [[1, 65608, 0, 0, 0], [1, 65612, 0, 0, 0])"), std::string::npos) << report;
}

} // namespace
