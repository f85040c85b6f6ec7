// The asynchronous service queue of a handler: 32 requests, replies collected in filing order,
// reason 3 with the invoke id, a too small reply buffer, the task told to end while it sends, and
// requests that outlive their task and a reconnect.
#include <gtest/gtest.h>

#include "SyncFixture.h"

using namespace kelvtest;

namespace {

/* Records every reason-3 notification. */
class ReplyRecorder : public CKelvorinthCallback {
public:
    ReplyRecorder() : CKelvorinthCallback(nullptr, 0) {}
    RTS_INTPTR Notify(CKelvorinth *, RTS_UI64 ulReason, RTS_UINTPTR ulData) override
    {
        std::lock_guard<std::mutex> g(m_);
        seen_.push_back({ulReason, ulData});
        return 0;
    }
    std::vector<std::pair<RTS_UI64, RTS_UINTPTR>> Seen()
    {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }

private:
    std::mutex m_;
    std::vector<std::pair<RTS_UI64, RTS_UINTPTR>> seen_;
};

/* A handler whose raw services go through its own override. */
class CountingHandler : public CEasyKelvorinth {
public:
    using CEasyKelvorinth::CEasyKelvorinth;
    ~CountingHandler() override { StopBeforeDestruction(); }
    RTS_INTPTR SyncSendService(const RTS_UI8 *pbySend, RTS_UI64 ulSendSize, RTS_UI8 **ppbyRecv,
                               RTS_UI64 *pulRecvSize) override
    {
        calls++;
        return CEasyKelvorinth::SyncSendService(pbySend, ulSendSize, ppbyRecv, pulRecvSize);
    }
    std::atomic<int> calls{0};
};

struct Reply {
    RTS_INTPTR result;
    RTS_UI32 id;
    std::vector<RTS_UI8> bytes;
    RTS_I64 serviceResult;
};

Reply Collect(CKelvorinth *h, RTS_UI64 ulBuffer = 64)
{
    std::vector<RTS_UI8> buffer(ulBuffer);
    RTS_UI8 *p = buffer.data();
    RTS_UI64 n = ulBuffer;
    Reply r{0, 0, {}, -99};
    r.result = h->AsyncGetServiceReply(&r.id, &p, &n, &r.serviceResult);
    if (r.result == RESULT_OK)
        r.bytes.assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
    else if (r.result == 15)
        r.bytes.resize(n); /* only the size is told */
    return r;
}

bool AllReady(CKelvorinth *h) { return h->m_AsyncQueue.Waiting() == 0; }

} // namespace

TEST_F(SyncTest, QueueTakes32RequestsAndHandsRepliesOutInFilingOrder)
{
    /* Filed before the connection: the first task ends at once and the requests wait. */
    auto h = Handler({}, false);
    std::vector<RTS_UI32> ids;
    for (RTS_UI8 i = 0; i < 32; i++) {
        RTS_UI32 id = 0;
        ASSERT_EQ(h->AsyncSendService(&id, &i, 1, nullptr), RESULT_OK) << int(i);
        ids.push_back(id);
    }
    for (size_t i = 1; i < ids.size(); i++)
        EXPECT_GT(ids[i], ids[i - 1]);
    RTS_UI32 id = 0;
    RTS_UI8 extra = 99;
    EXPECT_EQ(h->AsyncSendService(&id, &extra, 1, nullptr), RESULT_NOT_FOUND);
    EXPECT_EQ(Collect(h.get()).result, RESULT_NOT_READY); /* the oldest is still waiting */
    ASSERT_TRUE(WaitFor([&] { return Logged(") terminates") && Logged("AsyncMgrThread (Id"); }));

    ASSERT_EQ(h->Connect(KELV_CONNECT_SYNC, nullptr, 0), RESULT_OK);
    /* Kept as it is meant: the ended task's handle stays until the next reset. */
    SysTaskWaitSleep(RTS_INVALID_HANDLE, 50);
    EXPECT_TRUE(Conn()->Served().empty());
    ASSERT_EQ(h->DeleteAsyncMgrThread(), RESULT_OK);
    ASSERT_EQ(h->CreateAsyncMgrThread(), RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return AllReady(h.get()); }));

    Reply first = Collect(h.get());
    ASSERT_EQ(first.result, RESULT_OK);
    EXPECT_EQ(first.id, ids[0]);
    EXPECT_EQ(first.serviceResult, 0);
    EXPECT_EQ(first.bytes, (std::vector<RTS_UI8>{0xAA, 0}));
    /* One collected: one slot free again. */
    ASSERT_EQ(h->AsyncSendService(&id, &extra, 1, nullptr), RESULT_OK);
    ids.push_back(id);
    for (size_t i = 1; i < ids.size(); i++) {
        ASSERT_TRUE(WaitFor([&] { return AllReady(h.get()); }));
        Reply r = Collect(h.get());
        ASSERT_EQ(r.result, RESULT_OK) << i;
        EXPECT_EQ(r.id, ids[i]);
        EXPECT_EQ(r.bytes[1], i < 32 ? i : 99);
    }
    EXPECT_EQ(Collect(h.get()).result, RESULT_NOT_FOUND);
    /* Sent one at a time in filing order. */
    auto served = Conn()->Served();
    ASSERT_EQ(served.size(), 33u);
    for (size_t i = 0; i < 32; i++)
        EXPECT_EQ(served[i][0], i);
}

TEST_F(SyncTest, OldestStillSendingAnswers17AndReason3CarriesTheId)
{
    auto h = Handler();
    ReplyRecorder rec;
    Conn()->CloseGate();
    RTS_UI8 a[2] = {1, 1}, b[1] = {2};
    RTS_UI32 idA = 0, idB = 0;
    ASSERT_EQ(h->AsyncSendService(&idA, a, 2, &rec), RESULT_OK);
    ASSERT_EQ(h->AsyncSendService(&idB, b, 1, &rec), RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return Conn()->InService() == 1; }));
    EXPECT_EQ(Collect(h.get()).result, RESULT_NOT_READY);
    EXPECT_TRUE(rec.Seen().empty());
    Conn()->OpenGate();
    ASSERT_TRUE(WaitFor([&] { return rec.Seen().size() == 2; }));
    EXPECT_EQ(rec.Seen()[0], (std::pair<RTS_UI64, RTS_UINTPTR>{3, idA}));
    EXPECT_EQ(rec.Seen()[1], (std::pair<RTS_UI64, RTS_UINTPTR>{3, idB}));

    /* A failed service: its reply slot carries the handler's result. */
    Conn()->serviceResult_ = -2;
    RTS_UI32 idC = 0;
    ASSERT_EQ(h->AsyncSendService(&idC, b, 1, nullptr), RESULT_OK);
    EXPECT_EQ(Collect(h.get()).id, idA);
    EXPECT_EQ(Collect(h.get()).id, idB);
    ASSERT_TRUE(WaitFor([&] { return AllReady(h.get()); }));
    Reply c = Collect(h.get());
    EXPECT_EQ(c.result, RESULT_OK);
    EXPECT_EQ(c.id, idC);
    EXPECT_EQ(c.serviceResult, RESULT_FAILED);
    EXPECT_TRUE(c.bytes.empty());
}

TEST_F(SyncTest, ReplyLargerThanTheBufferIsKeptForARetry)
{
    auto h = Handler();
    RTS_UI8 req[5] = {1, 2, 3, 4, 5};
    RTS_UI32 id = 0;
    ASSERT_EQ(h->AsyncSendService(&id, req, 5, nullptr), RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return AllReady(h.get()); }));
    Reply small = Collect(h.get(), 3);
    EXPECT_EQ(small.result, 15);
    EXPECT_EQ(small.bytes.size(), 6u); /* the needed size */
    EXPECT_EQ(small.id, id);
    /* No buffer at all is too small as well. */
    RTS_UI8 *pNone = nullptr;
    RTS_UI64 n = 100;
    RTS_UI32 got = 0;
    EXPECT_EQ(h->AsyncGetServiceReply(&got, &pNone, &n, nullptr), 15);
    Reply retry = Collect(h.get(), 6);
    ASSERT_EQ(retry.result, RESULT_OK);
    EXPECT_EQ(retry.id, id);
    EXPECT_EQ(retry.bytes, (std::vector<RTS_UI8>{0xAA, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Collect(h.get()).result, RESULT_NOT_FOUND);
}

TEST_F(SyncTest, RequestsAndRepliesOfEverySizeComeBackWhole)
{
    /* Around the size a slot keeps in itself (448 bytes): the reply is one byte longer. */
    auto h = Handler();
    for (RTS_UI64 ulSize : {1u, 447u, 448u, 449u, 3000u}) {
        std::vector<RTS_UI8> req(ulSize);
        for (RTS_UI64 i = 0; i < ulSize; i++)
            req[i] = static_cast<RTS_UI8>(i * 7 + ulSize);
        RTS_UI32 id = 0;
        ASSERT_EQ(h->AsyncSendService(&id, req.data(), ulSize, nullptr), RESULT_OK) << ulSize;
        ASSERT_TRUE(WaitFor([&] { return AllReady(h.get()); }));
        Reply r = Collect(h.get(), ulSize + 1);
        ASSERT_EQ(r.result, RESULT_OK) << ulSize;
        EXPECT_EQ(r.id, id);
        ASSERT_EQ(r.bytes.size(), ulSize + 1);
        EXPECT_EQ(r.bytes[0], 0xAA);
        EXPECT_TRUE(std::equal(req.begin(), req.end(), r.bytes.begin() + 1)) << ulSize;
    }
    /* Replies left uncollected are freed with the handler (the sanitizer build checks). */
    RTS_UI8 big[600] = {};
    RTS_UI32 id = 0;
    ASSERT_EQ(h->AsyncSendService(&id, big, 1, nullptr), RESULT_OK);
    ASSERT_EQ(h->AsyncSendService(&id, big, sizeof(big), nullptr), RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return AllReady(h.get()); }));
}

TEST_F(SyncTest, QueueBadArguments)
{
    auto h = Handler();
    RTS_UI8 req[1] = {1};
    RTS_UI32 id = 0;
    RTS_UI8 *p = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(h->AsyncSendService(nullptr, req, 1, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->AsyncSendService(&id, req, 0, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->AsyncSendService(&id, nullptr, 1, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->AsyncGetServiceReply(nullptr, &p, &n, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->AsyncGetServiceReply(&id, nullptr, &n, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->AsyncGetServiceReply(&id, &p, nullptr, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->AsyncGetServiceReply(&id, &p, &n, nullptr), RESULT_NOT_FOUND); /* empty */
    EXPECT_TRUE(Conn()->Served().empty());
}

TEST_F(SyncTest, TaskToldToEndWhileSendingRecordsTheReply)
{
    auto h = Handler();
    Conn()->CloseGate();
    RTS_UI8 a[1] = {1}, b[1] = {2}, c[1] = {3};
    RTS_UI32 idA = 0, idB = 0, idC = 0;
    ASSERT_EQ(h->AsyncSendService(&idA, a, 1, nullptr), RESULT_OK);
    ASSERT_EQ(h->AsyncSendService(&idB, b, 1, nullptr), RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return Conn()->InService() == 1; }));
    std::thread opener([&] {
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
        Conn()->OpenGate();
    });
    EXPECT_EQ(h->DeleteAsyncMgrThread(), RESULT_OK);
    opener.join();
    /* A was sent: its reply is there, and no slot stays in sending. B waits for the next task. */
    Reply ra = Collect(h.get());
    ASSERT_EQ(ra.result, RESULT_OK);
    EXPECT_EQ(ra.id, idA);
    EXPECT_EQ(Collect(h.get()).result, RESULT_NOT_READY);
    EXPECT_EQ(Conn()->Served().size(), 1u);
    ASSERT_EQ(h->AsyncSendService(&idC, c, 1, nullptr), RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return AllReady(h.get()); }));
    EXPECT_EQ(Collect(h.get()).id, idB);
    EXPECT_EQ(Collect(h.get()).id, idC);
}

TEST_F(SyncTest, RepliesSurviveAReconnectAndGoThroughTheOverride)
{
    Records r("P1");
    r.cfg.it = IT_YOVA3;
    r.cfg.bActive = 1;
    r.cfg.ulReconnectTime = ~0ull;
    r.cfg.ulNumTries = 1;
    r.cfg.ulTimeout = 1000;
    auto h = std::make_unique<CountingHandler>(&r.cfg, &r.dev, hLog_);
    ASSERT_EQ(h->Connect(KELV_CONNECT_SYNC, nullptr, 0), RESULT_OK);
    RTS_UI8 a[1] = {4};
    RTS_UI32 idA = 0, idB = 0;
    ASSERT_EQ(h->AsyncSendService(&idA, a, 1, nullptr), RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return AllReady(h.get()); }));
    EXPECT_EQ(h->calls.load(), 1);
    /* Disconnect resets the connection (ending the task); the queue stays. */
    ASSERT_EQ(h->Disconnect(), RESULT_OK);
    ASSERT_EQ(h->Connect(KELV_CONNECT_SYNC, nullptr, 0), RESULT_OK);
    ASSERT_EQ(h->AsyncSendService(&idB, a, 1, nullptr), RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return AllReady(h.get()); }));
    EXPECT_EQ(Collect(h.get()).id, idA);
    EXPECT_EQ(Collect(h.get()).id, idB);
    EXPECT_EQ(h->calls.load(), 2);
}
