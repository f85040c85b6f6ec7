// The C interface: an XML simulation driven end to end through it, the adapter's dispatch to C
// functions or to the held event, creation failures, null handles and the string helpers.
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "KelvorinthCApiLists.h"
#include "SysEvent.h"

#include <dlfcn.h>
#include <functional>
#include <iterator>
#include <vector>
#include <unistd.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace kelvtest;

namespace {

// Collects what the C callback is given. Each call adds one entry to both vectors, so the state
// and the user pointer of a call have the same index.
struct StateLog {
    std::mutex lock;
    std::vector<RTS_I32> states;
    std::vector<void *> users;
};

// The user pointer must be a StateLog that lives as long as it is registered, because it is used
// here without a check. The data word holds the state itself, not an address, and is narrowed by
// way of the signed type so that a negative value would survive.
void OnState(RTS_HANDLE, RTS_UINTPTR ulData, void *pUser)
{
    auto *p = static_cast<StateLog *>(pUser);
    std::lock_guard<std::mutex> g(p->lock);
    p->states.push_back(static_cast<RTS_I32>(static_cast<RTS_INTPTR>(ulData)));
    p->users.push_back(pUser);
}

/* Runs in a fresh working directory whose "symbols" folder holds the simulation fixture. */
class CItfSimTest : public SimulationTest {
protected:
    CItfSimTest() : SimulationTest("kelvitf") {}
    void SetUp() override
    {
        SimulationTest::SetUp();
        // A fatal failure inside the base class only leaves that function and not this one.
        // Without the check the file would be written although the set-up had failed.
        if (!HasFatalFailure())
            tmp_.Write("symbols/plant.xml", ReadFile(Fixture("CmpKelvorinth", "simulation.xml")));
    }
    // Makes a handler with no configuration given, but with logging to the fixture's log, which
    // the log checks below need. The handle is the CKelvorinth object itself, so the cast gives
    // access to its members. The caller deletes it with KelvorinthDelete.
    RTS_HANDLE Create()
    {
        RTS_HANDLE h = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
        auto *p = static_cast<CKelvorinth *>(h);
        p->SetLogHandle(hLog_);
        p->SetLogging(1, LOG_INFO | LOG_ERROR);
        // A handler created without a configuration still has a configuration record, so it can be
        // marked active here before a builder fills in the rest.
        p->m_pPlcConfig->bActive = 1;
        return h;
    }
};

TEST_F(CItfSimTest, SimulationConnectsThroughTheCInterface)
{
    // The same run with and without symbols, each on its own handler and its own log. Loading
    // symbols puts one more state, STATE_CONFIG_LOADED, between connected and running.
    for (RTS_UI32 bLoadSymbols : {1u, 0u}) {
        RTS_HANDLE h = Create();
        ASSERT_NE(h, nullptr);
        StateLog log;
        // Registered before the builder call, because that call connects at once and reports its
        // states before it returns.
        EXPECT_EQ(KelvorinthSetStateChangedCallback(h, OnState, &log, nullptr, nullptr), 0);
        // The path is relative to the fresh working directory, where the set-up has put the file.
        EXPECT_EQ(KelvorinthConfigureSimulation3(h, "symbols/plant.xml", bLoadSymbols, ~0ull), 0);
        EXPECT_EQ(KelvorinthGetState(h), STATE_RUNNING);
        const std::vector<RTS_I32> expected =
            bLoadSymbols ? std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECTED, STATE_CONFIG_LOADED, STATE_RUNNING}
                         : std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECTED, STATE_RUNNING};
        EXPECT_EQ(log.states, expected);
        for (void *u : log.users)
            EXPECT_EQ(u, &log);
        // The handler was created without a name, so it is named after its instance number. The
        // name is also the prefix of its log lines, which the next checks rely on.
        const std::string name = KelvorinthGetName(h);
        EXPECT_EQ(name, "PLC_Inst" + std::to_string(static_cast<CKelvorinth *>(h)->m_ulInstanceNumber));
        EXPECT_TRUE(Logged("[" + name + "]: CKelvorinth: Interface: IT_SIMULATION3 used"));
        if (bLoadSymbols) {
            // The count is that of the fixture file simulation.xml; a change to the symbols there
            // has to be repeated here.
            EXPECT_TRUE(Logged("[" + name + "]: CKelvorinth: 16 symbols available"));
        }
        EXPECT_EQ(KelvorinthConnect(h, ~0ull, nullptr, bLoadSymbols), 0); /* already running */
        PlcDeviceInfo *pInfo = nullptr;
        EXPECT_EQ(KelvorinthGetDeviceInfo2(h, &pInfo), RESULT_NOT_SUPPORTED); /* a simulation has no device */
        EXPECT_EQ(KelvorinthDisconnect(h), 0);
        // Disconnect reports a state of its own through the same function. The log therefore has
        // to stay alive until the handler is deleted, which happens inside the same loop pass.
        EXPECT_EQ(log.states.back(), STATE_DISCONNECT);
        EXPECT_EQ(KelvorinthDelete(h), 0);
    }
}

// The adapter has two ways to tell of a state change: a registered function, or the event handed
// to Connect. The first half runs without a function and finds the event set; the second half runs
// with one and finds the event untouched.
TEST_F(ConnectTest, EventIsSetOnlyWhileNoFunctionIsRegistered)
{
    Records r("P5");
    r.cfg.it = IT_YOVA3;
    r.cfg.bActive = 1;
    RTS_HANDLE h = KelvorinthCreateFromConfig(&r.cfg, &r.dev, nullptr);
    ASSERT_NE(h, nullptr);
    RTS_HANDLE hEvent = SysEventCreate(nullptr, nullptr);
    ASSERT_TRUE(RtsHandleValid(hEvent));
    EXPECT_EQ(KelvorinthConnect(h, ~0ull, hEvent, 0), 0);
    // A wait of 0 only polls, so the event must have been set by the time Connect returned.
    EXPECT_EQ(SysEventWait(hEvent, 0), ERR_OK); /* set by the state changes */
    EXPECT_EQ(KelvorinthDisconnect(h), 0);      /* deletes the event it owned */

    // A new event is needed, since the first one was deleted by the disconnect and its handle must
    // not be used again.
    RTS_HANDLE hEvent2 = SysEventCreate(nullptr, nullptr);
    StateLog log;
    KelvorinthSetStateChangedCallback(h, OnState, &log, nullptr, nullptr);
    // The handler owns this event from here on, so the test does not delete it.
    EXPECT_EQ(KelvorinthConnect(h, ~0ull, hEvent2, 0), 0);
    EXPECT_NE(SysEventWait(hEvent2, 0), ERR_OK); /* the function alone is told */
    // Shows that the states were in fact reported, so that the unset event is not just the result
    // of a connect without state changes.
    EXPECT_FALSE(log.states.empty());
    /* Null functions clear the registration again. */
    EXPECT_EQ(KelvorinthSetCallbacks4(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // The adapter is reached through the handler to look at the stored pointers themselves. The
    // user pointer has to be cleared along with the function, or the adapter would keep the
    // address of the local log.
    auto *pAdapter = static_cast<CKELVORINTHWrapperCallback *>(static_cast<CKelvorinth *>(h)->m_pWrapperCallback);
    EXPECT_EQ(pAdapter->m_pfStateChanged2, nullptr);
    EXPECT_EQ(pAdapter->m_pStateChangedUserData, nullptr);
    EXPECT_EQ(pAdapter->m_pfRequestNewUser, nullptr);
    EXPECT_EQ(KelvorinthDelete(h), 0); /* the second event goes with the adapter */
}

// Calls the adapter directly, without a connection. With no function registered it must still
// answer each question with a fixed value, so that a connect which asks something gets an answer
// and goes on.
TEST_F(ConnectTest, AdapterAnswersQuestionsWithoutFunctions)
{
    CKELVORINTHWrapperCallback a;
    CKelvorinth h(RTS_INVALID_HANDLE);
    char u[8], p[8];
    RTS_UI32 flags = 0;
    // Query hands back its last argument as the default answer: 1234 here, and 5 below, where the
    // handler is null as well.
    EXPECT_EQ(a.Query(&h, nullptr, 0, 1234), 1234);
    // Both credential questions answer 58 when there is no function to ask. The buffers are 8
    // characters long, as the sizes passed with them say.
    EXPECT_EQ(a.RequestCredentials(&h, 2, u, 8, p, 8), 58);
    EXPECT_EQ(a.RequestNewUser(&h, u, 8, p, 8, &flags), 58);
    EXPECT_EQ(a.Query(nullptr, nullptr, 0, 5), 5);
    // Registering a scan function is enough to mark a scan as running, before the first report has
    // come in.
    a.SetScanCallback2([](RTS_HANDLE, RTS_UINTPTR, void *) {}, nullptr);
    EXPECT_EQ(a.IsScanRunning(), 1u);
    PlcScanReportHead last{0, 1};
    // The report travels as an address in the data word. The adapter reads it during the call, so
    // a local variable is enough.
    a.Notify(&h, KELV_NOTIFY_SCAN, reinterpret_cast<RTS_UINTPTR>(&last));
    EXPECT_EQ(a.IsScanRunning(), 0u); /* the completing report ends the scan */
}

// Goes from no configuration to a usable one. A missing file gives no handler at all, whereas an
// interface type without further data gives a handler that refuses only when it is told to
// connect.
TEST_F(ConnectTest, CreationWithoutUsableConfiguration)
{
    /* No configuration file: null and nothing left behind (the leak check runs in the sanitizer build). */
    EXPECT_EQ(KelvorinthCreateFromIniById(0, "/nonexistent/kelv.ini", nullptr), nullptr);
    EXPECT_EQ(KelvorinthCreateFromIniByName("P", "/nonexistent/kelv.ini", nullptr), nullptr);
    TempDir dir("kelvini");
    // The controller is called "Press" in the file, and the lookup below has to use the same name.
    dir.Write("k.ini", OneController("interfacetype=YOVA3\nactive=1\n", "Press"));
    const std::string ini = dir.Dir() + "/k.ini";
    RTS_HANDLE h = KelvorinthCreateFromIniByName("Press", ini.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    // A name from the file replaces the one built from the instance number.
    EXPECT_STREQ(KelvorinthGetName(h), "Press");
    EXPECT_EQ(KelvorinthDelete(h), 0);

    /* An interface type alone is no configuration to connect with. */
    h = KelvorinthCreate(IT_INVALID, nullptr);
    // Creation accepts even IT_INVALID, so a valid handle says nothing about whether the handler
    // can connect.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KelvorinthConnect(h, ~0ull, nullptr, 0), RESULT_NO_CONFIGURATION);
    EXPECT_EQ(KelvorinthDelete(h), 0);
    h = KelvorinthCreate(IT_YOVA3, nullptr);
    PlcConfig *c = nullptr;
    // The second result pointer may be null when only the configuration is wanted.
    EXPECT_EQ(KelvorinthGetConfig(h, &c, nullptr), 0);
    ASSERT_NE(c, nullptr);
    // The type given at creation is already in the record, without a builder or a configuration
    // call.
    EXPECT_EQ(c->it, IT_YOVA3);
    EXPECT_EQ(KelvorinthDelete(h), 0);
}

// C callers may pass a null handle to these functions and get a fixed answer. For most it is 1,
// also where the function normally returns a state or an error code.
TEST(CInterface, NullHandlesAnswerTheirFixedValues)
{
    RTS_HANDLE n = nullptr;
    struct Case {
        const char *pszName;
        // The calls run while the table is being initialised, so all of them have returned before
        // the first comparison. A crash in one of them therefore appears without its name.
        RTS_INTPTR lGot, lExpected;
    } cases[] = {
        {"Delete", KelvorinthDelete(n), 1},
        {"Connect", KelvorinthConnect(n, 0, nullptr, 0), 1},
        {"Disconnect", KelvorinthDisconnect(n), 1},
        {"SetCallbacks", KelvorinthSetCallbacks(n, nullptr, nullptr), 1},
        {"SetStateChangedCallback", KelvorinthSetStateChangedCallback(n, nullptr, nullptr, nullptr, nullptr), 1},
        {"SetCallbacks3", KelvorinthSetCallbacks3(n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1},
        {"SetClientInfo", KelvorinthSetClientInfo(n, "a", "b", "c", 1), 1},
        {"SetProcessFlag", KelvorinthSetProcessFlag(n), 1},
        {"SetLogging", KelvorinthSetLogging(n, 1, 0), 1},
        {"GetLogToFile", static_cast<RTS_INTPTR>(KelvorinthGetLogToFile(n)), 0},
        {"SetLogOptions", KelvorinthSetLogOptions(n, 1, 1), 1},
        {"SetLogFile", KelvorinthSetLogFile(n, "x"), 1},
        {"Log", KelvorinthLog(n, nullptr, 1, 0, "x"), 1},
        {"ReadConfigFromIni", KelvorinthReadConfigFromIni(n, "x"), 1},
        {"SetConfig", KelvorinthSetConfig(n, nullptr, nullptr), 1},
        {"SetConfigFromBuffer", KelvorinthSetConfigFromBuffer(n, "x", 1, 0), 1},
        {"SetConfigInteractive", KelvorinthSetConfigInteractive(n), 1},
        {"GetConfig", KelvorinthGetConfig(n, nullptr, nullptr), 1},
        {"NotSupported", KelvorinthNotSupported(n, 0), 1},
        {"GetState", KelvorinthGetState(n), 1},
        {"GetLastConnectError", static_cast<RTS_INTPTR>(KelvorinthGetLastConnectError(n)), 1},
        {"EnableKeepAlive", KelvorinthEnableKeepAlive(n), 1},
        {"DisableKeepAlive", KelvorinthDisableKeepAlive(n), 1},
        {"EnterOnlineAccess", KelvorinthEnterOnlineAccess(n), 1},
        {"LeaveOnlineAccess", KelvorinthLeaveOnlineAccess(n), 1},
        {"GetDeviceInfo2", KelvorinthGetDeviceInfo2(n, nullptr), 1},
        {"RenameDevice", KelvorinthRenameDevice(n, nullptr), 1},
        {"ConfigureGatewayTcpIp", KelvorinthConfigureGatewayTcpIp(n, nullptr, nullptr, nullptr, 0, 0, 0, 0), 1},
        {"ConfigureSimulation3", KelvorinthConfigureSimulation3(n, "f", 0, 0), 1},
        {"ConfigureYOVA3ByAddress", KelvorinthConfigureYOVA3ByAddress(n, "1", 0, 0), 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.lGot, c.lExpected) << c.pszName;
    // Returns a pointer and so does not fit the table, whose results are integers.
    EXPECT_EQ(KelvorinthGetName(n), nullptr);
    // Takes no handle, so the constant is the same for every caller and has to be changed here
    // together with the library's version.
    EXPECT_EQ(KelvorinthGetVersion(0), 0x0305151Eu);
}

/* Every function of the C interface's table, as outside C callers look it up by name. */
constexpr const char *kInterfaceNames[] = {
    "KelvorinthBackupIECApplications", "KelvorinthCheckApplicationFileConsistency",
    "KelvorinthCheckHostApplicationFileConsistency", "KelvorinthClearPeriodicCallback",
    "KelvorinthConfigureGateway3ByAddress", "KelvorinthConfigureGateway3ByIpAddress",
    "KelvorinthConfigureGateway3ByName", "KelvorinthConfigureGateway3Default", "KelvorinthConfigureGatewaySerial",
    "KelvorinthConfigureGatewaySerialDefault", "KelvorinthConfigureGatewayTcpIp", "KelvorinthConfigureSimulation",
    "KelvorinthConfigureSimulation3", "KelvorinthConfigureYOVA3ByAddress", "KelvorinthConfigureYOVA3ByIpAddress",
    "KelvorinthConfigureYOVA3ByName", "KelvorinthConfigureYOVASerial", "KelvorinthConfigureYOVATcpIp",
    "KelvorinthConnect", "KelvorinthCreate", "KelvorinthCreateFromConfig", "KelvorinthCreateFromIniById",
    "KelvorinthCreateFromIniByName", "KelvorinthCycAddSymbolsToVarList", "KelvorinthCycDefineVarList2",
    "KelvorinthCycDefineVarList3", "KelvorinthCycDefineVarListEx", "KelvorinthCycDefineVarListEx2",
    "KelvorinthCycDefineVarListObj", "KelvorinthCycDeleteVarList", "KelvorinthCycDeleteVarList2",
    "KelvorinthCycDisableUpdate", "KelvorinthCycEnableUpdate", "KelvorinthCycEnterVarAccess",
    "KelvorinthCycGetChangedList", "KelvorinthCycGetOperatingRate", "KelvorinthCycGetSymbolList",
    "KelvorinthCycGetUpdateRate", "KelvorinthCycLeaveVarAccess", "KelvorinthCycReadVars",
    "KelvorinthCycRemoveSymbolsFromVarList", "KelvorinthCycSetUpdateRate", "KelvorinthCycUpdateVarList2",
    "KelvorinthCycUpdateVarList3", "KelvorinthCycUpdateVarListEx", "KelvorinthCycUpdateVarListEx2",
    "KelvorinthCycUpdateVarListObj", "KelvorinthDelete", "KelvorinthDeleteFile", "KelvorinthDisableKeepAlive",
    "KelvorinthDisconnect", "KelvorinthDownloadFile", "KelvorinthEnableKeepAlive", "KelvorinthEnterItemAccess",
    "KelvorinthEnterOnlineAccess", "KelvorinthExpandItem", "KelvorinthGetAddressOfMappedItem",
    "KelvorinthGetAllItems", "KelvorinthGetAllTypes", "KelvorinthGetApplicationInfo", "KelvorinthGetApplicationInfo2",
    "KelvorinthGetApplicationList", "KelvorinthGetApplicationStatus", "KelvorinthGetConfig",
    "KelvorinthGetDeviceInfo", "KelvorinthGetDeviceInfo2", "KelvorinthGetDeviceInfoV1",
    "KelvorinthGetDeviceOperationMode", "KelvorinthGetItem", "KelvorinthGetLastConnectError",
    "KelvorinthGetLogToFile", "KelvorinthGetName", "KelvorinthGetPlcStatus", "KelvorinthGetProjectInfo",
    "KelvorinthGetResetOriginDeviceConfig", "KelvorinthGetState", "KelvorinthGetTypeByName", "KelvorinthGetVersion",
    "KelvorinthLeaveItemAccess", "KelvorinthLeaveOnlineAccess", "KelvorinthLoadSymbolsFromPlc",
    "KelvorinthLoadSymbolsFromPlc2", "KelvorinthLog", "KelvorinthLogArgs", "KelvorinthNotSupported",
    "KelvorinthReadConfigFromIni", "KelvorinthRegisterBootApplication", "KelvorinthReleaseExpandedItems",
    "KelvorinthReloadBootApplication", "KelvorinthReloadBootproject", "KelvorinthRenameDevice",
    "KelvorinthRenameFile", "KelvorinthResetApplication", "KelvorinthResetOriginDevice",
    "KelvorinthResetOriginDeviceByConfig", "KelvorinthResetPlc", "KelvorinthRestoreIECApplications",
    "KelvorinthRestoreRetains", "KelvorinthSaveRetains", "KelvorinthScanNetwork", "KelvorinthScanNetwork2",
    "KelvorinthSendPlcEcho", "KelvorinthSetApplicationStatus", "KelvorinthSetCallbacks", "KelvorinthSetCallbacks3",
    "KelvorinthSetCallbacks4", "KelvorinthSetClientInfo", "KelvorinthSetConfig", "KelvorinthSetConfigFromBuffer",
    "KelvorinthSetConfigInteractive", "KelvorinthSetDeviceOperationMode", "KelvorinthSetLogFile",
    "KelvorinthSetLogOptions", "KelvorinthSetLogging", "KelvorinthSetPeriodicCallback", "KelvorinthSetPlcStatus",
    "KelvorinthSetProcessFlag", "KelvorinthSetStateChangedCallback", "KelvorinthStrCpy", "KelvorinthStrCpy2",
    "KelvorinthSyncDefineVarlist", "KelvorinthSyncDeleteVarlist", "KelvorinthSyncDeleteVarlist2",
    "KelvorinthSyncReadVarlistFromPlc", "KelvorinthSyncReadVarsFromPlc", "KelvorinthSyncSendService",
    "KelvorinthSyncWriteVarListToPlc", "KelvorinthSyncWriteVarsToPlc", "KelvorinthSyncWriteVarsToPlc2",
    "KelvorinthUploadFile",
};

// The count catches a name that was dropped from the list or added by mistake. Adding a function
// to the table means adding its name and raising the 130.
TEST(CInterface, EveryNameOfTheInterfaceTableResolves)
{
    EXPECT_EQ(std::size(kInterfaceNames), 130u);
    // With RTLD_DEFAULT the lookup covers the symbols visible to the whole process, so the
    // functions must be exported under their plain C names. One compiled with C++ linkage has a
    // mangled name and would not be found.
    for (const char *pszName : kInterfaceNames)
        EXPECT_NE(dlsym(RTLD_DEFAULT, pszName), nullptr) << pszName;
}

// The same rule for functions that take a variable list or return one. The handler has to be
// checked before the list, because the list handle here points to nothing.
TEST(CInterface, NullHandlesOfListsAndItems)
{
    RTS_HANDLE n = nullptr;
    // It is not null, so the answer can only come from the check of the handler and not from a
    // check of the list.
    RTS_HANDLE l = reinterpret_cast<RTS_HANDLE>(0x10); /* never read with a null handler */
    struct Case {
        const char *pszName;
        // The pair that enters and leaves variable access answers 0, the other functions in this
        // table answer 1.
        RTS_INTPTR lGot, lExpected;
    } cases[] = {
        {"CycEnableUpdate", KelvorinthCycEnableUpdate(n, l), 1},
        {"CycDisableUpdate", KelvorinthCycDisableUpdate(n, l), 1},
        {"CycEnterVarAccess", static_cast<RTS_INTPTR>(KelvorinthCycEnterVarAccess(n, l)), 0},
        {"CycLeaveVarAccess", static_cast<RTS_INTPTR>(KelvorinthCycLeaveVarAccess(n, l)), 0},
        {"CycGetOperatingRate", static_cast<RTS_INTPTR>(KelvorinthCycGetOperatingRate(n, l)), 1},
        {"CycGetUpdateRate", static_cast<RTS_INTPTR>(KelvorinthCycGetUpdateRate(n, l)), 1},
        {"CycSetUpdateRate", KelvorinthCycSetUpdateRate(n, l, 100), 1},
        {"CycGetSymbolList", KelvorinthCycGetSymbolList(n, l, nullptr), 1},
        {"CycRemoveSymbolsFromVarList", KelvorinthCycRemoveSymbolsFromVarList(n, l, nullptr, 1), 1},
        {"EnterItemAccess", KelvorinthEnterItemAccess(n), 1},
        {"LeaveItemAccess", KelvorinthLeaveItemAccess(n), 1},
        {"ExpandItem", KelvorinthExpandItem(n, "x", nullptr, nullptr), 1},
        {"ReleaseExpandedItems", KelvorinthReleaseExpandedItems(n, nullptr), 1},
        {"GetAddressOfMappedItem", KelvorinthGetAddressOfMappedItem(n, "x", nullptr, 0), 1},
        {"GetAllItems", KelvorinthGetAllItems(n, nullptr, nullptr), 1},
        {"GetAllTypes", KelvorinthGetAllTypes(n, nullptr, nullptr), 1},
        {"GetTypeByName", KelvorinthGetTypeByName(n, "x", nullptr), 1},
        {"LoadSymbolsFromPlc", KelvorinthLoadSymbolsFromPlc(n), 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.lGot, c.lExpected) << c.pszName;

    /* The list-returning forms write 1 through the result pointer and return no list. */
    const char *names[] = {"V1"};
    RTS_HANDLE ev = reinterpret_cast<RTS_HANDLE>(0x20); /* never wrapped with a null handler */
    // The functions take different parameters, so each is wrapped in a lambda that leaves only the
    // result pointer open. One loop can then run the same three checks on all of them. The count
    // of 1 matches the single entry in names.
    std::vector<std::pair<const char *, std::function<RTS_HANDLE(RTS_I64 *)>>> forms = {
        {"CycDefineVarList3", [&](RTS_I64 *r) {
             // The result pointer is third from the end here, followed by two more parameters; in
             // several of the other forms it comes last.
             return KelvorinthCycDefineVarList3(n, names, 1, 100, nullptr, nullptr, nullptr, nullptr, 0, r, nullptr, nullptr);
         }},
        {"CycDefineVarListEx2", [&](RTS_I64 *r) { return KelvorinthCycDefineVarListEx2(n, names, 1, 100, ev, ev, 0, r); }},
        {"CycUpdateVarListObj", [&](RTS_I64 *r) {
             return KelvorinthCycUpdateVarListObj(n, l, names, 1, 100, nullptr, nullptr, 0, r, nullptr);
         }},
        {"CycUpdateVarListEx2", [&](RTS_I64 *r) { return KelvorinthCycUpdateVarListEx2(n, l, names, 1, 100, ev, ev, 0, r); }},
        {"CycUpdateVarList2", [&](RTS_I64 *r) {
             return KelvorinthCycUpdateVarList2(n, l, names, 1, 100, nullptr, nullptr, nullptr, nullptr, 0, r);
         }},
        {"CycUpdateVarList3", [&](RTS_I64 *r) {
             return KelvorinthCycUpdateVarList3(n, l, names, 1, 100, nullptr, nullptr, nullptr, nullptr, 0, r, nullptr,
                                                nullptr);
         }},
    };
    for (auto &[pszName, form] : forms) {
        // Starts at a value that is neither 0 nor the expected 1, so the check proves that the
        // call wrote the result.
        RTS_I64 r = -5;
        EXPECT_EQ(form(&r), nullptr) << pszName;
        EXPECT_EQ(r, 1) << pszName;
        // The result pointer is optional, and null must not be written through.
        EXPECT_EQ(form(nullptr), nullptr) << pszName;
    }
    // These two forms have no result pointer, so the missing list is the only sign of the refusal.
    EXPECT_EQ(KelvorinthCycDefineVarListEx(n, names, 1, 100, ev, ev), nullptr);
    EXPECT_EQ(KelvorinthCycUpdateVarListEx(n, l, names, 1, 100, ev, ev), nullptr);
}

// The steps share one buffer, and several checks rely on what the step before left in it, so their
// order matters.
TEST(CInterface, StringCopies)
{
    // Seven characters and the terminator fill all 8 bytes. After copying "abc" the text can only
    // end there if the copy wrote its own terminator.
    char dst[8] = "xxxxxxx";
    EXPECT_EQ(KelvorinthStrCpy(dst, "abc"), dst);
    EXPECT_STREQ(dst, "abc");
    // An empty source still writes the terminator, unlike a null source, which leaves the buffer
    // as it was.
    EXPECT_EQ(KelvorinthStrCpy2(dst, ""), dst);
    EXPECT_STREQ(dst, "");
    strcpy(dst, "keep");
    EXPECT_EQ(KelvorinthStrCpy(dst, nullptr), dst); /* null source: nothing copied */
    EXPECT_STREQ(dst, "keep");
    // A null target is returned as it is, and nothing is written.
    EXPECT_EQ(KelvorinthStrCpy(nullptr, "abc"), nullptr);
    /* The bounded form cuts and always terminates. */
    EXPECT_EQ(KelvorinthStrCpyN(dst, sizeof(dst), "0123456789"), dst);
    // The buffer holds 8 bytes, so the ten digits are cut to seven, "0123456", and the last byte
    // takes the terminator.
    EXPECT_STREQ(dst, "0123456");
    EXPECT_STREQ(KelvorinthStrCpyN(dst, sizeof(dst), "ab"), "ab");
    // With a size of 0 there is no room even for the terminator, so nothing is written and the
    // "ab" of the line before stays.
    EXPECT_STREQ(KelvorinthStrCpyN(dst, 0, "zz"), "ab");
    // With a size of 1 only the terminator fits, which empties the text.
    EXPECT_STREQ(KelvorinthStrCpyN(dst, 1, "zz"), "");
    EXPECT_EQ(KelvorinthStrCpyN(nullptr, 4, "zz"), nullptr);
}

} // namespace
