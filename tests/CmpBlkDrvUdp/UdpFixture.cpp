// The running system of the UDP block driver tests and the network namespace they run in.
#include "UdpFixture.h"
#include "CM.h"
#include "CmpLog.h"
#include "ComponentModel.h"
#include "SysSem.h"
#include "SysSocketInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

extern "C" {
RTS_RESULT CmpMemPool__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpLog__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpSettings__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpEventMgr__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpChecksum__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpCommunicationLib__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysFile__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysMem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysOut__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysSem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTask__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysEvent__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysSocket__Entry(COMPONENT_INIT_RECORD *);
}

namespace udptest {

// The result is kept for the whole process. unshare moves the calling thread alone, and threads
// and child processes started later inherit the namespace, so this has to run before the system
// creates its tasks.
bool EnterOwnNetwork()
{
    static int state = 0; /* 0 not tried, 1 inside, 2 refused */
    if (state == 0) {
        // The ip command runs only after unshare succeeded; otherwise it would act on the
        // machine's own network.
        state = (unshare(CLONE_NEWNET) == 0 && Sh("ip link set lo up")) ? 1 : 2;
    }
    return state == 1;
}

// The parentheses make the redirection cover a whole chain of commands joined with &&, not just
// its last one.
bool Sh(const std::string &cmd) { return system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

void UdpTest::SetUp()
{
    // The skip keeps the test body from running, but TearDown still follows; Stop then returns at
    // once because nothing was started.
    if (!EnterOwnNetwork())
        GTEST_SKIP() << "no network namespace of its own (unshare refused)";
}

void UdpTest::TearDown()
{
    // Stops the system while the hook and the adapters are still there, so closes at exit are seen
    // by the hook.
    Stop();
    g_pfUdpBeforeSocketClose = nullptr;
    for (const std::string &l : links_)
        Sh("ip link del " + l);
    links_.clear();
}

bool UdpTest::AddAdapter(const std::string &name, const std::string &cidr)
{
    if (!Sh("ip link add " + name + " type veth peer name " + name + "p"))
        return false;
    // Noted before the address is set, so the pair is removed even when the next command fails.
    links_.push_back(name);
    // A veth end has a carrier only while its peer is up, hence the peer comes first.
    return Sh("ip link set " + name + "p up && ip addr add " + cidr + " dev " + name + " && ip link set " + name + " up");
}

void UdpTest::Start(const std::string &udpSettings, const std::string &routerSettings)
{
    dir_ = std::make_unique<TempDir>("udptest");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // CMInit3 reads it.
    std::ofstream(dir_->Path("Gateway.cfg")) << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=5000\n"
                                           << "[CmpBlkDrvUdp]\n" << udpSettings << "\n[CmpRouter]\n" << routerSettings << "\n";
    // The row of null pointers ends the table.
    static const STATIC_COMPONENT_ROW table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0}, {"CmpLog", CmpLog__Entry, 0},       {"CmpSettings", CmpSettings__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0}, {"SysFile", SysFile__Entry, 1},   {"SysMem", SysMem__Entry, 1},
        {"SysOut", SysOut__Entry, 1},         {"SysTime", SysTime__Entry, 1},     {"SysSem", SysSem__Entry, 1},
        {"SysTask", SysTask__Entry, 1},       {"SysEvent", SysEvent__Entry, 1},   {"SysSocket", SysSocket__Entry, 1},
        {"CmpChecksum", CmpChecksum__Entry, 0}, {"CmpCommunicationLib", CmpCommunicationLib__Entry, 0},
        {"CmpRouter", CmpRouter__Entry, 0},   {"CmpBlkDrvUdp", CmpBlkDrvUdp__Entry, 0}, {nullptr, nullptr, 0},
    };
    // The starting state is recorded before a component runs; Stop compares against it.
    start_.Take();
    // Set before the start is checked, so a start that fails halfway is still taken down by Stop.
    started_ = true;
    ASSERT_EQ(ERR_OK, CMInit3(dir_->Path("Gateway.cfg").c_str(), table, 0));
}

// Does nothing on a second call, as when a test stops the system itself and TearDown follows. The
// components go first, then the directory with their configuration, and the comparison with the
// starting state comes last.
void UdpTest::Stop()
{
    if (!started_)
        return;
    started_ = false;
    CMExit();
    dir_.reset();
    start_.ExpectEverythingBack();
}

std::vector<std::string> UdpTest::Log() const
{
    std::vector<std::string> out;
    LOG_ENTRY e;
    RTS_RESULT r;
    // A negative index ends the walk, also at once when the log has no entry.
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
        out.push_back(e.szInfo);
    return out;
}

// Counts entries, not occurrences: an entry that holds the text twice adds one.
int UdpTest::CountLogged(const std::string &text) const
{
    int n = 0;
    for (const std::string &s : Log())
        n += s.find(text) != std::string::npos;
    return n;
}

void UdpTest::CheckAdaptersNow()
{
    // The check works on the adapter list, so the list is refreshed first; otherwise a change just
    // made with ip could be missed.
    syssock::AdaptersUpdate();
    SysSemEnter(g_udp.hLock);
    UdpAdapterCheck();
    SysSemLeave(g_udp.hLock);
}

int BoundSocket(const char *addr, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // Address reuse has to be set before bind to have an effect on it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to ms for the first datagram and 50 ms for each further one, so with ms = 1000 and four
// datagrams it returns about 50 ms after the last. A datagram longer than the buffer is cut but
// still counts as one.
int Drain(int fd, int ms)
{
    int n = 0;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
        char buf[700];
        if (recv(fd, buf, sizeof(buf), 0) < 0)
            break;
        n++;
        ms = 50;
    }
    return n;
}

} // namespace udptest
