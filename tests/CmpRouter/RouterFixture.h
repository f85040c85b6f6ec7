// A small running system for the router tests: the component manager with the core components,
// the checksum, address and router components and (optionally) a test component that offers the
// receivers of services 4 and 64. Block drivers are fakes that record what they are given and can
// answer "busy"; the millisecond clock is a seam the tests move (it starts just before the u32 wrap).
#pragma once

#include <gtest/gtest.h>

#include "CM.h"
#include "CmpLog.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "RouterInternal.h"
#include "SysSem.h"
#include "SysTime.h"
#include "SysTimeInternal.h"
#include "../support/RouterRuntime.h"
#include "../support/BackToStart.h"
#include "../support/TempDir.h"

#include <string.h>

#include <functional>
#include <string>
#include <vector>

using rtstest::Bytes;
using rtstest::Hex;
using rtstest::Link;
using rtstest::ToHex;

inline std::string Words(const PEER_ADDRESS &a)
{
    return ToHex(reinterpret_cast<const RTS_UI8 *>(a.pAddress), 2 * a.nCount);
}

namespace routertest {

/* A received unicast: fixed part of 3 words with the given hop count, then the addresses. */
Bytes Datagram(RTS_UI8 hop, RTS_UI8 service, const Bytes &rx, const Bytes &tx, const Bytes &payload, RTS_UI8 flags = 0x40);

/* ---- the clock seam ---- */
void SetMs(RTS_UI32 ms);
void AdvanceMs(RTS_UI32 ms);
RTS_UI32 NowMs();

/* ---- fake block drivers ---- */
struct Sent {
    NETWORK_ADDRESS to;
    Bytes data;
    bool lockFree = false; /* whether another thread could take the router lock during the send */
};

struct FakeDriver {
    RTS_UI16 type = BLKDRV_TYPE_UDP;
    RTS_UI32 bits = 10;
    Bytes link;
    std::string name;
    std::vector<Sent> sent;
    RTS_RESULT answer = ERR_OK; /* 6: busy */
    RTS_UI64 hNetwork = ROUTER_INVALID_NETWORK;
    std::function<void()> onSend; /* runs inside each send, before it is recorded */

    NETWORK_INTERFACE_INFO Info(RTS_UI64 hDriver) const;
    /* Registers the driver; returns the router's result. */
    RTS_RESULT Register();
    /* Hands a datagram to the router as received from the link address. */
    RTS_RESULT Receive(Bytes datagram, const Bytes &from);
};

/* ---- the receivers of services 4 and 64 in the test component ---- */
struct Delivery {
    RTS_UI8 service = 0, messageId = 0;
    RTS_UI64 hNetwork = 0;
    std::string sender, receiver;
    RTS_I32 senderOffset = 0;
    Bytes payload;
    RTS_UI32 value = 0;
    bool lockFree = false; /* whether another thread could take the router lock during the call */
};
extern std::vector<Delivery> g_deliveries;
extern RTS_RESULT g_handlerResult;
extern std::function<void()> g_onChannelData;

class RouterTest : public ::testing::Test {
public:
    /* Starts the system on the [CmpRouter] settings given (lines without the section header). */
    void Start(const std::string &routerSettings, bool withHandlers = true, const std::string &logSettings = "");
    void Stop();
    FakeDriver &AddDriver(const std::string &name, RTS_UI16 type, RTS_UI32 bits, const Bytes &link);
    /* Texts of the standard logger's entries, oldest first. */
    std::vector<std::string> Log() const;
    bool Logged(const std::string &text) const;
    int CountLogged(const std::string &text) const;
    void Cycle();
    ROUTER_INSTANCE *Instance(int i) { return RouterInstance(i); }

    std::vector<FakeDriver *> drivers;

protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<TempDir> dir_;
    bool started_ = false;
    support::StartPoint start_;
};

} // namespace routertest
