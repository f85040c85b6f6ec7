// The handler object: defaults, instance numbers, client information, version, the state guard,
// the configuration defaults, the filtered log line, the own log file shared between handlers and
// the configuration dump.
#include <gtest/gtest.h>

#include "HandlerFixture.h"

#pragma GCC diagnostic ignored "-Wformat-security"

#include <algorithm>
#include <string>

using kelvtest::HandlerLines;
using kelvtest::LoggingHandler;
using kelvtest::MakeLogger;
using kelvtest::Records;

namespace {

// Each value checked here comes from the constructor alone, since no records are supplied and no
// setter has run before the first checks. Calls that need a connection or a logger are made
// without one to pin down their answers.
TEST(Handler, DefaultsAfterConstruction)
{
    // The cast gives the argument the type RTS_HANDLE and so selects the constructor that takes
    // only a logger handle. The null logger is then reported as RTS_INVALID_HANDLE, not as null.
    CKelvorinth h(static_cast<RTS_HANDLE>(nullptr));
    EXPECT_EQ(h.GetLogHandle(), RTS_INVALID_HANDLE);
    EXPECT_EQ(h.GetState(), STATE_PLC_NOT_CONNECTED);
    EXPECT_STREQ(h.m_pszClientProduct, "Kelvorinth based client");
    EXPECT_EQ(h.m_pszClientVendor, nullptr);
    EXPECT_EQ(h.m_Watch.Tick(), 7000u);
    EXPECT_EQ(h.m_Log.MaxFileSize(), 1000000u);
    EXPECT_EQ(h.m_Log.MaxFiles(), 5u);
    EXPECT_EQ(h.m_bSendKeepAlive, 1u);
    EXPECT_EQ(h.m_AppStates.lPreviousCount, -1);
    EXPECT_EQ(h.m_hsemVarListTable, RTS_INVALID_HANDLE);
    // Of the two m_hsem handles, only this one is valid straight after construction.
    // m_hsemVarListTable is still RTS_INVALID_HANDLE, so code using it must not count on the
    // constructor.
    EXPECT_NE(h.m_hsemOnlineAccess, RTS_INVALID_HANDLE);
    EXPECT_EQ(h.m_Reconnect.Handle(), RTS_INVALID_HANDLE);
    // A handler built without records still has a configuration record, with IT_YOVA as its type,
    // so m_pPlcConfig can be dereferenced here.
    ASSERT_NE(h.m_pPlcConfig, nullptr);
    EXPECT_EQ(h.m_pPlcConfig->it, IT_YOVA);
    EXPECT_EQ(h.GetConnection(), nullptr);
    // With no connection the getter answers 0 while the setter fails, so 0 at this point is no
    // configured timeout.
    EXPECT_EQ(h.GetTimeout(), 0u);
    EXPECT_EQ(h.SetTimeout(500), RESULT_FAILED);
    EXPECT_EQ(h.NotSupported(), RESULT_FAILED);

    /* Without a logger nothing is logged and Log says so. */
    EXPECT_EQ(h.Log(nullptr, LOG_INFO, 0, "x"), RESULT_NO_LOGGER);
    // Null and RTS_INVALID_HANDLE are both refused, so this setter cannot be used to take a logger
    // away.
    EXPECT_EQ(h.SetLogHandle(nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h.SetLogHandle(RTS_INVALID_HANDLE), RESULT_INVALID_PARAMETER);

    char version[16] = "-";
    // The number comes back even when no text can be written. The "-" put into the buffer shows
    // that size 0 leaves the text untouched.
    EXPECT_EQ(h.GetVersion(nullptr, 16), KELVORINTH_VERSION);
    EXPECT_EQ(h.GetVersion(version, 0), KELVORINTH_VERSION);
    EXPECT_STREQ(version, "-");
    EXPECT_EQ(h.GetVersion(version, sizeof(version)), 0x0305151Eu);
    EXPECT_STREQ(version, "3.5.21.30");
}

// A number is not reused and is no count of living handlers. When c is built only b is alive, yet
// c gets first + 2.
TEST(Handler, InstanceNumbersStayConsecutiveAcrossDeletions)
{
    // The handlers are on the heap so that a can be deleted before c is constructed.
    auto *a = new CKelvorinth(static_cast<RTS_HANDLE>(nullptr));
    auto *b = new CKelvorinth(static_cast<RTS_HANDLE>(nullptr));
    RTS_UI32 first = a->m_ulInstanceNumber;
    EXPECT_EQ(b->m_ulInstanceNumber, first + 1);
    delete a;
    CKelvorinth c(static_cast<RTS_HANDLE>(nullptr));
    EXPECT_EQ(c.m_ulInstanceNumber, first + 2);
    delete b;
}

// SetClientInfo replaces the four values together until m_bClientInfoLocked is set, and from then
// on changes none of those checked.
TEST(Handler, ClientInformationUntilLocked)
{
    CKelvorinth h(static_cast<RTS_HANDLE>(nullptr));
    EXPECT_EQ(h.SetClientInfo(nullptr, "Vendor", nullptr, 7), RESULT_OK);
    // A null argument is stored as it is and does not mean "keep": the default product text is
    // gone after the call.
    EXPECT_EQ(h.m_pszClientProduct, nullptr);
    EXPECT_STREQ(h.m_pszClientVendor, "Vendor");
    EXPECT_EQ(h.m_usClientType, 7);
    h.m_bClientInfoLocked = 1;
    // A locked call is refused as a whole. Vendor, version and type still hold what the first call
    // stored.
    EXPECT_EQ(h.SetClientInfo("P", "V2", "1.0", 9), RESULT_FAILED);
    EXPECT_STREQ(h.m_pszClientVendor, "Vendor");
    EXPECT_EQ(h.m_pszClientVersion, nullptr);
    EXPECT_EQ(h.m_usClientType, 7);
}

// Records the states it is told, in order, so that a test can check both how many notifications
// came and what they carried.
struct CountingCallback : CKelvorinthCallback {
    // The base gets no event and no ownership of one, so the overridden Notify is the only effect
    // of a notification.
    CountingCallback() : CKelvorinthCallback(nullptr, 0) {}
    RTS_INTPTR Notify(CKelvorinth *, RTS_UI64 ulReason, RTS_UINTPTR ulData) override
    {
        EXPECT_EQ(ulReason, 0u);
        // The state travels in an unsigned, pointer-sized value. Going through the signed type of
        // that size before narrowing brings a negative state back with its sign.
        states.push_back(static_cast<RTS_I32>(static_cast<RTS_INTPTR>(ulData)));
        return 0;
    }
    std::vector<RTS_I32> states;
};

// The guard is checked as a walk: each step starts from the state the previous one left, so the
// order of the table matters.
TEST(Handler, StateGuardAndNotification)
{
    Records r;
    CKelvorinth h(&r.cfg, &r.dev, nullptr);
    CountingCallback cb;
    h.SetCallback(&cb);
    EXPECT_EQ(h.GetCallback(), &cb);
    h.SetState(STATE_RUNNING); /* no connection: taken, nobody told */
    EXPECT_EQ(h.GetState(), STATE_RUNNING);
    EXPECT_TRUE(cb.states.empty());

    // From here on a connection exists, which is what makes SetState call the callback.
    h.m_pplccom = new kelvtest::FakeConnection(&r.cfg, &r.dev, nullptr);
    // Setting RUNNING again is no change and stays silent. DISCONNECT then refuses PLC_CONNECTED
    // and NO_CONFIGURATION but lets TERMINATE through, and TERMINATE refuses both later steps. A
    // refused step keeps the old state and tells nobody.
    const struct {
        RTS_I32 to, expected;
        bool notified;
    } steps[] = {
        {STATE_RUNNING, STATE_RUNNING, false},         {STATE_DISCONNECT, STATE_DISCONNECT, true},
        {STATE_PLC_CONNECTED, STATE_DISCONNECT, false}, {STATE_NO_CONFIGURATION, STATE_DISCONNECT, false},
        {STATE_TERMINATE, STATE_TERMINATE, true},      {STATE_DISCONNECT, STATE_TERMINATE, false},
        {STATE_RUNNING, STATE_TERMINATE, false},
    };
    for (const auto &s : steps) {
        // The count is compared with the one before the step, so an unwanted notification fails at
        // the step that caused it.
        size_t before = cb.states.size();
        h.SetState(s.to);
        EXPECT_EQ(h.GetState(), s.expected) << s.to;
        EXPECT_EQ(cb.states.size(), before + (s.notified ? 1 : 0)) << s.to;
        // The vector is still empty after the silent first step, and back() on an empty vector is
        // undefined.
        if (s.notified) {
            EXPECT_EQ(cb.states.back(), s.to);
        }
    }
    // cb is declared after h and therefore destroyed first. Without this call the handler would
    // hold a dangling callback while its own destructor runs.
    h.SetCallback(nullptr);
}

TEST(Handler, ConfigurationDefaults)
{
    // The rows show the limits. A timeout of 999 becomes 1000 and 0 tries become 1. A reconnect
    // time of 0 becomes 20000 for the simulation types, but for IT_GATEWAY3 and IT_YOVA3 values
    // below 1000 are raised to 1000, and those two types also force the login on. The largest
    // value, ~0, passes unchanged.
    const struct {
        RTS_UI32 it;
        RTS_UI64 reconnect, timeout, tries;
        RTS_UI8 login;
        RTS_UI64 expReconnect, expTimeout, expTries;
        RTS_UI8 expLogin;
    } cases[] = {
        {IT_SIMULATION3, 0, 0, 0, 0, 20000, 1000, 1, 0},
        {IT_SIMULATION, 0, 999, 2, 1, 20000, 1000, 2, 1},
        {IT_GATEWAY3, 0, 5000, 3, 0, 1000, 5000, 3, 1},
        {IT_YOVA3, 500, 1000, 3, 0, 1000, 1000, 3, 1},
        {IT_YOVA3, ~0ull, 1000, 3, 0, ~0ull, 1000, 3, 1},
    };
    for (const auto &c : cases) {
        // New records for each row keep the adjustments of one case out of the next.
        Records r;
        r.cfg.it = c.it;
        r.cfg.ulReconnectTime = c.reconnect;
        r.cfg.ulTimeout = c.timeout;
        r.cfg.ulNumTries = c.tries;
        r.cfg.bLogin = c.login;
        CKelvorinth h(&r.cfg, &r.dev, nullptr);
        EXPECT_EQ(h.m_pPlcConfig->ulReconnectTime, c.expReconnect) << c.it;
        EXPECT_EQ(h.m_pPlcConfig->ulTimeout, c.expTimeout) << c.it;
        EXPECT_EQ(h.m_pPlcConfig->ulNumTries, c.expTries) << c.it;
        EXPECT_EQ(h.m_pPlcConfig->bLogin, c.expLogin) << c.it;
    }

    /* The device's project moves into an unset project name; when both are set the device keeps it. */
    Records r(nullptr, nullptr);
    // A heap copy, like the other strings of the records, because PlcDeviceDescFree releases the
    // description and a literal could not be freed.
    r.dev.pszProject = strdup("plant.xml");
    r.AddInt("ConnectOnly", 1);
    r.AddInt("SendKeepAlive", 0);
    CKelvorinth h(&r.cfg, &r.dev, nullptr);
    EXPECT_STREQ(h.m_pPlcConfig->pszProjectName, "plant.xml");
    // The text is moved, not shared: once the configuration holds it the device's pointer is null,
    // so one record is left to release it.
    EXPECT_EQ(h.m_pDeviceDesc->pszProject, nullptr);
    // Both switches are read from the device's integer parameters. The keep-alive is 1 by default,
    // so the 0 proves that the parameter was used.
    EXPECT_EQ(h.m_bConnectOnly, 1u);
    EXPECT_EQ(h.m_bSendKeepAlive, 0u);
    PlcDeviceDesc *pDesc = nullptr;
    // GetConfig hands out the handler's own description, so the write through pDesc changes what
    // ApplyConfigDefaults sees next.
    h.GetConfig(nullptr, &pDesc);
    pDesc->pszProject = strdup("other.xml");
    h.ApplyConfigDefaults();
    // Both names were set this time, "plant.xml" in the configuration and "other.xml" in the
    // device, and the configuration's one is dropped.
    EXPECT_EQ(h.m_pPlcConfig->pszProjectName, nullptr);
    EXPECT_STREQ(h.m_pDeviceDesc->pszProject, "other.xml");

    Records g;
    // A type IT_GATEWAY without an instance gets a fixed instance name in its description.
    g.cfg.it = IT_GATEWAY;
    CKelvorinth hg(&g.cfg, &g.dev, nullptr);
    EXPECT_STREQ(hg.m_pDeviceDesc->pszInstance, "DefaultInstance");
}

// The filter is a bit mask over the log class. 15 has none of the bits 16, 256 and 512, so those
// three classes are dropped until the mask becomes 0x7FFFFFFF.
TEST(Handler, FilteredPrefixedLogLines)
{
    RTS_HANDLE hLog = MakeLogger("KelvHandlerLines");
    {
        auto h = LoggingHandler(hLog, "Press", 15);
        for (RTS_UI32 cls : {LOG_DEBUG, KELV_LOG_ONLINE_ACCESS, KELV_LOG_TASKS})
            h->LogPrintf(cls, 0, "CKelvorinth: dropped %u", cls);
        h->LogPrintf(LOG_WARNING, 0, "CKelvorinth: passes %d", 5);
        h->SetLogging(1, 0x7FFFFFFF);
        for (RTS_UI32 cls : {LOG_DEBUG, KELV_LOG_ONLINE_ACCESS, KELV_LOG_TASKS})
            h->LogPrintf(cls, 0, "CKelvorinth: class %u", cls);
        // The first argument is a switch of its own: with 0 even an error stays out, although the
        // mask would let it pass.
        h->SetLogging(0, 0x7FFFFFFF);
        h->LogPrintf(LOG_ERROR, 0, "CKelvorinth: log off");
        /* Log itself has no filter and no prefix. */
        EXPECT_EQ(h->Log(nullptr, LOG_DEBUG, 3, "plain %d", 1), RESULT_OK);
    }
    std::vector<std::string> lines = HandlerLines(hLog);
    // Whole lines are compared, so a line with a wrong prefix counts as absent.
    auto has = [&](const std::string &t) { return std::find(lines.begin(), lines.end(), t) != lines.end(); };
    EXPECT_FALSE(has("[Press]: CKelvorinth: dropped 16"));
    EXPECT_FALSE(has("[Press]: CKelvorinth: dropped 256"));
    EXPECT_FALSE(has("[Press]: CKelvorinth: dropped 512"));
    EXPECT_TRUE(has("[Press]: CKelvorinth: passes 5"));
    EXPECT_TRUE(has("[Press]: CKelvorinth: class 16"));
    EXPECT_TRUE(has("[Press]: CKelvorinth: class 256"));
    EXPECT_TRUE(has("[Press]: CKelvorinth: class 512"));
    EXPECT_FALSE(has("[Press]: CKelvorinth: log off"));
    EXPECT_TRUE(has("plain 1"));
    LogDelete(hLog);
}

// A line ends at 127 characters and a name at 63, and neither '%' in a name nor a cut format may
// disturb the output.
TEST(Handler, LongNamesAndLinesAreCutAndNamesAreData)
{
    RTS_HANDLE hLog = MakeLogger("KelvHandlerCut");
    std::string name70(70, 'n');
    {
        auto h = LoggingHandler(hLog, name70.c_str(), 15);
        h->LogPrintf(LOG_INFO, 0, "CKelvorinth: %s", std::string(200, 'm').c_str());
        auto hf = LoggingHandler(hLog, "%n%s%x", 15);
        hf->LogPrintf(LOG_INFO, 0, "CKelvorinth: value %d", 42);
        /* A name of '%' characters and a format cut near a conversion: literal name, whole line. */
        std::string fmt = std::string(124, 'a') + "%d%s";
        auto hp = LoggingHandler(hLog, std::string(70, '%').c_str(), 15);
        hp->SetLogging(1, LOG_WARNING);
        hp->LogPrintf(LOG_WARNING, 0, fmt.c_str(), 1, "x");
    }
    std::vector<std::string> lines;
    // Handlers also log lines of their own, so the two messages are picked out by their text. The
    // third is looked up separately below.
    for (const std::string &l : HandlerLines(hLog))
        if (l.find("mmm") != std::string::npos || l.find("value") != std::string::npos)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    // "[" plus 63 letters plus "]: " makes 67 characters, which leaves 60 of the 200 'm' in a line
    // of 127.
    EXPECT_EQ(lines[0].substr(0, 67), "[" + std::string(63, 'n') + "]: ");
    EXPECT_EQ(lines[0].size(), 127u);
    // The conversions in the name come out as typed, and 42 goes to the %d of the message.
    EXPECT_EQ(lines[1], "[%n%s%x]: CKelvorinth: value 42");
    std::string cut = "[" + std::string(63, '%') + "]: ";
    EXPECT_TRUE(kelvtest::LogHas(hLog, cut + std::string(127 - cut.size(), 'a')));
    /* The destructor's first lines carry the prefix too. */
    EXPECT_TRUE(kelvtest::LogHas(hLog, "[%n%s%x]: CKelvorinth: begin shutdown..."));
    LogDelete(hLog);
}

// Handlers that name the same log file share one logger, found by its file name. It lives until
// the last of them lets go.
TEST(Handler, OwnLogFileSharedByNameUntilTheLastUserGoes)
{
    RTS_RESULT r;
    auto a = LoggingHandler(nullptr, "A", 15);
    auto b = LoggingHandler(nullptr, "B", 15);
    EXPECT_EQ(a->SetLogFile(nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(a->SetLogFile(""), RESULT_INVALID_PARAMETER);
    // The path is split: "logs/a" becomes the directory option and "Kelvorinth.log" the name under
    // which LogOpen finds the logger.
    ASSERT_EQ(a->SetLogFile("logs/a/Kelvorinth.log"), RESULT_OK);
    RTS_HANDLE hShared = LogOpen("Kelvorinth.log", &r);
    ASSERT_EQ(a->GetLogHandle(), hShared);
    LOG_OPTIONS *pOpt = nullptr;
    ASSERT_EQ(LogGetOptions(hShared, &pOpt), ERR_OK);
    ASSERT_NE(pOpt->pszPath, nullptr);
    EXPECT_STREQ(pOpt->pszPath, "logs/a");
    EXPECT_EQ(pOpt->uOptions, KELVORINTH_LOG_OPTIONS);
    EXPECT_EQ(pOpt->iMaxEntries, 100);
    EXPECT_EQ(pOpt->uFilter, 0x7FFFFFFFu);

    // A backslash separates too, and the different directory does not matter: the file name alone
    // decides that b joins the logger of a.
    ASSERT_EQ(b->SetLogFile("other\\Kelvorinth.log"), RESULT_OK);
    EXPECT_EQ(b->GetLogHandle(), hShared);
    a.reset(); /* the second user keeps the logger */
    EXPECT_EQ(LogOpen("Kelvorinth.log", &r), hShared);
    b->LogPrintf(LOG_INFO, 0, "CKelvorinth: still here");
    EXPECT_EQ(HandlerLines(hShared).back(), "[B]: CKelvorinth: still here");
    /* Giving the logger up for another handle is the last release. */
    RTS_HANDLE hOther = MakeLogger("KelvHandlerOther");
    EXPECT_EQ(b->SetLogHandle(hOther), RESULT_OK);
    EXPECT_EQ(LogOpen("Kelvorinth.log", &r), RTS_INVALID_HANDLE);
    // The handler goes before its logger is deleted, because its destructor still writes shutdown
    // lines.
    b.reset();
    LogDelete(hOther);

    auto c = LoggingHandler(nullptr, "C", 15);
    // The limit applies to the name without its directory: 32 characters are refused, 31 are
    // accepted. The failed call leaves the handler without a logger.
    EXPECT_EQ(c->SetLogFile(("d/" + std::string(32, 'x')).c_str()), RESULT_FAILED);
    EXPECT_EQ(c->GetLogHandle(), RTS_INVALID_HANDLE);
    EXPECT_EQ(c->SetLogFile(std::string(31, 'y').c_str()), RESULT_OK);
    c->SetLogging(0, 15);
    // With logging switched off no file is set up, and the result is RESULT_NO_LOGGER, not an
    // error about the name.
    EXPECT_EQ(c->SetLogFile("z.log"), RESULT_NO_LOGGER);
    c.reset();
    EXPECT_EQ(LogOpen(std::string(31, 'y').c_str(), &r), RTS_INVALID_HANDLE);
}

// The dump is compared line by line, so a new or moved line in LogConfig has to be entered in the
// table at the same place.
TEST(Handler, ConfigurationDumpInOrderWithSecretsMasked)
{
    RTS_HANDLE hLog = MakeLogger("KelvHandlerDump");
    {
        Records r("Oven", "plant.xml");
        r.cfg.it = IT_GATEWAY3;
        r.cfg.bLogToFile = 1;
        r.cfg.pszHwType = strdup("Standard");
        r.cfg.pszDllDirectory = strdup("/opt/lib");
        r.cfg.gwc = static_cast<GatewayConnection *>(malloc(sizeof(GatewayConnection)));
        // The init call fills the fresh memory. The port 1210 expected below is not set in this
        // test and comes from there.
        GatewayConnectionInit(r.cfg.gwc);
        r.cfg.gwc->pszDeviceName = strdup("Tcp/Ip");
        r.cfg.gwc->pszAddress = strdup("gw.local");
        r.cfg.gwc->pszPassword = strdup("gwsecret");
        r.dev.pszName = strdup("Dev");
        r.dev.pszInstance = strdup("Inst");
        // Four differently written names must be masked, among them "userPWD" with its ending in
        // capitals, while "Port" shows that an ordinary value stays readable.
        r.AddString("Password", "p1");
        r.AddString("ApiKey", "k1");
        r.AddString("userPWD", "p2");
        r.AddString("Token", "t1");
        r.AddString("Port", "1217");
        CKelvorinth h(&r.cfg, &r.dev, hLog);
        h.LogConfig();
    }
    std::vector<std::string> lines = HandlerLines(hLog);
    const char *const expected[] = {
        "[Oven]: ---------- Configuration ----------",
        "[Oven]: Kelvorinth Version: 3.5.21.30",
        "[Oven]: m_pPlcConfig->ulId = 0, m_pPlcConfig->pszName = Oven",
        "[Oven]: m_pPlcConfig->it = IT_GATEWAY3, m_pPlcConfig->bActive = 1",
        "[Oven]: m_pPlcConfig->bLogToFile = 1, m_pPlcConfig->ulLogFilter = 0xF",
        "[Oven]: m_pPlcConfig->bMotorola = 0, m_pPlcConfig->bLogin = 1",
        "[Oven]: m_pPlcConfig->pszHwType = Standard, m_pPlcConfig->ulHwVersion = 0",
        "[Oven]: m_pPlcConfig->ulTimeout = 10000, m_pPlcConfig->ulNumTries = 3",
        "[Oven]: m_pPlcConfig->ulWaitTime = 0, m_pPlcConfig->ulReconnectTime = 20000",
        "[Oven]: m_pPlcConfig->pszProjectName = plant.xml",
        "[Oven]: m_pPlcConfig->pszDllDirectory = /opt/lib",
        "[Oven]: m_pPlcConfig->gwc->pszDeviceName = Tcp/Ip",
        "[Oven]: m_pPlcConfig->gwc->pszAddress = gw.local, m_pPlcConfig->gwc->ulPort = 1210",
        "[Oven]: m_pPlcConfig->gwc->pszPassword = XXX :-)",
        "[Oven]: m_pDeviceDesc->pszName = Dev",
        "[Oven]: m_pDeviceDesc->pszInstance = Inst",
        "[Oven]: m_pDeviceDesc->ulNumParams = 5",
        "[Oven]: parameter0 = Password, value0 = XXX :-)",
        "[Oven]: parameter1 = ApiKey, value1 = XXX :-)",
        "[Oven]: parameter2 = userPWD, value2 = XXX :-)",
        "[Oven]: parameter3 = Token, value3 = XXX :-)",
        "[Oven]: parameter4 = Port, value4 = 1217",
        "[Oven]: -----------------------------------",
    };
    ASSERT_GE(lines.size(), std::size(expected));
    // The handler logs other lines around the dump, so the comparison starts at the heading
    // wherever it stands.
    auto first = std::find(lines.begin(), lines.end(), expected[0]);
    ASSERT_NE(first, lines.end());
    for (size_t i = 0; i < std::size(expected); i++) {
        // Stops before reading past the end when the heading is found but the dump is shorter than
        // the table.
        ASSERT_LT(first + static_cast<long>(i), lines.end());
        EXPECT_EQ(*(first + static_cast<long>(i)), expected[i]);
    }
    // The search covers the lines outside the dump as well. Secrets as short as "p1" would also
    // match by chance, so new log texts must not contain those pairs of characters.
    for (const std::string &l : lines)
        for (const char *secret : {"gwsecret", "p1", "k1", "p2", "t1"})
            EXPECT_EQ(l.find(secret), std::string::npos) << l;
    LogDelete(hLog);
}

} // namespace
