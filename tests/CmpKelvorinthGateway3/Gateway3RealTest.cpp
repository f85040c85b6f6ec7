// The V3 gateway connection against the real gateway binary in a network namespace of its own
// (192.0.2.2 over a veth pair), reached over TCP and over shared memory (a /dev/shm of the test's
// own mount namespace, which the binary shares): its own node by an empty "Address", session,
// identification, and the scan's end.
#include "Gateway3Fixture.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/mount.h>

using namespace gw3test;

namespace {

/* A mount namespace of the test process with a /dev/shm of its own. */
bool OwnShm()
{
    static int state = 0; /* 0 not tried, 1 inside, 2 refused */
    if (state == 0)
        state = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0
                    ? 1
                    : 2;
    return state == 1;
}

class Gateway3Real : public Gateway3Test {
protected:
    void SetUp() override
    {
        /* builds that make only the test programs (the thread-sanitizer stage) have no binary */
        const char *bin = getenv("RTS_BINARY_DIR");
        if (access((std::string(bin != nullptr ? bin : ".") + "/pelmoracontrol").c_str(), X_OK) != 0)
            GTEST_SKIP() << "no gateway binary in this build";
        if (!OwnShm())
            GTEST_SKIP() << "no mount namespace of its own";
        Gateway3Test::SetUp();
        if (IsSkipped())
            return;
        b_ = std::make_unique<gwctest::RealGateway>();
        if (!b_->ok && b_->failure.find("ip netns add") != std::string::npos)
            GTEST_SKIP() << b_->failure;
        ASSERT_TRUE(b_->ok) << b_->failure;
        ASSERT_NO_FATAL_FAILURE(Start("", false, true));
        StartPump();
    }
    void TearDown() override
    {
        Gateway3Test::TearDown();
        b_.reset();
    }

    /* Open to the gateway's own node, a session, the identification (checked and raw), close. */
    void Session(const char *pszDriver, const char *pszAddress)
    {
        v3test::Device dev;
        dev.Set("Address", "");
        auto conn = Make(true, pszDriver, pszAddress, 1217, dev);
        ASSERT_EQ(0, conn->GetInitStatus());
        ASSERT_EQ(PLCCOM_OK, conn->Open());
        EXPECT_EQ(PLCCOM_OK, conn->CreateSession("test", "Pelmora", "1.0", 0));
        EXPECT_EQ(PLCCOM_OK, conn->CheckConnection());
        RTS_UI8 ident[20] = {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00};
        RTS_UI8 *pReply = nullptr;
        RTS_UI64 ulReply = 0;
        ASSERT_EQ(PLCCOM_OK, conn->SendService(ident, sizeof(ident), &pReply, &ulReply));
        ASSERT_GT(ulReply, 20u);
        EXPECT_EQ(0x81, pReply[4]) << "the device service's reply";
        EXPECT_EQ(0x01, pReply[6]);
        delete[] pReply;
        EXPECT_EQ(PLCCOM_OK, conn->Close());
    }

    std::unique_ptr<gwctest::RealGateway> b_;
};

} // namespace

TEST_F(Gateway3Real, OwnNodeByEmptyAddressOverTcp)
{
    Session("Tcp/Ip", "192.0.2.2");
}

TEST_F(Gateway3Real, OwnNodeOverSharedMemoryAndNamedSharedMemory)
{
    Session("SharedMemory", nullptr);
    Session("NamedSharedMemory", "GWDrvSharedMemShm");
}

/* The scan through the real gateway: whatever it finds on its link is reported with an address,
   and the scan ends normally (-522) with the gateway's resolve time. */
TEST_F(Gateway3Real, ScanThroughTheGatewayEndsNormally)
{
    v3test::Device dev;
    auto conn = Make(true, "Tcp/Ip", "192.0.2.2", 1217, dev);
    ASSERT_EQ(PLCCOM_OK, conn->ScanNetwork(this, reinterpret_cast<void *>(&Found)));
    ASSERT_TRUE(WaitFor([] { return ScanEnded(); }, 30000));
    const std::vector<ScanSeen> seen = Scans();
    ASSERT_GE(seen.size(), 1u);
    for (size_t i = 0; i + 1 < seen.size(); i++) {
        EXPECT_EQ(0, seen[i].lStatus);
        EXPECT_FALSE(seen[i].address.empty());
    }
    EXPECT_EQ(PLCCOM_SCAN_END, seen.back().lStatus);
    EXPECT_EQ(PLCCOM_OK, conn->Close());
}
