// Callback objects of the handler: the event of the default Notify and its ownership, the default
// answers of the questions, and the list callback's choice of reasons.
#include <gtest/gtest.h>

#include "KelvorinthCallback.h"
#include "SysEvent.h"

namespace {

CKelvorinth *const kHandler = reinterpret_cast<CKelvorinth *>(0x1000);

TEST(KelvorinthCallback, DefaultNotifySetsItsEventOnly)
{
    RTS_HANDLE hEvent = SysEventCreate(nullptr, nullptr);
    ASSERT_NE(hEvent, nullptr);
    {
        CKelvorinthCallback cb(hEvent, 0);
        EXPECT_EQ(cb.Notify(kHandler, KELV_NOTIFY_STATE, 4), 1);
        EXPECT_EQ(SysEventWait(hEvent, 1000), ERR_OK);
        EXPECT_EQ(cb.Query(kHandler, nullptr, 0, 77), 77);
        EXPECT_EQ(cb.RequestCredentials(kHandler, 1, nullptr, 0, nullptr, 0), 58);
        EXPECT_EQ(cb.RequestNewUser(kHandler, nullptr, 0, nullptr, 0, nullptr), 58);
    }
    /* Not owned: the event outlives the callback object. */
    EXPECT_EQ(SysEventSet(hEvent), ERR_OK);
    /* Owned: the callback object deletes it (the leak check sees it otherwise). */
    CKelvorinthCallback *pOwner = new CKelvorinthCallback(hEvent);
    EXPECT_EQ(pOwner->m_bOwnEvent, 1u);
    delete pOwner;

    for (RTS_HANDLE none : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        CKelvorinthCallback cb(none);
        EXPECT_EQ(cb.Notify(kHandler, KELV_NOTIFY_UPDATE_READY, 0), 0);
    }
}

struct Seen {
    int calls = 0;
    CKelvorinth *pHandler = nullptr;
    RTS_UINTPTR data = 0;
};

RTS_INTPTR Receive(CKelvorinth *pHandler, RTS_UINTPTR ulData, void *pUser)
{
    auto *s = static_cast<Seen *>(pUser);
    s->calls++;
    s->pHandler = pHandler;
    s->data = ulData;
    return 56;
}

TEST(KelvorinthCallback, ListCallbackForwardsReasonsOneTwoAndSixOnly)
{
    Seen seen;
    CKelvorinthVarListCallback cb(Receive, &seen);
    EXPECT_EQ(cb.m_hEvent, nullptr);
    EXPECT_EQ(cb.m_bOwnEvent, 0u);
    const struct {
        RTS_UI64 reason;
        RTS_INTPTR answer;
    } cases[] = {{0, 0}, {1, 56}, {2, 56}, {3, 0}, {4, 0}, {5, 0}, {6, 56}, {7, 0}};
    int expectedCalls = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(cb.Notify(kHandler, c.reason, 0xAB00 + c.reason), c.answer) << c.reason;
        expectedCalls += c.answer != 0;
        EXPECT_EQ(seen.calls, expectedCalls) << c.reason;
    }
    EXPECT_EQ(seen.pHandler, kHandler);
    EXPECT_EQ(seen.data, 0xAB06u);
    EXPECT_EQ(cb.Notify(nullptr, 2, 1), 0);
    EXPECT_EQ(seen.calls, expectedCalls);
    CKelvorinthVarListCallback none(nullptr, &seen);
    EXPECT_EQ(none.Notify(kHandler, 2, 1), 0);
    EXPECT_EQ(cb.Query(kHandler, nullptr, 0, 3), 3);
}

} // namespace
