// The serial driver on a socat pseudo-terminal pair: the router and the serial port layer run in a
// small system, the driver's hooks and steps are driven by the test (no task), the test plays the
// peer on the other end of the pair, and the millisecond clock is a seam the tests move.
#pragma once

#include <gtest/gtest.h>

#include "BlkDrvComInternal.h"
#include "CM.h"
#include "CmpLog.h"
#include "CmpRouter.h"
#include "../support/RouterRuntime.h"
#include "../support/BackToStart.h"
#include "../support/TempDir.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace comtest {

using rtstest::Bytes;
using rtstest::Hex;
using rtstest::ToHex;
/* A frame as the peer sends it. */
Bytes Frame(char start, char end, const Bytes &content);
Bytes DataFrame(const Bytes &datagram);
Bytes HalfDuplexFrame(RTS_UI8 code, const Bytes &data);

class ComTest : public ::testing::Test {
public:
    /* Starts socat, the system and the driver's hooks up to the first port machine pass. */
    void Start(const std::string &comSettings = "Com.0.Port=1");
    void Stop();
    void StartSocat();
    void StopSocat();
    void PeerWrite(const Bytes &b);
    /* Runs the driver's steps (and the router's cycle) until the peer has read n bytes or about
       two seconds passed; each round moves the clock by stepMs. */
    Bytes PeerRead(size_t n, RTS_UI32 stepMs = 1);
    /* Runs the driver's steps until the peer has seen the frame among what it reads (other
       datagrams of the router may come between); false after about two seconds. */
    bool PeerSees(const Bytes &frame, RTS_UI32 stepMs = 1);
    /* Runs the driver's steps for `rounds` rounds, moving the clock by stepMs each. */
    void Pump(int rounds, RTS_UI32 stepMs = 1);
    /* Runs the driver's steps until pred() holds (the peer's bytes may take a while through socat
       on a busy machine); false after about two seconds. */
    bool PumpUntil(const std::function<bool()> &pred, RTS_UI32 stepMs = 1);
    void AdvanceMs(RTS_UI32 ms);
    bool Logged(const std::string &text) const;
    std::string SettingsText() const;
    COM_PORT &Port(int i = 0) { return g_com.ports[i]; }
    Bytes ReadPeerAll(); /* what the peer has not read yet */

    std::string dir;

protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<TempDir> tmp_;
    pid_t socat_ = -1;
    int peer_ = -1;
    bool started_ = false;
    support::StartPoint start_;
};

} // namespace comtest
