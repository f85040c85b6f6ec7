// Callback library: registration rules and limits, the event task's order and limits, class filters,
// sends in the caller's thread, unregistration and the event-manager events behind registrations.
#include "../support/CanRuntime.h"
#include "CmpLog.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using rtstest::WaitFor;

struct Call {
    RTS_UI32 spec;
    RTS_UI16 cls;
    void *data;
    std::thread::id thread;
};

std::mutex g_mutex;
std::vector<Call> g_calls;
std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> g(g_mutex);
    return g_calls;
}
size_t CallCount() { return Calls().size(); }

RTS_UINTPTR Record(RTS_UI32 spec, RTS_UI16 cls, void *data)
{
    std::lock_guard<std::mutex> g(g_mutex);
    g_calls.push_back({spec, cls, data, std::this_thread::get_id()});
    return 0;
}
RTS_UINTPTR Record2(RTS_UI32 spec, RTS_UI16 cls, void *data) { return Record(spec, cls, data); }

/* Holds the event task inside a callback until released. */
std::atomic<bool> g_busy{false}, g_release{false};
RTS_UINTPTR Block(RTS_UI32, RTS_UI16, void *)
{
    g_busy = true;
    while (!g_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

class CallbackTest : public rtstest::CanRuntimeTest {
protected:
    void SetUp() override
    {
        CanRuntimeTest::SetUp();
        std::lock_guard<std::mutex> g(g_mutex);
        g_calls.clear();
        g_busy = false;
        g_release = false;
    }
    void TearDown() override
    {
        g_release = true;
        CanRuntimeTest::TearDown();
    }
    /* Occupies the event task until Release(). */
    RTS_HANDLE Occupy()
    {
        RTS_I16 r = -1;
        RTS_HANDLE h = CB_RegisterCallback(Block, CB_SPEC(8099, 0, CB_ANY_CLASS), &r);
        EXPECT_EQ(CB_PostEvent(8099, 1, nullptr), 0);
        EXPECT_TRUE(WaitFor([] { return g_busy.load(); }));
        return h;
    }
};

TEST_F(CallbackTest, PostsOfZeroAndPredefinedEvents)
{
    RTS_I16 r = -1;
    RTS_HANDLE h = CB_RegisterCallback(Record, CB_SPEC(CB_ALL_EVENTS, 0, CB_ANY_CLASS), &r);
    ASSERT_NE(h, nullptr);
    RTS_HANDLE h2 = CB_RegisterCallback(Record, CB_SPEC(8001, 0, CB_ANY_CLASS), &r);
    EXPECT_EQ(CB_PostEvent(0, 1, nullptr), 0);
    EXPECT_EQ(CB_PostEvent(8001, 0, nullptr), 0);
    for (RTS_UI16 e : {1000, 1001, 1002, 1003, 1005, 1006}) {
        EXPECT_EQ(CB_PostEvent(e, 1, nullptr), CB_ERR_PREDEFINED) << e;
        EXPECT_EQ(CB_SendEvent(e, 1, nullptr), CB_ERR_PREDEFINED) << e;
    }
    /* A marker post: when it arrives, the posts before it were handled. */
    EXPECT_EQ(CB_PostEvent(8001, 3, nullptr), 0);
    ASSERT_TRUE(WaitFor([] { return CallCount() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(CallCount(), 2u); /* the specific and the all-events registration, nothing else */
    for (const Call &c : Calls())
        EXPECT_EQ(c.cls, 3);
    CB_UnregisterCallback(h);
    CB_UnregisterCallback(h2);
}

TEST_F(CallbackTest, PostsMadeWhileTheTaskIsBusyArriveNewestFirst)
{
    RTS_I16 r = -1;
    RTS_HANDLE h = CB_RegisterCallback(Record, CB_SPEC(8001, 0, CB_ANY_CLASS), &r);
    RTS_HANDLE hBlock = Occupy(); /* registrations wait while a callback runs: made before */
    int a = 1, b = 2, c = 3;
    for (int *p : {&a, &b, &c})
        EXPECT_EQ(CB_PostEvent(8001, 16, p), 0);
    g_release = true;
    ASSERT_TRUE(WaitFor([] { return CallCount() == 3; }));
    const std::vector<Call> calls = Calls();
    EXPECT_EQ(calls[0].data, &c);
    EXPECT_EQ(calls[1].data, &b);
    EXPECT_EQ(calls[2].data, &a);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].spec, CB_EncodeSpec(8001, 128));
    EXPECT_EQ(calls[0].cls, 16);
    CB_UnregisterCallback(h);
    CB_UnregisterCallback(hBlock);
}

TEST_F(CallbackTest, SixteenPostsWaitTheSeventeenthIsRefused)
{
    RTS_HANDLE hBlock = Occupy();
    for (int i = 0; i < CB_MAX_PENDING_POSTS; i++)
        EXPECT_EQ(CB_PostEvent(8002, 1, nullptr), 0) << i;
    EXPECT_EQ(CB_PostEvent(8002, 1, nullptr), CB_ERR_POSTS_FULL);
    g_release = true;
    /* Once the task has taken them, posting works again. */
    EXPECT_TRUE(WaitFor([] { return CB_PostEvent(8002, 1, nullptr) == CB_OK; }));
    CB_UnregisterCallback(hBlock);
}

TEST_F(CallbackTest, ClassFilters)
{
    RTS_I16 r = -1;
    RTS_HANDLE any = CB_RegisterCallback(Record, CB_SPEC(8001, 0, CB_ANY_CLASS), &r);
    RTS_HANDLE only16 = CB_RegisterCallback(Record2, CB_SPEC(8001, 0, 16), &r);
    ASSERT_TRUE(any != nullptr && only16 != nullptr);
    struct Case {
        RTS_UI16 cls;
        size_t calls;
    };
    for (const Case &c : {Case{1, 1}, Case{16, 2}, Case{17, 1}, Case{0xFFFF, 1}}) {
        {
            std::lock_guard<std::mutex> g(g_mutex);
            g_calls.clear();
        }
        /* Sends run in the caller's thread: every call is made when the send returns. */
        EXPECT_EQ(CB_SendEvent(8001, c.cls, nullptr), 0);
        EXPECT_EQ(CallCount(), c.calls) << c.cls;
        for (const Call &call : Calls())
            EXPECT_EQ(call.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(CB_SendEvent(8050, 1, nullptr), CB_ERR_SEND); /* nobody made that event */
    CB_UnregisterCallback(any);
    CB_UnregisterCallback(only16);
}

TEST_F(CallbackTest, RegistrationsLimitsAndEventManagerEvents)
{
    RTS_I16 r = -1;
    EXPECT_EQ(CB_RegisterCallback(nullptr, CB_SPEC(8001, 0, CB_ANY_CLASS), &r), nullptr);
    EXPECT_EQ(r, CB_ERR_DUPLICATE);
    /* A predefined event stands for an event of a provider that is not part of this system. */
    EXPECT_EQ(CB_RegisterCallback(Record, CB_SPEC(1000, 0, CB_ANY_CLASS), &r), nullptr);
    EXPECT_EQ(r, CB_ERR_EVENT_MGR);
    EXPECT_EQ(CB_GetNumberActiveCallbacks(0), 0u);
    RTS_HANDLE a = CB_RegisterCallback(Record, CB_SPEC(8001, 0, CB_ANY_CLASS), &r);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CB_RegisterCallback(Record, CB_SPEC(8001, 0, CB_ANY_CLASS), &r), nullptr);
    EXPECT_EQ(r, CB_ERR_DUPLICATE);
    RTS_HANDLE b = CB_RegisterCallback(Record, CB_SPEC(8001, 0, 16), &r);
    ASSERT_NE(b, nullptr);
    RTS_RESULT er = ERR_OK;
    RTS_HANDLE hEvent = EventOpen(8001, CB_EVENT_PROVIDER, &er);
    ASSERT_EQ(er, ERR_OK);
    EXPECT_EQ(EventRegisteredCallbacks(hEvent, &er), 1u);
    EXPECT_EQ(CB_GetNumberActiveCallbacks(0), 2u);
    EXPECT_EQ(CB_GetHandleOfCallback(1, &r), b); /* newest first */
    EXPECT_EQ(CB_GetHandleOfCallback(2, &r), a);
    EXPECT_EQ(CB_GetHandleOfCallback(3, &r), nullptr);
    EXPECT_EQ(r, CB_ERR_DUPLICATE);
    CB_CALLBACK_INFO info{};
    EXPECT_EQ(CB_GetCallback(b, &info), 0);
    EXPECT_EQ(info.pfCallback, Record);
    EXPECT_EQ(info.usEvent, 8001);
    EXPECT_EQ(info.usClassFilter, 16);
    EXPECT_EQ(CB_GetCallback(b, nullptr), CB_ERR_HANDLE);

    /* The remaining registration of the event keeps receiving after the other one is gone. */
    EXPECT_EQ(CB_UnregisterCallback(a), 0);
    EXPECT_EQ(EventRegisteredCallbacks(hEvent, &er), 1u);
    EXPECT_EQ(CB_SendEvent(8001, 16, nullptr), 0);
    EXPECT_EQ(CallCount(), 1u);
    EXPECT_EQ(CB_IsHandleValid(b, &r), 1); /* the only registration */
    EXPECT_EQ(CB_IsHandleValid(a, &r), 0);
    EXPECT_EQ(CB_UnregisterCallback(b), 0);
    EXPECT_EQ(CB_IsHandleValid(b, &r), 0);
    /* Nobody uses the event any more: it is gone from the event manager. */
    EXPECT_EQ(EventOpen(8001, CB_EVENT_PROVIDER, &er), RTS_INVALID_HANDLE);

    std::vector<RTS_HANDLE> handles;
    for (RTS_UI16 i = 0; i < CB_MAX_REGISTRATIONS; i++) {
        handles.push_back(CB_RegisterCallback(Record, CB_SPEC(8200 + i, 0, CB_ANY_CLASS), &r));
        EXPECT_NE(handles.back(), nullptr) << i;
    }
    EXPECT_EQ(CB_RegisterCallback(Record, CB_SPEC(8300, 0, CB_ANY_CLASS), &r), nullptr);
    EXPECT_EQ(r, CB_ERR_NO_RECORD);
    for (RTS_HANDLE h : handles)
        EXPECT_EQ(CB_UnregisterCallback(h), 0);
    EXPECT_EQ(CB_GetNumberActiveCallbacks(0), 0u);
}

TEST_F(CallbackTest, UnregisteringNullOrTwiceChangesNothing)
{
    RTS_I16 r = -1;
    RTS_HANDLE a = CB_RegisterCallback(Record, CB_SPEC(8001, 0, CB_ANY_CLASS), &r);
    RTS_HANDLE b = CB_RegisterCallback(Record, CB_SPEC(8002, 0, CB_ANY_CLASS), &r);
    EXPECT_EQ(CB_UnregisterCallback(nullptr), CB_ERR_HANDLE);
    EXPECT_EQ(CB_UnregisterCallback(a), 0);
    EXPECT_EQ(CB_UnregisterCallback(a), CB_ERR_HANDLE);
    EXPECT_EQ(CB_GetNumberActiveCallbacks(0), 1u);
    EXPECT_EQ(CB_SendEvent(8002, 1, nullptr), 0);
    EXPECT_EQ(CallCount(), 1u);
    /* The record given back once is taken by the next registration, not twice. */
    RTS_HANDLE c = CB_RegisterCallback(Record, CB_SPEC(8003, 0, CB_ANY_CLASS), &r);
    RTS_HANDLE d = CB_RegisterCallback(Record, CB_SPEC(8004, 0, CB_ANY_CLASS), &r);
    EXPECT_NE(c, d);
    for (RTS_HANDLE h : {b, c, d})
        EXPECT_EQ(CB_UnregisterCallback(h), 0);
}

TEST_F(CallbackTest, PostWhileTheTaskIsStoppedIsReported)
{
    RTS_I16 r = -1;
    RTS_HANDLE h = CB_RegisterCallback(Record, CB_SPEC(8001, 0, CB_ANY_CLASS), &r);
    EXPECT_EQ(CmpTiqCallback__HookFunction(CH_EXIT_TASKS, 0, 0), ERR_OK);
    EXPECT_EQ(CB_PostEvent(8001, 1, nullptr), CB_ERR_HANDLE);
    /* Sends still work in the caller's thread. */
    EXPECT_EQ(CB_SendEvent(8001, 1, nullptr), 0);
    EXPECT_EQ(CallCount(), 1u);
    CB_UnregisterCallback(h);
}

/* At the stop the event task is woken and waited for: a task not done within a second (inside a
   callback here; on a loaded machine, one not run for a while) ends on its own, is never forced,
   and its record and blocks come back (the fixture's end checks). */
TEST_F(CallbackTest, TheStopWaitsForTheTaskInsteadOfForcingIt)
{
    RTS_HANDLE hBlock = Occupy();
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        g_release = true;
    });
    EXPECT_EQ(CmpTiqCallback__HookFunction(CH_EXIT_TASKS, 0, 0), ERR_OK);
    release.join();
    int forced = 0;
    LOG_ENTRY e;
    RTS_RESULT r = ERR_OK;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(nullptr, i, &e, &r))
        if (strstr(e.szInfo, "TiqEventTask") != nullptr && strstr(e.szInfo, "forcing") != nullptr)
            forced++;
    EXPECT_EQ(forced, 0);
    EXPECT_EQ(CB_UnregisterCallback(hBlock), 0);
}

TEST_F(CallbackTest, CallbacksReceiveTheEventsCategory)
{
    const std::vector<std::pair<RTS_UI16, RTS_UI32>> cases = {
        {999, 0}, {1000 + 4, 1}, {1998, 1}, {1999, 0}, {2500, 2}, {3000, 4}, {4998, 8}, {5000, 16},
        {6000, 32}, {7998, 64}, {8000, 128}, {9998, 128}, {9999, 0}, {10000, 512}, {65000, 512}};
    for (const auto &[event, category] : cases) {
        RTS_I16 r = -1;
        RTS_HANDLE h = CB_RegisterCallback(Record, CB_SPEC(event, 0, CB_ANY_CLASS), &r);
        ASSERT_NE(h, nullptr) << event;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            g_calls.clear();
        }
        EXPECT_EQ(CB_SendEvent(event, 1, nullptr), 0);
        ASSERT_EQ(CallCount(), 1u) << event;
        EXPECT_EQ(Calls()[0].spec, CB_EncodeSpec(event, category)) << event;
        CB_UnregisterCallback(h);
    }
}

RTS_UINTPTR Sum(RTS_UINTPTR a, RTS_UINTPTR b, RTS_UINTPTR c) { return a + 10 * b + 100 * c; }

TEST(CallbackCoding, WordsCategoriesAndIndexedCalls)
{
    EXPECT_EQ(CB_EncodeSpec(8001, 128), (8001u << 16) | 128u);
    EXPECT_EQ(CB_DecodeEvent(CB_EncodeSpec(8001, 128)), 8001);
    EXPECT_EQ(CB_DecodeClass(0x1234FFFFu), -1);
    EXPECT_EQ(CB_GetSupplierVersion(0), 257u);
    EXPECT_EQ(CB_CallFunctionByIndex(Sum, 1, 2, 3, 99), 321u);
}

} // namespace
