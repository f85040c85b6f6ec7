// Target identity: node name from the settings or the host name, node-name changes and their
// events, the identity event, the identity check with its masks, and the serial number from the
// hardware address, the settings or generated (and stored) inside a container.
#include <gtest/gtest.h>

#include "SysTargetInternal.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "CMUtils.h"
#include "../SysSem/SettingsFile.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tests the target component against a simulated machine. The fakes for host name, adapters and
// random numbers read file-level variables that a test changes to set up its case, and the fixture
// installs them through an operations table. Start() loads a settings text and, unless told
// otherwise, runs the entry function and the init hooks; TearDown() undoes this in reverse. The
// memory pool is initialised once for the whole program, before the first test.
struct TargetEnv : ::testing::Environment {
    void SetUp() override { CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0); }
};
// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new TargetEnv);

/* ---- fakes of the machine ---- */

std::string g_host = "abc";
bool g_hostFails = false;
// The adapter fakes hand out pointers into this vector, so it must not change during a walk over
// the adapters.
std::vector<ADAPTER_INFO> g_adapters;
RTS_RESULT g_randomResult = ERR_OK;
int g_randomCalls = 0;

int FakeHostName(char *name, RTS_SIZE size)
{
    if (g_hostFails)
        return -1;
    snprintf(name, size, "%s", g_host.c_str());
    return 0;
}
ADAPTER_INFO *FakeFirst(RTS_RESULT *r)
{
    *r = g_adapters.empty() ? ERR_FAILED : ERR_OK;
    return g_adapters.empty() ? nullptr : &g_adapters[0];
}
ADAPTER_INFO *FakeNext(ADAPTER_INFO *prev, RTS_RESULT *r)
{
    // The index comes from the pointer distance, so prev must point into g_adapters. With two
    // adapters, the first gives index 1 and the second gives 2, which ends the walk.
    size_t i = static_cast<size_t>(prev - g_adapters.data()) + 1;
    *r = i < g_adapters.size() ? ERR_OK : ERR_END_OF_OBJECT;
    return i < g_adapters.size() ? &g_adapters[i] : nullptr;
}
RTS_RESULT FakeRandom(RTS_UI32 n, RtsByteString *bs)
{
    g_randomCalls++;
    if (g_randomResult != ERR_OK)
        return g_randomResult;
    /* the caller hands an empty byte string whose capacity holds the bytes */
    EXPECT_EQ(bs->ui32Len, 0u);
    EXPECT_GE(bs->ui32MaxLen, n);
    EXPECT_EQ(bs->bAllocated, 0);
    // The bytes count up from 1, so a generated serial is predictable: eight bytes 01 to 08 appear
    // as "0807060504030201", last byte first.
    for (RTS_UI32 i = 0; i < n; i++)
        bs->pByData[i] = static_cast<RTS_UI8>(i + 1);
    bs->ui32Len = n;
    return ERR_OK;
}

ADAPTER_INFO Adapter(std::vector<RTS_UI8> mac)
{
    ADAPTER_INFO a = {};
    // Six bytes are copied whatever the vector's length, so callers must pass at least six.
    memcpy(a.byMacAddress, mac.data(), 6);
    return a;
}

std::vector<RTS_WCHAR> W(const std::string &s)
{
    // Widens one character at a time, which suits plain ASCII. The result is a temporary when used
    // as W("x").data(); it lives to the end of that full expression, long enough for the call.
    std::vector<RTS_WCHAR> w(s.begin(), s.end());
    w.push_back(0);
    return w;
}

std::string Narrow(const RTS_WCHAR *w)
{
    std::string s;
    for (; *w; w++)
        s += static_cast<char>(*w);
    return s;
}

// Gives each test its own temporary directory, fresh fakes and a component without state from the
// test before. The hook pointer stays null until Start() has run the entry function, and this
// tells TearDown() whether there is anything to shut down.
class TargetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/systarget_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Only the path is set here. The file does not exist until EnterContainer() makes it, so a
        // test starts outside a container.
        marker_ = dir_ + "/.docker_initialized";
        g_host = "abc";
        g_hostFails = false;
        // The first adapter has an all-zero address; the serial tests expect the address of the
        // second, so the first must be passed over.
        g_adapters = {Adapter({0, 0, 0, 0, 0, 0}), Adapter({0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc})};
        g_randomResult = ERR_OK;
        g_randomCalls = 0;
        // The table stores a raw pointer into marker_, which must therefore stay unchanged while
        // the table is installed.
        ops_ = {FakeHostName, marker_.c_str(), FakeFirst, FakeNext, FakeRandom};
        SysTargetSetOsOps(&ops_);
        SysTargetResetState();
    }
    void TearDown() override
    {
        if (hook_ != nullptr) {
            // The exit hooks run in the opposite order to the init hooks in Start(), while events
            // and settings still exist.
            hook_(CH_EXIT3, 0, 0);
            hook_(CH_EXIT2, 0, 0);
        }
        EventDeleteAll();
        settings_.reset();
        // ops_ dies with the fixture, so the component must not keep its address.
        SysTargetSetOsOps(nullptr);
        SysTargetResetState();
        // rmdir removes only empty directories, so the marker goes first. Where no test made it,
        // unlink fails without effect.
        unlink(marker_.c_str());
        rmdir(dir_.c_str());
    }
    void Start(const std::string &cfg, bool hooks = true)
    {
        settings_ = std::make_unique<SettingsFile>(cfg);
        ASSERT_EQ(settings_->Result(), ERR_OK);
        // Without hooks a test sees the component with settings alone, and hook_ stays null.
        if (!hooks)
            return;
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(SysTarget__Entry(&rec), ERR_OK);
        EXPECT_EQ(rec.CmpId, CMPID_SysTarget);
        hook_ = rec.pfHookFunction;
        ASSERT_EQ(hook_(CH_INIT2, 0, 0), ERR_OK);
        ASSERT_EQ(hook_(CH_INIT3, 0, 0), ERR_OK);
    }
    std::string NodeName(RTS_SIZE *pSize = nullptr)
    {
        RTS_WCHAR buf[128] = {};
        // The size counts characters, not bytes: capacity on the way in, length with the
        // terminating null on the way out.
        RTS_SIZE n = 128;
        EXPECT_EQ(SysTargetGetNodeName(buf, &n), ERR_OK);
        if (pSize != nullptr)
            *pSize = n;
        return Narrow(buf);
    }
    // An empty file is enough, since its presence alone marks the container.
    void EnterContainer() { fclose(fopen(marker_.c_str(), "w")); }
    std::string Setting(const char *key)
    {
        char v[128] = {};
        RTS_I32 len = sizeof(v);
        // A missing key becomes a text of its own, so that tests can compare it like a value.
        if (SettgGetStringValue("SysTarget", key, v, &len, "", 0) != ERR_OK)
            return "<missing>";
        return v;
    }
    std::string dir_, marker_;
    SYSTARGET_OS_OPS ops_ = {};
    std::unique_ptr<SettingsFile> settings_;
    PF_HOOK_FUNCTION hook_ = nullptr;
};

TEST_F(TargetTest, NodeNameFromSettingsElseHostNameElseFallback)
{
    Start("[SysTarget]\n", false);
    RTS_SIZE n = 0;
    EXPECT_EQ(NodeName(&n), "abc");
    // Three letters and the terminating null.
    EXPECT_EQ(n, 4u);
    // An empty host name must be treated like a failed query, which is tried next.
    g_host = "";
    EXPECT_EQ(NodeName(&n), "My Linux.ARM64 Device");
    // The fallback has 21 characters, plus the null.
    EXPECT_EQ(n, 22u);
    g_hostFails = true;
    EXPECT_EQ(NodeName(&n), "My Linux.ARM64 Device");
    n = 0;
    // A null buffer asks for the needed size only. With no size pointer either, there is nothing
    // to return, hence the parameter error below.
    EXPECT_EQ(SysTargetGetNodeName(nullptr, &n), ERR_OK);
    EXPECT_EQ(n, 22u);
    EXPECT_EQ(SysTargetGetNodeName(nullptr, nullptr), ERR_PARAMETER);
    RTS_WCHAR buf[8];
    n = 8;
    // This getter reports a missing setting as a failure and does not fall back to the host name.
    EXPECT_EQ(SysTargetGetConfiguredNodeName(buf, &n), ERR_FAILED);
}

TEST_F(TargetTest, ConfiguredNodeNameAndItsBuffer)
{
    Start("[SysTarget]\nNodeName=plc-7\n", false);
    RTS_SIZE n = 0;
    EXPECT_EQ(NodeName(&n), "plc-7");
    EXPECT_EQ(n, 6u);
    RTS_WCHAR small[3];
    n = 3;
    EXPECT_EQ(SysTargetGetConfiguredNodeName(small, &n), ERR_BUFFERSIZE);
    /* a configured name that does not fit falls back to the host name */
    n = 4;
    RTS_WCHAR four[4];
    // "plc-7" needs six characters, but "abc" fills the four exactly.
    EXPECT_EQ(SysTargetGetNodeName(four, &n), ERR_OK);
    EXPECT_EQ(Narrow(four), "abc");
    n = 0;
    EXPECT_EQ(SysTargetGetConfiguredNodeName(nullptr, &n), ERR_OK);
    EXPECT_EQ(n, 6u);
}

// The callbacks are plain functions without a context, so counters and veto travel through these
// variables.
int g_changing = 0, g_changed = 0;
RTS_RESULT g_veto = ERR_OK;
void OnChanging(EVENT_PARAM *p)
{
    g_changing++;
    // The answer goes back inside the event parameter, where the poster reads it once the callback
    // returns.
    static_cast<NODENAME_EVENT_PARAM *>(p->pParameter)->result = g_veto;
}
void OnChanged(EVENT_PARAM *) { g_changed++; }

TEST_F(TargetTest, SetNodeNameLimitsEventsAndVeto)
{
    Start("[SysTarget]\nNodeName=old\n");
    RTS_HANDLE h1 = EventOpen(EVT_SysTarget_NodeNameChanging, CMPID_SysTarget, nullptr);
    RTS_HANDLE h2 = EventOpen(EVT_SysTarget_NodeNameChanged, CMPID_SysTarget, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h1, OnChanging, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(h2, OnChanged, 0), ERR_OK);
    g_changing = g_changed = 0;
    g_veto = ERR_OK;

    // 50 characters are refused and 49 accepted below, so the limit is 50 with the null. The
    // refusal comes before the events: neither counter moves.
    EXPECT_EQ(SysTargetSetNodeName(W(std::string(50, 'n')).data()), ERR_OUT_OF_LIMITS);
    EXPECT_EQ(g_changing + g_changed, 0);
    EXPECT_EQ(SysTargetSetNodeName(nullptr), ERR_PARAMETER);

    std::string name49(49, 'n');
    EXPECT_EQ(SysTargetSetNodeName(W(name49).data()), ERR_OK);
    EXPECT_EQ(g_changing, 1);
    EXPECT_EQ(g_changed, 1);
    EXPECT_EQ(NodeName(), name49);
    // The new name is in force although "NodeName" no longer yields a string, so the old entry
    // cannot bring back "old".
    EXPECT_EQ(Setting("NodeName"), "<missing>");

    // Pairs a subscriber's answer with the caller's result. ERR_ALREADY_DONE counts as success
    // although the name stays as it was, two codes are passed on unchanged, and an unlisted code
    // such as 77 becomes ERR_FAILED.
    struct {
        RTS_RESULT veto, result;
    } rows[] = {{ERR_ALREADY_DONE, ERR_OK}, {ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED},
                {ERR_NO_ACCESS_RIGHTS, ERR_NO_ACCESS_RIGHTS}, {ERR_FAILED, ERR_FAILED}, {77, ERR_FAILED}};
    for (const auto &r : rows) {
        g_veto = r.veto;
        g_changed = 0;
        EXPECT_EQ(SysTargetSetNodeName(W("vetoed").data()), r.result) << r.veto;
        EXPECT_EQ(g_changed, 0);
        EXPECT_EQ(NodeName(), name49); /* settings untouched */
    }
    g_veto = ERR_OK;
    // An empty name takes the configured one away, so the node name is the host name again.
    EXPECT_EQ(SysTargetSetNodeName(W("").data()), ERR_OK);
    EXPECT_EQ(NodeName(), "abc");
    RTS_SIZE n = 0;
    EXPECT_EQ(SysTargetGetConfiguredNodeName(nullptr, &n), ERR_FAILED);
    EventUnregisterCallbackFunction(h1, OnChanging);
    EventUnregisterCallbackFunction(h2, OnChanged);
    EventClose(h1);
    EventClose(h2);
}

TEST_F(TargetTest, OnlineWriteOfNodeNameIsTakenOver)
{
    // The test plays the settings service here. The event is created before Start(), so it already
    // exists when the component's init hooks run.
    RTS_HANDLE hWrite = EventCreate(SETTG_EVENT_WRITE, CMPID_CmpSettings, nullptr);
    Start("[SysTarget]\n");
    char comp[] = "SysTarget", key[] = "NodeName", value[] = "edge-1";
    SETTG_ACCESS_EVENT ev = {};
    ev.value.pszComponent = comp;
    ev.value.pszKey = key;
    ev.value.ulKind = SETTG_KIND_EDITABLE;
    ev.value.u.editable.ulValueType = SETTG_VALUETYPE_STRING;
    ev.value.u.editable.value.pszValue = value;
    // The length leaves out the terminating null: 6 for "edge-1".
    ev.value.u.editable.ulLength = strlen(value);
    EventPost2(hWrite, 2, 1, &ev);
    // This result tells the poster that the component has dealt with the write itself.
    EXPECT_EQ(ev.result, ERR_ALREADY_DONE);
    EXPECT_EQ(NodeName(), "edge-1");
    /* other keys are left to the settings service */
    char other[] = "DeviceName";
    ev.value.pszKey = other;
    // The first post left ERR_ALREADY_DONE in the record. Without this reset, the check below
    // could not tell whether the component had ignored the second key.
    ev.result = ERR_OK;
    EventPost2(hWrite, 2, 1, &ev);
    EXPECT_EQ(ev.result, ERR_OK);
    // The component leaves the event before the test deletes it.
    hook_(CH_EXIT3, 0, 0);
    EventDelete(hWrite);
}

TEST_F(TargetTest, CheckIdentMasks)
{
    // The asked values are type, id and version, and a zero is not compared. By default version
    // 0x04120005 passes and 0x04120100 fails, so the lowest byte is ignored. With
    // TargetVersionMask=0 the lower 0x04110000 passes while the higher 0x04130000 is still
    // refused; clearing the compatibility mask as well lets even 0x05000000 through.
    struct {
        const char *cfg;
        TARGET_IDENT asked;
        RTS_RESULT result;
    } rows[] = {
        {"", {0, 0, 0}, ERR_OK},
        {"", {0x1007, 0x103, 0x04120000}, ERR_OK},
        {"", {0x1008, 0, 0}, ERR_WRONG_TARGET_TYPE},
        {"", {0, 0x104, 0}, ERR_WRONG_TARGET_ID},
        {"", {0x1007, 0x103, 0x04130000}, ERR_INVALID_VERSION},
        {"", {0, 0, 0x04120005}, ERR_OK},
        {"", {0, 0, 0x04120100}, ERR_INVALID_VERSION},
        {"TargetVersionMask=0\n", {0, 0, 0x04110000}, ERR_OK},
        {"TargetVersionMask=0\n", {0, 0, 0x04130000}, ERR_INVALID_VERSION},
        {"TargetVersionMask=0\nTargetVersionCompatibilityMask=0\n", {0, 0, 0x05000000}, ERR_OK},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.cfg) + std::to_string(r.asked.ulTargetVersion));
        Start(std::string("[SysTarget]\n") + r.cfg);
        EXPECT_EQ(SysTargetCheckIdent(&r.asked, nullptr), r.result);
        // Every row has its own configuration, so the component is shut down before the next
        // Start(). Clearing hook_ keeps TearDown() from running the exit hooks again.
        hook_(CH_EXIT3, 0, 0);
        hook_(CH_EXIT2, 0, 0);
        hook_ = nullptr;
        settings_.reset();
    }
    TARGET_IDENT other = {0x1007, 0x103, 0x05000000};
    TARGET_IDENT asked = {0x1007, 0x103, 0x05000000};
    // The second ident takes the place of the target's own, so 0x05000000 matches here.
    EXPECT_EQ(SysTargetCheckIdent(&asked, &other), ERR_OK);
    EXPECT_EQ(SysTargetCheckIdent(nullptr, &other), ERR_PARAMETER);
}

int g_identityPosts = 0;
// Overwrites type, vendor and serial number in place and leaves the other fields alone, so the
// test can check both replaced and kept values.
void OnIdentity(EVENT_PARAM *p)
{
    g_identityPosts++;
    auto *id = static_cast<TARGET_IDENTITY_PARAM *>(p->pParameter);
    EXPECT_EQ(id->ulTargetType, SYSTARGET_TYPE);
    EXPECT_STREQ(id->szDeviceName, "Pelmora Edge Gateway Linux arm64");
    id->ulTargetType = 0x2222;
    strcpy(id->szVendorName, "Other Maker");
    strcpy(id->szSerialNumber, "SN-FROM-MODULE");
}

TEST_F(TargetTest, IdentityEventReplacesValuesOnce)
{
    Start("[SysTarget]\nTargetVersion=0x04130000\n");
    RTS_HANDLE h = EventOpen(EVT_SysTarget_QueryIdentity, CMPID_SysTarget, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h, OnIdentity, 0), ERR_OK);
    g_identityPosts = 0;
    RTS_UI32 v = 0;
    // The first getter posts the event. The getters after it use the answer already collected,
    // which the count of one after six calls confirms.
    EXPECT_EQ(SysTargetGetType(&v), ERR_OK);
    EXPECT_EQ(v, 0x2222u);
    EXPECT_EQ(SysTargetGetId(&v), ERR_OK);
    EXPECT_EQ(v, SYSTARGET_ID);
    EXPECT_EQ(SysTargetGetVersion(&v), ERR_OK);
    EXPECT_EQ(v, 0x04130000u);
    RTS_WCHAR name[100];
    RTS_SIZE n = 100;
    EXPECT_EQ(SysTargetGetVendorName(name, &n), ERR_OK);
    EXPECT_EQ(Narrow(name), "Other Maker");
    EXPECT_EQ(n, 12u);
    n = 100;
    EXPECT_EQ(SysTargetGetDeviceName(name, &n), ERR_OK);
    EXPECT_EQ(Narrow(name), "Pelmora Edge Gateway Linux arm64");
    // With a null pointer here the call supplies a pointer to the text itself; the test neither
    // provides a buffer nor frees one.
    char *serial = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(SysTargetGetSerialNumber(&serial, &size), ERR_OK);
    EXPECT_STREQ(serial, "SN-FROM-MODULE");
    EXPECT_EQ(g_identityPosts, 1);
    EXPECT_EQ(SysTargetGetOperatingSystemId(&v), ERR_OK);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(SysTargetGetProcessorId(&v), ERR_OK);
    EXPECT_EQ(v, 2u);
    EventUnregisterCallbackFunction(h, OnIdentity);
    EventClose(h);
}

TEST_F(TargetTest, DeviceNameFromSettingsAndTooSmallBuffers)
{
    Start("[SysTarget]\nDeviceName=Line 4 gateway\n");
    RTS_WCHAR name[100];
    RTS_SIZE n = 100;
    EXPECT_EQ(SysTargetGetDeviceName(name, &n), ERR_OK);
    EXPECT_EQ(Narrow(name), "Line 4 gateway");
    // 14 characters and the null.
    EXPECT_EQ(n, 15u);
    n = 5;
    EXPECT_EQ(SysTargetGetDeviceName(name, &n), ERR_BUFFERSIZE);
    n = 5;
    EXPECT_EQ(SysTargetGetVendorName(name, &n), ERR_BUFFERSIZE); /* the default name is cut */
    // Although the buffer was too small, the size comes back as the full length needed, 16.
    EXPECT_EQ(n, strlen("Pelmora Systems") + 1);
}

/* Identification asks for the names and the version with every request: each read after a change
   of the settings, or of the host name behind an unconfigured node name, gives the new value. */
TEST_F(TargetTest, NamesAndVersionFollowChangesMadeWhileRunning)
{
    Start("[SysTarget]\nDeviceName=first\nTargetVersion=0x04130000\n");
    auto device = [] {
        RTS_WCHAR name[100];
        RTS_SIZE n = 100;
        EXPECT_EQ(SysTargetGetDeviceName(name, &n), ERR_OK);
        return Narrow(name);
    };
    auto vendor = [] {
        RTS_WCHAR name[100];
        RTS_SIZE n = 100;
        EXPECT_EQ(SysTargetGetVendorName(name, &n), ERR_OK);
        return Narrow(name);
    };
    auto version = [] {
        RTS_UI32 v = 0;
        EXPECT_EQ(SysTargetGetVersion(&v), ERR_OK);
        return v;
    };
    // The steps build on each other: a change acts on the state left by the rows above, so their
    // order matters and the expected values add up. The wide device name wins over "second" while
    // its key exists, and "second" returns once that key is removed.
    struct Step {
        const char *what;
        std::function<void()> change;
        std::string device, vendor, node;
        RTS_UI32 version;
    } steps[] = {
        {"as started", [] {}, "first", "Pelmora Systems", "abc", 0x04130000u},
        {"device name written", [] { SettgSetStringValue("SysTarget", "DeviceName", "second", 6); }, "second", "Pelmora Systems", "abc",
         0x04130000u},
        {"wide device name written",
         [] { SettgSetWStringValue("SysTarget", "DeviceNameUnicode", W("wide").data(), 4); }, "wide", "Pelmora Systems", "abc",
         0x04130000u},
        {"wide device name removed", [] { SettgRemoveKey("SysTarget", "DeviceNameUnicode"); }, "second", "Pelmora Systems", "abc",
         0x04130000u},
        {"vendor and version written",
         [] {
             SettgSetStringValue("SysTarget", "VendorName", "Maker", 5);
             SettgSetIntValue("SysTarget", "TargetVersion", 0x04140000, 16);
         },
         "second", "Maker", "abc", 0x04140000u},
        {"version removed", [] { SettgRemoveKey("SysTarget", "TargetVersion"); }, "second", "Maker", "abc", SYSTARGET_TARGET_VERSION},
        {"host name changed", [] { g_host = "renamed"; }, "second", "Maker", "renamed", SYSTARGET_TARGET_VERSION},
        {"node name configured", [] { SettgSetStringValue("SysTarget", "NodeName", "edge", 4); }, "second", "Maker", "edge",
         SYSTARGET_TARGET_VERSION},
        {"node name removed", [] { SettgRemoveKey("SysTarget", "NodeName"); }, "second", "Maker", "renamed", SYSTARGET_TARGET_VERSION},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Read twice, so that a value remembered by the first read must be right as well.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(device(), step.device);
            EXPECT_EQ(vendor(), step.vendor);
            EXPECT_EQ(NodeName(), step.node);
            EXPECT_EQ(version(), step.version);
        }
    }
}

TEST_F(TargetTest, SerialFromTheHardwareAddressOutsideAContainer)
{
    Start("[SysTarget]\nSerialNumber=configured\n");
    char buf[65];
    char *p = buf;
    RTS_UI32 size = sizeof(buf);
    EXPECT_EQ(SysTargetGetSerialNumber(&p, &size), ERR_OK);
    // Outside a container the hardware address wins over the configured serial: twelve upper-case
    // digits, 13 characters with the null.
    EXPECT_STREQ(buf, "001122AABBCC");
    EXPECT_EQ(size, 13u);
    size = 0;
    // A buffer of size 0 is an error, whereas a null first argument is a plain query for the size.
    EXPECT_EQ(SysTargetGetSerialNumber(&p, &size), ERR_PARAMETER);
    EXPECT_EQ(SysTargetGetSerialNumber(nullptr, &size), ERR_OK);
    EXPECT_EQ(size, 13u);
    size = 5;
    EXPECT_EQ(SysTargetGetSerialNumber(&p, &size), ERR_BUFFERSIZE);
    // The text is cut to fit even though the call reports an error: four digits and the null fill
    // the five characters.
    EXPECT_STREQ(buf, "0011");
    EXPECT_EQ(g_randomCalls, 0);
}

TEST_F(TargetTest, SerialInAContainerIsConfiguredOrGeneratedAndStored)
{
    EnterContainer();
    Start("[SysTarget]\n");
    char *serial = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(SysTargetGetSerialNumber(&serial, &size), ERR_OK);
    EXPECT_STREQ(serial, "RTS-0807060504030201");
    // Four characters of prefix, sixteen hex digits and the null.
    EXPECT_EQ(size, 21u);
    EXPECT_EQ(Setting("SerialNumber"), "RTS-0807060504030201");
    /* the next start reads it back */
    SysTargetResetState();
    // After the reset only the settings still hold the number. With the counter at zero, the last
    // check proves that it was read and not generated again.
    g_randomCalls = 0;
    serial = nullptr;
    EXPECT_EQ(SysTargetGetSerialNumber(&serial, &size), ERR_OK);
    EXPECT_STREQ(serial, "RTS-0807060504030201");
    EXPECT_EQ(g_randomCalls, 0);
}

TEST_F(TargetTest, WithoutRandomNumbersTheSerialUsesTheHardwareAddress)
{
    EnterContainer();
    Start("[SysTarget]\n");
    g_randomResult = ERR_FAILED;
    char *serial = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(SysTargetGetSerialNumber(&serial, &size), ERR_OK);
    // The prefix takes 4 characters, the address 12 in lower case, and 4 more hex digits follow.
    // The fakes do not fix those last digits, so only their form is checked.
    ASSERT_EQ(strlen(serial), 20u);
    EXPECT_EQ(std::string(serial, 16), "RTS-001122aabbcc");
    EXPECT_EQ(strspn(serial + 16, "0123456789abcdef"), 4u);
    EXPECT_EQ(Setting("SerialNumber"), serial);
    /* no adapter and no random numbers: an empty serial, tried again on the next call */
    SysTargetResetState();
    // Assigning to the unique_ptr in Start() would destroy the old settings only after the new
    // ones were built, so the old ones are released first.
    settings_.reset();
    Start("[SysTarget]\n", false);
    g_adapters.clear();
    serial = nullptr;
    EXPECT_EQ(SysTargetGetSerialNumber(&serial, &size), ERR_OK);
    EXPECT_STREQ(serial, "");
    // Only the terminating null is counted.
    EXPECT_EQ(size, 1u);
}

TEST_F(TargetTest, GeneratedSerialThatCannotBeStoredHoldsForTheRun)
{
    EnterContainer();
    /* no configuration at all: the settings store cannot keep the number */
    char *serial = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(SysTargetGetSerialNumber(&serial, &size), ERR_OK);
    EXPECT_STREQ(serial, "RTS-0807060504030201");
    g_randomResult = ERR_FAILED; /* a second generation would give another text */
    char buf[65];
    char *p = buf;
    size = sizeof(buf);
    EXPECT_EQ(SysTargetGetSerialNumber(&p, &size), ERR_OK);
    EXPECT_STREQ(buf, "RTS-0807060504030201");
    // One generation served both requests, so the number was held in memory between them.
    EXPECT_EQ(g_randomCalls, 1);
}

TEST_F(TargetTest, ApplicationCodeWrappersCarryTheSizeAsU32)
{
    Start("[SysTarget]\n", false);
    RTS_WCHAR name[16];
    RTS_UI32 size = 16;
    // The result field starts at 99, so ERR_OK afterwards shows that the wrapper wrote it. The
    // size is a 32-bit variable, so the wrapper must not store a wider RTS_SIZE through its
    // pointer.
    systargetgetnodename2_struct p = {nullptr, name, &size, 99};
    systargetgetnodename2(&p);
    EXPECT_EQ(p.SysTargetGetNodeName2, ERR_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Narrow(name), "abc");
    RTS_UI32 type = 0;
    systargetgettype_struct t = {&type, 99};
    systargetgettype(&t);
    EXPECT_EQ(t.SysTargetGetType, ERR_OK);
    EXPECT_EQ(type, SYSTARGET_TYPE);
}

} // namespace
