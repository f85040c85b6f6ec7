// The secure channel's client side against a TLS server over memory buffers that frames its
// records as the secure channel's server does, in little-endian and in swapped byte order: the
// handshake over request/reply turns, the first message held back until it is done, the reply
// handed to the receive function, refused frames, a frame's bytes kept while the channel may send
// them again, a reply handled before the send returned; and the sizing of usable plaintext.
#include "../CmpOpenSSL/TlsTestSupport.h"
#include "../support/BackToStart.h"
#include "CmpSecureChannel.h"

#include <deque>
#include <functional>

namespace {

const auto *s_env = ::testing::AddGlobalTestEnvironment(new CryptoApiEnvironment);

TEST(SecChSize, UsablePlaintext)
{
    const std::pair<RTS_UI32, RTS_UI32> cases[] = {{367, 0},     {368, 0},         {1000, 632},    {16407, 16039},
                                                   {16408, 16040}, {100000, 96240}, {0, 0},        {32792, 32080}};
    for (const auto &c : cases)
        EXPECT_EQ(SecChGetSecureChannelSize(c.first), c.second) << c.first;
}

TEST(SecChFrame, WholeTlsRecords)
{
    struct Case {
        Bytes tls;
        RTS_UI32 records;
    };
    const Case cases[] = {
        {{}, 0},
        {{23, 3, 3, 0, 0}, 1},
        {{23, 3, 3, 0, 2, 7, 7}, 1},
        {{23, 3, 3, 0, 2, 7, 7, 23, 3, 3, 0, 1, 9}, 2},
        {{23, 3, 3, 0, 3, 7, 7}, 0},          /* the record is cut off */
        {{23, 3, 3, 0, 1, 7, 23, 3}, 0},      /* a record header is cut off */
        {{23, 3, 3, 1, 0, 7}, 0},             /* the length is high byte first */
    };
    for (const Case &c : cases)
        EXPECT_EQ(SecureFrameWholeTlsRecords(c.tls.data(), static_cast<RTS_UI32>(c.tls.size())), c.records) << c.tls.size();
    EXPECT_EQ(SecureFrameWholeTlsRecords(nullptr, 5), 0u);
}

RTS_UI32 Field(const Bytes &f, size_t off, int n, bool swap)
{
    RTS_UI32 v = 0;
    for (int i = 0; i < n; i++)
        v |= static_cast<RTS_UI32>(f[off + (swap ? n - 1 - i : i)]) << (8 * i);
    return v;
}
void PutField(Bytes &f, size_t off, int n, RTS_UI32 v, bool swap)
{
    for (int i = 0; i < n; i++)
        f[off + (swap ? n - 1 - i : i)] = static_cast<RTS_UI8>(v >> (8 * i));
}

struct Link {
    std::deque<Bytes> toServer;
    Bytes received;
    int receives = 0;
};
RTS_RESULT Send(DATA_SPAN frame, void *pUser)
{
    static_cast<Link *>(pUser)->toServer.emplace_back(frame.pData, frame.pData + frame.ulSize);
    return ERR_OK;
}
void Receive(DATA_SPAN plain, void *pUser)
{
    auto *l = static_cast<Link *>(pUser);
    l->received.assign(plain.pData, plain.pData + plain.ulSize);
    l->receives++;
}

class SecChClient : public CryptoApiTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CryptoApiTest::SetUp());
        start_.Take();
        MakeNamespaceFiles("secchsrv");
        SetNamespace("secchsrv", "secchsrv.crt", "secchsrv.key", 9, 1);
        server_ = TlsCreateContext("secchsrv", &r_);
        ASSERT_EQ(r_, ERR_OK) << DumpLog();
        client_ = TlsCreateContext2(RTS_INVALID_HANDLE, 4, nullptr, 1, &r_);
        ASSERT_EQ(r_, ERR_OK);
        s_.h = TlsBufferOpen(server_, &s_.bsRx, &s_.bsTx, &r_);
        ASSERT_EQ(r_, ERR_OK);
    }
    void TearDown() override
    {
        TlsClose(s_.h);
        EXPECT_EQ(TlsFreeContext(server_), ERR_OK);
        EXPECT_EQ(TlsFreeContext(client_), ERR_OK);
        start_.ExpectAllBack();
    }
    /* The server's turn for one frame of the client: checks it, answers with a frame of its TLS
       output; a decrypted request is answered with its bytes reversed. */
    Bytes ServerTurn(const Bytes &frame, bool swap)
    {
        EXPECT_GE(frame.size(), 24u);
        EXPECT_EQ(Field(frame, 0, 2, swap), SECURE_FRAME_TAG);
        EXPECT_EQ(Field(frame, 2, 2, swap), 20u);
        EXPECT_EQ(Field(frame, 12, 4, swap), frame.size() - 24);
        EXPECT_GE(Field(frame, 16, 4, swap), 1u);
        EXPECT_EQ(frame[20], 1);
        memcpy(s_.rx.data(), frame.data() + 24, frame.size() - 24);
        s_.bsRx.ui32Len = static_cast<RTS_UI32>(frame.size() - 24);
        EXPECT_EQ(TlsBufferDataReveived(s_.h), ERR_OK);
        if (!done_)
            done_ = TlsAccept(s_.h) == ERR_OK;
        if (done_) {
            char buf[256];
            RTS_RESULT r;
            RTS_I32 n = TlsRead(s_.h, buf, sizeof(buf), &r);
            if (n > 0) {
                requests_.emplace_back(buf, buf + n);
                std::string back(buf, n);
                std::reverse(back.begin(), back.end());
                /* a reply in as many records as asked for */
                const size_t part = (back.size() + replyRecords_ - 1) / replyRecords_;
                for (size_t at = 0; at < back.size(); at += part)
                    TlsWrite(s_.h, back.data() + at, static_cast<RTS_I32>(std::min(part, back.size() - at)), &r);
            }
        }
        Bytes out(24 + s_.bsTx.ui32Len, 0);
        PutField(out, 0, 2, SECURE_FRAME_TAG, swap);
        PutField(out, 2, 2, 20, swap);
        PutField(out, 12, 4, s_.bsTx.ui32Len, swap);
        PutField(out, 16, 4, TlsBufferNumOfWrittenBlocks(s_.h), swap);
        out[20] = 1;
        memcpy(out.data() + 24, s_.tx.data(), s_.bsTx.ui32Len);
        TlsBufferDataSent(s_.h);
        return out;
    }
    RTS_RESULT r_ = ERR_FAILED;
    support::StartPoint start_;
    RTS_HANDLE server_ = RTS_INVALID_HANDLE, client_ = RTS_INVALID_HANDLE;
    BufferSide s_;
    bool done_ = false;
    size_t replyRecords_ = 1;
    std::vector<std::string> requests_;
};

TEST_P(SecChClient, HandshakeOverTurnsThenTheHeldBackMessage)
{
    const bool swap = GetParam();
    Link link;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SecChClientInit(Send, &link, Receive, &link, client_, 4000, swap ? 1 : 0, &r);
    ASSERT_EQ(r, ERR_OK);
    const std::string first = "first request";
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)first.data(), (RTS_UI32)first.size()}), ERR_OK);
    int turns = 0;
    while (!link.toServer.empty() && turns < 10) {
        Bytes frame = link.toServer.front();
        link.toServer.pop_front();
        Bytes reply = ServerTurn(frame, swap);
        turns++;
        EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{reply.data(), (RTS_UI32)reply.size()}), ERR_OK) << turns;
    }
    EXPECT_GE(turns, 3) << "hello, key exchange, then the message";
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], first);
    EXPECT_EQ(link.receives, 1);
    EXPECT_EQ(std::string(link.received.begin(), link.received.end()), "tseuqer tsrif");

    /* After the handshake a message goes out at once. */
    const std::string second = "second";
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)second.data(), (RTS_UI32)second.size()}), ERR_OK);
    ASSERT_EQ(link.toServer.size(), 1u);
    Bytes reply = ServerTurn(link.toServer.front(), swap);
    EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{reply.data(), (RTS_UI32)reply.size()}), ERR_OK);
    EXPECT_EQ(std::string(link.received.begin(), link.received.end()), "dnoces");

    /* A reply of two records in one frame arrives whole. */
    replyRecords_ = 2;
    const std::string third = "third one";
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)third.data(), (RTS_UI32)third.size()}), ERR_OK);
    Bytes two = ServerTurn(link.toServer.back(), swap);
    ASSERT_EQ(SecureFrameWholeTlsRecords(two.data() + 24, (RTS_UI32)two.size() - 24), 2u);
    EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{two.data(), (RTS_UI32)two.size()}), ERR_OK);
    EXPECT_EQ(std::string(link.received.begin(), link.received.end()), "eno driht");

    /* A record cut in two over two frames arrives once the second part is there, and so does a
       reply of one whole record after it. */
    replyRecords_ = 1;
    const std::string fourth = "fourth";
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)fourth.data(), (RTS_UI32)fourth.size()}), ERR_OK);
    Bytes whole = ServerTurn(link.toServer.back(), swap);
    const size_t cut = 24 + 3;
    Bytes head(whole.begin(), whole.begin() + cut), tail(whole.begin(), whole.begin() + 24);
    tail.insert(tail.end(), whole.begin() + cut, whole.end());
    PutField(head, 12, 4, static_cast<RTS_UI32>(head.size() - 24), swap);
    PutField(tail, 12, 4, static_cast<RTS_UI32>(tail.size() - 24), swap);
    const int before = link.receives;
    EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{head.data(), (RTS_UI32)head.size()}), ERR_OK);
    EXPECT_EQ(link.receives, before);
    EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{tail.data(), (RTS_UI32)tail.size()}), ERR_OK);
    EXPECT_EQ(link.receives, before + 1);
    EXPECT_EQ(std::string(link.received.begin(), link.received.end()), "htruof");
    const std::string fifth = "fifth";
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)fifth.data(), (RTS_UI32)fifth.size()}), ERR_OK);
    Bytes last = ServerTurn(link.toServer.back(), swap);
    EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{last.data(), (RTS_UI32)last.size()}), ERR_OK);
    EXPECT_EQ(std::string(link.received.begin(), link.received.end()), "htfif");

    /* A frame in the other byte order, a short one and a bad version are refused with 772. */
    Bytes other = reply;
    for (int i = 0; i < 24; i += 2)
        std::swap(other[i], other[i + 1]);
    std::swap(other[20], other[21]);
    Bytes badVersion = reply;
    badVersion[20] = 2;
    for (Bytes *b : {&other, &badVersion})
        EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{b->data(), (RTS_UI32)b->size()}), ERR_SECCH_BAD_FRAME);
    EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{reply.data(), 23}), ERR_SECCH_BAD_FRAME);
    EXPECT_EQ(SecChClientCleanup(h), ERR_OK);
    EXPECT_EQ(SecChClientCleanup(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SecChClientCleanup(nullptr), ERR_PARAMETER);
}

/* A channel as the channel layer is one: it keeps the frame's bytes where the caller has them and
   may send them again until the reply came, and refuses a second frame meanwhile. */
struct KeptChannel {
    DATA_SPAN inFlight = {nullptr, 0};
    Bytes atSend; /* the bytes when they were handed over */
    int refused = 0;
    std::vector<std::string> received;
    Bytes Resend() const { return Bytes(inFlight.pData, inFlight.pData + inFlight.ulSize); }
};
RTS_RESULT KeptSend(DATA_SPAN frame, void *pUser)
{
    auto *k = static_cast<KeptChannel *>(pUser);
    if (k->inFlight.pData != nullptr) {
        k->refused++;
        return ERR_FAILED;
    }
    k->inFlight = frame;
    k->atSend.assign(frame.pData, frame.pData + frame.ulSize);
    return ERR_OK;
}
void KeptReceive(DATA_SPAN plain, void *pUser)
{
    static_cast<KeptChannel *>(pUser)->received.emplace_back(plain.pData, plain.pData + plain.ulSize);
}

TEST_P(SecChClient, AFrameInFlightKeepsItsBytesUntilItsReply)
{
    const bool swap = GetParam();
    KeptChannel ch;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SecChClientInit(KeptSend, &ch, KeptReceive, &ch, client_, 4000, swap ? 1 : 0, &r);
    ASSERT_EQ(r, ERR_OK);
    /* One turn: the frame as the channel sends it again now, then the reply. */
    auto turn = [&](int n) {
        ASSERT_NE(ch.inFlight.pData, nullptr) << n;
        const Bytes now = ch.Resend();
        EXPECT_EQ(now, ch.atSend) << "the frame in flight changed, turn " << n;
        ch.inFlight = DATA_SPAN{nullptr, 0};
        Bytes reply = ServerTurn(now, swap);
        EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{reply.data(), (RTS_UI32)reply.size()}), ERR_OK) << n;
    };
    const std::string first = "first request";
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)first.data(), (RTS_UI32)first.size()}), ERR_OK);
    for (int n = 0; ch.inFlight.pData != nullptr && n < 10; n++)
        ASSERT_NO_FATAL_FAILURE(turn(n));
    EXPECT_EQ(ch.refused, 0);
    EXPECT_EQ(requests_, std::vector<std::string>{first});
    EXPECT_EQ(ch.received, std::vector<std::string>{"tseuqer tsrif"});

    /* After the handshake: a message while one is in flight is refused and leaves the frame as it
       is; after the reply it goes out. */
    const std::string second = "second", third = "third";
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)second.data(), (RTS_UI32)second.size()}), ERR_OK);
    EXPECT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)third.data(), (RTS_UI32)third.size()}), ERR_PENDING);
    ASSERT_NO_FATAL_FAILURE(turn(10));
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)third.data(), (RTS_UI32)third.size()}), ERR_OK);
    ASSERT_NO_FATAL_FAILURE(turn(11));
    EXPECT_EQ(ch.inFlight.pData, nullptr);
    EXPECT_EQ(ch.refused, 0);
    EXPECT_EQ(requests_, (std::vector<std::string>{first, second, third}));
    EXPECT_EQ(ch.received, (std::vector<std::string>{"tseuqer tsrif", "dnoces", "driht"}));
    EXPECT_EQ(SecChClientCleanup(h), ERR_OK);
}

/* A channel whose reply can be handled before the send call returns, as when another task
   receives it. */
struct QuickChannel {
    std::function<RTS_RESULT(DATA_SPAN)> send;
    std::function<void(DATA_SPAN)> receive;
};
RTS_RESULT QuickSend(DATA_SPAN frame, void *pUser)
{
    return static_cast<QuickChannel *>(pUser)->send(frame);
}
void QuickReceive(DATA_SPAN plain, void *pUser)
{
    static_cast<QuickChannel *>(pUser)->receive(plain);
}

TEST_P(SecChClient, AReplyHandledBeforeTheSendReturnsStartsTheNextFrameAfresh)
{
    const bool swap = GetParam();
    QuickChannel ch;
    std::deque<Bytes> queued;
    std::vector<std::string> received;
    bool answerAtOnce = false;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    const std::string first = "first request", second = "second", third = "third";
    ch.send = [&](DATA_SPAN f) {
        Bytes frame(f.pData, f.pData + f.ulSize);
        if (!answerAtOnce) {
            queued.push_back(frame);
            return ERR_OK;
        }
        answerAtOnce = false;
        Bytes reply = ServerTurn(frame, swap);
        EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{reply.data(), (RTS_UI32)reply.size()}), ERR_OK);
        return ERR_OK;
    };
    /* the next request goes out from the reply's receive function */
    ch.receive = [&](DATA_SPAN plain) {
        received.emplace_back(plain.pData, plain.pData + plain.ulSize);
        if (received.size() == 2) {
            EXPECT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)third.data(), (RTS_UI32)third.size()}), ERR_OK);
        }
    };
    RTS_RESULT r = ERR_FAILED;
    h = SecChClientInit(QuickSend, &ch, QuickReceive, &ch, client_, 4000, swap ? 1 : 0, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)first.data(), (RTS_UI32)first.size()}), ERR_OK);
    for (int n = 0; !queued.empty() && n < 10; n++) {
        Bytes reply = ServerTurn(queued.front(), swap);
        queued.pop_front();
        EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{reply.data(), (RTS_UI32)reply.size()}), ERR_OK) << n;
    }
    ASSERT_EQ(received, std::vector<std::string>{"tseuqer tsrif"});
    answerAtOnce = true;
    ASSERT_EQ(SecChClientSendData(h, DATA_SPAN{(RTS_UI8 *)second.data(), (RTS_UI32)second.size()}), ERR_OK);
    ASSERT_EQ(queued.size(), 1u) << "the request sent from the receive function";
    Bytes reply = ServerTurn(queued.front(), swap);
    EXPECT_EQ(SecChClientDataReceived(h, DATA_SPAN{reply.data(), (RTS_UI32)reply.size()}), ERR_OK);
    EXPECT_EQ(requests_, (std::vector<std::string>{first, second, third}));
    EXPECT_EQ(received, (std::vector<std::string>{"tseuqer tsrif", "dnoces", "driht"}));
    EXPECT_EQ(SecChClientCleanup(h), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, SecChClient, ::testing::Values(false, true));

} // namespace

void ReleaseSharedKeys() {}
const RtsCryptoKey &SharedRsaKey()
{
    static RtsCryptoKey k = {};
    return k;
}
