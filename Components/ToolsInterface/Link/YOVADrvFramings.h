// The three framings of the legacy link between the driver base and the transports: level 2
// (checksummed blocks with adaptive size), level 2 route (44-byte header with target id) and
// level 4 (one length-prefixed frame per message).
#pragma once

#include "YOVADrvBase.h"

class YOVADrvL2 : public YOVADrvBase {
public:
    static constexpr RTS_I64 kDefaultBlockSize = 128;
    static constexpr RTS_I64 kDefaultMaxLength = 5000;
    static constexpr RTS_I64 kSmallestBlock = 32;

    explicit YOVADrvL2(RTS_UI64 driverType);
    void CommThreadBody(TASK_BODY_PARAM *pTask) override;
    RTS_I64 SetBlockSize(RTS_I64 blockSize, RTS_I64 maxLength) override;

    virtual RTS_I64 SendBlock(RTS_I64 channel, const RTS_UI8 *pData, RTS_I64 length, RTS_UI16 block, bool bLast, bool bBigEndian);
    /* Data bytes received, -1 for a bad or missing block, -2 for the peer's negative
       acknowledgement, kTooLarge when the answer would pass its limit. */
    virtual RTS_I64 ReceiveBlock(RTS_I64 channel, std::vector<RTS_UI8> &buffer, RTS_UI64 offset, RTS_UI16 block, bool *pbLast,
                                 bool bBigEndian);
    virtual bool SendControlFrame(RTS_I64 channel, RTS_UI16 type, RTS_UI16 block, bool bBigEndian);
    virtual bool WaitAck(RTS_I64 channel, RTS_UI16 block, bool bBigEndian);

    RTS_I64 GetMinBlockSize() const { return m_minBlock; }
    RTS_I64 GetMaxBlockSize() const { return m_maxBlock; }
    RTS_UI16 GetErrorScore() const { return m_errorScore; }

    static constexpr RTS_I64 kTooLarge = -3;

protected:
    RTS_I64 Exchange(TASK_BODY_PARAM *pTask, const YOVASendEntry &entry, std::vector<RTS_UI8> &answer) override;
    bool EndsAfterFailure() const override { return true; }

private:
    void NormaliseBlockLimits();
    void Failed(RTS_I64 &current);
    void Succeeded(RTS_I64 &current);

    RTS_I64 m_minBlock;
    RTS_I64 m_maxBlock;
    RTS_UI16 m_errorScore = 0;
    RTS_UI16 m_successCount = 0;
};

class YOVADrvL2Route : public YOVADrvBase {
public:
    static constexpr RTS_I64 kDefaultSize = 131072;

    YOVADrvL2Route(RTS_UI64 route, RTS_UI64 targetId);
    void CommThreadBody(TASK_BODY_PARAM *pTask) override;
    RTS_I64 SetBlockSize(RTS_I64 blockSize, RTS_I64 maxLength) override;

    virtual RTS_I64 SendBlock(const RTS_UI8 *pData, RTS_I64 length, RTS_UI16 block, bool bLast, RTS_UI64 targetId, bool bBigEndian);
    /* Data bytes received, -1 for a bad or missing block, YOVADrvL2::kTooLarge beyond the limit. */
    virtual RTS_I64 ReceiveBlock(std::vector<RTS_UI8> &buffer, RTS_UI64 offset, RTS_UI16 block, bool *pbLast, bool bBigEndian);
    virtual bool SendControlFrame(RTS_UI64 flags, RTS_UI16 block, bool bBigEndian);
    virtual bool WaitAck(RTS_UI16 block, bool bBigEndian);

protected:
    RTS_I64 Exchange(TASK_BODY_PARAM *pTask, const YOVASendEntry &entry, std::vector<RTS_UI8> &answer) override;
    bool EndsAfterFailure() const override { return false; }

    RTS_UI64 m_route;
    RTS_UI64 m_targetId;
};

class YOVADrvL4 : public YOVADrvBase {
public:
    static constexpr RTS_I64 kDefaultSize = 131072;

    YOVADrvL4();
    void CommThreadBody(TASK_BODY_PARAM *pTask) override;
    RTS_I64 SetBlockSize(RTS_I64 blockSize, RTS_I64 maxLength) override;

protected:
    RTS_I64 Exchange(TASK_BODY_PARAM *pTask, const YOVASendEntry &entry, std::vector<RTS_UI8> &answer) override;
    bool EndsAfterFailure() const override { return true; }

    RTS_UI16 m_magic = 0xBBBB;
};
