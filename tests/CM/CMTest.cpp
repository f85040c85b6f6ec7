// Tests of the component manager, driven over small tables of fake components.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "CM.h"
#include "CmpEventMgr.h"
#include "ComponentFrame.h"
#include "FakeComponents.h"
#include "../support/BackToStart.h"

using namespace cmtest;

namespace {

// Indexes of the fakes. The order must match the fakes array in SetUp, which is sized by kCount
// and read by these values.
enum FakeIndex { kMemPool, kLog, kSettings, kSysFile, kSysFake, kAlpha, kBeta, kCount };

// Gives each test a table of seven fakes and a private directory for its configuration. A test
// sets up its fakes first, then calls Start, and may call Stop to look at the shutdown; otherwise
// TearDown ends the manager.
class CMTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reset();
        const struct {
            const char *name;
            CMPID id;
        } fakes[kCount] = {{"CmpMemPool", 0x1E}, {"CmpLog", 0x13},   {"CmpSettings", 0x1A}, {"SysFile", 0x104},
                           {"SysFake", 0x150},   {"CmpAlpha", 0x500}, {"CmpBeta", 0x501}};
        for (int i = 0; i < kCount; ++i) {
            Fake(i).name = fakes[i].name;
            Fake(i).cmpId = fakes[i].id;
        }
        /* Deliberately not in start-up order: the manager sorts core, system, then the rest. */
        const int order[] = {kAlpha, kMemPool, kLog, kSysFake, kBeta, kSettings, kSysFile};
        // The rows keep the name pointers, which stay valid after SetUp because they point to
        // string literals, not into the local array.
        for (int i : order)
            table_.push_back({fakes[i].name, FakeEntry(i), 0});
        // The end mark of the table; CMInit3 gets no row count.
        table_.push_back({nullptr, nullptr, 0});
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("cmtest-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        config_ = (dir_ / "Gateway.cfg").string();
        startPoint_.Take();
    }

    void TearDown() override
    {
        // Also reached after a failed ASSERT, so a manager left running is still ended. Stop
        // clears the flag, which keeps CMExit from running twice.
        if (started_)
            CMExit();
        startPoint_.ExpectManagerEmpty();
        std::filesystem::remove_all(dir_);
    }

    void WriteConfig(const std::string &text)
    {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before a following Start reads it. An earlier configuration is overwritten.
        std::ofstream(config_) << text;
    }

    RTS_RESULT Start(RTS_UI32 flags = CM_INIT_DEFAULT_CONFIG)
    {
        // Set before the call, because a start-up that answers an error, as in
        // FailingFirstImportOfACoreComponentIsAnswered, still has to be ended by CMExit.
        started_ = true;
        return CMInit3(config_.c_str(), table_.data(), flags);
    }

    void Stop()
    {
        CMExit();
        // Lets a test start the manager again, as the loop over configurations in the extra cycle
        // test does.
        started_ = false;
    }

    // A member and not a local, so the rows passed as a raw pointer last until TearDown has ended
    // the manager.
    std::vector<STATIC_COMPONENT_ROW> table_;
    std::filesystem::path dir_;
    std::string config_;
    bool started_ = false;
    support::StartPoint startPoint_;
};

// Walks the manager's list by its first and next calls, so the names come out in list order, with
// the manager itself included.
std::vector<std::string> ListNames()
{
    std::vector<std::string> names;
    RTS_RESULT r = ERR_OK;
    for (COMPONENT_RECORD *p = CMGetFirstComponent(&r); p != nullptr; p = CMGetNextComponent(p, &r))
        names.push_back(p->pszName);
    return names;
}

// The twelve start-up hooks and then the eight shutdown hooks that a component sees once each in a
// full run. The shutdown undoes the start-up stages in reverse.
const std::vector<RTS_UI32> kLifecycle = {
    CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT, CH_POST_INIT, CH_PRE_INIT2, CH_INIT2, CH_PRE_INIT3, CH_INIT3,
    CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED, CH_EXIT_COMM, CH_EXIT_TASKS,
    CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT, CH_EXIT_SYSTEM2, CH_EXIT_SYSTEM};

// Leaves out the hooks numbered from CH_ON_IMPORT to CH_SETTINGS_CHANGED and CH_SAFEMODE. What
// remains can be compared with kLifecycle as a whole, even after a run that went into safe mode.
std::vector<RTS_UI32> LifecycleOf(const std::string &name)
{
    std::vector<RTS_UI32> hooks;
    for (RTS_UI32 h : HooksOf(name))
        if ((h < CH_ON_IMPORT || h > CH_SETTINGS_CHANGED) && h != CH_SAFEMODE)
            hooks.push_back(h);
    return hooks;
}

// Polls up to 200 times at 10 ms, about two seconds, and then asks once more for the answer. The
// condition is evaluated repeatedly, so it must not change what it checks.
bool WaitFor(const std::function<bool()> &condition)
{
    for (int i = 0; i < 200 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

} // namespace

/* Start-up and shutdown run every hook in order, inline and through the manager's tasks. */
class CMLifecycleTest : public CMTest, public ::testing::WithParamInterface<RTS_UI32> {};

TEST_P(CMLifecycleTest, RunsHooksInOrderAndUnloadsInOrder)
{
    ASSERT_EQ(ERR_OK, Start(GetParam()));
    EXPECT_EQ(0u, CMGetExit());
    // CM heads the list although the table has no row for it. SysFile comes before SysFake
    // although its row is later, so the list does not simply follow the table.
    EXPECT_EQ((std::vector<std::string>{"CM", "CmpMemPool", "CmpLog", "CmpSettings", "SysFile", "SysFake", "CmpAlpha",
                                        "CmpBeta"}),
              ListNames());
    RTS_RESULT r = ERR_OK;
    auto *pAlpha = static_cast<COMPONENT_RECORD *>(CMGetComponentByName("CmpAlpha", &r));
    auto *pMemPool = static_cast<COMPONENT_RECORD *>(CMGetComponentByName("CmpMemPool", &r));
    auto *pSysFake = static_cast<COMPONENT_RECORD *>(CMGetComponentByName("SysFake", &r));
    ASSERT_NE(RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(pAlpha));
    // The core and system fakes checked here carry the bit 0x4 in addition to Alpha's 0x101, which
    // gives 0x105.
    EXPECT_EQ(0x101, pAlpha->usFlags);
    EXPECT_EQ(0x105, pMemPool->usFlags);
    EXPECT_EQ(0x105, pSysFake->usFlags);
    EXPECT_EQ(CM_STATE_RUNNING, pAlpha->usState);
    EXPECT_EQ(RTS_MAKE_VERSION(1, 2, 3, 4), pAlpha->ulVersion);
    // Only the cycle task runs cycles by itself. Waiting for a second call shows that the task
    // repeats and did not just run once.
    if (GetParam() & CM_INIT_COMMCYCLE_IN_TASK) {
        EXPECT_TRUE(WaitFor([] { return CountOf("CmpAlpha", CH_COMM_CYCLE) >= 2; }));
    }
    Stop();

    // Read after Stop, when the whole shutdown is in the log.
    EXPECT_EQ(kLifecycle, LifecycleOf("CmpAlpha"));
    // Alpha is already unloaded when this hook is dispatched, while the logger is still there to
    // get it.
    EXPECT_EQ(0, CountOf("CmpAlpha", CH_EXIT_GARBAGEMEMORY));
    EXPECT_EQ(1, CountOf("CmpLog", CH_EXIT_GARBAGEMEMORY));

    /* The logger fake stays to the end and sees every unload (CH_ON_IMPORT_RELEASE names it). */
    std::vector<std::string> seen;
    for (const HookCall &c : Calls()) {
        if (c.component != "CmpLog")
            continue;
        // The hook carries the name of the component as an integer parameter, so it is cast back
        // to a string.
        if (c.hook == CH_ON_IMPORT_RELEASE)
            seen.push_back(reinterpret_cast<const char *>(c.param1));
        if (c.hook == CH_EXIT_GARBAGEMEMORY)
            seen.push_back("garbage");
    }
    // The garbage hook falls between SysFake and CM: most components are gone by then, and the
    // manager, the memory pool and the logger follow. The logger also sees its own release.
    EXPECT_EQ((std::vector<std::string>{"CmpAlpha", "CmpBeta", "CmpSettings", "SysFile", "SysFake", "garbage", "CM",
                                        "CmpMemPool", "CmpLog"}),
              seen);
}

INSTANTIATE_TEST_SUITE_P(Inline, CMLifecycleTest, ::testing::Values(CM_INIT_DEFAULT_CONFIG));
// The three task flags are the ones PlcStart passes, so this run takes the same paths as the
// gateway process.
INSTANTIATE_TEST_SUITE_P(InTasks, CMLifecycleTest,
                         ::testing::Values(CM_INIT_DEFAULT_CONFIG | CM_INIT_HOOKS_IN_TASK | CM_INIT_COMMCYCLE_IN_TASK |
                                           CM_EXIT_HOOKS_IN_TASK));

TEST_F(CMTest, FailedInit2SwitchesToSafeModeAndRequestsShutdown)
{
    // Beta fails this one hook and answers 0 to the others, so the safe mode can only stem from
    // CH_INIT2.
    Fake(kBeta).answer = [](RTS_UI32 hook, RTS_UINTPTR) { return hook == CH_INIT2 ? ERR_NOTINITIALIZED : ERR_OK; };
    Start();
    // Safe mode sets the exit flag, the one the main thread polls; the shutdown itself is still
    // left to the caller.
    EXPECT_EQ(1u, CMGetExit());
    EXPECT_EQ(1, CountOf("CmpBeta", CH_INIT2));
    /* CH_SAFEMODE reached every component, naming the hook during which it began. */
    bool bSafeModeSeen = false;
    for (const HookCall &c : Calls()) {
        // A later CH_SAFEMODE call would overwrite the result, so the last one must name CH_INIT2
        // too.
        if (c.component == "CmpAlpha" && c.hook == CH_SAFEMODE)
            bSafeModeSeen = c.param1 == CH_INIT2;
    }
    EXPECT_TRUE(bSafeModeSeen);
    // Safe mode is entered once; a second request is answered as already done, whichever component
    // makes it.
    EXPECT_EQ(ERR_ALREADY_DONE, CMSetSafeMode(0x500, ERR_FAILED));
    Stop();
    // Beta's failure did not cut the sequence short: Alpha still got the complete start-up and
    // shutdown.
    EXPECT_EQ(kLifecycle, LifecycleOf("CmpAlpha"));
}

TEST_F(CMTest, HookAnswersOutsideInitialisationCauseNoSafeMode)
{
    // CH_INIT_FINISHED comes after the initialisation stages, so even a nonzero answer such as 7
    // leaves the exit flag clear.
    Fake(kBeta).answer = [](RTS_UI32 hook, RTS_UINTPTR) { return hook == CH_INIT_FINISHED ? 7u : ERR_OK; };
    Start();
    EXPECT_EQ(0u, CMGetExit());
}

TEST_F(CMTest, FailingImportDisablesComponentAndEndsInSafeMode)
{
    // The result stays set, so every import pass fails, the last one included. That is the
    // difference from the logger's case in the next test.
    Fake(kAlpha).importResult = ERR_FAILED;
    Start();
    EXPECT_EQ(1u, CMGetExit());
    RTS_RESULT r = ERR_OK;
    auto *pAlpha = static_cast<COMPONENT_RECORD *>(CMGetComponentByName("CmpAlpha", &r));
    // A disabled component stays in the list and can be found by name, but it is left out of the
    // CH_INIT2 dispatch.
    EXPECT_EQ(CM_STATE_DISABLED, pAlpha->usState);
    EXPECT_EQ(0, CountOf("CmpAlpha", CH_INIT2));
}

TEST_F(CMTest, FailingFirstImportOfACoreComponentIsAnswered)
{
    /* The logger's imports fail in the early passes only; the last pass succeeds, so there is no safe
       mode, but the logger stays disabled and the start-up must say so. */
    Fake(kLog).importResult = ERR_FAILED;
    // Alpha's CH_INIT_SYSTEM serves as the moment of change: imports before it fail, and those
    // after it succeed.
    Fake(kAlpha).answer = [](RTS_UI32 hook, RTS_UINTPTR) {
        if (hook == CH_INIT_SYSTEM)
            Fake(kLog).importResult = ERR_OK;
        return ERR_OK;
    };
    // The two answers differ on purpose: the result of the start-up reports the failure, while the
    // exit flag stays clear because no safe mode began.
    EXPECT_EQ(ERR_FAILED, Start());
    EXPECT_EQ(0u, CMGetExit());
    RTS_RESULT r = ERR_OK;
    auto *pLog = static_cast<COMPONENT_RECORD *>(CMGetComponentByName("CmpLog", &r));
    EXPECT_EQ(CM_STATE_DISABLED, pLog->usState);
}

TEST_F(CMTest, FailingEntryLeavesComponentDisabled)
{
    Fake(kBeta).entryResult = ERR_FAILED;
    Start();
    RTS_RESULT r = ERR_OK;
    auto *pBeta = static_cast<COMPONENT_RECORD *>(CMGetComponentByName("CmpBeta", &r));
    EXPECT_EQ(CM_STATE_DISABLED, pBeta->usState);
    // A failing entry function keeps all hooks from the component, so its log is empty, yet its
    // record is still found.
    EXPECT_TRUE(HooksOf("CmpBeta").empty());
}

TEST_F(CMTest, ExitHookAnsweringPendingIsCalledAgain)
{
    static int s_pending;
    // Set at each run because a static keeps its value when the test is repeated in one process.
    s_pending = 3;
    Fake(kAlpha).answer = [](RTS_UI32 hook, RTS_UINTPTR) {
        // The counter only goes down in CH_EXIT, since && stops at any other hook. The values 3, 2
        // and 1 answer pending and 0 answers OK, which makes four calls.
        return hook == CH_EXIT && s_pending-- > 0 ? ERR_PENDING : ERR_OK;
    };
    Start(CM_INIT_DEFAULT_CONFIG | CM_EXIT_HOOKS_IN_TASK);
    Stop();
    /* The whole hook is dispatched again while anyone answers pending. */
    EXPECT_EQ(4, CountOf("CmpAlpha", CH_EXIT));
    // Beta never answered pending and is still called four times.
    EXPECT_EQ(4, CountOf("CmpBeta", CH_EXIT));
    EXPECT_EQ(1, CountOf("CmpAlpha", CH_EXIT2));
}

TEST_F(CMTest, DeferralInInitWaitsForInitEnd)
{
    Fake(kAlpha).answer = [](RTS_UI32 hook, RTS_UINTPTR p1) {
        // The first parameter of CH_INIT points to a number the component may set. Writing 1 holds
        // back the rest of the start-up.
        if (hook == CH_INIT)
            *reinterpret_cast<RTS_UI32 *>(p1) = 1;
        return ERR_OK;
    };
    Start();
    // Start has returned without reaching CH_POST_INIT. CMInitEnd then runs the remaining hooks up
    // to CH_INIT_FINISHED, and a second call finds nothing left to release.
    EXPECT_EQ(0, CountOf("CmpAlpha", CH_POST_INIT));
    EXPECT_EQ(ERR_OK, CMInitEnd());
    EXPECT_EQ(1, CountOf("CmpAlpha", CH_POST_INIT));
    EXPECT_EQ(1, CountOf("CmpAlpha", CH_INIT_FINISHED));
    EXPECT_EQ(ERR_DUPLICATE, CMInitEnd());
}

TEST_F(CMTest, StopAnswersEndForwardDispatch)
{
    Start();
    // SysFake stands after CmpMemPool and before CmpAlpha in the list, so a stop here separates
    // the two.
    Fake(kSysFake).answer = [](RTS_UI32 hook, RTS_UINTPTR) { return hook == CH_SETTINGS_CHANGED ? CM_HOOK_STOP_COMPLETED : ERR_OK; };
    EXPECT_EQ(CM_HOOK_STOP_COMPLETED, CMCallHook(CH_SETTINGS_CHANGED, 0, 0, 0));
    EXPECT_EQ(0, CountOf("CmpAlpha", CH_SETTINGS_CHANGED));
    /* In reverse the walk goes on through every component. */
    EXPECT_EQ(ERR_OK, CMCallHook(CH_SETTINGS_CHANGED, 0, 0, 1));
    // Alpha was reached only by the reverse walk, so it counts 1. CmpMemPool was reached by both
    // walks and counts 2.
    EXPECT_EQ(1, CountOf("CmpAlpha", CH_SETTINGS_CHANGED));
    EXPECT_EQ(2, CountOf("CmpMemPool", CH_SETTINGS_CHANGED));
}

/* A sequence answers a component's stop answer alike inline and in "CMHooksTask"; the task runs the
   list again until every component answers 0, so the stop answer here is given once. */
class CMSequenceResultTest : public CMTest, public ::testing::WithParamInterface<RTS_UI32> {};

TEST_P(CMSequenceResultTest, InitSequenceAnswersAStopAnswer)
{
    ASSERT_EQ(ERR_OK, Start(GetParam()));
    static int s_stops;
    // One stop answer only. With more, the task variant would go round the list again for each of
    // them.
    s_stops = 1;
    Fake(kSysFake).answer = [](RTS_UI32 hook, RTS_UINTPTR) {
        // The hook is tested first, so that other hooks do not use up the single stop answer.
        return hook == CH_SETTINGS_CHANGED && s_stops-- > 0 ? CM_HOOK_STOP_HANDLED : ERR_OK;
    };
    RTS_UI32 count = 0;
    // The same hook as first and last selects exactly one row, which makes a sequence of one hook.
    const CM_HOOK_TABLE_ROW *pHooks = CMGetHookEntries(CH_SETTINGS_CHANGED, CH_SETTINGS_CHANGED, &count);
    ASSERT_EQ(1u, count);
    // In the task variant the list is run a second time and then answers 0, but the stop answer of
    // the first run must still be the result.
    EXPECT_EQ(CM_HOOK_STOP_HANDLED, CMInitSequence(pHooks, count));
    /* A sequence in which every component answers 0 answers 0, also after a failed one. */
    EXPECT_EQ(ERR_OK, CMInitSequence(pHooks, count));
}

INSTANTIATE_TEST_SUITE_P(Inline, CMSequenceResultTest, ::testing::Values(CM_INIT_DEFAULT_CONFIG));
INSTANTIATE_TEST_SUITE_P(InTask, CMSequenceResultTest, ::testing::Values(CM_INIT_DEFAULT_CONFIG | CM_INIT_HOOKS_IN_TASK));

TEST_F(CMTest, OptionsReflectStartupFlags)
{
    // 0x1C is 0x4, 0x8 and 0x10 together. The queries below use bits inside it (0x18 and 0x8) and
    // one outside it (0x2).
    Start(0x1C | CM_INIT_DEFAULT_CONFIG);
    EXPECT_EQ(ERR_OK, CMIsOptionSupported(0x18));
    EXPECT_EQ(ERR_NOT_SUPPORTED, CMIsOptionSupported(0x2));
    EXPECT_EQ(1u, CMIsOptionSet(0x8));
    EXPECT_EQ(0u, CMIsOptionSet(0x2));
}

TEST_F(CMTest, ExtraCommCycleOnlyInsideTheCycle)
{
    // There is no Start in this test, so no cycle is running that the extra one could belong to.
    EXPECT_EQ(ERR_FAILED, CMCallExtraCommCycleHook(0, 0));
}

/* ---- Lookups and the list ---- */

TEST_F(CMTest, ComponentNamesById)
{
    Start();
    // Ids 0 and 1 both name the manager. 0x1000 gives plain IEC, while 0x1234 gives IEC with the
    // id as eight hex digits. 0x777 belongs to no component and fails.
    const struct {
        CMPID id;
        RTS_RESULT result;
        const char *name;
    } cases[] = {{0, ERR_OK, "CM"},          {0x1000, ERR_OK, "IEC"},       {0x1234, ERR_OK, "IEC=0x00001234"},
                 {0x500, ERR_OK, "CmpAlpha"}, {0x1, ERR_OK, "CM"},          {0x777, ERR_FAILED, ""}};
    for (const auto &c : cases) {
        // Cleared for each case, so an unknown id must leave or write an empty string to pass the
        // comparison.
        char buffer[32] = {0};
        EXPECT_EQ(c.result, CMGetCmpName(c.id, buffer, sizeof(buffer))) << c.id;
        EXPECT_STREQ(c.name, buffer) << c.id;
    }
    // Four bytes hold three characters and the end mark: CmpAlpha is cut to Cmp, and the answer
    // says that the buffer was too small.
    char small[4];
    EXPECT_EQ(ERR_BUFFERSIZE, CMGetCmpName(0x500, small, sizeof(small)));
    EXPECT_STREQ("Cmp", small);
    CMPID id = 0;
    EXPECT_EQ(ERR_OK, CMGetCmpId("CmpBeta", &id));
    EXPECT_EQ(0x501u, id);
    EXPECT_EQ(ERR_FAILED, CMGetCmpId("Nobody", &id));
    EXPECT_EQ(ERR_PARAMETER, CMGetCmpId(nullptr, &id));
    // Both lookups must lead to the same record; the lookup by name also accepts a null result
    // pointer.
    EXPECT_EQ(static_cast<COMPONENT_RECORD *>(CMGetComponentByName("CmpBeta", nullptr)), CMGetComponent(0x501));
    RTS_UI32 version = 0;
    EXPECT_EQ(ERR_OK, CMGetCoreVersion(&version));
    EXPECT_EQ(0x0305151Eu, version);
}

TEST_F(CMTest, AddRemoveAndCountComponents)
{
    Start();
    const int before = CMGetNumOfComponents();
    // The seven fakes and the manager's own record.
    EXPECT_EQ(8, before);
    COMPONENT_RECORD tmpl;
    std::memset(&tmpl, 0, sizeof(tmpl));
    // The field is not const, so the literal needs the cast; nobody may write through it.
    tmpl.pszName = const_cast<char *>("Late");
    tmpl.usState = CM_STATE_ADDED;
    tmpl.hModule = RTS_INVALID_HANDLE;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = CMAddComponent(&tmpl, &r);
    ASSERT_EQ(ERR_OK, r);
    // A record added by hand has only 0x100, without the 0x1 that Alpha, started from the table,
    // carries in 0x101.
    EXPECT_EQ(0x100, static_cast<COMPONENT_RECORD *>(h)->usFlags);
    // The name decides what counts as a duplicate: the same template is refused and gives an
    // invalid handle.
    EXPECT_EQ(RTS_INVALID_HANDLE, CMAddComponent(&tmpl, &r));
    EXPECT_EQ(ERR_DUPLICATE, r);
    EXPECT_EQ(ERR_OK, CMUnloadComponent(h));
    // Unloading does not take the record out of the list, so the count is nine here, yet the last
    // index answers null.
    EXPECT_EQ(before + 1, CMGetNumOfComponents());
    EXPECT_EQ(nullptr, CMGetComponentByIndex(CMGetNumOfComponents() - 1));
    EXPECT_NE(nullptr, CMGetComponentByIndex(0));
    EXPECT_EQ(ERR_PARAMETER, CMRemoveComponent(RTS_INVALID_HANDLE));
    EXPECT_EQ(ERR_PARAMETER, CMUnloadComponent(RTS_INVALID_HANDLE));
}

TEST_F(CMTest, ApplicationComponentsGetFreeIds)
{
    Start();
    RTS_RESULT r = ERR_FAILED;
    CMPID id = 0;
    // One struct carries input and output: name and version go in, the id and the result come back
    // through the pointers, and the handle comes back in the last field.
    cmaddcomponent2_struct add = {"AppOne", 0x01000000, &id, &r, RTS_INVALID_HANDLE};
    cmaddcomponent2(&add);
    EXPECT_EQ(ERR_OK, r);
    // An id of 0 asks for a free one; the first handed out is 0x8000.
    EXPECT_EQ(0x8000u, id);
    EXPECT_EQ(0xA | 0x100, static_cast<COMPONENT_RECORD *>(add.cmaddcomponent2)->usFlags);
    cmaddcomponent2_struct again = {"AppOne", 0, &id, &r, RTS_INVALID_HANDLE};
    id = 0;
    cmaddcomponent2(&again);
    EXPECT_EQ(ERR_DUPLICATE, r);
    // A known name is refused as duplicate, but the id of the existing component is still
    // returned.
    EXPECT_EQ(0x8000u, id);
    cmaddcomponent2_struct two = {"AppTwo", 0, &id, &r, RTS_INVALID_HANDLE};
    cmaddcomponent2(&two);
    // id still holds 0x8000 from the call before, which is taken, and the new component gets the
    // next one.
    EXPECT_EQ(0x8001u, id);
    cmaddcomponent2_struct bad = {nullptr, 0, &id, &r, nullptr};
    cmaddcomponent2(&bad);
    EXPECT_EQ(ERR_PARAMETER, r);
    EXPECT_EQ(RTS_INVALID_HANDLE, bad.cmaddcomponent2);
    cmremovecomponent_struct remove = {two.cmaddcomponent2, ERR_FAILED};
    cmremovecomponent(&remove);
    EXPECT_EQ(ERR_OK, remove.CMRemoveComponent);
    // The result field starts as ERR_OK, the opposite of what is expected, so the call has to
    // write it to pass.
    cmexitcomponent_struct exitNull = {nullptr, ERR_OK};
    cmexitcomponent(&exitNull);
    EXPECT_EQ(ERR_PARAMETER, exitNull.CMExitComponent);
}

/* ---- Hook table ---- */

TEST(CMHookTable, Slices)
{
    // The last hook bounds a slice without being part of it, unless it equals the first, which
    // selects one row. An unknown last hook runs to the end of the table, and an unknown first
    // hook gives an empty slice.
    const struct {
        RTS_UI32 first, last;
        std::vector<RTS_UI32> hooks;
    } cases[] = {
        {CH_POST_INIT, CH_INIT_SYSTEM_TASKS, {CH_POST_INIT, CH_PRE_INIT2, CH_INIT2, CH_PRE_INIT3, CH_INIT3}},
        {CH_INIT_SYSTEM_TASKS, CH_COMM_CYCLE, {CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED}},
        {CH_EXIT_COMM, CH_EXIT3, {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS}},
        {CH_INIT, CH_INIT, {CH_INIT}},
        {CH_ON_UNREGISTER_INSTANCE, 9999, {CH_ON_UNREGISTER_INSTANCE, CH_SAFEMODE, CH_SETTINGS_CHANGED}},
        {9999, CH_INIT, {}},
    };
    for (const auto &c : cases) {
        // Starts at 77 so that the empty slice also has to write its count of 0.
        RTS_UI32 count = 77;
        const CM_HOOK_TABLE_ROW *pRows = CMGetHookEntries(c.first, c.last, &count);
        std::vector<RTS_UI32> got;
        // An empty slice may come back as a null pointer, so the rows are only read when there are
        // some.
        for (RTS_UI32 i = 0; pRows != nullptr && i < count; ++i)
            got.push_back(pRows[i].ulHook);
        EXPECT_EQ(c.hooks, got) << c.first << ".." << c.last;
        EXPECT_EQ(c.hooks.size(), count);
    }
    RTS_RESULT r = ERR_OK;
    EXPECT_STREQ("CH_INIT2", CMGetHookName(CH_INIT2, &r));
    EXPECT_EQ(nullptr, CMGetHookName(4711, &r));
    EXPECT_EQ(ERR_NO_OBJECT, r);
}

/* ---- Import by name ---- */

namespace {
// The tests tell the exporting component by function address, so the two functions must stay
// distinct. Their different return values also keep a linker from folding them into one.
int FnA() { return 1; }
int FnB() { return 2; }
// A row holds the function, its name, its signature and its version; a null row ends the table.
// FnShared is exported by both fakes, so its address shows which of them was chosen.
const EXPORT_TABLE_ROW kAlphaExports[] = {
    {reinterpret_cast<void *>(&FnA), "FnShared", 0, 0},
    {reinterpret_cast<void *>(&FnA), "FnSig", 0x1234, 0},
    {reinterpret_cast<void *>(&FnA), "FnVer", 0, RTS_APP_FUNCTION_VERSION},
    {nullptr, nullptr, 0, 0},
};
const EXPORT_TABLE_ROW kBetaExports[] = {
    {reinterpret_cast<void *>(&FnB), "FnShared", 0, 0},
    {reinterpret_cast<void *>(&FnB), "fnexternal", 0, 0},
    {nullptr, nullptr, 0, 0},
};
} // namespace

TEST_F(CMTest, ResolvesImportsByName)
{
    Fake(kAlpha).pExports = kAlphaExports;
    Fake(kBeta).pExports = kBetaExports;
    // Marks Beta's exports as external, which lets the cases below find them without regard to
    // case.
    Fake(kBeta).externalExports = 1;
    Start();
    // A name of 63 characters is still searched for, while one of 64 is refused with
    // ERR_BUFFERSIZE.
    const std::string name63(63, 'x');
    const std::string name64(64, 'x');
    // Signature and version go in as the wanted values and come back as shown in the last two
    // columns. A wanted 0 skips the check. On a mismatch the exporter's own value comes back:
    // asking FnSig for 0x9999 fails and returns 0x1234.
    const struct {
        const char *name;
        int options;
        RTS_UI32 signature, version;
        RTS_RESULT result;
        void *function;
        RTS_UI32 signatureAfter, versionAfter;
    } cases[] = {
        {"FnShared", 0, 0, 0, ERR_OK, reinterpret_cast<void *>(&FnA), 0, 0},
        {"FnSig", 0, 0x1234, 0, ERR_OK, reinterpret_cast<void *>(&FnA), 0x1234, 0},
        {"FnSig", 0, 0, 0, ERR_OK, reinterpret_cast<void *>(&FnA), 0, 0},
        {"FnSig", 0, 0x9999, 0, ERR_INVALID_SIGNATURE, nullptr, 0x1234, 0},
        {"FnVer", 0, 0, 0x03050000, ERR_OK, reinterpret_cast<void *>(&FnA), 0, 0x03050000},
        {"FnVer", 0, 0, 0x04000000, ERR_INVALID_VERSION, nullptr, 0, RTS_APP_FUNCTION_VERSION},
        {"FNEXTERNAL", CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0, ERR_OK, reinterpret_cast<void *>(&FnB), 0, 0},
        {"FNEXTERNAL", 0, 0, 0, ERR_FAILED, nullptr, 0, 0},
        /* Alpha's C row comes first but never matches without regard to case; Beta's external row does. */
        {"FNSHARED", CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0, ERR_OK, reinterpret_cast<void *>(&FnB), 0, 0},
        {"CMSHUTDOWN", CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0, ERR_OK, reinterpret_cast<void *>(&cmshutdown), 0, 0},
        {"Missing", CM_IMPORT_OPTIONAL_FUNCTION, 0, 0, ERR_OK, nullptr, 0, 0},
        {"Missing", 0, 0, 0, ERR_FAILED, nullptr, 0, 0},
        {name63.c_str(), CM_IMPORT_OPTIONAL_FUNCTION, 0, 0, ERR_OK, nullptr, 0, 0},
        {name64.c_str(), 0, 0, 0, ERR_BUFFERSIZE, nullptr, 0, 0},
        {"CMGetAPI2", 0, 0, 0, ERR_OK, reinterpret_cast<void *>(&CMGetAPI2), 0, 0},
    };
    for (const auto &c : cases) {
        // Starts as a valid function, so an import that fails or finds no optional function must
        // clear it to pass.
        void *pf = reinterpret_cast<void *>(&FnB);
        // The over-long name starts from null instead, so this case says nothing about whether the
        // pointer is cleared.
        if (c.result == ERR_BUFFERSIZE)
            pf = nullptr;
        RTS_UI32 signature = c.signature;
        RTS_UI32 version = c.version;
        EXPECT_EQ(c.result, CMGetAPI3(c.name, &pf, c.options, &signature, &version)) << c.name;
        EXPECT_EQ(c.function, pf) << c.name;
        EXPECT_EQ(c.signatureAfter, signature) << c.name;
        EXPECT_EQ(c.versionAfter, version) << c.name;
    }
    EXPECT_EQ(ERR_PARAMETER, CMGetAPI2(nullptr, nullptr, 0, 0, 0));
    API_RESOLVE_INFO info;
    EXPECT_EQ(ERR_NOTINITIALIZED, CMGetAPIToResolve(&info));
}

TEST_F(CMTest, OverloadableFunctionsTakeTheLastExporter)
{
    Fake(kAlpha).pExports = kAlphaExports;
    Fake(kBeta).pExports = kBetaExports;
    // Without this setting the first exporter wins, as the FnShared case in ResolvesImportsByName
    // shows with Alpha's FnA. With it, Beta's later export replaces Alpha's.
    WriteConfig("[ComponentManager]\nOverloadableFunctions=1\n");
    Start(0);
    void *pf = nullptr;
    EXPECT_EQ(ERR_OK, CMGetAPI("FnShared", &pf, 0));
    EXPECT_EQ(reinterpret_cast<void *>(&FnB), pf);
}

/* An import by name that asks the target provider first, in one thread, and an import pass whose
   component imports something itself, in another, take the manager's locks in one order: the
   provider holds its request until the import pass is inside its component (or a second went by),
   and both calls end. With two orders the two threads would wait for each other for ever; a
   watchdog ends the process then instead of hanging the suite. */
namespace {
// Guards the three flags below; the provider and the import pass use them to meet at a known
// point.
std::mutex s_gate;
std::condition_variable s_gateChanged;
bool s_providerEntered = false;
bool s_importEntered = false;
bool s_providerArmed = false;

RTS_RESULT SlowTargetProvider(CM_TARGET_API_REQUEST *)
{
    std::unique_lock<std::mutex> lock(s_gate);
    // Start-up may ask the provider as well. Until the test arms it, it declines at once and does
    // not wait.
    if (!s_providerArmed)
        return ERR_FAILED;
    s_providerEntered = true;
    s_gateChanged.notify_all();
    // The gate is released while waiting, so the import pass can set its flag. The time limit
    // covers an import pass that cannot get into its component before this request ends.
    s_gateChanged.wait_for(lock, std::chrono::seconds(1), [] { return s_importEntered; });
    return ERR_FAILED; /* not the provider's: search the export tables */
}

// The manager finds the target provider by this export name, so a fake component can supply it.
const EXPORT_TABLE_ROW kProviderExports[] = {
    {reinterpret_cast<void *>(&SlowTargetProvider), "SysTargetGetAPI", 0, 0},
    {reinterpret_cast<void *>(&FnA), "FnShared", 0, 0},
    {nullptr, nullptr, 0, 0},
};
} // namespace

TEST_F(CMTest, ImportsFromTwoThreadsTakeTheLocksInOneOrder)
{
    Fake(kAlpha).pExports = kProviderExports;
    ASSERT_EQ(ERR_OK, Start());
    {
        // Armed only after Start has returned, so that the start-up's own imports are not held up.
        std::lock_guard<std::mutex> lock(s_gate);
        s_providerEntered = s_importEntered = false;
        s_providerArmed = true;
    }
    // Also set after Start, so it runs in the import pass of the second thread. The import it
    // makes from inside that pass is what brings the two lock orders together.
    Fake(kBeta).onImport = [] {
        {
            std::lock_guard<std::mutex> lock(s_gate);
            s_importEntered = true;
        }
        s_gateChanged.notify_all();
        void *pf = nullptr;
        CMGetAPI("FnShared", &pf, 0);
    };

    std::mutex doneLock;
    std::condition_variable doneChanged;
    int done = 0;
    // Each thread reports its end here. The main thread waits on this count because a join has no
    // time limit.
    auto finished = [&] {
        std::lock_guard<std::mutex> lock(doneLock);
        ++done;
        doneChanged.notify_all();
    };
    std::atomic<RTS_RESULT> importResult{ERR_FAILED};
    std::thread requester([&] {
        void *pf = nullptr;
        RTS_UI32 signature = 0, version = 0;
        // This flag makes the request go to the target provider before the export tables are
        // searched.
        importResult = CMGetAPI3("FnShared", &pf, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version);
        finished();
    });
    {
        std::unique_lock<std::mutex> lock(s_gate);
        // The import pass may only start once the request is inside the provider; otherwise the
        // two could run one after the other and never meet.
        s_gateChanged.wait(lock, [] { return s_providerEntered; });
    }
    std::thread importer([&] {
        CMImportFunctions();
        finished();
    });
    std::unique_lock<std::mutex> lock(doneLock);
    if (!doneChanged.wait_for(lock, std::chrono::seconds(10), [&] { return done == 2; })) {
        std::fprintf(stderr, "deadlock: import by name and import pass wait for each other\n");
        // Threads that block each other cannot be joined, and destroying them unjoined would
        // abort, so the process ends without running destructors.
        std::_Exit(1);
    }
    lock.unlock();
    requester.join();
    importer.join();
    // The provider declined, so the import must still have succeeded through the export tables.
    EXPECT_EQ(ERR_OK, importResult.load());
    // Both hooks into the fakes are switched off before TearDown ends the manager, so the shutdown
    // runs without them.
    Fake(kBeta).onImport = nullptr;
    std::lock_guard<std::mutex> gate(s_gate);
    s_providerArmed = false;
}

/* ---- Classes, instances and locks ---- */

namespace {
// Only the addresses matter: they serve as three distinct object handles.
int s_objects[3];
RTS_HANDLE CreateObject(CLASSID, RTS_RESULT *pResult)
{
    *pResult = ERR_OK;
    return &s_objects[0];
}
RTS_RESULT DeleteObject(RTS_HANDLE)
{
    // An unusual value, so the test can see that the manager hands on the component's own answer
    // unchanged.
    return 42;
}
} // namespace

TEST_F(CMTest, ClassesAndInstances)
{
    Fake(kBeta).pfCreateInstance = CreateObject;
    Fake(kBeta).pfDeleteInstance = DeleteObject;
    Start();
    CMAddClassEntry(0x500, 77);
    CMAddClassEntry(0x501, 77); /* the same class again: one entry, now Beta's */
    RTS_RESULT r = 99;
    // Created by Beta, since the second entry for class 77 replaced Alpha, which has no create
    // function.
    EXPECT_EQ(&s_objects[0], CMCreateInstance(77, &r));
    EXPECT_EQ(ERR_OK, r);
    CMAddClassEntry(0x500, 78); /* Alpha makes no objects */
    // r is set to 99 before the call and must still be 99 after it: without a create function,
    // neither an object nor a result is delivered.
    r = 99;
    EXPECT_EQ(nullptr, CMCreateInstance(78, &r));
    EXPECT_EQ(99u, r);
    EXPECT_EQ(nullptr, CMCreateInstance(79, &r));

    EXPECT_EQ(ERR_OK, CMRegisterInstance(77, 1, &s_objects[1]));
    // The same class and instance number with another object is accepted. The lookup then finds
    // the newest one, and the older one appears again once the newest is unregistered.
    EXPECT_EQ(ERR_OK, CMRegisterInstance(77, 1, &s_objects[2]));
    EXPECT_EQ(ERR_OK, CMRegisterInstance(300, 1, &s_objects[0])); /* class never registered */
    EXPECT_EQ(&s_objects[2], CMGetInstance(77, 1, &r));
    EXPECT_EQ(&s_objects[0], CMGetInstance(300, 1, &r));
    EXPECT_EQ(nullptr, CMGetInstance(77, 2, &r));
    EXPECT_EQ(ERR_FAILED, r);
    EXPECT_EQ(1, CountOf("CmpAlpha", CH_ON_REGISTER_INSTANCE) >= 1);
    EXPECT_EQ(42u, CMDeleteInstance(&s_objects[2]));
    // This object is registered, but its class 300 has no component that could delete it. An
    // address that was never registered is answered as a wrong parameter instead.
    EXPECT_EQ(ERR_FAILED, CMDeleteInstance(&s_objects[0]));
    EXPECT_EQ(ERR_PARAMETER, CMDeleteInstance(&r));
    // Here the class is given by the caller, so the component is found through 77; class 79 has no
    // entry.
    EXPECT_EQ(42u, CMDeleteInstance2(77, &s_objects[1]));
    EXPECT_EQ(ERR_PARAMETER, CMDeleteInstance2(79, &s_objects[1]));
    // Deleting did not remove the registration, so it still has to be taken out separately. A
    // second attempt then fails.
    EXPECT_EQ(ERR_OK, CMUnregisterInstance(&s_objects[2]));
    EXPECT_EQ(&s_objects[1], CMGetInstance(77, 1, &r));
    EXPECT_EQ(ERR_FAILED, CMUnregisterInstance(&s_objects[2]));
    EXPECT_EQ(ERR_OK, CMUnregisterInstance(&s_objects[1]));
    // The last registration goes as well, so that TearDown finds the manager empty.
    EXPECT_EQ(ERR_OK, CMUnregisterInstance(&s_objects[0]));
}

TEST_F(CMTest, LocksWorkOnlyWhileTheManagerRuns)
{
    RTS_RESULT r = ERR_FAILED;
    // A lock can be created before the manager starts, but entering it is refused until then.
    RTS_HANDLE hLock = CMLockCreate(&r);
    ASSERT_EQ(ERR_OK, r);
    EXPECT_EQ(ERR_NOTINITIALIZED, CMLockEnter(hLock));
    Start();
    EXPECT_EQ(ERR_OK, CMLockEnter(hLock));
    // The same thread may enter again without blocking; each enter needs its own leave.
    EXPECT_EQ(ERR_OK, CMLockEnter(hLock));
    EXPECT_EQ(ERR_OK, CMLockLeave(hLock));
    EXPECT_EQ(ERR_OK, CMLockLeave(hLock));
    EXPECT_EQ(ERR_NOT_SUPPORTED, CMLockEnter(RTS_INVALID_HANDLE));
    EXPECT_EQ(ERR_NOT_SUPPORTED, CMLockLeave(nullptr));
    Stop();
    EXPECT_EQ(ERR_NOTINITIALIZED, CMLockEnter(hLock));
    // Deleting works after the shutdown too, so a lock may outlive the manager's run.
    EXPECT_EQ(ERR_OK, CMLockDelete(hLock));
    EXPECT_EQ(ERR_OK, CMLockDelete(RTS_INVALID_HANDLE));
}

TEST_F(CMTest, ExitFlagIsClearedByStartUp)
{
    CMSetExit();
    EXPECT_EQ(1u, CMGetExit());
    Start();
    // The request made before the start does not survive it.
    EXPECT_EQ(0u, CMGetExit());
}

/* ---- The manager's events and the cycle ---- */

namespace {
int s_busyPosts;
int s_shutdownPosts;
void OnBusyQuery(EVENT_PARAM *p)
{
    auto *pBusy = static_cast<EVTPARAM_CmpMgr_Busy *>(p->pParameter);
    // The first three queries answer busy and the fourth does not. A final query is neither
    // counted nor answered, because && stops before the increment.
    if (!pBusy->bFinal && ++s_busyPosts <= 3)
        pBusy->bBusy = 1;
}
void OnShutdown(EVENT_PARAM *)
{
    s_shutdownPosts++;
}
} // namespace

TEST_F(CMTest, BusyComponentsKeepTheCycleRunningBeforeExitComm)
{
    s_busyPosts = 0;
    s_shutdownPosts = 0;
    Start();
    RTS_RESULT r = ERR_FAILED;
    // The manager's events are opened after Start, and the callbacks must be registered before
    // Stop, which posts them.
    RTS_HANDLE hBusy = EventOpen(EVT_CM_BUSY_QUERY, CMPID_CM, &r);
    ASSERT_EQ(ERR_OK, r);
    RTS_HANDLE hShutdown = EventOpen(EVT_CM_SHUTDOWN, CMPID_CM, &r);
    ASSERT_EQ(ERR_OK, EventRegisterCallbackFunction(hBusy, OnBusyQuery, 0));
    ASSERT_EQ(ERR_OK, EventRegisterCallbackFunction(hShutdown, OnShutdown, 0));
    Stop();
    EXPECT_EQ(1, s_shutdownPosts);
    /* Three busy answers: three cycles between the shutdown's start and CH_EXIT_COMM. */
    std::vector<RTS_UI32> hooks;
    // This start has no cycle task, so the cycles in the list can only come from the shutdown's
    // waiting.
    for (const HookCall &c : Calls()) {
        if (c.component == "CmpAlpha" && (c.hook == CH_COMM_CYCLE || c.hook == CH_EXIT_COMM || c.hook == CH_INIT_FINISHED))
            hooks.push_back(c.hook);
    }
    EXPECT_EQ((std::vector<RTS_UI32>{CH_INIT_FINISHED, CH_COMM_CYCLE, CH_COMM_CYCLE, CH_COMM_CYCLE, CH_EXIT_COMM}), hooks);
}

/* A cycle pass that is slow when the shutdown begins is waited for, not cut off by the forced end
   of the cycle task (which follows a one-second wait). */
TEST_F(CMTest, SlowCommCyclePassEndsBeforeTheCycleTaskIsStopped)
{
    // Atomic because the cycle task writes them while the test thread reads them.
    static std::atomic<bool> s_slowArmed, s_slowStarted, s_slowEnded;
    s_slowArmed = false;
    s_slowStarted = false;
    s_slowEnded = false;
    Fake(kAlpha).answer = [](RTS_UI32 hook, RTS_UINTPTR) {
        // The exchange takes the flag back in one step, so exactly one pass is slow and the
        // following ones return at once.
        if (hook == CH_COMM_CYCLE && s_slowArmed.exchange(false)) {
            s_slowStarted = true;
            // Longer than the one-second wait, so a stop that gave up after that wait would cut
            // this pass off.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            s_slowEnded = true;
        }
        return ERR_OK;
    };
    ASSERT_EQ(ERR_OK, Start(CM_INIT_DEFAULT_CONFIG | CM_INIT_COMMCYCLE_IN_TASK));
    s_slowArmed = true;
    // Stop must come while the pass is asleep; without this wait it could come before the slow
    // pass has begun.
    ASSERT_TRUE(WaitFor([] { return s_slowStarted.load(); }));
    Stop();
    EXPECT_TRUE(s_slowEnded) << "the slow pass was cut off by the stop";
}

namespace {
RTS_RESULT s_extraResult;
int s_extraCalls;
} // namespace

TEST_F(CMTest, ExtraCommCycleRespectsMinimalIntervalAndNeverNests)
{
    const struct {
        const char *config;
        int extraCycles;
    } cases[] = {
        /* Within the minimal interval: no dispatch, answer 0. */
        {"[ComponentManager]\nMinimalCommCycleHookInterval=100000\n", 0},
        /* Without one the cycle is dispatched again; inside it a further extra cycle answers 1. */
        {"[ComponentManager]\nMinimalCommCycleHookInterval=0\n", 1},
    };
    // The first parameter tells the cycles apart: 0 is the test's own dispatch, 7 the extra cycle
    // it asks for, and 8 the nested one, which must be refused.
    Fake(kAlpha).answer = [](RTS_UI32 hook, RTS_UINTPTR p1) {
        // The counter limits the request to the first cycle, so cycles run later do not ask again.
        if (hook == CH_COMM_CYCLE && p1 == 0 && s_extraCalls++ == 0)
            s_extraResult = CMCallExtraCommCycleHook(7, 0);
        if (hook == CH_COMM_CYCLE && p1 == 7) {
            EXPECT_EQ(ERR_FAILED, CMCallExtraCommCycleHook(8, 0));
        }
        return ERR_OK;
    };
    for (const auto &c : cases) {
        WriteConfig(c.config);
        // Both cases run in one test, so the calls of the first must not count for the second.
        Calls().clear();
        s_extraCalls = 0;
        // 99 is none of the expected answers, so the comparison fails if the extra cycle was never
        // asked for.
        s_extraResult = 99;
        Start(0);
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        EXPECT_EQ(ERR_OK, s_extraResult) << c.config;
        // The 1 taken off is the test's own dispatch. One call in all means no extra cycle, and
        // two calls mean one.
        EXPECT_EQ(c.extraCycles, CountOf("CmpAlpha", CH_COMM_CYCLE) - 1) << c.config;
        // The next case needs a fresh start to read its own configuration.
        Stop();
    }
}

namespace {
int s_observed;
RTS_UI32 s_firstObserved;
// Keeps the first hook it is told of and counts twice: in its own counter and through the user
// pointer, which shows that the pointer given to CMInit4 arrives here.
void Observer(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR, void *pUser)
{
    if (s_observed++ == 0)
        s_firstObserved = ulHook;
    *static_cast<int *>(pUser) += 1;
}
} // namespace

TEST_F(CMTest, HookObserverSeesEveryDispatch)
{
    // Static because TearDown calls CMExit after the locals of the test body are gone, and the
    // manager still holds this address.
    static int s_user;
    s_user = 0;
    s_observed = 0;
    // Set by hand, since the observer needs CMInit4 and Start does not offer it; TearDown relies
    // on the flag.
    started_ = true;
    ASSERT_EQ(ERR_OK, CMInit4(config_.c_str(), table_.data(), CM_INIT_DEFAULT_CONFIG, Observer, &s_user));
    EXPECT_EQ(CH_INIT_SYSTEM, s_firstObserved);
    // The start-up alone dispatches the twelve initialisation hooks of kLifecycle. Import hooks
    // may add to that, so the check is a lower bound.
    EXPECT_GE(s_user, 12);
}
