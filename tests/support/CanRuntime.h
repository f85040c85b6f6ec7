// The small running system the CAN tests start: the router runtime's table with tasks and wake-up
// events, the event manager and the CAN foundation (memory blocks, callbacks, ticks, types), plus
// whatever CAN components a test adds; started from a configuration file in a temporary directory
// and stopped again by the fixture, which then checks that the process is back where it started.
#pragma once

#include <gtest/gtest.h>

#include "CmpEventMgr.h"
#include "CmpTiqCallback.h"
#include "CmpTiqMemBlockMan.h"
#include "CmpTiqTick.h"
#include "CmpTiqTickUtil.h"
#include "CmpTiqTypes.h"
#include "BackToStart.h"
#include "RouterRuntime.h"
#include "SysTaskInternal.h"
#include "TempDir.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

extern "C" {
RTS_RESULT SysEvent__Entry(COMPONENT_INIT_RECORD *);
}

namespace rtstest {

/* Tasks keep the scheduling they started with: a test never gives its threads a real-time policy. */
inline int KeepCanTaskScheduling(pthread_t, int, const struct sched_param *)
{
    return 0;
}

/* The CAN foundation after the router runtime, then the components `top`. */
inline std::vector<STATIC_COMPONENT_ROW> CanRuntimeTable(const std::vector<STATIC_COMPONENT_ROW> &top = {})
{
    std::vector<STATIC_COMPONENT_ROW> t = RouterRuntimeTable(
        {{"SysTask", SysTask__Entry, 1}, {"SysEvent", SysEvent__Entry, 1}},
        {{"CmpEventMgr", CmpEventMgr__Entry, 0},
         {"CmpTiqMemBlockMan", CmpTiqMemBlockMan__Entry, 0},
         {"CmpTiqCallback", CmpTiqCallback__Entry, 0},
         {"CmpTiqTick", CmpTiqTick__Entry, 0},
         {"CmpTiqTickUtil", CmpTiqTickUtil__Entry, 0},
         {"CmpTiqTypes", CmpTiqTypes__Entry, 0}});
    t.pop_back(); /* the end row */
    t.insert(t.end(), top.begin(), top.end());
    t.push_back({nullptr, nullptr, 0});
    return t;
}

/* Polls pred() for up to about five seconds (the event task runs on a loaded machine). */
inline bool WaitFor(const std::function<bool()> &pred)
{
    for (int i = 0; i < 5000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

/* A test whose system runs from SetUp to TearDown. */
class CanRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_.Take();
        tmp_ = std::make_unique<TempDir>("cantest");
        tmp_->Write("Gateway.cfg", "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=5000\nLogger.0.Filter=0x7FFFFFFF\n" +
                                       ExtraSettings());
        table_ = CanRuntimeTable(TopComponents());
        oldSchedParam_ = g_pfSysTaskSetSchedParam;
        g_pfSysTaskSetSchedParam = KeepCanTaskScheduling;
        ASSERT_EQ(ERR_OK, CMInit3(tmp_->Path("Gateway.cfg").c_str(), table_.data(), 0));
        started_ = true;
    }
    void TearDown() override
    {
        const bool bRan = started_;
        if (started_)
            CMExit();
        started_ = false;
        if (oldSchedParam_ != nullptr)
            g_pfSysTaskSetSchedParam = oldSchedParam_;
        if (!bRan)
            return;
        ReleaseTestDoubles();
        if (const char *pszWhy = NotBackToStart())
            RecordProperty("not_back_to_start", pszWhy);
        else
            start_.ExpectEverythingBack();
    }
    /* After the system's exit and before the check: the test's own stand-ins let go of what they
       took while the system ran (the other ends of seam sockets, say). */
    virtual void ReleaseTestDoubles() {}
    /* Why the test cannot end where it started (one line), or null: it can, and is checked. */
    virtual const char *NotBackToStart() const { return nullptr; }
    virtual std::string ExtraSettings() const { return ""; }
    /* CAN components the test starts above the foundation. */
    virtual std::vector<STATIC_COMPONENT_ROW> TopComponents() const { return {}; }
    const TempDir &Tmp() const { return *tmp_; }

private:
    support::StartPoint start_;
    std::unique_ptr<TempDir> tmp_;
    std::vector<STATIC_COMPONENT_ROW> table_;
    bool started_ = false;
    PF_SYSTASK_SET_SCHED_PARAM oldSchedParam_ = nullptr;
};

} // namespace rtstest
