// The SDO client over the CAN layer 2 with a fake mini driver: the test sees every request frame and
// puts the server's responses on the net's receive queue.
#pragma once

#include "../support/CanRuntime.h"
#include "CmpTiqCanL2.h"
#include "CmpTiqSdoClient.h"

#include <array>
#include <string.h>
#include <vector>

namespace sdotest {

using Frame = std::array<RTS_UI8, 8>;

struct Sent {
    RTS_UI32 id;
    Frame f;
};
inline std::vector<Sent> g_sent;

inline RTS_UI16 FakeRegister(RTS_UI8) { return 0; }
inline RTS_UI16 FakeInit(RTS_UI8, RTS_UI16) { return 0; }
inline RTS_UI8 FakeSend(RTS_UI8, CL2Message *m, RTS_UI8, RTS_I16 *)
{
    Sent s{m->ulId, {}};
    memcpy(s.f.data(), m->abyData, 8);
    g_sent.push_back(s);
    MBM_MsgRelease(m);
    return 1;
}

class SdoTest : public rtstest::CanRuntimeTest {
protected:
    void SetUp() override
    {
        g_sent.clear();
        rtstest::StartFakeClock();
        CanRuntimeTest::SetUp();
        CL2DriverCommands c{};
        c.pfRegister = FakeRegister;
        c.pfInit = FakeInit;
        c.pfSend = FakeSend;
        ASSERT_EQ(0, CL2_CmdRegister(0, &c, 0, nullptr));
        RTS_I16 r = -1;
        h_ = CL2_DriverOpenH(0, 1000, 0, 32, &r);
        ASSERT_EQ(0, r);
    }
    void TearDown() override
    {
        if (h_ != nullptr)
            CL2_DriverClose(h_);
        CanRuntimeTest::TearDown();
        rtstest::StopFakeClock();
    }
    std::vector<STATIC_COMPONENT_ROW> TopComponents() const override
    {
        return {{"CmpTiqCanL2", CmpTiqCanL2__Entry, 0}, {"CmpTiqSdoClient", CmpTiqSdoClient__Entry, 0}};
    }
    /* A transfer of node 7, object 0x1F50:1 over the test's handle. */
    SDOTransfer Transfer(RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI8 node = 7)
    {
        SDOTransfer t{};
        t.byNodeId = node;
        t.usIndex = 0x1F50;
        t.bySubIndex = 1;
        t.pData = pData;
        t.ulDataLength = ulLength;
        t.hCan = h_;
        return t;
    }
    /* A response frame of node 7 (or any identifier), of any length. */
    void Respond(const Frame &f, RTS_UI8 len = 8, RTS_UI32 id = 0x587)
    {
        RTS_I16 r = 0;
        CL2Message *m = CL2_MsgAlloc(0, &r);
        ASSERT_NE(nullptr, m);
        m->ulId = id;
        m->byLength = len;
        m->byNetId = 0;
        memcpy(m->abyData, f.data(), 8);
        ASSERT_EQ(0, CL2_MsgPutRQueue(0, m));
    }
    /* The frames sent since the last call. */
    std::vector<Frame> TakeSent()
    {
        std::vector<Frame> out;
        for (const Sent &s : g_sent) {
            EXPECT_EQ(0x607u, s.id);
            out.push_back(s.f);
        }
        g_sent.clear();
        return out;
    }
    CL2_HANDLE h_ = nullptr;
};

} // namespace sdotest
