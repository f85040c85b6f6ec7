// Symbols, items and a cyclic list against the XML simulation, driven through the C interface:
// 1000 eight-byte symbols and a few named ones, written into a fresh working directory.
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "KelvorinthCApiLists.h"
#include "SimVarList.h"

#include <unistd.h>

using namespace kelvtest;

namespace {

std::string ManySymbols()
{
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration xmlns=\"\">\n<Header>"
                    "<ProjectInfo appname=\"Application\" dataguid=\"6a1b2c3d-0001-0002-0003-000405060708\" />"
                    "</Header>\n<NodeList>\n<Node name=\"G\">\n";
    char line[128];
    for (int i = 0; i < 1000; i++) {
        snprintf(line, sizeof(line), "<Node name=\"v%04d\" type=\"T_LREAL\" access=\"ReadWrite\" />\n", i);
        x += line;
    }
    x += "</Node>\n<Node name=\"MOTOR\"><Node name=\"Speed\" type=\"T_LREAL\" access=\"ReadWrite\" "
         "directaddress=\"%MD8\" /></Node>\n</NodeList>\n<TypeList>\n"
         "<TypeSimple name=\"T_LREAL\" typeclass=\"LReal\" iecname=\"LREAL\" size=\"8\" swapsize=\"8\" />\n"
         "</TypeList>\n</Symbolconfiguration>\n";
    return x;
}

std::atomic<int> g_changes{0};
std::atomic<RTS_UI64> g_firstCount{0};

RTS_INTPTR OnSimChange(CKelvorinth *h, RTS_UINTPTR ulList, void *)
{
    VarValue **pp = nullptr;
    RTS_UI64 *pi = nullptr;
    RTS_UI64 n = 0;
    h->CycGetChangedList(reinterpret_cast<CycVarList *>(ulList), &pp, &pi, &n);
    if (g_changes++ == 0)
        g_firstCount = n;
    return 0;
}

class SimItemsTest : public SimulationTest {
protected:
    SimItemsTest() : SimulationTest("kelvsim") {}
    void SetUp() override
    {
        SimulationTest::SetUp();
        if (!HasFatalFailure())
            tmp_.Write("symbols/many.xml", ManySymbols());
    }
};

TEST_F(SimItemsTest, LoadFindAndReadThroughTheCInterface)
{
    RTS_HANDLE h = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    auto *p = static_cast<CKelvorinth *>(h);
    p->SetLogHandle(hLog_);
    p->m_pPlcConfig->bActive = 1;
    ASSERT_EQ(KelvorinthConfigureSimulation3(h, "symbols/many.xml", 0, ~0ull), 0);
    ASSERT_EQ(KelvorinthGetState(h), STATE_RUNNING);
    EXPECT_EQ(KelvorinthLoadSymbolsFromPlc2(h, 0), RESULT_OK);

    SymbolEntry e{};
    ASSERT_EQ(KelvorinthGetItem(h, "motor.speed", &e), RESULT_OK);
    EXPECT_STREQ(e.pszName, "MOTOR.Speed");
    EXPECT_EQ(e.ulSize, 8u);
    EXPECT_EQ(KelvorinthGetItem(h, "motor.nothing", &e), RESULT_NOT_FOUND);
    EXPECT_EQ(KelvorinthGetItem(nullptr, "motor.speed", &e), 1);
    /* The whole table under the item access, and a second load of the symbols. */
    SymbolEntry *pAll = nullptr;
    RTS_UI64 nAll = 0;
    EXPECT_EQ(KelvorinthEnterItemAccess(h), RESULT_OK);
    EXPECT_EQ(KelvorinthGetAllItems(h, &pAll, &nAll), RESULT_OK);
    EXPECT_GE(nAll, 1000u);
    ASSERT_NE(pAll, nullptr);
    EXPECT_EQ(KelvorinthLeaveItemAccess(h), 0);
    EXPECT_EQ(KelvorinthLoadSymbolsFromPlc(h), RESULT_OK);
    /* The simulation expands nothing: the answer is the handler's own. */
    SymbolEntry *pExpanded = reinterpret_cast<SymbolEntry *>(&e);
    RTS_UI64 nExpanded = 5;
    const RTS_INTPTR expanded = KelvorinthExpandItem(h, "MOTOR.Speed", &pExpanded, &nExpanded);
    EXPECT_NE(expanded, RESULT_OK);
    EXPECT_EQ(pExpanded, nullptr);
    EXPECT_EQ(p->ExpandItem("MOTOR.Speed", &pExpanded, &nExpanded), expanded);
    EXPECT_EQ(KelvorinthReleaseExpandedItems(h, nullptr), RESULT_INVALID_PARAMETER);

    PlcTypeDesc *pTypes = nullptr;
    RTS_UI64 nTypes = 0;
    EXPECT_EQ(KelvorinthGetAllTypes(h, &pTypes, &nTypes), RESULT_OK);
    EXPECT_GE(nTypes, 1u);
    PlcTypeDesc *pType = nullptr;
    EXPECT_EQ(KelvorinthGetTypeByName(h, "lreal", &pType), RESULT_OK); /* by its IEC name, in any case */
    EXPECT_EQ(KelvorinthGetTypeByName(h, "NoType", &pType), RESULT_NOT_FOUND);

    char addr[32] = "";
    EXPECT_EQ(KelvorinthGetAddressOfMappedItem(h, "MOTOR.Speed", addr, sizeof(addr)), RESULT_OK);
    EXPECT_NE(std::string(addr).find("8"), std::string::npos) << addr;

    /* A list of all 1000 values: the first pass reports every index. */
    std::vector<std::string> names;
    for (int i = 0; i < 1000; i++) {
        char n[16];
        snprintf(n, sizeof(n), "G.v%04d", i);
        names.push_back(n);
    }
    std::vector<const char *> pn;
    for (auto &s : names)
        pn.push_back(s.c_str());
    RTS_I64 r = -9;
    RTS_HANDLE l = KelvorinthCycDefineVarList2(h, pn.data(), pn.size(), 200, nullptr, nullptr, OnSimChange, nullptr, 0, &r);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(WaitFor([] { return g_firstCount.load() != 0; })); /* set just after the first count goes up */
    EXPECT_EQ(g_firstCount.load(), 1000u);
    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(KelvorinthCycReadVars(h, l, &pp, &n), RESULT_OK);
    EXPECT_EQ(n, 1000u);
    EXPECT_EQ(KelvorinthCycDeleteVarList(h, l), RESULT_OK);
    EXPECT_EQ(KelvorinthDelete(h), 0);
}

TEST_F(SimItemsTest, ACyclicListNamingAGigabyteVariableThreeTimesIsRefusedWithOneLine)
{
    /* The variable a cloud session's list may name: a string of a gigabyte, which each entry would
       hand out and change detection would copy. The connection refuses the list as it refuses one
       naming a variable it does not know, with one line; nothing of the value is made. */
    tmp_.Write("symbols/giga.xml",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration><NodeList>"
               "<Node name=\"giga\" type=\"T_G\" access=\"ReadWrite\" /><Node name=\"small\" type=\"T_G2\" access=\"ReadWrite\" />"
               "</NodeList><TypeList><TypeSimple name=\"T_G\" iecname=\"STRING(1073741821)\" size=\"1073741822\" />"
               "<TypeSimple name=\"T_G2\" iecname=\"INT\" size=\"2\" /></TypeList></Symbolconfiguration>\n");
    RTS_HANDLE h = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    auto *p = static_cast<CKelvorinth *>(h);
    p->SetLogHandle(hLog_);
    p->m_pPlcConfig->bActive = 1;
    p->m_pPlcConfig->bLogToFile = 1;
    p->m_pPlcConfig->ulLogFilter = 0xFF;
    ASSERT_EQ(KelvorinthConfigureSimulation3(h, "symbols/giga.xml", 0, ~0ull), 0);
    ASSERT_EQ(KelvorinthLoadSymbolsFromPlc2(h, 0), RESULT_OK);
    const char *three[] = {"giga", "giga", "giga"};
    RTS_I64 r = 0;
    EXPECT_EQ(KelvorinthCycDefineVarList2(h, three, 3, 100, nullptr, nullptr, OnSimChange, nullptr, 0, &r), nullptr);
    EXPECT_EQ(r, -1); /* the connection's answer to a name it does not know */
    size_t lines = 0;
    for (const std::string &s : Lines())
        lines += s.find("refused: its values would pass the bound of one list") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(SimVarListsHeld(), 0u);
    EXPECT_EQ(KelvorinthDelete(h), 0);
}

} // namespace
