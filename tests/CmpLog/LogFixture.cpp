// Fakes behind the logger's service table and the fixture that installs and removes them.
#include "LogFixture.h"

#include <stdlib.h>
#include <string.h>

namespace logtest {

// The service functions are plain function pointers without a context argument, so they reach the
// running test through this pointer. It is valid from SetUp to TearDown.
LogTest *LogTest::s_current;

namespace {

// Joins section and key with a dot: "CmpLog" and "Logger.0.Filter" find "CmpLog.Logger.0.Filter".
// A missing key leaves the value untouched.
bool Lookup(const char *pszSection, const char *pszKey, std::string *pValue)
{
    auto &s = LogTest::s_current->settings;
    auto it = s.find(std::string(pszSection) + "." + pszKey);
    if (it == s.end())
        return false;
    *pValue = it->second;
    return true;
}

// A missing key gives the default together with ERR_FAILED. Values containing "0x" are read as
// hexadecimal; strtoul keeps all 32 bits of 0xFFFFFFFF, which a signed 32-bit conversion would
// limit.
RTS_RESULT FakeGetInt(const char *pszSection, const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    std::string v;
    if (!Lookup(pszSection, pszKey, &v)) {
        *piValue = iDefault;
        return ERR_FAILED;
    }
    *piValue = (RTS_I32)strtoul(v.c_str(), nullptr, v.find("0x") != std::string::npos ? 16 : 10);
    return ERR_OK;
}

// The length is only read, as the buffer size; a longer value is cut. A null default counts as
// empty text.
RTS_RESULT FakeGetString(const char *pszSection, const char *pszKey, char *pszValue, RTS_I32 *piLen, const char *pszDefault)
{
    std::string v;
    bool found = Lookup(pszSection, pszKey, &v);
    if (!found)
        v = pszDefault ? pszDefault : "";
    snprintf(pszValue, (size_t)*piLen, "%s", v.c_str());
    return found ? ERR_OK : ERR_FAILED;
}

RTS_RESULT FakeCmpName(CMPID id, char *pszName, RTS_SIZE nSize)
{
    auto &m = LogTest::s_current->cmpNames;
    auto it = m.find(id);
    if (it == m.end())
        return ERR_FAILED;
    snprintf(pszName, nSize, "%s", it->second.c_str());
    return ERR_OK;
}

// Counts the attempt before deciding on failure, so opens includes failed ones. The handle is the
// class and not the instance, which is why close and write cast it to FakeBackendClass.
RTS_HANDLE FakeBackendOpen(RTS_HANDLE hInstance, CLASSID, RTS_HANDLE)
{
    FakeInstance *p = static_cast<FakeInstance *>(hInstance);
    p->pClass->opens++;
    return p->pClass->failOpen ? RTS_INVALID_HANDLE : (RTS_HANDLE)p->pClass;
}

RTS_RESULT FakeBackendClose(RTS_HANDLE hBackend)
{
    static_cast<FakeBackendClass *>(hBackend)->closes++;
    return ERR_OK;
}

RTS_HANDLE FakeBackendWrite(RTS_HANDLE hBackend, RTS_HANDLE, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
{
    FakeBackendClass *c = static_cast<FakeBackendClass *>(hBackend);
    *pResult = c->writeResult;
    if (c->writeResult == ERR_OK)
        c->received.push_back(*pEntry);
    else
        c->received.push_back(*pEntry); /* offered, not taken: recorded to see repeats */
    // The handle comes back even for a refused entry; only the result code tells the logger of the
    // failure.
    return hBackend;
}

// An unknown class gives null and leaves the result code unset. The instance points to its class
// entry, so counts survive the instance.
RTS_HANDLE FakeCreateInstance(CLASSID cls, RTS_RESULT *pResult)
{
    auto &m = LogTest::s_current->classes;
    auto it = m.find(cls);
    if (it == m.end())
        return nullptr;
    FakeInstance *p = new FakeInstance{};
    p->pClass = &it->second;
    it->second.creates++;
    *pResult = ERR_OK;
    return p;
}

// Frees what FakeCreateInstance allocated, so an instance owned by a test must not come here.
RTS_RESULT FakeDeleteInstance2(CLASSID, RTS_HANDLE hInstance)
{
    FakeInstance *p = static_cast<FakeInstance *>(hInstance);
    p->pClass->deletes++;
    delete p;
    return ERR_OK;
}

// Each instance gets its own copy of the class's functions, with itself as pInstance. The returned
// pointer lives only as long as the instance.
ILogBackend *FakeQueryBackend(RTS_HANDLE hInstance, CLASSID cls)
{
    FakeInstance *p = static_cast<FakeInstance *>(hInstance);
    if (cls != 0)
        p->ClassId = cls;
    p->itf = p->pClass->itf;
    p->itf.pInstance = p;
    return &p->itf;
}

void FakeSetHandle(RTS_HANDLE hInstance, RTS_HANDLE h) { static_cast<FakeInstance *>(hInstance)->hObject = h; }
RTS_HANDLE FakeGetHandle(RTS_HANDLE hInstance) { return static_cast<FakeInstance *>(hInstance)->hObject; }

RTS_HANDLE NoEvent() { return nullptr; }

// The three tick clocks derive from clockMs and therefore agree: 5 ms is 5000 us and 5000000 ns.
// The two clock functions below do the same with rtcMs, cutting 1700000000123 to 1700000000
// seconds.
RTS_UI32 FakeMs() { return (RTS_UI32)LogTest::s_current->clockMs; }
RTS_UI64 FakeUs() { return LogTest::s_current->clockMs * 1000u; }
RTS_UI64 FakeNs() { return LogTest::s_current->clockMs * 1000000u; }
RTS_UI32 FakeRtc() { return (RTS_UI32)(LogTest::s_current->rtcMs / 1000u); }
RTS_UI64 FakeRtcHighRes() { return LogTest::s_current->rtcMs; }

} // namespace

// Calling this again for a known class returns the same entry with its counts kept.
FakeBackendClass &LogTest::AddBackendClass(CLASSID cls)
{
    FakeBackendClass &c = classes[cls];
    c.classId = cls;
    c.itf.pfOpen = FakeBackendOpen;
    c.itf.pfClose = FakeBackendClose;
    c.itf.pfWrite = FakeBackendWrite;
    return c;
}

// Runs the three init hooks in the order the logger expects. Entries logged and classes added
// before this call are picked up by it.
void LogTest::StartUp()
{
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    CmpLog__HookFunction(CH_INIT2, 0, 0);
}

// Reads from the oldest entry on until the index turns negative, so back() is the newest text. An
// empty ring gives an empty vector.
std::vector<std::string> LogTest::Texts(RTS_HANDLE hLogger)
{
    std::vector<std::string> out;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I64 i = LogGetFirstEntry(hLogger, &e, &r); i >= 0; i = LogGetNextEntry(hLogger, i, &e, &r))
        out.push_back(e.szInfo);
    return out;
}

// s_current comes first because the fakes depend on it, and the pool state is recorded before the
// logger can create anything. Services not replaced here keep their entry from g_logSvc.
void LogTest::SetUp()
{
    s_current = this;
    startPoint_.Take();
    LogServices s = g_logSvc;
    s.pfGetInt = FakeGetInt;
    s.pfGetString = FakeGetString;
    s.pfGetCmpName = FakeCmpName;
    s.pfCreateInstance = FakeCreateInstance;
    s.pfDeleteInstance2 = FakeDeleteInstance2;
    s.pfQueryBackend = FakeQueryBackend;
    s.pfSetBackendHandle = FakeSetHandle;
    s.pfGetBackendHandle = FakeGetHandle;
    s.pfTimeMs = FakeMs;
    s.pfTimeUs = FakeUs;
    s.pfTimeNs = FakeNs;
    s.pfRtcSeconds = FakeRtc;
    s.pfRtcHighRes = FakeRtcHighRes;
    s.pfEventCreate = NoEvent;
    LogSetServices(&s);
    /* Console backend class of the standard logger, captured. */
    AddBackendClass(CLASSID_CSysOut);
}

void LogTest::TearDown()
{
    // The exit hooks run for each test, started or not, and must finish before the counts are
    // compared.
    CmpLog__HookFunction(CH_EXIT2, 0, 0);
    CmpLog__HookFunction(CH_EXIT_SYSTEM, 0, 0);
    /* Back to where it started: every backend instance deleted, every pool of the logger gone. */
    for (const auto &[cls, c] : classes)
        EXPECT_EQ(c.creates, c.deletes) << "backend instances of class " << cls << " left";
    startPoint_.ExpectPoolsBack();
    // Closing and deleting backends in the hooks above goes through the fakes, which need
    // s_current, so the table and the pointer are released last.
    LogSetServices(nullptr);
    s_current = nullptr;
}

} // namespace logtest
