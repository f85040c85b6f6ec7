// The running system of the gateway server tests and its fake comm drivers.
#include "GatewayFixture.h"
#include "SysMem.h"

#include <string.h>

#include <fstream>

// Runs the gateway component against two fake comm drivers that live in memory. Tests queue
// request bytes in a connection's in buffer, Cycle() drives the gateway, which takes them through
// FakeReceive and answers through FakeSend into out, and TakeReplies decodes what arrived there.
// The connection table is keyed by driver index and handle, so Start() must register the drivers
// before a test connects.
extern "C" RTS_RESULT CmpGateway__Entry(COMPONENT_INIT_RECORD *);

namespace gwtest {

RTS_SIZE GatewayTest::s_failSize = 0;
// Static because the driver callbacks are plain functions that reach the connections without a
// fixture object; SetUp() therefore has to empty it between tests.
std::map<std::pair<RTS_UI64, RTS_HANDLE>, FakeConnection> GatewayTest::conns_;
RTS_UI64 GatewayTest::s_driverIndex[2];

namespace {

/* Every test of the gateway server's program, whatever its fixture, ends where it started. */
[[maybe_unused]] const bool g_everyTestChecked = support::CheckEveryTest();

void *FailingAlloc(const char *pszComponent, RTS_SIZE ulSize, RTS_RESULT *pResult)
{
    // The match is on the exact size, so all requests of that size fail until s_failSize is 0
    // again, and other sizes pass through.
    if (GatewayTest::s_failSize != 0 && ulSize == GatewayTest::s_failSize) {
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    return SysMemAllocData(pszComponent, ulSize, pResult);
}

// The callbacks receive a handle but no driver index, so the template argument supplies it. A
// closed connection counts as not found, yet its entry stays in the map for the test to inspect.
template <int Driver>
FakeConnection *Find(RTS_HANDLE h)
{
    auto it = GatewayTest::conns_.find({GatewayTest::s_driverIndex[Driver], h});
    return it == GatewayTest::conns_.end() || it->second.closes > 0 ? nullptr : &it->second;
}

template <int Driver>
RTS_RESULT FakeSend(RTS_HANDLE h, const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *pSent)
{
    FakeConnection *c = Find<Driver>(h);
    if (c == nullptr)
        return ERR_CONNECTION_LOST;
    if (c->sendResult != ERR_OK)
        return c->sendResult;
    // Sends may be partial: with n 100 and sendLimit 30, 30 bytes are taken and reported with
    // ERR_OK. A limit of 0 is a success with nothing sent, not an error.
    const RTS_UI32 k = n < c->sendLimit ? n : c->sendLimit;
    c->out.insert(c->out.end(), p, p + k);
    *pSent = k;
    return ERR_OK;
}

template <int Driver>
RTS_RESULT FakeReceive(RTS_HANDLE h, GW_COMM_BUFFER *pBuf)
{
    FakeConnection *c = Find<Driver>(h);
    if (c == nullptr)
        return ERR_CONNECTION_LOST;
    if (c->receiveResult != ERR_OK)
        return c->receiveResult;
    RTS_UI32 k = 0;
    while (k < pBuf->ulCount && !c->in.empty()) {
        pBuf->pData[k++] = c->in.front();
        c->in.pop_front();
    }
    // ulCount is the buffer's capacity on entry and the bytes delivered on return; an empty queue
    // gives 0 with ERR_OK.
    pBuf->ulCount = k;
    return ERR_OK;
}

template <int Driver>
RTS_RESULT FakeClose(RTS_HANDLE h)
{
    // Searches the map directly instead of through Find(), so that a repeated close is counted
    // too.
    auto it = GatewayTest::conns_.find({GatewayTest::s_driverIndex[Driver], h});
    if (it != GatewayTest::conns_.end())
        it->second.closes++;
    return ERR_OK;
}

} // namespace

void GatewayTest::SetUp()
{
    rtstest::StartFakeClock();
    conns_.clear();
    s_failSize = 0;
    g_pfGwAlloc = FailingAlloc;
}

void GatewayTest::TearDown()
{
    // The gateway shuts down while the test allocator and the fake clock are still in place.
    Stop();
    g_pfGwAlloc = SysMemAllocData;
    rtstest::StopFakeClock();
}

void GatewayTest::Start(const std::string &settings)
{
    dir_ = std::make_unique<TempDir>("gwtest");
    std::ofstream(dir_->Path("Gateway.cfg")) << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=5000\nLogger.0.Filter=0xFFFFFFFF\n"
                                           << "CmpGateway.Filter=0xFFFFFFFF\n\n[CmpGateway]\n" << settings << "\n";
    static const std::vector<STATIC_COMPONENT_ROW> table = rtstest::RouterRuntimeTable({}, {{"CmpGateway", CmpGateway__Entry, 0}});
    // Set before the assertion, which leaves the function on failure, so that Stop() still calls
    // CMExit() after a failed start.
    started_ = true;
    ASSERT_EQ(ERR_OK, CMInit3(dir_->Path("Gateway.cfg").c_str(), table.data(), 0));
    RegisterFakeDrivers();
}

void RegisterFakeDrivers()
{
    GW_COMM_DRIVER d0 = {FakeSend<0>, FakeReceive<0>, FakeClose<0>};
    GW_COMM_DRIVER d1 = {FakeSend<1>, FakeReceive<1>, FakeClose<1>};
    ASSERT_EQ(ERR_OK, GWRegisterCommDrv(&d0, &GatewayTest::s_driverIndex[0]));
    ASSERT_EQ(ERR_OK, GWRegisterCommDrv(&d1, &GatewayTest::s_driverIndex[1]));
}

RTS_HANDLE ConnectFake(RTS_UI64 driver, RTS_UI32 peerAddress)
{
    static RTS_UINTPTR next = 0x10000;
    RTS_HANDLE h = reinterpret_cast<RTS_HANDLE>(next++);
    // The entry must exist before the gateway hears of the handle, or a callback made while
    // connecting would report a lost connection.
    GatewayTest::conns_[{driver, h}] = FakeConnection{};
    EXPECT_EQ(ERR_OK, peerAddress != 0 ? GWClientConnect2(driver, h, peerAddress) : GWClientConnect(driver, h));
    return h;
}

RTS_UI32 Ipv4(RTS_UI8 a, RTS_UI8 b, RTS_UI8 c, RTS_UI8 d)
{
    const RTS_UI8 bytes[4] = {a, b, c, d};
    RTS_UI32 v = 0;
    memcpy(&v, bytes, 4);
    return v;
}

int LogLinesWith(const std::string &text)
{
    int n = 0;
    for (const std::string &t : rtstest::LogTexts())
        if (t.find(text) != std::string::npos)
            n++;
    return n;
}

void GatewayTest::Stop()
{
    // Lets a test stop the system itself, for instance to start it again, before TearDown() calls
    // this once more.
    if (!started_)
        return;
    started_ = false;
    CMExit();
    dir_.reset();
}

RTS_HANDLE GatewayTest::Connect(RTS_UI64 driver)
{
    RTS_HANDLE h = reinterpret_cast<RTS_HANDLE>(nextHandle_++);
    conns_[{driver, h}] = FakeConnection{};
    EXPECT_EQ(ERR_OK, GWClientConnect(driver, h));
    return h;
}

void GatewayTest::Send(RTS_HANDLE h, const Bytes &b, RTS_UI64 driver)
{
    FakeConnection &c = Conn(h, driver);
    c.in.insert(c.in.end(), b.begin(), b.end());
}

void GatewayTest::Request(RTS_HANDLE h, RTS_UI16 group, RTS_UI16 sub, RTS_UI32 id, const Bytes &data, RTS_UI64 driver)
{
    QueueRequest(h, group, sub, id, data, driver);
}

void QueueRequest(RTS_HANDLE h, RTS_UI16 group, RTS_UI16 sub, RTS_UI32 id, const Bytes &data, RTS_UI64 driver)
{
    RTS_UI8 header[GW_HEADER_SIZE];
    GwEncodeRequestHeader(GW_REQUEST_HEADER{GW_MAGICNUM_REQUEST, group, sub, id, static_cast<RTS_UI32>(data.size())}, header);
    FakeConnection &c = GatewayTest::conns_[{driver, h}];
    c.in.insert(c.in.end(), header, header + GW_HEADER_SIZE);
    c.in.insert(c.in.end(), data.begin(), data.end());
}

std::vector<Reply> GatewayTest::Replies(RTS_HANDLE h, RTS_UI64 driver) { return TakeReplies(h, driver); }

std::vector<Reply> TakeReplies(RTS_HANDLE h, RTS_UI64 driver)
{
    std::vector<Reply> out;
    Bytes &b = GatewayTest::conns_[{driver, h}].out;
    size_t pos = 0;
    // The subtraction cannot wrap, since pos only moves past replies that are wholly in the
    // buffer.
    while (b.size() - pos >= GW_HEADER_SIZE) {
        GW_REPLY_HEADER rh = GwDecodeReplyHeader(&b[pos]);
        EXPECT_EQ(rh.ulMagic, GW_MAGICNUM_REPLY);
        if (b.size() - pos - GW_HEADER_SIZE < rh.ulDataSize)
            break;
        Reply r;
        r.id = rh.ulRequestId;
        r.type = rh.usReplyType;
        r.result = rh.usResult;
        r.data.assign(b.begin() + static_cast<long>(pos + GW_HEADER_SIZE), b.begin() + static_cast<long>(pos + GW_HEADER_SIZE + rh.ulDataSize));
        out.push_back(r);
        pos += GW_HEADER_SIZE + rh.ulDataSize;
    }
    // Removes just the complete replies; a partly sent one stays until a later call finds the
    // rest.
    b.erase(b.begin(), b.begin() + static_cast<long>(pos));
    return out;
}

void GatewayTest::Authenticate(RTS_HANDLE h, RTS_UI16 major)
{
    Request(h, 1, 1, 0xA1, {static_cast<RTS_UI8>(major), 0, 0, 0});
    Cycle();
    Request(h, 1, 2, 0xA2);
    Cycle();
    // Takes all waiting replies, so earlier ones must be collected first or the count of two
    // fails.
    std::vector<Reply> r = Replies(h);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0].result, 0);
    ASSERT_EQ(r[1].result, 0);
}

void GatewayTest::Cycle(int n)
{
    for (int i = 0; i < n; i++)
        CmpGateway__HookFunction(CH_COMM_CYCLE, 0, 0);
}

bool GatewayTest::Logged(const std::string &text) const { return LogCount(text) > 0; }

int GatewayTest::LogCount(const std::string &text) const { return LogLinesWith(text); }

} // namespace gwtest
