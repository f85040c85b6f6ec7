// The CAN client block driver on the SocketCAN driver's socket-pair seam: the CAN components run in
// a small router system, the driver's hooks and cycles are driven by the test (no task), and the
// bus is tests/peers/can_bus_hub.py joining the gateway's end with tests/peers/sdo_server.py, which
// plays the peer nodes.
#pragma once

#include "../support/CanRuntime.h"
#include "BlkDrvCanInternal.h"

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace cantest {

/* What the service-64 receiver of the router was handed. */
struct Delivery {
    std::vector<RTS_UI8> payload;
};
extern std::vector<Delivery> g_deliveries;

/* A child process with a pipe to its stdin and one from its stdout. */
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string buffered;
    bool Start(const std::vector<std::string> &argv);
    void Stop();
    void Say(const std::string &line);
    /* The next whole line, or false when none came for the poll's sake. */
    bool TryLine(std::string &line);
};

class CanClientTest : public rtstest::CanRuntimeTest {
protected:
    void SetUp() override;
    void TearDown() override;
    /* The test's end of the bus. */
    void ReleaseTestDoubles() override;
    std::vector<STATIC_COMPONENT_ROW> TopComponents() const override;
    std::string ExtraSettings() const override;
    /* The driver's settings below [CmpBlkDrvCanClient]. */
    virtual std::string DriverSettings() const { return "NumChannels=1\n0.NodeId=5\n0.ServerId=7\n"; }
    /* Whether the bus and the peer nodes are started (they need the driver's net). */
    virtual bool WithBus() const { return true; }

    /* Runs the driver's cycle until the peers printed a line that starts with `prefix` (lines before
       it are kept for later waits); false after about ten seconds. */
    bool WaitPeer(const std::string &prefix, std::string *pLine = nullptr);
    /* Whether the peers printed such a line so far (taken when they did). */
    bool PeerSaid(const std::string &prefix, std::string *pLine = nullptr);
    /* Runs the driver's cycle until pred() holds; false after about ten seconds. */
    bool RunUntil(const std::function<bool()> &pred);
    void Run(int rounds = 1);
    RTS_RESULT SendTo(const std::vector<RTS_UI8> &addr, const std::vector<RTS_UI8> &data);
    canclient::Channel &Ch() { return canclient::g_can.pChannels[0]; }
    Child peers_;
    RTS_RESULT init3_ = ERR_OK;

private:
    Child hub_;
    std::deque<std::string> seen_;
    std::unique_ptr<TempDir> dir_;
    bool driver_ = false;
};

} // namespace cantest
