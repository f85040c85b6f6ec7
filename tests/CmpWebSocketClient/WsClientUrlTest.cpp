// The WebSocket client's URL check at creation: schemes, host and port limits, and the TLS context
// a "wss://" URL needs.
#include <gtest/gtest.h>

#include "../support/BackToStart.h"
#include "CmpWebSocketClient.h"

#include <string>

namespace {

// Creates a client for each URL and checks that the result and the handle agree. A client that was
// created is then put through the calls possible without a connection and deleted, as the fixture
// expects everything to be given back after the test. CountState is the client's state callback;
// it counts idle events in g_events, which is reset before each creation.
int g_events = 0;
void CountState(RTS_HANDLE, void *, RTS_UI32 ulEvent, RTS_UI32) { g_events += ulEvent == WS_EVENT_IDLE ? 1 : 0; }

/* Every client is deleted again: nothing of the process is left behind. */
class WsClientUrl : public ::testing::Test {
protected:
    void SetUp() override { start_.Take(); }
    void TearDown() override { start_.ExpectAllBack(); }
    support::StartPoint start_;
};

TEST_F(WsClientUrl, CreationResults)
{
    // One character over the limit: the table accepts a host of 99 characters and refuses this
    // one.
    const std::string longHost(100, 'h');
    const struct {
        std::string url;
        RTS_RESULT result;
    } cases[] = {
        {"ws://h", ERR_OK},
        {"ws://h:8443/x", ERR_OK},
        {"ws://h:65535", ERR_OK},
        {"ws://" + std::string(99, 'h') + "/p", ERR_OK},
        {"ws://" + longHost, ERR_WS_URL},
        {"ws://h:123456/x", ERR_WS_URL},
        {"ws://h:65536", ERR_WS_URL},
        {"ws:///path", ERR_WS_URL},
        {"http://h/", ERR_WS_URL},
        {"wss://h/", ERR_INVALID_HANDLE}, /* no TLS context */
    };
    for (const auto &c : cases) {
        // Starts as a failure, so an expected ERR_OK must have been written by the creation.
        RTS_RESULT r = ERR_FAILED;
        g_events = 0;
        RTS_HANDLE h = WsClientCreate(1024, c.url.c_str(), nullptr, RTS_INVALID_HANDLE, nullptr, nullptr, CountState, &r);
        EXPECT_EQ(r, c.result) << c.url;
        EXPECT_EQ(h != RTS_INVALID_HANDLE, c.result == ERR_OK) << c.url;
        if (h != RTS_INVALID_HANDLE) {
            // Creation reports the idle state exactly once, before any processing call.
            EXPECT_EQ(g_events, 1) << c.url;
            const char *psz = nullptr;
            // There is no header to hand out before a connection, so the state is refused rather
            // than the parameter.
            EXPECT_EQ(WsClientGetHttpHeader(h, &psz), ERR_WS_WRONG_STATE);
            EXPECT_EQ(WsClientSetCookie(h, "n", nullptr), ERR_PARAMETER);
            EXPECT_EQ(WsClientSetCookie(h, "n", "v"), ERR_OK);
            EXPECT_EQ(WsClientSetProxy(h, nullptr), ERR_PARAMETER);
            EXPECT_EQ(WsClientSend(h, reinterpret_cast<const RTS_UI8 *>("x"), 1, 1, 1), ERR_FAILED); /* not open */
            // Disconnecting succeeds even though the client was never connected.
            EXPECT_EQ(WsClientDisconnect(h, 1000), ERR_OK);
            EXPECT_EQ(WsClientDelete(h), ERR_OK);
        }
    }
    // Without a client both calls report the handle, whether it is the invalid value or null.
    EXPECT_EQ(WsClientProcess(RTS_INVALID_HANDLE, 0), ERR_INVALID_HANDLE);
    EXPECT_EQ(WsClientDelete(nullptr), ERR_INVALID_HANDLE);
}

} // namespace
