// The seam, the peers' processes and the running system of the CAN client block driver tests.
#include "CanClientFixture.h"
#include "CmpBlkDrvCanClient.h"
#include "CmpRouter.h"
#include "ComponentFrame.h"
#include "CmpSocketCanDrv.h"
#include "CmpTiqCanL2.h"
#include "CmpTiqSdoClient.h"
#include "SocketCanCalls.h"

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

// Puts the driver on a CAN bus made of sockets and lets the tests turn its cycle by hand. SetUp
// installs the seam, starts the system and has the driver open its net; SeamBind then leaves the
// far end of that socket in s_busEnd, which goes to the hub process. What the peers receive comes
// back as text lines on their stdout, which PeerSaid collects and matches, while datagrams routed
// inwards end in g_deliveries. Both globals outlive a single test, so SetUp clears the deliveries
// and TearDown closes the bus end.
extern char **environ;

namespace cantest {

std::vector<Delivery> g_deliveries;

namespace {

/* The seam: every socket is one end of a datagram socket pair; can0 is the only interface, and
   the test keeps the other end of the socket bound to it. */
std::mutex s_lock;
// Maps the descriptor the driver holds to the far end of its pair, for sockets that are not bound
// yet. Binding moves the far end to s_busEnd, so a descriptor has its partner in one place at a
// time.
std::map<int, int> s_peerOf;
int s_busEnd = -1;

int SeamSocket(int, int, int)
{
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one write arrives as one read, as a CAN frame
    // does on a raw socket.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return -1;
    std::lock_guard<std::mutex> g(s_lock);
    s_peerOf[sv[0]] = sv[1];
    return sv[0];
}
int SeamIfIndex(int, const char *name)
{
    if (strcmp(name, "can0") == 0)
        return 1;
    errno = ENODEV;
    return -1;
}
int SeamSetOption(int, int, int, const void *, socklen_t) { return 0; }
int SeamBind(int fd, int)
{
    std::lock_guard<std::mutex> g(s_lock);
    if (s_busEnd >= 0)
        close(s_busEnd);
    // Taking the far end out of the map keeps SeamClose from closing it along with the driver's
    // socket; from here ReleaseTestDoubles or the next bind closes it.
    s_busEnd = s_peerOf[fd];
    s_peerOf.erase(fd);
    return 0;
}
int SeamNonBlocking(int fd) { return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }
int SeamSelect(int n, fd_set *r, struct timeval *t) { return select(n, r, nullptr, nullptr, t); }
ssize_t SeamRead(int fd, void *p, size_t n, unsigned *) { return read(fd, p, n); }
int SeamClose(int fd)
{
    std::lock_guard<std::mutex> g(s_lock);
    auto it = s_peerOf.find(fd);
    if (it != s_peerOf.end()) {
        close(it->second);
        s_peerOf.erase(it);
    }
    return close(fd);
}
// The initialiser is positional, so the functions must stand in the member order of
// SocketCanCalls. Sending needs no double: plain write puts the frame into the pair.
const SocketCanCalls kSeam = {SeamSocket, SeamIfIndex, SeamSetOption, SeamBind, SeamNonBlocking,
                              SeamSelect, SeamRead,    write,         SeamClose};

/* The router's receiver of service 64 in this system. */
RTS_RESULT Service64(RTS_HANDLE, RTS_UI64, RTS_UI8, RTS_UI8, PEER_ADDRESS *, PEER_ADDRESS *, const RTS_UI8 *pData,
                     RTS_UI32 ulSize, RTS_UI32)
{
    g_deliveries.push_back({std::vector<RTS_UI8>(pData, pData + ulSize)});
    return ERR_OK;
}
COMPONENT_INIT_RECORD s_handlerCm;
// The receiver is registered under the name ChannelMgrHandleData with component id 0x7F02, the
// same id that HandlerEntry puts in the init record.
const EXPORT_TABLE_ROW s_handlerExports[] = {{(void *)Service64, "ChannelMgrHandleData", 0, 0}, EXPORT_TABLE_END};
RTS_RESULT HandlerExport() { return CmpRegisterExports(s_handlerCm, s_handlerExports, 0, 0x7F02); }
RTS_RESULT HandlerImport() { return ERR_OK; }
RTS_UI32 HandlerVersion() { return RTS_COMPONENT_VERSION; }
RTS_RESULT HandlerHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
RTS_RESULT HandlerEntry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, {0x7F02, HandlerExport, HandlerImport, HandlerVersion, HandlerHook}, &s_handlerCm);
}

std::string PeersDir()
{
    const char *src = getenv("RTS_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/tests/peers/";
}

} // namespace

bool Child::Start(const std::vector<std::string> &argv)
{
    int pin[2], pout[2];
    // O_CLOEXEC keeps these pipe ends out of children started later. A second child holding a copy
    // of the write end would keep the first one's stdin from ever reaching its end, and Stop
    // relies on that end. The copies made by dup2 as 0 and 1 do survive the exec.
    if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    std::vector<char *> args;
    // The pointers refer to the strings in argv, which stay alive until posix_spawn has returned.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const int r = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pin[0]);
    close(pout[1]);
    in = pin[1];
    out = pout[0];
    // Non-blocking reads let TryLine return when the child has printed nothing, so the driver's
    // cycle can go on.
    fcntl(out, F_SETFL, O_NONBLOCK);
    return r == 0;
}

void Child::Stop()
{
    if (in >= 0)
        close(in);
    in = -1;
    if (pid > 0) {
        /* stdin's end makes the peers leave; a stuck one is ended. */
        for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            usleep(10000);
        // A child reaped above no longer exists and kill fails; success means it is still there
        // and must be killed and reaped.
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid = -1;
    if (out >= 0)
        close(out);
    out = -1;
}

void Child::Say(const std::string &line)
{
    const std::string l = line + "\n";
    // A failed assertion leaves Say but not the calling test, which carries on.
    ASSERT_EQ(static_cast<ssize_t>(l.size()), write(in, l.data(), l.size()));
}

bool Child::TryLine(std::string &line)
{
    char buf[4096];
    for (;;) {
        // With "ready\nann" buffered, the caller gets "ready" without its newline and "ann" stays
        // until the rest of that line is read.
        const size_t nl = buffered.find('\n');
        if (nl != std::string::npos) {
            line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return true;
        }
        const ssize_t n = read(out, buf, sizeof(buf));
        if (n <= 0)
            return false;
        buffered.append(buf, static_cast<size_t>(n));
    }
}

void CanClientTest::SetUp()
{
    g_deliveries.clear();
    // The directory must exist before the settings are built, because ExtraSettings dereferences
    // dir_ for the script path.
    dir_ = std::make_unique<TempDir>("canclient");
    dir_->Write("rate.sh", "#!/bin/sh\nexit 0\n", 0755);
    SocketCanSetCalls(&kSeam);
    rtstest::StartFakeClock();
    CanRuntimeTest::SetUp();
    // Set before the hook runs, so that TearDown also calls the exit hooks when CH_INIT3 reports
    // an error.
    driver_ = true;
    init3_ = CmpBlkDrvCanClient__HookFunction(CH_INIT3, 0, 0);
    if (!WithBus() || init3_ != ERR_OK)
        return;
    /* The net's socket is bound when the driver opens it: its other end joins the bus. */
    canclient::OpenChannels();
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));
    ASSERT_GE(s_busEnd, 0) << "can0 was not bound";
    // The hub finds its sockets by the descriptor numbers in its arguments. These pairs are
    // created without close-on-exec, so the child inherits them under the same numbers.
    ASSERT_TRUE(hub_.Start({"/usr/bin/python3", PeersDir() + "can_bus_hub.py", std::to_string(s_busEnd),
                            std::to_string(sv[0])}));
    ASSERT_TRUE(peers_.Start({"/usr/bin/python3", PeersDir() + "sdo_server.py", std::to_string(sv[1]), "7", "8"}));
    // The children have their own copies by now; the test talks to the peers through pipes and
    // needs neither end.
    close(sv[0]);
    close(sv[1]);
    ASSERT_TRUE(WaitPeer("ready"));
}

void CanClientTest::TearDown()
{
    // The driver is shut down first, while the system and the seam it closes its sockets through
    // are still in place; the real calls come back after that.
    if (driver_) {
        CmpBlkDrvCanClient__HookFunction(CH_EXIT_COMM, 0, 0);
        CmpBlkDrvCanClient__HookFunction(CH_EXIT3, 0, 0);
    }
    driver_ = false;
    peers_.Stop();
    hub_.Stop();
    CanRuntimeTest::TearDown();
    ReleaseTestDoubles(); /* when the system never ran */
    SocketCanSetCalls(nullptr);
    rtstest::StopFakeClock();
}

void CanClientTest::ReleaseTestDoubles()
{
    std::lock_guard<std::mutex> g(s_lock);
    if (s_busEnd >= 0)
        close(s_busEnd);
    s_busEnd = -1;
}

std::vector<STATIC_COMPONENT_ROW> CanClientTest::TopComponents() const
{
    return {{"CanClientService64", HandlerEntry, 0},
            {"CmpTiqCanL2", CmpTiqCanL2__Entry, 0},
            {"CmpSocketCanDrv", CmpSocketCanDrv__Entry, 0},
            {"CmpTiqSdoClient", CmpTiqSdoClient__Entry, 0}};
}

std::string CanClientTest::ExtraSettings() const
{
    // The settings of the derived fixture come last, directly below their section header, so
    // DriverSettings returns bare key lines.
    return "CmpRouter.Filter=0xFFFFFFFF\n[CmpSocketCanDrv]\nScriptPath=" + dir_->Path("") + "\nScriptName=rate.sh\n[CmpBlkDrvCanClient]\n" +
           DriverSettings();
}

void CanClientTest::Run(int rounds)
{
    for (int i = 0; i < rounds; i++)
        canclient::RunChannels();
}

bool CanClientTest::RunUntil(const std::function<bool()> &pred)
{
    // The sleep is real time and gives the child processes a chance to answer; 10000 rounds of 1
    // ms make the ten seconds. The predicate may itself act, such as sending a datagram, since the
    // loop ends at its first true result.
    for (int i = 0; i < 10000; i++) {
        if (pred())
            return true;
        canclient::RunChannels();
        usleep(1000);
    }
    return pred();
}

bool CanClientTest::PeerSaid(const std::string &prefix, std::string *pLine)
{
    std::string line;
    // Everything printed so far moves to seen_ before the search, and just the first match is
    // removed. Lines that do not match stay in order for a later call.
    while (peers_.TryLine(line))
        seen_.push_back(line);
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
            if (pLine != nullptr)
                *pLine = *it;
            seen_.erase(it);
            return true;
        }
    }
    return false;
}

bool CanClientTest::WaitPeer(const std::string &prefix, std::string *pLine)
{
    return RunUntil([&] { return PeerSaid(prefix, pLine); });
}

RTS_RESULT CanClientTest::SendTo(const std::vector<RTS_UI8> &addr, const std::vector<RTS_UI8> &data)
{
    NETWORK_ADDRESS a = rtstest::Link(addr);
    return canclient::Send(0, a, data.data(), static_cast<RTS_UI32>(data.size()));
}

} // namespace cantest
