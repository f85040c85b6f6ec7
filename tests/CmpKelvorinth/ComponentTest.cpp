// The client library's component: entry and export tables, the running state that gates Connect,
// the hook listeners and the instance pool.
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "ComponentIds.h"

using namespace kelvtest;

namespace {

// RecordRegister and RecordClass get no pointer to a test object, so what they receive goes into
// these two vectors. They outlive a test, which is why they are cleared before the second entry
// call.
std::vector<std::pair<int, RTS_UI32>> g_registered;
std::vector<std::pair<CMPID, CLASSID>> g_classes;

RTS_RESULT RecordRegister(const void *pTable, void *, int bExternal, RTS_UI32 cmpId)
{
    EXPECT_EQ(static_cast<const EXPORT_TABLE_ROW *>(pTable)->pfFunction, nullptr); /* empty table */
    g_registered.push_back({bExternal, cmpId});
    return ERR_OK;
}

// The returned 1 is just a non-null handle that signals success; nothing in this test dereferences
// it.
RTS_HANDLE RecordClass(CMPID cmpId, CLASSID classId)
{
    g_classes.push_back({cmpId, classId});
    return reinterpret_cast<RTS_HANDLE>(1);
}

TEST(CmpKelvorinthFrame, EntryAndExportTables)
{
    COMPONENT_INIT_RECORD rec{};
    EXPECT_EQ(CmpKelvorinth__Entry(&rec), ERR_OK);
    EXPECT_EQ(rec.CmpId, 42u);
    EXPECT_EQ(CMPID_CmpKelvorinth, 42u);
    EXPECT_EQ(rec.pfGetVersion(), 0x0305151Eu);
    EXPECT_EQ(CmpKelvorinth__ExportFunctions(), ERR_NOTINITIALIZED); /* no register function given */
    RTS_RESULT r = ERR_OK;
    // 75 is the class id registered further down, yet this generic function creates nothing for
    // it. Instances come from CmpKelvorinthCreateInstance.
    EXPECT_EQ(rec.pfCreateInstance(75, &r), nullptr);
    EXPECT_EQ(rec.pfDeleteInstance(nullptr), ERR_NOTIMPLEMENTED);
    EXPECT_EQ(CmpKelvorinth__ImportFunctions(), ERR_OK);

    COMPONENT_INIT_RECORD withCm{};
    withCm.pfCMRegisterAPI = RecordRegister;
    withCm.pfCMAddClassEntry = RecordClass;
    g_registered.clear();
    g_classes.clear();
    EXPECT_EQ(CmpKelvorinth__Entry(&withCm), ERR_OK);
    // Checked before the export call, because the class is announced by the entry function itself.
    EXPECT_EQ(g_classes, (std::vector<std::pair<CMPID, CLASSID>>{{42u, 75u}}));
    EXPECT_EQ(CmpKelvorinth__ExportFunctions(), ERR_OK);
    // The export function registers two tables for the same component, first with bExternal 1,
    // then with 0. The vector comparison also fixes that order.
    EXPECT_EQ(g_registered, (std::vector<std::pair<int, RTS_UI32>>{{1, 42u}, {0, 42u}}));
    COMPONENT_INIT_RECORD none{};
    CmpKelvorinth__Entry(&none); /* leaves no function of this test behind */
}

TEST_F(ConnectTest, ConnectNeedsTheRunningComponent)
{
    auto h = Make(IT_YOVA3);
    // The result is kept before Disconnect runs. Without the Disconnect, a successful attempt
    // would leave the handler running, and the next Connect would be answered from that state.
    auto connect = [&] {
        RTS_INTPTR r = h->Connect(KELV_CONNECT_SYNC, nullptr, 0);
        h->Disconnect();
        return r;
    };
    // SetUp has already set the running state, so the start-up state has to be brought back first.
    CmpKelvorinth__HookFunction(CH_INIT, 0, 0);
    EXPECT_EQ(connect(), RESULT_COMPONENT_NOT_RUNNING); /* before the first cycle */
    EXPECT_TRUE(Logged("CKelvorinth: <-Connect(lResult=21)"));
    CmpKelvorinth__HookFunction(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(CmpKelvorinthGetState(), CMPKELVORINTH_STATE_RUNNING);
    EXPECT_EQ(connect(), RESULT_OK);
    CmpKelvorinth__HookFunction(CH_SAFEMODE, 0, 0);
    CmpKelvorinth__HookFunction(CH_COMM_CYCLE, 0, 0); /* a later cycle does not leave safe mode */
    EXPECT_EQ(CmpKelvorinthGetState(), CMPKELVORINTH_STATE_SAFEMODE);
    EXPECT_EQ(connect(), RESULT_COMPONENT_NOT_RUNNING);
    CmpKelvorinth__HookFunction(CH_INIT, 0, 0);
    CmpKelvorinth__HookFunction(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(connect(), RESULT_OK);
    CmpKelvorinth__HookFunction(CH_EXIT_COMM, 0, 0);
    EXPECT_EQ(connect(), RESULT_COMPONENT_NOT_RUNNING);
}

// Pairs of listener number (0 for ListenerA, 1 for ListenerB) and hook, in call order.
std::vector<std::pair<int, RTS_UI32>> g_listenerCalls;
RTS_RESULT ListenerA(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    g_listenerCalls.push_back({0, ulHook});
    return ERR_OK;
}
RTS_RESULT ListenerB(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    g_listenerCalls.push_back({1, ulHook});
    return ERR_FAILED; /* ignored */
}

TEST_F(ConnectTest, ListenersAndTheInstancePool)
{
    // Registrations outlive a test, so they are cleared here and again at the end; otherwise the
    // first two calls could find their places taken.
    CmpKelvorinthResetListenersForTests();
    g_listenerCalls.clear();
    EXPECT_EQ(CmpKelvorinthRegisterHook(ListenerA), ERR_OK);
    EXPECT_EQ(CmpKelvorinthRegisterHook(ListenerB), ERR_OK);
    EXPECT_EQ(CmpKelvorinthRegisterHook(ListenerA), ERR_FAILED); /* a third one */

    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(CmpKelvorinthCreateInstance(&r), RTS_INVALID_HANDLE); /* no pool before CH_INIT2 */
    EXPECT_EQ(CmpKelvorinth__HookFunction(CH_INIT2, 0, 0), ERR_OK);
    // ListenerB's ERR_FAILED neither changed the hook's result nor kept a listener from being
    // called.
    EXPECT_EQ(g_listenerCalls, (std::vector<std::pair<int, RTS_UI32>>{{0, CH_INIT2}, {1, CH_INIT2}}));

    /* Five blocks fit the pool's buffer; the sixth grows it. */
    std::vector<CmpKelvorinthInstance *> inst;
    for (int i = 0; i < 6; i++) {
        CmpKelvorinthInstance *p = CmpKelvorinthCreateInstance(&r);
        // A failed creation is reported as RTS_INVALID_HANDLE, not as null, so a null check would
        // miss it.
        ASSERT_NE(p, RTS_INVALID_HANDLE) << i;
        EXPECT_EQ(r, ERR_OK);
        EXPECT_NE(p->hKelvorinth, nullptr);
        EXPECT_EQ(p->bText, 0u);
        inst.push_back(p);
    }
    /* The sixth handler sends the component's client information. */
    Records rec("Pooled");
    rec.cfg.it = IT_YOVA3;
    EXPECT_EQ(KelvorinthSetConfig(inst[5]->hKelvorinth, &rec.cfg, &rec.dev), 0);
    EXPECT_EQ(KelvorinthConnect(inst[5]->hKelvorinth, KELV_CONNECT_SYNC, nullptr, 0), 0);
    ScriptedConnection *c = FakeFactory::Last();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Session(), (std::vector<std::string>{"Pelmora Symbolic data source", "Pelmora", "3.5.21.30"}));
    EXPECT_EQ(c->ClientType(), 0xD520);

    EXPECT_EQ(CmpKelvorinthDeleteInstance(nullptr), ERR_PARAMETER);
    // This is the value a failed creation returns, so the delete function has to refuse it as well
    // as null.
    EXPECT_EQ(CmpKelvorinthDeleteInstance(static_cast<CmpKelvorinthInstance *>(RTS_INVALID_HANDLE)), ERR_PARAMETER);
    for (CmpKelvorinthInstance *p : inst)
        EXPECT_EQ(CmpKelvorinthDeleteInstance(p), ERR_OK);
    // Just the sixth handler ever connected. Deleting its instance freed the connection without a
    // Disconnect before it.
    EXPECT_EQ(FakeFactory::Destroyed(), 1);

    g_listenerCalls.clear();
    EXPECT_EQ(CmpKelvorinth__HookFunction(CH_EXIT2, 0, 0), ERR_OK);
    EXPECT_EQ(g_listenerCalls, (std::vector<std::pair<int, RTS_UI32>>{{0, CH_EXIT2}, {1, CH_EXIT2}}));
    EXPECT_EQ(CmpKelvorinthCreateInstance(&r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    CmpKelvorinthResetListenersForTests();
}

} // namespace
