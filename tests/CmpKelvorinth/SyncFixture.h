// Helpers of the synchronous-list and service-queue tests: a connection that keeps a controller's
// values in memory (lists, writes by names, raw services with scripted results and an optional
// gate that holds a service until the test lets it go) and a fixture that makes running handlers
// with it.
#pragma once

#include "CycVarList.h"
#include "MemListConnection.h"
#include "SyncVarList.h"
#include "TypeTable.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace kelvtest {

// Stands in for a controller by keeping symbols and value bytes in two maps under the same
// lower-case key, with table_ as the sorted view handed to the handler. Symbols, lists and values
// are guarded by m_; the gate and the record of services have their own gateLock_, so a service
// held at the gate does not block list calls or the test's look at the values.
class MemConnection : public MemListConnection {
public:
    using MemListConnection::MemListConnection;
    // The names in table_ come from strdup in Rebuild, so they are released with free here and
    // there.
    ~MemConnection() override
    {
        for (SymbolEntry &e : table_)
            free(e.pszName);
    }

    /* ---- the controller's symbols and values ---- */
    void Symbol(const std::string &name, RTS_UI64 size, RTS_UI64 typeId = 0)
    {
        // Naming a symbol again, in any case, replaces it and zeroes its value. A list's records
        // are sized when it is defined and Fill copies the whole value, so a symbol must not grow
        // while a list names it.
        std::lock_guard<std::mutex> g(m_);
        symbols_[Key(name)] = {name, size, typeId};
        // A symbol of size 0 still gets one byte, and DefineVarList sizes its record by the same
        // rule.
        memory_[Key(name)].assign(size == 0 ? 1 : size, 0);
        Rebuild();
    }
    std::vector<RTS_UI8> Memory(const std::string &name)
    {
        std::lock_guard<std::mutex> g(m_);
        // Returns a copy, so the test can compare it after the lock is gone; an unknown name gives
        // an empty vector.
        return memory_[Key(name)];
    }
    void SetMemory(const std::string &name, RTS_UI8 byte)
    {
        std::lock_guard<std::mutex> g(m_);
        auto &v = memory_[Key(name)];
        // Sets each byte of the value, not the number: byte 1 in an 8-byte variable reads back as
        // 0x0101010101010101.
        std::fill(v.begin(), v.end(), byte);
    }

    long LoadSymbols() override { return 0; }
    long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulCount) override
    {
        // The caller gets a pointer into table_, not a copy. The lock covers only this call, and
        // the next Symbol() frees the names and rebuilds the table, so symbols belong before the
        // handler's use of them.
        std::lock_guard<std::mutex> g(m_);
        if (ppSymbols != nullptr)
            *ppSymbols = table_.data();
        *pulCount = table_.size();
        return 0;
    }

    /* ---- lists ---- */
    void *DefineVarList(const char **ppszNames, RTS_UI64 n, RTS_I32, RTS_UI64 ulFlags, RTS_I64 *plResult) override
    {
        std::lock_guard<std::mutex> g(m_);
        // Recorded before any refusal, so failed definitions also show up in defineFlags_.
        defineFlags_.push_back(ulFlags);
        if (defineResult_ != 0) {
            *plResult = defineResult_;
            return nullptr;
        }
        auto *l = new MemList;
        for (RTS_UI64 i = 0; i < n; i++) {
            auto it = symbols_.find(Key(ppszNames[i]));
            if (it == symbols_.end()) {
                // The list is not yet in lists_, so the half-built one has to be released here;
                // one unknown name refuses the whole list.
                Free(l);
                *plResult = -1;
                return nullptr;
            }
            l->names.push_back(Key(ppszNames[i]));
            l->sizes.push_back(it->second.size);
            // A record is a header followed by the value bytes, hence a raw allocation larger than
            // the value. The closing () zeroes it, so byValid stays 0 until the first Fill.
            auto *p = reinterpret_cast<VarValue *>(new RTS_UI8[(it->second.size == 0 ? 1 : it->second.size) + 15]());
            l->recs.push_back(p);
        }
        lists_.push_back(l);
        *plResult = 0;
        return l;
    }
    long DeleteVarList(void *p, RTS_I32 bLocalOnly) override
    {
        std::lock_guard<std::mutex> g(m_);
        // Keeps the local-only flag of each call in order, for Deletes() to report.
        deletes_.push_back(bLocalOnly);
        Forget(p);
        return 0;
    }
    long SendVarList(void *, RTS_HANDLE, RTS_HANDLE, RTS_I32 *piDone, RTS_I32, RTS_UI64 *) override
    {
        *piDone = 1;
        return 0;
    }
    long GetVarListValues(void *p, VarValue ***pppValues, RTS_UI64 *pulCount) override
    {
        // Hands out current memory without looking at readResult_; only ReadVarList can be made to
        // fail.
        std::lock_guard<std::mutex> g(m_);
        Fill(static_cast<MemList *>(p), pppValues, pulCount);
        return 0;
    }
    long ReadVarList(void *p, VarValue ***pppValues, RTS_UI64 *pulCount) override
    {
        std::lock_guard<std::mutex> g(m_);
        if (readResult_ != 0)
            return readResult_;
        Fill(static_cast<MemList *>(p), pppValues, pulCount);
        return 0;
    }
    long WriteVarList(void *p, RTS_UI64 n, const void *const *ppValues, const RTS_UI64 *pulSizes) override
    {
        std::lock_guard<std::mutex> g(m_);
        if (writeResult_ != 0)
            return writeResult_;
        auto *l = static_cast<MemList *>(p);
        // The smaller of the two counts ends the loop, so surplus values are ignored.
        for (RTS_UI64 i = 0; i < n && i < l->names.size(); i++)
            Store(l->names[i], ppValues[i], pulSizes != nullptr ? &pulSizes[i] : nullptr);
        return 0;
    }
    long WriteVars(const char **ppszNames, RTS_UI64 n, const void *const *ppValues, const RTS_UI64 *pulSizes) override
    {
        std::lock_guard<std::mutex> g(m_);
        if (writeResult_ != 0)
            return writeResult_;
        // All names are checked before anything is stored, so a write with one unknown name
        // returns -1 and changes no value.
        for (RTS_UI64 i = 0; i < n; i++)
            if (symbols_.count(Key(ppszNames[i])) == 0)
                return -1;
        for (RTS_UI64 i = 0; i < n; i++)
            Store(Key(ppszNames[i]), ppValues[i], pulSizes != nullptr ? &pulSizes[i] : nullptr);
        return 0;
    }

    /* ---- raw services: the reply is 0xAA followed by the request; a gate may hold a service ---- */
    long SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulSize, RTS_UI8 **ppbyReply, RTS_UI64 *pulReplySize) override
    {
        {
            std::unique_lock<std::mutex> g(gateLock_);
            // Recorded before the wait, so Served() already shows a request that is still held.
            served_.emplace_back(pbyRequest, pbyRequest + ulSize);
            inService_++;
            // The wait gives up gateLock_ while the gate is closed, which lets InService() and
            // OpenGate() run. With an open gate the lock is never released between the two counter
            // changes, so InService() does not see the service pass.
            gateCv_.wait(g, [&] { return !gateClosed_; });
            inService_--;
        }
        // Taken after the gate, so a test can set the result while the service is held. The
        // exchange resets it to 0: one service gets it, and the next succeeds again.
        long r = serviceResult_.exchange(0);
        if (r != 0)
            return r;
        std::vector<RTS_UI8> reply(ulSize + 1);
        reply[0] = 0xAA;
        memcpy(reply.data() + 1, pbyRequest, ulSize);
        if (ppbyReply == nullptr)
            return 0;
        // A null buffer is allocated with new[] and left to the caller. A buffer that is too small
        // stays untouched and the needed size is reported: a 4-byte request needs 5 bytes, so a
        // size of 4 comes back as 5 with -402.
        if (*ppbyReply == nullptr) {
            *ppbyReply = new RTS_UI8[reply.size()];
        } else if (*pulReplySize < reply.size()) {
            *pulReplySize = reply.size();
            return -402;
        }
        memcpy(*ppbyReply, reply.data(), reply.size());
        *pulReplySize = reply.size();
        return 0;
    }
    void CloseGate()
    {
        std::lock_guard<std::mutex> g(gateLock_);
        gateClosed_ = true;
    }
    void OpenGate()
    {
        {
            std::lock_guard<std::mutex> g(gateLock_);
            gateClosed_ = false;
        }
        // Wakes every held service, not just one.
        gateCv_.notify_all();
    }
    int InService()
    {
        std::lock_guard<std::mutex> g(gateLock_);
        return inService_;
    }
    std::vector<std::vector<RTS_UI8>> Served()
    {
        std::lock_guard<std::mutex> g(gateLock_);
        return served_;
    }
    std::vector<RTS_I32> Deletes()
    {
        std::lock_guard<std::mutex> g(m_);
        return deletes_;
    }

    std::atomic<long> serviceResult_{0};
    // Unlike serviceResult_, these three stay in force for each later call until the test sets
    // them back to 0.
    long defineResult_ = 0;
    long readResult_ = 0;
    long writeResult_ = 0;
    std::vector<RTS_UI64> defineFlags_;

private:
    struct Sym {
        std::string name;
        RTS_UI64 size;
        RTS_UI64 typeId;
    };
    static RTS_UI64 WideChars(const RTS_UI8 *p, RTS_UI64 ulMax)
    {
        RTS_UI64 n = 0;
        // Counts two-byte characters up to one whose bytes are both zero, so 'A' (0x41 0x00) does
        // not end the text. ulMax bounds the scan when there is no terminator.
        while (n < ulMax && (p[2 * n] != 0 || p[2 * n + 1] != 0))
            n++;
        return n;
    }
    static std::string Key(const std::string &s)
    {
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF.
        std::string k = s;
        for (char &c : k)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return k;
    }
    /* The symbol table the handler sees, sorted without regard to case. */
    void Rebuild()
    {
        // Called with m_ held. The old names must be freed before clear() drops the only pointers
        // to them.
        for (SymbolEntry &e : table_)
            free(e.pszName);
        table_.clear();
        for (auto &kv : symbols_) {
            SymbolEntry e{};
            e.pszName = strdup(kv.second.name.c_str());
            e.ulSize = kv.second.size;
            e.ulTypeId = kv.second.typeId;
            table_.push_back(e);
        }
        // The map's key order need not agree with StrCmpNoCase, so the table is sorted again by
        // that comparison.
        std::sort(table_.begin(), table_.end(),
                  [](const SymbolEntry &a, const SymbolEntry &b) { return StrCmpNoCase(a.pszName, b.pszName) < 0; });
    }
    /* A text ends at its terminator when no size is given, as a controller stores it. */
    void Store(const std::string &key, const void *pValue, const RTS_UI64 *pulSize)
    {
        // Called with m_ held. The length never exceeds the variable's memory. Without a size,
        // "pump" into the 81-byte "S" copies 5 bytes and leaves the rest as it was; two wide
        // characters into "WS" copy (2 + 1) * 2 = 6. Other types read the variable's full size
        // from pValue.
        const Sym &s = symbols_[key];
        auto &mem = memory_[key];
        RTS_UI64 n = mem.size();
        if (pulSize != nullptr)
            n = std::min(n, *pulSize);
        else if ((s.typeId & TYPE_ID_MASK) == IEC_TYPE_STRING)
            n = std::min(n, static_cast<RTS_UI64>(strnlen(static_cast<const char *>(pValue), n)) + 1);
        else if ((s.typeId & TYPE_ID_MASK) == IEC_TYPE_WSTRING)
            n = std::min(n, (WideChars(static_cast<const RTS_UI8 *>(pValue), n / 2) + 1) * 2);
        memcpy(mem.data(), pValue, n);
    }
    void Fill(MemList *l, VarValue ***pppValues, RTS_UI64 *pulCount)
    {
        // Called with m_ held. The caller receives the list's own records, so the next Fill of
        // that list overwrites them and deleting the list ends their use.
        for (size_t i = 0; i < l->names.size(); i++) {
            auto &mem = memory_[l->names[i]];
            memcpy(l->recs[i]->byData, mem.data(), mem.size());
            l->recs[i]->byValid = 1;
        }
        *pppValues = l->recs.data();
        *pulCount = l->recs.size();
    }
    std::map<std::string, Sym> symbols_;
    std::map<std::string, std::vector<RTS_UI8>> memory_;
    std::vector<SymbolEntry> table_;
    std::vector<RTS_I32> deletes_;

    std::mutex gateLock_;
    std::condition_variable gateCv_;
    bool gateClosed_ = false;
    int inService_ = 0;
    std::vector<std::vector<RTS_UI8>> served_;
};

/* Running handlers over memory connections that know V0..V9 (8 bytes), the text "S" (STRING(80)),
   the wide text "WS" (WSTRING(10)) and a 40-character name. */
class SyncTest : public ConnectTest {
protected:
    static constexpr const char *kLongName = "Application.GVL_CloudVariables.rSetpoint";

    void SetUp() override
    {
        ConnectTest::SetUp();
        // Installed after the base SetUp, so handlers made by the test get a MemConnection.
        KelvorinthSetConnectionFactoryForTests(MakeMem);
    }
    static std::atomic<MemConnection *> &Last()
    {
        // Holds the connection made last without owning it; null until MakeMem has run, and
        // replaced each time it runs again.
        static std::atomic<MemConnection *> p{nullptr};
        return p;
    }
    static CPLCComBase *MakeMem(CKelvorinth *h, RTS_UI32)
    {
        auto *p = new MemConnection(h->m_pPlcConfig, h->m_pDeviceDesc, h->GetLogHandle(), FakeFactory::NextScript(), nullptr);
        for (int i = 0; i < 10; i++)
            p->Symbol("V" + std::to_string(i), 8);
        // Sizes include the terminator: 80 + 1 = 81 bytes here, and (10 + 1) * 2 = 22 for the wide
        // text.
        p->Symbol("S", 81, IEC_TYPE_STRING);
        p->Symbol("WS", 22, IEC_TYPE_WSTRING);
        p->Symbol(kLongName, 4);
        // Published only once all symbols are in, so a test that sees the pointer sees a complete
        // table.
        Last() = p;
        return p;
    }
    /* A handler (reconnects switched off unless asked for) with device parameters name=value. */
    std::unique_ptr<CEasyKelvorinth> Handler(std::vector<std::pair<const char *, RTS_I64>> params = {},
                                             bool bConnect = true, RTS_UI64 ulReconnect = ~0ull)
    {
        Records r("P1");
        r.cfg.it = IT_YOVA3;
        r.cfg.bActive = 1;
        r.cfg.bLogToFile = 1;
        r.cfg.ulLogFilter = LOG_INFO | LOG_WARNING | LOG_ERROR | LOG_EXCEPTION | KELV_LOG_TASKS | 16 | 0x400;
        r.cfg.ulReconnectTime = ulReconnect;
        r.cfg.ulNumTries = 1;
        r.cfg.ulTimeout = 1000;
        for (auto &p : params)
            r.AddInt(p.first, p.second);
        auto h = std::make_unique<CEasyKelvorinth>(&r.cfg, &r.dev, hLog_);
        // With bConnect false the test connects by itself. A failed connect is only recorded as a
        // test failure, and the handler is still returned.
        if (bConnect) {
            EXPECT_EQ(h->Connect(KELV_CONNECT_SYNC, nullptr, 0), RESULT_OK);
        }
        return h;
    }
    MemConnection *Conn() { return Last(); }
};

} // namespace kelvtest
