// Synchronous access against the XML simulation, driven through the C interface as the cloud
// connection drives it: its write sequence, the write-through into a cyclic list, a read by names
// and a raw service (which the simulation does not offer).
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "KelvorinthCApiLists.h"
#include "KelvorinthCApiSync.h"

#include <unistd.h>

#include <thread>

using namespace kelvtest;

namespace {

const char *kSymbols = R"xml(<?xml version="1.0" encoding="utf-8"?>
<Symbolconfiguration xmlns="">
  <Header><ProjectInfo appname="Application" dataguid="6a1b2c3d-0001-0002-0003-000405060708" /></Header>
  <NodeList>
    <Node name="G">
      <Node name="i" type="T_INT" access="ReadWrite" />
      <Node name="lr" type="T_LREAL" access="ReadWrite" />
      <Node name="s" type="T_STRING" access="ReadWrite" />
    </Node>
  </NodeList>
  <TypeList>
    <TypeSimple name="T_INT" typeclass="Int" iecname="INT" size="2" swapsize="2" />
    <TypeSimple name="T_LREAL" typeclass="LReal" iecname="LREAL" size="8" swapsize="8" />
    <TypeSimple name="T_STRING" typeclass="String" iecname="STRING(80)" size="81" nativesize="1" />
  </TypeList>
</Symbolconfiguration>
)xml";

/* Values of the cyclic list as its data-change function saw them, and where it ran. */
struct Seen {
    std::mutex m;
    int calls = 0;
    RTS_I16 i = 0;
    std::string s;
    std::thread::id thread;
};

RTS_INTPTR OnChange(CKelvorinth *h, RTS_UINTPTR ulList, void *pUser)
{
    auto *seen = static_cast<Seen *>(pUser);
    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    h->CycReadVars(reinterpret_cast<CycVarList *>(ulList), &pp, &n);
    std::lock_guard<std::mutex> g(seen->m);
    seen->calls++;
    seen->thread = std::this_thread::get_id();
    if (n >= 2) {
        memcpy(&seen->i, pp[0]->byData, 2);
        seen->s.assign(reinterpret_cast<const char *>(pp[1]->byData), strnlen(reinterpret_cast<const char *>(pp[1]->byData), 81));
    }
    return 0;
}

class SyncSimTest : public SimulationTest {
protected:
    SyncSimTest() : SimulationTest("kelvsync") {}
    void SetUp() override
    {
        SimulationTest::SetUp();
        if (!HasFatalFailure())
            tmp_.Write("symbols/plant.xml", kSymbols);
    }
    /* A running simulated controller, made and connected through the C interface. */
    RTS_HANDLE Simulation(bool bWriteThrough)
    {
        Records r("SIM", "symbols/plant.xml");
        r.cfg.it = IT_SIMULATION3;
        r.cfg.bActive = 1;
        if (bWriteThrough)
            r.AddInt("WriteThroughReadCache", 1);
        RTS_HANDLE h = KelvorinthCreateFromConfig(&r.cfg, &r.dev, nullptr);
        EXPECT_NE(h, nullptr);
        static_cast<CKelvorinth *>(h)->SetLogHandle(hLog_);
        EXPECT_EQ(KelvorinthConnect(h, KELV_CONNECT_SYNC, nullptr, 0), RESULT_OK);
        EXPECT_EQ(KelvorinthGetState(h), STATE_RUNNING);
        EXPECT_EQ(KelvorinthLoadSymbolsFromPlc2(h, 0), RESULT_OK); /* as before every new list */
        return h;
    }
    /* The cloud's write: online access, every symbol looked up, symbols loaded, the write. */
    static RTS_INTPTR CloudWrite(RTS_HANDLE h, std::vector<const char *> names, std::vector<const void *> values)
    {
        EXPECT_EQ(KelvorinthEnterOnlineAccess(h), RESULT_OK);
        for (const char *n : names) {
            SymbolEntry e{};
            EXPECT_EQ(KelvorinthGetItem(h, n, &e), RESULT_OK) << n;
        }
        EXPECT_EQ(KelvorinthLoadSymbolsFromPlc2(h, 0), RESULT_OK);
        RTS_INTPTR r = KelvorinthSyncWriteVarsToPlc2(h, names.data(), names.size(), values.data());
        EXPECT_EQ(KelvorinthLeaveOnlineAccess(h), RESULT_OK);
        return r;
    }
};

} // namespace

TEST_F(SyncSimTest, CloudWriteReachesACyclicListAtItsNextPass)
{
    RTS_HANDLE h = Simulation(false);
    Seen seen;
    const char *cyc[] = {"G.i", "G.s"};
    RTS_I64 r = -9;
    RTS_HANDLE l = KelvorinthCycDefineVarList2(h, cyc, 2, 50, nullptr, nullptr, OnChange, &seen, 0, &r);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> g(seen.m); return seen.calls >= 1; }));
    RTS_I16 i = 1234;
    const char text[] = "pump";
    ASSERT_EQ(CloudWrite(h, {"G.i", "G.s"}, {&i, text}), RESULT_OK);
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(seen.m);
        return seen.i == 1234 && seen.s == "pump";
    }));
    EXPECT_EQ(KelvorinthCycDeleteVarList(h, l), RESULT_OK);
    EXPECT_EQ(KelvorinthDelete(h), 0);
}

/* The text lies at the very end of its allocation: AddressSanitizer reports any read beyond it. */
TEST_F(SyncSimTest, WriteThroughReportsBeforeTheWriteReturnsAlsoForNamesInOtherCase)
{
    RTS_HANDLE h = Simulation(true);
    Seen seen;
    const char *cyc[] = {"G.i", "G.s"};
    RTS_I64 r = -9;
    /* A slow list: after its first pass only the write-through reports. */
    RTS_HANDLE l = KelvorinthCycDefineVarList2(h, cyc, 2, 60000, nullptr, nullptr, OnChange, &seen, 0, &r);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> g(seen.m); return seen.calls == 1; }));
    RTS_I16 i = -7;
    std::unique_ptr<char[]> text(new char[6]);
    memcpy(text.get(), "valve", 6);
    ASSERT_EQ(CloudWrite(h, {"g.I", "g.S"}, {&i, text.get()}), RESULT_OK);
    {
        std::lock_guard<std::mutex> g(seen.m);
        EXPECT_EQ(seen.calls, 2);
        EXPECT_EQ(seen.thread, std::this_thread::get_id());
        EXPECT_EQ(seen.i, -7);
        EXPECT_EQ(seen.s, "valve");
    }
    EXPECT_EQ(KelvorinthCycDeleteVarList(h, l), RESULT_OK);
    EXPECT_EQ(KelvorinthDelete(h), 0);
}

TEST_F(SyncSimTest, ReadByNamesAndRawService)
{
    RTS_HANDLE h = Simulation(false);
    double lr = 2.5;
    ASSERT_EQ(CloudWrite(h, {"G.lr"}, {&lr}), RESULT_OK);
    const char *names[] = {"g.lr"};
    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    RTS_HANDLE l = KelvorinthSyncReadVarsFromPlc(h, names, 1, &pp, &n);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(n, 1u);
    const auto *rec = reinterpret_cast<const RTS_UI8 *>(pp[0]);
    EXPECT_EQ(rec[8], 1);
    double got = 0;
    memcpy(&got, rec + 9, 8);
    EXPECT_EQ(got, 2.5);
    EXPECT_EQ(KelvorinthSyncDeleteVarlist(h, l), RESULT_OK);

    RTS_UI8 req[4] = {1, 2, 3, 4};
    RTS_UI8 buffer[16];
    RTS_UI8 *pRecv = buffer;
    RTS_UI64 size = sizeof(buffer);
    EXPECT_EQ(KelvorinthSyncSendService(h, req, sizeof(req), &pRecv, &size), RESULT_FAILED);
    EXPECT_EQ(KelvorinthGetState(h), STATE_RUNNING); /* not offered is no broken connection */
    EXPECT_EQ(KelvorinthDelete(h), 0);
}
