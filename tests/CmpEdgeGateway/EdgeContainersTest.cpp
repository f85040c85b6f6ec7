// Session containers: the session task answering timed-out pending requests, groups and their
// members with copied subscriptions, the release of everything a session holds, the clean-up of
// entries no session holds, the shared handler and the header-only response.
#include <gtest/gtest.h>

#include "../support/BackToStart.h"
#include "EdgeContainers.h"
#include "EdgeGatewayInternal.h"
#include "EdgeSession.h"
#include "SysTime.h"
#include "wire/EdgePacketHeader.h"

#include <chrono>
#include <thread>

namespace {

// Each test gets one session whose task runs beside the test body. What that task also works on is
// therefore read under the list's lock, and contexts are filled in before they are listed.
class EdgeContainersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_.Take();
        ASSERT_EQ(EdgeCommonInit(), ERR_OK);
        ASSERT_EQ(EdgeSessionsInit(), ERR_OK);
        EdgeGetSettings()->ulMaxSessions = 4;
        conn_.ulSendSize = 256;
        EdgeSessionIdentifier id = {};
        session_ = EdgeSessionCreate(&id, 600000, &conn_);
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(EdgeSessionsDeleteAll(), ERR_OK);
        EXPECT_EQ(EdgeSessionsCleanup(), ERR_OK);
        // Counted after EdgeSessionsCleanup, not before it, because one test leaves entries on
        // purpose that belong to no session's lists and that the cleanup has to take.
        const EdgeContainerCounts n = EdgeContainersInUse();
        EXPECT_EQ(n.ulContexts + n.ulRefs + n.ulGroups + n.ulPlcs, 0u);
        EXPECT_EQ(EdgeCommonCleanup(), ERR_OK);
        start_.ExpectAllBack();
    }
    static RTS_UI16 U16(const EdgePacket *p, size_t off) { return LeGet16(p->pData + off); }
    static RTS_UI32 U32(const EdgePacket *p, size_t off) { return LeGet32(p->pData + off); }
    // Fills a pending request but does not list it, so a test can still change it before the
    // session task sees it. A ulTimeout of 0 means that it does not time out.
    EdgeNotificationContext *Pending(RTS_UI32 ulRequestId, RTS_UI32 ulTimeout)
    {
        EdgeNotificationContext *c = EdgeNotificationContextCreate(session_, 0);
        EXPECT_NE(c, nullptr);
        // The time-out answer has to repeat this group and service in its header.
        c->ServiceGroup = 5;
        c->ServiceId = 4;
        c->RequestId = ulRequestId;
        c->Start = SysTimeGetMs();
        c->Timeout = ulTimeout;
        return c;
    }
    EdgePlc *Plc(RTS_UI64 ref)
    {
        EdgePlc *p = EdgePlcCreate(session_);
        EXPECT_NE(p, nullptr);
        // Set before the controller is listed, so that it can be found by its reference from the
        // moment it is in the session.
        p->PlcReference = ref;
        EXPECT_EQ(EdgePlcAdd(p), ERR_OK);
        return p;
    }
    EdgeGroup *Group(RTS_UI64 ref)
    {
        EdgeGroup *g = EdgeGroupCreate(session_);
        EXPECT_NE(g, nullptr);
        g->GroupReference = ref;
        EXPECT_EQ(EdgeGroupAdd(g), ERR_OK);
        return g;
    }
    support::StartPoint start_;
    EdgeConnection conn_ = {};
    EdgeSession *session_ = nullptr;
};

TEST_F(EdgeContainersTest, TimedOutRequestIsAnsweredWith2565AndDoneOnesGoQuietly)
{
    // The request ids tell the three apart: 99 runs out after 200 ms, 100 is marked done and 101
    // has no time-out, so an answer with 99 can come from the first alone.
    EdgeNotificationContext *timed = Pending(99, 200);
    EdgeNotificationContext *done = Pending(100, 0);
    EdgeNotificationContext *waiting = Pending(101, 0); /* no time-out: stays */
    EdgePlc *plc = Plc(1);
    // The controller refers to the context that is about to time out; the last check of the test
    // looks at what becomes of this pointer.
    plc->PendingConnect = timed;
    const auto t0 = std::chrono::steady_clock::now();
    done->Done = 1; /* before the session task can see it */
    // From here on the session task may free timed and done, so the test does not read through
    // these pointers again. The one for waiting is just compared.
    for (EdgeNotificationContext *c : {timed, done, waiting})
        ASSERT_EQ(EdgeNotificationContextAdd(c, &session_->ActiveNotificationContexts), ERR_OK);

    EdgePacket *p = nullptr;
    // Polls every 10 ms and gives up after three seconds, so a missing answer fails the test
    // instead of hanging it.
    while (p == nullptr && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p = EdgeSessionGetNextTxPacket(session_, nullptr);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_EQ(p->ulSize, EDGE_PACKET_HEADER_LEN);
    EXPECT_EQ(U16(p, offsetof(EdgePacketHeader, usServiceGroup)), 5);
    EXPECT_EQ(U16(p, offsetof(EdgePacketHeader, usServiceId)), EDGE_KIND_RESPONSE | 4);
    EXPECT_EQ(U32(p, offsetof(EdgePacketHeader, ulRequestId)), 99u);
    EXPECT_EQ(U16(p, offsetof(EdgePacketHeader, usResult)), ERR_EDGE_PENDING_TIMEOUT);
    EXPECT_EQ(U32(p, offsetof(EdgePacketHeader, ulSessionId)), session_->ulSessionId);
    EXPECT_EQ(p->bKeep, 0u);
    EdgePacketFree(p);

    std::this_thread::sleep_for(std::chrono::milliseconds(250)); /* more passes: nothing else is answered */
    EXPECT_EQ(EdgeSessionGetNextTxPacket(session_, nullptr), nullptr);
    {
        std::lock_guard<std::recursive_mutex> lock(session_->ActiveNotificationContexts.Lock);
        // Both the answered and the done context have left the list.
        EXPECT_EQ(session_->ActiveNotificationContexts.ulCount, 1u);
        EXPECT_EQ(session_->ActiveNotificationContexts.First(), waiting);
    }
    // The lock on the context list was released at the end of its block, so the test does not hold
    // the two locks together.
    std::lock_guard<std::recursive_mutex> lock(session_->Plcs.Lock);
    EXPECT_EQ(plc->PendingConnect, nullptr); /* never left pointing at the freed context */
}

TEST_F(EdgeContainersTest, GroupMembersAndCopiedSubscriptions)
{
    EdgeGroup *g = Group(10);
    EdgePlc *a = Plc(20);
    EdgePlc *b = Plc(21);
    EXPECT_EQ(EdgeSessionFindGroup(session_, 10), g);
    EXPECT_EQ(EdgeSessionFindGroup(session_, 11), nullptr);
    EXPECT_EQ(EdgeSessionFindPlc(session_, 21), b);
    EXPECT_EQ(EdgeSessionFindPlc(session_, 22), nullptr);

    EXPECT_EQ(EdgeGroupAddPlc(g, a), ERR_OK);
    EXPECT_EQ(EdgeGroupAddPlc(g, a), ERR_DUPLICATE);
    // A membership is recorded on both sides: the group refers to the controller and the
    // controller to the group. The refused second add leaves both in place.
    EXPECT_EQ(EdgeRefContains(a, &g->Members), 1u);
    EXPECT_EQ(EdgeRefContains(g, &a->GroupRefs), 1u);

    /* a group subscription is copied to a controller that joins later */
    EdgeNotificationContext *sub = EdgeNotificationContextCreate(session_, 0);
    ASSERT_NE(sub, nullptr);
    sub->RequestId = 5;
    sub->Flags = EDGE_NOTIFY_PLC_STATE | EDGE_NOTIFY_APP_STATE;
    EdgeNotificationContextAdd(sub, &g->NotificationContexts);
    EXPECT_EQ(EdgeGroupAddPlc(g, b), ERR_OK);
    // Controller b had no subscriptions of its own, so the first entry is the copy made on
    // joining.
    EdgeNotificationContext *copy = b->NotificationContexts.First();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->RequestId, 5u);
    EXPECT_EQ(copy->Flags, sub->Flags);
    // The owner marks the group that the copy came from; once b leaves that group, its list is
    // empty again.
    EXPECT_EQ(copy->Owner, g);
    EXPECT_EQ(b->ConnectCount, 0); /* a controller without handler does not connect */

    EXPECT_EQ(EdgeGroupRemovePlc(g, b), ERR_OK);
    EXPECT_TRUE(b->NotificationContexts.Empty());
    EXPECT_EQ(b->ConnectCount, 0); /* the failed connect is not undone a second time */
    // Controller a is still a member; the flag changes to 1 when the last one leaves.
    EXPECT_EQ(g->Empty, 0u);
    EXPECT_EQ(EdgeGroupRemovePlc(g, a), ERR_OK);
    EXPECT_EQ(g->Empty, 1u);
    // The member is already gone, and removing it again is reported as an error.
    EXPECT_EQ(EdgeRefRemove(a, &g->Members), ERR_NO_OBJECT);
    EXPECT_TRUE(a->GroupRefs.Empty());

    EdgePlcRef *r = EdgeRefCreate();
    ASSERT_NE(r, nullptr);
    // A new reference carries a marker of its own until it is filled, so Pointer is set before the
    // reference is added.
    EXPECT_EQ(r->Pointer, EDGE_REF_UNFILLED);
    r->Pointer = a;
    EXPECT_EQ(EdgeRefAdd(r, &g->Members), ERR_OK);
    EXPECT_EQ(EdgeRefAdd(r, &g->Members), ERR_PARAMETER); /* a reference lives in one list */
    // The search goes by the object referred to, here a, and not by the reference r.
    EXPECT_EQ(EdgeRefRemove(a, &g->Members), ERR_OK);
}

TEST_F(EdgeContainersTest, ADeletedSessionTakesEverythingItHeld)
{
    // The checks below compare with these counts, so they hold whatever was in use before.
    const EdgeContainerCounts before = EdgeContainersInUse();
    // The group and the first controller both get reference 1; the two kinds are listed
    // separately, so this is no duplicate.
    EdgeGroup *g = Group(1);
    for (RTS_UI64 ref = 1; ref <= 12; ++ref) { /* more than a pool step */
        EdgePlc *p = Plc(ref);
        const RTS_UI8 login[] = {1, 2, 3};
        ASSERT_EQ(EdgePlcSetLoginData(p, login, sizeof(login)), ERR_OK);
        ASSERT_EQ(EdgeGroupAddPlc(g, p), ERR_OK);
        EdgeNotificationContextAdd(EdgeNotificationContextCreate(session_, 0), &p->NotificationContexts);
    }
    // Contexts now hang in all three places: one on each controller, one on the group and one on
    // the session, 14 in total. The group's was added after the controllers had joined, so none of
    // them received a copy.
    EdgeNotificationContextAdd(EdgeNotificationContextCreate(session_, 1), &g->NotificationContexts);
    EdgeNotificationContextAdd(Pending(7, 0), &session_->ActiveNotificationContexts);
    EXPECT_EQ(EdgeContainersInUse().ulPlcs, before.ulPlcs + 12);
    // Twelve memberships with a reference on each side make 24.
    EXPECT_EQ(EdgeContainersInUse().ulRefs, before.ulRefs + 24);

    EXPECT_EQ(EdgeSessionDelete(session_), ERR_OK);
    session_ = nullptr;
    const EdgeContainerCounts after = EdgeContainersInUse();
    EXPECT_EQ(after.ulContexts, before.ulContexts);
    EXPECT_EQ(after.ulRefs, before.ulRefs);
    EXPECT_EQ(after.ulGroups, before.ulGroups);
    EXPECT_EQ(after.ulPlcs, before.ulPlcs);
}

TEST_F(EdgeContainersTest, CleanupTakesEntriesNoSessionHoldsAndTheSharedHandler)
{
    /* created for a request that failed before they were listed, then the session ended */
    EdgePlc *orphan = EdgePlcCreate(session_);
    ASSERT_NE(orphan, nullptr);
    const RTS_UI8 login[] = {9};
    EdgePlcSetLoginData(orphan, login, 1);
    ASSERT_NE(EdgeGroupCreate(session_), nullptr);
    EdgeNotificationContextAdd(EdgeNotificationContextCreate(session_, 0), &orphan->NotificationContexts);

    RTS_HANDLE hShared = EdgeSessionsGetSharedHandler();
    ASSERT_NE(hShared, nullptr);
    EdgeNotificationContext *c = EdgeNotificationContextCreate(session_, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Handler, hShared);
    // The context was not put in a list, hence the null list.
    EXPECT_EQ(EdgeNotificationContextDelete(c, nullptr), ERR_OK);
    EXPECT_EQ(EdgeSessionsGetSharedHandler(), hShared); /* a context never deletes the shared handler */

    EXPECT_EQ(EdgeSessionsDeleteAll(), ERR_OK);
    session_ = nullptr;
    // TearDown calls EdgeSessionsDeleteAll and EdgeSessionsCleanup once more and expects ERR_OK,
    // so both have to accept a second call with nothing left to do.
    EXPECT_EQ(EdgeSessionsCleanup(), ERR_OK); /* pool leak reports are checked in TearDown */
    EXPECT_EQ(EdgeSessionsGetSharedHandler(), nullptr);
    EXPECT_EQ(EdgeNotificationContextCreate(nullptr, 1), nullptr); /* no shared handler, no pool */
    EXPECT_EQ(EdgeNotificationContextCreate(nullptr, 0), nullptr);
}

TEST_F(EdgeContainersTest, SimpleResponseIsHeaderOnlyWithTheResult)
{
    EXPECT_EQ(EdgeSessionSendSimpleResponse(nullptr, 5, 2, 1, 0, 0), ERR_PARAMETER);
    // Has to come back as the acknowledge id of the answer, checked at the end.
    session_->ulLastReceivedId = 6;
    ASSERT_EQ(EdgeSessionSendSimpleResponse(session_, 6, 3, 0x1234, 1, ERR_EDGE_VARLIST_REFUSED), ERR_OK);
    EdgePacket *p = EdgeSessionGetNextTxPacket(session_, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ulSize, EDGE_PACKET_HEADER_LEN);
    EXPECT_EQ(p->bKeep, 1u);
    EXPECT_EQ(U16(p, offsetof(EdgePacketHeader, usServiceGroup)), 6);
    EXPECT_EQ(U16(p, offsetof(EdgePacketHeader, usServiceId)), EDGE_KIND_RESPONSE | 3);
    // The service length counts what follows the header, and a simple response has no body.
    EXPECT_EQ(U32(p, offsetof(EdgePacketHeader, ulServiceLength)), 0u);
    EXPECT_EQ(U16(p, offsetof(EdgePacketHeader, usResult)), ERR_EDGE_VARLIST_REFUSED);
    EXPECT_EQ(U32(p, offsetof(EdgePacketHeader, ulRequestId)), 0x1234u);
    EXPECT_EQ(U32(p, offsetof(EdgePacketHeader, ulMessageId)), 0u);
    EXPECT_EQ(U32(p, offsetof(EdgePacketHeader, ulAckId)), 6u);
    EdgePacketFree(p);
}

} // namespace
