// The gateway client's shared-memory driver against a gateway played by the test through its own
// mappings of the slot table and mailboxes, in a mount namespace with a /dev/shm of its own:
// reservation, handshake, refusal and give-up, the mailbox transfers, foreign values and close.
#include <gtest/gtest.h>

#include "../support/BackToStart.h"
#include "../support/KeepScheduling.h"
#include "../support/ProcessCheck.h"
#include "CmpGwClientCommDrvShm.h"
#include "ComponentModel.h"
#include "SysShm.h"
#include "../support/TempDir.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// 16 header bytes and ten slot records of 28 bytes: 16 + 280 = 296.
constexpr size_t kServiceBytes = 296;
constexpr size_t kBox = 10000;
// Byte offsets inside one 28-byte slot record, written out here instead of taken from the wire
// header, so the test's gateway does not share the driver's view of the layout.
enum Field : size_t { ToGwPresent = 0, ToGwLength = 4, ToGwOffset = 8, ToClPresent = 12, ToClLength = 16, ToClOffset = 20, State = 24 };

// Moves the whole test process into namespaces of its own, once. The result is kept because the
// move lasts for all later tests, and a second try would stack another mount on /dev/shm.
bool OwnShm()
{
    static int state = 0; /* 0 not tried, 1 inside, 2 refused */
    // The order matters: the root is made private before the tmpfs goes over /dev/shm, or the
    // mount could spread to the namespace the process came from. A new network namespace starts
    // with its loopback down, and the real gateway below is set to 127.0.0.1. If one step fails
    // the state becomes 2 and the tests are skipped.
    if (state == 0)
        state = unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 && system("ip link set lo up >/dev/null 2>&1") == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0
                    ? 1
                    : 2;
    return state == 1;
}

/* A mapping of a /dev/shm object made by the test (the gateway's side of the transport). */
struct Map {
    // Stays null when opening, sizing or mapping fails. The constructor reports nothing else, so a
    // caller must check it before touching the memory.
    RTS_UI8 *p = nullptr;
    size_t n = 0;
    Map() = default;
    Map(const std::string &name, size_t size, bool create)
    {
        // O_EXCL makes creation fail on a name that is already there, so a leftover object is
        // noticed instead of being taken over with its old contents.
        int fd = shm_open(name.c_str(), O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0600);
        if (fd < 0)
            return;
        // A new object has size 0, and touching a mapping beyond the object's end raises SIGBUS,
        // so it is sized before it is mapped.
        if (create && ftruncate(fd, (off_t)size) != 0) {
            close(fd);
            return;
        }
        void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after its descriptor is closed, so success and failure can share
        // this close.
        close(fd);
        if (m != MAP_FAILED) {
            p = static_cast<RTS_UI8 *>(m);
            n = size;
        }
    }
    // The source gives up its pointer, otherwise both destructors would unmap the same range.
    Map(Map &&o) noexcept : p(o.p), n(o.n) { o.p = nullptr; }
    Map &operator=(Map &&o) noexcept
    {
        // The old mapping is released before the new one is taken over. TearDown relies on this
        // when it assigns an empty Map to let go of the service object.
        Reset();
        p = o.p;
        n = o.n;
        o.p = nullptr;
        return *this;
    }
    ~Map() { Reset(); }
    void Reset()
    {
        if (p != nullptr)
            munmap(p, n);
        p = nullptr;
    }
};

bool Exists(const std::string &name) { return access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

// Slot 3 gives GWDrvSharedMemShm_3_ToGateway and GWDrvSharedMemShm_3_ToGwClient. The prefix is the
// default base name, so these names fit connections made without another one.
std::string Box(int slot, bool toGateway)
{
    return "GWDrvSharedMemShm_" + std::to_string(slot) + (toGateway ? "_ToGateway" : "_ToGwClient");
}

/* The gateway client as the driver sees it: registration and readiness reports. */
struct FakeGwClient {
    // Guards the fields below: readiness reports arrive from the driver's poll thread while the
    // test thread reads or clears them.
    std::mutex lock;
    // Counts over the whole process, since nothing resets g_client between tests.
    int registrations = 0;
    GW_CLIENT_COMM_DRIVER ops = {};
    std::u16string name;
    RTS_GUID guid = {};
    std::vector<GW_COMM_DRIVER_PARAMETER> params;
    RTS_UI32 attributes = 0;
    std::vector<std::pair<RTS_UINTPTR, RTS_UI32>> reports;
};
FakeGwClient g_client;
// An arbitrary non-null value, handed out at registration and expected back with each readiness
// report.
RTS_HANDLE const kDriverHandle = (RTS_HANDLE)(RTS_UINTPTR)0x5150;

// Copies the name, parameters and operations out of the driver's structures, so the tests can look
// at them after the call without relying on how long those live.
RTS_RESULT FakeRegister(GW_CLIENT_COMM_DRIVER *pDriver, GW_CLIENT_COMM_DRIVER_INFO *pInfo, RTS_HANDLE *phDriver)
{
    std::lock_guard<std::mutex> l(g_client.lock);
    g_client.registrations++;
    g_client.ops = *pDriver;
    g_client.name.clear();
    // Copied unit by unit up to the terminator, which works whether or not RTS_WCHAR and char16_t
    // are the same type.
    for (const RTS_WCHAR *p = pInfo->pwszName; *p != 0; p++)
        g_client.name.push_back((char16_t)*p);
    g_client.guid = pInfo->guid;
    g_client.params.assign(pInfo->pParameters, pInfo->pParameters + pInfo->nParameters);
    g_client.attributes = pInfo->ulAttributes;
    *phDriver = kDriverHandle;
    return ERR_OK;
}

// A report with a foreign driver handle is answered with ERR_OK but not recorded, so it shows up
// in a test as a missing report.
RTS_RESULT FakeReady(RTS_HANDLE hDriver, RTS_HANDLE hConnection, RTS_UI32 ulWhat)
{
    std::lock_guard<std::mutex> l(g_client.lock);
    if (hDriver == kDriverHandle)
        g_client.reports.emplace_back((RTS_UINTPTR)hConnection, ulWhat);
    return ERR_OK;
}

// Stands in for the component manager's lookup: it knows the two functions a client driver needs
// here and answers ERR_NO_OBJECT for other names, leaving *ppf untouched.
RTS_RESULT FakeGetApi(const char *pszName, void **ppf, int, RTS_UI32, RTS_UI32)
{
    if (strcmp(pszName, "GWClientRegisterCommDrv") == 0)
        *ppf = (void *)FakeRegister;
    else if (strcmp(pszName, "GWClientConnectionReady") == 0)
        *ppf = (void *)FakeReady;
    else
        return ERR_NO_OBJECT;
    return ERR_OK;
}

// Counts callbacks instead of setting a flag, so that a second completion of the same request is
// seen.
struct Completion {
    int calls = 0;
};

// Needs pUser to point to a live Completion, so requests without one must leave the callback null
// as well.
void OnComplete(GW_ASYNC_RESULT *p) { static_cast<Completion *>(p->pUser)->calls++; }

// Takes the driver through its life around each test. SetUp enters it and runs two init hooks but
// not CH_INIT_COMM, so no poll thread runs unless a test asks for it. The test plays the gateway
// by writing slot fields through service_ and moves the handshake on with Cycles.
class GwClientShm : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!OwnShm())
            GTEST_SKIP() << "no mount namespace of its own (unshare refused)";
        // Taken before the driver is entered and compared after the last unlink, so the comparison
        // spans everything the driver and the test set up in between.
        start_.Take();
        COMPONENT_INIT_RECORD rec = {};
        rec.pfCMGetAPI2 = FakeGetApi;
        ASSERT_EQ(CmpGwClientCommDrvShm__Entry(&rec), ERR_OK);
        CmpGwClientCommDrvShm__HookFunction(CH_INIT, 0, 0);
        CmpGwClientCommDrvShm__HookFunction(CH_INIT3, 0, 0);
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp. Without this check it would exit a driver that
        // was not entered and unlink names in the real /dev/shm.
        if (!OwnShm())
            return;
        // The driver is shut down first, while the service object is still there, and the objects
        // are removed after that.
        CmpGwClientCommDrvShm__HookFunction(CH_EXIT_COMM, 0, 0);
        CmpGwClientCommDrvShm__HookFunction(CH_EXIT3, 0, 0);
        CmpGwClientCommDrvShm__HookFunction(CH_EXIT2, 0, 0);
        service_ = Map();
        shm_unlink("GWDrvSharedMemShm");
        // Names that do not exist are simply passed over. What a test left behind must go, because
        // the next StartGateway creates its object exclusively.
        for (int i = 0; i < 10; i++) {
            shm_unlink(Box(i, true).c_str());
            shm_unlink(Box(i, false).c_str());
        }
        start_.ExpectAllBack();
    }

    /* The gateway's service object: magic words, 0, 10, all slots free. */
    void StartGateway(RTS_UI32 magic0 = 0xAB4621FC)
    {
        // ftruncate fills the new object with zeros, so writing the header is enough: all ten slot
        // states already read 0, which is free.
        service_ = Map("GWDrvSharedMemShm", kServiceBytes, true);
        ASSERT_NE(service_.p, nullptr);
        const RTS_UI32 head[4] = {magic0, 0xF423121C, 0, 10};
        memcpy(service_.p, head, sizeof(head));
    }

    // Slot 1's state lies at 16 + 28 + 24 = 68. The slot is not range checked, and service_ must
    // be mapped, so StartGateway comes first.
    RTS_UI32 Get(int slot, Field f) const
    {
        RTS_UI32 v;
        memcpy(&v, service_.p + 16 + 28 * slot + f, 4);
        return v;
    }
    void Set(int slot, Field f, RTS_UI32 v) { memcpy(service_.p + 16 + 28 * slot + f, &v, 4); }

    // Runs the cycle on the calling thread. Without a cycle thread of its own, a test can
    // therefore change slot fields between two calls without the handshake moving under it.
    static void Cycles(int n)
    {
        for (int i = 0; i < n; i++)
            CmpGwClientCommDrvShm__HookFunction(CH_COMM_CYCLE, 0, 0);
    }

    // Drops the handle the driver may return here; callers identify the request by the ulRequestId
    // in their GW_ASYNC_RESULT. A null pAsync asks for a synchronous connect.
    RTS_RESULT Begin(GW_ASYNC_RESULT *pAsync, GW_PARAMETER_LIST *pParams = nullptr)
    {
        RTS_HANDLE h = nullptr;
        return GwClientCommDrvShmBeginConnect(pParams, &h, pAsync);
    }

    /* Begin-connect, mailboxes made in the handshake, the gateway accepts: the connection. */
    RTS_HANDLE Connect(Completion *pDone)
    {
        GW_ASYNC_RESULT a = {pDone, OnComplete, nullptr, 0};
        EXPECT_EQ(Begin(&a), ERR_PENDING);
        // The request id is the number of the reserved slot, so the test knows which record to
        // answer in.
        const int slot = (int)a.ulRequestId;
        Cycles(47);
        EXPECT_EQ(Get(slot, State), 2u);
        EXPECT_TRUE(Exists(Box(slot, true)) && Exists(Box(slot, false)));
        Set(slot, State, 3);
        Cycles(47);
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(GwClientCommDrvShmEndConnect(&a, &h), ERR_OK);
        // The handle is the slot number too. Slot 0 therefore gives a null handle that is valid,
        // and a failure has to be told by the result or RTS_INVALID_HANDLE.
        EXPECT_EQ(h, (RTS_HANDLE)(RTS_UINTPTR)slot);
        return h;
    }

    Map service_;
    support::StartPoint start_;
};

TEST_F(GwClientShm, RegistersAsSharedMemoryWithItsBaseNameParameter)
{
    std::lock_guard<std::mutex> l(g_client.lock);
    // At least one, not exactly one: each SetUp enters the driver anew and the count runs on
    // through the process.
    EXPECT_GE(g_client.registrations, 1);
    EXPECT_EQ(g_client.name, u"SharedMemory");
    EXPECT_EQ(memcmp(&g_client.guid, &GW_GUID_CLIENT_DRIVER_SHM, sizeof(RTS_GUID)), 0);
    ASSERT_EQ(g_client.params.size(), 1u);
    const GW_COMM_DRIVER_PARAMETER &p = g_client.params[0];
    EXPECT_EQ(std::u16string(p.wszName, p.wszName + 11), u"ShmBaseName");
    // The 11 characters of the name are compared above; this checks the terminator behind them.
    EXPECT_EQ(p.wszName[11], 0);
    EXPECT_EQ(p.ulType, GW_PARAM_TYPE_STRING);
    EXPECT_EQ(p.ulParameterId, 0u);
    EXPECT_STREQ(static_cast<const char *>(p.pDefault), "GWDrvSharedMemShm");
    EXPECT_EQ(g_client.attributes, 5u);
    EXPECT_EQ(g_client.ops.pfBeginConnect, GwClientCommDrvShmBeginConnect);
}

TEST_F(GwClientShm, PollThreadReportsEachReadinessOnceUntilTheDriverIsUsed)
{
    StartGateway();
    Completion done;
    RTS_HANDLE h = Connect(&done);
    Map toCl(Box(0, false), kBox, false);
    ASSERT_NE(toCl.p, nullptr);
    // Returns a copy made under the lock, since the poll thread may append while the caller
    // compares.
    auto reports = [] {
        std::lock_guard<std::mutex> l(g_client.lock);
        return g_client.reports;
    };
    // Waits up to about 5 s for n reports, then returns the whole list and not just the first n,
    // so a repeated report makes the comparison fail.
    auto waitFor = [&](size_t n) {
        for (int i = 0; i < 5000 && reports().size() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); /* nothing more comes */
        return reports();
    };
    {
        // Reports left by earlier tests would otherwise count towards the first wait.
        std::lock_guard<std::mutex> l(g_client.lock);
        g_client.reports.clear();
    }
    // Starts the poll thread, which SetUp leaves out. From here on slot fields change under a
    // reader.
    CmpGwClientCommDrvShm__HookFunction(CH_INIT_COMM, 0, 0);
    using R = std::vector<std::pair<RTS_UINTPTR, RTS_UI32>>;
    // The handle is 0 because the connection has slot 0. Its to-gateway mailbox is empty, which
    // counts as writable at once.
    EXPECT_EQ(waitFor(1), (R{{0, GW_READY_WRITABLE}}));
    Set(0, ToClLength, 3);
    Set(0, ToClOffset, 0);
    // The present flag goes last: the poll thread may look at any moment, and length and offset
    // must be right once the message is announced.
    Set(0, ToClPresent, 1);
    EXPECT_EQ(waitFor(2), (R{{0, GW_READY_WRITABLE}, {0, GW_READY_READABLE}}));
    RTS_UI8 buf[3];
    GW_COMM_BUFFER b = {buf, 0};
    // Using the connection arms the reports again: this read empties the to-client mailbox and the
    // send fills the other. When the gateway then takes the one and fills the other, both are
    // reported a second time.
    ASSERT_EQ(GwClientCommDrvShmReceive(h, &b, 3), ERR_OK);
    RTS_UI32 n = 0;
    ASSERT_EQ(GwClientCommDrvShmSend(h, buf, 3, &n), ERR_OK);
    Set(0, ToGwPresent, 0);
    Set(0, ToClPresent, 1);
    R r = waitFor(4);
    ASSERT_EQ(r.size(), 4u);
    R again(r.begin() + 2, r.end());
    // The two new reports may come in either order, so they are sorted before the comparison.
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, (R{{0, GW_READY_WRITABLE}, {0, GW_READY_READABLE}}));
    CmpGwClientCommDrvShm__HookFunction(CH_EXIT_COMM, 0, 0);
}

/* The communication cycle and the poll thread run on threads of their own while callers connect,
   talk and close: the service record the first connect opens is looked at under the driver's lock
   only (the thread sanitizer's build runs this). */
TEST_F(GwClientShm, ConnectsTalksAndClosesWhileTheCycleAndThePollThreadRun)
{
    StartGateway();
    CmpGwClientCommDrvShm__HookFunction(CH_INIT_COMM, 0, 0);
    std::atomic<bool> stop{false};
    std::thread cycle([&stop] {
        while (!stop) {
            Cycles(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The played gateway does not free closed slots. Each stays at 4, so round 0 gets slot 0,
    // round 1 slot 1 and round 2 slot 2.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        GW_ASYNC_RESULT a = {nullptr, nullptr, nullptr, 0};
        ASSERT_EQ(Begin(&a), ERR_PENDING);
        const int slot = (int)a.ulRequestId;
        ASSERT_EQ(slot, round);
        // The mailboxes are made on the cycle thread, so the state is polled, for up to 2000 * 5
        // ms = 10 s.
        for (int i = 0; i < 2000 && Get(slot, State) != 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(Get(slot, State), 2u) << "the mailboxes are made in the cycle";
        Set(slot, State, 3);
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        // Called right after the acceptance is written: the end-connect itself waits until the
        // cycle thread has seen it.
        ASSERT_EQ(GwClientCommDrvShmEndConnect(&a, &h), ERR_OK);
        const RTS_UI8 data[3] = {1, 2, 3};
        RTS_UI32 sent = 0;
        EXPECT_EQ(GwClientCommDrvShmSend(h, data, sizeof(data), &sent), ERR_OK);
        EXPECT_EQ(sent, 3u);
        RTS_UI8 buf[3];
        GW_COMM_BUFFER b = {buf, 0};
        // Nothing was put into the to-client mailbox, so an open connection answers pending and
        // not an error.
        EXPECT_EQ(GwClientCommDrvShmReceive(h, &b, sizeof(buf)), ERR_PENDING);
        EXPECT_EQ(GwClientCommDrvShmClose(h), ERR_OK);
        EXPECT_EQ(Get(slot, State), 4u);
    }
    stop = true;
    cycle.join();
    CmpGwClientCommDrvShm__HookFunction(CH_EXIT_COMM, 0, 0);
}

TEST_F(GwClientShm, WithoutGatewayOrRecordOrWithForeignObjectTheConnectFails)
{
    GW_ASYNC_RESULT a = {};
    // These calls must come before StartGateway, as they need the service object to be absent.
    EXPECT_EQ(Begin(&a), ERR_FAILED); /* no service object */
    EXPECT_EQ(Begin(nullptr), ERR_FAILED); /* synchronous calls */
    StartGateway(0x12345678);
    EXPECT_EQ(Begin(&a), ERR_FAILED); /* wrong magic word */
}

TEST_F(GwClientShm, ParametersAndBaseName)
{
    StartGateway();
    char other[] = "Other", same[] = "GWDrvSharedMemShm", empty[] = "";
    // The rows run in order against one driver and build on each other: the first connect settles
    // the base name that the later rows are measured against. The refused rows have an unknown
    // parameter id, a wrong type or the same parameter twice. Three rows end pending, well within
    // the ten slots.
    struct Case {
        std::vector<GW_PARAMETER_VALUE> values;
        RTS_RESULT expected;
    } cases[] = {
        {{{0, GW_PARAM_TYPE_STRING, empty}}, ERR_PENDING}, /* no value: the default, now fixed */
        {{{0, GW_PARAM_TYPE_STRING, other}}, ERR_PARAMETER}, /* a different name later */
        {{{0, GW_PARAM_TYPE_STRING, same}}, ERR_PENDING},
        {{{1, GW_PARAM_TYPE_STRING, same}}, ERR_PARAMETER},
        {{{0, GW_PARAM_TYPE_UINT16, same}}, ERR_PARAMETER},
        {{{0, GW_PARAM_TYPE_STRING, same}, {0, GW_PARAM_TYPE_STRING, same}}, ERR_PARAMETER},
        {{}, ERR_PENDING},
    };
    // Not const, because the parameter list takes a writable pointer into the row's values.
    for (Case &c : cases) {
        GW_PARAMETER_LIST list = {(RTS_UI32)c.values.size(), c.values.data()};
        GW_ASYNC_RESULT a = {};
        EXPECT_EQ(Begin(&a, &list), c.expected) << c.values.size();
    }
}

TEST_F(GwClientShm, TenSlotsThenEleventhGets11)
{
    StartGateway();
    GW_ASYNC_RESULT a[11] = {};
    // No cycle runs in between: the reservation is made inside the begin-connect, lowest free slot
    // first, and shows as state 1 at once.
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(Begin(&a[i]), ERR_PENDING);
        EXPECT_EQ(a[i].ulRequestId, (RTS_UI32)i);
        EXPECT_EQ(Get(i, State), 1u);
    }
    // All ten slots are reserved, so the request is turned down with a result of its own and not
    // with ERR_FAILED.
    EXPECT_EQ(Begin(&a[10]), ERR_NUMPENDING);
}

TEST_F(GwClientShm, AcceptedConnectCompletesOnce)
{
    StartGateway();
    Set(0, State, 3); /* taken by someone else: the first free slot is 1 */
    Completion done;
    RTS_HANDLE h = Connect(&done);
    EXPECT_EQ(h, (RTS_HANDLE)(RTS_UINTPTR)1);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(GwClientCommDrvShmClose(h), ERR_OK);
    // The close leaves 4 and not 0: the slot is not free until the gateway has seen the close and
    // reset it.
    EXPECT_EQ(Get(1, State), 4u);
    EXPECT_FALSE(Exists(Box(1, true)) || Exists(Box(1, false)));
}

TEST_F(GwClientShm, RefusedConnectFailsAndFreesTheSlot)
{
    StartGateway();
    Completion done;
    GW_ASYNC_RESULT a = {&done, OnComplete, nullptr, 0};
    ASSERT_EQ(Begin(&a), ERR_PENDING);
    Cycles(47);
    // The mailboxes are made and the slot waits at 2; 5 is the gateway's refusal.
    Set(0, State, 5);
    Cycles(47);
    EXPECT_EQ(done.calls, 1);
    /* Completed once: later handshake steps leave it to the end-connect, which deletes its event. */
    Cycles(3 * 47);
    EXPECT_EQ(done.calls, 1);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(GwClientCommDrvShmEndConnect(&a, &h), ERR_FAILED);
    EXPECT_EQ(done.calls, 1);
    // A failed connect puts the slot back to 0 itself, unlike the close of an accepted connection,
    // which leaves 4 for the gateway.
    EXPECT_EQ(Get(0, State), 0u);
    EXPECT_FALSE(Exists(Box(0, true)));
}

/* Whether some descriptor other than the test's holds a lock on slot's record of the service
   object: what the gateway looks at to tell a client that lives from one that is gone. */
bool SlotLockedElsewhere(int slot)
{
    // A descriptor of its own is essential: locks of this kind belong to the open file
    // description, so one taken by the driver in this same process still counts as a conflict. If
    // the object cannot be opened the answer is the same as for an unlocked slot.
    int fd = shm_open("GWDrvSharedMemShm", O_RDWR, 0);
    if (fd < 0)
        return false;
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    // The range is the slot's 28-byte record: slot 1 covers bytes 44 to 71. A lock on a
    // neighbouring slot does not overlap it.
    l.l_start = 16 + 28 * slot;
    l.l_len = 28;
    // The call places no lock. It sets l_type to F_UNLCK if the lock could be had and otherwise
    // describes the one in the way. The zeroed structure also supplies the l_pid of 0 that this
    // command requires.
    const bool held = fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    // Closing releases just locks of this open file description. With classic process-wide locks
    // it would drop the driver's lock as well.
    close(fd);
    return held;
}

TEST_F(GwClientShm, HoldsTheSlotLockWhileTheSlotIsItsAndSkipsASlotLockedElsewhere)
{
    StartGateway();
    /* Another live client holds slot 0 although its state shows free: it is not taken. */
    int other = shm_open("GWDrvSharedMemShm", O_RDWR, 0);
    ASSERT_GE(other, 0);
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 16;
    l.l_len = 28;
    // Held through the descriptor other until that is closed, so slot 0 stays locked for the whole
    // first part of the test.
    ASSERT_EQ(fcntl(other, F_OFD_SETLK, &l), 0);
    Completion done;
    RTS_HANDLE h = Connect(&done);
    ASSERT_EQ(h, (RTS_HANDLE)(RTS_UINTPTR)1);
    EXPECT_EQ(Get(0, State), 0u);
    EXPECT_TRUE(SlotLockedElsewhere(1));
    EXPECT_EQ(GwClientCommDrvShmClose(h), ERR_OK);
    EXPECT_EQ(Get(1, State), 4u);
    EXPECT_FALSE(SlotLockedElsewhere(1)) << "handed back after its last state change";
    // Gives up the lock on slot 0, so the cases below can reserve that slot.
    close(other);

    /* Each way a connect ends as failed hands the slot's lock back with the slot. */
    struct Case {
        const char *what;
        RTS_UI32 gatewayWrites;
    } cases[] = {{"refused", 5}, {"reservation taken by a foreign value", 7}};
    for (const Case &c : cases) {
        // The first part left slot 1 at 4. Clearing all states lets each case start from a free
        // table.
        for (int i = 0; i < 10; i++)
            Set(i, State, 0);
        GW_ASYNC_RESULT a = {};
        ASSERT_EQ(Begin(&a), ERR_PENDING) << c.what;
        const int slot = (int)a.ulRequestId;
        EXPECT_TRUE(SlotLockedElsewhere(slot)) << c.what;
        // The refusal is written once the slot has reached 2. The foreign value 7 is written while
        // the slot is still at 1, so the two cases end the connect at different steps of the
        // handshake.
        if (c.gatewayWrites == 5)
            Cycles(47); /* mailboxes made, waiting for the gateway */
        Set(slot, State, c.gatewayWrites);
        Cycles(47);
        RTS_HANDLE hFailed = RTS_INVALID_HANDLE;
        EXPECT_EQ(GwClientCommDrvShmEndConnect(&a, &hFailed), ERR_FAILED) << c.what;
        EXPECT_FALSE(SlotLockedElsewhere(slot)) << c.what;
    }
}

TEST_F(GwClientShm, GatewayThatNeverAcceptsIsGivenUpAfter5000Ms)
{
    StartGateway();
    GW_ASYNC_RESULT a = {};
    ASSERT_EQ(Begin(&a), ERR_PENDING);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> ended{false};
    // The end-connect blocks the test thread, so the cycle that notices the time limit has to run
    // on another one.
    std::thread cycle([&ended] {
        while (!ended) {
            Cycles(47);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(GwClientCommDrvShmEndConnect(&a, &h), ERR_FAILED);
    ended = true;
    // Checks the lower limit alone: giving up early is an error, while a loaded machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    cycle.join();
    EXPECT_EQ(Get(0, State), 0u);
}

TEST_F(GwClientShm, LongSendMovesTenThousandAtATimeAndShortReadsKeepTheRest)
{
    StartGateway();
    Completion done;
    RTS_HANDLE h = Connect(&done);
    Map toGw(Box(0, true), kBox, false), toCl(Box(0, false), kBox, false);
    ASSERT_TRUE(toGw.p != nullptr && toCl.p != nullptr);

    std::vector<RTS_UI8> data(25000);
    // The pattern repeats every 256 bytes and 10000 is not a multiple of 256, so a piece sent
    // twice or from the wrong place differs from the expected data.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (RTS_UI8)(i * 7);
    std::vector<RTS_UI32> pieces;
    std::vector<RTS_UI8> got;
    for (RTS_UI32 sent = 0; sent < data.size();) {
        RTS_UI32 n = 0;
        ASSERT_EQ(GwClientCommDrvShmSend(h, data.data() + sent, (RTS_UI32)data.size() - sent, &n), ERR_OK);
        // The mailbox still holds the last piece. The call must answer pending and leave the bytes
        // alone, which the comparison of got with data would show.
        EXPECT_EQ(GwClientCommDrvShmSend(h, data.data(), 1, &n), ERR_PENDING); /* not yet taken */
        EXPECT_EQ(Get(0, ToGwPresent), 1u);
        // The length is read from the slot record, as a gateway would do it, and not from n. The
        // 25000 bytes arrive as 10000, 10000 and 5000.
        const RTS_UI32 len = Get(0, ToGwLength);
        pieces.push_back(len);
        got.insert(got.end(), toGw.p, toGw.p + len);
        sent += len;
        // Cleared after the copy, because the cleared flag allows the driver to write the next
        // piece over this one.
        Set(0, ToGwPresent, 0); /* the gateway took it */
    }
    EXPECT_EQ(pieces, (std::vector<RTS_UI32>{10000, 10000, 5000}));
    EXPECT_EQ(got, data);

    GW_COMM_BUFFER b = {nullptr, 0};
    RTS_UI8 buf[100] = {};
    b.pData = buf;
    EXPECT_EQ(GwClientCommDrvShmReceive(h, &b, sizeof(buf)), ERR_PENDING);
    for (int i = 0; i < 100; i++)
        toCl.p[i] = (RTS_UI8)i;
    Set(0, ToClLength, 100);
    Set(0, ToClOffset, 0);
    Set(0, ToClPresent, 1);
    // Takes 30 of 100 bytes, so the message stays announced. The next read asks for 100, gets the
    // remaining 70, and with that the flag is cleared.
    ASSERT_EQ(GwClientCommDrvShmReceive(h, &b, 30), ERR_OK);
    EXPECT_EQ(b.ulCount, 30u);
    EXPECT_EQ(Get(0, ToClPresent), 1u);
    b.pData = buf + 30;
    ASSERT_EQ(GwClientCommDrvShmReceive(h, &b, 100), ERR_OK);
    EXPECT_EQ(b.ulCount, 70u);
    EXPECT_EQ(Get(0, ToClPresent), 0u);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(buf[i], (RTS_UI8)i);
}

TEST_F(GwClientShm, ForeignValuesDropTheConnectionWithoutReadingOutside)
{
    StartGateway();
    Completion done;
    RTS_HANDLE h = Connect(&done);
    // One value past each limit: a length over the 10000-byte mailbox, an offset of 101 in a
    // message of 100, and a state beyond the known ones.
    struct Case {
        Field field;
        RTS_UI32 value;
    } cases[] = {{ToClLength, 10001}, {ToClOffset, 101}, {State, 6}};
    for (const Case &c : cases) {
        // The whole record is put right for each row, as the row before left a bad value in it.
        // The row's own value is written last so that it stands.
        Set(0, State, 3);
        Set(0, ToClLength, 100);
        Set(0, ToClOffset, 0);
        Set(0, ToClPresent, 1);
        Set(0, c.field, c.value);
        RTS_UI8 buf[200];
        GW_COMM_BUFFER b = {buf, 0};
        EXPECT_EQ(GwClientCommDrvShmReceive(h, &b, sizeof(buf)), ERR_CONNECTION_LOST) << c.field;
        EXPECT_EQ(b.ulCount, 0u);
    }
    // The connection is still open when TearDown shuts the driver down, so it is left with an
    // accepted state and no message announced.
    Set(0, State, 3);
    Set(0, ToClPresent, 0);
}

TEST_F(GwClientShm, ShrunkObjectsDropTheConnectionInsteadOfFaulting)
{
    StartGateway();
    /* Another process of the user shrinks an object while a message is announced in it. */
    struct Case {
        const char *what;
        bool toGateway; /* which mailbox; the service object when neither */
        bool service;
        off_t size;
    } cases[] = {
        {"to-client mailbox emptied", false, false, 0},
        {"to-client mailbox shorter than the message", false, false, 50},
        {"to-gateway mailbox emptied", true, false, 0},
        {"service object cut into the slot table", false, true, 40},
    };
    for (const Case &c : cases) {
        Completion done;
        RTS_HANDLE h = Connect(&done);
        const int slot = (int)(RTS_UINTPTR)h;
        Set(slot, ToClLength, 100);
        Set(slot, ToClOffset, 0);
        Set(slot, ToClPresent, 1);
        const std::string name = c.service ? "GWDrvSharedMemShm" : Box(slot, c.toGateway);
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0) << c.what;
        // Done after the connect, so the driver already has its mappings and cannot notice the
        // change by opening the object.
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        RTS_UI8 buf[200] = {};
        GW_COMM_BUFFER b = {buf, 0};
        RTS_UI32 n = 0;
        if (c.toGateway)
            EXPECT_EQ(GwClientCommDrvShmSend(h, buf, sizeof(buf), &n), ERR_CONNECTION_LOST) << c.what;
        else
            EXPECT_EQ(GwClientCommDrvShmReceive(h, &b, sizeof(buf)), ERR_CONNECTION_LOST) << c.what;
        // Each row makes one of the two calls and the other count stays 0, so the sum shows that
        // no byte was reported as moved.
        EXPECT_EQ(b.ulCount + n, 0u) << c.what;
        /* Closing the connection touches the shrunk objects again. */
        EXPECT_EQ(GwClientCommDrvShmClose(h), ERR_OK) << c.what;
        // The descriptor still reaches the object even if the close has unlinked its name. The
        // bytes that come back read as zero.
        ASSERT_EQ(ftruncate(fd, c.service ? (off_t)kServiceBytes : (off_t)kBox), 0);
        close(fd);
        if (c.service) {
            const RTS_UI32 head[4] = {0xAB4621FC, 0xF423121C, 0, 10};
            memcpy(service_.p, head, sizeof(head));
        }
        // The close leaves its slot in use as far as the table goes; without this the next row
        // would not start with slot 0.
        for (int i = 0; i < 10; i++)
            Set(i, State, 0);
    }
}

TEST_F(GwClientShm, ClosedByTheGatewayAnswers10AndTheSlotIsFreed)
{
    StartGateway();
    Completion done;
    RTS_HANDLE h = Connect(&done);
    // The same value that refuses a waiting connect closes an accepted connection.
    Set(0, State, 5);
    Cycles(47);
    // The driver's cycle answers the gateway's close by freeing the slot, before the caller has
    // closed its handle.
    EXPECT_EQ(Get(0, State), 0u);
    RTS_UI32 n = 0;
    RTS_UI8 byte = 1;
    // The old handle answers pending and not ERR_CONNECTION_LOST, in both directions.
    EXPECT_EQ(GwClientCommDrvShmSend(h, &byte, 1, &n), ERR_PENDING);
    GW_COMM_BUFFER b = {&byte, 0};
    EXPECT_EQ(GwClientCommDrvShmReceive(h, &b, 1), ERR_PENDING);
    /* A new client on the slot is not disturbed by the old connection's close. */
    Set(0, State, 1);
    // The handle still closes without error, but the slot is no longer its own: writing 4 here
    // would end the new client's reservation.
    EXPECT_EQ(GwClientCommDrvShmClose(h), ERR_OK);
    EXPECT_EQ(Get(0, State), 1u);
}

TEST_F(GwClientShm, StaleMailboxesAreMadeAnewAndAnOpenedAreaIsNotUnlinkedByItsOtherSide)
{
    StartGateway();
    {
        // The mapping ends with this block but the name stays, so the driver finds an object of 64
        // bytes where it needs 10000.
        Map stale(Box(0, true), 64, true); /* left by an earlier run, too small */
        ASSERT_NE(stale.p, nullptr);
    }
    Completion done;
    RTS_HANDLE h = Connect(&done);
    struct stat st = {};
    ASSERT_EQ(stat(("/dev/shm/" + Box(0, true)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)kBox);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    /* The gateway side of this same process holds a mailbox: the client's delete unlinks nothing. */
    RTS_SIZE size = kBox;
    RTS_RESULT r = ERR_OK;
    // A second opening of the same area inside this process. While it lasts, the driver's close
    // must leave the name in place; the other mailbox has no such user and does go.
    RTS_HANDLE hOther = SysSharedMemoryOpen(Box(0, false).c_str(), nullptr, &size, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(GwClientCommDrvShmClose(h), ERR_OK);
    EXPECT_TRUE(Exists(Box(0, false)));
    EXPECT_FALSE(Exists(Box(0, true)));
    EXPECT_EQ(SysSharedMemoryClose(hOther), ERR_OK);
}

/* Both drivers meet: the real gateway binary (a child of the test, so in its namespaces) answers a
   version request that the client driver carries. */
TEST_F(GwClientShm, ReachesTheGatewayOfTheRealBinary)
{
    const char *bin = getenv("RTS_BINARY_DIR");
    // Made absolute because the child changes its folder before it starts the binary. A path that
    // does not resolve leaves the string empty and the test is skipped.
    char *full = realpath((std::string(bin != nullptr ? bin : ".") + "/pelmoracontrol").c_str(), nullptr);
    const std::string binary = full != nullptr ? full : "";
    free(full);
    if (binary.empty() || access(binary.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no gateway binary";
    TempDir dir("gwshm");
    ASSERT_FALSE(dir.Dir().empty());
    dir.Write("Gateway.cfg", ";linux\n[SysMem]\nLinux.Memlock=0\n[CmpGwCommDrvTcp]\nLocalAddress=127.0.0.1\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child runs in the temporary folder, where Gateway.cfg was written and where out.txt
        // collects its output for the checks below.
        if (chdir(dir.Dir().c_str()) == 0) {
            int fd = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            support::KeepSchedulingAfterExec();
            execl(binary.c_str(), binary.c_str(), (char *)nullptr);
        }
        // Reached when the folder or the start of the binary fails. _exit ends the child without
        // running the exit handlers it inherited from the test.
        _exit(127);
    }
    // Stops the gateway on each way out of the test, failed assertions included. It is declared
    // after dir and so destroyed before it, while out.txt can still be read.
    struct Child {
        pid_t pid;
        const TempDir &dir;
        ~Child()
        {
            /* a gateway that does not end within 30 s of its stop is ended by force */
            kill(pid, SIGTERM);
            int st = -1, sent = 0;
            pid_t ended = 0;
            // Polls instead of blocking, so a gateway that hangs cannot hang the test: 3000 * 10
            // ms = 30 s.
            for (int i = 0; i < 3000 && (ended = waitpid(pid, &st, WNOHANG)) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (ended == 0) {
                ADD_FAILURE() << "the gateway did not end within 30 s of its stop";
                kill(pid, SIGKILL);
                sent = SIGKILL;
                waitpid(pid, &st, 0);
            }
            /* its output is checked before the folder goes */
            const std::string fault = support::ProcessFault(dir.Read("out.txt"), st, sent);
            if (!fault.empty())
                ADD_FAILURE() << "the gateway: " << fault;
        }
    } child{pid, dir};
    bool up = false;
    // Maps the object afresh on each try, since at first it may not exist at all. The limit is
    // 2000 * 10 ms = 20 s.
    for (int i = 0; i < 2000 && !up; i++) {
        Map m("GWDrvSharedMemShm", kServiceBytes, false);
        RTS_UI32 magic = 0;
        /* the gateway may have made the object but not yet sized it: a read past its end faults */
        struct stat st{};
        if (m.p != nullptr && stat("/dev/shm/GWDrvSharedMemShm", &st) == 0 && st.st_size >= static_cast<off_t>(kServiceBytes))
            memcpy(&magic, m.p, 4);
        // A missing or still unsized object leaves magic at 0, which counts as not up yet.
        up = magic == 0xAB4621FC;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << dir.Read("out.txt");

    std::atomic<bool> stop{false};
    // Started once the gateway is up. The blocking end-connect below needs the driver's cycle to
    // run beside it.
    std::thread cycle([&stop] {
        while (!stop) {
            Cycles(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    GW_ASYNC_RESULT a = {};
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ASSERT_EQ(Begin(&a), ERR_PENDING);
    // Kept and asserted after the join: leaving the test while the cycle thread is still joinable
    // would terminate the process.
    RTS_RESULT rEnd = GwClientCommDrvShmEndConnect(&a, &h);
    std::vector<RTS_UI8> reply;
    if (rEnd == ERR_OK) {
        /* Version request 2.0 with request id 7 */
        const RTS_UI8 req[20] = {0x6B, 0x6A, 0x77, 0xB6, 1, 0, 1, 0, 7, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0};
        RTS_UI32 sent = 0;
        // A send may take fewer bytes than offered, or none while the mailbox is full, so the loop
        // goes on from sent until all 20 are out or the tries are used up.
        for (int i = 0; i < 5000 && sent < sizeof(req); i++) {
            RTS_UI32 n = 0;
            if (GwClientCommDrvShmSend(h, req + sent, sizeof(req) - sent, &n) == ERR_OK)
                sent += n;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(sent, sizeof(req));
        for (int i = 0; i < 5000 && reply.size() < 20; i++) {
            RTS_UI8 buf[64];
            GW_COMM_BUFFER b = {buf, 0};
            // Asks for just the bytes still missing, so the reply cannot grow past 20 however the
            // gateway splits it.
            if (GwClientCommDrvShmReceive(h, &b, (RTS_UI32)(20 - reply.size())) == ERR_OK && b.ulCount > 0)
                reply.insert(reply.end(), buf, buf + b.ulCount);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(GwClientCommDrvShmClose(h), ERR_OK);
    }
    stop = true;
    cycle.join();
    ASSERT_EQ(rEnd, ERR_OK) << dir.Read("out.txt");
    const std::vector<RTS_UI8> expected = {0x04, 0xEF, 0xEF, 0xB3, 7, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(reply, expected);
    /* The gateway frees the slot the client closed. */
    Map m("GWDrvSharedMemShm", kServiceBytes, false);
    ASSERT_NE(m.p, nullptr);
    // Starts from 4, the value the close leaves, so the loop looks at least once.
    RTS_UI32 state = 4;
    for (int i = 0; i < 2000 && state != 0; i++) {
        // Slot 0's state, at byte 40. It is read through a mapping of its own because service_ is
        // empty when the real gateway owns the object.
        memcpy(&state, m.p + 16 + 24, 4);
        if (state != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(state, 0u);
}

} // namespace
