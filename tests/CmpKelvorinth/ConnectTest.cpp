// The handler's connection life cycle against a scripted connection: synchronous and asynchronous
// connects, the reconnect rhythm, the login results and credential questions, the classification
// of connection results, the online access, the keep-alive task and tasks that do not end in time.
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "PLCComYOVA3.h"
#include "SysTimeInternal.h"

#include <time.h>

#include <thread>

using namespace kelvtest;

namespace {

// Runs the connect cycle in the calling thread. Tests that pass 0 start the reconnect task and
// wait for its first cycle; KELV_CONNECT_ASYNC_NO_WAIT does not wait.
constexpr RTS_UI64 kSync = KELV_CONNECT_SYNC;

TEST_F(ConnectTest, SynchronousConnectRunsOneCycleInTheCaller)
{
    auto h = Make(IT_YOVA3);
    StateRecorder rec;
    EXPECT_EQ(h->Connect(kSync, &rec, 0), RESULT_OK);
    EXPECT_EQ(h->GetState(), STATE_RUNNING);
    // A synchronous connect that succeeds leaves no reconnect task behind.
    EXPECT_FALSE(RtsHandleValid(h->m_Reconnect.Handle()));
    // The whole list is compared, so an extra or repeated notification fails the test too.
    EXPECT_EQ(rec.States(), (std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECTED, STATE_RUNNING}));
    ScriptedConnection *c = FakeFactory::Last();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Count("Open"), 1u);
    EXPECT_EQ(c->Count("Login"), 1u);
    EXPECT_TRUE(Logged("[P1]: CKelvorinth: Interface: IT_YOVA3 used"));
    /* Already running: answered at once, the connection is not touched. */
    EXPECT_EQ(h->Connect(kSync, &rec, 0), RESULT_OK);
    EXPECT_EQ(c->Count("Open"), 1u);
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
    EXPECT_EQ(rec.States().back(), STATE_DISCONNECT);
    // Disconnect has freed the connection, so c must not be used from here on.
    EXPECT_EQ(FakeFactory::Destroyed(), 1);
    EXPECT_EQ(h->Disconnect(), RESULT_FAILED); /* no connection any more */
}

TEST_F(ConnectTest, AsyncWithoutWaitReturnsAtOnceAndTheTaskConnects)
{
    auto h = Make(IT_YOVA3);
    FakeFactory::NextScript().delays["Open"] = 2000;
    StateRecorder rec;
    const RTS_UI32 start = SysTimeGetMs();
    EXPECT_EQ(h->Connect(KELV_CONNECT_ASYNC_NO_WAIT, &rec, 0), RESULT_OK);
    /* back before the open (held for 2 s) could have ended */
    EXPECT_LT(static_cast<RTS_UI32>(SysTimeGetMs() - start), 2000u);
    // Relies on the task still being held in Open, where the script keeps it for 2 s.
    EXPECT_NE(h->GetState(), STATE_RUNNING);
    EXPECT_TRUE(WaitFor([&] { return h->GetState() == STATE_RUNNING; }));
    // The running state can be seen before the task has finished. Waiting for cycle 0 comes first
    // so that the task's closing line is in the log when it is looked for.
    EXPECT_TRUE(WaitFor([&] { return h->GetReconnectCycle() == 0; }));
    EXPECT_TRUE(Logged("CKelvorinth: ReconnectThread ends with STATE_RUNNING"));
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

TEST_F(ConnectTest, FailingOpenIsRetriedEveryReconnectTime)
{
    auto h = Make(IT_YOVA3, "P1", 1000, 0);
    // A default, not a queue, so that every attempt fails and the task keeps retrying.
    FakeFactory::NextScript().defaults["Open"] = -1;
    /* Time-out 0 and wait time 0: the call waits for the end of the first cycle. */
    EXPECT_EQ(h->Connect(0, nullptr, 0), 1);
    ScriptedConnection *c = FakeFactory::Last();
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c->Count("Open"), 1u);
    // Three opens are needed to get two gaps.
    ASSERT_TRUE(WaitFor([&] { return c->Count("Open") >= 3; }, 10000));
    // Stamps are taken on entry to Open, and no delay is scripted, so a gap is the reconnect time
    // plus what little the failed cycle takes.
    std::vector<RTS_UI32> s = c->Stamps("Open");
    for (size_t i = 1; i < 3; i++) {
        RTS_UI32 gap = s[i] - s[i - 1];
        /* 1000 +- 150 ms on an idle machine; the bounds leave room for a loaded or instrumented one. */
        EXPECT_GE(gap, 700u) << i;
        EXPECT_LE(gap, 3000u) << i;
    }
    EXPECT_EQ(h->GetLastConnectError(), 1);
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

TEST_F(ConnectTest, SecondAsyncConnectWhileTheTaskWorksIsRefused)
{
    auto h = Make(IT_YOVA3, "P1", 1000, 0);
    FakeFactory::NextScript().defaults["Open"] = -1;
    FakeFactory::NextScript().delays["Open"] = 300; /* the first cycle is still at work */
    EXPECT_EQ(h->Connect(KELV_CONNECT_ASYNC_NO_WAIT, nullptr, 0), RESULT_OK);
    EXPECT_EQ(h->Connect(KELV_CONNECT_ASYNC_NO_WAIT, nullptr, 0), RESULT_CONNECT_IN_PROGRESS);
    /* Also after the failed first cycle, while the task waits for the next one. */
    ASSERT_TRUE(WaitFor([&] { return h->GetLastConnectError() == 1; }));
    EXPECT_EQ(h->Connect(0, nullptr, 0), RESULT_CONNECT_IN_PROGRESS);
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

// A result of the connection's Login and what the handler makes of it. For example -548 becomes
// 55, and both Connect and GetLastConnectError have to report that.
struct LoginCase {
    long lLogin;
    RTS_INTPTR lResult;
};

TEST_F(ConnectTest, LoginResultsMapToHandlerResults)
{
    const LoginCase cases[] = {{-301, 7}, {-547, 54}, {-548, 55}, {-550, 57}, {-551, 59}, {-552, 60}, {-999, 2}, {0, 0}};
    for (const LoginCase &lc : cases) {
        // A new handler for each case, because a connection copies the script when it is made and
        // would not see the next case's login result.
        auto h = Make(IT_YOVA3);
        FakeFactory::NextScript().defaults["Login"] = lc.lLogin;
        EXPECT_EQ(h->Connect(kSync, nullptr, 0), lc.lResult) << lc.lLogin;
        EXPECT_EQ(h->GetLastConnectError(), lc.lResult) << lc.lLogin;
        ScriptedConnection *c = FakeFactory::Last();
        if (lc.lResult != 0) {
            // The channel was opened before the login failed, so it has to be closed again.
            EXPECT_GE(c->Count("Close"), 1u) << lc.lLogin;
        }
        h->Disconnect();
    }
}

TEST_F(ConnectTest, WrongCredentialsWithoutAnswerStopReconnecting)
{
    auto h = Make(IT_YOVA3, "P1", 1000, 0);
    FakeFactory::NextScript().defaults["Login"] = -548;
    StateRecorder rec; /* answers no credential question */
    EXPECT_EQ(h->Connect(0, &rec, 0), RESULT_LOGIN_INVALID_CREDENTIALS);
    // Cycle 0 means that the task has ended. The checks below need that, since a task still at
    // work could change the state or log in again.
    ASSERT_TRUE(WaitFor([&] { return h->GetReconnectCycle() == 0; }));
    EXPECT_EQ(h->GetState(), STATE_PLC_CONFIG_ERROR);
    std::vector<RTS_I32> s = rec.States();
    ASSERT_GE(s.size(), 3u);
    // Just the last three states are compared; the ones reported while connecting come before
    // them.
    EXPECT_EQ(std::vector<RTS_I32>(s.end() - 3, s.end()),
              (std::vector<RTS_I32>{STATE_PLC_CONNECT_ERROR, STATE_PLC_NOT_CONNECTED, STATE_PLC_CONFIG_ERROR}));
    // With a reconnect time of 1000 ms a task that carried on would log in again; a single login
    // shows that it gave up.
    EXPECT_EQ(FakeFactory::Last().load()->Count("Login"), 1u);
    /* The ended task does not block a new request; its first cycle stops at once on the error. */
    EXPECT_EQ(h->Connect(0, &rec, 0), RESULT_LOGIN_INVALID_CREDENTIALS);
    ASSERT_TRUE(WaitFor([&] { return h->GetReconnectCycle() == 0; }));
    EXPECT_EQ(h->GetState(), STATE_PLC_CONFIG_ERROR);
    EXPECT_EQ(FakeFactory::Last().load()->Count("Login"), 1u);
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

// What AnswerOnce was given. The sizes are those of its first call, while the counter goes on with
// later ones.
struct CredentialProbe {
    int calls = 0;
    RTS_UI32 ulKind = 0;
    RTS_UI64 ulUserSize = 0, ulPasswordSize = 0;
};

RTS_INTPTR AnswerOnce(RTS_HANDLE, RTS_UI32 ulKind, char *pszUser, RTS_UI64 ulUserSize, char *pszPassword,
                      RTS_UI64 ulPasswordSize, void *pUser)
{
    auto *p = static_cast<CredentialProbe *>(pUser);
    // A further question is refused with 1, so a handler that keeps asking does not go round in
    // circles, and the counter still shows that it asked.
    if (p->calls++ > 0)
        return 1;
    p->ulKind = ulKind;
    p->ulUserSize = ulUserSize;
    p->ulPasswordSize = ulPasswordSize;
    // The copies are unchecked; they fit because both buffers have 256 bytes, which the test
    // verifies afterwards.
    strcpy(pszUser, "operator");
    strcpy(pszPassword, "s3cret-pass");
    return 0;
}

TEST_F(ConnectTest, CredentialFunctionIsAskedAndItsAnswerLoggedInWithNeverLogged)
{
    // The first login is refused and the second accepted. That makes two logins with one question
    // and one SetCredentials call between them.
    FakeFactory::NextScript().results["Login"] = {-548, 0};
    Records r("P2");
    r.cfg.it = IT_YOVA3;
    r.cfg.bActive = 1;
    r.cfg.bLogToFile = 1;
    r.cfg.ulLogFilter = LOG_ALL; /* also the debug lines of the login */
    RTS_HANDLE h = KelvorinthCreateFromConfig(&r.cfg, &r.dev, nullptr);
    ASSERT_NE(h, nullptr);
    // This handler comes from the C API and not from Make, so the test's logger has to be attached
    // by hand, before Connect writes its lines.
    static_cast<CKelvorinth *>(h)->SetLogHandle(hLog_);
    CredentialProbe probe;
    EXPECT_EQ(KelvorinthSetCallbacks3(h, nullptr, nullptr, nullptr, nullptr, AnswerOnce, &probe), 0);
    EXPECT_EQ(KelvorinthConnect(h, kSync, nullptr, 0), 0);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.ulKind, 2u);
    EXPECT_EQ(probe.ulUserSize, 256u);
    EXPECT_EQ(probe.ulPasswordSize, 256u);
    ScriptedConnection *c = FakeFactory::Last();
    ASSERT_EQ(c->Credentials().size(), 1u);
    EXPECT_EQ(c->Credentials()[0], (std::pair<std::string, std::string>{"operator", "s3cret-pass"}));
    EXPECT_EQ(c->Count("Login"), 2u);
    // Also shows that the login lines reach this log; without that, finding no password in it
    // would prove nothing.
    EXPECT_TRUE(Logged("ConnectPlc(): m_pplccom->Login(): wrong credentials"));
    for (const std::string &line : Lines())
        EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
    EXPECT_EQ(KelvorinthDelete(h), 0);
}

// A rename result of the connection and its effect. The first five cases leave the handler running
// and return a result of their own. The last three return -1, move it to another state and write
// pszLine; -548 also sets the last error to 55.
struct RenameCase {
    long lConnection;
    RTS_INTPTR lResult;
    RTS_I32 lState;
    RTS_I64 lLastError;
    const char *pszLine;
};

TEST_F(ConnectTest, RenameResultsAndTheirEffects)
{
    const RTS_WCHAR name[] = {'N', 'e', 'w', 0};
    const RenameCase cases[] = {
        {0, 0, STATE_RUNNING, 0, nullptr},
        {-2, 11, STATE_RUNNING, 0, nullptr},
        {-530, 24, STATE_RUNNING, 0, nullptr},
        {-531, 36, STATE_RUNNING, 0, nullptr},
        {-532, 37, STATE_RUNNING, 0, nullptr},
        {-301, -1, STATE_PLC_NOT_CONNECTED, 0, "CKelvorinth: Communication error occurred"},
        {-548, -1, STATE_PLC_CONNECT_ERROR, 55, "CKelvorinth: Access error, missing user rights for requested operation"},
        {-513, -1, STATE_NO_SYMBOLS, 0, "CKelvorinth: no project or symbols changed"},
    };
    for (const RenameCase &rc : cases) {
        // The state differs after each case, so each one starts with a new handler and a new
        // connection.
        auto h = Make(IT_YOVA3, "P1", ~0ull); /* reconnect time -1: no reconnect task */
        FakeFactory::NextScript().defaults["RenamePlc"] = rc.lConnection;
        ASSERT_EQ(h->Connect(KELV_CONNECT_ASYNC_NO_WAIT, nullptr, 0), RESULT_OK); /* synchronous by configuration */
        EXPECT_EQ(h->RenameDevice(nullptr), RESULT_INVALID_PARAMETER);
        EXPECT_EQ(h->RenameDevice(name), rc.lResult) << rc.lConnection;
        EXPECT_EQ(h->GetState(), rc.lState) << rc.lConnection;
        EXPECT_EQ(h->GetLastConnectError(), rc.lLastError) << rc.lConnection;
        if (rc.pszLine != nullptr) {
            EXPECT_TRUE(Logged(rc.pszLine)) << rc.lConnection;
            EXPECT_TRUE(Logged("CKelvorinth: Start ReconnectThread denied by configuration")) << rc.lConnection;
        }
        // Holds for every case: even the errors that take the handler out of the running state
        // must not start a task here.
        EXPECT_FALSE(RtsHandleValid(h->m_Reconnect.Handle()));
        h->Disconnect();
    }
}

TEST_F(ConnectTest, ConnectOnlyServesDeviceInfoButNoRename)
{
    Records r("P3");
    r.cfg.it = IT_YOVA3;
    r.cfg.bActive = 1;
    r.AddString("ConnectOnly", "1");
    auto h = std::make_unique<CEasyKelvorinth>(&r.cfg, &r.dev, hLog_);
    EXPECT_EQ(h->Connect(kSync, nullptr, 0), RESULT_OK);
    // The cycle stops one state short of STATE_RUNNING.
    EXPECT_EQ(h->GetState(), STATE_PLC_CONNECTED);
    EXPECT_EQ(FakeFactory::Last().load()->Count("Login"), 0u); /* connect only: no session */
    PlcDeviceInfo *pInfo = nullptr;
    EXPECT_EQ(h->GetDeviceInfo(nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->GetDeviceInfo2(&pInfo), RESULT_OK);
    // Filled by the base class, to which ScriptedConnection passes the call when its scripted
    // result is 0.
    EXPECT_NE(pInfo, nullptr);
    const RTS_WCHAR name[] = {'N', 0};
    // The name is valid, so the refusal comes from the state: a rename needs more than an open
    // channel.
    EXPECT_EQ(h->RenameDevice(name), RESULT_WRONG_STATE);
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

/* A clock ahead of the system's by an offset, so that the ms tick wraps soon after the start. */
std::atomic<RTS_I64> g_clockOffsetNs{0};
int OffsetClock(clockid_t clk, struct timespec *ts)
{
    int r = clock_gettime(clk, ts);
    // Added up in nanoseconds and split again, so tv_nsec stays below one second: 5.9 s plus an
    // offset of 0.2 s gives 6 s and 100000000 ns.
    RTS_I64 ns = static_cast<RTS_I64>(ts->tv_sec) * 1000000000LL + ts->tv_nsec + g_clockOffsetNs.load();
    ts->tv_sec = ns / 1000000000LL;
    ts->tv_nsec = ns % 1000000000LL;
    return r;
}

TEST_F(ConnectTest, OnlineAccessTimesOutWhileAnotherCallerHoldsIt)
{
    /* Runs twice: on the system clock and with the ms tick wrapping 250 ms into the wait. */
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            RTS_UI32 now = SysTimeGetMs();
            // Distance to the wrap minus 250 ms. With now at 1000 it is 4294966046 ms, which puts
            // the tick at 0xFFFFFF06. A wait of 500 ms starting there ends at tick 250, after the
            // wrap.
            RTS_I64 toWrap = static_cast<RTS_I64>(0x100000000ull - now) - 250;
            // Set before the clock source is installed, so that its first reading is already
            // shifted.
            g_clockOffsetNs = toWrap * 1000000LL;
            SysTimeSetClockSource(OffsetClock);
        }
        RTS_HANDLE h = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(KelvorinthEnterOnlineAccess(h), 0);
        RTS_INTPTR r500 = 0, r0 = 0;
        RTS_UI32 ms500 = 0, ms0 = 0;
        // The test thread holds the access, so the competing caller has to be another thread.
        std::thread t([&] {
            auto *p = static_cast<CKelvorinth *>(h);
            RTS_UI64 t0 = 0, t1 = 0, t2 = 0;
            // Measured with the 64-bit microsecond time, whose differences are not disturbed by
            // the wrap of the ms tick under test.
            SysTimeGetUs(&t0);
            r500 = p->EnterOnlineAccess(500);
            SysTimeGetUs(&t1);
            r0 = p->EnterOnlineAccess(0);
            SysTimeGetUs(&t2);
            ms500 = static_cast<RTS_UI32>((t1 - t0) / 1000);
            ms0 = static_cast<RTS_UI32>((t2 - t1) / 1000);
        });
        // The results are written by the thread, so they may be read only after the join.
        t.join();
        EXPECT_EQ(r500, RESULT_TIMEOUT) << pass;
        // A deadline miscalculated at the wrap would end the wait at once or stretch it far too
        // long; the lower and the upper bound catch one each.
        EXPECT_GE(ms500, 490u) << pass;
        EXPECT_LT(ms500, 5000u) << pass; /* 500-800 ms on an idle machine */
        EXPECT_EQ(r0, RESULT_TIMEOUT) << pass;
        // A time-out of 0 makes one attempt and does not wait.
        EXPECT_LT(ms0, 100u) << pass;
        EXPECT_EQ(KelvorinthLeaveOnlineAccess(h), 0);
        /* Free again: another thread enters at once. */
        std::thread t2([&] { r500 = static_cast<CKelvorinth *>(h)->EnterOnlineAccess(500); static_cast<CKelvorinth *>(h)->LeaveOnlineAccess(); });
        t2.join();
        EXPECT_EQ(r500, RESULT_OK);
        EXPECT_EQ(KelvorinthDelete(h), 0);
    }
    // The clock source applies to the whole process, so later tests would otherwise run on the
    // shifted clock.
    SysTimeSetClockSource(nullptr);
}

TEST_F(ConnectTest, KeepAliveChecksAndHandsAFailureToTheReconnectTask)
{
    auto h = Make(IT_YOVA3, "P1", 1000, 0);
    // Shortens the keep-alive period so that two checks take well under a second; set before
    // Connect, which gets the handler running.
    h->m_Watch.SetTick(200);
    // The first check passes and the second reports -301. The queue is then empty, so checks after
    // the reconnect succeed and the handler stays running.
    FakeFactory::NextScript().results["CheckConnection"] = {0, -301};
    StateRecorder rec;
    EXPECT_EQ(h->Connect(kSync, &rec, 0), RESULT_OK);
    ScriptedConnection *c = FakeFactory::Last();
    /* The second check fails: not connected, then the reconnect task brings it back. */
    ASSERT_TRUE(WaitFor([&] {
        std::vector<RTS_I32> s = rec.States();
        // The first STATE_RUNNING comes from Connect, the second from the reconnect task.
        return std::count(s.begin(), s.end(), STATE_RUNNING) >= 2;
    }));
    std::vector<RTS_I32> s = rec.States();
    auto firstRun = std::find(s.begin(), s.end(), STATE_RUNNING);
    ASSERT_NE(firstRun, s.end());
    // There is an element after firstRun, because the wait above saw STATE_RUNNING at least twice.
    EXPECT_EQ(*(firstRun + 1), STATE_PLC_NOT_CONNECTED);
    EXPECT_GE(c->Count("CheckConnection"), 2u);
    EXPECT_EQ(c->Count("CheckProjectIds"), 0u); /* no symbols loaded */
    EXPECT_TRUE(Logged("CKelvorinth: Start reconnect"));
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

TEST_F(ConnectTest, KeepAliveChecksTheProjectOnceSymbolsAreLoaded)
{
    auto h = Make(IT_YOVA3, "P1", 1000, 0);
    h->m_Watch.SetTick(200);
    // The last argument asks for the symbols; the tests that pass 0 run without them.
    EXPECT_EQ(h->Connect(kSync, nullptr, 1), RESULT_OK);
    EXPECT_TRUE(Logged("CKelvorinth: 3 symbols available"));
    ScriptedConnection *c = FakeFactory::Last();
    const size_t before = c->Count("CheckProjectIds"); /* the connect cycle's own check */
    // Two more than before, so the checks are shown to repeat and not just to happen once.
    ASSERT_TRUE(WaitFor([&] { return c->Count("CheckProjectIds") >= before + 2; }));
    // With symbols loaded the project check takes the place of the plain connection check.
    EXPECT_EQ(c->Count("CheckConnection"), 0u);
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

TEST_F(ConnectTest, OnlineAccessTracesFollowTheFilter)
{
    // The round without traces has to come first: both rounds share one log, and lines written by
    // the other would still be found.
    for (bool bTraces : {false, true}) {
        auto h = Make(IT_YOVA3);
        // Adds the trace flag to the filter the handler already has, so its other lines stay on.
        if (bTraces)
            h->SetLogging(1, h->m_pPlcConfig->ulLogFilter | KELV_LOG_ONLINE_ACCESS);
        EXPECT_EQ(h->Connect(kSync, nullptr, 0), RESULT_OK);
        PlcDeviceInfo *pInfo = nullptr;
        // Serves as an operation that enters and leaves the online access with a state check.
        EXPECT_EQ(h->GetDeviceInfo(&pInfo), RESULT_OK);
        for (const char *line : {"[P1]: CKelvorinth: ->EnterOnlineAccessWithStateCheck()", "[P1]: m_psemOnlineAccess->Enter()",
                                 "[P1]: CKelvorinth: <-EnterOnlineAccessWithStateCheck()", "[P1]: m_psemOnlineAccess->Leave()"})
            EXPECT_EQ(Logged(line), bTraces) << line;
        EXPECT_EQ(h->Disconnect(), RESULT_OK);
    }
}

/* Exposes the exit wait of the tasks. */
class ExitTimeoutProbe : public CEasyKelvorinth {
public:
    using CEasyKelvorinth::CEasyKelvorinth;
    using CEasyKelvorinth::ExitTimeout;
};

TEST_F(ConnectTest, ExitWaitsAreTriesTimesTimeoutAtLeastTheMinimumAndCapped)
{
    // 3 x 10000 gives 30000, above the minimum; 1 x 1000 is below it, so the minimum counts. The
    // fourth product is 2 to the power of 80, which cut to 64 bits would be 0 and wrongly yield
    // the minimum. The cap is 0x7FFFFFFF.
    struct Case {
        RTS_UI64 tries, timeout, minimum, expected;
    } cases[] = {
        {3, 10000, 5000, 30000},
        {1, 1000, 5000, 5000},
        {1, 1000, 8000, 8000},
        {1ull << 40, 1ull << 40, 5000, 0x7FFFFFFF}, /* the product overflows 64 bits */
        {1, 0x100000000ull, 5000, 0x7FFFFFFF},      /* beyond what the task layer takes */
    };
    Records r("P4");
    r.cfg.it = IT_YOVA3;
    r.cfg.bActive = 1;
    ExitTimeoutProbe h(&r.cfg, &r.dev, RTS_INVALID_HANDLE);
    // The tries and the timeout are set on the connection, so one has to exist before the cases
    // run.
    EXPECT_EQ(h.Connect(kSync, nullptr, 0), RESULT_OK);
    for (const Case &c : cases) {
        FakeFactory::Last().load()->SetTriesAndTimeout(c.tries, c.timeout);
        EXPECT_EQ(h.ExitTimeout(c.minimum), c.expected) << c.tries << "x" << c.timeout;
    }
    // The last case would allow the tasks an exit wait of 0x7FFFFFFF ms, so small values are put
    // back before Disconnect uses them.
    FakeFactory::Last().load()->SetTriesAndTimeout(1, 1000);
    EXPECT_EQ(h.Disconnect(), RESULT_OK);
}

TEST_F(ConnectTest, ATaskHangingPastItsExitWaitIsGivenUpWithoutFreeingItsConnection)
{
    auto h = Make(IT_YOVA3, "P1", 1000, 0);
    // Longer than the 5000 ms exit wait, so Disconnect gives up about 2 s before Open returns.
    FakeFactory::NextScript().delays["Open"] = 7000;
    FakeFactory::NextScript().defaults["Open"] = -1;
    EXPECT_EQ(h->Connect(KELV_CONNECT_ASYNC_NO_WAIT, nullptr, 0), RESULT_OK);
    ScriptedConnection *c = FakeFactory::Last();
    // Open is counted on entry, so from here on the task is known to be inside the call.
    ASSERT_TRUE(WaitFor([&] { return c->Count("Open") == 1; }));
    const RTS_UI32 start = SysTimeGetMs();
    EXPECT_EQ(h->Disconnect(), RESULT_COMM_ERROR);
    const RTS_UI32 took = SysTimeGetMs() - start;
    // The exit wait is 5000 ms; 100 ms are left for the precision of the clock.
    EXPECT_GE(took, 4900u);
    EXPECT_TRUE(Logged("CKelvorinth::TerminateReconnectThread(): Exit ReconnectThread failed, please check the timeouts"));
    /* The task is still inside Open: its connection stays. */
    EXPECT_EQ(FakeFactory::Destroyed(), 0);
    EXPECT_EQ(h->GetConnection(), c);
    /* A new connect is refused while the task has not ended. */
    EXPECT_EQ(h->Connect(kSync, nullptr, 0), RESULT_CONNECT_IN_PROGRESS);
    /* Once it has ended, the next Disconnect collects it and frees the connection. */
    ASSERT_TRUE(WaitFor([&] { return h->Disconnect() == RESULT_OK; }, 15000));
    EXPECT_EQ(FakeFactory::Destroyed(), 1);
    EXPECT_EQ(h->GetConnection(), nullptr);
}

TEST_F(ConnectTest, DestroyingAHandlerWaitsForAGivenUpTask)
{
    auto h = Make(IT_YOVA3, "P1", 1000, 0);
    FakeFactory::NextScript().delays["Open"] = 6500;
    FakeFactory::NextScript().defaults["Open"] = -1;
    EXPECT_EQ(h->Connect(KELV_CONNECT_ASYNC_NO_WAIT, nullptr, 0), RESULT_OK);
    ScriptedConnection *c = FakeFactory::Last();
    ASSERT_TRUE(WaitFor([&] { return c->Count("Open") == 1; }));
    EXPECT_EQ(h->Disconnect(), RESULT_COMM_ERROR);
    h.reset(); /* must neither crash nor leave the task with freed memory */
    // Read directly after the reset, without polling: the destructor itself waited for Open to
    // return and then freed the connection.
    EXPECT_EQ(FakeFactory::Destroyed(), 1);
}

TEST_F(ConnectTest, RefusedAndMissingConfigurations)
{
    /* Legacy interface types: refused with a logged line, nothing created, nobody notified. */
    for (RTS_UI32 it : {IT_SIMULATION, IT_YOVA, IT_GATEWAY, IT_DIRECT}) {
        auto h = Make(it);
        StateRecorder rec;
        EXPECT_EQ(h->Connect(kSync, &rec, 0), RESULT_NO_CONNECTION_OBJECT) << it;
        EXPECT_TRUE(Logged("CKelvorinth::Connect(): Interface not supported by 64bit Kelvorinth")) << it;
        EXPECT_EQ(h->GetConnection(), nullptr);
        EXPECT_TRUE(rec.States().empty());
        // The factory was not even asked, so the refusal comes before a connection is made.
        EXPECT_EQ(FakeFactory::Last(), nullptr);
    }
    auto h = Make(IT_YOVA3);
    h->m_pPlcConfig->bActive = 0;
    EXPECT_EQ(h->Connect(kSync, nullptr, 0), RESULT_NOT_ACTIVE);
    // bActive is still 0 here, so the different result shows that the interface type is checked
    // before the active flag.
    h->m_pPlcConfig->it = IT_INVALID;
    EXPECT_EQ(h->Connect(kSync, nullptr, 0), RESULT_NO_CONFIGURATION);
    EXPECT_EQ(h->GetConnection(), nullptr);
}

/* The gateway connection is built: without a registered gateway-client driver its init fails. */
TEST_F(ConnectTest, GatewayConnectionWithoutCommDriverFailsItsInit)
{
    KelvorinthSetConnectionFactoryForTests(nullptr);
    auto h = Make(IT_GATEWAY3);
    EXPECT_EQ(h->Connect(kSync, nullptr, 0), RESULT_INIT_FAILED);
    EXPECT_TRUE(Logged("CKelvorinth::Connect(): Init of PLCCOM object failed with status PLCCOMSTATUS_NO_DLL_FOUND"));
    // Unlike with a refused interface type, the object was made and stays with the handler after
    // its init failed.
    EXPECT_NE(h->GetConnection(), nullptr);
}

TEST_F(ConnectTest, TheLocalRouterInterfaceMakesTheLocalRouterConnection)
{
    KelvorinthSetConnectionFactoryForTests(nullptr);
    auto h = Make(IT_YOVA3);
    // The result is not checked, as it depends on the surroundings; the test is about the class of
    // the connection made.
    h->Connect(kSync, nullptr, 0);
    EXPECT_NE(dynamic_cast<CPLCComYOVA3 *>(h->GetConnection()), nullptr);
    h->Disconnect();
}

TEST_F(ConnectTest, ClientInformationIsSentAndLockedByConnect)
{
    auto h = Make(IT_YOVA3);
    // Has to come before Connect, which sends these values when it creates the session; the same
    // call is refused afterwards.
    EXPECT_EQ(h->SetClientInfo("Prod", "Vend", "1.2.3.4", 0x1234), RESULT_OK);
    EXPECT_EQ(h->Connect(kSync, nullptr, 0), RESULT_OK);
    ScriptedConnection *c = FakeFactory::Last();
    EXPECT_EQ(c->Session(), (std::vector<std::string>{"Prod", "Vend", "1.2.3.4"}));
    EXPECT_EQ(c->ClientType(), 0x1234);
    EXPECT_EQ(h->SetClientInfo("X", "Y", "Z", 1), RESULT_FAILED);
    EXPECT_STREQ(h->m_pPlcConfig->pszProjectName, "Prj"); /* asked of the controller */
    EXPECT_EQ(h->GetSessionId(), 77u);
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
    // The 77 came from the connection; without one the handler reports 0.
    EXPECT_EQ(h->GetSessionId(), 0u);
}

} // namespace
