// The local-router V3 connection against real gateways: this test process runs the runtime's static
// component table in a network namespace of its own, linked by veth pairs to two namespaces that
// each run the gateway binary (B on 192.0.2.2 with its TCP block-driver server, C on 198.51.100.2).
#include "../support/BackToStart.h"
#include "../support/KeepScheduling.h"
#include "../support/ProcessCheck.h"
#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpLog.h"
#include "CmpRouter.h"
#include "CmpSrv.h"
#include "Kelvorinth.h"
#include "PLCComYOVA3.h"
#include "PlcConfig.h"
#include "OwnProcess.h"
#include "V3FakeController.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#define RTS_DECLARE_ENTRY(name, id) extern "C" RTS_RESULT name##__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_STATIC_COMPONENTS(RTS_DECLARE_ENTRY)
#undef RTS_DECLARE_ENTRY

namespace {

#define RTS_TABLE_ROW(name, id) {#name, name##__Entry, 0},
const STATIC_COMPONENT_ROW s_table[] = {RTS_STATIC_COMPONENTS(RTS_TABLE_ROW){nullptr, nullptr, 0}};
#undef RTS_TABLE_ROW

bool Sh(const std::string &cmd) { return system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

bool EnterOwnNetwork()
{
    static int state = 0; /* 0 not tried, 1 inside, 2 refused */
    if (state == 0)
        state = (unshare(CLONE_NEWNET) == 0 && Sh("ip link set lo up")) ? 1 : 2;
    return state == 1;
}

/* The gateway binary of this build: beside the test programs. */
std::string GatewayBinary()
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
    return (self.parent_path() / "pelmoracontrol").string();
}

/* One gateway binary in a named namespace, started in a temporary directory. */
struct RemoteGateway {
    std::string ns, dir;
    pid_t pid = -1;

    /* Makes the namespace and its link; false when this machine allows no named namespaces. */
    bool Link(const std::string &name, const std::string &link, const std::string &own, const std::string &peer)
    {
        if (!Sh("ip netns add " + name))
            return false;
        ns = name;
        return Sh("ip link add " + link + "0 type veth peer name " + link + "1 netns " + ns) &&
               Sh("ip addr add " + own + "/24 dev " + link + "0 && ip link set " + link + "0 up") &&
               Sh("ip -n " + ns + " addr add " + peer + "/24 dev " + link + "1 && ip -n " + ns + " link set " + link +
                  "1 up && ip -n " + ns + " link set lo up");
    }
    bool Start(const std::string &config)
    {
        char tmpl[] = "/tmp/v3gw-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        dir = tmpl;
        std::ofstream(dir + "/Gateway.cfg") << ";linux\n[SysMem]\nLinux.Memlock=0\n" << config << "\n";
        const std::string binary = GatewayBinary();
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            FILE *out = freopen("out.txt", "w", stdout);
            (void)out;
            dup2(1, 2);
            support::KeepSchedulingAfterExec();
            execlp("ip", "ip", "netns", "exec", ns.c_str(), binary.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 400; i++) {
            if (Output().find("Pelmora Control ready") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string Output() const
    {
        std::ifstream f(dir + "/out.txt");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    /* Stops the gateway and checks its output before its folder goes: a sanitizer report in it, or
       a death by a signal the test did not send, fails the test with that output. */
    void Stop()
    {
        int status = -1, sent = 0;
        if (pid > 0) {
            kill(pid, SIGTERM);
            pid_t ended = 0;
            for (int i = 0; i < 200 && (ended = waitpid(pid, &status, WNOHANG)) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (ended == 0) {
                kill(pid, SIGKILL);
                sent = SIGKILL;
                waitpid(pid, &status, 0);
            }
        }
        pid = -1;
        if (!dir.empty()) {
            const std::string fault = support::ProcessFault(Output(), status, sent);
            if (!fault.empty())
                ADD_FAILURE() << "the gateway in namespace " << ns << ": " << fault;
        }
        if (!ns.empty())
            Sh("ip netns del " + ns);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
        ns.clear();
        dir.clear();
    }
};

class LocalRouterSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!v3test::InOwnProcess())
            return;
        if (!EnterOwnNetwork())
            GTEST_SKIP() << "no network namespace of its own (unshare refused)";
        if (!std::filesystem::exists(GatewayBinary()))
            GTEST_SKIP() << "the gateway binary is not built";
        start_.Take();
    }
    /* In the test's own process: after the connections, the runtime's exit and the gateways of B
       and C, the process is back where it started. */
    void TearDown() override
    {
        if (!v3test::InOwnProcess())
            return;
        conns_.clear();
        if (started_)
            CMExit();
        b_.Stop();
        c_.Stop();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
        if (start_.Taken())
            start_.ExpectEverythingBack();
    }
    /* B and C with these node names, then the runtime of this process without the block driver
       named (one block driver, one router instance: the name service asks on the first). */
    void Start(const std::string &nameB, const std::string &nameC, const char *pszWithout = "CmpBlkDrvTcp",
               const std::string &extraB = "")
    {
        const std::string tag = "v3l" + std::to_string(getpid());
        if (!b_.Link(tag + "b", "vb", "192.0.2.1", "192.0.2.2") || !c_.Link(tag + "c", "vc", "198.51.100.1", "198.51.100.2"))
            GTEST_SKIP() << "no named network namespaces here";
        ASSERT_TRUE(b_.Start("[SysTarget]\nNodeName=" + nameB + "\n[CmpBlkDrvTcp]\nEnableServer=1\nListenPort=11740\n" + extraB))
            << b_.Output();
        ASSERT_TRUE(c_.Start("[SysTarget]\nNodeName=" + nameC + "\n")) << c_.Output();
        char tmpl[] = "/tmp/v3client-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/Gateway.cfg") << ";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\n"
                                             << "Logger.0.MaxEntries=20000\n[CmpNameServiceClient]\nScanTimeSeconds=2\n";
        for (const STATIC_COMPONENT_ROW &row : s_table)
            if (row.pszName == nullptr || strcmp(row.pszName, pszWithout) != 0)
                table_.push_back(row);
        ASSERT_EQ(ERR_OK, CMInit3((dir_ + "/Gateway.cfg").c_str(), table_.data(),
                                   CM_INIT_HOOKS_IN_TASK | CM_INIT_COMMCYCLE_IN_TASK | CM_EXIT_HOOKS_IN_TASK));
        started_ = true;
        RTS_RESULT r = ERR_OK;
        logger_ = LogOpen("PlcLog", &r);
        /* the drivers bind their sockets in the first cycles */
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    CPLCComYOVA3 *Make(v3test::Device &d, PF_PLCCOM3_QUERY pfQuery = nullptr, void *pQueryUser = nullptr)
    {
        config_.pszName = name_;
        config_.ulBufferSize = 0;
        config_.ulTimeout = 5000;
        config_.ulNumTries = 1;
        config_.bLogToFile = 1;
        config_.ulLogFilter = 0xFFFFFFFFu;
        conns_.push_back(std::make_unique<CPLCComYOVA3>(&config_, d.Desc(), pfQuery, pQueryUser, nullptr, nullptr, nullptr,
                                                        nullptr, logger_));
        return conns_.back().get();
    }
    std::string Lines()
    {
        std::string out;
        LOG_ENTRY e;
        RTS_RESULT r;
        for (RTS_I64 i = LogGetFirstEntry(logger_, &e, &r); i >= 0; i = LogGetNextEntry(logger_, i, &e, &r))
            out += std::string(e.szInfo) + "\n";
        return out;
    }
    bool Logged(const std::string &text)
    {
        LOG_ENTRY e;
        RTS_RESULT r;
        for (RTS_I64 i = LogGetFirstEntry(logger_, &e, &r); i >= 0; i = LogGetNextEntry(logger_, i, &e, &r))
            if (std::string(e.szInfo).find(text) != std::string::npos)
                return true;
        return false;
    }
    /* A device echo of 64 bytes (group 1, service 5) through the raw pass-through, which answers
       the transport's result as it is. */
    void Echo(CPLCComYOVA3 *c, long expected = PLCCOM_OK)
    {
        std::vector<RTS_UI8> buf(1024);
        BTAG_WRITER w;
        ASSERT_EQ(ERR_OK, BTagWriterInit2(&w, buf.data(), static_cast<RTS_UI32>(buf.size() - 20), 0));
        ASSERT_EQ(ERR_OK, BTagWriterStartService(&w, static_cast<RTS_UI32>(c->GetSessionId()), 0xCD55, 1, 5));
        RTS_UI32 n = 64;
        std::vector<RTS_UI8> pattern(64);
        for (size_t i = 0; i < pattern.size(); i++)
            pattern[i] = static_cast<RTS_UI8>(0xA0 + i);
        for (RTS_UI32 id : {0x51u, 0x52u}) {
            BTagWriterStartTag(&w, id, BTAG_ALIGN_4, 0);
            BTagWriterAppendBlob(&w, &n, 4);
            BTagWriterEndTag(&w, id);
        }
        BTagWriterStartTag(&w, 0x53, BTAG_ALIGN_4, 0);
        BTagWriterAppendBlob(&w, pattern.data(), 64);
        BTagWriterEndTag(&w, 0x53);
        RTS_UI32 size = 0;
        ASSERT_EQ(ERR_OK, BTagWriterFinishService(&w, nullptr, &size));
        ASSERT_EQ(ERR_OK, BTagWriterFinish(&w, nullptr, nullptr));
        RTS_UI8 *reply = nullptr;
        RTS_UI64 replySize = 0;
        ASSERT_EQ(expected, c->SendService(buf.data(), size, &reply, &replySize));
        if (expected != PLCCOM_OK)
            return;
        ASSERT_NE(reply, nullptr);
        std::vector<RTS_UI8> got(reply, reply + replySize);
        delete[] reply;
        EXPECT_NE(std::search(got.begin(), got.end(), pattern.begin(), pattern.end()), got.end());
    }

    /* B makes its self-signed certificate in the background after start, as this process does. */
    bool WaitForCertificateOfB() { return WaitForCertificateIn(b_.dir); }
    bool WaitForOwnCertificate() { return WaitForCertificateIn(dir_); }
    static bool WaitForCertificateIn(const std::string &dir)
    {
        for (int i = 0; i < 1200; i++) {
            std::ifstream f(dir + "/Gateway.cfg");
            std::stringstream text;
            text << f.rdbuf();
            if (text.str().find("CertificateHash=") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    RemoteGateway b_, c_;
    std::string dir_;
    bool started_ = false;
    RTS_HANDLE logger_ = RTS_INVALID_HANDLE;
    char name_[8] = "plc";
    PlcConfig config_{};
    std::vector<std::unique_ptr<CPLCComYOVA3>> conns_;
    std::vector<STATIC_COMPONENT_ROW> table_;
    support::StartPoint start_;
};

/* B by its node address on the UDP link (192.0.2.2/24 is node 00 02): open, session, login,
   connection check, a device echo through the raw pass-through, close. */
TEST_F(LocalRouterSystem, ConnectsByNodeAddressLogsInAndPassesAService)
{
    if (v3test::RanInOwnProcess())
        return;
    Start("plcB", "plcC");
    if (IsSkipped() || HasFatalFailure())
        return;
    v3test::Device byAddress;
    byAddress.Set("Address", "0002").Set("AddressType", "address");
    CPLCComYOVA3 *c = Make(byAddress);
    ASSERT_EQ(PLCCOMSTATUS_OK, c->GetInitStatus());
    ASSERT_EQ(PLCCOM_OK, c->Open()) << Lines();
    EXPECT_EQ(PLCCOM_OK, c->CreateSession("test", "test", "1.0.0.0", 0));
    EXPECT_EQ(PLCCOM_OK, c->Login());
    EXPECT_EQ(PLCCOM_OK, c->CheckConnection());
    Echo(c);
    EXPECT_EQ(PLCCOM_OK, c->Close());
    /* a node nobody serves: no resolve by name with address type "address" */
    v3test::Device nobody;
    nobody.Set("Address", "0009").Set("AddressType", "address");
    config_.ulTimeout = 1000;
    c = Make(nobody);
    EXPECT_EQ(PLCCOM_FAILED, c->Open());
    EXPECT_TRUE(Logged("CPLCComYOVA3: <-Open() no connection to PlcAddress")) << Lines();
    EXPECT_FALSE(Logged("Could not resolve node name"));
}

/* What the application is asked about the controller's certificate; the answer decides. */
struct CertificateQuery {
    std::atomic<int> calls{0};
    std::atomic<RTS_INTPTR> code{0};
    std::string pem;
    static RTS_INTPTR Accept(void *pUser, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2, RTS_INTPTR lDefault)
    {
        auto *q = static_cast<CertificateQuery *>(pUser);
        q->pem.assign(reinterpret_cast<const char *>(ulValue1), static_cast<size_t>(ulValue2));
        q->code = lDefault;
        q->calls++;
        return 0;
    }
};

/* B's self-signed certificate does not pass pre-verification: an application that accepts it
   gets an encrypted session; the handler's default (no application callback) keeps the
   pre-verification's refusal. */
TEST_F(LocalRouterSystem, EncryptedConnectionsAskTheApplicationAboutTheCertificate)
{
    if (v3test::RanInOwnProcess())
        return;
    Start("plcB", "plcC");
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(WaitForCertificateOfB()) << b_.Output();
    v3test::Device secure;
    secure.Set("Address", "0002").Set("AddressType", "address").Set("EncryptCommunication", "1");
    CertificateQuery query;
    CPLCComYOVA3 *c = Make(secure, CertificateQuery::Accept, &query);
    ASSERT_EQ(PLCCOMSTATUS_OK, c->GetInitStatus()) << Lines();
    ASSERT_EQ(PLCCOM_OK, c->Open()) << Lines();
    EXPECT_TRUE(Logged("new plaintext CommBuffersize")) << Lines();
    EXPECT_EQ(PLCCOM_OK, c->CreateSession("test", "test", "1.0.0.0", 0)) << Lines();
    EXPECT_EQ(PLCCOM_OK, c->Login());
    Echo(c);
    EXPECT_EQ(PLCCOM_OK, c->Close());
    EXPECT_GE(query.calls.load(), 1);
    EXPECT_NE(0, query.code.load()); /* the pre-verification's refusal */
    EXPECT_EQ(0u, query.pem.rfind("-----BEGIN CERTIFICATE-----", 0));
    EXPECT_FALSE(Logged("application did not accept certificate"));

    config_.ulTimeout = 2000;
    c = Make(secure, CKelvorinth::QueryCallback, nullptr);
    ASSERT_EQ(PLCCOMSTATUS_OK, c->GetInitStatus());
    ASSERT_EQ(PLCCOM_OK, c->Open()) << Lines();
    EXPECT_NE(PLCCOM_OK, c->CreateSession("test", "test", "1.0.0.0", 0));
    EXPECT_TRUE(Logged("CPLCComBase3: ->::TlsVerifyCallback application did not accept certificate")) << Lines();
    c->Close();
}

/* A connection that tells whether a late reply waits for it, and whose channel the test can close
   underneath. */
class SecureProbe : public CPLCComYOVA3 {
public:
    using CPLCComYOVA3::CPLCComYOVA3;
    /* The reply to a request given up on its time-out has come and waits for the next request. */
    bool LateReplyHere()
    {
        std::lock_guard<std::mutex> g(m_Receive.lock);
        return m_Receive.pRecord == &m_Receive.owed && m_Receive.ulResult == 0;
    }
    void CloseChannelUnderneath() { NetClientCloseChannel(m_usChannel); }
    RTS_UI16 Channel() const { return m_usChannel; }
};

/* An encrypted connection outlives a reply that came after its time-out (the next request reads it
   and the session goes on) and a frame the channel refused (reported as a lost channel; the next
   request goes out on a new channel with a new handshake, where the caller makes a new session). */
TEST_F(LocalRouterSystem, EncryptedConnectionOutlivesALateReplyAndARefusedFrame)
{
    if (v3test::RanInOwnProcess())
        return;
    Start("plcB", "plcC");
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(WaitForCertificateOfB()) << b_.Output();
    v3test::Device secure;
    secure.Set("Address", "0002").Set("AddressType", "address").Set("EncryptCommunication", "1");
    CertificateQuery query;
    Make(secure); /* the configuration */
    conns_.back() = std::make_unique<SecureProbe>(&config_, secure.Desc(), CertificateQuery::Accept, &query, nullptr,
                                                  nullptr, nullptr, nullptr, logger_);
    auto *c = static_cast<SecureProbe *>(conns_.back().get());
    ASSERT_EQ(PLCCOM_OK, c->Open()) << Lines();
    ASSERT_EQ(PLCCOM_OK, c->CreateSession("test", "test", "1.0.0.0", 0)) << Lines();
    ASSERT_EQ(PLCCOM_OK, c->Login());
    auto echo = [&] {
        RTS_UI32 send = 200, receive = 150;
        RTS_I32 res = 9;
        const long r = c->SendEcho(&send, &receive, &res);
        return r == PLCCOM_OK && res == 0 ? PLCCOM_OK : (r != PLCCOM_OK ? r : PLCCOM_FAILED);
    };
    ASSERT_EQ(PLCCOM_OK, echo());

    struct Case {
        const char *name;
        std::function<void()> spoil; /* requests that lose a reply or a frame, with their results */
        bool rebuilt;
    };
    const Case cases[] = {
        {"late reply", [&] { c->SetTimeout(0); Echo(c, PLCCOM_FAILED); }, false},
        {"refused frame", [&] { c->CloseChannelUnderneath(); Echo(c, PLCCOM_CHANNEL_LOST); }, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const RTS_UI16 before = c->Channel();
        k.spoil();
        c->SetTimeout(5000);
        if (k.rebuilt) {
            EXPECT_EQ(PLCCOM_OK, c->CreateSession("test", "test", "1.0.0.0", 0)) << Lines();
            EXPECT_EQ(PLCCOM_OK, c->Login());
        } else {
            for (int i = 0; i < 200 && !c->LateReplyHere(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(c->LateReplyHere()) << Lines();
        }
        int answered = 0;
        for (int i = 0; i < 100; i++)
            answered += echo() == PLCCOM_OK ? 1 : 0;
        EXPECT_EQ(100, answered) << Lines();
        EXPECT_EQ(k.rebuilt, c->Channel() != before) << Lines();
    }
    EXPECT_EQ(PLCCOM_OK, c->Close());
}

/* A service of this process's own device whose request blocks: it waits until an encrypted channel
   other than its own is open on this node (the connection's next channel, in its handshake) and a
   little more, so that the next channel's first request comes while it runs; then it writes a reply
   of its own into the reply buffer it was given and answers what the finish answered, as the
   device's services do. */
constexpr RTS_UI32 kBlockingGroup = 0x7A;
constexpr char kBlockedReply[] = "reply of the closed channel";
struct BlockingService {
    std::mutex m;
    std::condition_variable cv;
    int reached = 0, finished = 0, sawOther = 0;
    std::vector<RTS_RESULT> finishes;
};
BlockingService g_blocking;

bool AnotherEncryptedChannel(RTS_UI32 ulOwn)
{
    RTS_UI16 n = 0;
    if (ServerGetMaxChannels(&n) != ERR_OK)
        return false;
    for (RTS_UI16 i = 0; i < n; i++) {
        RTS_UI32 state = 0;
        NETSERVER_CHANNEL_INFO info{};
        RTS_UI64 size = sizeof(info);
        if (ServerGetChannelInfoByIndex(i, &state, &info, &size) == ERR_OK && state == 1 && info.bEncrypted != 0 &&
            info.ulChannelId != ulOwn)
            return true;
    }
    return false;
}

RTS_RESULT BlockUntilAnotherChannel(RTS_UI32 ulChannelId, SERVICE_HEADER *, RTS_UI8 *, RTS_UI32, RTS_UI8 *pReply, RTS_UI32 ulCap)
{
    {
        std::lock_guard<std::mutex> g(g_blocking.m);
        g_blocking.reached++;
        g_blocking.cv.notify_all();
    }
    bool other = false;
    for (int i = 0; i < 600 && !(other = AnotherEncryptedChannel(ulChannelId)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    RTS_RESULT r = ERR_BUFFERSIZE;
    if (ulCap >= sizeof(kBlockedReply)) {
        memcpy(pReply, kBlockedReply, sizeof(kBlockedReply));
        r = ServerFinishRequest(ulChannelId, pReply, sizeof(kBlockedReply));
    }
    std::lock_guard<std::mutex> g(g_blocking.m);
    g_blocking.sawOther += other ? 1 : 0;
    g_blocking.finishes.push_back(r);
    g_blocking.finished++;
    g_blocking.cv.notify_all();
    return r;
}

/* The device side is this process (its channel server, secure channel and service jobs run under
   the test's sanitizer). Ten rounds: an encrypted request whose service blocks, its channel closed
   underneath while the service still runs, and a new channel whose handshake, session, login and
   echoes succeed while the blocked service ends and replies; that reply is dropped and never
   reaches the new channel. */
TEST_F(LocalRouterSystem, AChannelClosedWhileItsEncryptedRequestIsServedLeavesTheNextChannelClean)
{
    if (v3test::RanInOwnProcess())
        return;
    Start("plcB", "plcC");
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(WaitForOwnCertificate()) << Lines();
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    NODE_ADDRESS own{};
    ASSERT_EQ(ERR_OK, RouterGetInstanceByName(nullptr, &hRouter));
    ASSERT_EQ(ERR_OK, RouterGetHostAddress(hRouter, &own));
    char address[5 * MAX_NODEADDR_LEN + 1] = {};
    ASSERT_EQ(1, FormatNodeAddress(reinterpret_cast<const RTS_UI8 *>(own.address), own.nCount, address, sizeof(address)));
    ASSERT_EQ(ERR_OK, ServerRegisterServiceHandler(kBlockingGroup, BlockUntilAnotherChannel));
    {
        std::lock_guard<std::mutex> g(g_blocking.m);
        g_blocking.reached = g_blocking.finished = g_blocking.sawOther = 0;
        g_blocking.finishes.clear();
    }
    v3test::Device self;
    self.Set("Address", address).Set("AddressType", "address").Set("EncryptCommunication", "1");
    CertificateQuery query;
    Make(self); /* the configuration */
    conns_.back() = std::make_unique<SecureProbe>(&config_, self.Desc(), CertificateQuery::Accept, &query, nullptr,
                                                  nullptr, nullptr, nullptr, logger_);
    auto *c = static_cast<SecureProbe *>(conns_.back().get());
    ASSERT_EQ(PLCCOM_OK, c->Open()) << address << "\n" << Lines();
    auto blockingRequest = [&] {
        std::vector<RTS_UI8> buf(256);
        BTAG_WRITER w;
        BTagWriterInit2(&w, buf.data(), static_cast<RTS_UI32>(buf.size() - 20), 0);
        BTagWriterStartService(&w, static_cast<RTS_UI32>(c->GetSessionId()), 0xCD55, static_cast<RTS_UI16>(kBlockingGroup), 1);
        const RTS_UI32 v = 1;
        BTagWriterStartTag(&w, 0x01, BTAG_ALIGN_4, 0);
        BTagWriterAppendBlob(&w, &v, 4);
        BTagWriterEndTag(&w, 0x01);
        RTS_UI32 size = 0;
        BTagWriterFinishService(&w, nullptr, &size);
        BTagWriterFinish(&w, nullptr, nullptr);
        RTS_UI8 *reply = nullptr;
        RTS_UI64 replySize = 0;
        const long r = c->SendService(buf.data(), size, &reply, &replySize);
        delete[] reply;
        return r;
    };
    auto waitFor = [&](int BlockingService::*counter, int n) {
        std::unique_lock<std::mutex> g(g_blocking.m);
        return g_blocking.cv.wait_for(g, std::chrono::seconds(40), [&] { return g_blocking.*counter >= n; });
    };
    c->SetTimeout(5000);
    /* The TLS context follows the certificate in a later cycle: until then the device refuses the
       handshake (396), and the session is asked for again on a new channel. */
    long session = PLCCOM_FAILED;
    for (int i = 0; i < 150 && (session = c->CreateSession("test", "test", "1.0.0.0", 0)) != PLCCOM_OK; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(PLCCOM_OK, session) << Lines();
    ASSERT_EQ(PLCCOM_OK, c->Login()) << Lines();
    for (int round = 1; round <= 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Echo(c);
        const RTS_UI16 before = c->Channel();
        /* the request's wait ends long before its service does */
        c->SetTimeout(200);
        EXPECT_NE(PLCCOM_OK, blockingRequest());
        ASSERT_TRUE(waitFor(&BlockingService::reached, round)) << Lines();
        c->CloseChannelUnderneath();
        Echo(c, PLCCOM_CHANNEL_LOST); /* the next request reports the channel lost and makes a new one */
        c->SetTimeout(5000);
        /* the handshake of the new channel meets the end of the blocked service */
        ASSERT_EQ(PLCCOM_OK, c->CreateSession("test", "test", "1.0.0.0", 0)) << Lines();
        ASSERT_EQ(PLCCOM_OK, c->Login()) << Lines();
        EXPECT_NE(before, c->Channel());
        for (int i = 0; i < 5; i++)
            Echo(c);
        ASSERT_TRUE(waitFor(&BlockingService::finished, round)) << Lines();
    }
    EXPECT_EQ(PLCCOM_OK, c->Close());
    std::lock_guard<std::mutex> g(g_blocking.m);
    EXPECT_EQ(10, g_blocking.sawOther) << "every blocked service ended while the next channel was open";
    for (RTS_RESULT r : g_blocking.finishes)
        EXPECT_NE(ERR_OK, r) << "the reply of a closed channel is dropped";
    EXPECT_EQ(ERR_OK, ServerUnRegisterServiceHandler(kBlockingGroup, BlockUntilAnotherChannel));
}

TEST_F(LocalRouterSystem, UnreachableControllersAreClearErrors)
{
    if (v3test::RanInOwnProcess())
        return;
    Start("plcB", "plcC", "CmpBlkDrvUdp");
    if (IsSkipped() || HasFatalFailure())
        return;
    v3test::Device noServer;
    noServer.Set("IpAddress", "198.51.100.2").Set("Port", "11740");
    CPLCComYOVA3 *c = Make(noServer);
    EXPECT_EQ(PLCCOM_FAILED, c->Open());
    EXPECT_TRUE(Logged("CPLCComYOVA3: No node found with ip address 198.51.100.2, port 11740") ||
                Logged("CPLCComYOVA3: No route found to ip address 198.51.100.2"));
    v3test::Device badHost;
    badHost.Set("IpAddress", "no-such-host.invalid");
    c = Make(badHost);
    EXPECT_EQ(PLCCOM_FAILED, c->Open());
    EXPECT_TRUE(Logged("CPLCComYOVA3: No valid ip address or hostname of PLC could not be resolved. 'no-such-host.invalid'"));
    v3test::Device noDriver;
    noDriver.Set("DriverMask", "0");
    EXPECT_EQ(PLCCOMSTATUS_NO_DLL_FOUND, Make(noDriver)->GetInitStatus());
}

/* A connection whose last reply the test reads. */
class ReplyProbe : public CPLCComYOVA3 {
public:
    using CPLCComYOVA3::CPLCComYOVA3;
    std::vector<RTS_UI8> LastReply() const
    {
        if (m_Reply.pbyData == nullptr)
            return {};
        return std::vector<RTS_UI8>(m_Reply.pbyData, m_Reply.pbyData + m_Reply.ulLength);
    }
};

/* The device services of B (echo and renaming) through the connection's own operations. */
class LocalRouterDeviceServices : public LocalRouterSystem {
protected:
    /* B by its node address, with a session and a login. */
    ReplyProbe *Connect()
    {
        byAddress_.Set("Address", "0002").Set("AddressType", "address");
        Make(byAddress_); /* the configuration every connection here shares */
        conns_.back() = std::make_unique<ReplyProbe>(&config_, byAddress_.Desc(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, logger_);
        auto *c = static_cast<ReplyProbe *>(conns_.back().get());
        EXPECT_EQ(PLCCOM_OK, c->Open()) << Lines();
        EXPECT_EQ(PLCCOM_OK, c->CreateSession("test", "test", "1.0.0.0", 0));
        EXPECT_EQ(PLCCOM_OK, c->Login());
        return c;
    }
    static std::u16string Name(const std::string &s) { return std::u16string(s.begin(), s.end()); }
    v3test::Device byAddress_;
};

TEST_F(LocalRouterDeviceServices, EchoAnswersThePatternAndRenamingNeedsAnonymousAdministration)
{
    if (v3test::RanInOwnProcess())
        return;
    Start("plcB", "plcC");
    if (IsSkipped() || HasFatalFailure())
        return;
    ReplyProbe *c = Connect();
    RTS_UI32 send = 200, receive = 150;
    RTS_I32 res = 9;
    EXPECT_EQ(PLCCOM_OK, c->SendEcho(&send, &receive, &res));
    EXPECT_EQ(0, res);
    EXPECT_EQ(200u, send);
    EXPECT_EQ(150u, receive);
    std::vector<RTS_UI8> pattern(150);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = static_cast<RTS_UI8>(i);
    const std::vector<RTS_UI8> reply = c->LastReply();
    EXPECT_NE(std::search(reply.begin(), reply.end(), pattern.begin(), pattern.end()), reply.end());
    /* Without a user management B refuses administration unless it is switched on. */
    const std::u16string name = Name("plcRenamed");
    EXPECT_EQ(PLCCOM_APPLICATION_ERROR, c->RenamePlc(reinterpret_cast<const RTS_WCHAR *>(name.c_str())));
    EXPECT_TRUE(Logged("CPLCComBase3: RenamePlc[TAG_SERVICE_RESULT] failed: Result=39")) << Lines();
    EXPECT_EQ(PLCCOM_OK, c->Close());
}

TEST_F(LocalRouterDeviceServices, RenamedGatewayIdentifiesWithItsNewName)
{
    if (v3test::RanInOwnProcess())
        return;
    Start("plcB", "plcC", "CmpBlkDrvTcp", "[CmpDevice]\nAnonymousAdministration=1\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    ReplyProbe *c = Connect();
    const std::u16string name = Name("plcRenamed");
    EXPECT_EQ(PLCCOM_OK, c->RenamePlc(reinterpret_cast<const RTS_WCHAR *>(name.c_str()))) << Lines();
    EXPECT_EQ(PLCCOM_OK, c->Close());
    c = Connect();
    PlcDeviceInfo *pInfo = nullptr;
    ASSERT_EQ(PLCCOM_OK, c->GetDeviceInfo(&pInfo));
    ASSERT_NE(pInfo, nullptr);
    ASSERT_NE(pInfo->pwszNodeName, nullptr);
    EXPECT_TRUE(std::u16string(reinterpret_cast<const char16_t *>(pInfo->pwszNodeName)) == name);
    EXPECT_EQ(PLCCOM_OK, c->Close());
}

} // namespace
