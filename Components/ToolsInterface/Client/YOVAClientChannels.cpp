// The channel and raw-message functions of the legacy client API: each finds the channel's driver
// and passes the call on.
#include "YOVAClientApi.h"
#include "YOVAChannelManager.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Passes calls made with a channel number on to the driver behind it or, for target info and last
// error, to the channel manager's row. A negative number or one without a driver becomes null
// here, which callers report as YOVA_ERR_CHANNEL. Replies, errors and progress reports of a
// channel come through the same driver read, so the readers check the state of the oldest entry
// first and leave an entry of another kind where it is. YOVAPollReply differs in that it takes an
// error entry out and returns its code.
YOVADrvBase *Driver(RTS_I64 channel)
{
    return channel < 0 ? nullptr : YOVAChannelTableGetDriver(channel);
}

/* Copies the oldest entry of the channel into a 16-byte record when it has the state. */
RTS_I64 EntryRecord(RTS_I64 channel, RTS_I64 *pRecord, RTS_UI8 bRemove, RTS_I64 state)
{
    // Cleared before any check, so that after a failed call the caller finds zeros here and not an
    // older record.
    if (pRecord != nullptr)
        memset(pRecord, 0, 16);
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pRecord == nullptr)
        return YOVA_ERR_FAILED;
    // The state is tested before the read, so asking for an error while a reply is waiting does
    // not consume the reply.
    if (d->GetReplyState(channel) != state)
        return YOVA_ERR_ENTRY_STATE;
    d->ReadReply(channel, reinterpret_cast<RTS_UI8 *>(pRecord), 16, bRemove);
    return 0;
}

} // namespace

extern "C" {

RTS_I64 YOVAOpenChannel(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_I64 maxLength, RTS_HANDLE hLogger)
{
    YOVASetHostByteOrder(0);
    // Without a manager, outside CH_INIT2 .. CH_EXIT2, an open gives YOVA_ERR_FAILED, while calls
    // on an existing channel number give YOVA_ERR_CHANNEL.
    if (YOVAGetChannelManager() == nullptr || pDesc == nullptr)
        return YOVA_ERR_FAILED;
    return YOVAClientOpenChannel(driverType, pDesc, reserved, maxLength, hLogger);
}

RTS_I64 YOVAOpenChannelNoLog(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_I64 maxLength)
{
    return YOVAOpenChannel(driverType, pDesc, reserved, maxLength, nullptr);
}

RTS_I64 YOVACloseChannel(RTS_I64 channel)
{
    return channel < 0 ? YOVA_ERR_CHANNEL : YOVAClientCloseChannel(channel);
}

RTS_I64 YOVASendData(RTS_I64 channel, const RTS_UI8 *pMessage, RTS_UI64 size, RTS_UI64 flags, RTS_UI64 timeout)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pMessage == nullptr)
        return YOVA_ERR_FAILED;
    return d->SendMessage(channel, pMessage, size, flags, timeout);
}

RTS_I64 YOVAGetMessage(RTS_I64 channel, RTS_UI8 *pBuffer, RTS_UI64 size, RTS_UI8 bRemove)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pBuffer == nullptr)
        return YOVA_ERR_FAILED;
    // ReadReply also delivers error and progress records, so without this test such a record would
    // land in the buffer as if it were a message.
    if (d->GetReplyState(channel) != YOVA_STATE_REPLY)
        return YOVA_ERR_ENTRY_STATE;
    return d->ReadReply(channel, pBuffer, size, bRemove);
}

RTS_I64 YOVAGetReplySize(RTS_I64 channel)
{
    YOVADrvBase *d = Driver(channel);
    return d == nullptr ? YOVA_ERR_CHANNEL : d->GetReplySize(channel);
}

RTS_I64 YOVADiscardReply(RTS_I64 channel)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    // Error and progress entries are not dropped here; they are taken with YOVAGetErrorRecord and
    // YOVAGetProgressRecord.
    if (d->GetReplyState(channel) != YOVA_STATE_REPLY)
        return YOVA_ERR_ENTRY_STATE;
    d->DiscardReply(channel);
    return 0;
}

RTS_I64 YOVAGetChannelState(RTS_I64 channel)
{
    YOVADrvBase *d = Driver(channel);
    return d == nullptr ? YOVA_ERR_CHANNEL : d->GetChannelState(channel);
}

RTS_I64 YOVAGetErrorRecord(RTS_I64 channel, RTS_I64 *pRecord, RTS_UI8 bRemove)
{
    return EntryRecord(channel, pRecord, bRemove, YOVA_STATE_ERROR);
}

RTS_I64 YOVAGetProgressRecord(RTS_I64 channel, RTS_I64 *pRecord, RTS_UI8 bRemove)
{
    return EntryRecord(channel, pRecord, bRemove, YOVA_STATE_PROGRESS);
}

// Folds the channel state into one result: YOVA_STATE_REPLY when a reply can be read, otherwise a
// code that says why not. A waiting reply stays in place, so polling again gives the same answer.
RTS_I64 YOVAPollReply(RTS_I64 channel)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    const RTS_I64 state = d->GetChannelState(channel);
    switch (state) {
    // Nothing sent and still waiting give the same answer, so a caller that must tell them apart
    // uses YOVAGetChannelState.
    case YOVA_STATE_IDLE:
    case YOVA_STATE_PENDING:
        return YOVA_ERR_NO_REPLY;
    case YOVA_STATE_REPLY:
        return YOVA_STATE_REPLY;
    // The entry is removed as it is read, so one error is reported once. Its first value becomes
    // the result and the second is dropped; YOVAGetErrorRecord gives both.
    case YOVA_STATE_ERROR: {
        RTS_I64 record[2] = {0, 0};
        d->ReadReply(channel, reinterpret_cast<RTS_UI8 *>(record), sizeof(record), 1);
        return record[0];
    }
    // The progress entry stays in place; it has to be taken with YOVAGetProgressRecord and bRemove
    // set.
    case YOVA_STATE_PROGRESS:
        return YOVA_ERR_ENTRY_STATE;
    default:
        return state;
    }
}

RTS_I64 YOVAGetReply(RTS_I64 channel, RTS_UI8 *pBuffer, RTS_UI64 size)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pBuffer == nullptr)
        return YOVA_ERR_FAILED;
    // Polling first means that a waiting error entry is consumed here too, with its code as the
    // result of this call.
    const RTS_I64 r = YOVAPollReply(channel);
    if (r < 0)
        return r;
    const RTS_I64 n = d->GetReplySize(channel);
    if (n < 0)
        return n;
    // Both refusals leave the reply in place. A reply of 300 bytes read into a buffer of 256 gives
    // YOVA_ERR_REPLY_SIZE, and the caller can ask YOVAGetReplySize and try again with more room.
    // The cast is sound because n is at least 2 once the first test has passed.
    if (n < 2 || static_cast<RTS_UI64>(n) > size)
        return YOVA_ERR_REPLY_SIZE;
    return d->ReadReply(channel, pBuffer, size, 1);
}

RTS_I64 YOVASetCommTimeout(RTS_I64 channel, RTS_UI64 ms)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    // The timeout is kept by the driver and not by the channel, so it also changes for other
    // channels that share the link.
    d->SetCommTimeout(ms);
    return 0;
}

RTS_I64 YOVAGetCommTimeout(RTS_I64 channel, RTS_UI64 *pMs)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    // A null pointer is allowed and turns the call into a mere check of the channel.
    if (pMs != nullptr)
        *pMs = d->GetCommTimeout();
    return 0;
}

RTS_I64 YOVAGetCommBufferSize(RTS_I64 channel)
{
    YOVADrvBase *d = Driver(channel);
    return d == nullptr ? YOVA_ERR_CHANNEL : d->GetMaxLength();
}

RTS_I64 YOVASetCommBufferSize(RTS_I64 channel, RTS_I64 size)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    d->SetBlockSize(0, size);
    return 0;
}

RTS_I64 YOVASetThreadPriority(RTS_I64 channel, RTS_UI32 priority)
{
    YOVADrvBase *d = Driver(channel);
    return d == nullptr ? YOVA_ERR_CHANNEL : d->SetThreadPriority(priority);
}

RTS_I64 YOVALockChannel(RTS_I64 channel)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    // YOVAUnlockChannel looks the driver up again by number, so the channel must stay open until
    // the lock is given back.
    d->Lock();
    return 0;
}

RTS_I64 YOVAUnlockChannel(RTS_I64 channel)
{
    YOVADrvBase *d = Driver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    d->Unlock();
    return 0;
}

RTS_I64 YOVASetTargetInfo(RTS_I64 channel, RTS_UI16 hardwareType, RTS_UI16 hardwareVersion)
{
    YOVAChannelManager *m = YOVAGetChannelManager();
    // Target info lives in the manager's row, so the manager is asked directly and no driver is
    // looked up.
    if (channel < 0 || m == nullptr)
        return YOVA_ERR_CHANNEL;
    return m->SetTargetInfo(channel, hardwareType, hardwareVersion);
}

RTS_I64 YOVAGetTargetInfo(RTS_I64 channel, RTS_UI16 *pHardwareType, RTS_UI16 *pHardwareVersion)
{
    YOVAChannelManager *m = YOVAGetChannelManager();
    if (channel < 0 || m == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pHardwareType == nullptr || pHardwareVersion == nullptr)
        return YOVA_ERR_FAILED;
    return m->GetTargetInfo(channel, pHardwareType, pHardwareVersion);
}

RTS_I64 YOVASetLastError(RTS_I64 channel, RTS_I64 code)
{
    YOVAChannelManager *m = YOVAGetChannelManager();
    return m == nullptr ? YOVA_ERR_CHANNEL : m->SetChannelError(channel, code);
}

RTS_I64 YOVAGetLastError(RTS_I64 channel, RTS_I64 *pCode)
{
    YOVAChannelManager *m = YOVAGetChannelManager();
    return m == nullptr ? YOVA_ERR_CHANNEL : m->GetChannelError(channel, pCode);
}

// The block is zero-filled and belongs to the caller until YOVAFreeBuffer. A size of 0 still
// allocates one byte, because calloc may return null for an empty block and that would look like a
// lack of memory.
RTS_I64 YOVAGetBuffer(RTS_UI8 **ppBuffer, RTS_UI64 size)
{
    if (ppBuffer == nullptr)
        return YOVA_ERR_FAILED;
    *ppBuffer = static_cast<RTS_UI8 *>(calloc(1, size > 0 ? size : 1));
    return *ppBuffer == nullptr ? YOVA_ERR_MEMORY : 0;
}

RTS_I64 YOVAFreeBuffer(RTS_UI8 **ppBuffer)
{
    if (ppBuffer != nullptr) {
        // free accepts null and the pointer is cleared afterwards, so a second call with the same
        // variable does nothing. Other copies of the pointer are not cleared and must not be used
        // again.
        free(*ppBuffer);
        *ppBuffer = nullptr;
    }
    return 0;
}

RTS_UI32 YOVAGetVersion(void)
{
    return YOVA_API_VERSION;
}

const char *YOVAGetVersionString(void)
{
    // Points to a string literal, which the caller must neither change nor free.
    return YOVA_API_VERSION_STRING;
}

} // extern "C"
