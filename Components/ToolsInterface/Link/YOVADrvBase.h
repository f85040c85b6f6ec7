// The legacy driver base: the send and reply queues every channel of one link shares, the
// synchronous and asynchronous send, the reply accessors and the CommThread skeleton.
#pragma once

#include "YOVATypes.h"
#include "SysTask.h"

#include <array>
#include <atomic>
#include <functional>
#include <vector>

/* A request waiting to be carried to the controller. */
struct YOVASendEntry {
    RTS_I64 channel = 0;
    RTS_UI64 flags = 0;   /* YOVA_FLAG_* and further bits carried along */
    RTS_UI64 timeout = 0; /* ms, handed to SetTransportTimeout before the exchange */
    std::vector<RTS_UI8> message;
};

/* A reply (state 2), an error (3) or a progress record (4). */
struct YOVAReplyEntry {
    RTS_I64 channel = 0;
    RTS_I64 state = 0;
    RTS_UI64 flags = 0;
    std::vector<RTS_UI8> data;
};

class YOVADrvBase {
public:
    static constexpr RTS_I64 kQueueSize = 100;
    static constexpr RTS_I64 kDefaultTries = 3;
    static constexpr RTS_UI64 kDefaultCommTimeout = 10000;
    static constexpr RTS_I64 kSyncSliceMs = 100;
    /* An answer never grows beyond this, whatever the peer announces. */
    static constexpr RTS_UI64 kMaxAnswer = 16u * 1024u * 1024u;

    explicit YOVADrvBase(RTS_UI64 driverType);
    virtual ~YOVADrvBase();
    YOVADrvBase(const YOVADrvBase &) = delete;
    YOVADrvBase &operator=(const YOVADrvBase &) = delete;

    /* Transport operations */
    virtual RTS_I64 MatchDevice(RTS_UI64 driverType, const YOVADeviceDesc *pDesc) = 0;
    virtual RTS_I64 Open(const YOVADeviceDesc *pDesc) = 0;
    virtual RTS_I64 Close() = 0;

    virtual RTS_I64 SendMessage(RTS_I64 channel, const RTS_UI8 *pMessage, RTS_UI64 size, RTS_UI64 flags, RTS_UI64 timeoutMs);
    virtual void CommThreadBody(TASK_BODY_PARAM *pTask) = 0;
    virtual RTS_I64 GetReplySize(RTS_I64 channel);
    virtual RTS_I64 GetReplyState(RTS_I64 channel);
    virtual RTS_I64 GetReplyFlags(RTS_I64 channel);
    virtual RTS_I64 GetChannelState(RTS_I64 channel);
    virtual RTS_I64 ReadReply(RTS_I64 channel, RTS_UI8 *pBuffer, RTS_UI64 size, RTS_UI8 bRemove);
    virtual void DiscardReply(RTS_I64 channel);
    virtual bool IsConnected() const { return m_bConnected.load(); }
    virtual RTS_UI64 GetType() const { return m_ulType; }
    virtual RTS_I64 SetBlockSize(RTS_I64 blockSize, RTS_I64 maxLength) = 0;
    virtual RTS_I64 GetBlockSize() const { return m_blockSize; }
    virtual RTS_I64 GetMaxLength() const { return m_maxLength; }
    virtual RTS_I64 SetMaxLength(RTS_I64 length);
    virtual void SetCommTimeout(RTS_UI64 ms) { m_commTimeout = ms; }
    virtual RTS_UI64 GetCommTimeout() const { return m_commTimeout; }
    virtual RTS_I64 SetThreadPriority(RTS_UI32 priority);
    virtual void Lock();
    virtual void Unlock();
    virtual RTS_I64 SetLogHandle(RTS_HANDLE hLogger);
    virtual void EndCommThread(TASK_BODY_PARAM *pTask);
    virtual RTS_I64 SetTransportTimeout(RTS_UI64 ms) = 0;
    virtual RTS_I64 ReceiveRaw(RTS_UI8 *pBuffer, RTS_I64 size) = 0;
    virtual RTS_I64 SendRaw(const RTS_UI8 *pBuffer, RTS_I64 size) = 0;
    virtual void Purge() = 0;
    virtual RTS_I64 PostError(RTS_I64 channel, RTS_I64 code, RTS_I64 value, bool bSync);
    virtual RTS_I64 PostProgress(RTS_I64 channel, RTS_I64 value, RTS_I64 count, bool bSync);
    /* Takes the data over on success; on failure the caller keeps it. */
    virtual RTS_I64 PostReply(RTS_I64 channel, std::vector<RTS_UI8> &data, RTS_UI64 flags, bool bSync);
    virtual void ClearSendQueue();
    virtual void ClearReplyQueue();
    virtual void RemoveSend(RTS_I64 index);
    virtual void RemoveReply(RTS_I64 index);
    virtual RTS_I64 FindReply(RTS_I64 channel);
    virtual RTS_I64 FindSend(RTS_I64 channel);
    virtual RTS_I64 GetDriverError() const { return m_driverError.load(); }
    virtual void SetDriverError(RTS_I64 code) { m_driverError = code; }

    RTS_HANDLE GetLogHandle() const { return m_hLogger; }
    RTS_HANDLE GetTask() const { return m_hTask.load(); }

protected:
    /* Outcome of one exchange besides 0 (answer complete), -301 and -302. */
    static constexpr RTS_I64 kAbandoned = 1;
    /* Carries the first send entry; fills the answer on 0. */
    virtual RTS_I64 Exchange(TASK_BODY_PARAM *pTask, const YOVASendEntry &entry, std::vector<RTS_UI8> &answer) = 0;
    /* True when a failed exchange ends CommThread. */
    virtual bool EndsAfterFailure() const = 0;

    /* Creates and resumes CommThread; 0, or -1 when it could not be created. */
    RTS_I64 StartCommThread();
    /* Sets the closing flag and ends CommThread, waiting the comm time-out. */
    void StopCommThread();
    /* The task loop between SysTaskEnter and the end of the task. */
    void RunCommLoop(TASK_BODY_PARAM *pTask);
    /* The body of a block framing's task: the transfer buffer of the given size for the loop's
       life (the task ends at once without it), then the end of the task. */
    void RunWithTransferBuffer(TASK_BODY_PARAM *pTask, size_t bytes);
    /* Stores block size and maximum length: 0 takes the default, a block above the maximum is
       lowered to it. */
    void StoreBlockSize(RTS_I64 blockSize, RTS_I64 maxLength, RTS_I64 defaultBlock, RTS_I64 defaultMax);
    /* Reads n bytes; stops at a read without bytes or after the comm time-out of silence. */
    RTS_I64 ReadLoop(RTS_UI8 *pBuffer, RTS_I64 n);
    bool Leaving(const TASK_BODY_PARAM *pTask) const { return m_bClosing.load() || pTask->bExit != 0; }
    /* Grows a receive buffer to hold `needed` bytes, keeping its contents, in steps of the maximum
       length; false beyond kMaxAnswer or when memory runs out. */
    bool GrowTo(std::vector<RTS_UI8> &buffer, RTS_UI64 needed) const;

    /* The block phases the two level-2 framings share. The request phase cuts the message into
       blocks of the current size and gives each block up to tries attempts; failed and succeeded
       adapt the size. The reply phase receives numbered blocks until the last one, acknowledging
       each; receive answers like ReceiveBlock, control sends an acknowledgement (true) or a
       negative one. With bCheckLeave a closing driver abandons the reply. */
    using AttemptFn = std::function<bool(const RTS_UI8 *pData, RTS_I64 length, RTS_UI16 block, bool bLast)>;
    using AdaptFn = std::function<void(RTS_I64 &current)>;
    using ReceiveFn = std::function<RTS_I64(std::vector<RTS_UI8> &buffer, RTS_UI64 offset, RTS_UI16 block, bool *pbLast)>;
    using ControlFn = std::function<void(bool bAck, RTS_UI16 block)>;
    RTS_I64 RequestPhase(const YOVASendEntry &entry, RTS_I64 &current, const AttemptFn &attempt, const AdaptFn &failed,
                         const AdaptFn &succeeded);
    RTS_I64 ReplyPhase(TASK_BODY_PARAM *pTask, std::vector<RTS_UI8> &answer, const ReceiveFn &receive, const ControlFn &control,
                       bool bCheckLeave);

    RTS_UI64 m_ulType;
    std::array<YOVASendEntry, kQueueSize> m_send;
    std::array<YOVAReplyEntry, kQueueSize> m_reply;
    std::atomic<RTS_I64> m_sendCount{0};
    RTS_I64 m_replyCount = 0;
    std::atomic<bool> m_bClosing{false};
    RTS_HANDLE m_hWorkEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hReplyEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hSendLock = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hSyncLock = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hReplyLock = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hOpenLock = RTS_INVALID_HANDLE;
    std::atomic<RTS_HANDLE> m_hTask{RTS_INVALID_HANDLE};
    RTS_HANDLE m_hLogger = RTS_INVALID_HANDLE;
    RTS_UI32 m_bLoggerSet = 0;
    std::atomic<RTS_I64> m_blockSize{0}; /* changed by callers while CommThread runs */
    std::atomic<RTS_I64> m_maxLength{0};
    std::vector<RTS_UI8> m_transfer;
    RTS_I64 m_tries = kDefaultTries;
    std::atomic<bool> m_bConnected{false};
    std::atomic<RTS_UI64> m_commTimeout{kDefaultCommTimeout};
    std::atomic<RTS_I64> m_driverError{0};
    /* Set when CommThread ended after a failed exchange: nothing carries requests any more. */
    std::atomic<bool> m_bCarrierGone{false};

private:
    RTS_I64 Post(RTS_I64 channel, RTS_I64 state, RTS_UI64 flags, std::vector<RTS_UI8> &data, bool bSync);
    /* Answers every queued request with an error entry of the driver error. */
    void FailQueued(RTS_I64 code);
};

/* The channel manager sets the channel's event for an asynchronous reply. */
void YOVASignalChannel(RTS_I64 channel, RTS_I64 flag);
