// Events: creation and opening, patterns, registration limits, posting order and user parameters,
// removal during a post, deletion during and after posts.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "CmpEventMgr.h"
#include "ComponentModel.h"
#include "CmpMemPool.h"

namespace {

// Tests the event manager by posting events and checking which callbacks ran, in which order and
// with what user parameter. The environment prepares the memory pool once, before the first test
// runs. Most callbacks append a tag and their user parameter to one shared vector, which a test
// compares with the expected list right after the post, since callbacks run inside the posting
// call. The EventTest fixture empties that vector before each test and deletes all events
// afterwards. The threaded test counts in an atomic instead, and the last test does without the
// fixture and runs the manager's own init and exit hooks.
struct EventEnv : ::testing::Environment {
    void SetUp() override { CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0); }
};
// The initializer registers the environment before main runs the tests. GoogleTest owns the object
// from then on, so it must not be deleted here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new EventEnv);

// Has no lock: only callbacks posted from the test's own thread may write to it.
std::vector<std::pair<int, void *>> g_calls;
void Cb1(EVENT_PARAM *p) { g_calls.push_back({1, p->pUserParameter}); }
void Cb2(EVENT_PARAM *p) { g_calls.push_back({2, p->pUserParameter}); }
void Cb3(EVENT_PARAM *p) { g_calls.push_back({3, p->pUserParameter}); }

constexpr CMPID PROVIDER = 0x4711;

class EventTest : public ::testing::Test {
protected:
    void SetUp() override { g_calls.clear(); }
    // Some tests end with live events, so this keeps their ids and callbacks from reaching the
    // next test.
    void TearDown() override { EventDeleteAll(); }
};

TEST_F(EventTest, PostReachesCallbacksInRegistrationOrderWithTheirUserParameters)
{
    // Preset to 99 so that ERR_OK can only come from EventCreate writing it.
    RTS_RESULT r = 99;
    RTS_HANDLE h = EventCreate(0x10001, PROVIDER, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction2(h, Cb2, 0, (void *)2), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction(h, Cb1, 0), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction2(h, Cb2, 0, (void *)5), ERR_OK); /* same function, other parameter */
    // An entry is identified by function and user parameter together. Cb2 with 5 is already there,
    // so the repeat is refused and the count below stays at 4.
    EXPECT_EQ(EventRegisterCallbackFunction2(h, Cb2, 0, (void *)5), ERR_DUPLICATE);
    static int instance = 7;
    static EVENT_CALLBACK_BASE base{nullptr, &instance};
    // The callback receives &instance as hInst and reads 7 through it, which tells its calls from
    // those of Cb1 to Cb3.
    static ICmpEventCallback itf{&base, [](RTS_HANDLE hInst, EVENT_PARAM *p) {
                                     g_calls.push_back({*static_cast<int *>(hInst), p->pUserParameter});
                                 }};
    EXPECT_EQ(EventRegisterCallback2(h, &itf, (void *)9), ERR_OK);
    EXPECT_EQ(EventRegisteredCallbacks(h, &r), 4u);
    int value = 42;
    EXPECT_EQ(EventPost2(h, 1, 1, &value), ERR_OK);
    const std::vector<std::pair<int, void *>> expected{{2, (void *)2}, {1, nullptr}, {2, (void *)5}, {7, (void *)9}};
    EXPECT_EQ(g_calls, expected);
    /* Unregistering by function without a parameter removes the first entry of it. */
    EXPECT_EQ(EventUnregisterCallbackFunction(h, Cb2), ERR_OK);
    // The interface is found by its pointer alone, without the parameter 9 it was registered with.
    // Of the four entries, Cb1 and Cb2 with 5 remain, still in their old order.
    EXPECT_EQ(EventUnregisterCallback(h, &itf), ERR_OK);
    g_calls.clear();
    EventPost2(h, 1, 1, &value);
    EXPECT_EQ(g_calls, (std::vector<std::pair<int, void *>>{{1, nullptr}, {2, (void *)5}}));
    EXPECT_EQ(EventUnregisterCallbackFunction(h, Cb3), ERR_NO_OBJECT);
    EXPECT_EQ(EventUnregisterCallbackFunction(h, nullptr), ERR_PARAMETER);
}

TEST_F(EventTest, CreateOpenAndLimits)
{
    RTS_RESULT r = 0;
    EXPECT_EQ(EventOpen(0x20003, PROVIDER, &r), RTS_INVALID_HANDLE); /* not yet created */
    EXPECT_EQ(r, ERR_NO_OBJECT);
    RTS_HANDLE h = EventCreate2(0x20003, PROVIDER, 2, &r);
    ASSERT_EQ(r, ERR_OK);
    // Id and provider together make an event unique: the same pair is refused, while the same id
    // under PROVIDER + 1 gives a separate event.
    EXPECT_EQ(EventCreate(0x20003, PROVIDER, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_DUPLICATE);
    RTS_HANDLE hOther = EventCreate(0x20003, PROVIDER + 1, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_NE(hOther, h);
    EXPECT_EQ(EventOpen(0x20003, PROVIDER, &r), h);
    // Closing ends only the use begun by EventOpen. The event itself lives on and still takes
    // callbacks through the same handle.
    EXPECT_EQ(EventClose(h), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction(h, Cb1, 0), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction(h, Cb2, 0), ERR_OK);
    // The event was created with room for 2 callbacks, so the third is refused.
    EXPECT_EQ(EventRegisterCallbackFunction(h, Cb3, 0), ERR_OUT_OF_LIMITS);
    EVENT_CREATE_OPTIONS noApp{EVENT_CALLBACKS_UNLIMITED, EVENT_FLAG_NO_APPLICATION_CALLBACKS};
    RTS_HANDLE hNoApp = EventCreate3(0x20004, PROVIDER, &noApp, &r);
    // The third argument marks an application callback: the flag refuses 1 and still admits 0.
    EXPECT_EQ(EventRegisterCallbackFunction(hNoApp, Cb1, 1), ERR_NOT_SUPPORTED);
    EXPECT_EQ(EventRegisterCallbackFunction(hNoApp, Cb1, 0), ERR_OK);
    // The class is the upper 16 bits and the number the lower 16, so 0x10006 splits into 1 and 6.
    EXPECT_EQ(EventGetClass(0x10006), 1);
    EXPECT_EQ(EventGetEvent(0x10006), 6);
    EXPECT_EQ(EventRegisterCallbackFunction(RTS_INVALID_HANDLE, Cb1, 0), ERR_PARAMETER);
}

TEST_F(EventTest, PatternsReceivePostsOfEveryProviderAndClass)
{
    RTS_RESULT r;
    RTS_HANDLE hA = EventCreate(0x30001, PROVIDER, &r);
    RTS_HANDLE hB = EventCreate(0x30001, PROVIDER + 1, &r);
    RTS_HANDLE hC = EventCreate(0x40001, PROVIDER, &r);
    RTS_HANDLE hD = EventCreate(0x40002, PROVIDER, &r);
    RTS_HANDLE hAnyProvider = EventOpen(0x30001, EVENT_ANY_PROVIDER, &r);
    ASSERT_EQ(r, ERR_OK);
    // Although opened with PROVIDER, this pattern is also expected to receive the post to hB,
    // whose provider is PROVIDER + 1.
    RTS_HANDLE hAnyClass = EventOpen(EVENT_ID(EVENT_ANY_CLASS, 1), PROVIDER, &r);
    ASSERT_EQ(r, ERR_OK);
    // Callbacks are registered on the patterns alone, so each recorded call must have come through
    // a pattern.
    EventRegisterCallbackFunction(hAnyProvider, Cb1, 0);
    EventRegisterCallbackFunction(hAnyClass, Cb2, 0);
    for (RTS_HANDLE h : {hA, hB, hC, hD})
        EventPost2(h, 1, 1, nullptr);
    /* A, B: both patterns; C: only the class pattern (number 1); D: none. */
    EXPECT_EQ(g_calls, (std::vector<std::pair<int, void *>>{{1, nullptr}, {2, nullptr}, {1, nullptr}, {2, nullptr}, {2, nullptr}}));
    EXPECT_EQ(EventOpen(0x30001, EVENT_ANY_PROVIDER, &r), hAnyProvider); /* opened again: the same record */
}

// A plain callback function cannot capture the test's locals, so the handle and the result pass
// through globals. The handle must be set before the post.
RTS_HANDLE g_hSelf;
RTS_RESULT g_selfResult;
void SelfRemoving(EVENT_PARAM *)
{
    g_calls.push_back({9, nullptr});
    g_selfResult = EventUnregisterCallbackFunction(g_hSelf, SelfRemoving);
}

TEST_F(EventTest, CallbackUnregisteringItselfDuringPost)
{
    RTS_RESULT r;
    g_hSelf = EventCreate(0x50001, PROVIDER, &r);
    EventRegisterCallbackFunction(g_hSelf, Cb1, 0);
    EventRegisterCallbackFunction(g_hSelf, SelfRemoving, 0);
    EventRegisterCallbackFunction(g_hSelf, Cb2, 0);
    EXPECT_EQ(EventPost2(g_hSelf, 1, 1, nullptr), ERR_OK);
    // The running post still uses the entry, so its removal is only marked and completes when the
    // post ends.
    EXPECT_EQ(g_selfResult, ERR_PENDING);
    EXPECT_EQ(EventRegisteredCallbacks(g_hSelf, &r), 2u); /* gone once the post ended */
    g_calls.clear();
    EventPost2(g_hSelf, 1, 1, nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::pair<int, void *>>{{1, nullptr}, {2, nullptr}}));
}

RTS_HANDLE g_hDeleted;
RTS_RESULT g_deleteResult;
void DeletingCallback(EVENT_PARAM *) { g_deleteResult = EventDelete(g_hDeleted); }

TEST_F(EventTest, PostsToDeletedEventsAreRefused)
{
    RTS_RESULT r;
    RTS_HANDLE h = EventCreate(0x60001, PROVIDER, &r);
    EventRegisterCallbackFunction(h, Cb1, 0);
    EXPECT_EQ(EventDelete(h), ERR_OK);
    EXPECT_EQ(EventPost2(h, 1, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(EventPost(RTS_INVALID_HANDLE, nullptr), ERR_PARAMETER);
    EXPECT_EQ(EventDelete(h), ERR_PARAMETER);
    EXPECT_TRUE(g_calls.empty());

    /* Deleted by its own callback: the record is given back when the post ends. */
    g_hDeleted = EventCreate(0x60002, PROVIDER, &r);
    EventRegisterCallbackFunction(g_hDeleted, DeletingCallback, 0);
    EventRegisterCallbackFunction(g_hDeleted, Cb1, 0);
    // The delete removes both entries while the first is still running, so the post comes to Cb1,
    // skips it and returns that outcome.
    EXPECT_EQ(EventPost2(g_hDeleted, 1, 1, nullptr), ERR_NOTINITIALIZED); /* the skipped entry's answer */
    EXPECT_EQ(g_deleteResult, ERR_PENDING);
    EXPECT_TRUE(g_calls.empty()); /* Cb1 was removed before its turn */
    EXPECT_EQ(EventPost2(g_hDeleted, 1, 1, nullptr), ERR_PARAMETER);
    // Posting by id searches for the event and finds none, whereas a stale handle is rejected as a
    // bad parameter.
    EXPECT_EQ(EventPostByEvent(0x60002, PROVIDER, nullptr), ERR_NO_OBJECT);
    EXPECT_EQ(EventCreate(0x60002, PROVIDER, &r) != RTS_INVALID_HANDLE, true); /* the id is free again */
}

std::atomic<int> g_counter{0};
void Counting(EVENT_PARAM *) { g_counter++; }

// Posts by id race with registering, unregistering and deleting. Results inside the loop go
// unchecked because they depend on timing or on the pass: at i = 0 parameter 1 is unregistered
// before it was ever registered.
TEST_F(EventTest, ConcurrentPostsRegistrationsAndDeletions)
{
    RTS_RESULT r;
    std::atomic<bool> stop{false};
    std::atomic<RTS_HANDLE> hCurrent{EventCreate(0x70001, PROVIDER, &r)};
    std::thread poster([&] {
        while (!stop) {
            EVENT_PARAM p{};
            p.EventId = 0x70001;
            // May fail harmlessly between a delete and the following create, when the id does not
            // exist.
            EventPostByEvent(0x70001, PROVIDER, &p);
        }
    });
    // Parameter 7 lies outside the 0 to 2 used by the loop, so this entry stays until the first
    // delete at i = 49.
    EventRegisterCallbackFunction2(hCurrent, Counting, 0, (void *)(RTS_UINTPTR)7);
    // Waits up to about 2 s for a first call. Otherwise the loop could finish before the poster
    // thread gets to run, and the final count might be 0.
    for (int i = 0; i < 2000 && g_counter == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); /* the poster runs */
    for (int i = 0; i < 300; i++) {
        RTS_HANDLE h = hCurrent;
        EventRegisterCallbackFunction2(h, Counting, 0, (void *)(RTS_UINTPTR)(i % 3));
        EventUnregisterCallbackFunction2(h, Counting, (void *)(RTS_UINTPTR)((i + 1) % 3));
        if (i % 2 == 0)
            std::this_thread::yield();
        // Passes 49, 99 and so on to 299 replace the event, six times in all. The new event starts
        // without callbacks.
        if (i % 50 == 49) {
            EventDelete(h);
            hCurrent = EventCreate(0x70001, PROVIDER, &r);
        }
    }
    stop = true;
    // The thread uses stop by reference, so it must end before this function returns and before
    // TearDown deletes the events.
    poster.join();
    EXPECT_GT(g_counter.load(), 0);
}

std::vector<EVENTMGR_EVENT_PARAM> g_own;
// Copies the structure, so the checks after the calls do not depend on how long the manager keeps
// it.
void OwnCallback(EVENT_PARAM *p) { g_own.push_back(*static_cast<EVENTMGR_EVENT_PARAM *>(p->pParameter)); }

TEST(EventHooks, OwnEventsReportCreateOpenCloseDeleteAndCommCycle)
{
    ASSERT_EQ(CmpEventMgr__HookFunction(CH_INIT, 0, 0), ERR_OK);
    RTS_RESULT r;
    RTS_HANDLE hAll = EventOpen(EVENT_ID(1, EVENT_ANY_NUMBER), 0x5B, &r);
    ASSERT_EQ(r, ERR_OK);
    EventRegisterCallbackFunction(hAll, OwnCallback, 0);
    // Drops anything reported while the pattern was being set up, so that the count below starts
    // at the create.
    g_own.clear();
    RTS_HANDLE h = EventCreate(0x90001, PROVIDER, &r);
    EventOpen(0x90001, PROVIDER, &r);
    EventClose(h);
    EventDelete(h);
    CmpEventMgr__HookFunction(CH_COMM_CYCLE, 0, 0);
    // Create, open, close and delete give four entries carrying the event's id and provider, and
    // the cycle hook gives a fifth with id 0. The assertion stops the test before the indexing
    // below could run past the end.
    ASSERT_EQ(g_own.size(), 5u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(g_own[i].EventId, 0x90001u);
        EXPECT_EQ(g_own[i].CmpIdProvider, PROVIDER);
    }
    EXPECT_EQ(g_own[4].EventId, 0u);
    EXPECT_EQ(CmpEventMgr__HookFunction(CH_EXIT, 0, 0), ERR_OK);
}

} // namespace
