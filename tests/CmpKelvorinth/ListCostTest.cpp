// What a cyclic list of a simulation costs: entries are charged their slots and names, variables
// their values once, under the bounds of one list; a list past them is refused with one line and
// what is built stays within what is charged; appends cost what they add.
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "CycVarList.h"
#include "ListCharge.h"
#include "../support/ResidentMemory.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

using namespace kelvtest;

namespace {

using testmem::kResidentMeasurable;
using testmem::ResidentBytes;

const std::string kLongName(30000, 'n');
constexpr int kInts = 1000;

/* A simulation of a BOOL b, INTs v0..v999, a BOOL with a 30,000-character name and an 8 MiB STRING. */
std::string Symbols()
{
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration><Header><ProjectInfo appname=\"App\" />"
                    "</Header><TypeList><TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\" swapsize=\"2\" />"
                    "<TypeSimple name=\"T_BOOL\" typeclass=\"Bool\" iecname=\"BOOL\" size=\"1\" swapsize=\"1\" />"
                    "<TypeSimple name=\"T_EIGHT\" typeclass=\"String\" iecname=\"STRING(8388607)\" size=\"8388608\" "
                    "nativesize=\"1\" /></TypeList><NodeList><Node name=\"b\" type=\"T_BOOL\" access=\"ReadWrite\" />"
                    "<Node name=\"eight\" type=\"T_EIGHT\" access=\"ReadWrite\" />"
                    "<Node name=\"" + kLongName + "\" type=\"T_BOOL\" access=\"ReadWrite\" />";
    for (int i = 0; i < kInts; i++)
        s += "<Node name=\"v" + std::to_string(i) + "\" type=\"T_INT\" access=\"ReadWrite\" />";
    return s + "</NodeList></Symbolconfiguration>\n";
}

/* Runs in a fresh working directory whose "symbols" folder holds the simulation. */
class ListCost : public SimulationTest {
protected:
    ListCost() : SimulationTest("kelvcost") {}
    void SetUp() override
    {
        SimulationTest::SetUp();
        if (HasFatalFailure())
            return;
        tmp_.Write("symbols/plant.xml", Symbols());
        Open();
    }
    /* A running simulation handler (a refused list, like one naming an unknown variable, leaves it
       not connected: each case takes a new one). */
    void Open(RTS_UI64 ulLogFilter = LOG_INFO | LOG_ERROR)
    {
        if (h_ != nullptr) {
            EXPECT_EQ(KelvorinthDelete(h_), 0);
        }
        h_ = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
        ASSERT_NE(h_, nullptr);
        k_ = static_cast<CKelvorinth *>(h_);
        k_->SetLogHandle(hLog_);
        k_->SetLogging(1, ulLogFilter);
        k_->m_pPlcConfig->bActive = 1;
        k_->m_pPlcConfig->ulReconnectTime = ~0ull;
        ASSERT_EQ(KelvorinthConfigureSimulation3(h_, "symbols/plant.xml", 1, ~0ull), 0);
    }
    void TearDown() override
    {
        if (h_ != nullptr) {
            EXPECT_EQ(KelvorinthDelete(h_), 0);
        }
        EXPECT_TRUE(WaitFor([] { return ListChargesHeld() == 0; })) << ListChargesHeld();
        SimulationTest::TearDown();
    }
    size_t Count(const std::string &text)
    {
        size_t n = 0;
        for (const std::string &s : Lines())
            n += s.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    RTS_HANDLE h_ = nullptr;
    CKelvorinth *k_ = nullptr;
};

/* Counts the data-change notifications of a list. */
class Changes : public CKelvorinthCallback {
public:
    Changes() : CKelvorinthCallback(nullptr, 0) {}
    RTS_INTPTR Notify(CKelvorinth *, RTS_UI64 ulReason, RTS_UINTPTR) override
    {
        if (ulReason == KELV_NOTIFY_DATA_CHANGE)
            n++;
        return 0;
    }
    std::atomic<int> n{0};
};

} // namespace

/* An 8 MiB variable named 64 times in a list with change detection: one value record, one
   reference copy, and the process grows by far less than a copy per entry. */
TEST_F(ListCost, EntriesOfOneVariableShareOneReferenceCopy)
{
    const std::vector<const char *> names(64, "eight");
    Changes changes;
    const RTS_UI64 before = ResidentBytes();
    RTS_I64 result = 9;
    CycVarList *p = k_->CycDefineVarList(const_cast<const char **>(names.data()), names.size(), 20, nullptr, &changes,
                                         nullptr, 0, &result, nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(WaitFor([&] { return changes.n.load() >= 1; }));
    EXPECT_TRUE(k_->CycEnterVarAccess(p));
    EXPECT_EQ(p->refs.size(), 1u);
    EXPECT_EQ(p->names.size(), 1u);
    for (RTS_UI64 i = 1; i < p->ulNumOfSymbols; i++) {
        EXPECT_EQ(p->ppValues[i], p->ppValues[0]);
        EXPECT_EQ(p->ppCompareValues[i], p->ppCompareValues[0]);
    }
    k_->CycLeaveVarAccess(p);
    if (kResidentMeasurable) {
        EXPECT_LT(ResidentBytes(), before + (32ull << 20));
    }
    EXPECT_EQ(k_->CycDeleteVarList(p, 0), RESULT_OK);
}

/* One BOOL named 4,000,000 times, and a variable with a 30,000-character name named 10,000 times:
   each list holds within what it is charged (its entries' slots, the name once, the value once),
   or is refused with one line and holds nothing. */
TEST_F(ListCost, EntriesAreChargedTheirSlotsAndNamesAndStayWithinTheCharge)
{
    const struct {
        const char *name;
        size_t count;
    } cases[] = {{"b", 4000000}, {kLongName.c_str(), 10000}};
    const std::string refused = "refused: its values would pass the bound of one list";
    for (const auto &k : cases) {
        SCOPED_TRACE(k.count);
        Open();
        const std::vector<const char *> names(k.count, k.name);
        const size_t lines = Count(refused);
        const RTS_UI64 before = ResidentBytes();
        RTS_I64 result = 9;
        CycVarList *p = k_->CycDefineVarList(const_cast<const char **>(names.data()), names.size(), 100, nullptr, nullptr,
                                             nullptr, 0, &result, nullptr);
        const RTS_UI64 held = ListChargesHeld();
        const RTS_UI64 grown = ResidentBytes() - std::min(before, ResidentBytes());
        if (p != nullptr) {
            EXPECT_LE(held, 2 * KELV_MAX_LIST_BYTES); /* the handler's and the connection's part */
            if (kResidentMeasurable) {
                EXPECT_LE(grown, held + (8ull << 20));
            }
            EXPECT_EQ(k_->CycDeleteVarList(p, 0), RESULT_OK);
        } else {
            EXPECT_EQ(result, RESULT_FAILED); /* as for an unknown variable */
            EXPECT_EQ(Count(refused), lines + 1);
            EXPECT_EQ(held, 0u);
            if (kResidentMeasurable) {
                EXPECT_LE(grown, 48ull << 20); /* at most the names' array, before the connection refused */
            }
        }
        /* A deleted list goes with the end of its update task. */
        EXPECT_TRUE(WaitFor([] { return ListChargesHeld() == 0; })) << ListChargesHeld();
    }
}

/* Appends of 1,000 entries: four times as many take about four times as long, not sixteen. */
TEST_F(ListCost, AppendsCostWhatTheyAdd)
{
    Open(LOG_ERROR); /* no trace line per append */
    std::vector<std::string> text;
    for (int i = 0; i < kInts; i++)
        text.push_back("v" + std::to_string(i));
    std::vector<const char *> names;
    for (const std::string &s : text)
        names.push_back(s.c_str());
    auto run = [&](int appends) {
        RTS_I64 result = 9;
        CycVarList *p = k_->CycDefineVarList(names.data(), names.size(), 100000, nullptr, nullptr, nullptr, 0, &result, nullptr);
        EXPECT_NE(p, nullptr);
        if (p == nullptr)
            return 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int a = 1; a < appends; a++)
            if (k_->CycAddSymbolsToVarList(p, names.data(), names.size()) != RESULT_OK) {
                ADD_FAILURE() << "append " << a;
                break;
            }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(p->ulNumOfSymbols, static_cast<RTS_UI64>(appends) * kInts);
        EXPECT_EQ(k_->CycDeleteVarList(p, 0), RESULT_OK);
        return s;
    };
    const double small = run(256), large = run(1024);
    /* Linear: 4 times; quadratic: 16. */
    EXPECT_LT(large, 10 * small + 0.5) << small << " s for 256 appends, " << large << " s for 1024";
}
