// Fuzz target of the V3 client's reply reading: the first byte picks the controller's byte order,
// the rest is the reply the transport hands back to the connection check and the identification.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "PLCComBase3.h"

namespace {

class FuzzConnection : public CPLCComBase3 {
public:
    FuzzConnection(const PlcConfig *c, const PlcDeviceDesc *d) : CPLCComBase3(c, d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, RTS_INVALID_HANDLE)
    {
        m_pbyRequest = new RTS_UI8[m_ulBufferSize];
        if (m_iInitStatus == PLCCOMSTATUS_NOT_READY)
            m_iInitStatus = PLCCOMSTATUS_OK;
    }
    /* Every request is answered with the same reply, an exact-size heap copy of the input. */
    long SendService3(RTS_UI8 *, RTS_UI32, PlcReply3 *pReply, RTS_I32 bCopy) override
    {
        if (bCopy != 0) {
            if (pReply->pbyData == nullptr || reply.size() > pReply->ulLength)
                return PLCCOM_FAILED;
            memcpy(pReply->pbyData, reply.data(), reply.size());
        } else {
            pReply->pbyData = reply.data();
        }
        pReply->ulLength = static_cast<RTS_UI32>(reply.size());
        return reply.empty() ? PLCCOM_FAILED : PLCCOM_OK;
    }
    void Run()
    {
        (void)CheckConnection();
        (void)IdentifyDevice();
    }
    std::vector<RTS_UI8> reply;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 0x10000u)
        return 0;
    static char name[] = "fuzz";
    PlcConfig cfg{};
    cfg.pszName = name;
    cfg.ulBufferSize = 0x10000;
    cfg.ulTimeout = 1000;
    cfg.ulNumTries = 1;
    cfg.bMotorola = data[0] & 1;
    PlcDeviceDesc dev{};
    FuzzConnection c(&cfg, &dev);
    c.reply.assign(data + 1, data + size);
    c.Run();
    return 0;
}
