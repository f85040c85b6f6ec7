// The V3 gateway connection against the real gateway binary in a network namespace of its own
// (192.0.2.2 over a veth pair), reached over TCP and over shared memory (a /dev/shm of the test's
// own mount namespace, which the binary shares): its own node by an empty "Address", session,
// identification, and what a scan through it lists.
#include "Gateway3Fixture.h"

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/wait.h>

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

/* A controller on the gateway's link: tests/peers/ns_controller.py answering the name service on
   192.0.2.1 (this side of the veth pair), until the object goes. */
class LinkController {
public:
    LinkController()
    {
        const char *src = getenv("RTS_SOURCE_DIR");
        const std::string script = "import sys\nsys.path.insert(0, sys.argv[1])\nimport ns_controller as nsc\n"
                                   "c = nsc.Controllers([nsc.Controller('192.0.2.1', 0x0400, name='plc-link', device='unit-link',"
                                   " vendor='maker-link', serial=b'SN-77')], nsc.udp_socket)\n"
                                   "c.start()\nprint('READY', flush=True)\nsys.stdin.read()\nc.stop()\n";
        const std::string peers = std::string(src != nullptr ? src : ".") + "/tests/peers";
        int in[2], out[2];
        if (pipe(in) != 0)
            return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", "-c", script.c_str(), peers.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        char line[16] = {};
        ready = pid_ > 0 && read(out[0], line, 5) == 5 && std::string(line, 5) == "READY";
        /* kept open until the peer has ended: the rest of its line, or anything it prints later,
           must not meet a closed pipe and end it */
        stdout_ = out[0];
    }
    ~LinkController()
    {
        if (stdin_ >= 0)
            close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++)
                usleep(50 * 1000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (stdout_ >= 0) {
            close(stdout_);
        }
    }
    bool ready = false;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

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

/* The scan through the real gateway lists the controller on its link, with the names and serial
   number it answered, and then ends normally (-522) with the gateway's resolve time. */
TEST_F(Gateway3Real, ScanThroughTheGatewayEndsNormally)
{
    LinkController controller;
    ASSERT_TRUE(controller.ready);
    v3test::Device dev;
    auto conn = Make(true, "Tcp/Ip", "192.0.2.2", 1217, dev);
    ASSERT_EQ(PLCCOM_OK, conn->ScanNetwork(this, reinterpret_cast<void *>(&Found)));
    ASSERT_TRUE(WaitFor([] { return ScanEnded(); }, 30000));
    const std::vector<ScanSeen> seen = Scans();
    ASSERT_EQ(2u, seen.size()) << "the controller, then the end";
    EXPECT_EQ(0, seen[0].lStatus);
    EXPECT_EQ(0u, seen[0].ulEnded);
    EXPECT_EQ("plc-link", seen[0].node);
    EXPECT_EQ("unit-link", seen[0].device);
    EXPECT_EQ("maker-link", seen[0].vendor);
    EXPECT_EQ("SN-77", seen[0].serial);
    EXPECT_FALSE(seen[0].address.empty());
    EXPECT_EQ(PLCCOM_SCAN_END, seen[1].lStatus);
    EXPECT_EQ(1u, seen[1].ulEnded);
    EXPECT_EQ(PLCCOM_OK, conn->Close());
}
