// Component filters, backend registration, dumping and the text forms of entries.
#include "LogFixture.h"

#include <string.h>

using namespace logtest;

namespace {

// Gives an enabled logger whose filter lets all classes pass, so the tests vary just the ring size
// and the options. The result code of LogCreate is dropped; a failure would show in the returned
// handle alone.
RTS_HANDLE MakeLogger(const char *pszName, RTS_I32 maxEntries, RTS_UI32 options)
{
    LOG_OPTIONS o{};
    snprintf(o.szName, sizeof(o.szName), "%s", pszName);
    o.bEnable = 1;
    o.uOptions = options;
    o.uFilter = LOG_ALL;
    o.iMaxEntries = maxEntries;
    RTS_RESULT r;
    return LogCreate(&o, &r);
}

// Builds an entry by hand, without a logger, for the formatting tests. The fixed ids come back in
// their expected texts: component 0x13 as 0x00000013, error 7 and info 9.
LOG_ENTRY Entry(RTS_UI32 cls, const char *pszText, RTS_UI64 ts = 0)
{
    LOG_ENTRY e{};
    e.tTimestamp = ts;
    e.CmpId = 0x13;
    e.iClassId = cls;
    e.iErrorId = 7;
    e.iInfoId = 9;
    snprintf(e.szInfo, sizeof(e.szInfo), "%s", pszText);
    return e;
}

} // namespace

// The filter record is fetched anew after each change of the setting, and each fetch is followed
// by an add that shows what the record lets through.
TEST_F(LogTest, ComponentFilterRecord)
{
    cmpNames[0x99] = "CmpDemo";
    StartUp();
    RTS_RESULT r = 99;
    LOG_FILTER_RECORD f = LogGetFilter2(nullptr, 0x99, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(f.hLogger, nullptr);
    // With no setting for the component, the record carries the standard logger's own filter,
    // 0x1002F.
    EXPECT_EQ(f.uClassFilter, 0x1002Fu);
    EXPECT_EQ(f.uSubclassMask, 0x7FFFFFFFu);
    // LogAdd2 returns ERR_OK for a filtered entry too, so only the number of entries in the ring
    // tells a dropped one from a written one.
    size_t n = Texts(nullptr).size();
    EXPECT_EQ(LogAdd2(f, LOG_DEBUG, 0, 0, "debug"), ERR_OK);
    EXPECT_EQ(Texts(nullptr).size(), n);
    EXPECT_EQ(LogAdd2(f, LOG_ERROR, 0, 0, "error"), ERR_OK);
    EXPECT_EQ(Texts(nullptr).back(), "error");

    // The key contains the component's name, which the logger gets for id 0x99 from cmpNames. This
    // filter is wider than the logger's, and the debug entry dropped above now gets in.
    settings["CmpLog.CmpDemo.Filter"] = "0xFFFFFFFF";
    f = LogGetFilter2(nullptr, 0x99, &r);
    EXPECT_EQ(LogAdd2(f, LOG_DEBUG, 0, 0, "debug passes"), ERR_OK);
    EXPECT_EQ(Texts(nullptr).back(), "debug passes");

    /* A smaller filter than the logger's is pointed out (as a debug entry the standard filter hides). */
    settings["CmpLog.CmpDemo.Filter"] = "0x1";
    f = LogGetFilter2(nullptr, 0x99, &r);
    EXPECT_EQ(f.uClassFilter, 1u);
    // Class 2 is not in the component filter 0x1, yet the warning is expected in the ring.
    EXPECT_EQ(LogAdd2(f, LOG_WARNING, 0, 0, "warning passes"), ERR_OK);
    EXPECT_EQ(Texts(nullptr).back(), "warning passes");

    // An invalid handle still yields a usable record: class filter 0 with the full subclass mask.
    f = LogGetFilter2(RTS_INVALID_HANDLE, 0x99, &r);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(f.uClassFilter, 0u);
    EXPECT_EQ(f.uSubclassMask, 0x7FFFFFFFu);
}

// The class must be in the record's filter and a nonzero subclass must share a bit with mask 3: 2
// & 3 is 2 and passes, 4 & 3 is 0 and is dropped. Subclass 0 passes the mask. An exception passes
// although both its class and its subclass 4 fail these checks.
TEST_F(LogTest, SubclassMaskOfLogAdd3)
{
    StartUp();
    LOG_FILTER_RECORD f = {nullptr, 0x99, LOG_INFO, 3};
    struct Case {
        RTS_UI32 cls, subclass;
        bool passes;
    } cases[] = {{LOG_INFO, 4, false}, {LOG_INFO, 0, true}, {LOG_INFO, 2, true}, {LOG_DEBUG, 0, false},
                 {LOG_EXCEPTION, 4, true}};
    for (const Case &c : cases) {
        size_t n = Texts(nullptr).size();
        EXPECT_EQ(LogAdd3(f, c.cls, c.subclass, 0, 0, "x"), ERR_OK);
        EXPECT_EQ(Texts(nullptr).size(), c.passes ? n + 1 : n) << c.cls << "/" << c.subclass;
    }
}

// A logger has three backend slots. Registering creates and opens the backend at once here,
// because the system is already started.
TEST_F(LogTest, RegisteringBackends)
{
    StartUp();
    for (CLASSID c : {0x300u, 0x301u, 0x302u, 0x303u})
        AddBackendClass(c);
    RTS_HANDLE h = MakeLogger("B", 10, LOG_OPT_DUMP_CYCLIC);
    EXPECT_EQ(LogRegisterBackend(h, 0x300), ERR_OK);
    EXPECT_EQ(LogRegisterBackend(h, 0x300), ERR_DUPLICATE);
    EXPECT_EQ(LogRegisterBackend(h, 0x301), ERR_OK);
    EXPECT_EQ(LogRegisterBackend(h, 0x302), ERR_OK);
    EXPECT_EQ(LogRegisterBackend(h, 0x303), ERR_OK); /* no fourth slot: ignored */
    // The handle is the logger's address, which lets the test look at the slots directly.
    LOG_LOGGER *p = static_cast<LOG_LOGGER *>(h);
    EXPECT_EQ(p->nBackends, 3);
    // The fourth registration returned ERR_OK as well, so the open count is what shows that
    // nothing was attached.
    EXPECT_EQ(classes[0x303].opens, 0);
    EXPECT_EQ(classes[0x300].opens, 1);

    EXPECT_EQ(LogUnregisterBackend(h, 0x301), ERR_OK);
    EXPECT_EQ(classes[0x301].closes, 1);
    EXPECT_EQ(classes[0x301].deletes, 1);
    // nBackends counts attached backends, not used slots: it falls to 2 while the slot keeps its
    // class id.
    EXPECT_EQ(p->nBackends, 2);
    EXPECT_EQ(LogRegisterBackend(h, 0x301), ERR_DUPLICATE); /* the class id stays in its slot */
    EXPECT_EQ(LogRegisterBackend(RTS_INVALID_HANDLE, 0x300), ERR_DUPLICATE);
}

// The hooks are called one by one instead of through StartUp, to register a backend between
// CH_INIT_SYSTEM2 and CH_INIT2. Until CH_INIT2 the registration only notes the class; that hook
// then opens it.
TEST_F(LogTest, BackendRegisteredBeforeInit2StartsThere)
{
    AddBackendClass(0x300);
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    EXPECT_EQ(LogRegisterBackend(nullptr, 0x300), ERR_OK);
    EXPECT_EQ(classes[0x300].opens, 0);
    CmpLog__HookFunction(CH_INIT2, 0, 0);
    EXPECT_EQ(classes[0x300].opens, 1);
}

TEST_F(LogTest, FailingOpenLeavesBackendRegisteredButNotStarted)
{
    StartUp();
    FakeBackendClass &c = AddBackendClass(0x300);
    c.failOpen = true;
    RTS_HANDLE h = MakeLogger("F", 10, 0);
    EXPECT_EQ(LogRegisterBackend(h, 0x300), ERR_FAILED);
    // The instance made for the failed open is deleted again; TearDown compares creates with
    // deletes and would report one left behind.
    EXPECT_EQ(c.deletes, 1);
    LogAdd(h, 5, LOG_INFO, 0, 0, "before");
    EXPECT_EQ(LogDumpEntries(h), ERR_OK); /* moves the read index on without a call */
    c.failOpen = false;
    // The class id stayed in its slot, so a second start can open it. It receives only what was
    // logged after the dump above had passed "before".
    EXPECT_EQ(LogStartBackends(static_cast<LOG_LOGGER *>(h)), ERR_OK);
    LogAdd(h, 5, LOG_INFO, 0, 0, "after");
    LogDumpEntries(h);
    ASSERT_EQ(c.received.size(), 1u);
    EXPECT_STREQ(c.received[0].szInfo, "after");
}

// Each backend has its own read position. The failing one stays at "one" and never gets to "two",
// while the other receives both entries in the first dump and nothing new in the second.
TEST_F(LogTest, FailedWriteOffersTheSameEntryAgain)
{
    StartUp();
    FakeBackendClass &bad = AddBackendClass(0x300);
    FakeBackendClass &good = AddBackendClass(0x301);
    bad.writeResult = ERR_FAILED;
    RTS_HANDLE h = MakeLogger("W", 10, 0);
    LogRegisterBackend(h, 0x300);
    LogRegisterBackend(h, 0x301);
    LogAdd(h, 5, LOG_INFO, 0, 0, "one");
    LogAdd(h, 5, LOG_INFO, 0, 0, "two");
    EXPECT_EQ(LogDumpEntries(h), ERR_FAILED);
    EXPECT_EQ(LogDumpEntries(h), ERR_FAILED);
    // FakeBackendWrite records refused entries too, so this counts offers, not successful writes.
    ASSERT_EQ(bad.received.size(), 2u);
    EXPECT_STREQ(bad.received[0].szInfo, "one");
    EXPECT_STREQ(bad.received[1].szInfo, "one");
    EXPECT_EQ(good.received.size(), 2u); /* the other backend goes on */
}

TEST_F(LogTest, CyclicDumpGivesAtMostFourEntriesPerBackend)
{
    StartUp();
    FakeBackendClass &c = AddBackendClass(0x300);
    RTS_HANDLE h = MakeLogger("C", 50, LOG_OPT_DUMP_CYCLIC);
    LogRegisterBackend(h, 0x300);
    for (int i = 0; i < 10; i++)
        LogAdd(h, 5, LOG_INFO, 0, 0, "%d", i);
    // Ten entries leave in portions of 4, 4 and 2; the fourth cycle finds nothing new.
    for (size_t expected : {4u, 8u, 10u, 10u}) {
        CmpLog__HookFunction(CH_COMM_CYCLE, 0, 0);
        EXPECT_EQ(c.received.size(), expected);
    }
    EXPECT_STREQ(c.received[9].szInfo, "9");
}

// CH_EXIT3 writes out what is waiting and switches the logger from cyclic dumping to dumping on
// each add, since no further cycle can be relied on during shutdown.
TEST_F(LogTest, DumpAlwaysAndShutdown)
{
    StartUp();
    FakeBackendClass &console = classes[CLASSID_CSysOut];
    LogAdd(nullptr, 5, LOG_INFO, 0, 0, "cyclic");
    EXPECT_TRUE(console.received.empty()); /* the standard logger waits for the cycle */
    CmpLog__HookFunction(CH_EXIT3, 0, 0);
    EXPECT_EQ(Std()->options.uOptions & (LOG_OPT_DUMP_CYCLIC | LOG_OPT_DUMP_ALWAYS), LOG_OPT_DUMP_ALWAYS);
    ASSERT_FALSE(console.received.empty());
    EXPECT_STREQ(console.received.back().szInfo, "cyclic");
    EXPECT_EQ(LogAdd(nullptr, 5, LOG_INFO, 0, 0, "shutdown line"), ERR_OK);
    // No hook ran since the add, so LogAdd itself handed the entry to the backend.
    EXPECT_STREQ(console.received.back().szInfo, "shutdown line");
    CmpLog__HookFunction(CH_EXIT_SYSTEM, 0, 0);
    EXPECT_EQ(console.closes, 1);
    EXPECT_EQ(console.deletes, 1);
}

// A null handle means the standard logger in calls such as LogAdd, but LogDumpEntries refuses it.
TEST_F(LogTest, DumpArguments)
{
    StartUp();
    EXPECT_EQ(LogDumpEntries(nullptr), ERR_PARAMETER);
    EXPECT_EQ(LogDumpEntries(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

// The logger's options decide how the number is read and printed: milliseconds padded to 8 digits,
// microseconds to 14, clock times as a date. High resolution counts milliseconds, so 1700000000123
// ends in 20.123Z, and a zero fraction is left out. The clock option wins over LOG_OPT_TS_MS, and
// no option at all prints like milliseconds.
TEST_F(LogTest, TimestampTexts)
{
    StartUp();
    struct Case {
        RTS_UI32 options;
        RTS_UI64 ts;
        const char *expected;
    } cases[] = {
        {LOG_OPT_TS_MS, 1234, "00001234"},
        {LOG_OPT_TS_US, 1234, "00000000001234"},
        {LOG_OPT_TS_NS, 12345678901234567ull, "12345678901234567"},
        {LOG_OPT_TS_RTC_HIGHRES, 1700000000123ull, "2023-11-14T22:13:20.123Z"},
        {LOG_OPT_TS_RTC_HIGHRES, 1700000000000ull, "2023-11-14T22:13:20Z"},
        {LOG_OPT_TS_RTC, 1700000000ull, "2023-11-14T22:13:20Z"},
        {LOG_OPT_TS_RTC | LOG_OPT_TS_MS, 1700000000ull, "2023-11-14T22:13:20Z"},
        {0, 42, "00000042"},
    };
    int n = 0;
    for (const Case &c : cases) {
        char name[16];
        // Each case needs a new name, because creating a logger under an existing name returns the
        // old one with its old options.
        snprintf(name, sizeof(name), "T%d", n++);
        RTS_HANDLE h = MakeLogger(name, 2, c.options);
        LOG_ENTRY e = Entry(LOG_INFO, "x", c.ts);
        char buf[64];
        EXPECT_EQ(LogFormatTimestamp(h, &e, buf, sizeof(buf)), ERR_OK);
        EXPECT_STREQ(buf, c.expected) << c.options;
    }
    RTS_HANDLE h = MakeLogger("Conv", 2, LOG_OPT_TS_RTC_HIGHRES);
    RTC_DATE d;
    RTS_RESULT r;
    EXPECT_EQ(LogConvertTimestamp(h, 1700000000123ull, &d, &r), LOG_OPT_TS_RTC_HIGHRES);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(d.wYear, 2023);
    EXPECT_EQ(d.wMilliseconds, 123);
    h = MakeLogger("ConvMs", 2, LOG_OPT_TS_MS);
    EXPECT_EQ(LogConvertTimestamp(h, 5, &d, &r), LOG_OPT_TS_MS);
    // The return value names the time format even when, as for plain milliseconds, no date can be
    // made from it.
    EXPECT_EQ(r, ERR_NOT_SUPPORTED);
}

// The marker before the text depends on the whole class value: 4 gives the error marker, but 2 | 4
// = 6 gives none. A trailing line break is removed, and the short form keeps only the timestamp
// and the text.
TEST_F(LogTest, CsvLines)
{
    StartUp();
    RTS_HANDLE h = MakeLogger("Csv", 2, LOG_OPT_TS_MS);
    RTS_HANDLE hShort = MakeLogger("CsvShort", 2, LOG_OPT_TS_MS | LOG_OPT_CSV_SHORT);
    struct Case {
        RTS_HANDLE h;
        RTS_UI32 cls;
        const char *text, *expected;
    } cases[] = {
        {h, LOG_ERROR, "bad", "00000005, 0x00000013, 4, 7, 9, **** ERROR: bad"},
        {h, LOG_EXCEPTION, "crash", "00000005, 0x00000013, 8, 7, 9, #### Exception: crash"},
        {h, LOG_WARNING, "hm", "00000005, 0x00000013, 2, 7, 9, !!!! Warning: hm"},
        {h, LOG_WARNING | LOG_ERROR, "both", "00000005, 0x00000013, 6, 7, 9, both"},
        {h, LOG_INFO, "line\r\n", "00000005, 0x00000013, 1, 7, 9, line"},
        {hShort, LOG_ERROR, "bad", "00000005, **** ERROR: bad"},
    };
    for (const Case &c : cases) {
        LOG_ENTRY e = Entry(c.cls, c.text, 5);
        char buf[256];
        EXPECT_EQ(LogFormatCsvMessage(c.h, &e, buf, sizeof(buf)), ERR_OK);
        EXPECT_STREQ(buf, c.expected);
    }
    LOG_ENTRY e = Entry(LOG_INFO, "x", 5);
    // The timestamp with its separator, "00000005, ", already fills ten characters and leaves no
    // room for the terminator.
    char small[10];
    EXPECT_EQ(LogFormatCsvMessage(h, &e, small, sizeof(small)), ERR_BUFFERSIZE);
}

TEST_F(LogTest, CopyInfo)
{
    // LogCopyInfo takes a va_list, which only a variadic function can build, hence this wrapper.
    auto copy = [](char *buf, RTS_I32 *len, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        RTS_RESULT r = LogCopyInfo(nullptr, fmt, ap, buf, len);
        va_end(ap);
        return r;
    };
    char buf[8];
    RTS_I32 len = sizeof(buf);
    EXPECT_EQ(copy(buf, &len, "%d-%s", 12, "ab"), ERR_OK);
    EXPECT_STREQ(buf, "12-ab");
    // The length goes in as the buffer size and comes back as the size used with terminator: five
    // characters plus one.
    EXPECT_EQ(len, 6);
    // The call before left 6 here, so the full size has to be set again.
    len = sizeof(buf);
    EXPECT_EQ(copy(buf, &len, "%s", "much too long"), ERR_BUFFERSIZE);
    EXPECT_EQ(len, 8);
    va_list none{};
    EXPECT_EQ(LogCopyInfo(RTS_INVALID_HANDLE, "x", none, buf, &len), ERR_PARAMETER);
}
