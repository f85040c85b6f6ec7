// Helpers of the connection life-cycle tests: the task system started once, a connection with
// scripted results and delays whose calls are stamped with the runtime's ms clock, the factory
// that hands it to handlers, and a fixture with a capturing logger and a running component, which
// checks after each test that pools, tasks, handles and sockets are back where they started.
#pragma once

#include "HandlerFixture.h"
#include "../support/BackToStart.h"
#include "CmpKelvorinth.h"
#include "KelvorinthConnectionFactory.h"
#include "KelvorinthCApi.h"
#include "EasyKelvorinth.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTaskInternal.h"
#include "SysTime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelvtest {

/* Tasks without real-time priorities: the tests never change the machine's scheduling. */
inline RTS_RESULT NoRealtimeSettings(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    std::string key = pszKey;
    if (key == "OSPriority.Realtime.Base" || key == "OSPriority.Realtime.End") {
        *piValue = 0;
        return ERR_OK;
    }
    *piValue = iDefault;
    // The default is written as well, so the caller has a usable value although the result says
    // that the key was not found.
    return ERR_FAILED;
}

// The task system is shared by the whole process and is not shut down between tests, so the static
// flag lets just the first SetUp start it.
inline void StartTaskSystemOnce()
{
    static bool bStarted = false;
    if (bStarted)
        return;
    bStarted = true;
    // Installed before the hooks run, so that a priority setting they ask for is already answered
    // by NoRealtimeSettings.
    g_pfSysTaskGetIntSetting = NoRealtimeSettings;
    SysExcept__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
}

/* What the scripted connection answers: per operation a queue of results (then the default) and
   a delay in ms before answering. */
struct Script {
    // Used up from the front, and ahead of the defaults. With {-548, 0} for "Login" the first
    // login answers -548, the second 0, and a third falls back to the default, or to 0 if there is
    // none.
    std::map<std::string, std::vector<long>> results;
    std::map<std::string, long> defaults;
    // Not used up: a delay applies to every call of its operation until it is changed.
    std::map<std::string, RTS_UI32> delays;
    RTS_I32 iInitStatus = PLCCOMSTATUS_OK;
};

// One recorded call. The name is the key the Script maps use; the stamp is a 32-bit ms tick that
// wraps, so two stamps are compared by unsigned subtraction.
struct Call {
    std::string op;
    RTS_UI32 ulStamp;
};

// A connection that does no communication. The life-cycle operations record themselves and take
// their result from Answer, while the variable-list operations return constants. The handler's
// tasks call it while the test thread looks at it, so the script and the recorded data are guarded
// by lock_.
class ScriptedConnection : public CPLCComBase {
public:
    // The script is copied. Changing FakeFactory::NextScript() afterwards has no effect on this
    // connection; SetResults, SetDefault and SetDelay do that.
    ScriptedConnection(const PlcConfig *c, const PlcDeviceDesc *d, RTS_HANDLE hLogger, const Script &s,
                       std::atomic<int> *pDestroyed)
        : CPLCComBase(c, d, hLogger), script_(s), pDestroyed_(pDestroyed)
    {
        m_iInitStatus = s.iInitStatus;
    }
    ~ScriptedConnection() override
    {
        // Lets a test prove that the handler really freed its connection; a null pointer switches
        // the counting off.
        if (pDestroyed_ != nullptr)
            (*pDestroyed_)++;
    }

    long Open() override { return Answer("Open"); }
    long Close() override { return Answer("Close"); }
    long Login() override { return Answer("Login"); }
    long Logout() override { return Answer("Logout"); }
    long CreateSession(const char *pszProduct, const char *pszVendor, const char *pszVersion, RTS_UI16 usType) override
    {
        {
            // The inner block releases lock_ before Answer takes it again. The mutex is not
            // recursive, so holding it across that call would block the thread on itself.
            std::lock_guard<std::mutex> g(lock_);
            // Null is turned into an empty text because a std::string must not be built from a
            // null pointer.
            session_ = {pszProduct ? pszProduct : "", pszVendor ? pszVendor : "", pszVersion ? pszVersion : ""};
            usClientType_ = usType;
        }
        return Answer("CreateSession");
    }
    long AddUser(const char *pszUser, const char *, RTS_I32) override
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            addedUser_ = pszUser ? pszUser : "";
        }
        return Answer("AddUser");
    }
    long CheckConnectResult() override { return Answer("CheckConnectResult"); }
    long CheckProjectIds() override { return Answer("CheckProjectIds"); }
    long CheckConnection() override { return Answer("CheckConnection"); }
    long GetProjectName(char *pszBuffer, RTS_UI64 ulSize) override
    {
        long r = Answer("GetProjectName");
        // "Prj" and its terminator take 4 bytes, and the name is written just for larger buffers.
        // A scripted error leaves the buffer untouched.
        if (r == 0 && pszBuffer != nullptr && ulSize > 4)
            strcpy(pszBuffer, "Prj");
        return r;
    }
    long LoadSymbols() override { return Answer("LoadSymbols"); }
    // Fails unless a test scripts another result; the other operations succeed by default.
    long LoadSymbolsOffline() override { return Answer("LoadSymbolsOffline", -1); }
    long DeleteSymbols() override { return Answer("DeleteSymbols"); }
    long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulCount) override
    {
        *ppSymbols = nullptr;
        *pulCount = 3;
        // The count of 3 comes with a null table and is set even when a failure is scripted. It is
        // what the handler reports as "3 symbols available".
        return Answer("GetSymbols");
    }
    long GetDeviceInfo(PlcDeviceInfo **ppInfo) override
    {
        // The scripted result comes first, so the call is counted and can be made to fail; on 0
        // the base class supplies the information.
        long r = Answer("GetDeviceInfo");
        if (r == 0)
            return CPLCComBase::GetDeviceInfo(ppInfo);
        return r;
    }
    long RenamePlc(const RTS_WCHAR *) override { return Answer("RenamePlc"); }
    long SetCredentials(const char *pszUser, RTS_UI64 ulUserSize, const char *pszPassword, RTS_UI64 ulPasswordSize) override
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            credentials_.push_back({pszUser, pszPassword});
            credentialSizes_.push_back({ulUserSize, ulPasswordSize});
        }
        // Called for the record and the delay alone. A result scripted for this operation is used
        // up but has no effect, as the method returns 0 regardless.
        Answer("SetCredentials");
        return 0;
    }
    long SaveCredentials() override { return Answer("SaveCredentials"); }
    long RestoreCredentials() override { return Answer("RestoreCredentials"); }
    // Not zero, so a test can tell it from the 0 the handler reports once it has no connection.
    RTS_UI64 GetSessionId() override { return 77; }
    // From here to SendService the operations are fixed stubs: they are neither recorded nor
    // scripted, and they set none of their output parameters.
    void *DefineVarList(const char **, RTS_UI64, RTS_I32, RTS_UI64, RTS_I64 *) override { return nullptr; }
    long DeleteVarList(void *, RTS_I32) override { return 0; }
    long SendVarList(void *, RTS_HANDLE, RTS_HANDLE, RTS_I32 *, RTS_I32, RTS_UI64 *) override { return 0; }
    long ReadVarList(void *, VarValue ***, RTS_UI64 *) override { return 0; }
    long GetVarListValues(void *, VarValue ***, RTS_UI64 *) override { return 0; }
    long WriteVarList(void *, RTS_UI64, const void *const *, const RTS_UI64 *) override { return 0; }
    long WriteVars(const char **, RTS_UI64, const void *const *, const RTS_UI64 *) override { return 0; }
    long SendService(const RTS_UI8 *, RTS_UI64, RTS_UI8 **, RTS_UI64 *) override { return -2; }

    /* What the tests look at. */
    std::vector<Call> Calls()
    {
        // Returns a copy, so the caller can walk through it while a task goes on adding calls.
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    std::vector<RTS_UI32> Stamps(const std::string &op)
    {
        std::vector<RTS_UI32> out;
        for (const Call &c : Calls())
            if (c.op == op)
                out.push_back(c.ulStamp);
        return out;
    }
    size_t Count(const std::string &op) { return Stamps(op).size(); }
    std::vector<std::string> Session()
    {
        std::lock_guard<std::mutex> g(lock_);
        return session_;
    }
    RTS_UI16 ClientType()
    {
        std::lock_guard<std::mutex> g(lock_);
        return usClientType_;
    }
    std::vector<std::pair<std::string, std::string>> Credentials()
    {
        std::lock_guard<std::mutex> g(lock_);
        return credentials_;
    }
    std::vector<std::pair<RTS_UI64, RTS_UI64>> CredentialSizes()
    {
        std::lock_guard<std::mutex> g(lock_);
        return credentialSizes_;
    }
    void SetResults(const std::string &op, std::vector<long> v)
    {
        std::lock_guard<std::mutex> g(lock_);
        // Replaces the whole queue, so results not yet used up are dropped.
        script_.results[op] = std::move(v);
    }
    void SetDefault(const std::string &op, long v)
    {
        std::lock_guard<std::mutex> g(lock_);
        script_.defaults[op] = v;
    }
    void SetDelay(const std::string &op, RTS_UI32 ms)
    {
        std::lock_guard<std::mutex> g(lock_);
        script_.delays[op] = ms;
    }
    RTS_UI64 NumTries() const { return m_ulNumTries; }
    void SetTriesAndTimeout(RTS_UI64 tries, RTS_UI64 timeout)
    {
        // These base-class values are the factors of the handler's exit wait, so a large pair left
        // in place lets a later Disconnect wait just as long.
        m_ulNumTries = tries;
        m_ulTimeout = timeout;
    }

private:
    // Picks the result in the order queue, default, lDefault. It is picked before the delay, so a
    // script changed while a call is being held does not alter that call's answer.
    long Answer(const std::string &op, long lDefault = 0)
    {
        RTS_UI32 delay = 0;
        long r = lDefault;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Recorded on entry, before any delay. A test can therefore wait for Count("Open") ==
            // 1 and know that the task is inside Open.
            calls_.push_back({op, SysTimeGetMs()});
            auto it = script_.results.find(op);
            if (it != script_.results.end() && !it->second.empty()) {
                r = it->second.front();
                it->second.erase(it->second.begin());
            } else if (auto d = script_.defaults.find(op); d != script_.defaults.end()) {
                r = d->second;
            }
            if (auto d = script_.delays.find(op); d != script_.delays.end())
                delay = d->second;
        }
        // Sleeps after lock_ is released; otherwise Count or Calls would block the test thread for
        // as long as the operation hangs.
        if (delay != 0)
            SysTaskWaitSleep(RTS_INVALID_HANDLE, delay);
        return r;
    }

    std::mutex lock_;
    Script script_;
    std::atomic<int> *pDestroyed_;
    std::vector<Call> calls_;
    std::vector<std::string> session_;
    RTS_UI16 usClientType_ = 0;
    std::string addedUser_;
    std::vector<std::pair<std::string, std::string>> credentials_;
    std::vector<std::pair<RTS_UI64, RTS_UI64>> credentialSizes_;
};

/* The factory the tests install: every connection is a scripted one. */
struct FakeFactory {
    // Stays in force for every connection made until it is changed, not just for the next one.
    // SetUp resets it.
    static Script &NextScript()
    {
        static Script s;
        return s;
    }
    // The newest connection, not owned here: the handler frees it, and the pointer is not cleared
    // then. It must not be used after a successful Disconnect. It is atomic because connections
    // and tests may be on different threads.
    static std::atomic<ScriptedConnection *> &Last()
    {
        static std::atomic<ScriptedConnection *> p{nullptr};
        return p;
    }
    static std::atomic<int> &Destroyed()
    {
        static std::atomic<int> n{0};
        return n;
    }
    // The interface type is ignored, so an interface the handler accepts gets a scripted
    // connection whatever its kind.
    static CPLCComBase *Make(CKelvorinth *h, RTS_UI32)
    {
        auto *p = new ScriptedConnection(h->m_pPlcConfig, h->m_pDeviceDesc, h->GetLogHandle(), NextScript(), &Destroyed());
        Last() = p;
        return p;
    }
};

/* The component is running, the logger captures, scripted connections are made unless a test
   asks for the real table. */
class ConnectTest : public ::testing::Test {
protected:
    /* Runs after the test's fixture members (a derived fixture's handlers) are gone. */
    ~ConnectTest() override
    {
        // If SetUp did not get as far as Take, there is no starting point to compare with.
        if (start_.Taken())
            start_.ExpectAllBack();
    }
    void SetUp() override
    {
        StartTaskSystemOnce();
        // Taken after the task system has started, so that its lasting resources belong to the
        // starting point, and before the logger is created, so that a logger left behind would be
        // noticed.
        start_.Take();
        CmpKelvorinthSetState(CMPKELVORINTH_STATE_RUNNING);
        // Gives each test's logger its own name: KelvConn0, KelvConn1 and so on.
        static int n = 0;
        LOG_OPTIONS o{};
        snprintf(o.szName, sizeof(o.szName), "KelvConn%d", n++);
        o.bEnable = 1;
        o.uOptions = LOG_OPT_TYPE_NORMAL;
        o.uFilter = LOG_ALL;
        o.iMaxEntries = 4000;
        RTS_RESULT r = ERR_OK;
        hLog_ = LogCreate(&o, &r);
        // These three are static and still hold what the test before left in them.
        FakeFactory::NextScript() = Script{};
        FakeFactory::Last() = nullptr;
        FakeFactory::Destroyed() = 0;
        KelvorinthSetConnectionFactoryForTests(FakeFactory::Make);
    }
    void TearDown() override
    {
        KelvorinthSetConnectionFactoryForTests(nullptr);
        CmpKelvorinthSetState(CMPKELVORINTH_STATE_STARTUP);
        // Handlers local to a test body are destroyed before TearDown, so they can still log to
        // this logger while they shut down.
        LogDelete(hLog_);
    }
    std::vector<std::string> Lines() { return LogTexts(hLog_); }
    // Finds the text anywhere in a line and searches everything logged since SetUp, including
    // lines of earlier handlers in the same test.
    bool Logged(const std::string &text)
    {
        for (const std::string &s : Lines())
            if (s.find(text) != std::string::npos)
                return true;
        return false;
    }
    /* A handler of the given type whose lines go to the test's logger. */
    std::unique_ptr<CEasyKelvorinth> Make(RTS_UI32 it, const char *pszName = "P1", RTS_UI64 ulReconnect = 1000,
                                          RTS_UI64 ulWait = 0)
    {
        Records r(pszName);
        r.cfg.it = it;
        r.cfg.bActive = 1;
        r.cfg.bLogToFile = 1;
        // The task lines are included because tests look for messages of the reconnect task. The
        // online access traces are not; a test has to add KELV_LOG_ONLINE_ACCESS.
        r.cfg.ulLogFilter = LOG_INFO | LOG_WARNING | LOG_ERROR | LOG_EXCEPTION | KELV_LOG_TASKS;
        r.cfg.ulReconnectTime = ulReconnect;
        r.cfg.ulWaitTime = ulWait;
        // One try of 1000 ms keeps the product of tries and timeout below the 5000 ms minimum of
        // the exit wait, so giving up a hanging task does not take longer than that.
        r.cfg.ulNumTries = 1;
        r.cfg.ulTimeout = 1000;
        // The records die when this method returns, so the handler must not depend on their memory
        // afterwards.
        return std::make_unique<CEasyKelvorinth>(&r.cfg, &r.dev, hLog_);
    }
    /* Polls (at most 20 s) until the condition holds. */
    template <typename F>
    static bool WaitFor(F &&f, RTS_UI32 ulMaxMs = 20000)
    {
        const RTS_UI32 start = SysTimeGetMs();
        while (!f()) {
            // The unsigned difference stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 it
            // gives 32 ms. The condition is tested first, so it is evaluated at least once even
            // with a limit of 0.
            if (static_cast<RTS_UI32>(SysTimeGetMs() - start) > ulMaxMs)
                return false;
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 10);
        }
        return true;
    }

    RTS_HANDLE hLog_ = nullptr;

private:
    support::StartPoint start_;
};

/* A test of the real simulation: it runs in a fresh working directory whose "symbols" folder the
   derived fixture fills (after this SetUp, unless it failed); the directory before is back after it. */
class SimulationTest : public ConnectTest {
protected:
    explicit SimulationTest(const char *pszDirPrefix) : tmp_(pszDirPrefix) {}
    void SetUp() override
    {
        ConnectTest::SetUp();
        KelvorinthSetConnectionFactoryForTests(nullptr); /* the real simulation */
        ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
        // The old directory has to be known before this step, as TearDown returns to it.
        ASSERT_EQ(chdir(tmp_.Dir().c_str()), 0);
        ASSERT_EQ(mkdir("symbols", 0755), 0);
    }
    void TearDown() override
    {
        // Leaves the temporary directory while tmp_ still exists; tmp_ is destroyed after
        // TearDown.
        EXPECT_EQ(chdir(oldCwd_), 0);
        ConnectTest::TearDown();
    }
    TempDir tmp_;
    char oldCwd_[4096];
};

/* Records the states a callback object is told about. */
class StateRecorder : public CKelvorinthCallback {
public:
    StateRecorder() : CKelvorinthCallback(nullptr, 0) {}
    RTS_INTPTR Notify(CKelvorinth *, RTS_UI64 ulReason, RTS_UINTPTR ulData) override
    {
        // Other reasons are acknowledged with 0 and not recorded, so States() holds nothing but
        // state changes.
        if (ulReason == KELV_NOTIFY_STATE) {
            std::lock_guard<std::mutex> g(lock_);
            // The state travels in an unsigned value. Going through the signed type of the same
            // width keeps a negative state negative.
            states_.push_back(static_cast<RTS_I32>(static_cast<RTS_INTPTR>(ulData)));
        }
        return 0;
    }
    std::vector<RTS_I32> States()
    {
        std::lock_guard<std::mutex> g(lock_);
        return states_;
    }

private:
    std::mutex lock_;
    std::vector<RTS_I32> states_;
};

} // namespace kelvtest
