// The application-state watch: tick and dividers, the checks of the keep-alive task against a
// connection whose applications the test changes, the two snapshots a receiver is given, clearing
// the watch, and its C functions. A handler subclass runs the keep-alive task on a virtual clock
// (free-running or one tick at a time), so only one test depends on real time.
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "KelvorinthCApi.h"
#include "OwnedText.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

using namespace kelvtest;

namespace {

constexpr RTS_UI64 kSync = KELV_CONNECT_SYNC;
using Guid = std::array<RTS_UI8, 16>;

Guid GuidOf(const RTS_GUID &g)
{
    Guid out;
    memcpy(out.data(), &g, out.size());
    return out;
}

RTS_GUID MakeGuid(RTS_UI8 seed)
{
    RTS_GUID g;
    RTS_UI8 b[16];
    for (int i = 0; i < 16; i++)
        b[i] = static_cast<RTS_UI8>(seed + i);
    memcpy(&g, b, sizeof(g));
    return g;
}

/* One application as the fake controller holds it. */
struct App {
    std::optional<std::string> name; /* absent: an empty slot of the list */
    bool bInfo = true;               /* the connection hands out an information record */
    RTS_UI64 ulValue = 1;
    std::array<std::optional<std::string>, 5> texts{"t0", "t1", "t2", "t3", "t4"};
    RTS_GUID code = MakeGuid(0x10);
    RTS_GUID data = MakeGuid(0x40);
    RTS_I32 state = 1;
};

/* An application-state entry as the receiver read it, deep-copied. */
struct SnapEntry {
    std::optional<std::string> name;
    bool bInfo = false;
    RTS_UI64 ulValue = 0;
    std::array<std::optional<std::string>, 5> texts{};
    Guid code{};
    Guid data{};
    RTS_UI32 state = 0;
    bool operator==(const SnapEntry &) const = default;
};

struct Snap {
    RTS_I64 count = 0;
    std::vector<SnapEntry> entries;
    bool operator==(const Snap &) const = default;
};

std::optional<std::string> Opt(const char *p) { return p != nullptr ? std::optional<std::string>(p) : std::nullopt; }

Snap ReadSnap(RTS_I64 count, const ApplicationStateEntry *p)
{
    Snap s;
    s.count = count;
    for (RTS_I64 i = 0; i < count && p != nullptr; i++) {
        SnapEntry e;
        e.name = Opt(p[i].pszName);
        e.state = p[i].ulState;
        if (p[i].pInfo != nullptr) {
            e.bInfo = true;
            e.ulValue = p[i].pInfo->ulValue;
            for (int t = 0; t < 5; t++)
                e.texts[t] = Opt(p[i].pInfo->pszTexts[t]);
            e.code = GuidOf(p[i].pInfo->codeGuid);
            e.data = GuidOf(p[i].pInfo->dataGuid);
        }
        s.entries.push_back(e);
    }
    return s;
}

/* The snapshot a check of these applications should give. */
Snap Expected(const std::vector<App> &apps)
{
    Snap s;
    s.count = static_cast<RTS_I64>(apps.size());
    for (const App &a : apps) {
        SnapEntry e;
        e.name = a.name;
        if (a.name) {
            e.state = static_cast<RTS_UI32>(a.state);
            if (a.bInfo) {
                e.bInfo = true;
                e.ulValue = a.ulValue;
                e.texts = a.texts;
                e.code = GuidOf(a.code);
                e.data = GuidOf(a.data);
            }
        }
        s.entries.push_back(e);
    }
    return s;
}

/* A connection with applications. Like a real one it owns the name list and the information
   record it hands out and replaces both at the next call, so a snapshot that kept them instead of
   copying reads freed memory (the sanitizer build shows it). Calls are stamped with the clock the
   test chooses. */
class AppConnection : public ScriptedConnection {
public:
    using ScriptedConnection::ScriptedConnection;
    ~AppConnection() override { FreeNames(); }

    long GetApplicationList(char ***pppszNames, RTS_UI64 *pulCount) override
    {
        Stamp("GetApplicationList");
        const int n = ++listEntered_;
        while (holdList_ && n >= holdFrom_)
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
        std::lock_guard<std::mutex> g(m_);
        if (long r = Failure("GetApplicationList"))
            return r;
        FreeNames();
        nNames_ = apps_.size();
        ppszNames_ = new char *[nNames_ + 1]();
        for (size_t i = 0; i < nNames_; i++)
            ppszNames_[i] = apps_[i].name ? TextDup(apps_[i].name->c_str()) : nullptr;
        *pppszNames = ppszNames_;
        *pulCount = nNames_;
        return 0;
    }
    long GetAppInfo(const char *pszName, PlcPrjInfo **ppPrjInfo, PlcAppInfo **ppAppInfo) override
    {
        Stamp("GetAppInfo");
        std::lock_guard<std::mutex> g(m_);
        if (ppPrjInfo != nullptr)
            projectAsked_ = true;
        if (long r = Failure("GetAppInfo"))
            return r;
        const App *a = Find(pszName);
        if (a == nullptr || ppAppInfo == nullptr)
            return -517;
        FreeApplicationInfo();
        if (a->bInfo) {
            m_pAppInfo = new PlcAppInfo{};
            m_pAppInfo->ulValue = a->ulValue;
            for (int t = 0; t < 5; t++)
                m_pAppInfo->pszTexts[t] = a->texts[t] ? TextDup(a->texts[t]->c_str()) : nullptr;
            m_pAppInfo->codeGuid = a->code;
            m_pAppInfo->dataGuid = a->data;
        }
        *ppAppInfo = m_pAppInfo;
        return 0;
    }
    long GetApplicationStatus(RTS_I32 *piStatus, const char *pszName) override
    {
        Stamp("GetApplicationStatus");
        std::lock_guard<std::mutex> g(m_);
        if (long r = Failure("GetApplicationStatus"))
            return r;
        const App *a = Find(pszName);
        if (a == nullptr || piStatus == nullptr)
            return -517;
        *piStatus = a->state;
        return 0;
    }
    long CheckConnection() override
    {
        Stamp("CheckConnection");
        return ScriptedConnection::CheckConnection();
    }

    void SetApps(std::vector<App> apps)
    {
        std::lock_guard<std::mutex> g(m_);
        apps_ = std::move(apps);
    }
    /* The next call of the operation answers this result. */
    void FailOnce(const std::string &op, long r)
    {
        std::lock_guard<std::mutex> g(m_);
        failures_[op] = r;
    }
    std::vector<RTS_UI64> StampsOf(const std::string &op)
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<RTS_UI64> out;
        for (const auto &[o, t] : stamps_)
            if (o == op)
                out.push_back(t);
        return out;
    }
    bool ProjectAsked()
    {
        std::lock_guard<std::mutex> g(m_);
        return projectAsked_;
    }

    std::atomic<RTS_UI64> *pClock = nullptr; /* null: the runtime's ms clock */
    std::atomic<bool> holdList_{false}; /* calls from number holdFrom_ on wait while it is set */
    std::atomic<int> holdFrom_{1};
    std::atomic<int> listEntered_{0};

private:
    void Stamp(const std::string &op)
    {
        const RTS_UI64 t = pClock != nullptr ? pClock->load() : SysTimeGetMs();
        std::lock_guard<std::mutex> g(m_);
        stamps_.push_back({op, t});
    }
    long Failure(const std::string &op)
    {
        auto it = failures_.find(op);
        if (it == failures_.end())
            return 0;
        long r = it->second;
        failures_.erase(it);
        return r;
    }
    const App *Find(const char *pszName) const
    {
        for (const App &a : apps_)
            if (pszName != nullptr && a.name && *a.name == pszName)
                return &a;
        return nullptr;
    }
    void FreeNames()
    {
        if (ppszNames_ == nullptr)
            return;
        for (size_t i = 0; i < nNames_; i++)
            TextFree(ppszNames_[i]);
        delete[] ppszNames_;
        ppszNames_ = nullptr;
    }

    std::mutex m_;
    std::vector<App> apps_;
    std::map<std::string, long> failures_;
    std::vector<std::pair<std::string, RTS_UI64>> stamps_;
    char **ppszNames_ = nullptr;
    size_t nNames_ = 0;
    bool projectAsked_ = false;
};

/* A handler whose keep-alive task waits on a virtual clock: free-running up to an end time, or
   one tick per Step(). Real mode keeps the handler's own wait. */
class WatchHandler : public CEasyKelvorinth {
public:
    enum class Mode { Real, Virtual, Step };

    WatchHandler(PlcConfig *c, PlcDeviceDesc *d, RTS_HANDLE hLog, Mode m) : CEasyKelvorinth(c, d, hLog), mode(m) {}
    ~WatchHandler() override { StopBeforeDestruction(); }

    RTS_INTPTR WaitWithAbort(TASK_BODY_PARAM *pTask, volatile RTS_UI64 *pulInterval, RTS_UI32 ulStart,
                             RTS_UI64 ulSlice) override
    {
        if (mode == Mode::Real)
            return CEasyKelvorinth::WaitWithAbort(pTask, pulInterval, ulStart, ulSlice);
        if (mode == Mode::Virtual) {
            if (now < virtualEnd) {
                now += *pulInterval;
                return 1;
            }
            while (!pTask->bExit)
                SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
            return 1;
        }
        std::unique_lock<std::mutex> g(stepLock_);
        done_++;
        stepCv_.notify_all();
        while (released_ < done_ && !pTask->bExit)
            stepCv_.wait_for(g, std::chrono::milliseconds(5));
        now += *pulInterval;
        return 1;
    }

    /* Waits until the keep-alive task has done the work of n ticks. */
    bool WaitTicks(RTS_UI64 n)
    {
        std::unique_lock<std::mutex> g(stepLock_);
        return stepCv_.wait_for(g, std::chrono::seconds(20), [&] { return done_ >= n; });
    }
    /* Lets the keep-alive task run one more tick and waits until its work is done. */
    bool Step()
    {
        RTS_UI64 target;
        {
            std::lock_guard<std::mutex> g(stepLock_);
            released_++;
            target = released_ + 1;
        }
        stepCv_.notify_all();
        return WaitTicks(target);
    }

    const Mode mode;
    std::atomic<RTS_UI64> now{0};
    RTS_UI64 virtualEnd = 0;

private:
    std::mutex stepLock_;
    std::condition_variable stepCv_;
    RTS_UI64 done_ = 0;
    RTS_UI64 released_ = 0;
};

/* Records every reason-5 notification with deep copies of both snapshots. */
class WatchRecorder : public CKelvorinthCallback {
public:
    struct Report {
        CKelvorinth *pHandler;
        RTS_UINTPTR ulData;
        Snap previous;
        Snap current;
    };

    WatchRecorder() : CKelvorinthCallback(nullptr, 0) {}
    RTS_INTPTR Notify(CKelvorinth *pHandler, RTS_UI64 ulReason, RTS_UINTPTR ulData) override
    {
        if (ulReason != KELV_NOTIFY_PERIODIC)
            return 0;
        const auto *w = reinterpret_cast<const ApplicationStateWatch *>(ulData);
        Report r{pHandler, ulData, ReadSnap(w->lPreviousCount, w->pPrevious), ReadSnap(w->lCurrentCount, w->pCurrent)};
        if (onNotify)
            onNotify(pHandler);
        std::lock_guard<std::mutex> g(lock_);
        reports_.push_back(std::move(r));
        return 0;
    }
    std::vector<Report> Reports()
    {
        std::lock_guard<std::mutex> g(lock_);
        return reports_;
    }
    size_t Count() { return Reports().size(); }

    std::function<void(CKelvorinth *)> onNotify;

private:
    std::mutex lock_;
    std::vector<Report> reports_;
};

struct AppFactory {
    static std::atomic<AppConnection *> &Last()
    {
        static std::atomic<AppConnection *> p{nullptr};
        return p;
    }
    static std::vector<App> &NextApps()
    {
        static std::vector<App> v;
        return v;
    }
    static CPLCComBase *Make(CKelvorinth *h, RTS_UI32)
    {
        auto *p = new AppConnection(h->m_pPlcConfig, h->m_pDeviceDesc, h->GetLogHandle(), FakeFactory::NextScript(), nullptr);
        p->SetApps(NextApps());
        if (auto *w = dynamic_cast<WatchHandler *>(h); w != nullptr && w->mode != WatchHandler::Mode::Real)
            p->pClock = &w->now;
        Last() = p;
        return p;
    }
};

class PeriodicWatchTest : public ConnectTest {
protected:
    void SetUp() override
    {
        ConnectTest::SetUp();
        AppFactory::Last() = nullptr;
        AppFactory::NextApps().clear();
        KelvorinthSetConnectionFactoryForTests(AppFactory::Make);
    }
    std::unique_ptr<WatchHandler> MakeWatch(WatchHandler::Mode mode)
    {
        Records r("P1");
        r.cfg.it = IT_YOVA3;
        r.cfg.bActive = 1;
        r.cfg.bLogToFile = 1;
        r.cfg.ulLogFilter = LOG_INFO | LOG_WARNING | LOG_ERROR | LOG_EXCEPTION;
        r.cfg.ulReconnectTime = 1000;
        r.cfg.ulNumTries = 1;
        r.cfg.ulTimeout = 1000;
        return std::make_unique<WatchHandler>(&r.cfg, &r.dev, hLog_, mode);
    }
    /* A handler on the stepping clock, watched with a 200 ms interval, connected: the first check
       is done. */
    std::unique_ptr<WatchHandler> Stepping(const std::vector<App> &apps, WatchRecorder &rec)
    {
        AppFactory::NextApps() = apps;
        auto h = MakeWatch(WatchHandler::Mode::Step);
        EXPECT_EQ(h->SetPeriodicCallback(200, &rec), RESULT_OK);
        EXPECT_EQ(h->Connect(kSync, nullptr, 0), RESULT_OK);
        EXPECT_TRUE(h->WaitTicks(1));
        return h;
    }
};

std::vector<App> TwoApps()
{
    App a;
    a.name = "App1";
    App b;
    b.name = "App2";
    b.state = 2;
    b.texts = {"b0", std::nullopt, "b2", "b3", "b4"};
    b.code = MakeGuid(0x70);
    b.data = MakeGuid(0x90);
    b.ulValue = 7;
    return {a, b};
}

TEST_F(PeriodicWatchTest, TickAndDividersFollowTheInterval)
{
    struct Row {
        RTS_UI64 ulInterval, ulTick;
        RTS_UI32 ulKeepAliveDivider, ulPeriodicDivider;
        RTS_UI64 ulCheckEvery, ulKeepAliveEvery; /* 0: not run */
    };
    const Row rows[] = {
        {100, 200, 35, 0, 200, 7200},
        {1000, 1000, 7, 0, 1000, 8000},
        {4999, 4999, 1, 0, 4999, 9998},
        {5000, 5000, 0, 0, 5000, 5000},
        {10000, 10000, 0, 0, 10000, 10000},
        {10001, 7000, 0, 1, 14000, 7000},
        /* Longer than the tick counter can count: held at its end instead of wrapping to a
           short interval. */
        {7000ull << 33, 7000, 0, 0xFFFFFFFEu, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.ulInterval);
        WatchRecorder rec;
        auto h = MakeWatch(WatchHandler::Mode::Virtual);
        EXPECT_EQ(h->SetPeriodicCallback(row.ulInterval, &rec), RESULT_OK);
        EXPECT_EQ(h->m_Watch.Tick(), row.ulTick);
        EXPECT_EQ(h->m_Watch.KeepAliveDivider(), row.ulKeepAliveDivider);
        EXPECT_EQ(h->m_Watch.PeriodicDivider(), row.ulPeriodicDivider);
        if (row.ulCheckEvery == 0)
            continue;
        h->virtualEnd = 3 * std::max(row.ulCheckEvery, row.ulKeepAliveEvery);
        ASSERT_EQ(h->Connect(kSync, nullptr, 0), RESULT_OK);
        ASSERT_TRUE(WaitFor([&] { return h->now >= h->virtualEnd; }));
        /* The task now idles at the end of virtual time; the connection lives until Disconnect. */
        AppConnection *c = AppFactory::Last();
        for (auto [op, every] : {std::pair<const char *, RTS_UI64>{"GetApplicationList", row.ulCheckEvery},
                                 {"CheckConnection", row.ulKeepAliveEvery}}) {
            std::vector<RTS_UI64> t = c->StampsOf(op);
            ASSERT_GE(t.size(), 3u) << op;
            EXPECT_EQ(t[0], 0u) << op; /* both act on the first tick */
            for (size_t i = 1; i < t.size(); i++)
                EXPECT_EQ(t[i] - t[i - 1], every) << op << " #" << i;
        }
        EXPECT_EQ(h->Disconnect(), RESULT_OK);
    }
}

TEST_F(PeriodicWatchTest, OneSecondWatchInRealTime)
{
    WatchRecorder rec;
    auto h = MakeWatch(WatchHandler::Mode::Real);
    EXPECT_EQ(h->SetPeriodicCallback(1000, &rec), RESULT_OK);
    ASSERT_EQ(h->Connect(kSync, nullptr, 0), RESULT_OK);
    AppConnection *c = AppFactory::Last();
    ASSERT_TRUE(WaitFor([&] { return c->StampsOf("CheckConnection").size() >= 2; }, 30000));
    /* Read before Disconnect, which deletes the connection. */
    const std::vector<RTS_UI64> ka = c->StampsOf("CheckConnection");
    const std::vector<RTS_UI64> checks = c->StampsOf("GetApplicationList");
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
    const RTS_UI32 kaGap = static_cast<RTS_UI32>(ka[1] - ka[0]);
    EXPECT_GE(kaGap, 7700u);
    EXPECT_LE(kaGap, 8300u);
    /* Eight checks per keep-alive: the one of the same tick comes before it. */
    EXPECT_EQ(std::count_if(checks.begin(), checks.end(), [&](RTS_UI64 t) { return t > ka[0] && t <= ka[1]; }), 8);
    std::vector<RTS_UI32> gaps;
    for (size_t i = 1; i < checks.size(); i++)
        gaps.push_back(static_cast<RTS_UI32>(checks[i] - checks[i - 1]));
    ASSERT_GE(gaps.size(), 8u);
    /* Each wait ends from the tick's start, so a late wake-up delays one tick only; the median
       shows the rhythm on a loaded machine too. */
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 850u);
    std::vector<RTS_UI32> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GE(sorted[sorted.size() / 2], 850u);
    EXPECT_LE(sorted[sorted.size() / 2], 1150u);
    /* No applications: the first check reports (no previous snapshot yet), the others do not. */
    std::vector<WatchRecorder::Report> r = rec.Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].previous.count, -1);
    EXPECT_EQ(r[0].current.count, 0);
}

TEST_F(PeriodicWatchTest, EveryKindOfChangeIsReportedOnceWithBothSnapshots)
{
    std::vector<App> apps = TwoApps();
    WatchRecorder rec;
    auto h = Stepping(apps, rec);
    AppConnection *c = AppFactory::Last();
    std::vector<WatchRecorder::Report> r = rec.Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pHandler, h.get());
    EXPECT_EQ(r[0].ulData, reinterpret_cast<RTS_UINTPTR>(&h->m_AppStates));
    EXPECT_EQ(r[0].previous.count, -1);
    EXPECT_EQ(r[0].current, Expected(apps));
    EXPECT_FALSE(c->ProjectAsked());
    ASSERT_TRUE(h->Step());
    EXPECT_EQ(rec.Count(), 1u); /* unchanged */

    struct Change {
        const char *what;
        std::function<void(std::vector<App> &)> apply;
    };
    const Change changes[] = {
        {"state", [](auto &a) { a[0].state = 3; }},
        {"code GUID", [](auto &a) { a[1].code.Data4[7] ^= 1; }},
        {"data GUID", [](auto &a) { a[0].data.Data1 ^= 0x100; }},
        {"text 0", [](auto &a) { a[0].texts[0] = "changed"; }},
        {"text 1 appears", [](auto &a) { a[1].texts[1] = "new"; }},
        {"text 2", [](auto &a) { a[0].texts[2] = "T2"; }},
        {"text 3 goes", [](auto &a) { a[1].texts[3] = std::nullopt; }},
        {"text 4", [](auto &a) { a[0].texts[4] = "t4 "; }},
        {"first member", [](auto &a) { a[1].ulValue = 8; }},
        {"information goes", [](auto &a) { a[0].bInfo = false; }},
        {"information comes back", [](auto &a) { a[0].bInfo = true; }},
        {"name", [](auto &a) { a[1].name = "App2b"; }},
        {"added", [](auto &a) {
             App n;
             n.name = "App3";
             a.push_back(n);
         }},
        {"removed", [](auto &a) { a.erase(a.begin()); }},
        {"all removed", [](auto &a) { a.clear(); }},
    };
    for (const Change &ch : changes) {
        SCOPED_TRACE(ch.what);
        const Snap before = Expected(apps);
        ch.apply(apps);
        c->SetApps(apps);
        const size_t n = rec.Count();
        ASSERT_TRUE(h->Step());
        r = rec.Reports();
        ASSERT_EQ(r.size(), n + 1);
        EXPECT_EQ(r.back().previous, before);
        EXPECT_EQ(r.back().current, Expected(apps));
        ASSERT_TRUE(h->Step());
        EXPECT_EQ(rec.Count(), n + 1);
    }
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

TEST_F(PeriodicWatchTest, AFailedServiceSkipsTheReportUntilTheNextCheck)
{
    for (const char *op : {"GetApplicationList", "GetAppInfo", "GetApplicationStatus"}) {
        SCOPED_TRACE(op);
        std::vector<App> apps = TwoApps();
        WatchRecorder rec;
        auto h = Stepping(apps, rec);
        AppConnection *c = AppFactory::Last();
        const Snap before = Expected(apps);
        apps[1].state = 4;
        c->SetApps(apps);
        c->FailOnce(op, -2); /* not offered: refused without breaking the connection */
        ASSERT_TRUE(h->Step());
        EXPECT_EQ(rec.Count(), 1u);
        EXPECT_EQ(h->GetState(), STATE_RUNNING);
        ASSERT_TRUE(h->Step());
        std::vector<WatchRecorder::Report> r = rec.Reports();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].previous, before);
        EXPECT_EQ(r[1].current, Expected(apps));
        EXPECT_EQ(h->Disconnect(), RESULT_OK);
    }
}

TEST_F(PeriodicWatchTest, AnEmptySlotOfTheListStaysAnEmptyEntry)
{
    std::vector<App> apps = TwoApps();
    apps.insert(apps.begin() + 1, App{}); /* no name */
    apps[1].name = std::nullopt;
    WatchRecorder rec;
    auto h = Stepping(apps, rec);
    std::vector<WatchRecorder::Report> r = rec.Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].current, Expected(apps));
    EXPECT_FALSE(r[0].current.entries[1].name.has_value());
    EXPECT_FALSE(r[0].current.entries[1].bInfo);
    /* Changes of the named applications are still seen. */
    const Snap before = Expected(apps);
    apps[2].state = 9;
    AppFactory::Last().load()->SetApps(apps);
    ASSERT_TRUE(h->Step());
    r = rec.Reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].previous, before);
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

TEST_F(PeriodicWatchTest, ClearingRestoresTheKeepAliveTickAndForgetsTheSnapshots)
{
    struct Row {
        bool bApps;
        size_t reportsAfterNewRegistration; /* the first check of the new registration */
    };
    /* A previous snapshot with entries is dropped (count -1): the next registration reports at
       once. An empty one keeps its count 0: nothing to report while there are still none. */
    for (const Row row : {Row{true, 1}, Row{false, 0}}) {
        SCOPED_TRACE(row.bApps);
        WatchRecorder rec;
        auto h = Stepping(row.bApps ? TwoApps() : std::vector<App>{}, rec);
        AppConnection *c = AppFactory::Last();
        ASSERT_EQ(rec.Count(), 1u);
        ASSERT_TRUE(h->Step());
        EXPECT_EQ(h->ClearPeriodicCallback(), RESULT_OK);
        EXPECT_EQ(h->m_Watch.Callback(), nullptr);
        EXPECT_EQ(h->m_Watch.Tick(), 7000u);
        EXPECT_EQ(h->m_Watch.KeepAliveDivider(), 0u);
        EXPECT_EQ(h->m_AppStates.lPreviousCount, row.bApps ? -1 : 0);
        EXPECT_EQ(h->m_AppStates.pPrevious, nullptr);
        EXPECT_EQ(h->m_AppStates.lCurrentCount, 0);
        EXPECT_EQ(h->m_AppStates.pCurrent, nullptr);

        /* Keep-alives every 7000 ms again, no checks. */
        const RTS_UI64 cleared = h->now;
        const size_t checks = c->StampsOf("GetApplicationList").size();
        for (int i = 0; i < 4; i++)
            ASSERT_TRUE(h->Step());
        EXPECT_EQ(c->StampsOf("GetApplicationList").size(), checks);
        std::vector<RTS_UI64> ka;
        for (RTS_UI64 t : c->StampsOf("CheckConnection"))
            if (t > cleared)
                ka.push_back(t);
        ASSERT_GE(ka.size(), 3u);
        for (size_t i = 1; i < ka.size(); i++)
            EXPECT_EQ(ka[i] - ka[i - 1], 7000u);

        EXPECT_EQ(h->SetPeriodicCallback(200, &rec), RESULT_OK);
        ASSERT_TRUE(h->Step());
        ASSERT_TRUE(h->Step());
        EXPECT_EQ(rec.Count(), 1 + row.reportsAfterNewRegistration);
        EXPECT_EQ(h->Disconnect(), RESULT_OK);
    }
}

TEST_F(PeriodicWatchTest, TheReceiverRunsUnderTheOnlineAccess)
{
    WatchRecorder rec;
    RTS_INTPTR rSameThread = -100, rOtherThread = -100;
    rec.onNotify = [&](CKelvorinth *p) {
        rSameThread = p->EnterOnlineAccess(100);
        if (rSameThread == RESULT_OK)
            p->LeaveOnlineAccess();
        std::thread t([&] {
            rOtherThread = p->EnterOnlineAccess(100);
            if (rOtherThread == RESULT_OK)
                p->LeaveOnlineAccess();
        });
        t.join();
    };
    auto h = Stepping(TwoApps(), rec);
    EXPECT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rSameThread, RESULT_OK);     /* the lock is recursive */
    EXPECT_EQ(rOtherThread, RESULT_TIMEOUT); /* others wait for the receiver */
    EXPECT_EQ(h->Disconnect(), RESULT_OK);
}

TEST_F(PeriodicWatchTest, ACheckCutShortByDisconnectReportsNothing)
{
    /* The first check fails (nothing to compare yet, so the next one would report); the second
       hangs in the connection until the handler is being disconnected. With no applications the
       list is its last call, so only the task's own exit stops the report. Connect itself is not
       held up: it may need the online access after the task has started. */
    KelvorinthSetConnectionFactoryForTests([](CKelvorinth *p, RTS_UI32 it) {
        auto *c = static_cast<AppConnection *>(AppFactory::Make(p, it));
        c->FailOnce("GetApplicationList", -2);
        c->holdFrom_ = 2;
        c->holdList_ = true;
        return static_cast<CPLCComBase *>(c);
    });
    WatchRecorder rec;
    auto h = MakeWatch(WatchHandler::Mode::Real);
    EXPECT_EQ(h->SetPeriodicCallback(200, &rec), RESULT_OK);
    ASSERT_EQ(h->Connect(kSync, nullptr, 0), RESULT_OK);
    AppConnection *c = AppFactory::Last();
    EXPECT_TRUE(WaitFor([&] { return c->listEntered_ >= 2; }));
    std::thread d([&] { EXPECT_EQ(h->Disconnect(), RESULT_OK); });
    EXPECT_TRUE(WaitFor([&] { return h->GetState() == STATE_DISCONNECT; }));
    c->holdList_ = false; /* also when a wait above failed: the handler must be able to end */
    d.join();
    EXPECT_EQ(rec.Count(), 0u);
}

/* What the C function was given. */
struct PeriodicCalls {
    std::atomic<int> n{0};
    std::atomic<RTS_HANDLE> h{nullptr};
    std::atomic<RTS_UINTPTR> data{0};
    std::atomic<void *> user{nullptr};
};
PeriodicCalls g_calls;
void OnPeriodic(RTS_HANDLE h, RTS_UINTPTR data, void *user)
{
    g_calls.h = h;
    g_calls.data = data;
    g_calls.user = user;
    g_calls.n++;
}

TEST_F(PeriodicWatchTest, CFunctionsRegisterOnTheAdapter)
{
    EXPECT_EQ(KelvorinthSetPeriodicCallback(nullptr, 1000, OnPeriodic, nullptr), 1);
    EXPECT_EQ(KelvorinthClearPeriodicCallback(nullptr), 1);

    Records r("P1");
    r.cfg.it = IT_YOVA3;
    r.cfg.bActive = 1;
    r.cfg.ulReconnectTime = 1000;
    AppFactory::NextApps() = TwoApps();
    RTS_HANDLE h = KelvorinthCreateFromConfig(&r.cfg, &r.dev, nullptr);
    ASSERT_NE(h, nullptr);
    auto *p = static_cast<CEasyKelvorinth *>(h);
    auto *adapter = static_cast<CKELVORINTHWrapperCallback *>(p->m_pWrapperCallback);
    int user = 0;
    g_calls.n = 0;
    EXPECT_EQ(KelvorinthSetPeriodicCallback(h, 300, OnPeriodic, &user), 0);
    EXPECT_EQ(p->m_Watch.Callback(), adapter);
    EXPECT_EQ(p->m_Watch.Tick(), 300u);
    /* Without a function: refused, nothing changed. */
    EXPECT_EQ(KelvorinthSetPeriodicCallback(h, 5000, nullptr, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(adapter->m_pfPeriodic, OnPeriodic);
    EXPECT_EQ(adapter->m_pPeriodicUserData, &user);
    EXPECT_EQ(p->m_Watch.Tick(), 300u);

    EXPECT_EQ(KelvorinthConnect(h, kSync, nullptr, 0), RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return g_calls.n >= 1; }));
    EXPECT_EQ(g_calls.h.load(), h);
    EXPECT_EQ(g_calls.data.load(), reinterpret_cast<RTS_UINTPTR>(&p->m_AppStates));
    EXPECT_EQ(g_calls.user.load(), &user);

    EXPECT_EQ(KelvorinthClearPeriodicCallback(h), 0);
    EXPECT_EQ(adapter->m_pfPeriodic, nullptr);
    EXPECT_EQ(adapter->m_pPeriodicUserData, nullptr);
    EXPECT_EQ(p->m_Watch.Callback(), nullptr);
    EXPECT_EQ(p->m_Watch.Tick(), 7000u);
    EXPECT_EQ(KelvorinthDelete(h), 0);
}

} // namespace
