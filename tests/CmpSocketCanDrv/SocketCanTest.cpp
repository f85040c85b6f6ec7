// SocketCAN driver over a socket-pair stand-in for the raw CAN sockets: probing and registration,
// frames both ways, error frames, busy writes, the send thread, and the programs it runs.
#include "../support/CanRuntime.h"
#include "CmpLog.h"
#include "LogClasses.h"
#include "CmpSettings.h"
#include "CmpSocketCanDrv.h"
#include "ComponentFrame.h"
#include "SocketCanInternal.h"
#include "MemPoolInternal.h"
#include "SysTask.h"

#include <algorithm>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using rtstest::WaitFor;

/* The stand-in: each socket is one end of a datagram socket pair; the test holds the other end
   ("the bus") of every interface that was bound. */
struct FakeBus {
    // Interfaces that FakeIfIndex finds; looking up another name fails with ENODEV, as for a
    // missing device.
    std::set<std::string> present;
    std::vector<std::string> asked;       /* names looked up */
    // Filled by FakeIfIndex, because FakeBind gets just the descriptor and an index that is 1 for
    // all interfaces.
    std::map<int, std::string> nameOfFd;
    // These descriptors belong to the test side: FakeBind closes one when it replaces it, and
    // ReleaseTestDoubles closes the rest.
    std::map<std::string, int> busOf;     /* interface -> test end */
    // Driver end to test end, from FakeSocket until FakeClose.
    std::map<int, int> peerOf;
    std::atomic<int> sockets{0};
    std::atomic<int> enobufs{0};          /* writes still to fail with ENOBUFS */
    std::atomic<int> writes{0};
    std::atomic<unsigned> drops{0};       /* the kernel's count of frames dropped, 0: not reported */
    std::vector<std::pair<int, int>> options; /* level and option of every socket option set */
    // Guards the containers, which the test and the driver's tasks both reach. The counters beside
    // them are atomic and used without it.
    std::mutex lock;
};
// The call table holds plain functions without a context argument, so the bus has to be reachable
// from here while the table is in use.
FakeBus *g_bus = nullptr;

int FakeSocket(int, int, int)
{
    int sv[2];
    // This socket type keeps message bounds, so one write of 16 bytes arrives as one read of 16,
    // as on a raw CAN socket.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return -1;
    std::lock_guard<std::mutex> g(g_bus->lock);
    g_bus->sockets++;
    g_bus->peerOf[sv[0]] = sv[1];
    return sv[0];
}
int FakeIfIndex(int fd, const char *name)
{
    std::lock_guard<std::mutex> g(g_bus->lock);
    g_bus->asked.push_back(name);
    if (g_bus->present.count(name) == 0) {
        errno = ENODEV;
        return -1;
    }
    // Remembered for FakeBind, which is told the index but not the name.
    g_bus->nameOfFd[fd] = name;
    return 1;
}
int FakeSetOption(int, int level, int option, const void *, socklen_t)
{
    std::lock_guard<std::mutex> g(g_bus->lock);
    // Just level and option are kept, not the value; the test of dropped frames counts them.
    g_bus->options.push_back({level, option});
    return 0;
}
int FakeBind(int fd, int)
{
    std::lock_guard<std::mutex> g(g_bus->lock);
    const std::string name = g_bus->nameOfFd[fd];
    // Opening a net again binds a new pair under the same name, so the old test end is closed
    // before it is replaced.
    if (g_bus->busOf.count(name) != 0)
        close(g_bus->busOf[name]);
    g_bus->busOf[name] = g_bus->peerOf[fd];
    return 0;
}
int FakeNonBlocking(int) { return 0; }
int FakeSelect(int n, fd_set *r, struct timeval *t) { return select(n, r, nullptr, nullptr, t); }
/* As the kernel does, the drop count comes with a read only once it is above 0. */
ssize_t FakeRead(int fd, void *p, size_t n, unsigned *pDrops)
{
    const ssize_t got = read(fd, p, n);
    if (got >= 0 && g_bus->drops.load() != 0)
        *pDrops = g_bus->drops.load();
    return got;
}
ssize_t FakeWrite(int fd, const void *p, size_t n)
{
    // Counts attempts, including those that fail below.
    g_bus->writes++;
    int left = g_bus->enobufs.load();
    // Takes one from the budget of failures without going below 0, even with several writers: a
    // failed exchange reloads the number and the loop looks again. With a budget of 1, one write
    // fails and the next goes through.
    while (left > 0 && !g_bus->enobufs.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
        errno = ENOBUFS;
        return -1;
    }
    return write(fd, p, n);
}
int FakeClose(int fd)
{
    std::lock_guard<std::mutex> g(g_bus->lock);
    auto it = g_bus->peerOf.find(fd);
    if (it != g_bus->peerOf.end()) {
        bool onBus = false;
        // A test end that was bound stays open, so the test can still use it after the driver
        // closed its side.
        for (const auto &kv : g_bus->busOf)
            onBus = onBus || kv.second == it->second;
        if (!onBus)
            close(it->second); /* a probe socket that never reached the bus */
    }
    g_bus->peerOf.erase(fd);
    g_bus->nameOfFd.erase(fd); /* the number may come again for another socket */
    return close(fd);
}
// The entries must stand in the order of the table's members, as they are assigned by position.
const SocketCanCalls kFake = {FakeSocket, FakeIfIndex, FakeSetOption, FakeBind, FakeNonBlocking,
                              FakeSelect, FakeRead,    FakeWrite,     FakeClose};

// A file that cannot be opened gives an empty string, which the tests read as "the program did not
// run".
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Starts a whole runtime with the CAN layer and the driver on top, while sockets and external
// programs are replaced. Derived fixtures change the driver's settings through DriverSettings and
// add programs in Prepare. Since the driver probes its interfaces during the start, a test body
// finds nets and log lines already there.
class SocketCanTest : public rtstest::CanRuntimeTest {
protected:
    void SetUp() override
    {
        bus_ = std::make_unique<FakeBus>();
        bus_->present = {"can0", "can1"};
        g_bus = bus_.get();
        // The fakes have to be in place before the base class starts the system, or the driver
        // would probe real interfaces.
        SocketCanSetCalls(&kFake);
        dir_ = std::make_unique<TempDir>("socketcan");
        // Stands in for the system's ip command. It appends its arguments to ip.log and exits with
        // the number in ip.exit, or with 0 when that file does not exist.
        WriteProgram("ip", 0755, "echo \"$@\" >> " + dir_->Path("ip.log") + "\nexit $(cat " + dir_->Path("ip.exit") + " 2>/dev/null || echo 0)");
        oldPath_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
        // The temporary directory comes first in the search path, so this ip is found before the
        // real one.
        setenv("PATH", (dir_->Path("") + ":" + oldPath_).c_str(), 1);
        Prepare();
        CanRuntimeTest::SetUp();
    }
    void TearDown() override
    {
        // The system stops first, as the driver still closes its sockets through the fakes. Those
        // use g_bus, which is therefore cleared last.
        CanRuntimeTest::TearDown();
        ReleaseTestDoubles(); /* when the system never ran */
        SocketCanSetCalls(nullptr);
        setenv("PATH", oldPath_.c_str(), 1);
        g_bus = nullptr;
    }
    /* The test's ends of the buses. */
    void ReleaseTestDoubles() override
    {
        std::lock_guard<std::mutex> g(bus_->lock);
        for (auto &kv : bus_->busOf)
            close(kv.second);
        // Emptied so that a second call, such as the one in TearDown, closes no descriptor twice.
        bus_->busOf.clear();
    }
    virtual void Prepare() {}
    std::vector<STATIC_COMPONENT_ROW> TopComponents() const override
    {
        return {{"CmpTiqCanL2", CmpTiqCanL2__Entry, 0}, {"CmpSocketCanDrv", CmpSocketCanDrv__Entry, 0}};
    }
    std::string ExtraSettings() const override
    {
        // The filter line stands before the section head, so it belongs to the section this text
        // is appended to; the filter test reaches it as a key of CmpLog. The lines from
        // DriverSettings fall under [CmpSocketCanDrv].
        return "CmpSocketCanDrv.Filter=0xFFFFFFFF\n[CmpSocketCanDrv]\nScriptPath=" + dir_->Path("") + "\n" + DriverSettings();
    }
    virtual std::string DriverSettings() const { return ""; }
    void WriteProgram(const std::string &name, mode_t mode, const std::string &body)
    {
        dir_->Write(name, "#!/bin/sh\n" + body + "\n");
        // Set explicitly because the process mask does not apply to chmod. A program meant to be
        // 0777 really is writable by others.
        chmod(dir_->Path(name).c_str(), mode);
    }
    // Counts log entries that contain the text, not occurrences within an entry.
    int LogCount(const std::string &text)
    {
        int n = 0;
        for (const std::string &t : rtstest::LogTexts())
            n += t.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    int Bus(const std::string &name)
    {
        std::lock_guard<std::mutex> g(bus_->lock);
        // Gives -1 for an interface that was not bound; the read or write on it then fails and is
        // reported by the caller's check.
        return bus_->busOf.count(name) != 0 ? bus_->busOf[name] : -1;
    }
    CanWireFrame ReadBus(const std::string &name)
    {
        CanWireFrame f{};
        // Blocks until the driver has sent a frame, so no waiting loop is needed before it.
        EXPECT_EQ(16, read(Bus(name), &f, sizeof(f)));
        return f;
    }
    void WriteBus(const std::string &name, RTS_UI32 id, RTS_UI8 len, std::initializer_list<RTS_UI8> data = {})
    {
        CanWireFrame f{};
        f.ulId = id;
        // The length is sent as given, whatever the number of data bytes, so that a test can send
        // lengths a correct frame would not have. Bytes not listed are 0.
        f.byLength = len;
        int k = 0;
        for (RTS_UI8 b : data)
            f.abyData[k++] = b;
        ASSERT_EQ(16, write(Bus(name), &f, sizeof(f)));
    }
    std::unique_ptr<FakeBus> bus_;
    std::unique_ptr<TempDir> dir_;
    std::string oldPath_;
};

TEST_F(SocketCanTest, ProbesWithoutGapsAndRegistersNets)
{
    // can2 is the first missing name and ends the probing.
    EXPECT_EQ((std::vector<std::string>{"can0", "can1", "can2"}), bus_->asked);
    EXPECT_EQ(0, socketcan::g_if[0].byNet);
    EXPECT_EQ(1, socketcan::g_if[1].byNet);
    EXPECT_EQ(1, LogCount("ERROR: Socket_CanMiniDriver_Setup: interface can2 is not available"));
    EXPECT_EQ(1, LogCount("registered interface <interface>can1</interface> as can network 1"));
    /* Net 0 taken by another driver: can0 becomes net 1. */
    CmpSocketCanDrv__HookFunction(CH_EXIT3, 0, 0);
    CL2DriverCommands other{};
    // A register function is all this record needs for holding net 0.
    other.pfRegister = [](RTS_UI8) -> RTS_UI16 { return 0; };
    ASSERT_EQ(0, CL2_CmdRegister(0, &other, 0, nullptr));
    EXPECT_EQ(0, Socket_CanMiniDriver_Setup());
    EXPECT_EQ(1, socketcan::g_if[0].byNet);
    EXPECT_EQ(2, socketcan::g_if[1].byNet);
    EXPECT_EQ(1, LogCount("CL2_CmdRegister():netid 0 already in use"));
}

TEST_F(SocketCanTest, LogFilterIsRenewedWhenTheSettingsChange)
{
    const std::string line = "setbaudrate: executing";
    // Opening a net sets its bit rate, which writes the debug line counted here.
    auto reopen = [] {
        RTS_I16 r = 0;
        CL2_HANDLE h = CL2_DriverOpenH(0, 500, 0, 8, &r);
        ASSERT_EQ(0, r);
        CL2_DriverClose(h);
    };
    reopen();
    // Measured instead of assumed, as one opening may log the line several times. With 3 lines per
    // opening, the expected counts are 3, 6 and 6.
    const int perOpen = LogCount(line);
    ASSERT_GT(perOpen, 0);
    /* Errors only: the record taken at start still admits debug lines until it is renewed. */
    SettgSetIntValue("CmpLog", "CmpSocketCanDrv.Filter", LOG_ERROR, 10);
    // With 0 as first parameter the hook leaves the record alone, so the second opening still
    // logs. The call with 1 below renews it, and the third opening adds nothing.
    CmpSocketCanDrv__HookFunction(CH_SETTINGS_CHANGED, 0, 0);
    reopen();
    EXPECT_EQ(2 * perOpen, LogCount(line));
    CmpSocketCanDrv__HookFunction(CH_SETTINGS_CHANGED, 1, 0);
    reopen();
    EXPECT_EQ(2 * perOpen, LogCount(line));
}

TEST_F(SocketCanTest, FramesBothWaysByteExactAndLengthCapped)
{
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 500, 0, 8, &r);
    ASSERT_EQ(0, r);
    /* Received frames only (the transmit flag checked and 0), so that no echo comes back. */
    CL2_HRECEIVER rx = CL2_CreateMaskReceiver(h, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, nullptr);
    // Left the message as the layer gets it, right the frame on the wire. The extended and remote
    // properties become flag bits in the identifier, and a length of 12 is capped to 8.
    struct Case {
        RTS_UI32 id;
        RTS_UI8 rtr, ext, len;
        RTS_UI32 wire;
        RTS_UI8 wireLen;
    } cases[] = {{0x123, 0, 0, 3, 0x123, 3},
                 {0x1ABCDEF, 0, 1, 8, 0x1ABCDEF | CANFRAME_EFF_FLAG, 8},
                 {0x7F, 1, 0, 0, 0x7F | CANFRAME_RTR_FLAG, 0},
                 {0x10, 0, 0, 12, 0x10, 8}};
    for (const Case &c : cases) {
        CL2Message *m = CL2_CreateMessage(h, c.id, c.len, c.rtr, c.ext, &r);
        ASSERT_NE(nullptr, m);
        // All eight bytes are filled whatever the length. The check below can then show that those
        // past the length go out as 0: length 3 gives A0 A1 A2 and five zeros.
        for (int k = 0; k < 8; k++)
            m->abyData[k] = static_cast<RTS_UI8>(0xA0 + k);
        ASSERT_EQ(0, CL2_Write(h, m, 0, 0));
        const CanWireFrame f = ReadBus("can0");
        EXPECT_EQ(c.wire, f.ulId);
        EXPECT_EQ(c.wireLen, f.byLength);
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(k < c.wireLen ? 0xA0 + k : 0, f.abyData[k]);
    }
    /* Incoming: 29-bit remote frame, and a length above 8 copies at most 8 bytes. */
    WriteBus("can0", 0x1234567 | CANFRAME_EFF_FLAG | CANFRAME_RTR_FLAG, 2, {1, 2});
    WriteBus("can0", 0x321, 15, {1, 2, 3, 4, 5, 6, 7, 8});
    // Frames come in through the receive task, so their number is awaited before reading.
    ASSERT_TRUE(WaitFor([&] { return CL2_GetMsgCount(rx, nullptr) == 2; }));
    RTS_UI64 n = 0;
    CL2Message *a = CL2_Read(rx, &n, nullptr);
    EXPECT_EQ(0x1234567u | CL2_ID_29BIT | CL2_ID_RTR, a->ulId);
    EXPECT_EQ(2, a->byLength);
    EXPECT_EQ(0, a->byNetId);
    CL2Message *b = CL2_Read(rx, &n, nullptr);
    EXPECT_EQ(0x321u, b->ulId);
    EXPECT_EQ(8, b->byLength);
    EXPECT_EQ(8, b->abyData[7]);
    CL2_FreeMessage(a);
    CL2_FreeMessage(b);
    // 2 is the error-active state.
    EXPECT_EQ(2, CL2_GetBusState(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(SocketCanTest, ErrorFramesBecomeLogLinesAndStatus)
{
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    // Class 0x40 is bus off. It is sent twice, but the log line is expected once, as a repeated
    // report changes nothing.
    WriteBus("can0", CANFRAME_ERR_FLAG | 0x40, 8);
    WriteBus("can0", CANFRAME_ERR_FLAG | 0x40, 8);
    // Class 0x10 reports the transceiver, with its status in data byte 4. In 0x45 the low half, 5,
    // means CANH shorted to battery and the high half, 4, means no wire on CANL.
    WriteBus("can0", CANFRAME_ERR_FLAG | 0x10, 8, {0, 0, 0, 0, 0x45});
    // Frames are handled in order, so once this last one is logged, both earlier ones are done
    // too.
    ASSERT_TRUE(WaitFor([&] { return LogCount("transceiver status error 0x45 on can0") == 1; }));
    EXPECT_EQ(1, LogCount("ERROR: onError: bus off on can0"));
    EXPECT_EQ(5, CL2_GetBusState(h, nullptr));
    EXPECT_EQ(1, CL2_GetBusAlarm(h, nullptr));
    EXPECT_EQ(1, LogCount("ERROR: onError: [CANH_SHORT_TO_BAT]"));
    EXPECT_EQ(1, LogCount("ERROR: onError: [CANL_NO_WIRE]"));
    // Two entries in all: each half of the status gives one text and no further line.
    EXPECT_EQ(2, LogCount("ERROR: onError: [CAN"));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

/* The bus state goes back to error-active when the controller says so, not only with the next frame. */
TEST_F(SocketCanTest, BusTurnsErrorActiveWhenTheControllerReportsIt)
{
    // Each row starts from bus off with an alarm pending. Rows with an active or restart report
    // clear the alarm, and what else the same frame reports is applied afterwards. Passive neither
    // raises nor clears it: 0x50 ends at state 4 without alarm, 0x10 alone at state 4 with the old
    // one.
    struct Case {
        RTS_UI32 cls;
        RTS_UI8 controller; /* data byte 1 */
        RTS_I16 state;
        RTS_UI8 alarm; /* 1: a bus alarm is pending */
    } cases[] = {
        {0x04, 0x40, 2, 0},        /* controller: back to error-active */
        {0x100, 0, 2, 0},          /* controller restarted */
        {0x04, 0x40 | 0x10, 4, 0}, /* active, then passive in the same report */
        {0x100 | 0x40, 0, 5, 1},   /* restarted into bus off again */
        {0x04, 0x10, 4, 1},        /* passive stays passive */
    };
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(k);
        // An ordinary frame resets state and alarm, so that a row does not depend on the one
        // before.
        WriteBus("can0", 0x7FF, 0);                    /* error-active, no alarm */
        WriteBus("can0", CANFRAME_ERR_FLAG | 0x40, 8); /* bus off, alarm */
        WriteBus("can0", CANFRAME_ERR_FLAG | c.cls, 8, {0, c.controller});
        WriteBus("can0", CANFRAME_ERR_FLAG | 0x10, 8, {0, 0, 0, 0, static_cast<RTS_UI8>(0x40 + k)}); /* a marker */
        // The log shows hexadecimal, while this text is built from the decimal number 40 + k. Both
        // read the same, 0x40 to 0x44, as long as k stays below 10. A further digit would need
        // another marker.
        ASSERT_TRUE(WaitFor([&] { return LogCount("transceiver status error 0x" + std::to_string(40 + k)) == 1; }));
        EXPECT_EQ(c.state, CL2_GetBusState(h, nullptr));
        EXPECT_EQ(c.alarm, CL2_GetBusAlarm(h, nullptr));
        k++;
    }
    EXPECT_EQ(0, CL2_DriverClose(h));
}

/* Frames the kernel dropped for a full receive buffer are counted as lost, each once. */
TEST_F(SocketCanTest, FramesDroppedByTheKernelCountAsLost)
{
    {
        std::lock_guard<std::mutex> g(bus_->lock);
        bus_->options.clear(); /* those of the probes at start */
    }
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    {
        std::lock_guard<std::mutex> g(bus_->lock);
        // The option that makes the kernel report drops is set exactly once for the opened socket.
        EXPECT_EQ(1, std::count(bus_->options.begin(), bus_->options.end(), std::make_pair(SOL_SOCKET, SO_RXQ_OVFL)));
    }
    // The kernel's number is a running total, so the lost counter has to follow it: 3, 3, 7 ends
    // at 7 and not at the sum 13.
    struct Step {
        unsigned drops; /* the kernel's count with the next frame */
        RTS_UI64 lost;
    } steps[] = {{0, 0}, {3, 3}, {3, 3}, {7, 7}};
    RTS_UI32 id = 0x100;
    for (const Step &s : steps) {
        // Set before the frame is written, so that the read that fetches this frame already
        // reports it.
        bus_->drops = s.drops;
        WriteBus("can0", id, 0);
        // Identifiers start at 0x100, so this is the number of frames sent so far: 1 for 0x100, 4
        // for 0x103.
        const RTS_UI64 frames = id - 0xFF;
        ASSERT_TRUE(WaitFor([&] { return CL2_GetReceiveCounter(h, nullptr) == frames; }));
        EXPECT_EQ(s.lost, CL2_GetLostCounter(h, nullptr)) << s.drops;
        id++;
    }
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(SocketCanTest, BusyWriteIsOfferedAgainFromTheNextCommunicationCycle)
{
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    // One write fails and the following one succeeds.
    bus_->enobufs = 1;
    CL2Message *m = CL2_CreateMessage(h, 0x55, 1, 0, 0, &r);
    // A busy socket is no error for the caller: the write returns 0 and the message stays in the
    // transmit queue.
    EXPECT_EQ(0, CL2_Write(h, m, 0, 0));
    EXPECT_EQ(1u, CL2_GetTransmitQueueLength(h, nullptr));
    EXPECT_EQ(1, LogCount("ERROR: CMD_Send: write can0: No buffer space available"));
    // Runs one communication cycle in this thread, so the results can be checked at once without
    // waiting.
    CmpSocketCanDrv__HookFunction(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(0u, CL2_GetTransmitQueueLength(h, nullptr));
    EXPECT_EQ(0x55u, ReadBus("can0").ulId);
    EXPECT_EQ(1u, CL2_GetTransmitCounter(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

// With AsyncSend a task of the driver does the writing, so results have to be awaited.
class AsyncSocketCanTest : public SocketCanTest {
    std::string DriverSettings() const override { return "AsyncSend=1\n"; }
};

TEST_F(AsyncSocketCanTest, SendThreadDropsAfter31Writes)
{
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    CL2Message *ok = CL2_CreateMessage(h, 0x11, 0, 0, 0, &r);
    ASSERT_EQ(0, CL2_Write(h, ok, 0, 0));
    EXPECT_EQ(0x11u, ReadBus("can0").ulId);
    // The first message must be completely accounted for before the write counter is set back to
    // 0.
    ASSERT_TRUE(WaitFor([&] { return CL2_GetTransmitCounter(h, nullptr) == 1; }));
    bus_->writes = 0;
    // Far more failures than the task makes attempts, so no attempt for this message succeeds.
    bus_->enobufs = 1000;
    ASSERT_EQ(0, CL2_Write(h, CL2_CreateMessage(h, 0x12, 0, 0, 0, &r), 0, 0));
    ASSERT_TRUE(WaitFor([&] { return LogCount("ERROR: TxThread: dropped message: No buffer space available") == 1; }));
    // The number includes the first attempt.
    EXPECT_EQ(31, bus_->writes.load());
    EXPECT_EQ(1u, CL2_GetTransmitErrorCounter(h, nullptr));
    // The dropped message goes back to its pool, which then counts 4 again. This is awaited
    // because it may happen after the log line.
    ASSERT_TRUE(WaitFor([&] { return CL2_GetTransmitPoolSize(h, nullptr) == 4; }));
    bus_->enobufs = 0;
    EXPECT_EQ(0, CL2_DriverClose(h));
}

/* The tasks of the system with this name. */
std::vector<RTS_HANDLE> TasksNamed(const char *pszName)
{
    std::vector<RTS_HANDLE> found;
    RTS_RESULT r = ERR_OK;
    // The walk ends at the first result other than ERR_OK or at an invalid handle, whichever comes
    // first.
    for (RTS_HANDLE h = SysTaskGetFirst(&r); r == ERR_OK && RtsHandleValid(h); h = SysTaskGetNext(h, &r)) {
        const char *pszTask = SysTaskGetName(h, nullptr);
        if (pszTask != nullptr && strcmp(pszTask, pszName) == 0)
            found.push_back(h);
    }
    return found;
}

TEST_F(AsyncSocketCanTest, ReceiveAndSendTasksLiveWhileNetsRunAndGiveTheirRecordsBack)
{
    // Taken before the first net is opened; the number of live blocks must be the same once both
    // are closed.
    RTS_I32 blocksBefore = 0, leaked = 0;
    MemPoolGetLiveCounts(&blocksBefore, &leaked);
    EXPECT_TRUE(TasksNamed("SocketRXThread").empty());
    EXPECT_TRUE(TasksNamed("SocketTXThread").empty());
    RTS_I16 r = 0;
    CL2_HANDLE h0 = CL2_DriverOpenH(0, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    CL2_HANDLE h1 = CL2_DriverOpenH(1, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    /* One receive task for all nets, one send task per net, all at priority 31. */
    const std::vector<RTS_HANDLE> rx = TasksNamed("SocketRXThread");
    const std::vector<RTS_HANDLE> tx = TasksNamed("SocketTXThread");
    ASSERT_EQ(1u, rx.size());
    ASSERT_EQ(2u, tx.size());
    for (RTS_HANDLE t : {rx[0], tx[0], tx[1]}) {
        RTS_UI32 ulPrio = 0;
        EXPECT_EQ(ERR_OK, SysTaskGetPriority(t, &ulPrio));
        EXPECT_EQ(31u, ulPrio);
    }
    /* The send task of net 1 writes to can1. */
    ASSERT_EQ(0, CL2_Write(h1, CL2_CreateMessage(h1, 0x21, 0, 0, 0, &r), 0, 0));
    EXPECT_EQ(0x21u, ReadBus("can1").ulId);
    ASSERT_TRUE(WaitFor([&] { return CL2_GetTransmitCounter(h1, nullptr) == 1; }));
    EXPECT_EQ(0, CL2_DriverClose(h0));
    // Net 1 still needs the shared receive task and its own send task; just the send task of net 0
    // has ended.
    EXPECT_EQ(1u, TasksNamed("SocketRXThread").size());
    EXPECT_EQ(1u, TasksNamed("SocketTXThread").size());
    EXPECT_EQ(0, CL2_DriverClose(h1));
    // Checked without waiting, so closing the last net must not return before its tasks have
    // ended.
    EXPECT_TRUE(TasksNamed("SocketRXThread").empty());
    EXPECT_TRUE(TasksNamed("SocketTXThread").empty());
    RTS_I32 blocksAfter = 0;
    MemPoolGetLiveCounts(&blocksAfter, &leaked);
    EXPECT_EQ(blocksBefore, blocksAfter) << "blocks of the tasks or the nets not given back";
    EXPECT_EQ(1, LogCount("RxThread: Can RxThread says bye ..."));
}

TEST_F(SocketCanTest, WithoutTheScriptIpRunsThreeCommandsAndExitStatusIsLogged)
{
    // Makes all three ip commands fail. The later ones still run, and their order matters: the
    // interface is down while its bit rate is set. 500 kbit/s is passed as 500000.
    dir_->Write("ip.exit", "3\n");
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 500, 0, 4, &r);
    ASSERT_EQ(0, r); /* the start goes on */
    EXPECT_EQ("link set can0 down\nlink set can0 type can bitrate 500000\nlink set can0 up\n", ReadFile(dir_->Path("ip.log")));
    EXPECT_EQ(3, LogCount("exited with status 3"));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

// Here the bit rate is set by a configured script and a bus alarm is reset by a configured
// command. The programs append their arguments to separate logs, so the tests can tell which ones
// ran and how often.
class ScriptSocketCanTest : public SocketCanTest {
protected:
    void Prepare() override
    {
        // Also logs its own name, to show that the script is started by its full path from
        // ScriptPath.
        WriteProgram("setbaud.sh", 0755, "echo \"$0 $@\" >> " + dir_->Path("script.log"));
        WriteProgram("loose.sh", 0777, "echo \"$@\" >> " + dir_->Path("loose.log"));
        WriteProgram("reset.sh", 0755, "echo \"$@\" >> " + dir_->Path("reset.log"));
    }
    std::string DriverSettings() const override { return "ScriptName=setbaud.sh\nResetCommand=" + ResetCommand() + "\n"; }
    // Carries an argument of its own; the driver puts the interface name behind it, giving "--now
    // can0".
    virtual std::string ResetCommand() const { return dir_->Path("reset.sh") + " --now"; }
};

TEST_F(ScriptSocketCanTest, ScriptRunsWithNameAndRateResetRunsOncePerSecond)
{
    // From here on time moves just by the steps below, so the one-second limit does not depend on
    // how long the programs take.
    rtstest::StartFakeClock();
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 500, 0, 4, &r);
    ASSERT_EQ(0, r);
    // The script gets the rate in kbit/s, unlike the ip command, which gets bit/s. With a script
    // in use no ip command runs.
    EXPECT_EQ(dir_->Path("setbaud.sh") + " can0 500\n", ReadFile(dir_->Path("script.log")));
    EXPECT_EQ("", ReadFile(dir_->Path("ip.log")));
    EXPECT_EQ(0, CL2_ResetBusAlarm(h));
    rtstest::AdvanceFakeMs(500);
    // 500 ms after the first run the command is held back, yet the call still returns 0. At 1100
    // ms it runs again.
    EXPECT_EQ(0, CL2_ResetBusAlarm(h));
    EXPECT_EQ("--now can0\n", ReadFile(dir_->Path("reset.log")));
    rtstest::AdvanceFakeMs(600);
    EXPECT_EQ(0, CL2_ResetBusAlarm(h));
    EXPECT_EQ("--now can0\n--now can0\n", ReadFile(dir_->Path("reset.log")));
    EXPECT_EQ(2, CL2_GetBusState(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
    rtstest::StopFakeClock();
}

class FailingResetTest : public ScriptSocketCanTest {
    void Prepare() override
    {
        ScriptSocketCanTest::Prepare();
        WriteProgram("fail.sh", 0755, "echo \"$@\" >> " + dir_->Path("fail.log") + "\nexit 1");
    }
    // The base class builds its settings text from this, so replacing the command here is enough.
    std::string ResetCommand() const override { return dir_->Path("fail.sh"); }
};

TEST_F(FailingResetTest, FailedRestartKeepsTheBusStateAndIsTriedAgainAfterASecond)
{
    rtstest::StartFakeClock();
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    // Puts the net into bus off directly. A successful reset would set it to 2, so a remaining 5
    // shows that the failure was noticed.
    socketcan::g_if[0].pStatus->byBusState = 5;
    EXPECT_EQ(0, CL2_ResetBusAlarm(h));
    EXPECT_EQ(5, CL2_GetBusState(h, nullptr));
    EXPECT_EQ(1, LogCount("returned error"));
    // No time has passed since the failed run, so this call starts nothing. Failed runs count for
    // the limit too, and exactly 1000 ms is enough for the next.
    EXPECT_EQ(0, CL2_ResetBusAlarm(h));
    rtstest::AdvanceFakeMs(1000);
    EXPECT_EQ(0, CL2_ResetBusAlarm(h));
    EXPECT_EQ("can0\ncan0\n", ReadFile(dir_->Path("fail.log")));
    EXPECT_EQ(0, CL2_DriverClose(h));
    rtstest::StopFakeClock();
}

class LooseScriptTest : public ScriptSocketCanTest {
    // Names the script with mode 0777 and leaves out the reset command.
    std::string DriverSettings() const override { return "ScriptName=loose.sh\n"; }
};

TEST_F(LooseScriptTest, ScriptOthersMayWriteIsNotRun)
{
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(1, 125, 0, 4, &r);
    ASSERT_EQ(0, r);
    EXPECT_EQ("", ReadFile(dir_->Path("loose.log")));
    EXPECT_EQ(1, LogCount("may be written by group or others"));
    // A refused script does not stop the opening; the bit rate is set with the ip commands
    // instead.
    EXPECT_EQ("link set can1 down\nlink set can1 type can bitrate 125000\nlink set can1 up\n", ReadFile(dir_->Path("ip.log")));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

class BadNameTest : public SocketCanTest {
    // The name holds characters with a meaning to the shell and must be refused as text, before a
    // socket is made or a name looked up.
    std::string DriverSettings() const override { return "InterfaceName=c$(touch x)\n"; }
};

TEST_F(BadNameTest, UnsafeInterfaceNameIsRefusedBeforeAnythingIsProbed)
{
    EXPECT_EQ(0, bus_->sockets.load());
    EXPECT_TRUE(bus_->asked.empty());
    EXPECT_EQ(1, LogCount("InterfaceName \"c$(touch x)\" refused"));
    // CL2_MAX_NETS lies outside the valid net numbers and marks an interface without a net.
    EXPECT_EQ(CL2_MAX_NETS, socketcan::g_if[0].byNet);
    /* Too long with the index: "abcdefghijklmn11" has 16 characters. */
    ASSERT_EQ(ERR_OK, SettgSetStringValue("CmpSocketCanDrv", "InterfaceName", "abcdefghijklmn", 15));
    EXPECT_EQ(0, Socket_CanMiniDriver_Setup());
    EXPECT_EQ(1, LogCount("InterfaceName \"abcdefghijklmn\" refused"));
    EXPECT_EQ(0, bus_->sockets.load());
}

TEST_F(SocketCanTest, SyncRefusedWithTheDriversInfoRecord)
{
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    // The layer accepts the call, but the driver does not offer the service, so the result is
    // CL2_ERR_NET.
    EXPECT_EQ(CL2_ERR_NET, CL2_EnableSyncService(h, 0x80, 0, 0, 1000, 0, 0));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

} // namespace

/* An IEC task manager offering the two optional functions: records the watchdogs disabled. */
namespace iectasks {
int g_disabled = 0;
// Just its address matters: it serves as the handle of the current task.
int g_current = 0;
RTS_HANDLE GetCurrent(RTS_RESULT *pResult)
{
    *pResult = ERR_OK;
    return &g_current;
}
RTS_RESULT DisableWatchdog(RTS_HANDLE h)
{
    // Counts only for the handle given out by GetCurrent, so the number proves that the caller's
    // own task was meant.
    g_disabled += h == &g_current ? 1 : 0;
    return ERR_OK;
}
COMPONENT_INIT_RECORD s_cm;
// The driver finds the functions by these names, so they must match exactly.
const EXPORT_TABLE_ROW s_rows[] = {{(void *)GetCurrent, "IecTaskGetCurrent", 0, 0},
                                   {(void *)DisableWatchdog, "IecTaskDisableWatchdog", 0, 0},
                                   EXPORT_TABLE_END};
RTS_RESULT Export() { return CmpRegisterExports(s_cm, s_rows, 0, 0x7F03); }
RTS_RESULT Import() { return ERR_OK; }
RTS_UI32 Version() { return RTS_COMPONENT_VERSION; }
RTS_RESULT Hook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
// The component id here must be the one used for the exports.
RTS_RESULT Entry(COMPONENT_INIT_RECORD *p) { return CmpFillInitRecord(p, {0x7F03, Export, Import, Version, Hook}, &s_cm); }
} // namespace iectasks

struct WatchdogCase {
    const char *settings;
    int disabled;
};

class WatchdogSocketCanTest : public SocketCanTest, public ::testing::WithParamInterface<WatchdogCase> {
protected:
    std::vector<STATIC_COMPONENT_ROW> TopComponents() const override
    {
        std::vector<STATIC_COMPONENT_ROW> t = SocketCanTest::TopComponents();
        // Placed at the front of the list, ahead of the driver that looks for its functions.
        t.insert(t.begin(), {"IecTasks", iectasks::Entry, 0});
        return t;
    }
    std::string DriverSettings() const override { return GetParam().settings; }
};

TEST_P(WatchdogSocketCanTest, BitRateCommandsDisableTheCallersWatchdogWhenAsked)
{
    // The counter outlives a test, so the second parameter would otherwise start from the first
    // one's result.
    iectasks::g_disabled = 0;
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(0, 250, 0, 4, &r);
    ASSERT_EQ(0, r);
    // Without a script one opening runs three ip commands, yet the watchdog is disabled once and
    // not per command.
    EXPECT_EQ(GetParam().disabled, iectasks::g_disabled);
    CL2_DriverClose(h);
}

INSTANTIATE_TEST_SUITE_P(Settings, WatchdogSocketCanTest,
                         ::testing::Values(WatchdogCase{"", 0}, WatchdogCase{"ScriptDisableWatchdog=1\n", 1}));

namespace {

/* The production read takes the drop count the kernel attaches to a read (SO_RXQ_OVFL). CAN sockets
   are not available here, so a loopback datagram socket with a tiny receive buffer stands in: the
   kernel counts and reports its drops the same way. */
TEST(SocketCanReadTest, ProductionReadReportsTheKernelsDropCount)
{
    // Null selects the production calls, which Calls then returns.
    SocketCanSetCalls(nullptr);
    const SocketCanCalls &c = socketcan::Calls();
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    // The socket was bound to port 0, so the kernel chose one; it is read back as the destination
    // for sendto.
    ASSERT_EQ(0, getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len));
    const int small = 1;
    // The kernel raises 1 to its own minimum, which still holds far fewer than 200 datagrams.
    ASSERT_EQ(0, setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    // An arbitrary number that must survive a read without a drop report.
    unsigned drops = 12345;
    RTS_UI8 frame[16] = {0x23, 0x01};
    /* Nothing dropped yet: the count is left as it was. */
    ASSERT_EQ(16, sendto(tx, frame, sizeof(frame), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    const int on = 1;
    ASSERT_EQ(0, setsockopt(rx, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)));
    // One byte larger than a frame, so that a longer datagram would not pass as 16 bytes.
    RTS_UI8 got[17] = {};
    EXPECT_EQ(16, c.pfRead(rx, got, sizeof(got), &drops));
    EXPECT_EQ(12345u, drops);
    /* A burst the buffer cannot hold; the frame queued after it carries the count of those dropped. */
    for (int k = 0; k < 200; k++)
        sendto(tx, frame, sizeof(frame), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    // Needed for the loop below: once the queue is empty, a blocking read would wait forever
    // instead of ending it.
    ASSERT_EQ(0, fcntl(rx, F_SETFL, O_NONBLOCK));
    while (c.pfRead(rx, got, sizeof(got), &drops) == 16) {
    }
    // Marks this frame as different from those of the burst.
    frame[0] = 0x24;
    ASSERT_EQ(16, sendto(tx, frame, sizeof(frame), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    // Cleared so that a number above 0 can only come from the read that follows.
    drops = 0;
    EXPECT_EQ(16, c.pfRead(rx, got, sizeof(got), &drops));
    EXPECT_EQ(0x24, got[0]);
    EXPECT_GT(drops, 0u);
    // Some datagrams of the burst did fit into the buffer, so fewer than all 200 were dropped.
    EXPECT_LT(drops, 200u);
    close(rx);
    close(tx);
}

} // namespace
