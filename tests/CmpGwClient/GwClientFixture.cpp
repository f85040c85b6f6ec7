// The running system of the gateway client tests: namespace, component table, pump thread, the
// fake comm driver, the node callbacks and the gateway peer process.
#include "../support/KeepScheduling.h"
#include "../support/ProcessCheck.h"
#include "GwClientFixture.h"
#include "CM.h"
#include "CmpGateway.h"
#include "CmpGwCommDrvTcp.h"
#include "CmpGwClientCommDrvShm.h"
#include "CmpGwCommDrvShm.h"
#include "CmpLog.h"
#include "ComponentFrame.h"
#include "CryptoApi.h"
#include "SysEvent.h"
#include "SysSocket.h"
#include "SysTask.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

extern "C" {
// Assembles and runs the component system for the gateway client cases: Start writes a
// configuration, builds the component table and initialises it, after which Cycle or the pump
// thread drives the communication hook until Stop ends the pump and then the system. The fake
// driver is a pair of byte queues under one lock, where Take decodes what the client sent and
// Reply adds what FakeReceive hands to the target connection. The node callbacks copy what they
// are given into one list shared by all cases and cleared in SetUp. RealGateway and Peer put a
// child process in place of the fake and end it in their destructors.
RTS_RESULT CmpEventMgr__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysEvent__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysSocket__Entry(COMPONENT_INIT_RECORD *);
}

namespace gwctest {

// Tried once per process, with the outcome kept for later calls. The new namespace applies to the
// calling thread and is inherited by threads it starts afterwards, so this must come before the
// system creates its tasks.
bool EnterOwnNetwork()
{
    static int state = 0; /* 0 not tried, 1 inside, 2 refused */
    // The loopback device of a new network namespace is down, so it has to be brought up before
    // anything can connect locally.
    if (state == 0)
        state = (unshare(CLONE_NEWNET) == 0 && system("ip link set lo up >/dev/null 2>&1") == 0) ? 1 : 2;
    return state == 1;
}

// Makes a writable copy with a terminator. In a call such as W(s).data() the buffer lives until
// the end of the full expression, so the pointer must not be kept.
std::vector<RTS_WCHAR> W(const std::u16string &s)
{
    std::vector<RTS_WCHAR> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

/* ---- the random source of the test (the signaling token) ---- */
namespace {

RTS_RESULT TestRandom(RTS_UI32 n, RtsByteString *p)
{
    static std::mt19937 gen(std::random_device{}());
    // Checked before the first byte is written: a missing buffer, or one with less room than n,
    // gets ERR_PARAMETER and stays untouched.
    if (p == nullptr || p->pByData == nullptr || p->ui32MaxLen < n)
        return ERR_PARAMETER;
    for (RTS_UI32 i = 0; i < n; i++)
        p->pByData[i] = static_cast<RTS_UI8>(gen());
    p->ui32Len = n;
    return ERR_OK;
}

constexpr CMPID kRandomCmpId = 0x7F47;
// Exported under the name CryptoGenerateRandomNumber, so that a component importing that name is
// bound to the function above.
const EXPORT_TABLE_ROW s_randomExports[] = {{(void *)TestRandom, "CryptoGenerateRandomNumber", 0, 0}, EXPORT_TABLE_END};
constexpr ComponentFrame kRandomFrame{.cmpId = kRandomCmpId, .pExports = s_randomExports};
constexpr auto RandomEntry = &ComponentFrameFunctions<kRandomFrame>::Entry;

/* ---- the fake driver ---- */
FakeDriver *s_fake = nullptr;
// Guards the two byte queues, which a case and the pump thread may use at the same time.
std::mutex s_fakeMutex;
// Completes at once or fails at once. Handles count up from 0x77, so the second connection is
// 0x78, and the newest connection becomes the target of the replies.
RTS_RESULT FakeBegin(GW_PARAMETER_LIST *, RTS_HANDLE *ph, GW_ASYNC_RESULT *)
{
    if (s_fake->beginResult == ERR_OK) {
        *ph = reinterpret_cast<RTS_HANDLE>(0x77 + s_fake->conns.size());
        s_fake->conns.push_back(*ph);
        s_fake->target = *ph;
    }
    return s_fake->beginResult;
}
// A begin is never left pending, so there is no connect for this function to finish.
RTS_RESULT FakeEnd(GW_ASYNC_RESULT *, RTS_HANDLE *)
{
    return ERR_FAILED;
}
RTS_RESULT FakeSend(RTS_HANDLE, const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *pSent)
{
    std::lock_guard<std::mutex> g(s_fakeMutex);
    // Takes at most sendLimit bytes and still reports success, so a shorter count tells the client
    // to go on later. With a limit of 5, a request of 28 bytes needs six calls.
    const RTS_UI32 k = n < s_fake->sendLimit ? n : s_fake->sendLimit;
    s_fake->out.insert(s_fake->out.end(), p, p + k);
    *pSent = k;
    return ERR_OK;
}
RTS_RESULT FakeReceive(RTS_HANDLE h, GW_COMM_BUFFER *b, RTS_UI32 room)
{
    std::lock_guard<std::mutex> g(s_fakeMutex);
    b->ulCount = 0;
    // For any other connection the line is just silent. The queued bytes stay where they are until
    // their target reads.
    if (h != s_fake->target)
        return ERR_OK;
    if (s_fake->receiveResult != ERR_OK)
        return s_fake->receiveResult;
    // Reads across reply boundaries like a byte stream: one call may return several replies or
    // part of one, and what does not fit stays queued.
    while (b->ulCount < room && !s_fake->in.empty()) {
        b->pData[b->ulCount++] = s_fake->in.front();
        s_fake->in.pop_front();
    }
    return ERR_OK;
}
// Only counts. The handle stays in conns, so the indexes that cases use remain valid after a
// close.
RTS_RESULT FakeClose(RTS_HANDLE)
{
    s_fake->closes++;
    return ERR_OK;
}

} // namespace

// Cuts the sent bytes into requests and removes them, so each request is returned once.
std::vector<WireRequest> FakeDriver::Take()
{
    std::lock_guard<std::mutex> g(s_fakeMutex);
    std::vector<WireRequest> v;
    size_t off = 0;
    while (out.size() - off >= GW_HEADER_SIZE) {
        const GW_REQUEST_HEADER h = GwDecodeRequestHeader(out.data() + off);
        // A request whose body is still incomplete ends the loop and keeps its bytes for a later
        // call, as happens while a send limit splits it.
        if (out.size() - off - GW_HEADER_SIZE < h.ulDataSize)
            break;
        WireRequest r;
        r.group = h.usCmdGroup;
        r.sub = h.usSubCmd;
        r.id = h.ulRequestId;
        r.data.assign(out.begin() + static_cast<long>(off + GW_HEADER_SIZE), out.begin() + static_cast<long>(off + GW_HEADER_SIZE + h.ulDataSize));
        v.push_back(r);
        off += GW_HEADER_SIZE + h.ulDataSize;
    }
    out.erase(out.begin(), out.begin() + static_cast<long>(off));
    return v;
}

// Queues a header alone, so that a case can announce a size and then deliver fewer bytes, deliver
// them later, or none.
void FakeDriver::ReplyHeader(RTS_UI32 id, RTS_UI16 type, RTS_UI16 result, RTS_UI32 size)
{
    RTS_UI8 h[GW_HEADER_SIZE];
    GwEncodeReplyHeader(GwMakeReplyHeader(id, type, result, size), h);
    std::lock_guard<std::mutex> g(s_fakeMutex);
    in.insert(in.end(), h, h + GW_HEADER_SIZE);
}

void FakeDriver::Reply(RTS_UI32 id, RTS_UI16 type, RTS_UI16 result, const Bytes &data)
{
    ReplyHeader(id, type, result, static_cast<RTS_UI32>(data.size()));
    // Locked only now because ReplyHeader takes the same lock itself and would block on it. With
    // the pump running, the client may therefore see the header before the body.
    std::lock_guard<std::mutex> g(s_fakeMutex);
    in.insert(in.end(), data.begin(), data.end());
}

/* ---- node callbacks ---- */
std::vector<NodeSeen> &GwClientTest::Nodes()
{
    // A static list, because the node callbacks are static functions without access to the fixture
    // object.
    static std::vector<NodeSeen> v;
    return v;
}

static std::u16string U(const RTS_WCHAR *p)
{
    std::u16string s;
    while (p != nullptr && *p != 0)
        s += static_cast<char16_t>(*p++);
    return s;
}

// Guards the list of nodes, since the callbacks may run on the pump thread.
static std::mutex s_nodesMutex;

void GwClientTest::Node1(void *, RTS_UI16 *a, RTS_UI16 na, RTS_UI16 *, RTS_UI16, RTS_UI32 first, RTS_UI32 id, RTS_WCHAR *n, RTS_WCHAR *d)
{
    // Everything is copied out of the caller's buffers before the lock is taken, so the entry
    // stays valid after the callback returns. The generation tells which of the three callback
    // forms was used.
    NodeSeen s;
    s.generation = 1;
    s.first = first;
    s.targetId = id;
    s.node = U(n);
    s.device = U(d);
    s.addr.assign(a, a + na);
    std::lock_guard<std::mutex> g(s_nodesMutex);
    Nodes().push_back(s);
}

void GwClientTest::Node2(void *, RTS_UI16 *a, RTS_UI16 na, RTS_UI16 *, RTS_UI16, RTS_UI32 first, RTS_UI32 type, RTS_UI32 id, RTS_UI32 ver,
                         RTS_WCHAR *n, RTS_WCHAR *d, RTS_WCHAR *v)
{
    NodeSeen s;
    s.generation = 2;
    s.first = first;
    s.targetType = type;
    s.targetId = id;
    s.targetVersion = ver;
    s.node = U(n);
    s.device = U(d);
    s.vendor = U(v);
    s.addr.assign(a, a + na);
    std::lock_guard<std::mutex> g(s_nodesMutex);
    Nodes().push_back(s);
}

void GwClientTest::Node3(void *, RTS_UI16 *a, RTS_UI16 na, RTS_UI16 *, RTS_UI16, GW_NODE_INFO *pInfo, RTS_WCHAR *n, RTS_WCHAR *d,
                         RTS_WCHAR *v, char *serial, RTS_UI8 *pAdd, RTS_UI32 nAdd)
{
    NodeSeen s;
    s.generation = 3;
    // This form delivers target type, id and version inside the info structure, so the separate
    // fields that the older two callbacks fill stay at their defaults.
    s.info = *pInfo;
    s.node = U(n);
    s.device = U(d);
    s.vendor = U(v);
    s.serial = serial;
    // The pointer may be null when there is no additional data, and the entry then keeps an empty
    // list.
    if (pAdd != nullptr)
        s.additional.assign(pAdd, pAdd + nAdd);
    s.addr.assign(a, a + na);
    std::lock_guard<std::mutex> g(s_nodesMutex);
    Nodes().push_back(s);
}

/* ---- the system ---- */
void GwClientTest::SetUp()
{
    // The skip returns from here at once, but TearDown still runs, so it has to cope with a system
    // that was never started.
    if (!EnterOwnNetwork())
        GTEST_SKIP() << "no network namespace of its own (unshare refused)";
    Nodes().clear();
}

void GwClientTest::TearDown()
{
    // The order matters: the pump calls into the components, so it ends before them, and the fake
    // clock is stopped only after the system that runs on it.
    StopPump();
    Stop();
    rtstest::StopFakeClock();
    s_fake = nullptr;
    ReleasePeers();
    if (start_.Taken())
        start_.ExpectOsBack();
}

void GwClientTest::Start(const std::string &cfg, bool bWithGateway, bool bWithShm)
{
    dir_ = std::make_unique<TempDir>("gwctest");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the component manager reads it.
    std::ofstream(dir_->Path("Gateway.cfg")) << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=5000\nLogger.0.Filter=0xFFFFFFFF\nCmpGwClient.Filter=0xFFFFFFFF\n" << cfg << "\n";
    /* the core, then the gateway server and the shared-memory drivers as asked, then the client */
    static std::vector<STATIC_COMPONENT_ROW> table;
    // Rebuilt for each start, but kept in static storage so that the rows stay in place while the
    // system runs.
    table = {
        {"CmpMemPool", CmpMemPool__Entry, 0},   {"CmpLog", CmpLog__Entry, 0},         {"CmpSettings", CmpSettings__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0}, {"SysFile", SysFile__Entry, 1},       {"SysMem", SysMem__Entry, 1},
        {"SysOut", SysOut__Entry, 1},           {"SysTime", SysTime__Entry, 1},       {"SysSem", SysSem__Entry, 1},
        {"SysTask", SysTask__Entry, 1},         {"SysEvent", SysEvent__Entry, 1},     {"SysSocket", SysSocket__Entry, 1},
        {"CmpTestRandom", RandomEntry, 0},
    };
    if (bWithGateway)
        table.push_back({"CmpGateway", CmpGateway__Entry, 0});
    table.push_back({"CmpGwClient", CmpGwClient__Entry, 0});
    table.push_back({"CmpGwClientCommDrvTcp", CmpGwClientCommDrvTcp__Entry, 0});
    if (bWithShm)
        table.push_back({"CmpGwClientCommDrvShm", CmpGwClientCommDrvShm__Entry, 0});
    if (bWithGateway)
        table.push_back({"CmpGwCommDrvTcp", CmpGwCommDrvTcp__Entry, 0});
    if (bWithGateway && bWithShm)
        table.push_back({"CmpGwCommDrvShm", CmpGwCommDrvShm__Entry, 0});
    // The table is passed without a length, so this empty row has to end it.
    table.push_back({nullptr, nullptr, 0});
    start_.Take();
    // Set before the initialisation, so that Stop still calls CMExit when CMInit3 fails half way.
    started_ = true;
    ASSERT_EQ(ERR_OK, CMInit3(dir_->Path("Gateway.cfg").c_str(), table.data(), 0));
}

void GwClientTest::Stop()
{
    if (!started_)
        return;
    // A cycle during or after CMExit would call into components that are going away, so the pump
    // thread is joined first.
    StopPump();
    // Makes a second call do nothing, so a case may stop the system itself before TearDown does.
    started_ = false;
    CMExit();
    dir_.reset();
    // Deleted only after CMExit, because the driver functions use the fake while the client closes
    // its connections.
    delete s_fake;
    s_fake = nullptr;
    start_.ExpectManagerEmpty();
}

// Runs one communication cycle on the calling thread. Replies, keep-alives and time-outs are
// handled inside it, so a case sees their effect when it returns.
void GwClientTest::Cycle()
{
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
}

void GwClientTest::StartPump()
{
    if (pumping_)
        return;
    // Set before the thread starts, as its loop would otherwise find the flag false and end at
    // once.
    pumping_ = true;
    pump_ = std::thread([this] {
        while (pumping_) {
            Cycle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

void GwClientTest::StopPump()
{
    if (!pumping_)
        return;
    pumping_ = false;
    // No cycle is running any more once this returns.
    pump_.join();
}

// Tests the condition before the time, so one that already holds returns without a cycle. Without
// a pump it runs the cycles itself, since otherwise nothing would move the system on.
bool GwClientTest::WaitFor(const std::function<bool()> &pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (!pumping_)
            Cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int GwClientTest::CountLogged(const std::string &text) const
{
    int n = 0;
    // Counts the log texts that contain the wanted part. A text counts once, even if the part
    // occurs in it twice.
    for (const std::string &s : rtstest::LogTexts())
        n += s.find(text) != std::string::npos;
    return n;
}

RTS_HANDLE GwClientTest::TcpDriver()
{
    // Static because the callback has no user pointer and cannot capture. It is reset on each
    // call, so a handle from an earlier system is not returned.
    static RTS_HANDLE found;
    found = RTS_INVALID_HANDLE;
    GWClientEnumCommDrivers([](RTS_HANDLE h, RTS_GUID *g, RTS_WCHAR *, GW_COMM_DRIVER_PARAMETER_LIST *, RTS_I32, RTS_UI32) {
        if (memcmp(g, &GW_GUID_CLIENT_DRIVER_TCP, sizeof(RTS_GUID)) == 0)
            found = h;
    });
    return found;
}

RTS_RESULT GwClientTest::ConnectTcp(RTS_UI16 port, RTS_HANDLE *phGateway, RTS_UI32 ulTimeoutMs, const char *pszHost)
{
    std::string hostText = pszHost;
    char *host = hostText.data();
    GW_PARAMETER_VALUE v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}};
    // The connect below is synchronous and needs cycles from another thread until it returns. A
    // pump started only for that is stopped again, while one that was already running is left
    // alone.
    const bool bPumped = pumping_;
    StartPump();
    const RTS_RESULT r = GWClientBeginConnectToGateway2(TcpDriver(), 2, v, ulTimeoutMs, phGateway, nullptr);
    if (!bPumped)
        StopPump();
    return r;
}

// Registers the fake with the running client on first use, so Start must come first. Stop deletes
// it, and the next system registers a new one.
FakeDriver &GwClientTest::Fake()
{
    if (s_fake == nullptr) {
        s_fake = new FakeDriver;
        static GW_CLIENT_COMM_DRIVER ops = {FakeBegin, FakeEnd, FakeSend, FakeReceive, FakeClose};
        static RTS_WCHAR name[] = {'F', 'a', 'k', 'e', 0};
        GW_CLIENT_COMM_DRIVER_INFO info = {};
        info.hDriver = RTS_INVALID_HANDLE;
        info.pwszName = name;
        info.ulAttributes = 5;
        EXPECT_EQ(ERR_OK, GWClientRegisterCommDrv(&ops, &info, &s_fake->hDriver));
    }
    return *s_fake;
}

// Plays the whole handshake: the version reply, a cycle, the authentication reply, another cycle,
// then End. The target stays on the new connection afterwards.
RTS_HANDLE GwClientTest::ConnectFake(RTS_UI16 major, RTS_UI16 minor)
{
    FakeDriver &f = Fake();
    // Drops requests left over from earlier steps, as the checks below expect exactly one.
    f.Take();
    GW_ASYNC_RESULT a = {};
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(ERR_PENDING, GWClientBeginConnectToGateway(f.hDriver, 0, nullptr, &h, &a));
    auto req = f.Take();
    EXPECT_EQ(1u, req.size());
    // A function that returns a value cannot use ASSERT, so the case of no request is left here by
    // hand before the first element is used.
    if (req.empty())
        return RTS_INVALID_HANDLE;
    Bytes v(4);
    LePut16(v.data(), major);
    LePut16(v.data() + 2, minor);
    f.Reply(req[0].id, GW_REPLY_FINAL, 0, v);
    Cycle();
    auto auth = f.Take();
    EXPECT_EQ(1u, auth.size());
    if (auth.empty())
        return RTS_INVALID_HANDLE;
    f.Reply(auth[0].id, GW_REPLY_FINAL, 0);
    Cycle();
    EXPECT_EQ(ERR_OK, GWClientEndConnectToGateway(&a, &h));
    return h;
}

/* ---- the real gateway ---- */
static bool Sh(const std::string &cmd) { return system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

// Sets ok only once the gateway has printed its ready line; each other way out leaves a text in
// failure. The members record how far it got, so that the destructor removes just what was made.
RealGateway::RealGateway()
{
    /* the binary of this build: beside the test program or one folder up */
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (!std::filesystem::exists(dir / "pelmoracontrol"))
        dir = dir.parent_path();
    const std::string binary = (dir / "pelmoracontrol").string();
    if (!std::filesystem::exists(binary)) {
        failure = "the gateway binary is not built";
        return;
    }
    // The process id keeps test programs running side by side apart. With at most seven digits the
    // names have 11 characters, within the 15 that Linux allows for an interface.
    const std::string id = std::to_string(getpid());
    ns_ = "gwcb" + id;
    const std::string here = "gwca" + id, there = "gwcb" + id;
    if (!Sh("ip netns add " + ns_)) {
        failure = "ip netns add failed";
        // Cleared so that the destructor does not delete a namespace that this object did not
        // make.
        ns_.clear();
        return;
    }
    if (!Sh("ip link add " + here + " type veth peer name " + there + " netns " + ns_) ||
        !Sh("ip addr add 192.0.2.1/24 dev " + here + " && ip link set " + here + " up") ||
        !Sh("ip -n " + ns_ + " addr add 192.0.2.2/24 dev " + there + " && ip -n " + ns_ + " link set " + there +
            " up && ip -n " + ns_ + " link set lo up")) {
        failure = "veth set-up failed";
        return;
    }
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/gwcrealXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        failure = "no directory";
        return;
    }
    dir_ = tmpl;
    std::ofstream(dir_ + "/Gateway.cfg") << ";linux\n[SysMem]\nLinux.Memlock=0\n";
    const std::string out = dir_ + "/out.txt";
    pid_ = fork();
    if (pid_ == 0) {
        if (chdir(dir_.c_str()) != 0)
            _exit(126);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        support::KeepSchedulingAfterExec();
        // "ip netns exec" replaces itself with the program, so pid_ is the gateway's own process
        // and receives the signals of the destructor directly.
        execlp("ip", "ip", "netns", "exec", ns_.c_str(), binary.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(out);
        text.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (text.find("Pelmora Control ready") != std::string::npos) {
            ok = true;
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, and its id may be given to another process, so the
            // destructor must not signal it.
            pid_ = -1;
            text = support::ReadOutput(out);
            const std::string fault = support::ProcessFault(text, status);
            failure = "the gateway ended before it was ready: " +
                      (fault.empty() ? "its output ends: " + text.substr(text.size() > 1500 ? text.size() - 1500 : 0) : fault);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Only the last 1500 characters are quoted. The size is compared first because the unsigned
    // subtraction would wrap around for a shorter text.
    failure = "the gateway did not become ready; its output ends: " + text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
}

RealGateway::~RealGateway()
{
    int status = -1, sent = 0;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        pid_t ended = 0;
        // Gives the gateway 200 times 50 ms, about ten seconds, to end by itself before it is
        // killed. Either way it is reaped here.
        for (int i = 0; i < 200 && (ended = waitpid(pid_, &status, WNOHANG)) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (ended == 0) {
            kill(pid_, SIGKILL);
            sent = SIGKILL;
            waitpid(pid_, &status, 0);
        }
    }
    /* its output is checked before its folder goes */
    if (!dir_.empty()) {
        const std::string fault = support::ProcessFault(support::ReadOutput(dir_ + "/out.txt"), status, sent);
        if (!fault.empty())
            ADD_FAILURE() << "the gateway in namespace " << ns_ << ": " << fault;
    }
    // Removing the namespace destroys the interface inside it, and a veth pair goes as a whole, so
    // the end on this side needs no deletion of its own.
    if (!ns_.empty())
        Sh("ip netns del " + ns_);
    if (!dir_.empty())
        Sh("rm -rf " + dir_);
}

/* ---- the peer ---- */
Peer::Peer(const std::vector<std::string> &args)
{
    const char *src = getenv("RTS_SOURCE_DIR");
    const std::string script = std::string(src != nullptr ? src : ".") + "/tests/peers/gw_gateway_peer.py";
    /* The command line is made before the fork: the child of a process with threads may only make
       async-signal-safe calls until it execs, and an allocation there can wait forever on a lock
       another thread held at the fork (the peer then never announces its port). */
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("/usr/bin/python3"));
    // execv wants pointers to non-const characters but does not change them. They point into
    // script and args, which both live until the child has replaced itself.
    argv.push_back(const_cast<char *>(script.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With its own copy of the write end closed, the parent sees the end of the stream when the
    // peer exits, instead of waiting for the full time.
    close(p[1]);
    fd_ = p[0];
    std::string line;
    /* a Python peer may take seconds to start on a loaded machine under the thread sanitizer */
    if (ReadLine(&line, 30000) && line.rfind("PORT ", 0) == 0)
        port = static_cast<RTS_UI16>(std::stoi(line.substr(5)));
}

Peer::~Peer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
        close(fd_);
}

// Returns one line without its newline. A read may bring several lines, so the buffer is searched
// first and the rest is kept for the next call.
bool Peer::ReadLine(std::string *pLine, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            *pLine = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return true;
        }
        // Worked out anew in each round, so that output arriving in small pieces cannot stretch
        // the total wait beyond ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || fd_ < 0)
            return false;
        pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return false;
        char b[4096];
        const ssize_t n = read(fd_, b, sizeof(b));
        if (n <= 0)
            return false;
        buf_.append(b, static_cast<size_t>(n));
    }
}

// Skips the lines that are no requests. The time applies to each line read, so the whole call can
// take longer than ms.
bool Peer::NextRequest(WireRequest *pReq, int ms)
{
    std::string line;
    while (ReadLine(&line, ms)) {
        if (line.rfind("REQ ", 0) != 0)
            continue;
        char hex[1 << 16] = {};
        unsigned g = 0, s = 0, id = 0;
        // Three fields are enough because a request without data has no fourth: "REQ 1 16 5"
        // leaves the text empty and gives empty data. The width 65535 leaves room for the
        // terminator in the 65536 bytes.
        if (sscanf(line.c_str(), "REQ %u %u %u %65535s", &g, &s, &id, hex) < 3)
            return false;
        pReq->group = static_cast<RTS_UI16>(g);
        pReq->sub = static_cast<RTS_UI16>(s);
        pReq->id = id;
        pReq->data = rtstest::Hex(hex);
        return true;
    }
    return false;
}

// Lines before the closing one are read and dropped, so requests that NextRequest should see must
// be fetched first.
bool Peer::WaitClosed(int ms)
{
    std::string line;
    while (ReadLine(&line, ms))
        if (line == "CLOSED")
            return true;
    return false;
}

} // namespace gwctest
