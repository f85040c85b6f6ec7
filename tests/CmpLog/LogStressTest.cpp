// Many threads logging at once: no entry is torn, none is lost while the ring has room, and
// readers and a dumping thread only ever see whole entries.
#include "LogFixture.h"

#include <string.h>

#include <atomic>
#include <thread>

using namespace logtest;

namespace {

// Puts many writer threads on one logger while a reader and a dumping thread work alongside, then
// checks the ring and the backend. Write builds entries whose text can be worked out from their
// ids, and Whole works it out again, so a mixture of two entries shows up without a record of what
// was sent. RunThreads carries the load; the tests vary the ring from one slot up to room for
// every entry.
constexpr int kThreads = 8;
constexpr int kPerThread = 2000;

/* Each entry carries its writer and number three times: in the ids and twice in the text. */
void Write(RTS_HANDLE h, unsigned t, unsigned i)
{
    // The product wraps as unsigned arithmetic and is taken before the exclusive or. Writer 1 with
    // number 5 gives the text "t1 i5 9e3779b4" and the fixed tail. Whole repeats this format, so
    // the two must be changed together.
    LogAdd(h, 0x100 + t, LOG_INFO, t, i, "t%u i%u %08x %s", t, i, t * 2654435761u ^ i, "0123456789abcdef0123456789");
}

bool Whole(const LOG_ENTRY &e)
{
    char expected[LOG_INFO_SIZE];
    unsigned t = e.iErrorId, i = e.iInfoId;
    snprintf(expected, sizeof(expected), "t%u i%u %08x %s", t, i, t * 2654435761u ^ i, "0123456789abcdef0123456789");
    return e.CmpId == 0x100 + t && e.iClassId == LOG_INFO && strcmp(e.szInfo, expected) == 0;
}

// The write entry is a plain function pointer without room for a test's own data, so the counters
// are static. They outlive a test, and each one has to reset those it checks. They are atomic
// because dumping runs on a thread of its own.
struct CheckingBackend {
    static std::atomic<int> torn, taken;
    static RTS_HANDLE Write(RTS_HANDLE hBackend, RTS_HANDLE, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
    {
        if (!Whole(*pEntry))
            torn++;
        taken++;
        *pResult = ERR_OK;
        return hBackend;
    }
};
std::atomic<int> CheckingBackend::torn, CheckingBackend::taken;

RTS_HANDLE MakeLogger(const char *pszName, RTS_I32 maxEntries)
{
    LOG_OPTIONS o{};
    snprintf(o.szName, sizeof(o.szName), "%s", pszName);
    o.bEnable = 1;
    o.uOptions = LOG_OPT_TS_MS | LOG_OPT_DUMP_CYCLIC;
    o.uFilter = LOG_ALL;
    o.iMaxEntries = maxEntries;
    RTS_RESULT r;
    return LogCreate(&o, &r);
}

/* Writers on all threads, a reader and a dumper alongside; returns the number of torn copies seen. */
int RunThreads(RTS_HANDLE h)
{
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        LOG_ENTRY e;
        RTS_I32 n = static_cast<LOG_LOGGER *>(h)->options.iMaxEntries;
        // The step of 7 shares no factor with the ring sizes used here, so the reader reaches
        // every slot while jumping about: with 16 slots it goes 0, 7, 14, 5 and so on. Class 0
        // marks a slot not yet written, which Whole would wrongly count as torn.
        for (RTS_I64 i = 0; !done.load(); i = (i + 7) % n)
            if (LogGetEntry(h, i, &e) == ERR_OK && e.iClassId != 0 && !Whole(e))
                torn++;
    });
    std::thread dumper([&] {
        while (!done.load())
            LogDumpEntries(h);
    });
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < kThreads; t++)
        writers.emplace_back([h, t] {
            for (unsigned i = 0; i < kPerThread; i++)
                Write(h, t, i);
        });
    for (auto &w : writers)
        w.join();
    // The flag may be set only after the writers have ended, so that reading and dumping go on
    // under the full load. It must be set before the next two joins, or they would wait for ever.
    done = true;
    reader.join();
    dumper.join();
    return torn.load();
}

} // namespace

TEST_F(LogTest, ConcurrentWritersLoseAndTearNothing)
{
    StartUp();
    FakeBackendClass &c = AddBackendClass(0x300);
    c.itf.pfWrite = CheckingBackend::Write;
    CheckingBackend::torn = 0;
    CheckingBackend::taken = 0;
    // The ring has 8 * 2000 = 16000 slots, one for each entry, so nothing is overwritten and any
    // gap is a real loss.
    RTS_HANDLE h = MakeLogger("Stress", kThreads * kPerThread);
    LogRegisterBackend(h, 0x300);
    EXPECT_EQ(RunThreads(h), 0);
    EXPECT_EQ(CheckingBackend::torn.load(), 0);

    std::vector<int> seen(kThreads * kPerThread, 0);
    LOG_ENTRY e;
    RTS_RESULT r;
    int count = 0;
    for (RTS_I64 i = LogGetFirstEntry(h, &e, &r); i >= 0; i = LogGetNextEntry(h, i, &e, &r)) {
        ASSERT_TRUE(Whole(e)) << e.szInfo;
        // Writer and number give each entry its own place: writer 3 with number 5 counts at 3 *
        // 2000 + 5 = 6005. A total of 16000 alone could hide one lost and one doubled entry.
        seen[e.iErrorId * kPerThread + e.iInfoId]++;
        count++;
    }
    EXPECT_EQ(count, kThreads * kPerThread);
    for (int s : seen)
        ASSERT_EQ(s, 1);
    /* The backend catches up over further cycles and gets every entry once. */
    while (LogDumpEntries(h) == ERR_OK && static_cast<LOG_LOGGER *>(h)->backends[0].iReadIndex !=
                                              static_cast<LOG_LOGGER *>(h)->iWriteIndex) {
    }
    EXPECT_EQ(CheckingBackend::taken.load(), kThreads * kPerThread);
}

// Here 16000 entries pass through 16 slots, so most are overwritten. The number taken by the
// backend isn't fixed and isn't checked; what counts is that each surviving entry is whole.
TEST_F(LogTest, ConcurrentWritersOnASmallRingTearNothing)
{
    StartUp();
    FakeBackendClass &c = AddBackendClass(0x300);
    c.itf.pfWrite = CheckingBackend::Write;
    CheckingBackend::torn = 0;
    RTS_HANDLE h = MakeLogger("Tiny", 16);
    LogRegisterBackend(h, 0x300);
    EXPECT_EQ(RunThreads(h), 0);
    EXPECT_EQ(CheckingBackend::torn.load(), 0);
    LOG_ENTRY e;
    RTS_RESULT r;
    int count = 0;
    for (RTS_I64 i = LogGetFirstEntry(h, &e, &r); i >= 0; i = LogGetNextEntry(h, i, &e, &r), count++)
        ASSERT_TRUE(Whole(e)) << e.szInfo;
    EXPECT_LE(count, 16);
    EXPECT_GT(count, 0);
}

TEST_F(LogTest, RingsOfOneAndTwoSlotsKeepTheNewestWholeUnderManyWriters)
{
    StartUp();
    for (RTS_I32 n : {1, 2}) {
        // Each round uses a class id of its own, 0x301 and 0x302, so the second logger doesn't
        // share a backend class with the first.
        FakeBackendClass &c = AddBackendClass(0x300 + n);
        c.itf.pfWrite = CheckingBackend::Write;
        CheckingBackend::torn = 0;
        RTS_HANDLE h = MakeLogger(n == 1 ? "One" : "Two", n);
        LogRegisterBackend(h, 0x300 + n);
        EXPECT_EQ(RunThreads(h), 0) << n;
        EXPECT_EQ(CheckingBackend::torn.load(), 0) << n;
        LOG_ENTRY e;
        RTS_RESULT r;
        int count = 0;
        for (RTS_I64 i = LogGetFirstEntry(h, &e, &r); i >= 0; i = LogGetNextEntry(h, i, &e, &r), count++)
            ASSERT_TRUE(Whole(e)) << e.szInfo;
        // The ring must end up exactly full: even with a single slot, the writers may not leave it
        // empty or half written.
        EXPECT_EQ(count, n);
    }
}

/* Once LogAdd has returned, its entry is among the ring's entries, however many threads log at once. */
TEST_F(LogTest, AnEntryIsInTheRingWhenLogAddReturnsWhileOthersLog)
{
    StartUp();
    constexpr unsigned kWriters = 4, kEach = 150;
    // With 4 * 150 = 600 slots no entry can be overwritten, so one that isn't found was not yet
    // visible when LogAdd returned.
    RTS_HANDLE h = MakeLogger("Visible", kWriters * kEach);
    std::atomic<int> missing{0};
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < kWriters; t++)
        writers.emplace_back([h, t, &missing] {
            for (unsigned i = 0; i < kEach; i++) {
                Write(h, t, i);
                bool found = false;
                LOG_ENTRY e;
                RTS_RESULT r = ERR_OK;
                // The search ends only on a match or at the end of the entries. Another failure at
                // one position moves it on to the next, and the entry is looked at only if the
                // call returned a valid index.
                for (RTS_I64 pos = 0; !found && r != ERR_END_OF_OBJECT; pos++)
                    found = LogGetEntryByIndex(h, pos, &e, &r) >= 0 && e.iErrorId == t && e.iInfoId == i &&
                            e.CmpId == 0x100 + t;
                if (!found)
                    missing++;
            }
        });
    for (auto &w : writers)
        w.join();
    EXPECT_EQ(missing.load(), 0);
}
