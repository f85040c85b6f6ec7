// A fake mini driver with a recording command table, and the fixture that runs the CAN layer 2 on
// the CAN foundation with it.
#pragma once

#include "../support/CanRuntime.h"
#include "CmpTiqCanL2.h"

#include <vector>

namespace cantest {

/* What the fake driver answers and what it saw. */
struct FakeDriver {
    RTS_UI16 initResult = 0;
    bool busy = false;
    RTS_I16 sendError = 0;
    RTS_UI8 info[5] = {0x70, 0, 0, 1, 0};
    std::vector<CL2Message *> sent;
    std::vector<RTS_UI16> inits;
    std::vector<RTS_UI8> ciaStates;
    int disposes = 0;
    int resets = 0;
    int cycles = 0;
    CL2Message *cyclic = nullptr;
};
inline FakeDriver g_drv;

inline RTS_UI16 FakeRegister(RTS_UI8) { return 0; }
inline RTS_UI16 FakeInit(RTS_UI8, RTS_UI16 b)
{
    g_drv.inits.push_back(b);
    return g_drv.initResult;
}
inline RTS_UI8 FakeSend(RTS_UI8, CL2Message *m, RTS_UI8, RTS_I16 *pErr)
{
    if (g_drv.sendError != 0) {
        *pErr = g_drv.sendError;
        return 0;
    }
    if (g_drv.busy)
        return 0;
    g_drv.sent.push_back(m);
    return 1;
}
inline RTS_UI16 FakeGetInfo(RTS_UI8, RTS_UI8 *p)
{
    for (int i = 0; i < 5; i++)
        p[i] = g_drv.info[i];
    return 0;
}
inline RTS_UI16 FakeDispose(RTS_UI8)
{
    g_drv.disposes++;
    return 0;
}
/* Keeps the installed cyclic message and hands back the one before. */
inline CL2Message *FakeSetCyclic(RTS_UI8, RTS_UI8, CL2Message *m, RTS_I16 *)
{
    CL2Message *old = g_drv.cyclic;
    g_drv.cyclic = m;
    return old;
}
inline RTS_UI16 FakeSetCycle(RTS_UI8, RTS_UI8, RTS_UI32)
{
    g_drv.cycles++;
    return 0;
}
inline RTS_UI16 FakeReset(RTS_UI8)
{
    g_drv.resets++;
    return 0;
}
inline RTS_UI16 FakeSetCiA(RTS_UI8, RTS_UI8 s)
{
    g_drv.ciaStates.push_back(s);
    return 0;
}

inline CL2DriverCommands FakeTable()
{
    CL2DriverCommands c{};
    c.pfRegister = FakeRegister;
    c.pfInit = FakeInit;
    c.pfSend = FakeSend;
    c.pfGetInfo = FakeGetInfo;
    c.pfDispose = FakeDispose;
    c.pfSetCyclicMsg = FakeSetCyclic;
    c.pfSetCycle = FakeSetCycle;
    c.pfResetAlarm = FakeReset;
    c.pfSetCiAState = FakeSetCiA;
    return c;
}

class CanL2Test : public rtstest::CanRuntimeTest {
protected:
    void SetUp() override
    {
        g_drv = FakeDriver{};
        CanRuntimeTest::SetUp();
    }
    std::vector<STATIC_COMPONENT_ROW> TopComponents() const override { return {{"CmpTiqCanL2", CmpTiqCanL2__Entry, 0}}; }

    /* Registers the fake driver for a net; the status pointer is kept. */
    void Register(RTS_UI8 net, RTS_UI64 queue = 0)
    {
        const CL2DriverCommands c = FakeTable();
        ASSERT_EQ(0, CL2_CmdRegister(net, &c, queue, &status_));
    }
    CL2_HANDLE Open(RTS_UI8 net, RTS_UI16 baud = 250, RTS_UI64 messages = 16)
    {
        RTS_I16 r = -1;
        CL2_HANDLE h = CL2_DriverOpenH(net, baud, 0, messages, &r);
        EXPECT_EQ(0, r);
        return h;
    }
    /* A frame from the driver side of the net. */
    RTS_UI16 Receive(RTS_UI8 net, RTS_UI32 id, RTS_UI8 len = 0)
    {
        RTS_I16 r = 0;
        CL2Message *m = CL2_MsgAlloc(net, &r);
        if (m == nullptr)
            return static_cast<RTS_UI16>(r);
        m->ulId = id;
        m->byLength = len;
        m->byNetId = net;
        return CL2_MsgPutRQueue(net, m);
    }
    CL2NetStatus *status_ = nullptr;
};

} // namespace cantest
