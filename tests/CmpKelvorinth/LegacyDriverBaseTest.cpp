// The legacy driver base over a fake link: queue limits, the synchronous wait, replies per channel
// and what a failed exchange leaves behind.
#include "LegacyLinkFixture.h"

#include <string.h>

using namespace legacytest;

namespace {

/* A driver whose exchange answers with the request's bytes (or fails on a request starting with
   'F'), or that carries nothing at all. */
class FakeDriver : public YOVADrvBase {
public:
    explicit FakeDriver(bool bCarry) : YOVADrvBase(YOVA_DRV_TCPIP_L4), m_bCarry(bCarry) {}
    // Close runs here because the thread executes this class's CommThreadBody and Exchange. It has
    // to end before the derived part of the object is gone.
    ~FakeDriver() override { Close(); }
    RTS_I64 MatchDevice(RTS_UI64, const YOVADeviceDesc *) override { return 2; }
    RTS_I64 Open(const YOVADeviceDesc *) override
    {
        const RTS_I64 r = StartCommThread();
        m_bConnected = r == 0;
        return r;
    }
    RTS_I64 Close() override
    {
        // The thread stops first, so it can no longer take a request or post a reply while the
        // queues are emptied.
        StopCommThread();
        ClearSendQueue();
        ClearReplyQueue();
        m_bConnected = false;
        return 0;
    }
    void CommThreadBody(TASK_BODY_PARAM *pTask) override
    {
        SysTaskEnter(pTask->hTask);
        // Without bCarry the task only sleeps in 5 ms steps until it is told to leave. Requests
        // then stay in the send queue, which the queue limit and time-out tests depend on.
        if (m_bCarry)
            RunCommLoop(pTask);
        else
            while (!Leaving(pTask))
                SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
        EndCommThread(pTask);
    }
    RTS_I64 SetBlockSize(RTS_I64, RTS_I64) override { return 0; }
    RTS_I64 SetTransportTimeout(RTS_UI64) override { return 0; }
    RTS_I64 ReceiveRaw(RTS_UI8 *, RTS_I64) override { return -1; }
    RTS_I64 SendRaw(const RTS_UI8 *, RTS_I64) override { return -1; }
    void Purge() override {}

protected:
    RTS_I64 Exchange(TASK_BODY_PARAM *, const YOVASendEntry &e, std::vector<RTS_UI8> &answer) override
    {
        // The empty check guards the access to the first byte. The 150 ms pause gives a test time
        // to queue more requests behind the failing one.
        if (!e.message.empty() && e.message[0] == 'F') {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 150);
            return YOVA_ERR_COMMUNICATION;
        }
        answer = e.message;
        return 0;
    }
    bool EndsAfterFailure() const override { return true; }

private:
    bool m_bCarry;
};

const RTS_UI8 kMsg[] = {'m', 's', 'g'};

RTS_I64 Send(YOVADrvBase &d, RTS_I64 ch, const std::string &text, RTS_UI64 flags = 0, RTS_UI64 timeout = 1000)
{
    return d.SendMessage(ch, reinterpret_cast<const RTS_UI8 *>(text.data()), text.size(), flags, timeout);
}

std::string Text(const std::vector<RTS_UI8> &v)
{
    return std::string(v.begin(), v.end());
}

} // namespace

TEST(LegacyDriverBase, QueueOfHundredAndNoSynchronousRequestBehindOthers)
{
    // Nothing is carried, so each accepted request keeps its place and the count up to the limit
    // is exact.
    FakeDriver d(false);
    EXPECT_EQ(d.SendMessage(0, kMsg, 3, 0, 100), YOVA_ERR_CHANNEL) << "no CommThread yet";
    ASSERT_EQ(d.Open(nullptr), 0);
    EXPECT_EQ(d.SendMessage(-1, kMsg, 3, 0, 100), YOVA_ERR_CHANNEL);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(d.SendMessage(1, kMsg, 3, 0, 100), 0) << i;
    // The loop filled places 1 to 100; this is request 101.
    EXPECT_EQ(d.SendMessage(1, kMsg, 3, 0, 100), YOVA_ERR_SEND_QUEUE_FULL);
    d.ClearSendQueue();
    ASSERT_EQ(d.SendMessage(1, kMsg, 3, 0, 100), 0);
    // One request of channel 1 is waiting. The refusal on channel 2 shows that the check looks at
    // the whole queue and not at the sender's channel.
    EXPECT_EQ(d.SendMessage(2, kMsg, 3, YOVA_FLAG_SYNCHRONOUS, 100), YOVA_ERR_SYNC_BEHIND_QUEUE);
    EXPECT_EQ(d.GetChannelState(2), YOVA_STATE_IDLE) << "the refused request is not queued";
    EXPECT_EQ(d.GetChannelState(1), YOVA_STATE_PENDING);
}

TEST(LegacyDriverBase, SynchronousWaitEndsWithinTimeOutPlusOneSlice)
{
    // With a slice of 100 ms and a margin of 400 ms, the send has to return within 0 to 500 ms for
    // the first value and 250 to 750 ms for the second.
    for (RTS_UI64 timeout : {0ull, 250ull}) {
        // A new driver for each pass, so nothing left from the previous one can stand in front of
        // the synchronous request.
        FakeDriver d(false);
        ASSERT_EQ(d.Open(nullptr), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(d.SendMessage(1, kMsg, 3, YOVA_FLAG_SYNCHRONOUS, timeout), YOVA_ERR_FAILED);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(ms, static_cast<long long>(timeout)) << timeout;
        /* At most time-out + one slice; the margin only covers a loaded machine's scheduling. */
        EXPECT_LT(ms, static_cast<long long>(timeout) + 100 + 400) << timeout;
    }
}

TEST(LegacyDriverBase, ChannelsSeeOnlyTheirOwnRepliesInOrder)
{
    FakeDriver d(true);
    ASSERT_EQ(d.Open(nullptr), 0);
    EXPECT_EQ(d.GetChannelState(1), YOVA_STATE_IDLE);
    EXPECT_EQ(d.GetReplySize(1), YOVA_ERR_NO_REPLY);
    EXPECT_EQ(d.GetReplyFlags(1), 0) << "empty reply queue";
    ASSERT_EQ(Send(d, 1, "a1"), 0);
    ASSERT_EQ(Send(d, 2, "b1"), 0);
    // The flag value 0x20 is expected back on the reply to this request, which is read further
    // down.
    ASSERT_EQ(Send(d, 1, "a2", 0x20), 0);
    ASSERT_EQ(WaitEntry(d, 2), YOVA_STATE_REPLY);
    // The reply on channel 2 says nothing about "a2", which was sent after it. A synchronous
    // request is refused while others are queued, so wait until channel 1 has none left, for about
    // ten seconds at most (2000 times 5 ms).
    for (int i = 0; i < 2000 && d.FindSend(1) >= 0; i++)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
    ASSERT_EQ(Send(d, 3, "sync", YOVA_FLAG_SYNCHRONOUS, 5000), 0) << "the reply is there when the send returns";
    EXPECT_EQ(d.GetChannelState(3), YOVA_STATE_REPLY);
    // With entries present but none for the channel the result is an error, whereas the empty
    // queue above gave 0.
    EXPECT_EQ(d.GetReplyFlags(4), YOVA_ERR_NO_REPLY) << "entries, none of channel 4";
    EXPECT_EQ(Text(TakeEntry(d, 1)), "a1");
    // Taking "a1" makes "a2" the oldest entry of channel 1.
    ASSERT_EQ(WaitEntry(d, 1), YOVA_STATE_REPLY);
    EXPECT_EQ(d.GetReplyFlags(1), 0x20);
    /* A short buffer takes its size and the entry still goes when asked. */
    RTS_UI8 one = 0;
    // "a2" has two bytes and the buffer one, so only 'a' is copied. The last argument asks for
    // removal, which leaves the channel idle.
    EXPECT_EQ(d.ReadReply(1, &one, 1, 1), 1);
    EXPECT_EQ(one, 'a');
    EXPECT_EQ(d.GetChannelState(1), YOVA_STATE_IDLE);
    EXPECT_EQ(Text(TakeEntry(d, 2)), "b1");
    EXPECT_EQ(Text(TakeEntry(d, 3)), "sync");
    EXPECT_EQ(d.ReadReply(2, nullptr, 0, 1), YOVA_ERR_NO_REPLY);
}

TEST(LegacyDriverBase, ReplyQueueFullKeepsTheCallersBuffer)
{
    FakeDriver d(false);
    // The entries are posted directly, so the reply queue fills up without Open and without a
    // thread.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(d.PostProgress(1, 0, i, false), 0);
    std::vector<RTS_UI8> data = {1, 2, 3};
    EXPECT_EQ(d.PostReply(1, data, 0, false), YOVA_ERR_REPLY_QUEUE_FULL);
    EXPECT_EQ(data.size(), 3u);
    EXPECT_EQ(d.PostError(1, -301, 0, false), YOVA_ERR_REPLY_QUEUE_FULL);
    // The queue is still full here, so the channel number must be checked before the space.
    EXPECT_EQ(d.PostReply(-1, data, 0, false), YOVA_ERR_CHANNEL);
    EXPECT_EQ(d.GetChannelState(1), YOVA_STATE_PROGRESS);
}

TEST(LegacyDriverBase, FailedExchangeAnswersEveryQueuedRequestAndLaterOnesAtOnce)
{
    FakeDriver d(true);
    ASSERT_EQ(d.Open(nullptr), 0);
    // The leading 'F' makes Exchange hold this request for 150 ms and then fail, while the next
    // two are queued.
    ASSERT_EQ(Send(d, 1, "Fail"), 0);
    ASSERT_EQ(Send(d, 2, "queued"), 0);
    ASSERT_EQ(Send(d, 3, "queued too"), 0);
    ASSERT_EQ(WaitEntry(d, 1), YOVA_STATE_ERROR);
    EXPECT_EQ(ErrorCode(TakeEntry(d, 1)), YOVA_ERR_COMMUNICATION);
    // Neither text starts with 'F', so an exchange would have echoed them. The error entries show
    // that they were answered with the first request's failure.
    for (RTS_I64 ch : {2, 3}) {
        ASSERT_EQ(WaitEntry(d, ch), YOVA_STATE_ERROR) << ch;
        EXPECT_EQ(ErrorCode(TakeEntry(d, ch)), YOVA_ERR_COMMUNICATION) << ch;
    }
    EXPECT_EQ(d.GetDriverError(), YOVA_ERR_COMMUNICATION);
    EXPECT_TRUE(d.IsConnected()) << "the driver stays connected until the manager removes it";
    // The stored error is returned by the send itself and no entry is made, so channel 4 stays
    // idle.
    EXPECT_EQ(Send(d, 4, "later"), YOVA_ERR_COMMUNICATION);
    EXPECT_EQ(d.GetChannelState(4), YOVA_STATE_IDLE);
    const auto start = std::chrono::steady_clock::now();
    // The synchronous form reports YOVA_ERR_FAILED instead of the stored code, and must do so long
    // before its 5000 ms are over.
    EXPECT_EQ(Send(d, 5, "sync", YOVA_FLAG_SYNCHRONOUS, 5000), YOVA_ERR_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << "no wait";
}
