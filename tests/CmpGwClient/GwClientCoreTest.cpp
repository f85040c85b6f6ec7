// The gateway client against a fake comm driver the test plays the gateway through: handles and
// request ids, the handshake and its version checks, keep-alives, the inactivity time-out, partial
// sends, progress, reply sizes, disconnection, argument checks and the driver registry.
#include "GwClientFixture.h"
#include "SysEvent.h"

#include <string.h>

#include <algorithm>

using namespace gwctest;

namespace {

// Plays both sides of the gateway protocol: a case calls the client API, reads the encoded request
// back from the fake driver with Take, queues an answer with Reply or ReplyHeader, and lets Cycle
// or a readiness report deliver it before the matching End call collects the result. The fake
// hands its one input queue only to the connection named by its target, and each new connect moves
// the target to itself, so cases with several connections must set it before they reply. Time
// moves only through the fake clock that SetUp starts. The cases about callers reading their own
// replies also share file-wide counters, flags and a pointer to the fake, which they set before
// the wait function can run.
Bytes Version(RTS_UI16 major, RTS_UI16 minor)
{
    Bytes v(4);
    // The major number goes first and each half has its low byte in front, so Version(1, 5) gives
    // 01 00 05 00.
    LePut16(v.data(), major);
    LePut16(v.data() + 2, minor);
    return v;
}

// Puts each case on the fake clock, so that the keep-alive and inactivity limits are crossed to
// the millisecond with AdvanceFakeMs instead of by waiting. The base class stops the clock again
// in its TearDown.
class GwClientCore : public GwClientTest {
protected:
    void SetUp() override
    {
        GwClientTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before going on.
        if (IsSkipped())
            return;
        rtstest::StartFakeClock();
    }

    /* A send request of 4 bytes on channel 7, pending. */
    void BeginSend(RTS_HANDLE h, GW_ASYNC_RESULT *a)
    {
        // Static storage keeps the bytes valid after this helper returns, while the request may
        // still be pending.
        static RTS_UI8 data[4] = {1, 2, 3, 4};
        *a = GW_ASYNC_RESULT{};
        // A result record and no reply buffer make the send asynchronous, hence ERR_PENDING. On
        // the wire the body has 12 bytes: channel 7 and the size 4 as four bytes each, then the
        // data.
        ASSERT_EQ(ERR_PENDING, GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), data, 4, nullptr, a));
    }
};

} // namespace

// The version request and the authentication of one connect share a single id, so the first
// connect uses 0x0837217D twice and the second one 0x0837217E. The two keep-alives then take 7F
// and 80, which leaves 0x08372181 for the send. Gateway handles count separately, from 0x423941E2.
TEST_F(GwClientCore, HandlesAndRequestIdsStartAtTheirFirstValuesAndKeepAlivesTakeIds)
{
    Start();
    FakeDriver &f = Fake();
    GW_ASYNC_RESULT a = {};
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_PENDING, GWClientBeginConnectToGateway(f.hDriver, 0, nullptr, &h, &a));
    EXPECT_EQ(0x0837217Du, a.ulRequestId);
    auto v = f.Take();
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(1, v[0].group);
    EXPECT_EQ(1, v[0].sub);
    EXPECT_EQ(0x0837217Du, v[0].id);
    EXPECT_EQ(rtstest::Hex("02 00 00 00"), v[0].data);
    // The reply is only queued here. The client reads it in the next Cycle and answers an accepted
    // version with the authentication request, which is why Take has something new afterwards.
    f.Reply(v[0].id, GW_REPLY_FINAL, 0, Version(2, 0));
    Cycle();
    auto auth = f.Take();
    ASSERT_EQ(1u, auth.size());
    EXPECT_EQ(2, auth[0].sub);
    EXPECT_EQ(0x0837217Du, auth[0].id);
    EXPECT_TRUE(auth[0].data.empty());
    f.Reply(auth[0].id, GW_REPLY_FINAL, 0);
    Cycle();
    ASSERT_EQ(ERR_OK, GWClientEndConnectToGateway(&a, &h));
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(0x423941E2), h);
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(0x423941E3), ConnectFake());

    rtstest::AdvanceFakeMs(3001);
    Cycle();
    auto ka = f.Take();
    ASSERT_EQ(2u, ka.size()); /* one keep-alive per connection */
    EXPECT_EQ(0x0837217Fu, ka[0].id);
    EXPECT_EQ(0x08372180u, ka[1].id);
    GW_ASYNC_RESULT s = {};
    BeginSend(h, &s);
    EXPECT_EQ(0x08372181u, s.ulRequestId);
    // The second connect moved the target to itself, but the send went over the first connection.
    // Without this line the first connection would read nothing and its request would stay
    // pending.
    f.target = f.conns[0];
    f.Reply(s.ulRequestId, GW_REPLY_FINAL, 0);
    Cycle();
    GW_REPLY_BUFFER rb = {nullptr, 0};
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&s, &rb));
}

// The limit must be exceeded, not reached: after 3000 ms of silence nothing goes out, and one
// millisecond more brings a request of group 1, sub-command 16, without data.
TEST_F(GwClientCore, KeepAliveAfterMoreThan3000MsWithoutSending)
{
    Start();
    ConnectFake();
    FakeDriver &f = Fake();
    // Empties the outgoing queue, so that the later Take calls show only what was sent after the
    // connect.
    f.Take();
    rtstest::AdvanceFakeMs(3000);
    Cycle();
    EXPECT_TRUE(f.Take().empty());
    rtstest::AdvanceFakeMs(1);
    Cycle();
    auto v = f.Take();
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(1, v[0].group);
    EXPECT_EQ(16, v[0].sub);
    EXPECT_TRUE(v[0].data.empty());
    // The clock stands still between the two cycles, so a second keep-alive here would mean that
    // the first one had not restarted the interval.
    Cycle();
    EXPECT_TRUE(f.Take().empty()) << "the keep-alive counts as sending";
}

// Versions 0.5, 1.0 and 2.0 are accepted, while 1.5 ends in ERR_VERSION. A result other than 0 in
// the reply header is handed on as it is, here 450. A body of three or five bytes instead of four
// is ERR_GW_STATE, even though its first bytes read as version 2.
TEST_F(GwClientCore, VersionReplyDecidesTheConnect)
{
    struct Case {
        RTS_UI16 result;
        Bytes data;
        RTS_RESULT expected;
    } cases[] = {
        {0, Version(0, 5), ERR_OK},   {0, Version(1, 0), ERR_OK},         {0, Version(2, 0), ERR_OK},
        {0, Version(1, 5), ERR_VERSION}, {450, {}, 450},                  {0, rtstest::Hex("02 00 00"), ERR_GW_STATE},
        {0, rtstest::Hex("02 00 00 00 00"), ERR_GW_STATE},
    };
    Start();
    FakeDriver &f = Fake();
    for (const Case &c : cases) {
        SCOPED_TRACE(rtstest::ToHex(c.data) + " result " + std::to_string(c.result));
        GW_ASYNC_RESULT a = {};
        RTS_HANDLE h = nullptr;
        ASSERT_EQ(ERR_PENDING, GWClientBeginConnectToGateway(f.hDriver, 0, nullptr, &h, &a));
        auto v = f.Take();
        ASSERT_EQ(1u, v.size());
        // The count is taken anew in each round, because the accepted connects of earlier rounds
        // also raise it when they are disconnected.
        const int closesBefore = f.closes;
        f.Reply(v[0].id, GW_REPLY_FINAL, c.result, c.data);
        Cycle();
        // Only an accepted version leads to an authentication request. A refused one closes the
        // driver's connection within the same cycle, before End is called.
        if (c.expected == ERR_OK) {
            auto auth = f.Take();
            ASSERT_EQ(1u, auth.size());
            f.Reply(auth[0].id, GW_REPLY_FINAL, 0);
            Cycle();
        } else {
            EXPECT_EQ(closesBefore + 1, f.closes);
        }
        EXPECT_EQ(c.expected, GWClientEndConnectToGateway(&a, &h));
        // Only a successful connect yields a handle to disconnect. Giving it back keeps the rounds
        // from piling up open connections.
        if (c.expected == ERR_OK) {
            EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
        }
    }
}

// The two handshake replies are treated differently: an error result in the version reply ends the
// connect, whereas result 1 in the authentication reply only leaves a log line and End still
// returns ERR_OK.
TEST_F(GwClientCore, AuthenticationReplyWithAnErrorStillConnectsAndIsLogged)
{
    Start();
    FakeDriver &f = Fake();
    GW_ASYNC_RESULT a = {};
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_PENDING, GWClientBeginConnectToGateway(f.hDriver, 0, nullptr, &h, &a));
    f.Reply(f.Take()[0].id, GW_REPLY_FINAL, 0, Version(2, 0));
    Cycle();
    f.Reply(f.Take()[0].id, GW_REPLY_FINAL, 1);
    Cycle();
    EXPECT_EQ(ERR_OK, GWClientEndConnectToGateway(&a, &h));
    EXPECT_EQ(1, CountLogged("GWClient: Authentication reply with result 1; connected anyway"));
}

// Without a setting, a version 2 gateway may stay silent for 30000 ms and is given up at 30001.
// Keep-alives that the client sends meanwhile do not restart this limit, since only what the
// gateway sends shows that it is alive.
TEST_F(GwClientCore, SilentGatewayOfVersion2TimesOutWith460AndItsRequestsToo)
{
    Start();
    RTS_HANDLE h = ConnectFake(2, 0);
    GW_ASYNC_RESULT s;
    BeginSend(h, &s);
    rtstest::AdvanceFakeMs(30000);
    Cycle();
    RTS_UI16 st = 0;
    EXPECT_EQ(ERR_OK, GWClientGetRequestStatus(&s, &st, nullptr, nullptr, nullptr)) << "not yet at exactly the time-out";
    rtstest::AdvanceFakeMs(1);
    Cycle();
    GW_REPLY_BUFFER rb = {nullptr, 0};
    // The time-out ends the requests of the connection with its own code, unlike a disconnect,
    // after which they end with ERR_GW_INVALID_HANDLE.
    EXPECT_EQ(ERR_GW_INACTIVITY, GWClientEndSendRequest(&s, &rb));
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientDisconnectFromGateway(h));
    EXPECT_EQ(1, CountLogged("GWClient: Gateway timed out: CurrentTime:"));
    // Counted after the refused disconnect above, so it also shows that the driver's connection
    // was closed once and not a second time.
    EXPECT_EQ(1, Fake().closes);
}

// The inactivity limit depends on the version agreed in the handshake. With 1.0 the request is
// still pending after 600001 ms, twenty times the limit for version 2 and one millisecond more,
// and the connection can still be disconnected in the normal way.
TEST_F(GwClientCore, SilentGatewayOfVersion1NeverTimesOut)
{
    Start();
    RTS_HANDLE h = ConnectFake(1, 0);
    GW_ASYNC_RESULT s;
    BeginSend(h, &s);
    rtstest::AdvanceFakeMs(600001);
    Cycle();
    RTS_UI16 st = 0;
    EXPECT_EQ(ERR_OK, GWClientGetRequestStatus(&s, &st, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, CountLogged("GWClient: Gateway timed out"));
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
    GW_REPLY_BUFFER rb = {nullptr, 0};
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientEndSendRequest(&s, &rb));
}

// A setting of 100 is too small and is replaced by 5000, not by the default of 30000. That the
// request ends after 5001 ms shows that the replacement is really in force and not just logged.
TEST_F(GwClientCore, InactivitySettingIsClampedWithItsInfoLine)
{
    // Start appends this text behind its own [CmpLog] entries, so it has to open its section
    // itself.
    Start("[CmpGwClient]\nInactivityTimeoutMs=100\n");
    EXPECT_EQ(1, CountLogged("Invalid configuration for inactivity timeout. Using <timeout>5000</timeout> ms"));
    RTS_HANDLE h = ConnectFake(2, 0);
    GW_ASYNC_RESULT s;
    BeginSend(h, &s);
    rtstest::AdvanceFakeMs(5001);
    Cycle();
    GW_REPLY_BUFFER rb = {nullptr, 0};
    EXPECT_EQ(ERR_GW_INACTIVITY, GWClientEndSendRequest(&s, &rb));
}

// The request has 28 bytes, 16 of header and 12 of body, and the driver takes five at a time. The
// Begin call sends the first five, and the five writable reports bring the total to 10, 15, 20, 25
// and finally 28. No cycle is needed for this.
TEST_F(GwClientCore, ShortSendsGoOnAtTheDriversReadinessReports)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    FakeDriver &f = Fake();
    f.Take();
    // Set only after the connect, so that the handshake requests still go out whole and
    // ConnectFake finds them complete.
    f.sendLimit = 5;
    GW_ASYNC_RESULT s;
    BeginSend(h, &s);
    RTS_UI16 st = 0;
    RTS_UI32 done = 0, total = 0;
    ASSERT_EQ(ERR_OK, GWClientGetRequestStatus(&s, &st, nullptr, &done, &total));
    EXPECT_EQ(GWCLIENT_STATUS_SENDING, st);
    EXPECT_EQ(5u, done);
    EXPECT_EQ(16u + 12u, total);
    for (int i = 0; i < 5; i++)
        GWClientConnectionReady(f.hDriver, f.target, GW_READY_WRITABLE);
    // Take returns complete requests only, so finding one here proves that the pieces were joined
    // without a gap or a repeat.
    auto v = f.Take();
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(rtstest::Hex("07 00 00 00 04 00 00 00 01 02 03 04"), v[0].data);
    ASSERT_EQ(ERR_OK, GWClientGetRequestStatus(&s, &st, nullptr, &done, &total));
    EXPECT_EQ(GWCLIENT_STATUS_WAITING, st);
    EXPECT_EQ(0u, done);
    // Once everything is sent, the progress starts over: nothing is done yet, and 0xFFFFFFFF
    // stands for a total that is not known until a reply arrives.
    EXPECT_EQ(0xFFFFFFFFu, total);
    f.Reply(s.ulRequestId, GW_REPLY_FINAL, 0);
    Cycle();
    GW_REPLY_BUFFER rb = {nullptr, 0};
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&s, &rb));
}

// The two replies lie back to back in the input queue, 18 and 616 bytes with their headers. A
// client that stopped after the first would leave the second unread, as no further report follows.
TEST_F(GwClientCore, RepliesArrivingInOneReadAreAllDeliveredOnOneReport)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    FakeDriver &f = Fake();
    GW_ASYNC_RESULT a, b;
    BeginSend(h, &a);
    BeginSend(h, &b);
    f.Take();
    f.Reply(a.ulRequestId, GW_REPLY_FINAL, 0, rtstest::Hex("0A 0B"));
    f.Reply(b.ulRequestId, GW_REPLY_FINAL, 0, Bytes(600, 0x5C));
    // The single report takes the place of a cycle, so both replies must be dispatched within this
    // one call.
    GWClientConnectionReady(f.hDriver, f.target, GW_READY_READABLE);
    Bytes buf(600);
    GW_REPLY_BUFFER rb = {buf.data(), static_cast<RTS_UI32>(buf.size())};
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&a, &rb));
    EXPECT_EQ(2u, rb.dwSize);
    EXPECT_EQ(0x0B, buf[1]);
    // The size field is the room on the way in and the received length on the way out. It holds 2
    // after the first End and must be set back, or the 600 bytes would not fit.
    rb = {buf.data(), static_cast<RTS_UI32>(buf.size())};
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&b, &rb));
    EXPECT_EQ(600u, rb.dwSize);
    EXPECT_EQ(0x5C, buf[599]);
}

// Follows one request through its states: a progress reply that is too short, a valid one, a final
// reply arriving in two parts, and the collecting. While a reply is being received, done and total
// count its bytes including the 16 of the header.
TEST_F(GwClientCore, ProgressRepliesAndTheReceivingOfData)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    FakeDriver &f = Fake();
    GW_ASYNC_RESULT s;
    BeginSend(h, &s);
    f.Take();
    RTS_UI16 st = 0;
    RTS_UI8 scale = 9;
    RTS_UI32 done = 0, total = 0;
    f.Reply(s.ulRequestId, GW_REPLY_PROGRESS, 0, rtstest::Hex("01 00 00 00 02 00 00 00 11 00 00"));
    Cycle();
    ASSERT_EQ(ERR_OK, GWClientGetRequestStatus(&s, &st, &scale, &done, &total));
    /* only the receiving of its 11 bytes shows, not its content */
    EXPECT_EQ(GWCLIENT_STATUS_RECEIVING, st) << "a progress reply under 12 bytes is not taken";
    EXPECT_EQ(27u, done);
    EXPECT_EQ(27u, total);
    // The twelve bytes read as done 5, total 9, state 0x11, which is 17, and scale 3. These values
    // replace the byte counts of the receiving.
    f.Reply(s.ulRequestId, GW_REPLY_PROGRESS, 0, rtstest::Hex("05 00 00 00 09 00 00 00 11 00 03 00"));
    Cycle();
    ASSERT_EQ(ERR_OK, GWClientGetRequestStatus(&s, &st, &scale, &done, &total));
    EXPECT_EQ(17, st);
    EXPECT_EQ(3, scale);
    EXPECT_EQ(5u, done);
    EXPECT_EQ(9u, total);
    // The header announces 100 bytes but only 40 follow for now, so the status shows 56 of 116,
    // both with the header counted in.
    f.ReplyHeader(s.ulRequestId, GW_REPLY_FINAL, 0, 100);
    {
        Bytes part(40, 0xAB);
        // No pump runs in this case, so the queue can be filled directly, without the fake's lock.
        for (RTS_UI8 b : part)
            f.in.push_back(b);
    }
    Cycle();
    ASSERT_EQ(ERR_OK, GWClientGetRequestStatus(&s, &st, &scale, &done, &total));
    EXPECT_EQ(GWCLIENT_STATUS_RECEIVING, st);
    EXPECT_EQ(56u, done);
    EXPECT_EQ(116u, total);
    for (int i = 0; i < 60; i++)
        f.in.push_back(0xCD);
    Cycle();
    Bytes buf(100);
    // One byte short of the reply. The call fails with ERR_BUFFERSIZE and reports the needed 100,
    // but the request stays collectable, so a second call with enough room succeeds.
    GW_REPLY_BUFFER rb = {buf.data(), 99};
    EXPECT_EQ(ERR_BUFFERSIZE, GWClientEndSendRequest(&s, &rb));
    EXPECT_EQ(100u, rb.dwSize);
    rb.dwSize = 100;
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&s, &rb));
    // Indexes 39 and 40 are the seam between the two parts, where a lost or doubled byte would
    // show.
    EXPECT_EQ(0xAB, buf[39]);
    EXPECT_EQ(0xCD, buf[40]);
    EXPECT_EQ(ERR_PARAMETER, GWClientEndSendRequest(&s, &rb)) << "collected";
    // The values start at 7 to show that a refused status call still writes its outputs: state 0,
    // nothing done and an unknown total.
    RTS_UI32 d2 = 7, t2 = 7;
    EXPECT_EQ(ERR_PARAMETER, GWClientGetRequestStatus(&s, &st, &scale, &d2, &t2));
    EXPECT_EQ(0, st);
    EXPECT_EQ(0u, d2);
    EXPECT_EQ(0xFFFFFFFFu, t2);
}

// A disconnect does not drop pending requests silently. Their End still returns, with
// ERR_GW_INVALID_HANDLE, and later calls with the old handle get the same code at once instead of
// a pending request.
TEST_F(GwClientCore, DisconnectEndsPendingRequestsWithUnknownGateway)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    GW_ASYNC_RESULT s;
    BeginSend(h, &s);
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
    EXPECT_EQ(1, Fake().closes);
    GW_REPLY_BUFFER rb = {nullptr, 0};
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientEndSendRequest(&s, &rb));
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientDisconnectFromGateway(h));
    GW_ASYNC_RESULT c = {};
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientBeginCloseChannel(h, reinterpret_cast<RTS_HANDLE>(7), &c));
}

// The size a reply may announce is limited per connection. 0x200001, one byte above 2 MiB, is
// refused on a new connection, but passes once a channel with a buffer of 3 MiB has been opened.
TEST_F(GwClientCore, ReplyAnnouncingMoreThanAnyBufferClosesTheConnectionWith449)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    FakeDriver &f = Fake();
    GW_ASYNC_RESULT s;
    BeginSend(h, &s);
    // Only the header is queued. The announced size alone is enough to end the connection, before
    // a single byte of the body has come.
    f.ReplyHeader(s.ulRequestId, GW_REPLY_FINAL, 0, 0x200001);
    Cycle();
    Cycle();
    GW_REPLY_BUFFER rb = {nullptr, 0};
    EXPECT_EQ(ERR_GW_STATE, GWClientEndSendRequest(&s, &rb));
    EXPECT_EQ(1, CountLogged("exceeds the largest buffer of the connection"));
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientDisconnectFromGateway(h));

    /* a channel granted a larger buffer may get a reply of that size */
    h = ConnectFake();
    f.Take();
    GW_ASYNC_RESULT o = {};
    RTS_UI16 addr[1] = {0x0201};
    GW_CHANNEL_PARAMETERS cp = {0x300000, {'c', 0}};
    RTS_HANDLE ch = nullptr;
    RTS_UI32 size = 0;
    RTS_UI8 big = 9;
    ASSERT_EQ(ERR_PENDING, GWClientBeginOpenChannel(h, addr, 1, &cp, &ch, &size, &big, &o));
    auto v = f.Take();
    ASSERT_EQ(1u, v.size());
    // The size is the same as for a name of 20 characters in a later case, so the name takes up a
    // fixed room in the request, however short it is.
    EXPECT_EQ(82u, v[0].data.size());
    // The reply holds the channel handle 7, the granted buffer size 0x300000 with its low byte
    // first, and the value 1 that comes back in the last output.
    f.Reply(o.ulRequestId, GW_REPLY_FINAL, 0, rtstest::Hex("07 00 00 00 00 00 30 00 01 00 00 00"));
    Cycle();
    ASSERT_EQ(ERR_OK, GWClientEndOpenChannel(&o, &ch, &size, &big));
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(7), ch);
    EXPECT_EQ(0x300000u, size);
    EXPECT_EQ(1, big);
    // BeginSend uses channel 7, which is the handle just granted. The reply has the very length
    // that closed the earlier connection.
    BeginSend(h, &s);
    f.Reply(s.ulRequestId, GW_REPLY_FINAL, 0, Bytes(0x200001, 0x5A));
    Cycle();
    Bytes buf(0x200001);
    rb = {buf.data(), static_cast<RTS_UI32>(buf.size())};
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&s, &rb));
    EXPECT_EQ(0x5A, buf.back());
}

// The bad calls must fail in the Begin call itself, with no request id or End call involved. The
// accepted calls at the upper limits follow in the same case, so that each limit is seen from both
// sides.
TEST_F(GwClientCore, BadArgumentsAreRefusedBeforeAnythingIsMade)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    FakeDriver &f = Fake();
    f.Take();
    GW_ASYNC_RESULT a = {};
    std::u16string n255(255, u'n');
    std::u16string n256(256, u'n');
    RTS_UI16 words16[16] = {};
    RTS_UI8 addr9[9] = {};
    RTS_HANDLE ch = nullptr;
    struct Case {
        const char *what;
        // The calls are wrapped so that they run in the loop below, under their trace text, and
        // not while the table is built. They capture by reference, so what they use must outlive
        // the loop.
        std::function<RTS_RESULT()> call;
        RTS_RESULT expected;
    } cases[] = {
        {"256-character name", [&] { return GWClientBeginIncrementalResolveName3(W(n256).data(), h, 0, 0, nullptr, Node3, &a); }, ERR_PARAMETER},
        {"16 words", [&] { return GWClientBeginResolveAddress3(16, words16, h, 0, nullptr, Node3, &a); }, ERR_PARAMETER},
        {"65 bits", [&] { return GWClientBeginResolveBlockDriverAddress3(1, 0, 65, addr9, h, 0, nullptr, Node3, &a); }, ERR_PARAMETER},
        {"no callback", [&] { return GWClientBeginIncrementalResolveAllNodes3(h, 0, nullptr, nullptr, &a); }, ERR_PARAMETER},
        {"no record", [&] { return GWClientBeginIncrementalResolveAllNodes3(h, 0, nullptr, Node3, nullptr); }, ERR_PARAMETER},
        {"unknown gateway", [&] { return GWClientBeginIncrementalResolveAllNodes3(reinterpret_cast<RTS_HANDLE>(5), 0, nullptr, Node3, &a); },
         ERR_GW_INVALID_HANDLE},
        {"unknown gateway, open",
         [&] {
             RTS_UI16 w[1] = {1};
             GW_CHANNEL_PARAMETERS cp = {1000, {'c', 0}};
             return GWClientBeginOpenChannel(reinterpret_cast<RTS_HANDLE>(5), w, 1, &cp, &ch, nullptr, nullptr, &a);
         },
         ERR_GW_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, c.call());
    }
    /* 20 characters and 255 characters are accepted */
    RTS_UI16 w[1] = {1};
    // The name starts as zeros and the loop fills its first 20 places, which leaves a zero behind
    // the last character to end it.
    GW_CHANNEL_PARAMETERS cp20 = {1000, {}};
    for (int i = 0; i < 20; i++)
        cp20.wszChannelName[i] = 'c';
    EXPECT_EQ(ERR_PENDING, GWClientBeginOpenChannel(h, w, 1, &cp20, &ch, nullptr, nullptr, &a));
    // The next Begin overwrites the record, so a copy is kept. An End call accepts such a copy.
    GW_ASYNC_RESULT open20 = a;
    EXPECT_EQ(ERR_PENDING, GWClientBeginIncrementalResolveName3(W(n255).data(), h, 0, 0, nullptr, Node3, &a));
    GW_ASYNC_RESULT name255 = a;
    auto v = f.Take();
    // Nothing was taken from the queue since before the refused calls, so exactly two requests
    // here also prove that none of those sent anything.
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(82u, v[0].data.size());
    // The 255 characters travel with their terminator as 256 units of two bytes. With the eight
    // bytes in front of them that makes 520.
    EXPECT_EQ(8u + 2u * 256u, v[1].data.size());
    f.Reply(open20.ulRequestId, GW_REPLY_FINAL, 0, rtstest::Hex("07 00 00 00 00 10 00 00 00 00 00 00"));
    f.Reply(name255.ulRequestId, GW_REPLY_FINAL, 0);
    Cycle();
    Cycle();
    EXPECT_EQ(ERR_OK, GWClientEndOpenChannel(&open20, &ch, nullptr, nullptr));
    EXPECT_EQ(ERR_OK, GWClientEndIncrementalResolveName(&name255));
    EXPECT_EQ(ERR_PARAMETER, GWClientEndIncrementalResolveName(&name255)) << "collected";
    GW_ASYNC_RESULT wrongType = open20;
    EXPECT_EQ(ERR_PARAMETER, GWClientEndCloseChannel(&wrongType));
    RTS_UI16 major = 0, minor = 0;
    EXPECT_EQ(ERR_OK, GWClientGetInterfaceVersion(&major, &minor));
    EXPECT_EQ(1, major);
    EXPECT_EQ(9, minor);
    EXPECT_EQ(ERR_PARAMETER, GWClientGetInterfaceVersion(nullptr, &minor));
}

// One character above the limit of 20. The loop writes the places 0 to 20, so no zero is left
// inside the name array.
TEST_F(GwClientCore, ChannelNameOf21CharactersIsRefused)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    /* a name record of 22 units holding 21 characters, as a caller might pass it */
    struct {
        GW_CHANNEL_PARAMETERS p;
        RTS_WCHAR more;
    } rec = {};
    rec.p.dwCommBufferSize = 1000;
    for (int i = 0; i < 21; i++)
        rec.p.wszChannelName[i] = 'c';
    // The unit behind the record is not zero either, so the name has no end anywhere in the 22
    // units.
    rec.more = 'c';
    RTS_UI16 w[1] = {1};
    RTS_HANDLE ch = nullptr;
    GW_ASYNC_RESULT a = {};
    EXPECT_EQ(ERR_PARAMETER, GWClientBeginOpenChannel(h, w, 1, &rec.p, &ch, nullptr, nullptr, &a));
}

// Arguments that the older request format has no field for are refused with ERR_GW_ARGUMENT_2_0
// instead of being dropped silently. With both of them 0 the same resolve goes out, in the older
// form.
TEST_F(GwClientCore, OldGatewayRefusesWhatOnlyVersion2Carries)
{
    Start();
    RTS_HANDLE h = ConnectFake(1, 0);
    FakeDriver &f = Fake();
    f.Take();
    GW_ASYNC_RESULT a = {};
    EXPECT_EQ(ERR_GW_ARGUMENT_2_0, GWClientBeginIncrementalResolveAllNodes3(h, 1000, nullptr, Node3, &a));
    EXPECT_EQ(ERR_GW_ARGUMENT_2_0, GWClientBeginIncrementalResolveName3(W(u"plc").data(), h, 1000, 0, nullptr, Node3, &a));
    EXPECT_EQ(ERR_GW_ARGUMENT_2_0, GWClientBeginIncrementalResolveName3(W(u"plc").data(), h, 0, 1, nullptr, Node3, &a));
    ASSERT_EQ(ERR_PENDING, GWClientBeginIncrementalResolveAllNodes3(h, 0, nullptr, Node3, &a));
    auto v = f.Take();
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(0x101, v[0].group);
    // The older body is this single byte, while a version 2 connection sends eight bytes for the
    // same call, the last four of them holding the time-out.
    EXPECT_EQ(rtstest::Hex("00"), v[0].data);
    EXPECT_EQ(ERR_GW_NEEDS_2_0, GWClientAdjustIncrementalResolveAllNodesTimeout(500, &a));
    // The request is looked up before the version is checked: no resolve by name has this id, so
    // the answer is ERR_GW_NOT_FOUND and not the version error of the line above.
    EXPECT_EQ(ERR_GW_NOT_FOUND, GWClientAdjustIncrementalResolveNameTimeout(500, &a)) << "not a resolve by name";
    f.Reply(a.ulRequestId, GW_REPLY_FINAL, 0);
    Cycle();
    EXPECT_EQ(ERR_OK, GWClientEndIncrementalResolveAllNodes(&a));
}

// The adjustment travels as a separate request with its own id, naming the running resolve in its
// body. The caller has no record for it, so its reply has nobody to collect it and the client
// removes it alone.
TEST_F(GwClientCore, AdjustingARunningResolveSendsItsOwnRequestRemovedByItsReply)
{
    Start();
    RTS_HANDLE h = ConnectFake(2, 0);
    FakeDriver &f = Fake();
    f.Take();
    GW_ASYNC_RESULT a = {};
    ASSERT_EQ(ERR_PENDING, GWClientBeginIncrementalResolveAllNodes3(h, 3000, nullptr, Node3, &a));
    auto v = f.Take();
    ASSERT_EQ(1u, v.size());
    // The last four bytes are the time-out, low byte first: 3000 is 0x0BB8 and appears as B8 0B 00
    // 00.
    EXPECT_EQ(rtstest::Hex("00 00 00 00 B8 0B 00 00"), v[0].data);
    const GW_ASYNC_RESULT before = a;
    ASSERT_EQ(ERR_OK, GWClientAdjustIncrementalResolveAllNodesTimeout(9000, &a));
    // The caller's record must stay as it was, since it is still needed to collect the resolve.
    EXPECT_EQ(0, memcmp(&before, &a, sizeof(a)));
    v = f.Take();
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(6, v[0].sub);
    Bytes expect(8);
    LePut32(expect.data(), a.ulRequestId);
    LePut32(expect.data() + 4, 9000);
    EXPECT_EQ(expect, v[0].data);
    // This answers the adjustment, whose id differs from that of the resolve. The resolve gets its
    // own final reply further down.
    f.Reply(v[0].id, GW_REPLY_FINAL, 0);
    Cycle();
    RTS_UI16 st = 0;
    EXPECT_EQ(ERR_OK, GWClientGetRequestStatus(&a, &st, nullptr, nullptr, nullptr)) << "the resolve itself is untouched";
    f.Reply(a.ulRequestId, GW_REPLY_FINAL, 0);
    Cycle();
    EXPECT_EQ(ERR_OK, GWClientEndIncrementalResolveAllNodes(&a));
    EXPECT_EQ(ERR_GW_NOT_FOUND, GWClientAdjustIncrementalResolveAllNodesTimeout(500, &a)) << "the resolve has ended";
    EXPECT_EQ(ERR_PARAMETER, GWClientAdjustIncrementalResolveAllNodesTimeout(500, nullptr));
}

// The registry holds five drivers and numbers them from 0, so the last one that fits gets handle
// 4. The refused sixth leaves the count at five.
TEST_F(GwClientCore, SixthDriverIsRefusedWithItsLine)
{
    Start();
    Fake();
    static GW_CLIENT_COMM_DRIVER ops = {};
    static RTS_WCHAR name[] = {'X', 0};
    GW_CLIENT_COMM_DRIVER_INFO info = {};
    info.pwszName = name;
    RTS_HANDLE hd = nullptr;
    /* the TCP driver and the fake are registered: three more fit */
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ERR_OK, GWClientRegisterCommDrv(&ops, &info, &hd));
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(4), hd);
    EXPECT_EQ(ERR_FAILED, GWClientRegisterCommDrv(&ops, &info, &hd));
    EXPECT_EQ(1, CountLogged("GWCLIENT: Cannot register more then 5 communication drivers"));
    int n = 0;
    // The callback is a plain function pointer and cannot capture anything, so the counter travels
    // through the user pointer.
    GWClientEnumCommDrivers2([](void *u, RTS_HANDLE, RTS_GUID *, RTS_WCHAR *, GW_COMM_DRIVER_PARAMETER_LIST *, RTS_I32, RTS_UI32) {
        ++*static_cast<int *>(u);
    }, &n);
    EXPECT_EQ(5, n);
}

// Failed connects use up handles and ids but open nothing. The two failures take 0x423941E2 and
// 0x423941E3, so the next connect gets E4, and the record of the second failure still shows the
// second id, 0x0837217E.
TEST_F(GwClientCore, ConnectsThatCannotStartLeaveNothingBehind)
{
    Start();
    FakeDriver &f = Fake();
    GW_ASYNC_RESULT a = {};
    RTS_HANDLE h = nullptr;
    EXPECT_EQ(ERR_PARAMETER, GWClientBeginConnectToGateway(reinterpret_cast<RTS_HANDLE>(4), 0, nullptr, &h, &a)) << "unknown driver";
    // Makes FakeBegin fail without adding a connection. The client must hand the driver's code
    // through unchanged.
    f.beginResult = 521;
    EXPECT_EQ(521u, GWClientBeginConnectToGateway(f.hDriver, 0, nullptr, &h, &a));
    f.beginResult = ERR_OK;
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(0x423941E4), ConnectFake()) << "failed connects took handles, nothing else remains";
    EXPECT_EQ(0x0837217Eu, a.ulRequestId);
}

// A reply is matched by its id together with the connection it came in on. An id that is pending
// on A counts as unknown when B uses it: the reply is logged and dropped, and A's later reply
// still completes the request.
TEST_F(GwClientCore, AGatewayCannotAnswerRequestsSentToAnother)
{
    Start();
    RTS_HANDLE hA = ConnectFake();
    FakeDriver &f = Fake();
    RTS_HANDLE hB = ConnectFake();
    f.Take();
    GW_ASYNC_RESULT s;
    BeginSend(hA, &s);
    /* gateway B replies with the id of the request that went to A */
    f.target = f.conns[1];
    f.Reply(s.ulRequestId, GW_REPLY_FINAL, 0, rtstest::Hex("66 66"));
    Cycle();
    RTS_UI16 st = 0;
    EXPECT_EQ(ERR_OK, GWClientGetRequestStatus(&s, &st, nullptr, nullptr, nullptr));
    EXPECT_EQ(GWCLIENT_STATUS_WAITING, st) << "still waiting for its own gateway";
    EXPECT_EQ(1, CountLogged("Received reply for unknown request id"));
    f.target = f.conns[0];
    f.Reply(s.ulRequestId, GW_REPLY_FINAL, 0, rtstest::Hex("01"));
    Cycle();
    RTS_UI8 buf[4];
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&s, &rb));
    EXPECT_EQ(1u, rb.dwSize);
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(hB));
}

/* Records follow each other without padding: one of odd size leaves the next unaligned, and its
   names, serial number and additional data still reach the callback whole. */
TEST_F(GwClientCore, ARecordBehindOneOfOddSizeArrivesWhole)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    FakeDriver &f = Fake();
    // Makes one encoded record from the given texts. The pointers in the structure refer to local
    // buffers, which is enough because the record is encoded before the lambda returns.
    auto record = [](const std::u16string &node, const std::string &serial, const Bytes &extra) {
        static const RTS_UI8 dev[] = {'d', 0, 'e', 0, 'v', 0};
        static const RTS_UI8 vendor[] = {'v', 0};
        Bytes name;
        for (char16_t c : node)
            name.insert(name.end(), {static_cast<RTS_UI8>(c), static_cast<RTS_UI8>(c >> 8)});
        GW_NODE_RECORD r = {};
        r.usAddressWords = 1;
        r.ausAddress[0] = 0x0201;
        r.ulTargetId = 0x1234;
        // Name lengths count characters, not bytes: "plc-a" has length 5 although its buffer holds
        // ten bytes.
        r.ulNodeNameLength = static_cast<RTS_UI32>(node.size());
        r.ulDeviceNameLength = 3;
        r.ulVendorNameLength = 1;
        r.ulSerialNumberLength = static_cast<RTS_UI32>(serial.size());
        r.ulAdditionalDataLength = static_cast<RTS_UI32>(extra.size());
        r.pNodeName = name.data();
        r.pDeviceName = dev;
        r.pVendorName = vendor;
        r.pSerialNumber = reinterpret_cast<const RTS_UI8 *>(serial.data());
        r.pAdditionalData = extra.data();
        Bytes b(GwNodeRecordSizeOf(GW_NODE_LAYOUT_2_0, r));
        // The buffer is first made as large as the size function says and then cut to what the
        // encoder reports as written, so the next record follows without a gap.
        b.resize(GwEncodeNodeRecord(GW_NODE_LAYOUT_2_0, r, b.data(), static_cast<RTS_UI32>(b.size())));
        return b;
    };
    const Bytes first = record(u"plc-a", "SN1", {0xE1, 0xE2});
    // The premise of the case: if the first record ended on a multiple of four, the second would
    // be aligned and nothing would be tested.
    ASSERT_NE(first.size() % 4, 0u);
    Bytes reply(4);
    // The reply begins with the number of records, here 2, and the records follow directly behind
    // it.
    LePut32(reply.data(), 2);
    reply.insert(reply.end(), first.begin(), first.end());
    const Bytes second = record(u"plc-b", "SN-22", {9, 8, 7});
    reply.insert(reply.end(), second.begin(), second.end());
    GW_ASYNC_RESULT a = {};
    ASSERT_EQ(ERR_PENDING, GWClientBeginIncrementalResolveAllNodes3(h, 0, nullptr, Node3, &a));
    const auto req = f.Take();
    ASSERT_EQ(1u, req.size());
    f.Reply(req[0].id, GW_REPLY_FINAL, 0, reply);
    Cycle();
    EXPECT_EQ(ERR_OK, GWClientEndIncrementalResolveAllNodes(&a));
    ASSERT_EQ(2u, Nodes().size());
    EXPECT_EQ(u"plc-a", Nodes()[0].node);
    EXPECT_EQ(u"plc-b", Nodes()[1].node);
    EXPECT_EQ(u"dev", Nodes()[1].device);
    EXPECT_EQ(u"v", Nodes()[1].vendor);
    EXPECT_EQ("SN-22", Nodes()[1].serial);
    EXPECT_EQ(Bytes({9, 8, 7}), Nodes()[1].additional);
    ASSERT_EQ(1u, Nodes()[1].addr.size());
    EXPECT_EQ(0x0201, Nodes()[1].addr[0]);
    EXPECT_EQ(0x1234u, Nodes()[1].info.dwTargetId);
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
}

namespace {

/* Wait functions of the fake driver: a wait answers every request sent so far (its service request
   reversed) and finds the replies readable; the releases are counted. */
std::atomic<int> s_waits{0}, s_releases{0};
// Must be set before the first wait, as the wait function uses it without a check, and cleared at
// the end of a case because the fake is deleted when the system stops.
FakeDriver *s_waitFake = nullptr;

// Reverses the order of the answers, so that a caller finds the replies to newer requests ahead of
// those to older ones.
bool s_answerNewestFirst = false;

RTS_RESULT FakeWaitReadable(RTS_HANDLE, RTS_UI32)
{
    s_waits++;
    // Take removes the requests, so each one is answered once. A further wait without a new
    // request returns ERR_TIMEOUT.
    std::vector<WireRequest> reqs = s_waitFake->Take();
    if (s_answerNewestFirst)
        std::reverse(reqs.begin(), reqs.end());
    for (const WireRequest &r : reqs) {
        /* behind the channel and the size: the service request */
        const Bytes service(r.data.begin() + (r.data.size() >= 8 ? 8 : 0), r.data.end());
        // The reversed bytes show that a reply belongs to its request: 01 02 03 comes back as 03
        // 02 01.
        s_waitFake->Reply(r.id, GW_REPLY_FINAL, 0, Bytes(service.rbegin(), service.rend()));
    }
    return reqs.empty() ? ERR_TIMEOUT : ERR_OK;
}

RTS_RESULT FakeReleaseReads(RTS_HANDLE)
{
    s_releases++;
    return ERR_OK;
}

} // namespace

// With wait functions registered, a caller that waits for its reply reads the connection itself,
// and the reads are released to the driver when a pending request has no waiting caller. The two
// counters make both visible: waits end at 4 and releases at 2.
TEST_F(GwClientCore, ACallerWaitingForItsReplyReadsItAndLeavesOtherRepliesToTheDriver)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    FakeDriver &f = Fake();
    s_waitFake = &f;
    // The counters are shared by the whole file and may hold the values of an earlier case.
    s_waits = 0;
    s_releases = 0;
    EXPECT_EQ(ERR_PARAMETER, GWClientRegisterCommDrvWait(reinterpret_cast<RTS_HANDLE>(4), FakeWaitReadable, FakeReleaseReads));
    // Wait and release belong together, so one without the other is refused.
    EXPECT_EQ(ERR_PARAMETER, GWClientRegisterCommDrvWait(f.hDriver, FakeWaitReadable, nullptr));
    ASSERT_EQ(ERR_OK, GWClientRegisterCommDrvWait(f.hDriver, FakeWaitReadable, FakeReleaseReads));
    RTS_UI8 data[3] = {1, 2, 3};
    RTS_UI8 buf[8] = {};
    /* synchronous requests: no cycle, no report; the callers read their replies */
    for (int i = 0; i < 3; i++) {
        GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
        // No result record makes the call synchronous. It returns with the reply already in the
        // buffer, and since no pump runs, the caller's own wait must have fetched it.
        ASSERT_EQ(ERR_OK, GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), data, 3, &rb, nullptr));
        EXPECT_EQ(3u, rb.dwSize);
        EXPECT_EQ(3, buf[0]);
    }
    EXPECT_EQ(3, s_waits.load());
    EXPECT_EQ(0, s_releases.load()) << "no reply expected: the reads stay with the callers";

    /* a request nobody waits for yet: its reply is the driver's to report */
    GW_ASYNC_RESULT a, b;
    BeginSend(h, &a);
    // The first request without a waiting caller releases the reads. The second one finds them
    // released already and does not repeat it.
    EXPECT_EQ(1, s_releases.load());
    BeginSend(h, &b);
    EXPECT_EQ(1, s_releases.load()) << "given back once";
    /* its End reads both replies; the other one is completed on the way */
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    // One wait takes both open requests and answers both, which is why the count rises only from 3
    // to 4 although two replies arrive.
    ASSERT_EQ(ERR_OK, GWClientEndSendRequest(&a, &rb));
    EXPECT_EQ(4, buf[0]);
    EXPECT_EQ(ERR_OK, SysEventWait(b.hEvent, 0)) << "completed by the first caller's reads";
    // Puts back the signal that the wait above took, so that the End call for this request finds
    // it.
    SysEventSet(b.hEvent);
    EXPECT_EQ(4, s_waits.load());
    EXPECT_EQ(1, s_releases.load());
    rb = {buf, sizeof(buf)};
    ASSERT_EQ(ERR_OK, GWClientEndSendRequest(&b, &rb));
    EXPECT_EQ(4, s_waits.load()) << "done already: no wait";

    /* once given back, the reply comes with the driver's readiness report */
    BeginSend(h, &a);
    // The End call for a had taken the reads over again, so this new pending request has to
    // release them once more.
    EXPECT_EQ(2, s_releases.load());
    // Takes the request away from the wait function. The reply is made by hand instead and can
    // only arrive through the readiness report.
    f.Take();
    f.Reply(a.ulRequestId, GW_REPLY_FINAL, 0, rtstest::Hex("0A"));
    GWClientConnectionReady(f.hDriver, f.target, GW_READY_READABLE);
    EXPECT_EQ(ERR_OK, SysEventWait(a.hEvent, 0));
    SysEventSet(a.hEvent);
    rb = {buf, sizeof(buf)};
    ASSERT_EQ(ERR_OK, GWClientEndSendRequest(&a, &rb));
    EXPECT_EQ(0x0A, buf[0]);
    EXPECT_EQ(4, s_waits.load());
    s_waitFake = nullptr;
}

namespace {

/* A completion callback that collects another request of the same connection. */
GW_ASYNC_RESULT s_other;
// Atomic because the callback may run on the pump thread. It starts as a failure, so that the wait
// below ends only after the callback has collected its reply.
std::atomic<RTS_RESULT> s_otherResult{ERR_FAILED};

// Blocks inside the completion callback until the other request is answered, so the thread that
// runs it must not still hold the reading of the connection.
void CollectOther(GW_ASYNC_RESULT *)
{
    RTS_UI8 buf[8];
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    s_otherResult = GWClientEndSendRequest(&s_other, &rb);
}

} // namespace

// When one wait answers all three requests newest first, the order is the synchronous one, a, then
// s_other. The callback of a thus waits for a reply that is still unread behind its own, which
// would hang if the first caller stayed the reader while it runs callbacks.
TEST_F(GwClientCore, ACallbackRunByAReadingCallerMayWaitForAnotherReplyOfItsConnection)
{
    Start();
    RTS_HANDLE h = ConnectFake();
    FakeDriver &f = Fake();
    s_waitFake = &f;
    s_answerNewestFirst = true;
    ASSERT_EQ(ERR_OK, GWClientRegisterCommDrvWait(f.hDriver, FakeWaitReadable, FakeReleaseReads));
    StartPump();
    BeginSend(h, &s_other);
    RTS_UI8 data[2] = {5, 6};
    GW_ASYNC_RESULT a = {};
    a.pfCallback = CollectOther;
    ASSERT_EQ(ERR_PENDING, GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), data, 2, nullptr, &a));
    /* the synchronous caller reads its reply, then a's, whose callback waits for the other one:
       the first caller is no reader while it dispatches, so that the callback's End (or the cyclic
       poll, which may also have run the callback) reads it */
    RTS_UI8 buf[8] = {};
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    ASSERT_EQ(ERR_OK, GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), data, 1, &rb, nullptr));
    EXPECT_TRUE(WaitFor([] { return s_otherResult.load() == ERR_OK; }));
    rb = {buf, sizeof(buf)};
    // The callback does not collect a itself, so its reply is still there: 05 06 reversed,
    // beginning with 6.
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&a, &rb));
    EXPECT_EQ(6, buf[0]);
    // The flag is shared by the file and is put back, so that other cases get their answers in the
    // order of sending.
    s_answerNewestFirst = false;
    s_waitFake = nullptr;
}
