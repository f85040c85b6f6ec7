// The running system of the router tests, its fake block drivers, the clock seam and the test
// component with the receivers of services 4 and 64.
#include "RouterFixture.h"
#include "ComponentFrame.h"
#include "CmpMemPool.h"

#include <fstream>
#include <memory>
#include <thread>

namespace routertest {

namespace {

// Send callbacks are plain function pointers and get only a number, so the running test's driver
// list is reached through this pointer; SetUp points it at the fixture's vector.
std::vector<FakeDriver *> *s_drivers;

bool LockIsFree();

RTS_RESULT FakeSend(RTS_UI64 hDriver, NETWORK_ADDRESS to, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    // The number is the index FakeDriver::Register put in the record; at() throws on a wrong one
    // instead of reading past the end.
    FakeDriver *d = (*s_drivers).at(hDriver);
    // The hook runs before the answer is read, so a change it makes to the answer already counts
    // for this send.
    if (d->onSend)
        d->onSend();
    // A refused datagram leaves no trace in sent, so the tests can count what the driver accepted.
    if (d->answer == ERR_OK)
        d->sent.push_back(Sent{to, Bytes(pData, pData + ulSize), LockIsFree()});
    return d->answer;
}

// Tries the lock from a thread of its own: a semaphore that lets its owner in again would look
// free to a caller that holds it. False means that some thread holds the lock, not necessarily the
// caller.
bool LockIsFree()
{
    bool free = false;
    std::thread t([&] {
        if (SysSemTry(g_router.hLock) == ERR_OK) {
            free = true;
            SysSemLeave(g_router.hLock);
        }
    });
    // The join puts the thread's write before the read below, which is why a plain bool will do.
    t.join();
    return free;
}

RTS_RESULT Record(RTS_HANDLE, RTS_UI64 hNetwork, RTS_UI8 service, RTS_UI8 msgId, PEER_ADDRESS *pSender, PEER_ADDRESS *pReceiver,
                  const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 value)
{
    // Addresses become text and the payload is copied, so a delivery can be examined long after
    // the router's buffers have been used again.
    Delivery d;
    d.service = service;
    d.messageId = msgId;
    d.hNetwork = hNetwork;
    d.sender = Words(*pSender);
    d.senderOffset = pSender->nOffset;
    d.receiver = Words(*pReceiver);
    d.payload.assign(pData, pData + ulSize);
    d.value = value;
    d.lockFree = LockIsFree();
    g_deliveries.push_back(d);
    return g_handlerResult;
}

extern "C" RTS_RESULT NSClientHandleData(RTS_HANDLE hRouter, RTS_UI64 hNetwork, RTS_UI8 service, RTS_UI8 msgId, PEER_ADDRESS *pSender,
                                         PEER_ADDRESS *pReceiver, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 value)
{
    return Record(hRouter, hNetwork, service, msgId, pSender, pReceiver, pData, ulSize, value);
}

extern "C" RTS_RESULT ChannelMgrHandleData(RTS_HANDLE hRouter, RTS_UI64 hNetwork, RTS_UI8 service, RTS_UI8 msgId, PEER_ADDRESS *pSender,
                                           PEER_ADDRESS *pReceiver, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 value)
{
    // Recorded before the hook runs, so the hook finds this delivery at the end of g_deliveries.
    // The result is fixed by then too: a new g_handlerResult set in the hook counts from the next
    // delivery on.
    RTS_RESULT r = Record(hRouter, hNetwork, service, msgId, pSender, pReceiver, pData, ulSize, value);
    if (g_onChannelData)
        g_onChannelData();
    return r;
}

/* A name-service server: no component of the system offers one; here it shows local deliveries of service 3. */
extern "C" RTS_RESULT NSServerHandleData(RTS_HANDLE hRouter, RTS_UI64 hNetwork, RTS_UI8 service, RTS_UI8 msgId, PEER_ADDRESS *pSender,
                                         PEER_ADDRESS *pReceiver, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 value)
{
    return Record(hRouter, hNetwork, service, msgId, pSender, pReceiver, pData, ulSize, value);
}

const EXPORT_TABLE_ROW s_handlerExports[] = {EXPORT_ROW(NSClientHandleData), EXPORT_ROW(ChannelMgrHandleData),
                                             EXPORT_ROW(NSServerHandleData), EXPORT_TABLE_END};
constexpr ComponentFrame kHandlersFrame{.cmpId = 0x7F01, .pExports = s_handlerExports};
constexpr auto HandlersEntry = &ComponentFrameFunctions<kHandlersFrame>::Entry;

} // namespace

// Shared by all tests of the process; SetUp sets these three back before each test.
std::vector<Delivery> g_deliveries;
RTS_RESULT g_handlerResult = ERR_OK;
std::function<void()> g_onChannelData;

void SetMs(RTS_UI32 ms) { rtstest::SetFakeMs(ms); }
void AdvanceMs(RTS_UI32 ms) { rtstest::AdvanceFakeMs(ms); }
RTS_UI32 NowMs() { return SysTimeGetMs(); }

NETWORK_INTERFACE_INFO FakeDriver::Info(RTS_UI64 hDriver) const
{
    NETWORK_INTERFACE_INFO info = {};
    info.pfSend = FakeSend;
    info.hDriver = hDriver;
    info.nMaxBlockSize = 512;
    info.nAddrBitLength = bits;
    info.networkAddr = Link(link);
    // A name longer than the field is cut and still terminated.
    snprintf(info.szName, sizeof(info.szName), "%s", name.c_str());
    info.usBlkDrvType = type;
    return info;
}

RTS_RESULT FakeDriver::Register()
{
    // The search ends only at this driver, so it must be one that AddDriver put in the list. The
    // index stays right while drivers are only appended.
    RTS_UI64 idx = 0;
    while ((*s_drivers)[idx] != this)
        idx++;
    NETWORK_INTERFACE_INFO info = Info(idx);
    return RouterRegisterNetworkInterface2(&info, &hNetwork);
}

// The datagram is taken by value because the router gets a writable pointer; the caller's bytes
// stay as they were for later comparison.
RTS_RESULT FakeDriver::Receive(Bytes datagram, const Bytes &from)
{
    return RouterHandleData(hNetwork, Link(from), datagram.data(), static_cast<RTS_UI32>(datagram.size()), 0);
}

void RouterTest::SetUp()
{
    s_drivers = &drivers;
    rtstest::StartFakeClock();
    g_deliveries.clear();
    g_handlerResult = ERR_OK;
    g_onChannelData = nullptr;
}

void RouterTest::TearDown()
{
    // The system goes down first: Stop still reads the drivers and their handles, and the router
    // may call them until they are unregistered.
    Stop();
    for (FakeDriver *d : drivers)
        delete d;
    drivers.clear();
    rtstest::StopFakeClock();
}

void RouterTest::Start(const std::string &routerSettings, bool withHandlers, const std::string &logSettings)
{
    dir_ = std::make_unique<TempDir>("routertest");
    // The temporary stream is closed at the end of this statement, so the settings are complete on
    // disk before CMInit3 reads them.
    std::ofstream(dir_->Path("Gateway.cfg")) << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=5000\n"
                                           << logSettings << "\n[CmpRouter]\n" << routerSettings << "\n";
    // Static because CMInit3 gets only a pointer to the rows; they have to outlive the running
    // system.
    static const std::vector<STATIC_COMPONENT_ROW> withTable =
        rtstest::RouterRuntimeTable({}, {{"CmpRouterTestHandlers", HandlersEntry, 0}});
    static const std::vector<STATIC_COMPONENT_ROW> withoutTable = rtstest::RouterRuntimeTable({}, {});
    // Taken before CMInit3, so whatever the start acquires falls between this point and the check
    // that ends Stop.
    start_.Take();
    started_ = true;
    CMInit3(dir_->Path("Gateway.cfg").c_str(), (withHandlers ? withTable : withoutTable).data(), 0);
}

void RouterTest::Stop()
{
    // TearDown calls this again after a test that stopped the system itself, and also after one
    // that never started it.
    if (!started_)
        return;
    started_ = false;
    /* Back to where it started: the lock is free, and once the interfaces are gone every queue
       entry is back in its pool. */
    EXPECT_TRUE(LockIsFree());
    for (FakeDriver *d : drivers) {
        // A driver that a test has already unregistered keeps its old handle, so this call may
        // fail and its result is not checked.
        if (d->hNetwork != ROUTER_INVALID_NETWORK)
            RouterUnregisterNetworkInterface(d->hNetwork);
    }
    std::vector<void *> blocks;
    // Emptying the pool counts its free blocks; an entry still held by a queue would make the
    // count too small. The blocks go back before CMExit.
    for (void *p; (p = MemPoolGetBlock(g_router.hEntryPool, nullptr)) != nullptr;)
        blocks.push_back(p);
    EXPECT_EQ(static_cast<size_t>(ROUTER_QUEUE_ENTRIES), blocks.size()) << "queue entries lost";
    for (void *p : blocks)
        MemPoolPutBlock(p);
    CMExit();
    dir_.reset();
    start_.ExpectEverythingBack();
}

FakeDriver &RouterTest::AddDriver(const std::string &name, RTS_UI16 type, RTS_UI32 bits, const Bytes &link)
{
    // Allocated one by one, so the returned reference stays valid when the vector grows; TearDown
    // deletes them.
    FakeDriver *d = new FakeDriver;
    d->name = name;
    d->type = type;
    d->bits = bits;
    d->link = link;
    drivers.push_back(d);
    return *d;
}

std::vector<std::string> RouterTest::Log() const { return rtstest::LogTexts(); }

bool RouterTest::Logged(const std::string &text) const { return CountLogged(text) > 0; }

int RouterTest::CountLogged(const std::string &text) const
{
    int n = 0;
    // Compares whole texts, not parts of them; each match adds 1.
    for (const std::string &s : Log())
        n += s == text;
    return n;
}

// Calls the router's hook directly; datagrams waiting for a busy driver are tried again here.
void RouterTest::Cycle() { CmpRouter__HookFunction(CH_COMM_CYCLE, 0, 0); }

/* A received unicast: fixed part of 3 words with the given hop count, then the addresses. */
Bytes Datagram(RTS_UI8 hop, RTS_UI8 service, const Bytes &rx, const Bytes &tx, const Bytes &payload, RTS_UI8 flags)
{
    // Hop 15 gives 0x7B in byte 1: the count in the upper five bits, 3 words below. Byte 5 holds
    // the sender's words above the receiver's, so 0x12 is one sender and two receiver words.
    Bytes d = {0xC5, static_cast<RTS_UI8>((hop << 3) | 3), flags, service, 0,
               static_cast<RTS_UI8>(((tx.size() / 2) << 4) | (rx.size() / 2))};
    d.insert(d.end(), rx.begin(), rx.end());
    d.insert(d.end(), tx.begin(), tx.end());
    // All parts before this have even lengths, so the remainder is 0 or 2: 6 + 2 + 2 = 10 grows to
    // 12, while 6 + 4 + 2 = 12 stays.
    if (d.size() % 4)
        d.insert(d.end(), {0, 0});
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

} // namespace routertest
