// The running system of the TCP block driver tests, the fake second interface, the clock seam and
// the loopback peers.
#include "TcpFixture.h"
#include "CM.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tcptest {

// Puts the router, the TCP driver and a fake second link into one system that the test moves pass
// by pass. Start writes the settings, brings up the manager and then takes the work away from the
// driver's own task, so that Pump and PumpFor do it. What the router sends to the fake link is
// collected in g_fake, and FakeLink::Receive feeds datagrams in the other way. Peer is the remote
// node on plain loopback sockets. Stop and TearDown check that the manager, the operating system
// objects and the descriptors are back where they began.
FakeLink g_fake;
// A negative value means the system has no channel server at all, see TestExport.
RTS_I32 g_maxChannels = -1;

namespace {

// Copies the bytes, so a test can look at the block long after the router's call has ended.
RTS_RESULT FakeSend(RTS_UI64, NETWORK_ADDRESS to, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    g_fake.sent.push_back(Sent{to, Bytes(pData, pData + ulSize)});
    return ERR_OK;
}

extern "C" RTS_RESULT NetServerGetMaxChannels(RTS_UI16 *pusMax)
{
    if (pusMax == nullptr)
        return ERR_PARAMETER;
    *pusMax = static_cast<RTS_UI16>(g_maxChannels);
    return ERR_OK;
}

COMPONENT_INIT_RECORD s_cm;
const EXPORT_TABLE_ROW s_withChannels[] = {EXPORT_ROW(NetServerGetMaxChannels), EXPORT_TABLE_END};
// With a negative g_maxChannels nothing is registered, and the driver has to manage without the
// function.
RTS_RESULT TestExport() { return g_maxChannels >= 0 ? CmpRegisterExports(s_cm, s_withChannels, 0, 0x7F02) : ERR_OK; }
/* The fake link registers in CH_INIT2, before the driver's CH_INIT3, like the UDP driver. */
RTS_RESULT TestHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT2) {
        NETWORK_INTERFACE_INFO info = {};
        info.pfSend = FakeSend;
        info.hDriver = 0;
        info.nMaxBlockSize = 512;
        info.nAddrBitLength = 10;
        info.networkAddr = Link(Hex("0001"));
        snprintf(info.szName, sizeof(info.szName), "ether local");
        info.usBlkDrvType = BLKDRV_TYPE_UDP;
        RouterRegisterNetworkInterface2(&info, &g_fake.hNetwork);
    } else if (ulHook == CH_EXIT3 && g_fake.hNetwork != ROUTER_INVALID_NETWORK) {
        RouterUnregisterNetworkInterface(g_fake.hNetwork);
        // Marks the link as gone, so a second exit hook does not unregister it again.
        g_fake.hNetwork = ROUTER_INVALID_NETWORK;
    }
    return ERR_OK;
}
constexpr ComponentFrame kTestFrame{.cmpId = 0x7F02, .pCm = &s_cm, .pfExports = TestExport, .pfHook = TestHook};
constexpr auto TestEntry = &ComponentFrameFunctions<kTestFrame>::Entry;

// The count includes the entries "." and ".." and the descriptor of the listing itself. They are
// there in every call, so two counts can still be compared.
int OpenFds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}
int s_fdsAtStart = 0;

} // namespace

Bytes Datagram(const Bytes &rx, const Bytes &tx, const Bytes &payload)
{
    // The last byte holds both address lengths in words, the sender's in the upper four bits and
    // the receiver's in the lower. Eight bytes of receiver and six of sender give 0x34. Each
    // address can therefore have at most 15 words.
    Bytes d = {0xC5, 0x7B, 0x40, 0x40, 0x00, static_cast<RTS_UI8>((tx.size() / 2) << 4 | (rx.size() / 2))};
    d.insert(d.end(), rx.begin(), rx.end());
    d.insert(d.end(), tx.begin(), tx.end());
    // The payload starts on a multiple of four. Addresses consist of whole words, so two zero
    // bytes are enough: 6 + 2 + 6 = 14 becomes 16.
    if (d.size() % 4)
        d.insert(d.end(), {0, 0});
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

Bytes Block(const Bytes &datagram, RTS_UI32 magic, RTS_I64 length)
{
    Bytes b(8);
    BlkDrvTcpPutU32(b.data(), magic);
    // A negative length stands for the true one, the datagram plus 8 header bytes. Any other value
    // is written as it is, so a test can send a wrong length.
    BlkDrvTcpPutU32(b.data() + 4, static_cast<RTS_UI32>(length >= 0 ? length : static_cast<RTS_I64>(datagram.size() + 8)));
    b.insert(b.end(), datagram.begin(), datagram.end());
    return b;
}

RTS_UI16 FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sa is zero, so the system picks a free one, which getsockname then reads back.
    // No connection ever used the socket, so the driver can bind the port after the close.
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// The datagram is taken by value because the router gets a writable pointer. The caller's bytes
// stay unchanged.
RTS_RESULT FakeLink::Receive(Bytes datagram, const Bytes &from)
{
    return RouterHandleData(hNetwork, Link(from), datagram.data(), static_cast<RTS_UI32>(datagram.size()), 0);
}

Peer::~Peer()
{
    if (fd >= 0)
        close(fd);
    if (listenFd >= 0)
        close(listenFd);
}

bool Peer::Connect(RTS_UI16 port)
{
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Sends small pieces at once instead of collecting them, which the test with single bytes
    // relies on.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
}

bool Peer::Listen(RTS_UI16 port)
{
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(listenFd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && listen(listenFd, 5) == 0;
}

bool Peer::Accept()
{
    pollfd p = {listenFd, POLLIN, 0};
    // Limits the wait to two seconds, as accept alone would block for good if the driver never
    // connected.
    if (poll(&p, 1, 2000) != 1)
        return false;
    fd = accept(listenFd, nullptr, nullptr);
    return fd >= 0;
}

void Peer::Send(const Bytes &b)
{
    // With MSG_NOSIGNAL, a connection the driver has closed gives a failed assertion and not a
    // signal that ends the test program.
    ASSERT_EQ(static_cast<ssize_t>(b.size()), send(fd, b.data(), b.size(), MSG_NOSIGNAL));
}

// Does not pump the driver, so the data must already be sent or be sent by the system alone. On a
// time-out or a closed connection it returns what it has, and the caller must check the size.
Bytes Peer::Read(size_t n, int timeoutMs)
{
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
            continue;
        RTS_UI8 buf[1024];
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

bool Peer::Closed(int timeoutMs)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return false;
    RTS_UI8 b;
    // Zero bytes or an error mean closed. If data is waiting the answer is false and one byte of
    // it is lost.
    return recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

RTS_UI16 Peer::LocalPort() const
{
    sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

void TcpTest::SetUp()
{
    rtstest::StartFakeClock();
    g_fake = FakeLink{};
    g_maxChannels = -1;
    s_fdsAtStart = OpenFds();
}

void TcpTest::TearDown()
{
    Stop();
    rtstest::StopFakeClock();
    /* Back to where it started: every socket of the driver is closed. */
    EXPECT_EQ(s_fdsAtStart, OpenFds()) << "descriptors left open";
    if (start_.Taken())
        start_.ExpectOsBack();
}

void TcpTest::Start(const std::string &tcpSettings)
{
    dir_ = std::make_unique<TempDir>("tcptest");
    std::ofstream(dir_->Path("Gateway.cfg")) << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=5000\nLogger.0.Filter=0xFFFFFFFF\n"
                                           << "[CmpBlkDrvTcp]\n" << tcpSettings << "\n";
    static const std::vector<STATIC_COMPONENT_ROW> table = rtstest::RouterRuntimeTable(
        {{"SysTask", SysTask__Entry, 1}, {"SysSocket", SysSocket__Entry, 1}},
        {{"CmpBlkDrvTcpTest", TestEntry, 0}, {"CmpBlkDrvTcp", CmpBlkDrvTcp__Entry, 0}});
    start_.Take();
    // Set before the manager starts, so that Stop runs even after a start that failed.
    started_ = true;
    CMInit3(dir_->Path("Gateway.cfg").c_str(), table.data(), 0);
    /* The test drives the driver's work itself. */
    CmpBlkDrvTcp__HookFunction(CH_EXIT_COMM, 0, 0);
    g_tcp.bMultitasking = 0;
    PumpFor(1); /* the first pass opens the listening socket */
}

void TcpTest::Stop()
{
    if (!started_)
        return;
    started_ = false;
    CMExit();
    dir_.reset();
    // Checks only the manager here, as a test may start and stop several times. The operating
    // system side is compared once, in TearDown.
    start_.ExpectManagerEmpty();
}

bool TcpTest::Pump(const std::function<bool()> &pred)
{
    // The limit is real time. The fake clock stands still while pumping, so waiting here never
    // sets off an idle time-out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        CmpBlkDrvTcp__HookFunction(CH_COMM_CYCLE, 0, 0);
        CmpRouter__HookFunction(CH_COMM_CYCLE, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void TcpTest::PumpFor(int passes)
{
    for (int i = 0; i < passes; i++) {
        CmpBlkDrvTcp__HookFunction(CH_COMM_CYCLE, 0, 0);
        CmpRouter__HookFunction(CH_COMM_CYCLE, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> TcpTest::Log() const { return rtstest::LogTexts(); }

bool TcpTest::Logged(const std::string &text) const { return rtstest::LogHas(text); }

void TcpTest::AdvanceMs(RTS_UI32 ms) { rtstest::AdvanceFakeMs(ms); }

size_t TcpTest::Connections() const
{
    size_t n = 0;
    // The lock keeps the pool unchanged during the walk. Every block counts, also one whose
    // connect is still under way.
    MemPoolLock(g_tcp.hConnPool);
    for (void *p = MemPoolGetFirstBlock(g_tcp.hConnPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(g_tcp.hConnPool, p, nullptr))
        n++;
    MemPoolUnlock(g_tcp.hConnPool);
    return n;
}

} // namespace tcptest
