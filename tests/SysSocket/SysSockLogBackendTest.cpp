// Syslog backend of class 309: the line of each entry kind as a listener on a loopback port
// receives it, the port and address settings, and the refusal of an address that is none.
#include "SockTestUtil.h"
#include "SysSockLogBackend.h"
#include "LogInternal.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace socktest;

namespace {

/* 2024-03-05 07:04:09.005 UTC */
constexpr RTS_UI64 kMs = 1709622249005ull;

// Node name handed out by NodeName, one element per character. It is global because the callback
// has no context argument through which a test could pass it.
std::vector<RTS_WCHAR> g_node;
// On entry *pn is the buffer size in characters, on return the length without the terminator. It
// must be at least 1, because the terminator is stored in any case.
RTS_RESULT NodeName(RTS_WCHAR *pw, RTS_SIZE *pn)
{
    RTS_SIZE i = 0;
    // Keeps one place for the terminator: with *pn = 4 and the name "gateway" the loop stops at i
    // = 3, and pw[3] takes the zero.
    for (; i + 1 < *pn && i < g_node.size(); i++)
        pw[i] = g_node[i];
    pw[i] = 0;
    *pn = i;
    return ERR_OK;
}
// Widens char by char without decoding, so only plain ASCII names come out as written.
void SetNode(const std::string &s) { g_node.assign(s.begin(), s.end()); }

/* A datagram listener on a loopback port the system chooses. */
struct UdpListener {
    int fd = -1;
    RTS_UI16 port = 0;
    // Binds in the constructor, so a datagram sent before Next is called waits in the socket
    // buffer.
    UdpListener()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed structure leaves sin_port at 0, which asks the system for a free port.
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
        socklen_t len = sizeof(a);
        // Reads back the port that bind chose; it arrives in network byte order.
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    // Closing frees the port, which NobodyListeningAndMissingNodeName uses to get a port without a
    // receiver.
    ~UdpListener() { close(fd); }
    /* The next datagram, or "<none>" after the time-out. */
    std::string Next(int timeoutMs = 2000)
    {
        // Waiting with poll first turns a missing datagram into a failed comparison instead of a
        // test that hangs in recv.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return "<none>";
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n < 0 ? "<error>" : std::string(buf, (size_t)n);
    }
};

class SyslogTest : public ::testing::Test {
protected:
    // The order matters: the hooks run first, then the backend gets its name source and port, and
    // the logger that Send needs comes last.
    void SetUp() override
    {
        CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        CmpLog__HookFunction(CH_INIT2, 0, 0);
        SysSockLogSetNodeNameFunction(NodeName);
        // The backend keeps the address it read with an earlier entry, so without this a test
        // would inherit the address of the one before it.
        SysSockLogResetAddress();
        SetNode("gw");
        Settings()["sysLog.Port"] = std::to_string(listener.port);
        LOG_OPTIONS o = {};
        strcpy(o.szName, "Sys");
        o.bEnable = 1;
        o.uOptions = LOG_OPT_TYPE_NORMAL | LOG_OPT_TS_RTC_HIGHRES;
        o.uFilter = 0x1002F;
        o.iMaxEntries = 10;
        RTS_RESULT r;
        hLog = LogCreate(&o, &r);
    }

    // The node name function and the address outlive a test, so both are put back before the exit
    // hooks run in reverse order of the init hooks.
    void TearDown() override
    {
        SysSockLogSetNodeNameFunction(nullptr);
        SysSockLogResetAddress();
        CmpLog__HookFunction(CH_EXIT2, 0, 0);
        CmpLog__HookFunction(CH_EXIT_SYSTEM, 0, 0);
    }

    // Opens the backend and writes one entry at the fixed time kMs, giving back the result code of
    // the write. Without hLogger the fixture's logger is used.
    RTS_RESULT Send(CMPID cmp, RTS_UI32 cls, RTS_I32 err, const std::string &text, RTS_HANDLE hLogger = nullptr)
    {
        LOG_ENTRY e = {};
        e.tTimestamp = kMs;
        e.CmpId = cmp;
        e.iClassId = cls;
        e.iErrorId = (RTS_UI32)err;
        snprintf(e.szInfo, sizeof(e.szInfo), "%s", text.c_str());
        // A start value other than the expected codes shows a write that leaves the result unset.
        RTS_RESULT r = 99;
        RTS_HANDLE h = SysSockLogOpen(nullptr, CLASSID_CSysSocket, hLogger ? hLogger : hLog);
        // The write must return its handle even when it fails; the test without a node name passes
        // through here with ERR_NOT_SUPPORTED.
        EXPECT_EQ(SysSockLogWrite(h, hLogger ? hLogger : hLog, &e, &r), h);
        return r;
    }

    FakeSettingsScope settings;
    // Members are built before SetUp runs, so the port is already known when the setting is
    // written.
    UdpListener listener;
    RTS_HANDLE hLog = nullptr;
};

} // namespace

// The number in angle brackets is the syslog priority, facility times 8 plus severity: LOG_INFO
// gives 6 for component 0 but 8 + 6 = 14 for 0x1000. A class with two bits set falls to severity
// 7, even if one bit is LOG_WARNING. Time parts carry no leading zeros, so 07:04:09.005 becomes
// 7:4:9.5.
TEST_F(SyslogTest, OneDatagramPerEntryInSyslogForm)
{
    struct Case {
        CMPID cmp;
        RTS_UI32 cls;
        RTS_I32 err;
        const char *text;
        const char *line;
    } cases[] = {
        {0, LOG_ERROR, 5, "x", "<3> 1 2024-03-05T7:4:9.5Z gw RTSV3.CM[5]: x"},
        {0x1000, LOG_INFO, 0, "app", "<14> 1 2024-03-05T7:4:9.5Z gw IEC.IEC[0]: app"},
        {0x1234, LOG_EXCEPTION, -1, "crash", "<8> 1 2024-03-05T7:4:9.5Z gw IEC.IEC=0x00001234[-1]: crash"},
        {0, LOG_WARNING | LOG_USERNOTIFY, 2, "w", "<7> 1 2024-03-05T7:4:9.5Z gw RTSV3.CM[2]: w"},
        {0, LOG_WARNING, 2, "w", "<4> 1 2024-03-05T7:4:9.5Z gw RTSV3.CM[2]: w"},
        {0, LOG_DEBUG, 0, "d", "<7> 1 2024-03-05T7:4:9.5Z gw RTSV3.CM[0]: d"},
        {0, LOG_WARNING | LOG_ERROR, 0, "two", "<7> 1 2024-03-05T7:4:9.5Z gw RTSV3.CM[0]: two"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Send(c.cmp, c.cls, c.err, c.text), ERR_OK);
        EXPECT_EQ(listener.Next(), c.line);
    }
    EXPECT_EQ(SysSockLogClose((RTS_HANDLE)1), ERR_OK);
}

TEST_F(SyslogTest, LongLinesAndTimestampsTheLoggerCannotConvert)
{
    SetNode(std::string(250, 'h'));
    // The line has 26 + 250 + 14 + 127 = 417 characters and must arrive uncut.
    EXPECT_EQ(Send(0, LOG_INFO, 1, std::string(127, 't')), ERR_OK);
    std::string line = listener.Next();
    EXPECT_EQ(line, "<6> 1 2024-03-05T7:4:9.5Z " + std::string(250, 'h') + " RTSV3.CM[1]: " + std::string(127, 't'));
    SetNode("gw");
    LOG_OPTIONS o = {};
    strcpy(o.szName, "Ms");
    o.bEnable = 1;
    // With this timestamp option the date and time come out as zeros, yet the entry is still sent
    // and reported as ERR_OK.
    o.uOptions = LOG_OPT_TYPE_NORMAL | LOG_OPT_TS_MS;
    o.uFilter = 0x1002F;
    o.iMaxEntries = 10;
    RTS_RESULT r;
    RTS_HANDLE hMs = LogCreate(&o, &r);
    EXPECT_EQ(Send(0, LOG_INFO, 0, "ms", hMs), ERR_OK);
    EXPECT_EQ(listener.Next(), "<6> 1 0-00-00T0:0:0.0Z gw RTSV3.CM[0]: ms");
}

TEST_F(SyslogTest, PortIsReadPerEntryAddressOncePerProcess)
{
    UdpListener second;
    Settings()["sysLog.Port"] = std::to_string(second.port);
    EXPECT_EQ(Send(0, LOG_INFO, 0, "to second"), ERR_OK);
    EXPECT_EQ(second.Next(), "<6> 1 2024-03-05T7:4:9.5Z gw RTSV3.CM[0]: to second");
    /* The address was read with the first entry; a change counts after a restart only. */
    Settings()["sysLog.IPAddress"] = "127.0.0.2";
    // The port goes back to the first listener, so an arrival there proves that only the new
    // address was ignored.
    Settings()["sysLog.Port"] = std::to_string(listener.port);
    EXPECT_EQ(Send(0, LOG_INFO, 0, "same address"), ERR_OK);
    EXPECT_EQ(listener.Next(), "<6> 1 2024-03-05T7:4:9.5Z gw RTSV3.CM[0]: same address");
    SysSockLogResetAddress();
    EXPECT_EQ(Send(0, LOG_INFO, 0, "elsewhere"), ERR_OK);
    EXPECT_EQ(listener.Next(300), "<none>");
}

TEST_F(SyslogTest, NobodyListeningAndMissingNodeName)
{
    UdpListener *gone = new UdpListener;
    Settings()["sysLog.Port"] = std::to_string(gone->port);
    delete gone;
    // A datagram has no delivery receipt, so a missing receiver is no error for the write.
    EXPECT_EQ(Send(0, LOG_INFO, 0, "lost"), ERR_OK);
    SysSockLogSetNodeNameFunction(nullptr); /* nothing offers the node name in this test */
    EXPECT_EQ(Send(0, LOG_INFO, 0, "no host"), ERR_NOT_SUPPORTED);
}

TEST_F(SyslogTest, AddressThatIsNoAddressIsRefusedAndLoggedOnce)
{
    for (const char *address : {"", "not-an-address", "300.1.2.3"}) {
        // The reset makes the backend read each address anew. Three addresses with three entries
        // each give nine writes but only three readings.
        SysSockLogResetAddress();
        Settings()["sysLog.IPAddress"] = address;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(Send(0, LOG_INFO, 0, "refused"), ERR_OK);
        EXPECT_EQ(listener.Next(200), "<none>") << address; /* and no broadcast either */
    }
    int refusals = 0;
    LOG_ENTRY e;
    RTS_RESULT r;
    // The refusals are looked up through the null logger handle, not in hLog. A negative index
    // ends the walk.
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
        if (strstr(e.szInfo, "sysLog.IPAddress") != nullptr && e.iClassId == LOG_ERROR)
            refusals++;
    EXPECT_EQ(refusals, 3); /* once per reading of the setting */
}

TEST_F(SyslogTest, InstanceTableHoldsTheBackend)
{
    RTS_RESULT r;
    // The instance pool must exist before CreateInstance can take from it.
    ASSERT_EQ(syssock::InstancePoolCreate(), ERR_OK);
    void *pInst = SysSocket__CreateInstance(CLASSID_CSysSocket, &r);
    ASSERT_NE(pInst, nullptr);
    auto *pHead = static_cast<SYSSOCK_INSTANCE_HEAD *>(pInst);
    auto *pItf = static_cast<ILogBackend *>(pHead->QueryInterface(pInst, ITFID_ILogBackend_SysSocket, &r));
    ASSERT_NE(pItf, nullptr);
    EXPECT_EQ(pItf->pInstance, pInst);
    RTS_HANDLE h = pItf->pfOpen(pInst, CLASSID_CSysSocket, hLog);
    // The open call gives the fixed handle 1, the same value the first test passes to
    // SysSockLogClose.
    EXPECT_EQ(h, (RTS_HANDLE)1);
    LOG_ENTRY e = {};
    e.tTimestamp = kMs;
    e.iClassId = LOG_INFO;
    strcpy(e.szInfo, "table");
    EXPECT_EQ(pItf->pfWrite(h, hLog, &e, &r), h);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(listener.Next(), "<6> 1 2024-03-05T7:4:9.5Z gw RTSV3.CM[0]: table");
    EXPECT_EQ(pItf->pfClose(h), ERR_OK);
    // The instance goes last, since pItf was obtained from it and is used up to the line above.
    EXPECT_EQ(SysSocket__DeleteInstance(pInst), ERR_OK);
}
