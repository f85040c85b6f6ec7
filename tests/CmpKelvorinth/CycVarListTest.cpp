// Cyclic variable lists, their update task and change detection, items and the network scan,
// against a connection whose lists are held in memory and whose values the tests change.
#include "CycVarList.h"
#include "KelvorinthCApiLists.h"
#include "MemListConnection.h"
#include "SysEvent.h"

#include <algorithm>
#include <functional>
#include <thread>

using namespace kelvtest;

namespace {

// The record is raw zeroed bytes, so an array delete of RTS_UI8 has to give it back, as
// RemoveVarsFromVarList does. A size of 0 counts as one byte: 8 leads to 23 bytes and 0 to 16. The
// 15 extra bytes cover the header in front of the data.
VarValue *NewRecord(RTS_UI64 ulSize)
{
    auto *p = reinterpret_cast<VarValue *>(new RTS_UI8[(ulSize == 0 ? 1 : ulSize) + 15]());
    p->byValid = 1;
    return p;
}

// Stands in for the controller side of the variable lists. Sizes come from symbols_, values live
// in the records of each MemList, and the atomic switches let a test delay, fail or postpone an
// exchange while the update task is running.
class ListConnection : public MemListConnection {
public:
    using MemListConnection::MemListConnection;

    void *DefineVarList(const char **ppszNames, RTS_UI64 n, RTS_I32, RTS_UI64, RTS_I64 *plResult) override
    {
        // The lock covers the whole definition, so a Symbol or Write from the test thread cannot
        // fall between looking up a size and storing the list.
        std::lock_guard<std::mutex> g(m_);
        auto *l = new MemList;
        for (RTS_UI64 i = 0; i < n; i++) {
            auto it = symbols_.find(ppszNames[i]);
            // One unknown name fails the whole definition: the part built so far is freed and the
            // list never reaches lists_. The failure switch is looked at once per name, inside the
            // loop.
            if (it == symbols_.end() || failDefine_) {
                Free(l);
                *plResult = -1;
                return nullptr;
            }
            l->names.push_back(ppszNames[i]);
            l->sizes.push_back(it->second);
            l->recs.push_back(NewRecord(it->second));
        }
        lists_.push_back(l);
        *plResult = 0;
        return l;
    }
    long AddVarsToVarList(void *p, const char **ppszNames, RTS_UI64 n, VarValue ***pppValues) override
    {
        std::lock_guard<std::mutex> g(m_);
        auto *l = static_cast<MemList *>(p);
        for (RTS_UI64 i = 0; i < n; i++) {
            // Unlike DefineVarList, adding does not fail on an unknown name but gives it 8 bytes.
            // The pointer array is handed out after the loop because push_back can move it, which
            // makes an earlier pppValues stale.
            RTS_UI64 s = symbols_.count(ppszNames[i]) ? symbols_[ppszNames[i]] : 8;
            l->names.push_back(ppszNames[i]);
            l->sizes.push_back(s);
            l->recs.push_back(NewRecord(s));
        }
        *pppValues = l->recs.data();
        return 0;
    }
    long RemoveVarsFromVarList(void *p, const RTS_UI64 *pIdx, RTS_UI64 n, VarValue ***pppValues) override
    {
        std::lock_guard<std::mutex> g(m_);
        auto *l = static_cast<MemList *>(p);
        // Runs from the last index to the first so that an erase does not shift the positions
        // still to be handled. With {0, 3} entry 3 goes first, then 0. This needs ascending
        // indexes without duplicates.
        for (RTS_UI64 k = n; k-- > 0;) {
            delete[] reinterpret_cast<RTS_UI8 *>(l->recs[pIdx[k]]);
            l->recs.erase(l->recs.begin() + static_cast<long>(pIdx[k]));
            l->names.erase(l->names.begin() + static_cast<long>(pIdx[k]));
            l->sizes.erase(l->sizes.begin() + static_cast<long>(pIdx[k]));
        }
        *pppValues = l->recs.data();
        return 0;
    }
    long SendVarList(void *, RTS_HANDLE hEvent, RTS_HANDLE, RTS_I32 *piDone, RTS_I32, RTS_UI64 *) override
    {
        // Counted on entry, before the delay, so a test sees an exchange as soon as it starts. The
        // sleep holds no lock, which leaves Write and the value calls usable meanwhile.
        sends_++;
        if (sendDelay_ != 0)
            SysTaskWaitSleep(RTS_INVALID_HANDLE, sendDelay_);
        if (completeLater_) {
            /* The reading completes after the call: only the event tells the task. */
            *piDone = 0;
            return SysEventSet(hEvent) == ERR_OK ? 0 : -1;
        }
        *piDone = 1;
        // The exchange makes a planned failure a single one: after sendResult_ = -301 one call
        // answers -301 and the following ones 0. The postponed branch above returns earlier and
        // leaves the planned result in place.
        long r = sendResult_.exchange(0);
        return r;
    }
    long GetVarListValues(void *p, VarValue ***pppValues, RTS_UI64 *pulCount) override
    {
        std::lock_guard<std::mutex> g(m_);
        auto *l = static_cast<MemList *>(p);
        *pppValues = l->recs.data();
        *pulCount = l->recs.size();
        return 0;
    }
    // Hands out the storage of changed_ itself, not a copy. The indexes are passed on unchecked,
    // so a test can name one beyond the end of the list.
    long GetChangedVarList(void *p, RTS_UI64 *, VarValue ***pppValues, RTS_UI64 *pulCount, RTS_UI64 **ppulChanged,
                           RTS_UI64 *pulNumChanged) override
    {
        // While the switch is off the call answers an error, and the first pass of a list then has
        // to find its changes by comparing all values.
        if (!offerChanged_)
            return -2;
        std::lock_guard<std::mutex> g(m_);
        auto *l = static_cast<MemList *>(p);
        *pppValues = l->recs.data();
        *pulCount = l->recs.size();
        *ppulChanged = changed_.data();
        *pulNumChanged = changed_.size();
        return 0;
    }
    long ExpandSymbol(const char *, SymbolEntry **, RTS_UI64 *) override { return -523; }
    long LoadSymbols() override { return 0; }
    long CheckProjectIds() override { return 0; }

    /* Scan: two controllers and the end, reported from a task of the connection. */
    long ScanNetwork(void *pOwner, void *pfFound) override
    {
        if (scanRefuse_)
            return -203;
        auto pf = reinterpret_cast<void (*)(void *, void *)>(pfFound);
        const RTS_UI32 delay = scanDelay_;
        // The thread copies the owner, the function and the delay and does not capture the
        // connection, so it reads no member of it while it runs. The owner has to live until the
        // third report.
        std::thread([pOwner, pf, delay] {
            struct Report {
                RTS_I64 lResult;
                RTS_UI32 bComplete;
                char szName[16];
            };
            for (int i = 0; i < 3; i++) {
                SysTaskWaitSleep(RTS_INVALID_HANDLE, delay);
                // Steps 0 and 1 report a controller with result 0; step 2 reports -522 with the
                // complete mark set. The report lives on the thread's stack, so its address is
                // good only during the call.
                Report r{i < 2 ? 0 : -522, i == 2 ? 1u : 0u, "plc"};
                pf(pOwner, &r);
            }
        }).detach();
        return 0;
    }

    void Symbol(const std::string &name, RTS_UI64 size)
    {
        std::lock_guard<std::mutex> g(m_);
        symbols_[name] = size;
    }
    /* Writes a value into every list that holds the name; the caller holds the online access. */
    void Write(const std::string &name, RTS_UI8 byte)
    {
        // Every byte of the value gets the same content. The length is the one noted when the list
        // was defined, so a Resize made afterwards does not alter how much is written here.
        std::lock_guard<std::mutex> g(m_);
        for (MemList *l : lists_)
            for (size_t i = 0; i < l->names.size(); i++)
                if (l->names[i] == name)
                    memset(l->recs[i]->byData, byte, l->sizes[i] == 0 ? 1 : l->sizes[i]);
    }
    // Changes the symbol only. Lists already defined keep their records and sizes, and the new
    // size shows when a list is defined again, as a reactivation does.
    void Resize(const std::string &name, RTS_UI64 size)
    {
        Symbol(name, size);
    }

    std::atomic<int> sends_{0};
    std::atomic<RTS_UI32> sendDelay_{0};
    std::atomic<bool> completeLater_{false};
    // Result of the next exchange that completes within its call; it falls back to 0 once it has
    // been handed out.
    std::atomic<long> sendResult_{0};
    std::atomic<bool> failDefine_{false};
    std::atomic<bool> offerChanged_{false};
    std::atomic<bool> scanRefuse_{false};
    std::atomic<RTS_UI32> scanDelay_{20};
    // Not atomic and not guarded by the setters, so a test changes it only while it holds the
    // online access.
    std::vector<RTS_UI64> changed_;

private:
    // Name to value size in bytes, guarded by m_. It decides which names DefineVarList accepts.
    std::map<std::string, RTS_UI64> symbols_;
};

// The connection made last, through which the tests reach the switches above. It does not own the
// object and is overwritten whenever the factory runs again.
std::atomic<ListConnection *> g_last{nullptr};

// Knows V0 to V19 with 8 bytes each, so any other name makes a definition fail. The symbols are
// entered before g_last is set, so whoever finds the connection there finds them complete.
CPLCComBase *MakeListConnection(CKelvorinth *h, RTS_UI32)
{
    auto *p = new ListConnection(h->m_pPlcConfig, h->m_pDeviceDesc, h->GetLogHandle(), FakeFactory::NextScript(), nullptr);
    for (int i = 0; i < 20; i++)
        p->Symbol("V" + std::to_string(i), 8);
    g_last = p;
    return p;
}

/* What a list's functions saw: every notification with its changed indexes. */
struct Seen {
    // Guards events and readyStamps, which the update task fills while the test reads them. The
    // atomics below are set and read without it.
    std::mutex m;
    std::vector<std::pair<int, std::vector<RTS_UI64>>> events; /* reason, changed indexes */
    std::vector<RTS_UI32> readyStamps;
    // What OnChange gives back to the list. 0 lets the list take the new values as references,
    // KELV_KEEP_REFERENCES makes the next pass compare against the old ones.
    std::atomic<RTS_INTPTR> answer{0};
    std::atomic<bool> deleteInside{false};
    RTS_HANDLE h = nullptr;

    size_t Count(int reason)
    {
        std::lock_guard<std::mutex> g(m);
        return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](auto &e) { return e.first == reason; }));
    }
    // Returns a copy, so the test can look at the changes while the task goes on adding to events.
    std::vector<std::vector<RTS_UI64>> Changes()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::vector<RTS_UI64>> out;
        for (auto &e : events)
            if (e.first == 2)
                out.push_back(e.second);
        return out;
    }
};

// Records reason 1 whatever reason it is called with.
// FailedReactivationTellsReason6AndStaysInactive relies on this when it uses the function for a
// reactivation.
RTS_INTPTR OnReady(CKelvorinth *, RTS_UINTPTR, void *pUser)
{
    auto *s = static_cast<Seen *>(pUser);
    std::lock_guard<std::mutex> g(s->m);
    s->events.push_back({1, {}});
    s->readyStamps.push_back(SysTimeGetMs());
    return 0;
}

// Copies the changed indexes before anything else, because the array belongs to the list and the
// list may be deleted a few lines further down.
RTS_INTPTR OnChange(CKelvorinth *h, RTS_UINTPTR ulList, void *pUser)
{
    auto *s = static_cast<Seen *>(pUser);
    auto *pList = reinterpret_cast<CycVarList *>(ulList);
    VarValue **pp = nullptr;
    RTS_UI64 *pIdx = nullptr;
    RTS_UI64 n = 0;
    h->CycGetChangedList(pList, &pp, &pIdx, &n);
    {
        std::lock_guard<std::mutex> g(s->m);
        s->events.push_back({2, std::vector<RTS_UI64>(pIdx, pIdx + n)});
    }
    // The exchange lets only one call delete the list. The lock on the record is already given
    // back here, and neither the list nor its index array is touched after the deletion.
    if (s->deleteInside.exchange(false))
        KelvorinthCycDeleteVarList(s->h, pList);
    return s->answer;
}

class CycVarListTest : public ConnectTest {
protected:
    // The factory has to be in place before Running connects, because g_last and the symbols V0 to
    // V19 are set up only when MakeListConnection runs.
    void SetUp() override
    {
        ConnectTest::SetUp();
        KelvorinthSetConnectionFactoryForTests(MakeListConnection);
    }
    /* A running handler of the interface type that reads sizes from its lists. */
    std::unique_ptr<CEasyKelvorinth> Running()
    {
        auto h = Make(IT_GATEWAY3);
        EXPECT_EQ(h->Connect(KELV_CONNECT_SYNC, nullptr, 0), RESULT_OK);
        EXPECT_EQ(h->GetState(), STATE_RUNNING);
        return h;
    }
    // The strings live in a static store, so the returned pointers hold only until the next call.
    // Names(3, 5) gives V5, V6 and V7.
    static std::vector<const char *> Names(int n, int first = 0)
    {
        static std::vector<std::string> store;
        store.clear();
        for (int i = 0; i < n; i++)
            store.push_back("V" + std::to_string(first + i));
        // The pointers are taken in a second loop, after the store has stopped growing. Taken
        // during the first one, they could dangle when the vector moves its strings.
        std::vector<const char *> out;
        for (auto &s : store)
            out.push_back(s.c_str());
        return out;
    }
    CycVarList *Define(CKelvorinth *h, Seen &s, int n = 4, RTS_UI64 rate = 200, RTS_UI64 flags = 0)
    {
        auto names = Names(n);
        RTS_I64 r = -99;
        // Set before the definition because the update task may call OnChange, and that may use
        // the handle, before the define call has returned. For the same reason a test sets answer
        // and deleteInside first.
        s.h = h;
        auto *p = static_cast<CycVarList *>(KelvorinthCycDefineVarList2(h, names.data(), names.size(), rate, OnReady, &s,
                                                                         OnChange, &s, flags, &r));
        EXPECT_EQ(r, 0);
        return p;
    }
};

TEST_F(CycVarListTest, BadDefinitionsAnswer9AndLeaveNoList)
{
    auto h = Running();
    auto names = Names(2);
    CKelvorinthCallback cb(nullptr, 0);
    struct Case {
        const char *what;
        const char **names;
        RTS_UI64 count;
        RTS_UI64 flags;
        CKelvorinthCallback *reactivate;
    } cases[] = {
        {"write access flag", names.data(), 2, VARLIST_FLAG_WRITE_ACCESS, nullptr},
        {"synchronized write flag", names.data(), 2, VARLIST_FLAG_CONSISTENT_SYNCHRONIZED_WRITE, nullptr},
        {"reactivation without keep flag", names.data(), 2, 0, &cb},
        {"count 0", names.data(), 0, 0, nullptr},
        {"null names", nullptr, 2, 0, nullptr},
    };
    for (const Case &c : cases) {
        // Starts at 0, the value for success, so the expected code can only come from the call
        // itself.
        RTS_I64 r = 0;
        EXPECT_EQ(h->CycDefineVarList(c.names, c.count, 200, nullptr, nullptr, nullptr, c.flags, &r, c.reactivate), nullptr)
            << c.what;
        EXPECT_EQ(r, RESULT_INVALID_PARAMETER) << c.what;
    }
    // The first name is known and the second is not: the arguments are well formed, so the answer
    // is a failure of the definition and not an invalid parameter. The count below shows that no
    // table entry stays behind.
    const char *unknown[] = {"V1", "NoSuchSymbol"};
    RTS_I64 r = 0;
    EXPECT_EQ(h->CycDefineVarList(unknown, 2, 200, nullptr, nullptr, nullptr, 0, &r, nullptr), nullptr);
    EXPECT_EQ(r, RESULT_FAILED);
    EXPECT_EQ(h->CycGetNumOfVarLists(), 0u);
}

TEST_F(CycVarListTest, FirstPassReportsAllThenOnlyWrittenValues)
{
    auto h = Running();
    Seen s;
    CycVarList *p = Define(h.get(), s);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(WaitFor([&] { return s.Count(1) >= 2; }));
    auto changes = s.Changes();
    ASSERT_GE(changes.size(), 1u);
    // A new list has no references to compare with, so all four values count as changed although
    // none was written.
    EXPECT_EQ(changes[0], (std::vector<RTS_UI64>{0, 1, 2, 3}));
    {
        std::lock_guard<std::mutex> g(s.m);
        ASSERT_GE(s.events.size(), 2u);
        EXPECT_EQ(s.events[0].first, 2); /* changes come before the pass's ready report */
        EXPECT_EQ(s.events[1].first, 1);
    }
    // The write is made under the online access so that a pass compares either the old value or
    // the complete new one. A pass falling in between could report V2 twice.
    h->EnterOnlineAccess(~0ull);
    g_last.load()->Write("V2", 0x5A);
    h->LeaveOnlineAccess();
    ASSERT_TRUE(WaitFor([&] { return s.Changes().size() >= 2; }));
    // Two more ready reports mean that at least one whole pass has started and ended after the
    // change was reported, so a repeated report would show by now.
    const size_t ready = s.Count(1);
    ASSERT_TRUE(WaitFor([&] { return s.Count(1) >= ready + 2; }));
    changes = s.Changes();
    EXPECT_EQ(changes.size(), 2u); /* reported once */
    EXPECT_EQ(changes[1], (std::vector<RTS_UI64>{2}));

    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(KelvorinthCycReadVars(h.get(), p, &pp, &n), RESULT_OK);
    ASSERT_EQ(n, 4u);
    // Byte 7 is the last of the 8, which shows that the whole value came through and not only its
    // first part.
    EXPECT_EQ(pp[2]->byData[7], 0x5A);
    EXPECT_EQ(KelvorinthCycDeleteVarList(h.get(), p), RESULT_OK);
}

TEST_F(CycVarListTest, Answer56KeepsTheSameChanges)
{
    auto h = Running();
    Seen s;
    // Set before the definition so that the very first notification is answered with it. Nothing
    // is written in this test: the same three indexes return because the references are never
    // taken.
    s.answer = KELV_KEEP_REFERENCES;
    CycVarList *p = Define(h.get(), s, 3, 50);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(WaitFor([&] { return s.Changes().size() >= 3; }));
    for (auto &c : s.Changes())
        EXPECT_EQ(c, (std::vector<RTS_UI64>{0, 1, 2}));
    KelvorinthCycDeleteVarList(h.get(), p);
}

TEST_F(CycVarListTest, PassesFollowTheRateAndANewRateAtOnce)
{
    auto h = Running();
    Seen s;
    CycVarList *p = Define(h.get(), s, 2, 200);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(WaitFor([&] { return s.Count(1) >= 6; }));
    std::vector<RTS_UI32> st;
    {
        std::lock_guard<std::mutex> g(s.m);
        st = s.readyStamps;
    }
    std::vector<RTS_UI32> gaps;
    // The unsigned difference stays right even when the millisecond counter wraps between two
    // stamps.
    for (size_t i = 1; i < st.size(); i++)
        gaps.push_back(st[i] - st[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    // The median is used because a loaded machine can delay single passes. Six stamps give five
    // gaps, and after sorting the one at index 2 decides, so two gaps may be far off.
    const RTS_UI32 median = gaps[gaps.size() / 2];
    EXPECT_GE(median, 150u);
    EXPECT_LE(median, 250u);

    // A refused rate must leave the old one in force, hence the check for 200 right after it.
    EXPECT_EQ(h->CycSetUpdateRate(p, 0), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->CycGetUpdateRate(p), 200u);
    EXPECT_EQ(h->CycSetUpdateRate(p, 20), RESULT_OK);
    const size_t before = s.Count(1);
    // In 600 ms a rate of 20 allows about 30 passes and a rate of 200 only 3. The limit of 8 tells
    // the two apart and still leaves room for a slow machine.
    SysTaskWaitSleep(RTS_INVALID_HANDLE, 600);
    EXPECT_GE(s.Count(1) - before, 8u); /* far more than the 3 of the old rate */
    KelvorinthCycDeleteVarList(h.get(), p);
}

TEST_F(CycVarListTest, DisabledListKeepsItsLastValues)
{
    auto h = Running();
    Seen s;
    CycVarList *p = Define(h.get(), s, 2, 30);
    ASSERT_TRUE(WaitFor([&] { return s.Count(1) >= 1; }));
    EXPECT_EQ(h->CycDisableUpdate(p), RESULT_OK);
    // Lets a pass that was already under way finish before the count is taken. In the following
    // 200 ms an enabled list with rate 30 would have sent about six times.
    SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
    const int sends = g_last.load()->sends_;
    SysTaskWaitSleep(RTS_INVALID_HANDLE, 200);
    EXPECT_EQ(g_last.load()->sends_.load(), sends);
    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(h->CycReadVars(p, &pp, &n), RESULT_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(h->CycEnableUpdate(p), RESULT_OK);
    EXPECT_TRUE(WaitFor([&] { return g_last.load()->sends_ > sends; }));
    KelvorinthCycDeleteVarList(h.get(), p);
}

TEST_F(CycVarListTest, OperatingRateIsTheReadingTimeInPercentOfTheRate)
{
    auto h = Running();
    // Set before the definition so that every exchange of the list takes the 50 ms. Against a rate
    // of 200 this is 50 * 100 / 200 = 25 percent.
    g_last.load()->sendDelay_ = 50;
    Seen s;
    CycVarList *p = Define(h.get(), s, 2, 200);
    ASSERT_TRUE(WaitFor([&] { return s.Count(1) >= 3; }));
    const RTS_UI64 rate = h->CycGetOperatingRate(p);
    EXPECT_GE(rate, 20u);
    EXPECT_LE(rate, 60u); /* 25 on an idle machine; a loaded one only adds */
    KelvorinthCycDeleteVarList(h.get(), p);
}

TEST_F(CycVarListTest, DeletingInsideTheOwnCallbackEndsNotifications)
{
    auto h = Running();
    Seen s;
    s.deleteInside = true;
    CycVarList *p = Define(h.get(), s, 2, 20);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(WaitFor([&] { return s.Changes().size() >= 1; }));
    // Ten periods of the list, enough for further notifications to show if the task were still
    // giving them. The pointer p is not used any more, because the callback has deleted the list.
    SysTaskWaitSleep(RTS_INVALID_HANDLE, 200);
    EXPECT_EQ(s.Changes().size(), 1u);
    EXPECT_EQ(s.Count(1), 0u); /* not even the ready report of that pass */
    EXPECT_EQ(h->CycGetNumOfVarLists(), 0u);
}

/* A callback object that counts its deletion. */
struct CountedCallback : CKelvorinthCallback {
    // The counter belongs to the test and has to outlive the object, since the destructor writes
    // to it, possibly from the update task.
    explicit CountedCallback(std::atomic<int> *pDeleted) : CKelvorinthCallback(nullptr, 0), pDeleted_(pDeleted) {}
    ~CountedCallback() override { ++*pDeleted_; }
    std::atomic<int> *pDeleted_;
};

TEST_F(CycVarListTest, ObjectFormsHandTheirObjectsToTheListAndUpdatesDeleteTheReplacedOnes)
{
    auto h = Running();
    std::atomic<int> deleted{0};
    auto *a = new CountedCallback(&deleted);
    auto *b = new CountedCallback(&deleted);
    auto names = Names(2);
    RTS_I64 r = -9;
    auto *p = static_cast<CycVarList *>(
        KelvorinthCycDefineVarListObj(h.get(), names.data(), names.size(), 30, a, b, 0, &r, nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r, 0);
    /* The same object in two places is still one object. */
    auto *c = new CountedCallback(&deleted);
    // The object a is offered again for the place it already holds and must survive the exchange,
    // while b is replaced by c. Only one deletion is counted.
    EXPECT_EQ(KelvorinthCycUpdateVarListObj(h.get(), p, names.data(), names.size(), 30, a, c, 0, &r, nullptr), p);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(deleted.load(), 1); /* b, at once: the list no longer holds it */
    EXPECT_EQ(p->pUpdateReadyCallback, a);
    EXPECT_EQ(p->pDataChangeCallback, c);

    /* A refused update: the list keeps what it holds, the caller keeps the object it offered. */
    CountedCallback d(&deleted);
    EXPECT_EQ(KelvorinthCycUpdateVarListObj(h.get(), p, names.data(), names.size(), 30, &d, &d,
                                            VARLIST_FLAG_WRITE_ACCESS, &r, nullptr),
              nullptr);
    EXPECT_EQ(r, RESULT_INVALID_PARAMETER);
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(p->pDataChangeCallback, c);

    /* A wrapping update replaces both objects: they go at once, the wrappers stay with the list. */
    Seen s;
    s.h = h.get();
    EXPECT_EQ(KelvorinthCycUpdateVarList2(h.get(), p, names.data(), names.size(), 30, OnReady, &s, nullptr, nullptr, 0,
                                          &r),
              p);
    // One deletion from before plus a and c, which the wrappers replace, makes three. The object d
    // is still alive and not counted.
    EXPECT_EQ(deleted.load(), 3);
    EXPECT_EQ(p->pDataChangeCallback, nullptr);
    EXPECT_TRUE(WaitFor([&] { return s.Count(1) >= 2; }));
    EXPECT_EQ(KelvorinthCycDeleteVarList(h.get(), p), RESULT_OK);
}

TEST_F(CycVarListTest, ObjectsGoWithTheDeletedList)
{
    auto h = Running();
    std::atomic<int> deleted{0};
    auto names = Names(2);
    RTS_I64 r = -9;
    auto *p = KelvorinthCycDefineVarListObj(h.get(), names.data(), names.size(), 30, new CountedCallback(&deleted),
                                            new CountedCallback(&deleted), 0, &r, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(KelvorinthCycDeleteVarList(h.get(), p), RESULT_OK);
    /* With the list, once its update task has ended. */
    EXPECT_TRUE(WaitFor([&] { return deleted.load() == 2; }));
    // The wait above ends as soon as both objects are gone. This pause leaves time for a wrong
    // second deletion, which would raise the count above 2.
    SysTaskWaitSleep(RTS_INVALID_HANDLE, 50);
    EXPECT_EQ(deleted.load(), 2);

    /* A define that fails leaves the caller's objects with the caller. */
    CountedCallback kept(&deleted);
    const char *unknown[] = {"V1", "NoSuchSymbol"};
    EXPECT_EQ(KelvorinthCycDefineVarListObj(h.get(), unknown, 2, 30, &kept, nullptr, 0, &r, nullptr), nullptr);
    EXPECT_EQ(r, RESULT_FAILED);
    EXPECT_EQ(deleted.load(), 2);
}

TEST_F(CycVarListTest, EventFormsWrapOnlyRealEvents)
{
    auto h = Running();
    auto names = Names(2);
    RTS_HANDLE hChange = SysEventCreate(nullptr, nullptr);
    ASSERT_NE(hChange, nullptr);
    /* An all-ones event gets no object; a real one is set by the first pass's changes. */
    auto *p = static_cast<CycVarList *>(
        KelvorinthCycDefineVarListEx(h.get(), names.data(), names.size(), 30, RTS_INVALID_HANDLE, hChange));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pUpdateReadyCallback, nullptr);
    ASSERT_NE(p->pDataChangeCallback, nullptr);
    EXPECT_EQ(p->pDataChangeCallback->m_hEvent, hChange);
    // The wrapper owns the event, so the test does not delete it, and it does not use hChange any
    // more once the update below has replaced the wrapper.
    EXPECT_EQ(p->pDataChangeCallback->m_bOwnEvent, 1u);
    EXPECT_EQ(SysEventWait(hChange, 10000), ERR_OK);

    /* The update form with a new ready event and a null change event: the old wrapper goes (with
       the event it owned), the new one is set by every pass. */
    RTS_HANDLE hReady = SysEventCreate(nullptr, nullptr);
    ASSERT_NE(hReady, nullptr);
    RTS_I64 r = -9;
    EXPECT_EQ(KelvorinthCycUpdateVarListEx2(h.get(), p, names.data(), names.size(), 30, hReady, nullptr, 0, &r), p);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(p->pDataChangeCallback, nullptr);
    ASSERT_NE(p->pUpdateReadyCallback, nullptr);
    EXPECT_EQ(p->pUpdateReadyCallback->m_hEvent, hReady);
    // Shows that the running task signals the new event: it was created after the first definition
    // and only the new wrapper knows it.
    EXPECT_EQ(SysEventWait(hReady, 10000), ERR_OK);
    EXPECT_EQ(KelvorinthCycDeleteVarList(h.get(), p), RESULT_OK);
    /* A null and an all-ones event: a list without any object. */
    auto *q = static_cast<CycVarList *>(
        KelvorinthCycDefineVarListEx2(h.get(), names.data(), names.size(), 30, nullptr, RTS_INVALID_HANDLE, 0, &r));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(q->pUpdateReadyCallback, nullptr);
    EXPECT_EQ(q->pDataChangeCallback, nullptr);
    EXPECT_EQ(KelvorinthCycDeleteVarList(h.get(), q), RESULT_OK);
}

TEST_F(CycVarListTest, ForwardersReachTheList)
{
    auto h = Running();
    Seen s;
    CycVarList *p = Define(h.get(), s, 3, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(KelvorinthCycGetUpdateRate(h.get(), p), 40u);
    EXPECT_EQ(KelvorinthCycSetUpdateRate(h.get(), p, 60), RESULT_OK);
    EXPECT_EQ(KelvorinthCycGetUpdateRate(h.get(), p), 60u);
    ASSERT_TRUE(WaitFor([&] { return s.Count(1) >= 1; }));
    EXPECT_NE(KelvorinthCycGetOperatingRate(h.get(), p), 0xFFFFFFFFu); /* the answer for no list */
    EXPECT_EQ(KelvorinthCycGetOperatingRate(h.get(), nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(KelvorinthCycEnterVarAccess(h.get(), p), 1u);
    EXPECT_EQ(KelvorinthCycLeaveVarAccess(h.get(), p), 0u);
    // V1 is the middle one of V0, V1 and V2, so the remaining names close up and V2 moves from
    // index 2 to index 1.
    const char *gone[] = {"V1"};
    EXPECT_EQ(KelvorinthCycRemoveSymbolsFromVarList(h.get(), p, gone, 1), RESULT_OK);
    char **ppNames = nullptr;
    EXPECT_EQ(KelvorinthCycGetSymbolList(h.get(), p, &ppNames), RESULT_OK);
    ASSERT_NE(ppNames, nullptr);
    EXPECT_STREQ(ppNames[0], "V0");
    EXPECT_STREQ(ppNames[1], "V2");
    EXPECT_EQ(KelvorinthCycDisableUpdate(h.get(), p), RESULT_OK);
    EXPECT_EQ(KelvorinthCycEnableUpdate(h.get(), p), RESULT_OK);
    EXPECT_EQ(KelvorinthCycDeleteVarList(h.get(), p), RESULT_OK);
}

TEST_F(CycVarListTest, RemovalWithBadIndexesOrNamesChangesNothing)
{
    auto h = Running();
    Seen s;
    CycVarList *p = Define(h.get(), s, 4, 50);
    ASSERT_NE(p, nullptr);
    // Each array breaks one rule: {2, 1} is not ascending, {1, 1} names an entry twice, and in {1,
    // 4} the 4 lies past the last index 3. One bad index refuses the whole call, so the valid 1
    // beside it is not removed either.
    const RTS_UI64 unsorted[] = {2, 1};
    const RTS_UI64 duplicate[] = {1, 1};
    const RTS_UI64 beyond[] = {1, 4};
    for (const RTS_UI64 *idx : {unsorted, duplicate, beyond})
        EXPECT_EQ(h->CycRemoveSymbolsFromVarList(p, idx, 2), RESULT_INVALID_PARAMETER);
    // V9 is a symbol the connection knows but not a member of this list. V1 is a member and has to
    // stay, as the check of names[1] shows.
    const char *unknown[] = {"V1", "V9"};
    EXPECT_EQ(h->CycRemoveSymbolsFromVarList(p, unknown, 2), RESULT_INVALID_PARAMETER);
    char **names = nullptr;
    EXPECT_EQ(h->CycGetSymbolList(p, &names), RESULT_OK);
    h->EnterOnlineAccess(~0ull); /* the update task rewrites the count under it */
    EXPECT_EQ(p->ulNumOfSymbols, 4u);
    h->LeaveOnlineAccess();
    EXPECT_STREQ(names[1], "V1");

    /* A good removal, then the changed list is empty until the next pass rebuilds it. */
    ASSERT_TRUE(WaitFor([&] { return s.Changes().size() >= 1; }));
    const char *remove[] = {"V0", "V3"};
    EXPECT_EQ(h->CycDisableUpdate(p), RESULT_OK); /* no pass rebuilds the list meanwhile */
    EXPECT_EQ(h->CycRemoveSymbolsFromVarList(p, remove, 2), RESULT_OK);
    h->CycEnterVarAccess(p);
    VarValue **pp = nullptr;
    RTS_UI64 *pi = nullptr;
    // Starts at a value the list cannot have, so the 0 expected below must have been written by
    // the call.
    RTS_UI64 n = 99;
    EXPECT_EQ(h->CycGetChangedList(p, &pp, &pi, &n), RESULT_OK);
    EXPECT_EQ(n, 0u);
    h->CycLeaveVarAccess(p);
    EXPECT_EQ(h->CycGetSymbolList(p, &names), RESULT_OK);
    EXPECT_STREQ(names[0], "V1");
    EXPECT_STREQ(names[1], "V2");
    const char *add[] = {"V7"};
    EXPECT_EQ(KelvorinthCycAddSymbolsToVarList(h.get(), p, add, 1), RESULT_OK);
    // Read without the online access because the update is still disabled and no pass rewrites the
    // count. V7 comes after V1 and V2, so its size of 8 stands at index 2.
    EXPECT_EQ(p->ulNumOfSymbols, 3u);
    EXPECT_EQ(p->pulValueSizes[2], 8u);
    KelvorinthCycDeleteVarList(h.get(), p);
    // From here on the pointer serves only as a value to look up: the call has to find that no
    // such list exists without following it.
    EXPECT_EQ(h->CycSetUpdateRate(p, 10), RESULT_LIST_NOT_VALID);
    const RTS_UI64 first[] = {0};
    EXPECT_EQ(h->CycRemoveSymbolsFromVarList(p, first, 1), RESULT_LIST_NOT_VALID); /* the freed list is not read */
}

/* Fills the table directly: 1000 lists without tasks. */
TEST_F(CycVarListTest, TheTableHoldsAtMost1000Lists)
{
    auto h = Running();
    std::vector<CycVarList *> made;
    // The list access is held over the whole filling, and the attempt for entry 1001 is made under
    // it too, so nothing else changes the table in between.
    h->CycEnterListAccess();
    for (int i = 0; i < 1000; i++)
        made.push_back(h->CycAddVarListToTable());
    EXPECT_EQ(h->CycAddVarListToTable(), nullptr);
    h->CycLeaveListAccess();
    EXPECT_EQ(std::count(made.begin(), made.end(), nullptr), 0);
    auto names = Names(1);
    RTS_I64 r = 0;
    // The same limit seen through the public way: the arguments are valid, so the answer is a
    // failure and not an invalid parameter.
    EXPECT_EQ(h->CycDefineVarList(names.data(), 1, 200, nullptr, nullptr, nullptr, 0, &r, nullptr), nullptr);
    EXPECT_EQ(r, RESULT_FAILED);
    for (CycVarList *p : made) {
        // Out of the table first and released afterwards, so that the table does not point to a
        // released list at any time.
        h->CycRemoveVarListFromTable(p, 0);
        h->CycRelease(p);
    }
    EXPECT_EQ(h->CycGetNumOfVarLists(), 0u);
}

TEST_F(CycVarListTest, RedefinedListKeepsItsReadEventForLateReadings)
{
    auto h = Running();
    // From here each exchange reports itself as not done and signals the event it was given.
    // Passes can only go on if the list and the connection agree on that event.
    g_last.load()->completeLater_ = true;
    Seen s;
    CycVarList *p = Define(h.get(), s, 2, 30);
    ASSERT_TRUE(WaitFor([&] { return s.Count(1) >= 2; }));
    auto names = Names(3, 5);
    RTS_I64 r = -9;
    // The list's own callback objects are passed in again, so the update keeps them and the
    // notifications still arrive in s.
    EXPECT_EQ(h->CycUpdateVarList(p, names.data(), 3, 30, p->pUpdateReadyCallback, p->pDataChangeCallback, nullptr, 0,
                                  &r, nullptr),
              p);
    EXPECT_EQ(r, 0);
    const size_t after = s.Count(1);
    // Three more reports rather than one, because a pass begun before the update may still be
    // counted. The later ones need readings that were signalled for the new definition.
    EXPECT_TRUE(WaitFor([&] { return s.Count(1) >= after + 3; }, 5000));
    KelvorinthCycDeleteVarList(h.get(), p);
}

TEST_F(CycVarListTest, ReactivationRefreshesSizesAndReportsAResizedValue)
{
    auto h = Running();
    Seen s;
    CycVarList *p = Define(h.get(), s, 3, 30, VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT);
    ASSERT_TRUE(WaitFor([&] { return s.Count(1) >= 2; }));
    // The list carries the keep flag, so clearing the table makes it inactive instead of deleting
    // it, and p stays usable below.
    h->CycDeleteVarListTable(0);
    EXPECT_TRUE(p->HasState(CYCLIST_STATE_INACTIVE));
    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(h->CycReadVars(p, &pp, &n), RESULT_NOT_READY);
    g_last.load()->Resize("V1", 16);
    // Taken before the reactivation, so that the first notification after it can be found at
    // exactly this position.
    const size_t before = s.Changes().size();
    h->CycReactivateInactiveVarLists();
    EXPECT_FALSE(p->HasState(CYCLIST_STATE_INACTIVE));
    EXPECT_EQ(p->pulValueSizes[1], 16u);
    ASSERT_TRUE(WaitFor([&] { return s.Changes().size() > before; }));
    /* Against the last values seen: only the resized value counts as changed. */
    EXPECT_EQ(s.Changes()[before], (std::vector<RTS_UI64>{1}));
    KelvorinthCycDeleteVarList(h.get(), p);
}

TEST_F(CycVarListTest, FailedReactivationTellsReason6AndStaysInactive)
{
    auto h = Running();
    Seen s;
    CKelvorinthVarListCallback reactivate(OnReady, &s);
    auto names = Names(2);
    RTS_I64 r = -1;
    CycVarList *p = h->CycDefineVarList(names.data(), 2, 50, nullptr, nullptr, nullptr,
                                        VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, &r, &reactivate);
    ASSERT_NE(p, nullptr);
    h->CycDeleteVarListTable(0);
    g_last.load()->failDefine_ = true;
    h->CycReactivateInactiveVarLists();
    // The list has neither a ready nor a change function, so anything counted here comes from the
    // reactivation callback.
    EXPECT_EQ(s.Count(1), 1u); /* the reactivation function got reason 6 once */
    EXPECT_TRUE(p->HasState(CYCLIST_STATE_INACTIVE));
    g_last.load()->failDefine_ = false;
    // The second attempt shows that a failed one leaves the list in a state from which it can
    // still be brought back.
    h->CycReactivateInactiveVarLists();
    EXPECT_FALSE(p->HasState(CYCLIST_STATE_INACTIVE));
    h->CycDeleteVarList(p, 1);
}

TEST_F(CycVarListTest, ChangesReportedByTheControllerAreTheOnlyOnesCompared)
{
    auto h = Running();
    h->m_bCheckDataChangeOnPlc = 1;
    Seen s;
    CycVarList *p = Define(h.get(), s, 4, 30);
    ASSERT_TRUE(WaitFor([&] { return s.Changes().size() >= 1; }));
    h->EnterOnlineAccess(~0ull);
    // Three cases in one set: 1 is named and changed, 3 is named but unchanged, and 77 is beyond
    // the four values and has to be ignored. Only index 1 remains for the report.
    g_last.load()->changed_ = {1, 3, 77};
    g_last.load()->offerChanged_ = true;
    g_last.load()->Write("V1", 1);
    g_last.load()->Write("V2", 2); /* changed but not reported by the controller */
    h->LeaveOnlineAccess();
    ASSERT_TRUE(WaitFor([&] { return s.Changes().size() >= 2; }));
    EXPECT_EQ(s.Changes()[1], (std::vector<RTS_UI64>{1}));
    KelvorinthCycDeleteVarList(h.get(), p);
}

TEST_F(CycVarListTest, AFailingExchangeStartsAReconnect)
{
    auto h = Running();
    Seen s;
    CycVarList *p = Define(h.get(), s, 2, 30, VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT);
    ASSERT_TRUE(WaitFor([&] { return s.Count(1) >= 1; }));
    // Fails one exchange only; the ones after it succeed again, which lets the handler return to
    // the running state.
    g_last.load()->sendResult_ = -301;
    EXPECT_TRUE(WaitFor([&] { return h->GetState() != STATE_RUNNING; }));
    VarValue **pp = nullptr;
    RTS_UI64 n = 0;
    // How far the reconnect has come at this moment is open, so all three answers are accepted.
    // What matters is that the call returns one of them during the change of state.
    const RTS_INTPTR r = h->CycReadVars(p, &pp, &n);
    EXPECT_TRUE(r == RESULT_WRONG_STATE || r == RESULT_NOT_READY || r == RESULT_OK) << r;
    // Both conditions are needed, because the running state alone does not tell that the kept list
    // has been activated again.
    EXPECT_TRUE(WaitFor([&] { return h->GetState() == STATE_RUNNING && !p->HasState(CYCLIST_STATE_INACTIVE); }));
    KelvorinthCycDeleteVarList(h.get(), p);
}

/* ---------------------------------------------------------------- items and scan */

TEST_F(CycVarListTest, ItemArgumentsAndStates)
{
    auto h = Running();
    char buf[8];
    EXPECT_EQ(h->GetAddressOfMappedItem("V1", buf, 4), RESULT_INVALID_PARAMETER);
    // Leaving without having entered must not take the count below 0, otherwise the next entry
    // would bring it to 0 instead of 1.
    h->LeaveItemAccess();
    EXPECT_EQ(h->m_lItemAccessCount, 0);
    EXPECT_EQ(h->EnterItemAccess(), RESULT_OK);
    EXPECT_EQ(h->m_lItemAccessCount, 1);
    h->LeaveItemAccess();
    // Starts as a non-null pointer on purpose, so the null checked below must have been written by
    // the refused call.
    SymbolEntry *pList = reinterpret_cast<SymbolEntry *>(buf);
    RTS_UI64 n = 0;
    EXPECT_EQ(h->ExpandItem("V1", &pList, &n), RESULT_NOT_EXPANDABLE);
    EXPECT_EQ(pList, nullptr);
    EXPECT_EQ(h->FindSymbolSorted("a", nullptr, 0), 0);
}

/* A list made by hand over value records the test owns: change detection is called directly, and
   its notification comes as from the list's task. */
class HandList : public CKelvorinthCallback {
public:
    HandList(CKelvorinth *h, const std::vector<RTS_UI64> &sizes) : CKelvorinthCallback(nullptr, 0), list(h)
    {
        const size_t n = sizes.size();
        for (RTS_UI64 s : sizes) {
            // Growing the outer vector moves the inner ones, but their heap buffers keep their
            // addresses, so the pointers gathered in ptrs stay valid. The extra 15 bytes match
            // NewRecord.
            bytes.emplace_back((s == 0 ? 1 : s) + 15);
            ptrs.push_back(reinterpret_cast<VarValue *>(bytes.back().data()));
            ptrs.back()->byValid = 1;
        }
        list.lRefCount = 1;
        list.hVarList = this;
        list.pDataChangeCallback = this;
        list.bUpdateThreadRun = 1;
        list.ppValues = ptrs.data();
        list.ulNumOfSymbols = n;
        // The zeroed arrays mean that no references exist yet, which is why the first Pass reports
        // every value. The value sizes need no zeroing, as they are filled two lines further down.
        list.ppCompareValues = new RTS_UI8 *[n]();
        list.ppChangedValues = new VarValue *[n]();
        list.pulChangedIndexes = new RTS_UI64[n]();
        list.pulCompareSizes = new RTS_UI64[n]();
        list.pulValueSizes = new RTS_UI64[n];
        std::copy(sizes.begin(), sizes.end(), list.pulValueSizes);
    }
    // This body runs before the member list is destroyed, so the list no longer points back to the
    // object by then.
    ~HandList() override { list.hVarList = nullptr; }
    RTS_INTPTR Notify(CKelvorinth *, RTS_UI64 ulReason, RTS_UINTPTR) override
    {
        EXPECT_EQ(ulReason, static_cast<RTS_UI64>(KELV_NOTIFY_DATA_CHANGE));
        // Copied before onNotify runs, because a comparison made inside it overwrites the index
        // array and the count of the list.
        reported.emplace_back(list.pulChangedIndexes, list.pulChangedIndexes + list.ulNumOfChangedValues);
        for (RTS_UI64 k = 0; k < list.ulNumOfChangedValues; k++)
            EXPECT_EQ(list.ppChangedValues[k], ptrs[list.pulChangedIndexes[k]]);
        return onNotify ? onNotify() : 0;
    }
    /* One comparison of all values: the indexes it reported, empty when it reported nothing. */
    std::vector<RTS_UI64> Pass()
    {
        reported.clear();
        const RTS_INTPTR r = list.pHandler->CycBuildChangedList(&list);
        // The result has to agree with the notifications: 1 when the callback was called and 0
        // when not. With nested comparisons the front entry is the outer one, and the rest can be
        // read from reported.
        EXPECT_EQ(r, reported.empty() ? 0 : 1);
        return reported.empty() ? std::vector<RTS_UI64>{} : reported.front();
    }
    RTS_UI8 *Data(size_t i) { return ptrs[i]->byData; }

    std::vector<std::vector<RTS_UI8>> bytes;
    std::vector<VarValue *> ptrs;
    // Declared after bytes and ptrs and so destroyed before them: the records ppValues points to
    // outlive the list.
    CycVarList list;
    std::vector<std::vector<RTS_UI64>> reported;
    std::function<RTS_INTPTR()> onNotify;
};

TEST_F(CycVarListTest, ComparisonReportsEachChangeOnceForEverySize)
{
    auto h = Make(IT_GATEWAY3);
    // Covers the size 0, which is compared as one byte, sizes of one to 16 bytes, and 81, which
    // leaves a single byte over after ten steps of eight.
    const std::vector<RTS_UI64> sizes = {0, 1, 2, 3, 4, 8, 16, 81};
    HandList l(h.get(), sizes);
    EXPECT_EQ(l.Pass(), (std::vector<RTS_UI64>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(l.Pass(), std::vector<RTS_UI64>{});
    using Idx = std::vector<RTS_UI64>;
    for (RTS_UI64 i = 0; i < sizes.size(); i++) {
        // Index of the last byte that counts: 80 for size 81, and 0 for the sizes 0 and 1, where
        // first and last byte are the same one.
        const RTS_UI64 last = (sizes[i] == 0 ? 1 : sizes[i]) - 1;
        SCOPED_TRACE("value of size " + std::to_string(sizes[i]));
        l.Data(i)[last] ^= 0xA5; /* the last byte compared */
        EXPECT_EQ(l.Pass(), Idx{i});
        EXPECT_EQ(l.Pass(), Idx{});
        l.Data(i)[0] ^= 0x01; /* the first one */
        EXPECT_EQ(l.Pass(), Idx{i});
        EXPECT_EQ(l.Pass(), Idx{});
        l.ptrs[i]->ulTimeStamp += 1000; /* the header is not compared, nor the bytes past the value */
        l.Data(i)[last + 1] ^= 0xFF;
        EXPECT_EQ(l.Pass(), Idx{});
        // Losing validity is a change by itself, reported once although no data byte differs.
        // Becoming valid again is one too, and it takes in the byte changed in between.
        l.ptrs[i]->byValid = 0;
        EXPECT_EQ(l.Pass(), Idx{i});
        l.Data(i)[last] ^= 0x5A; /* bytes of an invalid value are not compared */
        EXPECT_EQ(l.Pass(), Idx{});
        l.ptrs[i]->byValid = 1;
        EXPECT_EQ(l.Pass(), Idx{i});
        EXPECT_EQ(l.Pass(), Idx{});
    }
    // Written in the order 6, 1, 7 but expected as 1, 6, 7: the indexes are reported in ascending
    // order, whatever the order of the writes.
    l.Data(6)[3] ^= 1;
    l.Data(1)[0] ^= 1;
    l.Data(7)[80] ^= 1;
    EXPECT_EQ(l.Pass(), (Idx{1, 6, 7}));
    EXPECT_EQ(l.Pass(), Idx{});
}

TEST_F(CycVarListTest, WhatTheChangeCallbackDoesToTheListIsTakenIntoTheReferences)
{
    auto h = Make(IT_GATEWAY3);
    HandList l(h.get(), {8, 8, 8, 4});
    using Idx = std::vector<RTS_UI64>;
    EXPECT_EQ(l.Pass(), (Idx{0, 1, 2, 3}));

    /* Answer 56 keeps the references: the same change again, until the callback takes it. */
    l.Data(2)[5] = 7;
    l.onNotify = [] { return static_cast<RTS_INTPTR>(KELV_KEEP_REFERENCES); };
    EXPECT_EQ(l.Pass(), Idx{2});
    EXPECT_EQ(l.Pass(), Idx{2});
    l.onNotify = nullptr;
    EXPECT_EQ(l.Pass(), Idx{2});
    EXPECT_EQ(l.Pass(), Idx{});
    /* A refresh asked for on its own after kept references copies every value, also one the
       connection rewrote after the comparison. */
    l.Data(1)[0] = 8;
    l.onNotify = [] { return static_cast<RTS_INTPTR>(KELV_KEEP_REFERENCES); };
    EXPECT_EQ(l.Pass(), Idx{1});
    l.Data(3)[2] = 6;
    // At this point value 1 still differs because its references were kept, and value 3 was
    // written without any comparison. The call takes both over, so the next Pass finds nothing.
    EXPECT_EQ(h->CycSaveCompareValues(&l.list), 1);
    l.onNotify = nullptr;
    EXPECT_EQ(l.Pass(), Idx{});

    /* A value the callback writes under the list's lock while it is told of another one: the
       references are refreshed after the callback, so that value is not reported. */
    l.Data(0)[0] = 1;
    l.onNotify = [&] {
        h->CycLock(&l.list);
        l.Data(3)[1] = 9;
        h->CycUnlock(&l.list);
        return static_cast<RTS_INTPTR>(0);
    };
    EXPECT_EQ(l.Pass(), Idx{0});
    l.onNotify = nullptr;
    EXPECT_EQ(l.Pass(), Idx{});

    /* A comparison inside the callback (as a write through to the list makes), whose own callback
       keeps the references: the outer callback's answer still refreshes all of them. */
    l.Data(1)[7] = 3;
    // Tells the two calls of the callback apart: the outer one finds 0 and starts a second
    // comparison, the inner one finds 1 and only answers to keep the references.
    int depth = 0;
    l.onNotify = [&] {
        if (depth++ > 0)
            return static_cast<RTS_INTPTR>(KELV_KEEP_REFERENCES);
        h->CycLock(&l.list);
        l.Data(2)[0] = 4;
        h->CycBuildChangedList(&l.list);
        h->CycUnlock(&l.list);
        return static_cast<RTS_INTPTR>(0);
    };
    l.Pass();
    // The outer comparison reports {1}. Its references are not refreshed yet when the inner one
    // runs, so that one finds 1 again together with the new 2. The count of 2 in the list is what
    // the inner one left.
    EXPECT_EQ(l.reported, (std::vector<Idx>{{1}, {1, 2}}));
    EXPECT_EQ(l.list.ulNumOfChangedValues, 2u);
    l.onNotify = nullptr;
    EXPECT_EQ(l.Pass(), Idx{});
    // Back at the value set in the constructor, so the comparisons, the nested one included, have
    // given back any reference they took.
    EXPECT_EQ(l.list.lRefCount, 1);
}

struct ScanSeen {
    std::mutex m;
    std::vector<RTS_I64> results;
};

// Reads only the result at the start of the report and keeps a copy under the lock, since the
// reports arrive on a thread other than the test's.
void OnFound(RTS_HANDLE, RTS_UINTPTR ulData, void *pUser)
{
    auto *s = static_cast<ScanSeen *>(pUser);
    std::lock_guard<std::mutex> g(s->m);
    s->results.push_back(reinterpret_cast<RTS_I64 *>(ulData)[0]);
}

TEST_F(CycVarListTest, ScanReportsControllersThenTheTimeOut)
{
    RTS_HANDLE h = KelvorinthCreate(IT_GATEWAY3, nullptr);
    ASSERT_NE(h, nullptr);
    ScanSeen s;
    EXPECT_EQ(KelvorinthScanNetwork2(h, nullptr, nullptr, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(KelvorinthScanNetwork2(h, nullptr, OnFound, &s), RESULT_OK);
    // The first scan needs at least three delays of 20 ms, so this call meets it while it runs and
    // has to be refused without adding reports of its own.
    EXPECT_EQ(KelvorinthScanNetwork2(h, nullptr, OnFound, &s), RESULT_SCAN_RUNNING);
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(s.m);
        return s.results.size() == 3;
    }));
    {
        std::lock_guard<std::mutex> g(s.m);
        EXPECT_EQ(s.results, (std::vector<RTS_I64>{0, 0, RESULT_TIMEOUT}));
    }
    /* After the final report a new scan starts; deleting during it returns after its final report. */
    g_last = nullptr;
    // Tried repeatedly, because the third report can be counted a moment before the handler
    // regards the scan as ended; until then the start is refused.
    EXPECT_TRUE(WaitFor([&] { return KelvorinthScanNetwork2(h, nullptr, OnFound, &s) == RESULT_OK; }));
    ASSERT_NE(g_last.load(), nullptr);
    EXPECT_EQ(KelvorinthDelete(h), 0);
    std::lock_guard<std::mutex> g(s.m);
    // Three reports of the first scan and three of the second. They are checked without waiting,
    // as KelvorinthDelete must not return before the final one.
    EXPECT_EQ(s.results.size(), 6u);
}

} // namespace
