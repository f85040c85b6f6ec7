// A running system for the UDP block driver tests: the component manager with the core components,
// sockets, router and the driver, started inside a network namespace of the test process's own
// (lo up, veth adapters added on demand), so no socket of the tests touches the machine's network.
#pragma once

#include <gtest/gtest.h>

#include "BlkDrvUdpInternal.h"
#include "CmpRouter.h"
#include "../support/BackToStart.h"
#include "../support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace udptest {

/* Moves the test process into a new network namespace with lo up (once); false when not permitted. */
bool EnterOwnNetwork();
/* Runs a shell command (ip ...) inside that namespace; true on success. */
bool Sh(const std::string &cmd);

class UdpTest : public ::testing::Test {
public:
    /* Starts the system on the [CmpBlkDrvUdp] settings given (lines without the section header). */
    void Start(const std::string &udpSettings, const std::string &routerSettings = "");
    void Stop();
    std::vector<std::string> Log() const;
    int CountLogged(const std::string &text) const;
    /* Adds an adapter (a veth end with its peer end up) with the address; removed at the test's end. */
    bool AddAdapter(const std::string &name, const std::string &cidr);
    /* Rescans the adapter list and runs the driver's adapter check now, under the driver lock. */
    void CheckAdaptersNow();

protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<TempDir> dir_;
    bool started_ = false;
    support::StartPoint start_;
    std::vector<std::string> links_;
};

/* A UDP socket of the test bound to addr:port (address reuse on); -1 when it could not be bound. */
int BoundSocket(const char *addr, int port);
/* Datagrams waiting on the socket within ms milliseconds, read and counted. */
int Drain(int fd, int ms);

} // namespace udptest
