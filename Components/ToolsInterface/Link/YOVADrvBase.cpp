// The legacy driver base: queues, the send with its synchronous wait, reply access, posting and
// the CommThread loop shared by the framings.
#include "YOVADrvBase.h"
#include "ComponentLimits.h"
#include "SysSocketTCP.h"
#include "YOVASysDrv.h"

#include "SysEvent.h"
#include "SysSem.h"
#include "SysTime.h"

#include <string.h>

#include <algorithm>
#include <new>

/* Limits of the link and its drivers: the setting or constant, its default, what happens when the
   limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"YOVADrvBase::kQueueSize", YOVADrvBase::kQueueSize,
     "a further request while this many wait is refused with YOVA_ERR_SEND_QUEUE_FULL; a further reply while this "
     "many wait to be collected, with YOVA_ERR_REPLY_QUEUE_FULL"},
    {"YOVADrvBase::kMaxAnswer", YOVADrvBase::kMaxAnswer,
     "a peer announcing a longer answer ends the exchange with a communication error before anything is allocated"},
    {"YOVADrvBase::kDefaultTries", YOVADrvBase::kDefaultTries,
     "tries of a block or request before the exchange fails, unless the driver is configured otherwise"},
    {"YOVADrvBase::kDefaultCommTimeout", YOVADrvBase::kDefaultCommTimeout,
     "a peer silent this long ends the read of an answer, unless the driver is configured otherwise"},
    {"SysSocketTCP::kMinBufferSize", SysSocketTCP::kMinBufferSize,
     "a smaller socket buffer size is raised to it"},
    {"SysSocketTCP::kDefaultTimeout", SysSocketTCP::kDefaultTimeout,
     "a socket wait ends after this long unless a time-out is set"},
    {"YOVASysDrvRs232::kOpenTimeout", YOVASysDrvRs232::kOpenTimeout,
     "the serial port is opened with this time-out"},
    {"YOVASysDrvRs232::kMinCommTimeout", YOVASysDrvRs232::kMinCommTimeout,
     "the serial read time-out is a fiftieth of the communication time-out, at least this"},
};

namespace {

/* Holds a binary semaphore for one scope. */
class SemGuard {
public:
    explicit SemGuard(RTS_HANDLE h) : m_h(h) { SysSemEnter(m_h); }
    ~SemGuard() { SysSemLeave(m_h); }
    // A copy would leave the semaphore a second time.
    SemGuard(const SemGuard &) = delete;
    SemGuard &operator=(const SemGuard &) = delete;

private:
    RTS_HANDLE m_h;
};

// Entry point of the task. pParam is the pointer StartCommThread passed, and the cast holds only
// because that was a YOVADrvBase pointer: void keeps no type to adjust from.
RTS_RESULT CommThreadMain(TASK_BODY_PARAM *pTask)
{
    static_cast<YOVADrvBase *>(pTask->pParam)->CommThreadBody(pTask);
    return ERR_OK;
}

// Packs two 64-bit values in host byte order, the first at offset 0 and the second at offset 8.
// Error and progress entries carry this 16-byte record as their data.
std::vector<RTS_UI8> Record(RTS_I64 first, RTS_I64 second)
{
    std::vector<RTS_UI8> r(16);
    memcpy(r.data(), &first, 8);
    memcpy(r.data() + 8, &second, 8);
    return r;
}

} // namespace

// The work event wakes CommThread, and the reply event wakes a synchronous sender. The send and
// reply locks each guard one queue, the sync lock admits one synchronous sender at a time, and the
// open lock serves Lock and Unlock.
YOVADrvBase::YOVADrvBase(RTS_UI64 driverType) : m_ulType(driverType)
{
    RTS_RESULT r;
    m_hWorkEvent = SysEventCreate(nullptr, &r);
    m_hReplyEvent = SysEventCreate(nullptr, &r);
    m_hSendLock = SysSemCreate(&r);
    m_hSyncLock = SysSemCreate(&r);
    m_hReplyLock = SysSemCreate(&r);
    m_hOpenLock = SysSemCreate(&r);
}

// The queues go first because clearing them takes locks that are deleted further down. CommThread
// is not stopped here, so it must have ended before: it uses the same events and locks.
YOVADrvBase::~YOVADrvBase()
{
    ClearSendQueue();
    ClearReplyQueue();
    m_transfer.clear();
    m_transfer.shrink_to_fit();
    for (RTS_HANDLE *h : {&m_hWorkEvent, &m_hReplyEvent}) {
        if (*h != RTS_INVALID_HANDLE)
            SysEventDelete(*h);
        *h = RTS_INVALID_HANDLE;
    }
    for (RTS_HANDLE *h : {&m_hSendLock, &m_hSyncLock, &m_hReplyLock, &m_hOpenLock}) {
        if (*h != RTS_INVALID_HANDLE)
            SysSemDelete(*h);
        *h = RTS_INVALID_HANDLE;
    }
}

// Copies the request into the send queue; CommThread does the exchange. An asynchronous call
// returns as soon as the request is queued. A synchronous one waits, and its 0 means only that the
// reply event was set: the reply, or an error record, still has to be read from the queue.
RTS_I64 YOVADrvBase::SendMessage(RTS_I64 channel, const RTS_UI8 *pMessage, RTS_UI64 size, RTS_UI64 flags, RTS_UI64 timeoutMs)
{
    if (channel < 0 || m_hTask.load() == RTS_INVALID_HANDLE)
        return YOVA_ERR_CHANNEL;
    if (pMessage == nullptr && size != 0)
        return YOVA_ERR_FAILED;
    const bool bSync = (flags & YOVA_FLAG_SYNCHRONOUS) != 0;
    // Taken before the send lock and held through the wait, since the reply event does not say
    // which sender it is meant for.
    if (bSync)
        SysSemEnter(m_hSyncLock);
    RTS_I64 result = 0;
    {
        SemGuard lock(m_hSendLock);
        const RTS_I64 count = m_sendCount.load();
        if (m_bCarrierGone.load()) {
            /* CommThread ended after a failed exchange: nothing would ever carry the request. */
            result = bSync ? YOVA_ERR_FAILED : m_driverError.load();
        } else if (count >= kQueueSize) {
            result = YOVA_ERR_SEND_QUEUE_FULL;
        } else if (bSync && count > 0) {
            // An entry stays in slot 0 until its exchange is over, so a count above 0 also means a
            // request in progress. A synchronous request is accepted only when the queue is empty.
            result = YOVA_ERR_SYNC_BEHIND_QUEUE;
        } else {
            YOVASendEntry &e = m_send[count];
            try {
                e.message.assign(pMessage, pMessage + size);
            } catch (const std::bad_alloc &) {
                result = YOVA_ERR_MEMORY;
            }
            if (result == 0) {
                e.channel = channel;
                e.flags = flags;
                e.timeout = timeoutMs;
                // Raised after the entry is complete, because CommThread tests the count without
                // the lock and then reads slot 0.
                m_sendCount = count + 1;
                // Only the step from empty to one entry needs the event. For later entries
                // RunCommLoop sets it again itself after each exchange.
                if (count == 0)
                    SysEventSet(m_hWorkEvent);
            }
        }
    }
    if (!bSync)
        return result;
    if (result != 0) {
        SysSemLeave(m_hSyncLock);
        return result;
    }
    // The result when the wait ends through time-out, closing or a driver error.
    result = YOVA_ERR_FAILED;
    RTS_UI64 remaining = timeoutMs;
    for (;;) {
        if (m_bClosing.load() || GetDriverError() != 0 || m_hTask.load() == RTS_INVALID_HANDLE)
            break;
        // Waiting in slices lets closing or a driver error end the wait early. The last full slice
        // is not deducted from the time-out, so a time-out of 0 still waits one slice.
        if (SysEventWait(m_hReplyEvent, kSyncSliceMs) == ERR_OK) {
            result = 0;
            break;
        }
        if (remaining > static_cast<RTS_UI64>(kSyncSliceMs)) {
            remaining -= kSyncSliceMs;
            continue;
        }
        if (remaining == 0)
            break;
        if (m_bClosing.load() || GetDriverError() != 0 || m_hTask.load() == RTS_INVALID_HANDLE)
            break;
        if (SysEventWait(m_hReplyEvent, static_cast<RTS_I64>(remaining)) == ERR_OK)
            result = 0;
        break;
    }
    SysSemLeave(m_hSyncLock);
    return result;
}

// The caller holds the reply lock, and the index is good only that long. The oldest entry of the
// channel is found first, so its entries are read in the order they were posted.
RTS_I64 YOVADrvBase::FindReply(RTS_I64 channel)
{
    if (channel < 0)
        return YOVA_ERR_CHANNEL;
    for (RTS_I64 i = 0; i < m_replyCount; i++)
        if (m_reply[i].channel == channel)
            return i;
    return YOVA_ERR_NO_REPLY;
}

// Unlike FindReply this takes its lock itself. The index may be out of date on return, which is
// why GetChannelState uses only its sign.
RTS_I64 YOVADrvBase::FindSend(RTS_I64 channel)
{
    if (channel < 0)
        return YOVA_ERR_CHANNEL;
    SemGuard lock(m_hSendLock);
    for (RTS_I64 i = 0; i < m_sendCount.load(); i++)
        if (m_send[i].channel == channel)
            return i;
    return YOVA_ERR_NO_REPLY;
}

RTS_I64 YOVADrvBase::GetReplySize(RTS_I64 channel)
{
    if (channel < 0)
        return YOVA_ERR_CHANNEL;
    SemGuard lock(m_hReplyLock);
    // Search and access share one lock scope; otherwise another reader could remove an entry and
    // shift the index in between.
    const RTS_I64 i = FindReply(channel);
    return i < 0 ? i : static_cast<RTS_I64>(m_reply[i].data.size());
}

RTS_I64 YOVADrvBase::GetReplyState(RTS_I64 channel)
{
    if (channel < 0)
        return YOVA_ERR_CHANNEL;
    SemGuard lock(m_hReplyLock);
    const RTS_I64 i = FindReply(channel);
    return i < 0 ? i : m_reply[i].state;
}

RTS_I64 YOVADrvBase::GetReplyFlags(RTS_I64 channel)
{
    if (channel < 0)
        return YOVA_ERR_CHANNEL;
    SemGuard lock(m_hReplyLock);
    // With no reply queued at all the answer is 0, not YOVA_ERR_NO_REPLY.
    if (m_replyCount == 0)
        return 0;
    const RTS_I64 i = FindReply(channel);
    return i < 0 ? i : static_cast<RTS_I64>(m_reply[i].flags);
}

RTS_I64 YOVADrvBase::GetChannelState(RTS_I64 channel)
{
    if (channel < 0)
        return YOVA_ERR_CHANNEL;
    /* Always the reply-queue lock first, then the send-queue lock inside it. */
    SemGuard lock(m_hReplyLock);
    const RTS_I64 i = FindReply(channel);
    // A queued entry outranks the pending request: while a long request is still being sent, its
    // progress record already gives the state.
    if (i >= 0)
        return m_reply[i].state;
    return FindSend(channel) >= 0 ? YOVA_STATE_PENDING : YOVA_STATE_IDLE;
}

// Copies at most size bytes from the start and returns their number. Removal drops the whole
// entry: a 10-byte reply read with size 2 and bRemove set gives 2 and loses the other 8.
RTS_I64 YOVADrvBase::ReadReply(RTS_I64 channel, RTS_UI8 *pBuffer, RTS_UI64 size, RTS_UI8 bRemove)
{
    if (channel < 0)
        return YOVA_ERR_CHANNEL;
    SemGuard lock(m_hReplyLock);
    const RTS_I64 i = FindReply(channel);
    if (i < 0)
        return YOVA_ERR_NO_REPLY;
    const RTS_UI64 n = std::min<RTS_UI64>(size, m_reply[i].data.size());
    if (pBuffer != nullptr && n > 0)
        memcpy(pBuffer, m_reply[i].data.data(), n);
    if (bRemove)
        RemoveReply(i);
    return static_cast<RTS_I64>(n);
}

// Removes only the oldest entry of the channel; later ones move up.
void YOVADrvBase::DiscardReply(RTS_I64 channel)
{
    SemGuard lock(m_hReplyLock);
    const RTS_I64 i = FindReply(channel);
    if (i >= 0)
        RemoveReply(i);
}

RTS_I64 YOVADrvBase::SetMaxLength(RTS_I64 length)
{
    m_maxLength = length;
    return 1;
}

RTS_I64 YOVADrvBase::SetThreadPriority(RTS_UI32 priority)
{
    const RTS_HANDLE h = m_hTask.load();
    if (h == RTS_INVALID_HANDLE)
        return -1;
    // Only the low eight bits count, so 0x180 sets 0x80.
    return SysTaskSetPriority(h, priority & 0xFFu) == ERR_OK ? 0 : -1;
}

// Must be paired with Unlock; the queue methods here do not take this lock.
void YOVADrvBase::Lock()
{
    SysSemEnter(m_hOpenLock);
}

void YOVADrvBase::Unlock()
{
    SysSemLeave(m_hOpenLock);
}

RTS_I64 YOVADrvBase::SetLogHandle(RTS_HANDLE hLogger)
{
    m_hLogger = hLogger;
    m_bLoggerSet = (hLogger == RTS_INVALID_HANDLE) ? 0 : 1;
    return 0;
}

// Ends the calling task, so it has to be the last thing the thread does.
void YOVADrvBase::EndCommThread(TASK_BODY_PARAM *pTask)
{
    SysTaskLeave(pTask->hTask);
    SysTaskEnd(pTask->hTask, 0);
}

// Takes over the contents of data only when an entry is free; after an error they are still with
// the caller.
RTS_I64 YOVADrvBase::Post(RTS_I64 channel, RTS_I64 state, RTS_UI64 flags, std::vector<RTS_UI8> &data, bool bSync)
{
    if (channel < 0)
        return YOVA_ERR_CHANNEL;
    {
        SemGuard lock(m_hReplyLock);
        if (m_replyCount >= kQueueSize)
            return YOVA_ERR_REPLY_QUEUE_FULL;
        YOVAReplyEntry &e = m_reply[m_replyCount];
        e.channel = channel;
        e.state = state;
        e.flags = flags;
        e.data = std::move(data);
        m_replyCount++;
    }
    // Signalled after the lock is released, so the woken reader does not have to wait for it.
    if (bSync)
        SysEventSet(m_hReplyEvent);
    else
        YOVASignalChannel(channel, 0);
    return 0;
}

RTS_I64 YOVADrvBase::PostReply(RTS_I64 channel, std::vector<RTS_UI8> &data, RTS_UI64 flags, bool bSync)
{
    return Post(channel, YOVA_STATE_REPLY, flags, data, bSync);
}

RTS_I64 YOVADrvBase::PostError(RTS_I64 channel, RTS_I64 code, RTS_I64 value, bool bSync)
{
    try {
        std::vector<RTS_UI8> r = Record(code, value);
        return Post(channel, YOVA_STATE_ERROR, 0, r, bSync);
    } catch (const std::bad_alloc &) {
        return YOVA_ERR_MEMORY;
    }
}

RTS_I64 YOVADrvBase::PostProgress(RTS_I64 channel, RTS_I64 value, RTS_I64 count, bool bSync)
{
    try {
        std::vector<RTS_UI8> r = Record(value, count);
        return Post(channel, YOVA_STATE_PROGRESS, 0, r, bSync);
    } catch (const std::bad_alloc &) {
        return YOVA_ERR_MEMORY;
    }
}

void YOVADrvBase::ClearSendQueue()
{
    SemGuard lock(m_hSendLock);
    // Resetting the slots frees the message memory, which lowering the count alone would keep.
    for (RTS_I64 i = 0; i < m_sendCount.load(); i++)
        m_send[i] = YOVASendEntry{};
    m_sendCount = 0;
}

void YOVADrvBase::ClearReplyQueue()
{
    SemGuard lock(m_hReplyLock);
    for (RTS_I64 i = 0; i < m_replyCount; i++)
        m_reply[i] = YOVAReplyEntry{};
    m_replyCount = 0;
}

void YOVADrvBase::RemoveSend(RTS_I64 index)
{
    SemGuard lock(m_hSendLock);
    const RTS_I64 count = m_sendCount.load();
    if (index < 0 || index >= count)
        return;
    // Order is kept: with three entries and index 0, slots 1 and 2 move to 0 and 1, slot 2 is
    // reset and the count becomes 2.
    std::move(m_send.begin() + index + 1, m_send.begin() + count, m_send.begin() + index);
    m_send[count - 1] = YOVASendEntry{};
    m_sendCount = count - 1;
}

void YOVADrvBase::RemoveReply(RTS_I64 index)
{
    /* Called with the reply-queue lock held by the accessors. */
    if (index < 0 || index >= m_replyCount)
        return;
    std::move(m_reply.begin() + index + 1, m_reply.begin() + m_replyCount, m_reply.begin() + index);
    m_reply[m_replyCount - 1] = YOVAReplyEntry{};
    m_replyCount--;
}

RTS_I64 YOVADrvBase::StartCommThread()
{
    RTS_RESULT r;
    RTS_HANDLE h = SysTaskCreate("CommThread", CommThreadMain, this, 128, 0, 0, nullptr, &r);
    if (h == RTS_INVALID_HANDLE)
        return -1;
    // Stored before the task is resumed, so the handle is already valid when the thread starts its
    // work.
    m_hTask = h;
    SysTaskResume(h);
    return 0;
}

// The closing flag comes first, so that a synchronous sender gives up its wait. The exit request
// must precede the event, or the woken loop might see no reason to leave; without the event it
// could sleep for a whole communication time-out. The handle is cleared last, after which
// SendMessage refuses requests.
void YOVADrvBase::StopCommThread()
{
    m_bClosing = true;
    const RTS_HANDLE h = m_hTask.load();
    if (h == RTS_INVALID_HANDLE)
        return;
    SysTaskSetExit(h);
    SysEventSet(m_hWorkEvent);
    SysTaskExit(h, static_cast<RTS_I32>(m_commTimeout.load()));
    m_hTask = RTS_INVALID_HANDLE;
}

// Collects up to n bytes and returns fewer after silence or a failed read, so callers must compare
// the count.
RTS_I64 YOVADrvBase::ReadLoop(RTS_UI8 *pBuffer, RTS_I64 n)
{
    RTS_I64 got = 0;
    RTS_UI32 start = SysTimeGetMs();
    while (got < n) {
        const RTS_UI64 limit = m_commTimeout.load();
        // The limit measures silence, as start moves on with each piece, and 0 means no limit. The
        // unsigned difference survives a counter wrap: from 0xFFFFFFF0 to 0x10 it is 32 ms.
        if (limit != 0 && static_cast<RTS_UI32>(SysTimeGetMs() - start) >= limit)
            break;
        const RTS_I64 r = ReceiveRaw(pBuffer + got, n - got);
        if (r < 1)
            break;
        got += r;
        start = SysTimeGetMs();
    }
    return got;
}

// The transfer buffer lives as long as the loop. If it cannot be allocated the loop is skipped,
// but the task is still ended properly, and the memory is returned before that because nothing
// after EndCommThread can be relied on to run.
void YOVADrvBase::RunWithTransferBuffer(TASK_BODY_PARAM *pTask, size_t bytes)
{
    bool bReady = true;
    try {
        m_transfer.assign(bytes, 0);
    } catch (const std::bad_alloc &) {
        bReady = false;
    }
    if (bReady)
        RunCommLoop(pTask);
    m_transfer.clear();
    m_transfer.shrink_to_fit();
    EndCommThread(pTask);
}

void YOVADrvBase::StoreBlockSize(RTS_I64 blockSize, RTS_I64 maxLength, RTS_I64 defaultBlock, RTS_I64 defaultMax)
{
    if (blockSize <= 0)
        blockSize = defaultBlock;
    if (maxLength <= 0)
        maxLength = defaultMax;
    // Compared after the defaults are filled in, so a default block is capped too: block 0 with a
    // default of 256 and a maximum of 128 gives 128.
    m_blockSize = blockSize > maxLength ? maxLength : blockSize;
    m_maxLength = maxLength;
}

// Never shrinks the buffer, and refuses more than kMaxAnswer before allocating. With a step of
// 4096, 5000 bytes from an empty buffer become 8192, or kMaxAnswer if that is lower.
bool YOVADrvBase::GrowTo(std::vector<RTS_UI8> &buffer, RTS_UI64 needed) const
{
    if (needed <= buffer.size())
        return true;
    if (needed > kMaxAnswer)
        return false;
    const RTS_UI64 step = m_maxLength > 0 ? static_cast<RTS_UI64>(m_maxLength) : 4096u;
    RTS_UI64 size = buffer.size();
    while (size < needed)
        size += step;
    try {
        buffer.resize(std::min<RTS_UI64>(size, kMaxAnswer));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Answers the requests still waiting when CommThread is about to end. The flag is set in the same
// lock scope that empties the queue, so no new request can slip in between and wait forever.
void YOVADrvBase::FailQueued(RTS_I64 code)
{
    std::vector<YOVASendEntry> left;
    {
        SemGuard lock(m_hSendLock);
        m_bCarrierGone = true;
        for (RTS_I64 i = 0; i < m_sendCount.load(); i++)
            left.push_back(std::move(m_send[i]));
        m_sendCount = 0;
    }
    // Posted outside the send lock. PostError takes the reply lock, and GetChannelState takes the
    // send lock inside the reply lock, so the reverse order here could deadlock.
    for (const YOVASendEntry &e : left)
        PostError(e.channel, code, 0, (e.flags & YOVA_FLAG_SYNCHRONOUS) != 0);
}

void YOVADrvBase::RunCommLoop(TASK_BODY_PARAM *pTask)
{
    for (;;) {
        if (Leaving(pTask))
            return;
        // A time-out only leads back to the leaving check at the top.
        if (SysEventWait(m_hWorkEvent, static_cast<RTS_I64>(m_commTimeout.load())) != ERR_OK)
            continue;
        if (pTask->bExit != 0 || (m_bClosing.load() && m_sendCount.load() == 0) || m_hWorkEvent == RTS_INVALID_HANDLE)
            return;
        if (m_sendCount.load() == 0)
            continue;
        /* Only this task removes entries from the front; appends never move them. */
        const YOVASendEntry &entry = m_send[0];
        SetTransportTimeout(entry.timeout);
        // Copied now, because RemoveSend shifts the queue and entry then refers to the next
        // request or an emptied slot.
        const RTS_I64 channel = entry.channel;
        const RTS_UI64 flags = entry.flags;
        const bool bSync = (flags & YOVA_FLAG_SYNCHRONOUS) != 0;
        std::vector<RTS_UI8> answer;
        RTS_I64 r;
        try {
            r = Exchange(pTask, entry, answer);
        } catch (const std::bad_alloc &) {
            // Memory failure is handled like another failed exchange, so the exception does not
            // leave the thread.
            r = YOVA_ERR_MEMORY;
        }
        // Removed after the exchange, so the channel counts as pending during it, but before the
        // reply is posted: a synchronous caller woken by the reply could otherwise send again and
        // be refused with YOVA_ERR_SYNC_BEHIND_QUEUE.
        RemoveSend(0);
        // An abandoned exchange posts nothing, as the driver is going away.
        if (r == kAbandoned)
            return;
        if (r == 0) {
            PostReply(channel, answer, flags, bSync);
        } else {
            SetDriverError(r);
            const bool bEnds = EndsAfterFailure();
            if (bEnds) {
                /* Refuse new requests before the caller can see this error and send the next one. */
                SemGuard lock(m_hSendLock);
                m_bCarrierGone = true;
            }
            PostError(channel, r, 0, bSync);
            if (bEnds) {
                // The failed request has its error already; the ones behind it now get the same
                // code, in queue order.
                FailQueued(r);
                return;
            }
        }
        // Needed because SendMessage sets the event only for an empty queue; entries added during
        // the exchange would otherwise lie unnoticed.
        if (m_sendCount.load() > 0)
            SysEventSet(m_hWorkEvent);
    }
}
