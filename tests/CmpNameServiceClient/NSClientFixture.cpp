// The running system of the name-service client tests, its fake UDP driver and the callbacks.
#include "NSClientFixture.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"

#include <string.h>

#include <fstream>

namespace nstest {

// Builds and drives the small system that the name-service client tests run in. Start writes a
// configuration, initialises the components and registers a fake block driver; requests of the
// client then end in FakeSend, which stores them in the current test's sent list. In the other
// direction Receive wraps a payload made by Reply into a datagram and hands it to the router, and
// the client's callbacks append to g_answers. The driver reaches the test through s_test, so only
// one fixture can be active at a time.
std::vector<Answer> g_answers;

namespace {

// FakeSend is a plain function without a context argument, so it finds the running test here. Set
// in SetUp and cleared in TearDown.
NSClientTest *s_test = nullptr;

// Records a datagram only when the driver is set to succeed. Address and data belong to the
// caller, so both are copied.
RTS_RESULT FakeSend(RTS_UI64, NETWORK_ADDRESS to, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    if (s_test->driverAnswer == ERR_OK)
        s_test->sent.push_back(Sent{Bytes(to.address, to.address + to.nLength), Bytes(pData, pData + ulSize)});
    return s_test->driverAnswer;
}

// Shared by the three callback forms. nCount counts 16-bit words, hence the doubled length. A null
// node or info stays empty in the answer, which is how a time-out is recognised.
template <typename Info>
void Log(int form, RTS_RESULT r, NODE_ADDRESS *pNode, Info *pInfo, size_t infoSize, RTS_UI16 v, RTS_UI8 type, void *user,
         RTS_UI32 last)
{
    Answer a;
    a.form = form;
    a.result = r;
    if (pNode != nullptr)
        a.node = ToHex(reinterpret_cast<const RTS_UI8 *>(pNode->address), 2 * pNode->nCount);
    if (pInfo != nullptr)
        a.info.assign(reinterpret_cast<RTS_UI8 *>(pInfo), reinterpret_cast<RTS_UI8 *>(pInfo) + infoSize);
    a.version = v;
    a.type = type;
    a.user = user;
    a.last = last;
    g_answers.push_back(a);
}

} // namespace

/* The info buffer is copied generously: the tests read only what the form holds. */
constexpr size_t kInfoCopy = 200;
// The first two forms receive no driver type, so 0xFF is logged as a value that stands for none.
void Callback1(RTS_RESULT r, NODE_ADDRESS *n, NS_NODE_INFO1 *i, RTS_UI16 v, void *u, RTS_UI32 l) { Log(1, r, n, i, kInfoCopy, v, 0xFF, u, l); }
void Callback2(RTS_RESULT r, NODE_ADDRESS *n, NS_NODE_INFO2 *i, RTS_UI16 v, void *u, RTS_UI32 l) { Log(2, r, n, i, kInfoCopy, v, 0xFF, u, l); }
void Callback3(RTS_RESULT r, NODE_ADDRESS *n, NS_NODE_INFO *i, RTS_UI16 v, RTS_UI8 t, void *u, RTS_UI32 l) { Log(3, r, n, i, kInfoCopy, v, t, u, l); }


// Low byte first, as the packets are little-endian: 0xC280 becomes 80 C2.
static void Put16(Bytes &b, RTS_UI16 v) { b.push_back(v & 0xFF); b.push_back(v >> 8); }
static void Put32(Bytes &b, RTS_UI32 v) { Put16(b, v & 0xFFFF); Put16(b, v >> 16); }
static void PutName(Bytes &b, const std::u16string &s)
{
    for (char16_t c : s)
        Put16(b, c);
    Put16(b, 0);
}

// Lays out a reply field by field in the order of its version. 0x0101 has value C in front and no
// vendor; the others add the vendor, D and E, and 0x0400 also F, G, the serial and the extra
// bytes. The name lengths are counted without the NUL, which is still written, and the parent size
// is given in words. With nine zero bytes the fixed part of 0x0400 is 48 bytes long.
Bytes Reply(const ReplySpec &s)
{
    Bytes b;
    Put16(b, 0xC280);
    Put16(b, s.version);
    Put32(b, s.id);
    const RTS_UI16 n = static_cast<RTS_UI16>(s.parent.size() / 2);
    if (s.version == 0x0101) {
        Put32(b, s.c);
        Put16(b, s.a);
        b.push_back(s.b);
        b.push_back(s.depth);
        Put16(b, n);
        Put16(b, static_cast<RTS_UI16>(s.node.size()));
        Put16(b, static_cast<RTS_UI16>(s.device.size()));
    } else {
        Put16(b, s.a);
        b.push_back(s.b);
        b.push_back(s.depth);
        Put16(b, n);
        Put16(b, static_cast<RTS_UI16>(s.node.size()));
        Put16(b, static_cast<RTS_UI16>(s.device.size()));
        Put16(b, static_cast<RTS_UI16>(s.vendor.size()));
        Put32(b, s.d);
        Put32(b, s.c);
        Put32(b, s.e);
        if (s.version == 0x0400) {
            Put32(b, s.f);
            b.push_back(static_cast<RTS_UI8>(s.serial.size()));
            b.push_back(static_cast<RTS_UI8>(s.extra.size()));
            b.push_back(s.g);
            b.insert(b.end(), 9, 0);
        }
    }
    b.insert(b.end(), s.parent.begin(), s.parent.end());
    PutName(b, s.node);
    PutName(b, s.device);
    if (s.version != 0x0101)
        PutName(b, s.vendor);
    if (s.version == 0x0400) {
        b.insert(b.end(), s.serial.begin(), s.serial.end());
        b.push_back(0);
        b.insert(b.end(), s.extra.begin(), s.extra.end());
    }
    return b;
}

// Searches at even offsets only, and returns an empty buffer if no packet start is found.
Bytes Payload(const Bytes &d)
{
    /* The name-service packet starts with its kind (C201 or C202) and version 0x0400. */
    for (size_t i = 0; i + 4 <= d.size(); i += 2)
        if ((d[i] == 0x01 || d[i] == 0x02) && d[i + 1] == 0xC2 && d[i + 2] == 0x00 && d[i + 3] == 0x04)
            return Bytes(d.begin() + static_cast<long>(i), d.end());
    return {};
}

void NSClientTest::SetUp()
{
    s_test = this;
    start_.Take();
    rtstest::StartFakeClock();
    g_answers.clear();
}

// The system is stopped while the clock is still the fake one. The comparison with the start point
// comes last and only if a system ran.
void NSClientTest::TearDown()
{
    Stop();
    rtstest::StopFakeClock();
    s_test = nullptr;
    if (ran_)
        start_.ExpectEverythingBack();
}

void NSClientTest::Start(const std::string &nsSettings, bool withDriver)
{
    dir_ = std::make_unique<TempDir>("nstest");
    std::ofstream(dir_->Path("Gateway.cfg")) << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=5000\n"
                                           << "\n[CmpNameServiceClient]\n" << nsSettings << "\n";
    // Static, so the rows stay valid for as long as the running system may refer to them.
    static const std::vector<STATIC_COMPONENT_ROW> table =
        rtstest::RouterRuntimeTable({}, {{"CmpNameServiceClient", CmpNameServiceClient__Entry, 0}});
    started_ = true;
    ran_ = true;
    ASSERT_EQ(ERR_OK, CMInit3(dir_->Path("Gateway.cfg").c_str(), table.data(), 0));
    if (withDriver) {
        NETWORK_INTERFACE_INFO info = {};
        info.pfSend = FakeSend;
        info.nMaxBlockSize = 512;
        // Together with the address bytes 00 01 this makes the tested node 00 01.
        info.nAddrBitLength = 10;
        info.networkAddr.nLength = 2;
        info.networkAddr.address[1] = 1;
        snprintf(info.szName, sizeof(info.szName), "ether 0");
        info.usBlkDrvType = BLKDRV_TYPE_UDP;
        ASSERT_EQ(ERR_OK, RouterRegisterNetworkInterface2(&info, &hNetwork));
    }
}

// May be called twice: a test can stop the system itself and TearDown calls this again. The
// interface is unregistered while the router still runs, and the directory with the configuration
// goes last.
void NSClientTest::Stop()
{
    if (!started_)
        return;
    started_ = false;
    if (hNetwork != ROUTER_INVALID_NETWORK)
        RouterUnregisterNetworkInterface(hNetwork);
    hNetwork = ROUTER_INVALID_NETWORK;
    CMExit();
    dir_.reset();
}

// The sender needs at least one address word, because its last two bytes serve as the link
// address. For sender 00 02 the length byte is 0x11, one word for each side; the header then has
// 10 bytes and is padded to 12, so that the payload starts at a multiple of 4.
RTS_RESULT NSClientTest::Receive(const Bytes &payload, const Bytes &from, RTS_UI8 service)
{
    /* Unicast to 00 01 from the given node: fixed part of 3 words, hop 14, then the addresses. */
    Bytes d = {0xC5, static_cast<RTS_UI8>((14 << 3) | 3), 0x40, service, 0,
               static_cast<RTS_UI8>(((from.size() / 2) << 4) | 1), 0x00, 0x01};
    d.insert(d.end(), from.begin(), from.end());
    if (d.size() % 4)
        d.insert(d.end(), {0, 0});
    d.insert(d.end(), payload.begin(), payload.end());
    NETWORK_ADDRESS link = {2, {from[from.size() - 2], from[from.size() - 1]}};
    return RouterHandleData(hNetwork, link, d.data(), static_cast<RTS_UI32>(d.size()), 0);
}

void NSClientTest::Cycle()
{
    CmpNameServiceClient__HookFunction(CH_COMM_CYCLE, 0, 0);
}

void NSClientTest::AdvanceMs(RTS_UI32 ms) { rtstest::AdvanceFakeMs(ms); }

bool NSClientTest::Logged(const std::string &text) const { return rtstest::LogHas(text); }

// Requires that something was sent. The id stands in bytes 4 to 7 of the packet; 0 is returned if
// the packet is too short to hold it.
RTS_UI32 NSClientTest::LastId() const
{
    Bytes p = Payload(sent.back().data);
    RTS_UI32 id = 0;
    if (p.size() >= 8)
        memcpy(&id, p.data() + 4, 4);
    return id;
}

} // namespace nstest
