// Logger core: the ring, the early ring and its adoption by "PlcLog", user notifications, the
// configured loggers and the readers.
#include "LogFixture.h"

#include <string.h>

using namespace logtest;

namespace {

// Checks the creation itself, so tests that expect LogCreate to fail call it directly. The result
// starts at 99 to show that LogCreate really sets it.
RTS_HANDLE MakeLogger(const char *pszName, RTS_I32 maxEntries, RTS_UI32 options = LOG_OPT_TS_MS, RTS_UI32 filter = LOG_ALL)
{
    LOG_OPTIONS o{};
    snprintf(o.szName, sizeof(o.szName), "%s", pszName);
    o.bEnable = 1;
    o.uOptions = options;
    o.uFilter = filter;
    o.iMaxEntries = maxEntries;
    RTS_RESULT r = 99;
    RTS_HANDLE h = LogCreate(&o, &r);
    EXPECT_EQ(r, ERR_OK);
    return h;
}

} // namespace

// Four entries go into three slots, so "D" takes the place of "A" and reading starts at "B". The
// readers must stop after "D" instead of going round the ring again.
TEST_F(LogTest, FullRingOverwritesOldestAndReadersStopAtWriteIndex)
{
    StartUp();
    RTS_HANDLE h = MakeLogger("Small", 3);
    for (const char *t : {"A", "B", "C", "D"})
        EXPECT_EQ(LogAdd(h, 5, LOG_INFO, 0, 0, "%s", t), ERR_OK);
    LOG_ENTRY e;
    RTS_RESULT r;
    RTS_I64 first = LogGetFirstEntry(h, &e, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_STREQ(e.szInfo, "B");
    EXPECT_EQ(Texts(h), (std::vector<std::string>{"B", "C", "D"}));
    // The inner call steps from "B" to "C" and the outer one from "C" to "D", so d is the index of
    // the newest entry.
    RTS_I64 d = LogGetNextEntry(h, LogGetNextEntry(h, first, &e, &r), &e, &r);
    EXPECT_STREQ(e.szInfo, "D");
    EXPECT_EQ(LogGetNextEntry(h, d, &e, &r), -1);
    EXPECT_EQ(r, ERR_END_OF_OBJECT);
    /* By position from the oldest, and by queue index. */
    EXPECT_GE(LogGetEntryByIndex(h, 2, &e, &r), 0);
    EXPECT_STREQ(e.szInfo, "D");
    // Positions count from the oldest entry, so three entries have positions 0 to 2.
    EXPECT_EQ(LogGetEntryByIndex(h, 3, &e, &r), -1);
    EXPECT_EQ(LogGetEntryByQueueIndex(h, d, &e, &r), -1);
    EXPECT_EQ(r, ERR_END_OF_OBJECT);
    // LogGetEntry takes a slot index, and 3 lies outside a ring of three.
    EXPECT_EQ(LogGetEntry(h, 3, &e), ERR_PARAMETER);
}

// ERR_BUFFERSIZE does not mean the entry was lost: it is in the ring with its text cut.
TEST_F(LogTest, LongTextIsCutTo127CharactersWithResult15)
{
    StartUp();
    std::string text(200, 'x');
    EXPECT_EQ(LogAdd(nullptr, 5, LOG_INFO, 0, 0, "%s", text.c_str()), ERR_BUFFERSIZE);
    LOG_ENTRY e;
    RTS_RESULT r;
    // Walks to the newest entry, since StartUp may have logged others before it. The last valid
    // index is kept apart because i ends up negative.
    RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r), last = i;
    while (i >= 0) {
        last = i;
        i = LogGetNextEntry(nullptr, i, &e, &r);
    }
    // Reads the entry again, so the check does not depend on what the final, failing step left in
    // e.
    ASSERT_EQ(LogGetEntry(nullptr, last, &e), ERR_OK);
    EXPECT_EQ(std::string(e.szInfo), std::string(127, 'x'));
}

// A notification is kept in two places, the ring and the pending note, and the filter governs only
// the first.
TEST_F(LogTest, FilterAndUserNotification)
{
    StartUp();
    LOG_ENTRY *pNote = nullptr;
    RTS_HANDLE hNoteLogger = nullptr;
    size_t before = Texts(nullptr).size();
    // LogAdd reports a filtered entry with ERR_PARAMETER, whereas LogAdd2 returns ERR_OK for one.
    EXPECT_EQ(LogAdd(nullptr, 5, LOG_DEBUG, 0, 0, "dropped"), ERR_PARAMETER);
    EXPECT_EQ(Texts(nullptr).size(), before);

    /* Standard filter 0x1002F: the notification is written and pending. */
    EXPECT_EQ(LogAdd(nullptr, 5, LOG_USERNOTIFY | LOG_DEBUG, 0, 0, "note %d", 1), ERR_OK);
    EXPECT_EQ(Texts(nullptr).back(), "note 1");
    ASSERT_EQ(LogGetUserNotify2(&hNoteLogger, &pNote), ERR_OK);
    EXPECT_STREQ(pNote->szInfo, "note 1");
    EXPECT_EQ(hNoteLogger, (RTS_HANDLE)Std());

    /* Filter 0x2F: not in the ring but still pending, returned once. */
    LogSetFilter(nullptr, 0x2F);
    // 0x2F is 0x1002F without bit 0x10000, the one that let the first notification into the ring.
    // The count is taken again because "note 1" was added since.
    before = Texts(nullptr).size();
    EXPECT_EQ(LogAdd(nullptr, 5, LOG_USERNOTIFY | LOG_DEBUG, 0, 0, "note %d", 2), ERR_OK);
    EXPECT_EQ(Texts(nullptr).size(), before);
    ASSERT_EQ(LogGetUserNotify(&pNote), ERR_OK);
    // The text is already formatted, even though this entry never reached the ring.
    EXPECT_STREQ(pNote->szInfo, "note 2");
    EXPECT_EQ(LogGetUserNotify(&pNote), ERR_NO_OBJECT);
    EXPECT_EQ(LogGetUserNotify(nullptr), ERR_PARAMETER);
}

// In a ring of two, "b" lands in the slot of the notification. That entry is gone, so nothing may
// be handed out for it.
TEST_F(LogTest, NotificationIsClearedWhenItsSlotIsOverwritten)
{
    StartUp();
    RTS_HANDLE h = MakeLogger("Two", 2);
    LogAdd(h, 5, LOG_USERNOTIFY | LOG_INFO, 0, 0, "note");
    LogAdd(h, 5, LOG_INFO, 0, 0, "a");
    LogAdd(h, 5, LOG_INFO, 0, 0, "b");
    LOG_ENTRY *pNote;
    EXPECT_EQ(LogGetUserNotify(&pNote), ERR_NO_OBJECT);
}

TEST_F(LogTest, EarlyEntriesAreAdoptedByTheStandardLoggerFirst)
{
    // No hook has run yet, so there is no logger; LogAdd keeps such entries in the early ring
    // until "PlcLog" is created.
    EXPECT_EQ(LogAdd(nullptr, 7, LOG_INFO, 3, 4, "early %d", 1), ERR_OK);
    EXPECT_EQ(LogAdd(nullptr, 7, LOG_INFO, 3, 4, "early %d", 2), ERR_OK);
    StartUp();
    std::vector<std::string> t = Texts(nullptr);
    // StartUp may log lines of its own, so only a lower bound holds; the early entries must come
    // before them.
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0], "early 1");
    EXPECT_EQ(t[1], "early 2");
    LOG_ENTRY e;
    RTS_RESULT r;
    LogGetFirstEntry(nullptr, &e, &r);
    EXPECT_EQ(e.CmpId, 7u);
    EXPECT_EQ(e.iErrorId, 3u);
    EXPECT_EQ(e.tTimestamp, rtcMs); /* the adoption stamps each early entry */
}

// The early ring holds 500 entries. Of 620 written, the first 120 are overwritten, so the adopted
// ones run from e120 to e619, and copying has to start at the oldest slot rather than at slot 0.
TEST_F(LogTest, EarlyRingThatWrappedIsAdoptedInOrder)
{
    for (int i = 0; i < 620; i++)
        LogAdd(nullptr, 7, LOG_INFO, 0, 0, "e%d", i);
    StartUp();
    std::vector<std::string> t = Texts(nullptr);
    ASSERT_GE(t.size(), 500u);
    EXPECT_EQ(t[0], "e120");
    EXPECT_EQ(t[499], "e619");
}

TEST_F(LogTest, PlcLogWithSmallerRingKeepsIndicesInsideIt)
{
    for (int i = 0; i < 300; i++)
        LogAdd(nullptr, 7, LOG_INFO, 0, 0, "e%d", i);
    /* "PlcLog" created with a ring smaller than the early counter. */
    LogStore(&g_log.poolExists, true);
    // No hook runs in this test, so the pool flag above is set by hand; LogCreate would otherwise
    // return ERR_NOTINITIALIZED. The name "PlcLog" makes this logger adopt the early entries.
    RTS_HANDLE h = MakeLogger("PlcLog", 100);
    LogStore(&g_log.pStdLogger, static_cast<LOG_LOGGER *>(h));
    LOG_LOGGER *p = static_cast<LOG_LOGGER *>(h);
    EXPECT_GE(p->iWriteIndex, 0);
    // The early counter stands at 300. Taken over unchanged, it would point outside the 100 slots.
    EXPECT_LT(p->iWriteIndex, 100);
    std::vector<std::string> t = Texts(h);
    ASSERT_EQ(t.size(), 100u);
    // Only the newest 100 of the 300 early entries fit, which are e200 to e299.
    EXPECT_EQ(t.front(), "e200");
    EXPECT_EQ(t.back(), "e299");
    LogAdd(h, 7, LOG_INFO, 0, 0, "after");
    // A further add must replace the oldest entry and leave the count at 100, which shows that the
    // write index fits the adopted order.
    EXPECT_EQ(Texts(h).back(), "after");
    EXPECT_EQ(Texts(h).size(), 100u);
}

// Callers may ask for the standard logger by the empty name or by "PlcLog", so both have to work
// after the configuration renames it.
TEST_F(LogTest, StandardLoggerAnswersToEmptyNameAndPlcLogAfterRename)
{
    settings["CmpLog.Logger.0.Name"] = "MainLog";
    StartUp();
    char name[32];
    ASSERT_EQ(LogGetName(nullptr, name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "MainLog");
    RTS_RESULT r;
    EXPECT_EQ(LogOpen("", &r), (RTS_HANDLE)Std());
    EXPECT_EQ(LogOpen("PlcLog", &r), (RTS_HANDLE)Std());
    EXPECT_EQ(LogOpen("MainLog", &r), (RTS_HANDLE)Std());
    EXPECT_EQ(LogOpen("Nope", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(LogOpen(nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST_F(LogTest, StandardLoggerDefaultsAndLoggerList)
{
    StartUp();
    LOG_OPTIONS *o = nullptr;
    ASSERT_EQ(LogGetOptions(nullptr, &o), ERR_OK);
    EXPECT_STREQ(o->szName, "PlcLog");
    EXPECT_EQ(o->uOptions, 0x2304u);
    EXPECT_EQ(o->uFilter, 0x1002Fu);
    EXPECT_EQ(o->iMaxEntries, 500);
    // The standard logger can be neither disabled nor enabled; the second logger below can be
    // disabled.
    EXPECT_EQ(LogDisable(nullptr), ERR_FAILED);
    EXPECT_EQ(LogEnable(nullptr), ERR_FAILED);
    EXPECT_EQ(LogGetOptions(nullptr, nullptr), ERR_PARAMETER);
    /* No backend configured: the console class is registered for it. */
    EXPECT_EQ(Std()->backends[0].classId, CLASSID_CSysOut);

    RTS_HANDLE h = MakeLogger("Second", 10);
    RTS_RESULT r;
    EXPECT_EQ(MakeLogger("Second", 10), h); /* an existing name gives that logger */
    EXPECT_EQ(LogGetFirstLogger(&r), (RTS_HANDLE)Std());
    // The list starts with the standard logger, and the one created later follows it.
    EXPECT_EQ(LogGetNextLogger(Std(), &r), h);
    EXPECT_EQ(LogGetNextLogger(h, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    EXPECT_EQ(LogDisable(h), ERR_OK);
    // A disabled logger refuses entries with ERR_FAILED, unlike an invalid handle, which gives
    // ERR_PARAMETER.
    EXPECT_EQ(LogAdd(h, 5, LOG_INFO, 0, 0, "x"), ERR_FAILED);
    EXPECT_EQ(LogDelete(h), ERR_OK);
    EXPECT_EQ(LogGetNextLogger(Std(), &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(LogAdd(RTS_INVALID_HANDLE, 5, LOG_INFO, 0, 0, "x"), ERR_PARAMETER);

    LOG_OPTIONS bad{};
    strcpy(bad.szName, "Empty");
    // LogCreate does not correct an empty ring. Only the configured MaxEntries is raised to 1.
    bad.iMaxEntries = 0;
    EXPECT_EQ(LogCreate(&bad, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOMEMORY);
}

// Before CH_INIT_SYSTEM there is no pool to take a logger from. Creating and listing report that,
// while LogAdd already works through the early ring.
TEST_F(LogTest, CreateBeforeThePoolExistsGives3)
{
    LOG_OPTIONS o{};
    strcpy(o.szName, "X");
    o.iMaxEntries = 5;
    RTS_RESULT r;
    EXPECT_EQ(LogCreate(&o, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOTINITIALIZED);
    EXPECT_EQ(LogGetFirstLogger(&r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOTINITIALIZED);
}

// The difference is put in front of the text. The fake clock stands still unless the test moves
// it, so the values are exactly 0 and 5.
TEST_F(LogTest, TimeRelEntryHoldsTheDifferenceToThePreviousEntry)
{
    StartUp();
    RTS_HANDLE h = MakeLogger("Rel", 10, LOG_OPT_TS_MS);
    EXPECT_EQ(LogAdd(h, 5, LOG_TIMEREL, 0, 0, "first"), ERR_OK);
    clockMs += 5;
    EXPECT_EQ(LogAdd(h, 5, LOG_TIMEREL, 0, 0, "second"), ERR_OK);
    std::vector<std::string> t = Texts(h);
    EXPECT_EQ(t[0], "<TimeRel>0</TimeRel> first");
    EXPECT_EQ(t[1], "<TimeRel>5</TimeRel> second");
}

// A configured ring size is brought into the range 1 to 100000: "0" becomes 1, "200000" becomes
// 100000, and 750 stays as it is.
TEST_F(LogTest, ConfiguredLoggersAndMaxEntriesBounds)
{
    struct Case {
        const char *value;
        RTS_I32 expected;
    } cases[] = {{"0", 1}, {"200000", 100000}, {"750", 750}};
    for (const Case &c : cases) {
        settings.clear();
        settings["CmpLog.Logger.0.Name"] = "PlcLog";
        settings["CmpLog.Logger.0.MaxEntries"] = c.value;
        settings["CmpLog.Logger.1.Name"] = "Extra";
        settings["CmpLog.Logger.1.Filter"] = "0x7";
        settings["CmpLog.Logger.1.Backend.0.ClassId"] = "0x200";
        AddBackendClass(0x200);
        StartUp();
        EXPECT_EQ(Std()->options.iMaxEntries, c.expected) << c.value;
        RTS_RESULT r;
        LOG_LOGGER *pExtra = static_cast<LOG_LOGGER *>(LogOpen("Extra", &r));
        ASSERT_EQ(r, ERR_OK);
        EXPECT_EQ(pExtra->options.uFilter, 7u);
        EXPECT_EQ(pExtra->backends[0].classId, 0x200u);
        /* The options block was logged into the changed logger. */
        std::vector<std::string> t = Texts(pExtra);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.front(), "<logoptions>");
        EXPECT_EQ(t.back(), "</logoptions>");
        // Removes the loggers so that the next pass builds them from its own settings. TearDown
        // calls this hook once more, so it has to cope with being run twice.
        CmpLog__HookFunction(CH_EXIT_SYSTEM, 0, 0);
    }
}

// Six entries in four slots leave "2" to "5", with the oldest in the middle of the array. Resizing
// has to lay them out from the oldest on, and shrinking to two keeps "5" and "6".
TEST_F(LogTest, ResizingARingKeepsTheNewestEntriesInOrder)
{
    StartUp();
    RTS_HANDLE h = MakeLogger("R", 4);
    for (int i = 0; i < 6; i++)
        LogAdd(h, 5, LOG_INFO, 0, 0, "%d", i);
    LOG_LOGGER *p = static_cast<LOG_LOGGER *>(h);
    ASSERT_EQ(LogResizeRing(p, 8), ERR_OK);
    EXPECT_EQ(Texts(h), (std::vector<std::string>{"2", "3", "4", "5"}));
    // An add after growing shows that the write index was placed behind the newest entry and
    // overwrites none of those kept.
    LogAdd(h, 5, LOG_INFO, 0, 0, "6");
    EXPECT_EQ(Texts(h), (std::vector<std::string>{"2", "3", "4", "5", "6"}));
    ASSERT_EQ(LogResizeRing(p, 2), ERR_OK);
    EXPECT_EQ(Texts(h), (std::vector<std::string>{"5", "6"}));
}

TEST_F(LogTest, SettingsChangedRereadsTheStandardFilter)
{
    settings["CmpLog.Logger.0.Name"] = "PlcLog";
    StartUp();
    settings["CmpLog.Logger.0.Filter"] = "0xFF";
    // The filter was changed after StartUp had read the settings, so it takes effect only through
    // this hook.
    CmpLog__HookFunction(CH_SETTINGS_CHANGED, 1, 0);
    EXPECT_EQ(LogGetFilter(nullptr), 0xFFu);
}

// Each function takes one struct that holds both its arguments and its result.
TEST_F(LogTest, LowerCaseFunctionsForApplicationCode)
{
    StartUp();
    LOG_IEC_OPTIONS o{};
    strcpy(o.szName, "Iec");
    o.bEnable = 1;
    o.uFilter = LOG_ALL;
    o.iMaxEntries = 4;
    RTS_RESULT r = 99;
    logcreate_struct c{&o, &r, nullptr};
    logcreate(&c);
    ASSERT_EQ(r, ERR_OK);
    logadd_struct a{};
    a.hLog = c.LogCreate;
    a.iClassId = LOG_INFO;
    // The text is taken as it is and not as a format; expanding "%s" here would read an argument
    // that does not exist.
    strcpy(a.szInfo, "from app %s");
    logadd(&a);
    EXPECT_EQ(a.LogAdd, ERR_OK);
    LOG_ENTRY e;
    LogGetFirstEntry(c.LogCreate, &e, &r);
    EXPECT_STREQ(e.szInfo, "from app %s");
    EXPECT_EQ(e.CmpId, LOG_IEC_CMPID);
    logdelete_struct d{c.LogCreate, 99};
    logdelete(&d);
    EXPECT_EQ(d.LogDelete, ERR_OK);
}

namespace {
// Copies of the posted parameters. The pszInfo in a copy is still the poster's pointer, which
// stays valid here because the test logs a string literal.
std::vector<EVTPARAM_CmpLogAdd> g_posts;
int g_deleted;
RTS_HANDLE FakeEventCreate() { return (RTS_HANDLE)0x1234; }
// Logs from inside the event, as a listener might. Without a guard in the logger, each post would
// cause another add and the next post without end.
void FakeEventPost(RTS_HANDLE, EVTPARAM_CmpLogAdd *p)
{
    g_posts.push_back(*p);
    LogAdd(nullptr, 9, LOG_INFO, 0, 0, "from a listener"); /* must not post again */
}
void FakeEventDelete(RTS_HANDLE) { g_deleted++; }
} // namespace

TEST_F(LogTest, EntryAddedEventCarriesTheEntry)
{
    // Starts from the table the fixture installed and swaps only the event functions. This comes
    // before StartUp, so that the logger creates its event through them.
    LogServices s = g_logSvc;
    s.pfEventCreate = FakeEventCreate;
    s.pfEventPost = FakeEventPost;
    s.pfEventDelete = FakeEventDelete;
    LogSetServices(&s);
    // These are globals and outlive a test, so they are reset here.
    g_posts.clear();
    g_deleted = 0;
    StartUp();
    EXPECT_EQ(LogAdd(nullptr, 0x42, LOG_WARNING, 3, 4, "value %d", 5), ERR_OK);
    // Exactly one post: the listener's own entry went into the ring without raising the event.
    ASSERT_EQ(g_posts.size(), 1u);
    EXPECT_EQ(g_posts[0].hLogger, (RTS_HANDLE)Std());
    EXPECT_EQ(g_posts[0].CmpId, 0x42u);
    EXPECT_EQ(g_posts[0].iClassId, LOG_WARNING);
    EXPECT_EQ(g_posts[0].iErrorId, 3u);
    EXPECT_EQ(g_posts[0].iInfoId, 4u);
    // The event carries the unexpanded format, not "value 5".
    EXPECT_STREQ(g_posts[0].pszInfo, "value %d");
    EXPECT_EQ(Texts(nullptr).back(), "from a listener");
    CmpLog__HookFunction(CH_EXIT2, 0, 0);
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(LogTest, DeleteDumpsALoggerWithDumpOnClose)
{
    StartUp();
    FakeBackendClass &c = AddBackendClass(0x300);
    RTS_HANDLE h = MakeLogger("Close", 8, LOG_OPT_DUMP_ON_CLOSE);
    LogRegisterBackend(h, 0x300);
    LogAdd(h, 5, LOG_INFO, 0, 0, "last words");
    // The logger dumps neither cyclically nor on each add, so the entry waits until LogDelete
    // writes it out before closing the backend.
    EXPECT_TRUE(c.received.empty());
    EXPECT_EQ(LogDelete(h), ERR_OK);
    ASSERT_EQ(c.received.size(), 1u);
    EXPECT_STREQ(c.received[0].szInfo, "last words");
    EXPECT_EQ(c.closes, 1);
    EXPECT_EQ(LogDelete(h), ERR_PARAMETER);
}

// A configured class may appear only after startup. Its id waits in the slot, and the hook for a
// new instance attaches and opens it.
TEST_F(LogTest, RegisteredInstanceAttachesConfiguredBackendClass)
{
    settings["CmpLog.Logger.0.Name"] = "PlcLog";
    settings["CmpLog.Logger.0.Backend.0.ClassId"] = "0x300";
    StartUp(); /* class 0x300 does not exist yet: registered, not started */
    EXPECT_EQ(Std()->backends[0].classId, 0x300u);
    EXPECT_EQ(Std()->backends[1].classId, 0u); /* a configured backend keeps the console away */
    FakeBackendClass &c = AddBackendClass(0x300);
    // This instance belongs to the test and lives on the stack, so the logger may close it but
    // must not delete it. TearDown would notice, as creates is 0 for this class.
    FakeInstance inst{};
    inst.pClass = &c;
    CmpLog__HookFunction(CH_ON_REGISTER_INSTANCE, 0x300, (RTS_UINTPTR)&inst);
    EXPECT_EQ(Std()->backends[0].classId, 0x300u);
    EXPECT_EQ(c.opens, 1);
    CmpLog__HookFunction(CH_ON_UNREGISTER_INSTANCE, 0x300, (RTS_UINTPTR)&inst);
    EXPECT_EQ(c.closes, 1);
    EXPECT_EQ(Std()->nBackends, 0);
}
