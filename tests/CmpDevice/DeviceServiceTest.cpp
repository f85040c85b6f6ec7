// Service group 1 of the device service and its session table, driven through the test server.
#include "../support/DeviceFixture.h"
#include "SysTime.h"

#include <thread>

using namespace devtest;
using online::Body;
using online::Decode;
using online::Tag;

namespace {

// The tests start the device component with a given configuration, send it encoded requests and
// decode the tags of the reply. A request can fail in two ways: the handler itself returns an
// error, or it returns ERR_OK and the reply carries a result tag. Sessions belong to a channel, 7
// unless a test names another, and are followed from creation through login to their end by
// logout, timeout, channel close or shutdown. Timeouts are provoked by moving the stored times
// back and calling the cycle hook, with hardly any real waiting.
std::vector<RTS_UI8> U16Tag(RTS_UI32 tag, RTS_UI16 v)
{
    std::vector<RTS_UI8> out;
    alignas(4) RTS_UI8 buf[64];
    BTAG_WRITER w;
    BTagWriterInit(&w, buf, sizeof(buf));
    BTagWriteSingleTag(&w, tag, BTAG_ALIGN_4_OFFSET_2, 1, &v, sizeof(v));
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    BTagWriterFinish(&w, &p, &n);
    return std::vector<RTS_UI8>(buf, buf + n);
}

} // namespace

TEST_F(Device, IdentificationWithoutSession)
{
    Start("[SysTarget]\nNodeName=edge\n");
    ASSERT_EQ(ERR_OK, Check(1, 1, 0));
    auto r = Ask(1, {});
    ASSERT_EQ(r.handlerResult, ERR_OK);
    auto tags = Decode(r.body);
    std::vector<RTS_UI32> ids;
    for (const auto &t : tags)
        ids.push_back(t.id);
    ASSERT_GE(ids.size(), 9u);
    // The order of the first eight tags is part of the check, with the result in tag 5 ahead of
    // the identity.
    EXPECT_EQ(std::vector<RTS_UI32>(ids.begin(), ids.begin() + 8), (std::vector<RTS_UI32>{5, 1, 6, 2, 3, 4, 7, 8}));
    EXPECT_EQ(ids.back(), 10u);
    EXPECT_EQ(Find(tags, 5)->U16(), 0);
    EXPECT_EQ(Find(tags, 6)->U32(), 0x0305151Eu);
    const Tag *node = Find(tags, 4);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->U32(), 10u); /* (4 + 1) x 2 */
    // The first 4 bytes hold the length, 10, which counts the terminator but not the padding.
    // After it come 8 bytes of text, 2 of terminator and 2 that fill the value up to a multiple of
    // 4.
    EXPECT_EQ(std::vector<RTS_UI8>(node->data.begin() + 4, node->data.end()),
              (std::vector<RTS_UI8>{'e', 0, 'd', 0, 'g', 0, 'e', 0, 0, 0, 0, 0}));
    EXPECT_EQ(Find(tags, 7)->U32(), 0u); /* no security settings here */
    /* A different expected target type: 32, and the identity still follows. */
    RTS_UI32 type = 0;
    SysTargetGetType(&type);
    // One more than the real type, so the request cannot match whatever type the target reports.
    // The reply's tag 1 must still carry the real one.
    const RTS_UI32 expected[3] = {type + 1, 0, 0};
    r = Ask(1, Body().Bytes(1, expected, sizeof(expected)).Done());
    tags = Decode(r.body);
    EXPECT_EQ(Find(tags, 5)->U16(), 32);
    EXPECT_NE(Find(tags, 4), nullptr);
    EXPECT_EQ(Find(tags, 1)->U32(), type);
}

// Walks one session through its states: created, refused for other services, logged in, logged
// out. Login with an existing id answers in tag 0xFF82, while a login without a session, as in the
// next test, answers in 0x82.
TEST_F(Device, SessionServiceThenLogin)
{
    Start("");
    const RTS_UI32 id = CreateSession();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(1u, DevSrvIsSessionValid(7, id));
    EXPECT_EQ(0u, DevSrvIsSessionValid(8, id));
    EXPECT_NE(ERR_OK, Check(6, 3, id)) << "not logged in yet";
    /* the same request with the new id: the session exists */
    auto r = Ask(10, Body().U32(0x46, 1).Open(0x83).U32(0x40, SESS_INFO_CLIENT_TYPE_ENGINEERING_TOOL).Close().Done(), id);
    // Values are rendered as hex bytes with the lowest first, so 1200 is the 16-bit value 18.
    EXPECT_EQ(Render(Decode(r.body)), "ff7f=1200");
    EXPECT_EQ(DevGetSessionAuthType(id, nullptr), 0u) << "no user management chose one";
    r = Ask(2, {}, id);
    ASSERT_EQ(r.handlerResult, ERR_OK);
    auto tags = Decode(r.body);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].id, 0xFF82u);
    ASSERT_EQ(tags[0].children.size(), 3u);
    EXPECT_EQ(tags[0].Child(0x20)->U16(), 0);
    EXPECT_EQ(tags[0].Child(0x24)->U32(), 0u);
    EXPECT_EQ(tags[0].Child(0x21)->U32(), id);
    EXPECT_EQ(ERR_OK, Check(6, 3, id));
    // The id alone is not enough: the same logged-in id is refused when the request comes in on
    // channel 8.
    EXPECT_NE(ERR_OK, Check(6, 3, id, 8)) << "a session of another channel";
    EXPECT_EQ(DevGetSessionFlags(id, nullptr), DEV_SESSION_SERVICE | DEV_SESSION_LOGGED_IN);
    SESSION_INFO *info = static_cast<SESSION_INFO *>(SessionInfoGetById(id, nullptr));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->szClientName, "tool");
    EXPECT_EQ(info->ulClientType, SESS_INFO_CLIENT_TYPE_ENGINEERING_TOOL);
    /* logout */
    r = Ask(3, {}, id);
    EXPECT_EQ(Render(Decode(r.body)), "0=0000");
    EXPECT_EQ(0u, DevSrvIsSessionValid(7, id));
    // Logout reports the deletion once, with reason 0, and the information record must be gone
    // together with the session.
    ASSERT_EQ(I().deleted.size(), 1u);
    EXPECT_EQ(I().deleted[0].ulReason, 0u);
    EXPECT_EQ(I().deleted[0].ulSessionId, id);
    EXPECT_EQ(SessionInfoGetById(id, nullptr), nullptr);
}

TEST_F(Device, LegacyLoginCreatesAndReusesSession)
{
    Start("");
    // The first five draws return these ids. All of them must be rejected, so the session gets the
    // sixth draw, 0x10000, where the regular sequence starts.
    I().script = {0, 1, 17, 2069, 43981};
    auto r = Ask(2, {}, 0);
    ASSERT_EQ(r.handlerResult, ERR_OK);
    auto tags = Decode(r.body);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].id, 0x82u);
    const RTS_UI32 id = tags[0].Child(0x21)->U32();
    EXPECT_EQ(id, 0x10000u) << "reserved ids are never given out";
    SESSION_INFO *info = static_cast<SESSION_INFO *>(SessionInfoGetById(id, nullptr));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ulClientType, SESS_INFO_CLIENT_TYPE_LEGACY_KELVORINTH);
    EXPECT_STREQ(info->szClientName, "probably Kelvorinth or similar");
    EXPECT_STREQ(info->szToolVersion, "unknown version before 3.5.16.0");
    // Logging in again with the id from the first reply must find that session instead of making
    // another.
    r = Ask(2, {}, id);
    tags = Decode(r.body);
    EXPECT_EQ(tags[0].Child(0x21)->U32(), id);
    EXPECT_EQ(DevSrvAnyOtherChannelSessions(7, id), ERR_NO_OBJECT) << "the only session is the one asked about";
}

// Here the handler's own return value is checked, not a result tag. Some cases use session id 0,
// for which a valid request would create a session, so the last check makes sure that a refusal
// leaves none behind.
TEST_F(Device, RefusedRequests)
{
    Start("");
    struct Case {
        const char *name;
        RTS_UI16 service;
        std::vector<RTS_UI8> body;
        RTS_UI32 session;
        RTS_RESULT expected;
    } cases[] = {
        {"unknown service", 12, {}, 0, 770},
        {"login with an unknown id", 2, {}, 0x5555, 28},
        {"session service without 0x46", 10, Body().Open(0x83).U32(0x40, 5).Close().Done(), 0, 288},
        {"session service without 0x40", 10, Body().U32(0x46, 1).Open(0x83).Str(0x41, "x").Close().Done(), 0, 288},
        {"service 8 with an unknown id", 8, {}, 0x5555, 28},
    };
    for (const Case &c : cases) {
        auto r = Ask(c.service, c.body, c.session);
        EXPECT_EQ(r.handlerResult, c.expected) << c.name;
    }
    /* a body shorter than announced */
    srvdouble::Request q;
    q.group = 1;
    q.service = 1;
    q.body = Body().U32(0x51, 1).Done();
    // Only 4 bytes are delivered of a body that is longer, since the tag it holds needs room for
    // its header as well as its 4-byte value.
    q.deliveredSize = 4;
    EXPECT_EQ(srvdouble::Deliver(q).handlerResult, ERR_PARAMETER);
    EXPECT_EQ(DevSrvAnyOtherChannelSessions(7, 0), ERR_NO_OBJECT) << "the refused requests left no session";
}

// D is the stated data length, W the reply length asked for. The data comes back when both agree
// and the data tag has a fitting size; otherwise the reply is the counting pattern 0, 1, 2 and so
// on. Asking for 8 with 5 bytes of data is valid and gives the pattern with status 0, whereas 5
// bytes in a tag of exactly 5, not filled up to 8, give status 54.
TEST_F(Device, Echo)
{
    Start("");
    const RTS_UI32 id = LoggedIn();
    const RTS_UI8 data[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0, 0};
    struct Case {
        RTS_UI32 D, dataSize, W;
        RTS_UI16 status;
        std::vector<RTS_UI8> bytes;
    } cases[] = {
        {5, 8, 5, 0, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
        {5, 8, 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {5, 5, 5, 54, {0, 1, 2, 3, 4}},
        /* the data tag holds fewer bytes than asked for: the pattern, nothing read beyond it */
        {100, 8, 50, 54, {}},
    };
    for (const Case &c : cases) {
        auto body = Body().U32(0x51, c.D).U32(0x52, c.W).Exact(0x53, data, c.dataSize).Done();
        auto r = Ask(5, body, id);
        ASSERT_EQ(r.handlerResult, ERR_OK);
        auto tags = Decode(r.body);
        ASSERT_EQ(tags.size(), 3u);
        EXPECT_EQ(tags[0].U16(), c.status) << c.D << "/" << c.dataSize << "/" << c.W;
        EXPECT_EQ(tags[1].U32(), c.W);
        std::vector<RTS_UI8> expected = c.bytes;
        // An empty list in the table stands for the pattern, so that its 50 bytes need not be
        // written out.
        if (expected.empty())
            for (RTS_UI32 i = 0; i < c.W; i++)
                expected.push_back(static_cast<RTS_UI8>(i));
        // Compared over W bytes only, because the tag's data may be longer through padding.
        EXPECT_EQ(std::vector<RTS_UI8>(tags[2].data.begin(), tags[2].data.begin() + c.W), expected);
    }
    auto r = Ask(5, Body().U32(0x51, 5).Exact(0x53, data, 8).Done(), id);
    EXPECT_EQ(r.handlerResult, ERR_OK);
    EXPECT_TRUE(r.body.empty()) << "no reply length asked for";
}

// Being logged in is not enough for services 6, 9 and 4: without user management they need the
// configuration switch. Each refusal is a reply with one result tag and one log line, hence the 3
// lines below.
TEST_F(Device, AdministrationNeedsAnonymousAdministration)
{
    Start("");
    const RTS_UI32 id = LoggedIn();
    RTS_UI32 mode = 2;
    std::u16string name = u"edge";
    name.push_back(0);
    for (auto [service, body] : {std::pair<RTS_UI16, std::vector<RTS_UI8>>{6, Body().U32(0x54, mode).Done()},
                                 {9, Body().Exact(0x58, name.data(), (RTS_UI32)name.size() * 2).Done()},
                                 {4, Body().U32(0x31, 2).Done()}}) {
        auto r = Ask(service, body, id);
        auto tags = Decode(r.body);
        ASSERT_EQ(tags.size(), 1u) << service;
        EXPECT_EQ(tags[0].id, 1u);
        EXPECT_EQ(tags[0].U16(), ERR_NO_ACCESS_RIGHTS) << service;
    }
    EXPECT_EQ(LogLines("refused: no user management, [CmpDevice] AnonymousAdministration is 0"), 3);
    // The refused request asked for mode 2; the mode must still be the initial 1.
    RTS_UI32 now = 0;
    DevGetOperationMode(&now);
    EXPECT_EQ(now, 1u);
    /* the open services stay open */
    auto r = Ask(7, {}, id);
    EXPECT_EQ(Render(Decode(r.body)), "54=01000000");
    r = Ask(11, {}, id);
    EXPECT_EQ(Render(Decode(r.body)),
              "32=00000000 34=00000000 84[35=0300 36=55736572204d616e6167656d656e7400 36=506c634c6f67696300000000 "
              "36=43657274696669636174657300000000] 1=0000");
    r = Ask(8, {}, id);
    EXPECT_EQ(Render(Decode(r.body)), "1=1800");
}

// The steps build on each other, because each starts in the mode the previous one left. A refused
// step must leave the mode as it was, and modeAfter records that.
TEST_F(Device, OperatingMode)
{
    Start("[CmpDevice]\nAnonymousAdministration=1\n");
    const RTS_UI32 id = LoggedIn();
    struct Step {
        std::vector<RTS_UI8> body;
        RTS_UI16 result;
        RTS_UI32 modeAfter;
    } steps[] = {
        {Body().U32(0x54, 3).Done(), 1, 1}, /* no application functions: no check value */
        {Body().U32(0x54, 0).Done(), 2, 1},
        {Body().Done(), 2, 1},
        /* an empty complex tag, and a complex tag inside a complex tag, are passed over */
        {Body().Open(0x81).Close().Open(0x82).Open(0x83).U32(0x54, 3).Close().U32(0x54, 2).Close().Done(), 0, 2},
        {Body().U32(0x54, 3).Done(), 2, 2}, /* from 2 only 1 may follow */
        {Body().U32(0x54, 2).Done(), 0, 2}, /* the same mode */
    };
    for (const Step &s : steps) {
        auto r = Ask(6, s.body, id);
        auto tags = Decode(r.body);
        ASSERT_FALSE(tags.empty());
        // The result is read from the last tag, as other tags may precede it in the reply.
        EXPECT_EQ(tags.back().U16(), s.result);
        RTS_UI32 mode = 0;
        DevGetOperationMode(&mode);
        EXPECT_EQ(mode, s.modeAfter);
    }
    // Two steps ended with result 0 and mode 2, yet a single change was reported: setting the
    // current mode again succeeds without a new notification. The mode is also written to the
    // configuration.
    EXPECT_EQ(I().modes, std::vector<RTS_UI32>{2});
    EXPECT_NE(ReadConfig().find("OperationMode=2"), std::string::npos);
    EXPECT_EQ(ReadConfig().find("OperationModeCheck"), std::string::npos);
    /* locked: reset origin is denied with a user notification */
    auto r = Ask(4, Body().U32(0x32, 2).Done(), id);
    auto tags = Decode(r.body);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags[0].id, SRV_TAG_USER_NOTIFICATION);
    EXPECT_EQ(tags.back().id, 1u);
}

TEST_F(Device, NodeName)
{
    Start("[CmpDevice]\nAnonymousAdministration=1\n[SysTarget]\nNodeName=before\n");
    const RTS_UI32 id = LoggedIn();
    auto wide = [](const std::u16string &s) { return s; };
    std::u16string ok = wide(u"edge");
    ok.push_back(0);
    // 52 characters without a terminator. The next name is short and also lacks one; both must
    // give 26.
    std::u16string tooLong(52, u'a');
    std::u16string noEnd = u"ab";
    std::u16string badUtf = u"a";
    // A high surrogate with no low surrogate after it is not valid UTF-16, even though this name
    // is terminated.
    badUtf.push_back(0xD800);
    badUtf.push_back(0);
    struct Case {
        std::u16string name;
        RTS_UI16 result;
    } cases[] = {{tooLong, 26}, {noEnd, 26}, {badUtf, 0xFFFF}, {ok, 0}};
    for (const Case &c : cases) {
        auto r = Ask(9, Body().Exact(0x58, c.name.data(), (RTS_UI32)c.name.size() * 2).Done(), id);
        auto tags = Decode(r.body);
        ASSERT_EQ(tags.size(), 1u);
        if (c.result == 0xFFFF)
            EXPECT_NE(tags[0].U16(), 0);
        else
            EXPECT_EQ(tags[0].U16(), c.result);
    }
    EXPECT_EQ(LogLines("Invalid UFT-16 character in node name"), 1);
    RTS_WCHAR node[50];
    RTS_SIZE len = 50;
    SysTargetGetNodeName(node, &len);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(node)), u"edge");
    auto r = Ask(9, {}, id);
    EXPECT_EQ(Decode(r.body)[0].U16(), 2) << "no name";
}

// The limit counts per channel, and it is applied after an id has been drawn. The first two
// sessions take 0x10000 and 0x10001, the refused third one uses up 0x10002, and the next id is
// therefore 0x10003.
TEST_F(Device, SessionLimitPerChannel)
{
    Start("[CmpDevice]\nMaxNumChannelSessions=2\n");
    const RTS_UI32 a = CreateSession(), b = CreateSession();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    auto r = Ask(10, Body().U32(0x46, 1).Open(0x83).U32(0x40, 5).Close().Done(), 0);
    EXPECT_EQ(r.handlerResult, 28);
    EXPECT_EQ(I().next, 0x10003u) << "the third id was drawn";
    EXPECT_EQ(0u, DevSrvIsSessionValid(7, 0x10002)) << "the half-made session is gone";
    EXPECT_NE(CreateSession(8), 0u) << "another channel has room";
}

TEST_F(Device, SessionIdsOnlyFromTheServer)
{
    Start("");
    I().fail = ERR_FAILED;
    auto r = Ask(10, Body().U32(0x46, 1).Open(0x83).U32(0x40, 5).Close().Done(), 0);
    EXPECT_EQ(r.handlerResult, 28);
    // An error from the id source ends the request after one call; redrawing is reserved for ids
    // that cannot be used.
    EXPECT_EQ(I().calls, 1) << "refused at once";
    EXPECT_EQ(Ask(2, {}, 0).handlerResult, 28);
    I().fail = ERR_OK;
    /* an id that is taken is drawn again */
    const RTS_UI32 a = CreateSession();
    // The first scripted id belongs to a session on channel 7 and the new session is on channel 8.
    // It is still drawn again, so ids are unique over all channels.
    I().script = {a, 0x77};
    EXPECT_EQ(CreateSession(8), 0x77u);
}

// Follows the deletions in order, and their reasons tell the causes apart: 369 for the timeout,
// 370 for the closed channel, 395 for shutdown. One, then two more, then the last make the four
// entries at the end.
TEST_F(Device, TimeoutClosedChannelAndShutdown)
{
    Start("[CmpDevice]\nSessionTimeoutSec=5\n");
    /* a session that ends after 1 ms; one on another channel; two on channel 9 */
    auto r = Ask(10, Body().U32(0x46, 1).U32(0x47, 1).Open(0x83).U32(0x40, 5).Close().Done(), 0);
    const RTS_UI32 quick = Find(Decode(r.body), 0x21)->U32();
    const RTS_UI32 other = LoggedIn(8);
    const RTS_UI32 c1 = CreateSession(9), c2 = CreateSession(9);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Moving the last scan back stands in for waiting. 1000 ms is below the scan interval of 3313
    // ms, so the expired session survives this cycle; with 4000 ms the next one scans and removes
    // it.
    g_dev.ulLastScan = SysTimeGetMs() - 1000;
    CmpDevice__HookFunction(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(1u, DevSrvIsSessionValid(7, quick)) << "no scan before 3313 ms";
    g_dev.ulLastScan = SysTimeGetMs() - 4000;
    CmpDevice__HookFunction(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(0u, DevSrvIsSessionValid(7, quick));
    // This session has no timeout of its own in the request and falls under the configured 5
    // seconds, so 20 ms of sleep do not end it.
    EXPECT_EQ(1u, DevSrvIsSessionValid(8, other));
    ASSERT_EQ(I().deleted.size(), 1u);
    EXPECT_EQ(I().deleted[0].ulReason, 369u);
    EXPECT_EQ(LogLines("Session timeout (<curtime>"), 1);
    /* channel 9 closes */
    EVTPARAM_CmpChannelServer closed = {9, 0xFFFF, 0};
    EventPost2(I().hClosed, 1, 1, &closed);
    ASSERT_EQ(I().deleted.size(), 3u);
    for (size_t i = 1; i < 3; i++) {
        EXPECT_EQ(I().deleted[i].ulReason, 370u);
        EXPECT_EQ(I().deleted[i].ulChannelId, 9u);
    }
    // The sum is 0 only if both sessions of the channel are gone.
    EXPECT_EQ(0u, DevSrvIsSessionValid(9, c1) + DevSrvIsSessionValid(9, c2));
    EXPECT_EQ(1u, DevSrvIsSessionValid(8, other));
    Stop();
    ASSERT_EQ(I().deleted.size(), 4u);
    EXPECT_EQ(I().deleted[3].ulReason, 395u);
    EXPECT_EQ(I().deleted[3].ulSessionId, other);
}

/* The scan reads the clock before it takes the sessions in turn: a session another thread creates
   or uses in between carries a later time than the scan's and is not idle. Before, it was deleted as
   idle for ages, and the create-session request that made it was answered 28. */
TEST_F(Device, ASessionStampedAfterTheScanReadTheClockStays)
{
    Start("[CmpDevice]\nSessionTimeoutSec=5\n");
    const RTS_UI32 fresh = CreateSession();
    const RTS_UI32 idle = CreateSession(8);
    DevLock();
    // One second ahead of the clock. In unsigned 32-bit arithmetic the age would be 0 - 1000 =
    // 4294966296 ms, far above the 5000 ms allowed, so the scan has to recognise a later time as
    // not idle.
    DevFindSession(fresh, 7)->ulLastActivity = SysTimeGetMs() + 1000;
    // 6000 ms back is over the 5000 ms limit, so this session shows that the scan really ran.
    DevFindSession(idle, 8)->ulLastActivity = SysTimeGetMs() - 6000;
    DevUnlock();
    g_dev.ulLastScan = SysTimeGetMs() - 4000;
    CmpDevice__HookFunction(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(1u, DevSrvIsSessionValid(7, fresh));
    EXPECT_EQ(0u, DevSrvIsSessionValid(8, idle)) << "an idle session still ends";
    EXPECT_EQ(LogLines("Session timeout (<curtime>"), 1);
}

TEST_F(Device, LoggedInRequestsKeepTheSessionAliveIdentificationDoesNot)
{
    Start("");
    const RTS_UI32 created = CreateSession();
    const RTS_UI32 logged = LoggedIn();
    DevLock();
    // Both sessions are made to look 1000 ms older, under the lock that guards the table, so a
    // refreshed time can be told from an untouched one without sleeping.
    DevFindSession(created, 7)->ulLastActivity -= 1000;
    DevFindSession(logged, 7)->ulLastActivity -= 1000;
    DevUnlock();
    const RTS_UI32 before = SysTimeGetMs();
    EXPECT_EQ(ERR_OK, Check(1, 1, created));
    EXPECT_EQ(ERR_OK, Check(1, 1, logged));
    DevLock();
    // The created session should still be about 1000 ms old. The upper bound leaves 500 ms for a
    // slow machine, and the lower bound of 900 would fail if the request had refreshed the time.
    EXPECT_LT(before - DevFindSession(created, 7)->ulLastActivity, 1000u + 500u);
    EXPECT_GE(before - DevFindSession(created, 7)->ulLastActivity, 900u) << "identification before login";
    EXPECT_LT(before - DevFindSession(logged, 7)->ulLastActivity, 500u);
    DevUnlock();
    (void)U16Tag;
}

/* Without the session information no session can be described: none is left behind. */
TEST_F(Device, FailedInformationRecordRemovesTheSession)
{
    Start("", false);
    auto r = Ask(10, Body().U32(0x46, 1).Open(0x83).U32(0x40, 5).Close().Done(), 0);
    EXPECT_EQ(r.handlerResult, 28);
    // 0x10000 is the first id the sequence gives out, so it is the one the failed request would
    // have left behind.
    EXPECT_EQ(DevSrvIsSessionValid(7, 0x10000), 0u);
    // The login that creates its own session takes the same way out: it is refused with 28 and
    // leaves nothing in the table.
    EXPECT_EQ(Ask(2, {}, 0).handlerResult, 28);
    EXPECT_EQ(DevSrvAnyOtherChannelSessions(7, 0), ERR_NO_OBJECT);
}
