// Controller management services through the dispatcher with simulated controllers: adding with
// groups, duplicates, removing, connecting, group subscriptions and their notifications, raw
// services, malformed requests; and the notification callbacks fed with fabricated records.
#include "ControllerServicesFixture.h"

#include "EdgePlcRequests.h"

using namespace ctltest;
using namespace cloudreq;

namespace {

// Registered while the statics are set up, before the tests start. Googletest takes ownership of
// the environment and deletes it, so it must not be deleted here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);

constexpr RTS_UI16 kPlcGroup = EDGE_SG_PLC_MANAGEMENT;

// Matches failed answers as well, because the result is not looked at. Tests that send several
// connects add the request id to tell the answers apart.
bool IsConnectAnswer(const Packet &p)
{
    return p.usGroup == kPlcGroup && p.usKind == EDGE_KIND_RESPONSE && p.usService == EDGE_SV_CONNECT_PLC;
}

} // namespace

TEST_F(ControllerServices, AddWithGroupHoldsTheGroupOnceAndRefusesADuplicate)
{
    // The group tag stands before both controllers, so both become members of group 50.
    Packet a = Call(kPlcGroup, EDGE_SV_ADD_PLCS, Join({{{3, U64(50)}}, Controller(1), Controller(2)}));
    EXPECT_EQ(a.usResult, 0);
    EXPECT_EQ(a.usKind, EDGE_KIND_RESPONSE);
    // No id is passed to Call here, so 77 is the one it uses by default.
    EXPECT_EQ(a.ulRequestId, 77u);
    EXPECT_EQ(a.bKeep, 1u);
    EXPECT_TRUE(a.tags.empty());
    EXPECT_EQ(Groups(50), 1u);
    ASSERT_NE(Plc(1), nullptr);
    ASSERT_NE(Plc(2), nullptr);
    EXPECT_EQ(Plc(1)->ConnectCount, 0); /* adding does not connect */

    /* the same reference twice in one request: the first is added, then 18 */
    EXPECT_EQ(AddPlcs(Join({Controller(3), Controller(3)})), ERR_DUPLICATE);
    EXPECT_NE(Plc(3), nullptr);
    // Controllers 1, 2 and 3: the refused duplicate left no fourth record, and it did not take
    // back the one added before it in the same request.
    EXPECT_EQ(session_->Plcs.ulCount, 3u);
}

TEST_F(ControllerServices, MalformedAndUnknown)
{
    // Gives the raw service row a controller that exists, so that its error can only come from the
    // length.
    ASSERT_EQ(AddPlcs(Controller(1)), 0);
    // Two kinds of error are kept apart. Tags that are missing, misplaced, repeated or badly
    // filled give ERR_EDGE_TAG. A well-formed request that names an unknown controller or group,
    // or a group change that lists no controllers, gives ERR_FAILED. In the last row the tag
    // declares 9 bytes of data and holds 1.
    struct Case {
        const char *what;
        RTS_UI16 usGroup, usService;
        TagList tags;
        RTS_UI16 usResult;
    } cases[] = {
        {"add: zero reference", kPlcGroup, EDGE_SV_ADD_PLCS, {{4, U64(0)}, {5, PlcConfigTag(6, 1, 1, 0, 0)}}, ERR_EDGE_TAG},
        {"add: 16-byte tag 5", kPlcGroup, EDGE_SV_ADD_PLCS, {{4, U64(9)}, {5, Bytes(16, 0)}}, ERR_EDGE_TAG},
        {"connect: no reference", kPlcGroup, EDGE_SV_CONNECT_PLC, {{3, U64(1)}}, ERR_EDGE_TAG},
        {"connect: unknown controller", kPlcGroup, EDGE_SV_CONNECT_PLC, {{4, U64(99)}}, ERR_FAILED},
        {"disconnect: zero reference", kPlcGroup, EDGE_SV_DISCONNECT_PLC, {{4, U64(0)}}, ERR_EDGE_TAG},
        {"remove: unknown group", kPlcGroup, EDGE_SV_REMOVE_PLCS, {{3, U64(99)}}, ERR_FAILED},
        {"remove: misplaced tag", kPlcGroup, EDGE_SV_REMOVE_PLCS, {{9, U32(1)}}, ERR_EDGE_TAG},
        {"group add: without controllers", kPlcGroup, EDGE_SV_ADD_PLCS_TO_GROUP, {{3, U64(5)}}, ERR_FAILED},
        {"group add: repeated group tag", kPlcGroup, EDGE_SV_ADD_PLCS_TO_GROUP, {{3, U64(5)}, {3, U64(6)}}, ERR_EDGE_TAG},
        {"group remove: without controllers", kPlcGroup, EDGE_SV_REMOVE_PLCS_FROM_GROUP, {{3, U64(5)}}, ERR_FAILED},
        {"group notify: flags first", kPlcGroup, EDGE_SV_GROUP_NOTIFY, {{9, U32(1)}, {3, U64(5)}}, ERR_EDGE_TAG},
        {"group notify: unknown group", kPlcGroup, EDGE_SV_GROUP_NOTIFY, {{3, U64(77)}, {9, U32(1)}}, ERR_FAILED},
        {"raw service: no controller tag", kPlcGroup, EDGE_SV_SYNC_SEND_SERVICE, {{8, Cat({U32(1), Bytes{1}})}}, ERR_EDGE_TAG},
        {"raw service: length past the tag", kPlcGroup, EDGE_SV_SYNC_SEND_SERVICE, {{4, U64(1)}, {8, Cat({U32(9), Bytes{1}})}},
         ERR_EDGE_TAG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Packet p = Call(c.usGroup, c.usService, c.tags);
        EXPECT_EQ(p.usResult, c.usResult);
        // An error answer still names the service that was asked for.
        EXPECT_EQ(p.usService, c.usService);
    }
    EXPECT_EQ(session_->Plcs.ulCount, 1u); /* nothing lost */
}

TEST_F(ControllerServices, RemovingAGroupKeepsControllersOfOtherGroups)
{
    ASSERT_EQ(AddPlcs(Join({{{3, U64(50)}}, Controller(1), Controller(2)})), 0);
    // Group 60 does not exist yet; adding a member creates it. Controller 2 is now in 50 and 60,
    // controller 1 in 50 only.
    ASSERT_EQ(Call(kPlcGroup, EDGE_SV_ADD_PLCS_TO_GROUP, {{3, U64(60)}, {4, U64(2)}}).usResult, 0);
    EXPECT_EQ(Groups(60), 1u);
    // Removing a group deletes the controllers that have no other group: 1 goes, 2 stays because
    // 60 still holds it.
    EXPECT_EQ(Call(kPlcGroup, EDGE_SV_REMOVE_PLCS, {{3, U64(50)}}).usResult, 0);
    EXPECT_EQ(Plc(1), nullptr);
    EXPECT_NE(Plc(2), nullptr);
    EXPECT_EQ(Groups(50), 0u);
    /* a controller that is a member already: 18 */
    EXPECT_EQ(Call(kPlcGroup, EDGE_SV_ADD_PLCS_TO_GROUP, {{3, U64(60)}, {4, U64(2)}}).usResult, ERR_DUPLICATE);
    /* removing the last member deletes the group */
    EXPECT_EQ(Call(kPlcGroup, EDGE_SV_REMOVE_PLCS_FROM_GROUP, {{3, U64(60)}, {4, U64(2)}}).usResult, 0);
    EXPECT_EQ(Groups(60), 0u);
    // Controller 2 has outlived its last group, since leaving a group does not delete a
    // controller. It has to be removed by its own reference.
    EXPECT_EQ(Call(kPlcGroup, EDGE_SV_REMOVE_PLCS, {{4, U64(2)}}).usResult, 0);
    EXPECT_EQ(session_->Plcs.ulCount, 0u);
}

TEST_F(ControllerServices, ConnectAnswersWithDeviceInformationAndCountsConnects)
{
    ASSERT_EQ(AddPlcs(Controller(1)), 0);
    // Sent without waiting: the answer comes later, once the controller has reached its state, and
    // is picked out by its request id.
    Send(kPlcGroup, EDGE_SV_CONNECT_PLC, {{4, U64(1)}}, 501);
    ASSERT_TRUE(WaitFor([](const Packet &p) { return IsConnectAnswer(p) && p.ulRequestId == 501; }));
    for (const Packet &p : seen_)
        if (IsConnectAnswer(p)) {
            EXPECT_EQ(p.usResult, 0);
            EXPECT_EQ(p.bKeep, 1u);
            ASSERT_NE(p.Tag(7), nullptr); /* also without device information from the simulation */
        }
    EXPECT_EQ(KelvorinthGetState(Plc(1)->Handler), EDGE_PLC_RUNNING);
    // Drops the packets of the first connect so that only those of the second are collected from
    // here on.
    seen_.clear();
    Send(kPlcGroup, EDGE_SV_CONNECT_PLC, {{4, U64(1)}}, 502);
    ASSERT_TRUE(WaitFor([](const Packet &p) { return IsConnectAnswer(p) && p.ulRequestId == 502; }));
    // The second connect is answered although the controller is running already, and it is
    // counted. Each connect needs its own disconnect.
    EXPECT_EQ(Plc(1)->ConnectCount, 2);
    EXPECT_EQ(Call(kPlcGroup, EDGE_SV_DISCONNECT_PLC, {{4, U64(1)}}).usResult, 0);
    // The first disconnect only brings the count from 2 to 1, so the connection must stay up. The
    // second one reaches 0 and ends it.
    EXPECT_EQ(KelvorinthGetState(Plc(1)->Handler), EDGE_PLC_RUNNING);
    EXPECT_EQ(Call(kPlcGroup, EDGE_SV_DISCONNECT_PLC, {{4, U64(1)}}).usResult, 0);
    EXPECT_EQ(Plc(1)->ConnectCount, 0);
    EXPECT_NE(KelvorinthGetState(Plc(1)->Handler), EDGE_PLC_RUNNING);
}

/* A symbol file outside the symbol folder is never read: the connect reports a connect error
   (tags 10 and 23) or runs into its time-out (1000 ms x 1 try x 2). */
TEST_F(ControllerServices, ProjectOutsideTheSymbolFolderIsAConnectError)
{
    // The file really exists and has the content of a symbol file, so the connect cannot fail
    // merely because nothing is there.
    tmp_.Write("secret.xml", SymbolFile(3));
    ASSERT_EQ(AddPlcs(Controller(1, "../secret.xml", 1000, 1)), 0);
    Send(kPlcGroup, EDGE_SV_CONNECT_PLC, {{4, U64(1)}}, 600);
    // The handler's own limit is 1000 x 1 x 2 = 2000 ms; 8000 ms leaves room for the answer on a
    // slow machine.
    const bool bAnswered = WaitFor([](const Packet &p) { return IsConnectAnswer(p) && p.ulRequestId == 600; }, 8000);
    ASSERT_TRUE(bAnswered);
    for (const Packet &p : seen_)
        if (IsConnectAnswer(p) && p.usResult != ERR_EDGE_PENDING_TIMEOUT) {
            EXPECT_EQ(p.Tag(7), nullptr);
            /* The handler's connect can fail before its wait ends: then the answer is header-only with
               the failure; otherwise the pending connect is answered with the error state. */
            if (p.usResult == ERR_FAILED && p.Tag(10) == nullptr)
                continue;
            ASSERT_NE(p.Tag(10), nullptr) << "result " << p.usResult << ", request " << p.ulRequestId;
            // Either error state will do: both are final for a connect.
            EXPECT_TRUE(Le16(*p.Tag(10)) == 8 || Le16(*p.Tag(10)) == 9);
            EXPECT_NE(p.Tag(23), nullptr);
        }
}

TEST_F(ControllerServices, GroupNotifySendsStatesToTheSubscriptionAndEndsIt)
{
    ASSERT_EQ(AddPlcs(Join({{{3, U64(50)}}, Controller(1), Controller(2)})), 0);
    // The request id 900 becomes the identity of the subscription: the notifications carry it, and
    // ending the subscription needs it again. The test sends no connect, so the running states
    // awaited below must come from the subscription itself.
    Send(kPlcGroup, EDGE_SV_GROUP_NOTIFY, {{3, U64(50)}, {9, U32(1)}}, 900);
    ASSERT_TRUE(WaitFor([](const Packet &p) { return p.usKind == EDGE_KIND_RESPONSE && p.usResult == 0 && p.ulRequestId == 900; }));
    auto running = [](RTS_UI64 ref) {
        // Captures ref by value, because the inner function is used after the outer one has
        // returned. Only the low 32 bits of the 8-byte reference are compared, which is enough for
        // the references 1 and 2.
        return [ref](const Packet &p) {
            return p.usKind == EDGE_KIND_NOTIFICATION && p.usService == EDGE_SV_GROUP_NOTIFY && p.Tag(4) != nullptr &&
                   LeGet32(p.Tag(4)->data()) == ref && p.Tag(10) != nullptr && Le16(*p.Tag(10)) == 4;
        };
    };
    ASSERT_TRUE(WaitFor(running(1)));
    ASSERT_TRUE(WaitFor(running(2)));
    // Running notifications per controller, by the low half of its reference.
    std::map<RTS_UI32, int> runningSeen;
    for (const Packet &p : seen_) {
        if (p.usKind != EDGE_KIND_NOTIFICATION)
            continue;
        EXPECT_EQ(p.ulRequestId, 900u);
        EXPECT_EQ(p.usGroup, kPlcGroup);
        EXPECT_EQ(p.bKeep, 1u);
        ASSERT_NE(p.Tag(10), nullptr);
        if (Le16(*p.Tag(10)) == 4) {
            // Device information is asked for only with the running state; notifications of other
            // states need just tag 10.
            EXPECT_NE(p.Tag(7), nullptr);
            ++runningSeen[LeGet32(p.Tag(4)->data())];
        }
    }
    EXPECT_EQ(runningSeen[1], 1); /* a repeated state is not sent */
    EXPECT_EQ(runningSeen[2], 1);
    // Flags 0 end the subscription, under the id it was started with.
    EXPECT_EQ(Call(kPlcGroup, EDGE_SV_GROUP_NOTIFY, {{3, U64(50)}, {9, U32(0)}}, 900).usResult, 0);
    // The subscription held a connect of its own on each controller; ending it must give that
    // back, or the controllers would stay connected with nobody using them.
    EXPECT_EQ(Plc(1)->ConnectCount, 0);
    EXPECT_EQ(Plc(2)->ConnectCount, 0);
    /* unsubscribing a RequestId that never subscribed changes nothing */
    EXPECT_EQ(Call(kPlcGroup, EDGE_SV_GROUP_NOTIFY, {{3, U64(50)}, {9, U32(0)}}, 901).usResult, 0);
}

TEST_F(ControllerServices, RawServiceToASimulatedControllerAnswersTagEightWithLengthZero)
{
    ASSERT_EQ(AddPlcs(Controller(1)), 0);
    // Well formed, with a length of 3 and 3 bytes, so the error below comes from the simulated
    // controller and not from parsing.
    Packet p = Call(kPlcGroup, EDGE_SV_SYNC_SEND_SERVICE, {{4, U64(1)}, {8, Cat({U32(3), Bytes{1, 2, 3}})}});
    EXPECT_NE(p.usResult, 0);
    // The failed service still answers with tag 8, so whoever reads the answer finds a length of 0
    // and not a missing tag.
    ASSERT_NE(p.Tag(8), nullptr);
    EXPECT_EQ(Le32(*p.Tag(8)), 0u);
    EXPECT_EQ(p.bKeep, 1u);
}

/* A scan without V3 connections is refused by the handler at once. */
TEST_F(ControllerServices, ScanIsRefusedAtOnce)
{
    Packet p = Call(kPlcGroup, EDGE_SV_NETWORK_SCAN, {});
    EXPECT_EQ(p.usResult, ERR_FAILED);
    EXPECT_EQ(p.bKeep, 0u);
    // The context made for the scan must be gone after the refusal, since no callback will come to
    // end it.
    EXPECT_TRUE(session_->ActiveNotificationContexts.Empty());
}

TEST_F(ControllerServices, FoundControllersThenTheEnd)
{
    // The context is built by hand and the callback is called directly, because the simulation
    // offers no real scan.
    EdgeNotificationContext *c = EdgeNotificationContextCreate(session_, 0);
    ASSERT_NE(c, nullptr);
    c->Handler = reinterpret_cast<RTS_HANDLE>(0x1234); /* only compared */
    c->RequestId = 4242;
    c->ServiceGroup = kPlcGroup;
    c->ServiceId = EDGE_SV_NETWORK_SCAN;
    // 16-bit units and not a wide literal, since the size of wchar_t depends on the platform.
    RTS_UI16 name[] = {'P', 'L', 'C', 0};
    for (int i = 0; i < 3; ++i) {
        PlcScanResult r = {};
        r.pszNodeAddress = const_cast<char *>("0001.0002");
        r.pwszNodeName = name;
        r.ulTargetId = 0x100 + i;
        r.ulGatewayVersion = 0xFFFFFFFFu;
        // The record lives only until the end of this pass, while the packets are read later with
        // Drain. The callback must therefore have written out all it needs before it returns.
        PlcFoundCallback(c->Handler, reinterpret_cast<RTS_UINTPTR>(&r), c);
    }
    PlcScanResult failed = {};
    failed.lResult = -1;
    PlcFoundCallback(c->Handler, reinterpret_cast<RTS_UINTPTR>(&failed), c); /* ignored */
    PlcScanResult end = {};
    end.ulLastFlag = 1;
    PlcFoundCallback(c->Handler, reinterpret_cast<RTS_UINTPTR>(&end), c);
    std::vector<Packet> got = Drain();
    // Three controllers and the end; the failed record in between produces no packet and does not
    // end the scan.
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].usKind, EDGE_KIND_NOTIFICATION);
        EXPECT_EQ(got[i].usService, EDGE_SV_NETWORK_SCAN);
        EXPECT_EQ(got[i].ulRequestId, 4242u);
        EXPECT_EQ(got[i].bKeep, 0u);
        ASSERT_NE(got[i].Tag(2), nullptr);
        const Bytes &t = *got[i].Tag(2);
        /* address "0001.0002", no parent, node name "PLC", two empty wide strings, then the target type and id */
        EXPECT_EQ(Le16(t), 10);
        // The offsets follow from the counts. The address has 9 characters and a zero, so 2 + 10
        // puts the parent's count at 12 and the name's at 14. The name takes 4 x 2 bytes from 16
        // on, the two empty strings sit at 24 and 26, and the target type and id follow at 28 and
        // 32.
        EXPECT_EQ(Le16(t, 12), 0);
        EXPECT_EQ(Le16(t, 14), 4);
        EXPECT_EQ(Le16(t, 24), 0);
        EXPECT_EQ(Le32(t, 28), 0u);
        EXPECT_EQ(Le32(t, 32), 0x100u + i);
    }
    // The end is a response and not a notification: it closes the request under the same id.
    EXPECT_EQ(got[3].usKind, EDGE_KIND_RESPONSE);
    EXPECT_EQ(got[3].ulRequestId, 4242u);
    EXPECT_EQ(got[3].usResult, 0);
    EXPECT_TRUE(got[3].tags.empty());
    EXPECT_EQ(c->Done, 1u);
    // The made-up handle is taken out first, so that the delete cannot act on it.
    c->Handler = nullptr;
    EdgeNotificationContextDelete(c, nullptr);
}

TEST_F(ControllerServices, ApplicationStatesGoneAndNew)
{
    ASSERT_EQ(AddPlcs(Controller(1)), 0);
    EdgePlc *pPlc = Plc(1);
    EdgeNotificationContext *c = EdgeNotificationContextCreate(session_, 0);
    ASSERT_NE(c, nullptr);
    c->RequestId = 31;
    c->Flags = EDGE_NOTIFY_APP_STATE;
    // The callback gets only the controller and finds its subscribers through this list, so the
    // context has to be in it before the call.
    EdgeNotificationContextAdd(c, &pPlc->NotificationContexts);

    PlcAppInfo same = {};
    same.ulValue = 7;
    same.pszTexts[0] = const_cast<char *>("App");
    PlcAppInfo fresh = {};
    fresh.ulValue = 9;
    // Only one text is set; the tags 12 to 20 expected below must be there without a gap all the
    // same.
    fresh.pszTexts[1] = const_cast<char *>("Author");
    // Each entry is a name, its information and its state. "Old" has no information, so the
    // callback must cope with a null there.
    PeriodicAppStateEntry before[] = {{const_cast<char *>("Keep"), &same, 1}, {const_cast<char *>("Old"), nullptr, 1}};
    PeriodicAppStateEntry now[] = {{const_cast<char *>("Keep"), &same, 1}, {const_cast<char *>("New"), &fresh, 2}};
    // The earlier list comes first, then the current one; the callback works out the difference
    // between them.
    PeriodicAppStateInfo info = {2, before, 2, now};
    ReadAppStateCallback(pPlc->Handler, reinterpret_cast<RTS_UINTPTR>(&info), pPlc);
    std::vector<Packet> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    const Packet &p = got[0];
    EXPECT_EQ(p.usKind, EDGE_KIND_NOTIFICATION);
    EXPECT_EQ(p.usService, EDGE_SV_GROUP_NOTIFY);
    EXPECT_EQ(p.ulRequestId, 31u);
    std::vector<RTS_UI32> ids;
    for (const auto &t : p.tags)
        ids.push_back(t.first);
    /* unchanged "Keep" is not named; "New" with all its fields and state; "Old" gone */
    EXPECT_EQ(ids, (std::vector<RTS_UI32>{4, 22, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 11, 21}));
    EXPECT_EQ(Le32(*p.Tag(22)), 2u);

    /* nothing changed: a packet with tags 4 and 22 only */
    PeriodicAppStateInfo still = {2, now, 2, now};
    ReadAppStateCallback(pPlc->Handler, reinterpret_cast<RTS_UINTPTR>(&still), pPlc);
    got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tags.size(), 2u);
}

/* Passwords of the gateway configuration and the parameters, and the login data, never reach a
   log line, also not through a connect. */
TEST_F(ControllerServices, SecretsAreNotLogged)
{
    const RTS_UI32 ulFilter = LogGetFilter(nullptr);
    // Secrets have to stay out of the most detailed output too, so all log classes are switched on
    // for the requests below.
    LogSetFilter(nullptr, LOG_ALL);
    TagList tags = Controller(1);
    // Placed after the controller's first two tags: the gateway belongs to a controller, so it
    // cannot stand before the reference that opens it.
    tags.insert(tags.begin() + 2, {1, Cat({Str("gw"), Str("0001.0002"), U32(1217), Str("Gw4yPass")})});
    tags.push_back({6, ParamStr("Password", "Par4mPass")});
    // The login data goes last, because no parameter is accepted after it.
    tags.push_back({24, Cat({U32(1), U32(0), U16(8), Bytes{'L', 'o', 'g', '1', 'n', 'D', 'a', 't'}})});
    ASSERT_EQ(AddPlcs(tags), 0);
    // Shows that the login data was taken over, all 8 bytes of it; otherwise its absence from the
    // log would mean nothing.
    ASSERT_EQ(Plc(1)->LoginData.ulLength, 8u);
    Send(kPlcGroup, EDGE_SV_CONNECT_PLC, {{4, U64(1)}}, 5);
    ASSERT_TRUE(WaitFor(IsConnectAnswer));
    // The removal covers the clean-up path, and it also writes the line that the loop below looks
    // for.
    EXPECT_EQ(Call(kPlcGroup, EDGE_SV_REMOVE_PLCS, {{4, U64(1)}}).usResult, 0);
    // The filter is shared with the other tests, so its earlier value is put back before the lines
    // are examined.
    LogSetFilter(nullptr, ulFilter);
    const std::vector<std::string> lines = kelvtest::LogTexts(nullptr);
    bool bLogged = false; /* the debug lines of this test are there */
    for (const std::string &line : lines) {
        bLogged = bLogged || line.find("EdgeGatewayHandleRemovePlcs") != std::string::npos;
        EXPECT_EQ(line.find("Gw4yPass"), std::string::npos) << line;
        EXPECT_EQ(line.find("Par4mPass"), std::string::npos) << line;
        EXPECT_EQ(line.find("Log1nDat"), std::string::npos) << line;
    }
    EXPECT_TRUE(bLogged);
}
