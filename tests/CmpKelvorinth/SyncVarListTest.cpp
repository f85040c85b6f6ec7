// Synchronous variable lists, writes by names, the write-through into cyclic lists and the
// synchronous service, against a connection that keeps the controller's values in memory.
#include <gtest/gtest.h>

#include "SyncFixture.h"
#include "ChangeRecorder.h"
#include "KelvorinthCApiLists.h"
#include "KelvorinthCApiSync.h"

using namespace kelvtest;

namespace {

// Tests take a handler from the fixture, reach the connection behind it through Conn(), and steer
// that connection by setting its memory or its result fields before the call under test. Handler
// methods and the C functions are mixed on purpose of coverage, since both must answer with the
// same codes. Results are checked on two sides: the code or list handed back, and what the
// connection recorded as defined, deleted, served or stored. Lists that come back are deleted
// again through the handler while it still exists. Word copies the eight data bytes out, so byData
// needs no alignment.
RTS_UI64 Word(const VarValue *v)
{
    RTS_UI64 x;
    memcpy(&x, v->byData, 8);
    return x;
}

} // namespace

TEST_F(SyncTest, DefineReadAndDeleteWhileRunningAndAfterwards)
{
    auto h = Handler();
    // The fill value is one byte that is repeated: 0x11 reads back as the word 0x1111111111111111
    // below.
    Conn()->SetMemory("V2", 0x11);
    const char *names[] = {"V1", "V2"};
    // Starts at a value that is not RESULT_OK, so the check below proves that the call wrote it.
    RTS_I64 r = -9;
    SyncVarList *l = h->SyncDefineVarlist(names, 2, 0, &r);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(r, RESULT_OK);
    EXPECT_EQ(l->m_ppszSymbols, nullptr); /* no write access: no names kept */
    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(h->SyncReadVarlistFromPlc(l, &pp, &n), RESULT_OK);
    ASSERT_EQ(n, 2u);
    // The raw cast pins the memory layout: the flag is the byte at offset 8 from the start of the
    // value, directly behind eight data bytes.
    EXPECT_EQ(reinterpret_cast<RTS_UI8 *>(pp[1])[8], 1); /* the valid flag */
    EXPECT_EQ(Word(pp[1]), 0x1111111111111111ull);
    EXPECT_EQ(h->SyncDeleteVarlist(l), RESULT_OK);

    /* Not running: only the connection's copy goes, and the answer is 0. */
    l = h->SyncDefineVarlist(names, 2, 0, &r);
    ASSERT_NE(l, nullptr);
    // The list is defined while the handler runs, and only then is the state changed, so the
    // delete meets a list the connection still holds.
    h->SetState(STATE_PLC_NOT_CONNECTED);
    EXPECT_EQ(h->SyncDeleteVarlist2(l), RESULT_OK);
    // One entry per deletion, in order. The second shows that the connection is told to drop its
    // list in the offline case too.
    EXPECT_EQ(Conn()->Deletes(), (std::vector<RTS_I32>{0, 1}));
    EXPECT_TRUE(Logged("CKelvorinth: <-SyncDeleteVarlist offline (Result=0)"));
}

TEST_F(SyncTest, ReadByNamesLeavesNoListWhenTheReadFails)
{
    auto h = Handler();
    Conn()->SetMemory("V3", 0x22);
    // The memory was set under "V3", so this lower-case name also shows that names are matched
    // without regard to case.
    const char *names[] = {"v3"};
    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    // Define and read in one call. On success the list is handed out and the values in pp belong
    // to it, so the caller deletes it after the last use.
    SyncVarList *l = h->SyncReadVarsFromPlc(names, 1, &pp, &n);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(Word(pp[0]), 0x2222222222222222ull);
    EXPECT_EQ(KelvorinthSyncDeleteVarlist(h.get(), l), RESULT_OK);

    Conn()->readResult_ = -1;
    EXPECT_EQ(h->SyncReadVarsFromPlc(names, 1, &pp, &n), nullptr);
    // One delete comes from the successful read above, the other from the failed one, which
    // returned no list the caller could have deleted.
    EXPECT_EQ(Conn()->Deletes().size(), 2u); /* the failed one was deleted again */
    const char *unknown[] = {"NoSuchSymbol"};
    EXPECT_EQ(KelvorinthSyncReadVarsFromPlc(h.get(), unknown, 1, &pp, &n), nullptr);
}

TEST_F(SyncTest, BadArgumentsAnswer9WithoutTouchingTheController)
{
    auto h = Handler();
    const char *names[] = {"V1"};
    const char *withNull[] = {"V1", nullptr};
    RTS_I64 r = 0;
    // Three ways to be invalid: no name array, a count of 0, and a null entry behind a good first
    // name, which is found only if all names are checked before defining.
    for (auto c : {std::make_pair(static_cast<const char **>(nullptr), 1ull), std::make_pair(names, 0ull),
                   std::make_pair(withNull, 2ull)}) {
        // Reset before each call, so that the code checked is the one this call stored and not a
        // leftover of the call before.
        r = 0;
        EXPECT_EQ(h->SyncDefineVarlist(c.first, c.second, 0, &r), nullptr);
        EXPECT_EQ(r, RESULT_INVALID_PARAMETER);
        r = 0;
        EXPECT_EQ(KelvorinthSyncDefineVarlist(h.get(), c.first, c.second, 0, &r), nullptr);
        EXPECT_EQ(r, RESULT_INVALID_PARAMETER);
    }
    // Must be checked before the next define, which does reach the connection and would leave an
    // entry here.
    EXPECT_TRUE(Conn()->defineFlags_.empty());

    // Flags of 0 give a list without write access. It is valid in every other way, so the rows
    // below fail for the one reason they name.
    SyncVarList *ro = h->SyncDefineVarlist(names, 1, 0, &r);
    ASSERT_NE(ro, nullptr);
    RTS_UI64 value = 5;
    const void *values[] = {&value};
    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    RTS_UI8 req[2] = {1, 2};
    RTS_UI8 *pRecv = nullptr;
    // The calls run while this array is initialised, in the order of the rows; the loop behind it
    // just compares. The expected codes are 33 for missing write access, 9 for a bad argument and
    // 1 for a null handle, which the C functions answer themselves.
    struct Case {
        const char *what;
        RTS_INTPTR got;
        RTS_INTPTR want;
    } cases[] = {
        {"write to a list without write access", h->SyncWriteVarListToPlc(ro, 1, values, nullptr), 33},
        {"write of 0 values", h->SyncWriteVarListToPlc(ro, 0, values, nullptr), 9},
        {"write without values", h->SyncWriteVarListToPlc(ro, 1, nullptr, nullptr), 9},
        {"read of no list", h->SyncReadVarlistFromPlc(nullptr, &pp, &n), 9},
        {"read without out pointer", h->SyncReadVarlistFromPlc(ro, nullptr, &n), 9},
        {"delete of no list", h->SyncDeleteVarlist(nullptr), 9},
        {"write by names without names", h->SyncWriteVarsToPlc(nullptr, 1, values, nullptr), 9},
        {"write by names of 0", h->SyncWriteVarsToPlc(names, 0, values, nullptr), 9},
        {"service without request", h->SyncSendService(nullptr, 2, &pRecv, &n), 9},
        {"service of size 0", h->SyncSendService(req, 0, &pRecv, &n), 9},
        {"reply buffer without its size", h->SyncSendService(req, 2, &pRecv, nullptr), 9},
        {"null handle: delete", KelvorinthSyncDeleteVarlist(nullptr, ro), 1},
        {"null handle: write by names", KelvorinthSyncWriteVarsToPlc2(nullptr, names, 1, values), 1},
        {"null handle: service", KelvorinthSyncSendService(nullptr, req, 2, &pRecv, &n), 1},
        {"null handle: read", KelvorinthSyncReadVarlistFromPlc(nullptr, ro, &pp, &n), 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    r = 0;
    EXPECT_EQ(KelvorinthSyncDefineVarlist(nullptr, names, 1, 0, &r), nullptr);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(KelvorinthSyncReadVarsFromPlc(nullptr, names, 1, &pp, &n), nullptr);
    // No refused service or write got through: the value 5 is not in V1, whose eight bytes are
    // still 0.
    EXPECT_TRUE(Conn()->Served().empty());
    EXPECT_EQ(Conn()->Memory("V1"), std::vector<RTS_UI8>(8, 0));
    // The list is still usable: the delete with a null handle above must not have released it.
    EXPECT_EQ(h->SyncDeleteVarlist(ro), RESULT_OK);
}

TEST_F(SyncTest, ConnectionResultsMapToTheHandlersCodes)
{
    // One row pairs a connection result with the handler's code and with whether the link counts
    // as broken. For example, a read answering -528 gives 34 and the handler keeps running, while
    // -529 gives 35, logs a communication error and leaves the handler not connected.
    struct Case {
        const char *what;
        long connection;
        RTS_INTPTR want;
        bool bCommError; /* the handler treats the connection as broken */
    } defineCases[] = {{"define not supported", -2, 11, false}, {"define failed", -5, -1, true}},
      readCases[] = {{"read consistency time-out", -528, 34, false},
                     {"read without consistent access", -529, 35, true},
                     {"read failed", -7, -1, true}},
      writeCases[] = {{"write refused", -527, 32, true},
                      {"write failed quietly", -519, -1, false},
                      {"write failed", -9, -1, true}};
    const char *names[] = {"V1"};
    RTS_UI64 value = 1;
    const void *values[] = {&value};
    // Counts over the whole log, which holds the lines of earlier cases as well. That is why check
    // compares the count before and after instead of testing for presence.
    auto commErrors = [&] {
        size_t k = 0;
        for (const std::string &s : Lines())
            k += s.find("CKelvorinth: Communication error occurred") != std::string::npos ? 1 : 0;
        return k;
    };
    // Makes a new handler for each case, because a communication error leaves the old one not
    // connected. The connection's result is set inside op, after the handler and its connection
    // exist.
    auto check = [&](const Case &c, auto &&op) {
        auto h = Handler();
        const size_t before = commErrors();
        RTS_INTPTR got = op(h.get(), Conn());
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(commErrors() > before, c.bCommError) << c.what;
        EXPECT_EQ(h->GetState(), c.bCommError ? STATE_PLC_NOT_CONNECTED : STATE_RUNNING) << c.what;
    };
    for (const Case &c : defineCases)
        check(c, [&](CEasyKelvorinth *h, MemConnection *m) -> RTS_INTPTR {
            m->defineResult_ = c.connection;
            RTS_I64 r = 0;
            EXPECT_EQ(h->SyncDefineVarlist(names, 1, 0, &r), nullptr);
            return static_cast<RTS_INTPTR>(r);
        });
    for (const Case &c : readCases)
        check(c, [&](CEasyKelvorinth *h, MemConnection *m) -> RTS_INTPTR {
            RTS_I64 r = 0;
            // The define has to succeed first; the failing result is set afterwards and so hits
            // the read alone.
            SyncVarList *l = h->SyncDefineVarlist(names, 1, 0, &r);
            m->readResult_ = c.connection;
            VarValue **pp = nullptr;
            RTS_UI64 n = 0;
            RTS_INTPTR got = h->SyncReadVarlistFromPlc(l, &pp, &n);
            // Deletes the list whether or not the read broke the connection, so both states are
            // passed through here.
            h->SyncDeleteVarlist(l);
            return got;
        });
    for (const Case &c : writeCases)
        check(c, [&](CEasyKelvorinth *h, MemConnection *m) -> RTS_INTPTR {
            m->writeResult_ = c.connection;
            return h->SyncWriteVarsToPlc(names, 1, values, nullptr);
        });
    /* A list write maps the consistency codes like a read. */
    auto h = Handler();
    RTS_I64 r = 0;
    SyncVarList *l = h->SyncDefineVarlist(names, 1, VARLIST_FLAG_WRITE_ACCESS, &r);
    ASSERT_NE(l, nullptr);
    Conn()->writeResult_ = -528;
    EXPECT_EQ(h->SyncWriteVarListToPlc(l, 1, values, nullptr), 34);
    // The same list is written again: code 34 left both the list and the handler in working order.
    Conn()->writeResult_ = 0;
    EXPECT_EQ(h->SyncWriteVarListToPlc(l, 1, values, nullptr), RESULT_OK);
    // The value 1 is stored low byte first, so the first byte of V1 is 1.
    EXPECT_EQ(Conn()->Memory("V1")[0], 1);
    EXPECT_EQ(h->SyncDeleteVarlist(l), RESULT_OK);
}

TEST_F(SyncTest, SyncSendServiceNeedsRunningOrConnectOnly)
{
    RTS_UI8 req[3] = {7, 8, 9};
    /* Not connected: the state check refuses. */
    auto idle = Handler({}, false);
    // A null pointer here, together with a size pointer, asks for a reply buffer to be allocated.
    RTS_UI8 *pRecv = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(idle->SyncSendService(req, 3, &pRecv, &n), RESULT_WRONG_STATE);

    // With ConnectOnly the handler stops at connected and never reaches running, yet the service
    // must be allowed.
    auto h = Handler({{"ConnectOnly", 1}});
    ASSERT_EQ(h->GetState(), STATE_PLC_CONNECTED);
    ASSERT_EQ(KelvorinthSyncSendService(h.get(), req, 3, &pRecv, &n), RESULT_OK);
    ASSERT_NE(pRecv, nullptr); /* allocated by the connection, owned by the caller */
    // The connection answers with 0xAA followed by the request, so three bytes sent make four
    // received.
    EXPECT_EQ(std::vector<RTS_UI8>(pRecv, pRecv + n), (std::vector<RTS_UI8>{0xAA, 7, 8, 9}));
    delete[] pRecv;

    /* The caller's buffer: too small is a failure of the connection. */
    RTS_UI8 buffer[8] = {};
    // A pointer that is not null offers the caller's own buffer. n then works both ways: it goes
    // in as the capacity, 8, and comes back as the length of the reply, 4.
    RTS_UI8 *pBuffer = buffer;
    n = sizeof(buffer);
    EXPECT_EQ(h->SyncSendService(req, 3, &pBuffer, &n), RESULT_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(buffer[3], 9);
    Conn()->serviceResult_ = -2;
    // Both reply pointers may be null together when no reply is wanted; the answer then comes from
    // the connection's -2 and not from the argument check.
    EXPECT_EQ(h->SyncSendService(req, 3, nullptr, nullptr), RESULT_FAILED);
}

TEST_F(SyncTest, WriteThroughUpdatesCyclicListsBeforeTheWriteReturns)
{
    auto h = Handler({{"WriteThroughReadCache", 1}, {"CheckDataChangeOnPlc", 1}});
    Changes changes;
    const char *cycNames[] = {"V1", "V2", "V3"};
    RTS_I64 r = -9;
    /* A slow list: after its first pass only the write-through reports. */
    auto *cyc = static_cast<CycVarList *>(
        KelvorinthCycDefineVarList2(h.get(), cycNames, 3, 60000, nullptr, nullptr, OnChange, &changes, 0, &r));
    ASSERT_NE(cyc, nullptr);
    // Waits for the update task's first pass; without this its report could be mistaken for one of
    // the write-through.
    ASSERT_TRUE(WaitFor([&] { return changes.Count() == 1; }));
    ASSERT_NE(cyc->pulVarFlags, nullptr);
    {
        /* The write-through leaves the valid flag as it is. */
        ASSERT_TRUE(h->CycEnterVarAccess(cyc));
        cyc->ppValues[2]->byValid = 0;
        h->CycLeaveVarAccess(cyc);
    }
    const char *names[] = {"v2", "V3", "V9"}; /* other case; V9 is in no list */
    RTS_UI64 a = 0x0202020202020202ull, b = 0x0303030303030303ull, c = 9;
    const void *values[] = {&a, &b, &c};
    ASSERT_EQ(KelvorinthSyncWriteVarsToPlc2(h.get(), names, 3, values), RESULT_OK);
    /* Reported at once, in the writer's thread. */
    ASSERT_EQ(changes.Count(), 2u);
    /* V3 differs from its reference in its valid flag as well. */
    EXPECT_EQ(changes.seen[1], (std::vector<RTS_UI64>{1, 2}));
    EXPECT_EQ(changes.threads[1], std::this_thread::get_id());
    EXPECT_EQ(Word(cyc->ppValues[1]), a);
    EXPECT_EQ(Word(cyc->ppValues[2]), b);
    EXPECT_EQ(cyc->ppValues[2]->byValid, 0);
    // Bit 0 marks a variable as changed. V1 was not written, so its flags stay 0.
    EXPECT_EQ(cyc->pulVarFlags[0], 0u);
    EXPECT_EQ(cyc->pulVarFlags[1] & 1u, 1u);
    EXPECT_EQ(cyc->pulVarFlags[2] & 1u, 1u);

    /* Through a list with write access: its kept names find the cyclic list. */
    const char *listNames[] = {"V1"};
    // Write access is what makes the list keep its symbol names; the write itself passes only the
    // list and values.
    SyncVarList *l = h->SyncDefineVarlist(listNames, 1, VARLIST_FLAG_WRITE_ACCESS, &r);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->m_ppszSymbols, nullptr);
    RTS_UI64 d = 0x0101010101010101ull;
    const void *one[] = {&d};
    const RTS_UI64 sizes[] = {8};
    ASSERT_EQ(h->SyncWriteVarListToPlc(l, 1, one, sizes), RESULT_OK);
    EXPECT_EQ(Word(cyc->ppValues[0]), d);
    EXPECT_EQ(changes.Count(), 3u);
    EXPECT_EQ(h->SyncDeleteVarlist(l), RESULT_OK);
    // Deleted before changes goes out of scope, because the list's callback writes into it.
    EXPECT_EQ(KelvorinthCycDeleteVarList(h.get(), cyc), RESULT_OK);
}

TEST_F(SyncTest, WriteAccessListKeepsALongNameUnderWriteThrough)
{
    // The name must be kept whole, since the write-through looks up cyclic lists by it; a cut copy
    // would fail the comparison below.
    auto h = Handler({{"WriteThroughReadCache", 1}});
    const char *names[] = {kLongName};
    RTS_I64 r = -9;
    SyncVarList *l = h->SyncDefineVarlist(names, 1, VARLIST_FLAG_WRITE_ACCESS, &r);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(r, RESULT_OK);
    EXPECT_STREQ(l->m_ppszSymbols[0], kLongName);
    EXPECT_EQ(h->GetState(), STATE_RUNNING);
    EXPECT_EQ(h->SyncDeleteVarlist(l), RESULT_OK);
}

/* The caller's text lies at the very end of its allocation: the write-through must not read past
   its terminator (AddressSanitizer reports any byte read beyond it). */
TEST_F(SyncTest, WriteThroughWithoutSizesCopiesTextsOnlyToTheirTerminator)
{
    auto h = Handler({{"WriteThroughReadCache", 1}});
    Changes changes;
    const char *cycNames[] = {"S", "WS"};
    RTS_I64 r = -9;
    auto *cyc = static_cast<CycVarList *>(
        KelvorinthCycDefineVarList2(h.get(), cycNames, 2, 60000, nullptr, nullptr, OnChange, &changes, 0, &r));
    ASSERT_NE(cyc, nullptr);
    ASSERT_TRUE(WaitFor([&] { return changes.Count() == 1; }));
    {
        ASSERT_TRUE(h->CycEnterVarAccess(cyc));
        // Fills both values with marker bytes, so that any byte the write-through does not write
        // can be recognised afterwards.
        memset(cyc->ppValues[0]->byData, 'x', 81);
        memset(cyc->ppValues[1]->byData, 'y', 22);
        h->CycLeaveVarAccess(cyc);
    }
    // Exactly three bytes, 'h', 'i' and the terminator, so a copy of the variable's full size
    // would run past the allocation.
    std::unique_ptr<char[]> text(new char[3]);
    memcpy(text.get(), "hi", 3);
    // Wide characters take two bytes and so does their terminator: four bytes hold one character
    // and the end.
    std::unique_ptr<RTS_UI8[]> wide(new RTS_UI8[4]);
    const RTS_UI8 w[4] = {'o', 0, 0, 0};
    memcpy(wide.get(), w, 4);
    const char *names[] = {"S", "WS"};
    const void *values[] = {text.get(), wide.get()};
    ASSERT_EQ(KelvorinthSyncWriteVarsToPlc2(h.get(), names, 2, values), RESULT_OK);
    EXPECT_STREQ(reinterpret_cast<const char *>(cyc->ppValues[0]->byData), "hi");
    EXPECT_EQ(cyc->ppValues[0]->byData[3], 'x'); /* beyond the terminator: untouched */
    EXPECT_EQ(memcmp(cyc->ppValues[1]->byData, w, 4), 0);
    // Bytes 0 to 3 are the character and its two-byte terminator, so byte 4 is the first that must
    // keep its marker.
    EXPECT_EQ(cyc->ppValues[1]->byData[4], 'y');
    EXPECT_EQ(Conn()->Memory("S")[0], 'h');
    EXPECT_EQ(KelvorinthCycDeleteVarList(h.get(), cyc), RESULT_OK);
}
