// Console log backend of class 267: the line form of each entry kind.
#include "LogFixture.h"
#include "SysOutLogBackend.h"

#include <string.h>

using namespace logtest;

namespace {

// Drives the console backend in two ways: directly through its open, write, close and table
// functions, and as the functions of a fake backend class inside the running logger. Both tests
// send the output lines to one shared string through SysOutLogSetLineOutput and compare its text.
// The string is cleared before a compared step, and the output goes back to null at the end of
// both tests.
std::string g_lines;
void Capture(const char *pszLine) { g_lines += pszLine; }

} // namespace

TEST_F(LogTest, ConsoleBackendLineForms)
{
    StartUp();
    LOG_OPTIONS o{};
    strcpy(o.szName, "Console");
    o.bEnable = 1;
    o.uOptions = LOG_OPT_TS_MS;
    o.uFilter = LOG_ALL;
    o.iMaxEntries = 4;
    RTS_RESULT r;
    RTS_HANDLE h = LogCreate(&o, &r);
    SysOutLogSetLineOutput(Capture);
    // The mark before the text follows the most severe bit: class 6 (2 and 4) gets the error mark
    // ****, class 10 (2 and 8) the exception mark ####.
    struct Case {
        RTS_UI32 cmpId, cls;
        const char *text, *expected;
    } cases[] = {
        {0x4711, LOG_PRINTF, "plain text", "plain text\n"},
        {0x4711, LOG_INFO, "hello", "00000005: Cmp=***, Class=1, Error=7, Info=9, pszInfo= hello\n"},
        {0x4711, LOG_WARNING | LOG_ERROR, "both", "00000005: Cmp=***, Class=6, Error=7, Info=9, pszInfo=**** both\n"},
        {0x4711, LOG_EXCEPTION | LOG_WARNING, "ex", "00000005: Cmp=***, Class=10, Error=7, Info=9, pszInfo=#### ex\n"},
        {0x4711, LOG_WARNING, "w", "00000005: Cmp=***, Class=2, Error=7, Info=9, pszInfo=!!!! w\n"},
        {0, LOG_INFO, "core", "00000005: Cmp=CM, Class=1, Error=7, Info=9, pszInfo= core\n"},
    };
    RTS_HANDLE hBackend = SysOutLogOpen(nullptr, CLASSID_CSysOut, h);
    EXPECT_EQ(hBackend, (RTS_HANDLE)1);
    for (const Case &c : cases) {
        g_lines.clear();
        LOG_ENTRY e{};
        e.tTimestamp = 5;
        e.CmpId = c.cmpId;
        e.iClassId = c.cls;
        e.iErrorId = 7;
        e.iInfoId = 9;
        strcpy(e.szInfo, c.text);
        // Starts at 99 so that ERR_OK proves the write stored a result.
        RTS_RESULT wr = 99;
        EXPECT_EQ(SysOutLogWrite(hBackend, h, &e, &wr), hBackend);
        EXPECT_EQ(wr, ERR_OK);
        EXPECT_EQ(g_lines, c.expected);
    }
    EXPECT_EQ(SysOutLogClose(hBackend), ERR_OK);
    ILogBackend t{};
    EXPECT_EQ(SysOutLogFillBackendTable(&t, &t), &t);
    EXPECT_EQ(t.pfWrite, SysOutLogWrite);
    SysOutLogSetLineOutput(nullptr);
}

TEST_F(LogTest, ConsoleShowsEarlyEntriesFirstAndTheShutdownLines)
{
    FakeBackendClass &console = classes[CLASSID_CSysOut];
    console.itf.pfOpen = SysOutLogOpen;
    console.itf.pfClose = SysOutLogClose;
    console.itf.pfWrite = SysOutLogWrite;
    SysOutLogSetLineOutput(Capture);
    g_lines.clear();
    // Added before the system starts, so the entries must be kept until the backend is open.
    LogAdd(nullptr, 0, LOG_INFO, 0, 0, "early one");
    LogAdd(nullptr, 0, LOG_ERROR, 5, 6, "early two");
    StartUp();
    for (int i = 0; i < 3; i++)
        CmpLog__HookFunction(CH_COMM_CYCLE, 0, 0);
    const std::string first = "2023-11-14T22:13:20.123Z: Cmp=CM, Class=1, Error=0, Info=0, pszInfo= early one\n"
                              "2023-11-14T22:13:20.123Z: Cmp=CM, Class=4, Error=5, Info=6, pszInfo=**** early two\n";
    // Only the beginning is compared, because the start-up may log more lines behind the two early
    // ones.
    EXPECT_EQ(g_lines.substr(0, first.size()), first);
    CmpLog__HookFunction(CH_EXIT3, 0, 0);
    g_lines.clear();
    rtcMs = 1700000001000ull;
    // No cycle follows this call: after CH_EXIT3 the line must reach the backend within LogAdd.
    LogAdd(nullptr, 0, LOG_INFO, 0, 0, "going down");
    EXPECT_EQ(g_lines, "2023-11-14T22:13:21Z: Cmp=CM, Class=1, Error=0, Info=0, pszInfo= going down\n");
    SysOutLogSetLineOutput(nullptr);
}
