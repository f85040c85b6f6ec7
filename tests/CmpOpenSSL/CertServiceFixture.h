// The certificate online service in a running system of its own process: the component manager
// with the crypto component, the job manager, the test server, the test user management and a
// "TestDevice" component that creates the device's session event (and, when asked, offers the
// user management's password protocol). Requests are delivered through the server double and the
// replies read with the tag reader. Cases are registered as GoogleTest tests only inside that
// process, which the program starts for each group of cases.
#pragma once

#include <gtest/gtest.h>

#include "FreshProcess.h"
#include "CertStoreFixture.h"
#include "CertDescFixture.h"
#include "OpenSSLTestRuntime.h"
#include "../support/OnlineHarness.h"
#include "../support/TempDir.h"
#include "X509CertService.h"
#include "CmpAsyncMgr.h"
#include "CmpDevice.h"
#include "SysTaskInternal.h"

#include <functional>
#include <map>

namespace certsrv {

/* Cases of one group, run by its scenario process. */
using CaseFn = void (*)();
// The map is made on the first call, so registrars that run during static initialization find it
// ready whatever the order of the source files. Being inline, the function gives all of them the
// same map.
inline std::map<std::string, std::vector<std::pair<std::string, CaseFn>>> &Groups()
{
    static std::map<std::string, std::vector<std::pair<std::string, CaseFn>>> m;
    return m;
}
// Its constructor does the work: a static object of this type enters a case before main runs.
// Cases of one group keep the order in which they were entered.
struct CaseRegistrar {
    CaseRegistrar(const char *group, const char *name, CaseFn fn) { Groups()[group].push_back({name, fn}); }
};
// Declares the function, registers it and then opens its definition, so the case's body follows
// the macro in braces. CERTSRV_CASE(a, b) makes the function a_b and the test "a.b".
#define CERTSRV_CASE(group, name)                                                                                      \
    static void group##_##name();                                                                                      \
    static const certsrv::CaseRegistrar s_case_##group##_##name(#group, #name, group##_##name);                        \
    static void group##_##name()

/* ---- the device stand-in ---- */
struct DeviceState {
    // Valid only between CH_INIT2 and CH_EXIT2 of the device component, so PostSessionDeleted
    // needs a running system.
    RTS_HANDLE hSessionDeleted = RTS_INVALID_HANDLE;
    // Read once, when the component exports its functions during the start. Setting it later has
    // no effect.
    bool offerProtocol = false;
    std::string password = "s3cret-Pw";
    int protocolCalls = 0;
};
inline DeviceState &D()
{
    static DeviceState s;
    return s;
}
/* The user management's protocol as the service sees it: the password it brought, one tag of its own. */
inline RTS_RESULT AsymmetricLogin(RTS_UI32, BTAG_READER *, BTAG_WRITER *pWriter, void *, void *, void *, char *pszPassword,
                                  RTS_UI32 ulSize, void *, void *)
{
    D().protocolCalls++;
    // snprintf cuts the password to the caller's buffer and, for a size above zero, ends it with a
    // zero.
    snprintf(pszPassword, ulSize, "%s", D().password.c_str());
    RTS_UI32 v = 0x600D;
    return BTagWriteSingleTag(pWriter, 0x70, BTAG_ALIGN_4, 1, &v, sizeof(v));
}
// The function is registered by name only when asked, so the service can also be run in a system
// where the protocol does not exist.
inline RTS_RESULT DeviceExport()
{
    if (D().offerProtocol)
        CMRegisterAPI2("UserMgrHandleAsymmetricLoginProtocol", (void *)&AsymmetricLogin, 0, 0, 0);
    return ERR_OK;
}
// Creates the event at CH_INIT2 and deletes it at CH_EXIT2. The handle is checked first, because
// the creation may have failed, and reset afterwards so that nothing uses it after the deletion.
inline RTS_RESULT DeviceHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT2)
        D().hSessionDeleted = EventCreate(EVT_DevSSessionDeleted, CMPID_CmpDevice, nullptr);
    if (ulHook == CH_EXIT2 && RtsHandleValid(D().hSessionDeleted)) {
        EventDelete(D().hSessionDeleted);
        D().hSessionDeleted = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}
constexpr CMPID kDeviceCmpId = 0x7F05;
// The frame is a template argument of the next line, so it must be a constant with static storage
// and cannot be a local variable.
inline constexpr ComponentFrame kDeviceFrame{.cmpId = kDeviceCmpId, .pfExports = DeviceExport, .pfHook = DeviceHook};
inline constexpr auto DeviceEntry = &ComponentFrameFunctions<kDeviceFrame>::Entry;
/* The end of a session as the device posts it. */
inline void PostSessionDeleted(RTS_UI32 session, RTS_UI16 paramId = 6, RTS_UI16 version = 1)
{
    // The parameter id and version can be changed by the caller, so a test can also post an event
    // that does not have the default form.
    EVTPARAM_DevSSessionDeleted p = {7, session, 0};
    EventPost2(D().hSessionDeleted, paramId, version, &p);
}

} // namespace certsrv

extern "C" {
// Declared by hand so that the table in Start can name them. A component added to that table needs
// its entry function here too, unless a header declares it.
RTS_RESULT CmpMemPool__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpLog__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpSettings__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysFile__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysMem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysOut__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTimeRtc__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTarget__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysExcept__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTask__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysCrypto__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpEventMgr__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpBinTagUtil__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpSecurityManager__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpAsyncMgr__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpOpenSSL__Entry(COMPONENT_INIT_RECORD *);
}

namespace certsrv {

constexpr RTS_UI32 kSession = 0x1234;

/* The running system of the scenario process. */
struct System {
    std::string dir;
    RTS_HANDLE hStore = RTS_INVALID_HANDLE; /* the test's own store handle */
};
inline System &Sys()
{
    static System s;
    return s;
}

// Brings the system up in a fixed order: working directory and configuration, then the doubles and
// the device settings, then the component manager, and the store last. It returns false at the
// first step that fails and also when the certificate service has not registered its handler with
// the server double.
inline bool Start(bool bUserMgr, const std::string &extraConfig)
{
    // Static, so the directory object lives until the process ends and not just until Start
    // returns.
    static TempDir tmp("certsrv");
    g_pfSysTaskSetSchedParam = KeepScheduling;
    System &s = Sys();
    s.dir = tmp.Dir();
    // Relative file names used by the components then end up in the temporary directory.
    if (s.dir.empty() || chdir(s.dir.c_str()) != 0)
        return false;
    const std::string cfg = s.dir + "/Gateway.cfg";
    // The extra text follows directly after the [SysFile] entries, so settings for another
    // component must begin with their own section line. The stream is closed at the end of the
    // statement, before CMInit3 reads the file.
    std::ofstream(cfg) << ";linux\n[SysFile]\nFilePath=" << s.dir << "\n" << extraConfig;
    srvdouble::Reset();
    shelldouble::Reset(false, bUserMgr);
    // Must be set before CMInit3, because DeviceExport looks at it during the start.
    D().offerProtocol = bUserMgr;
    // The row of null pointers ends the table, so new components go above it. The table is static
    // and stays valid after this function has returned.
    static const STATIC_COMPONENT_ROW table[] = {
        {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},
        {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"CmpLog", CmpLog__Entry, 0},
        {"CmpMemPool", CmpMemPool__Entry, 0},
        {"CmpOpenSSL", CmpOpenSSL__Entry, 0},
        {"CmpSecurityManager", CmpSecurityManager__Entry, 0},
        {"CmpSettings", CmpSettings__Entry, 0},
        {"SysCrypto", SysCrypto__Entry, 1},
        {"SysExcept", SysExcept__Entry, 1},
        {"SysFile", SysFile__Entry, 1},
        {"SysMem", SysMem__Entry, 1},
        {"SysOut", SysOut__Entry, 1},
        {"SysTarget", SysTarget__Entry, 1},
        {"SysTask", SysTask__Entry, 1},
        {"SysTime", SysTime__Entry, 1},
        {"SysTimeRtc", SysTimeRtc__Entry, 1},
        {srvdouble::kName, srvdouble::Entry, 0},
        {shelldouble::kName, shelldouble::Entry, 0},
        {"TestDevice", DeviceEntry, 0},
        {nullptr, nullptr, 0},
    };
    if (CMInit3(cfg.c_str(), table, 0) != ERR_OK)
        return false;
    RTS_RESULT r = ERR_OK;
    s.hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
    return r == ERR_OK && srvdouble::HasHandler(X509SRV_SERVICE_GROUP);
}

// The store handle is closed first, while the component that gave it is still running.
inline void Stop()
{
    X509CertStoreClose(Sys().hStore);
    CMExit();
}

/* Runs the group's cases as GoogleTest tests in this process, between start and stop. */
inline int RunGroup(const char *group, bool bUserMgr, const std::string &extraConfig = "")
{
    if (!Start(bUserMgr, extraConfig)) {
        fprintf(stderr, "the system did not start\n");
        return 1;
    }
    // Wraps a plain function as a GoogleTest test. Because it derives from ::testing::Test, a case
    // can use the EXPECT and ASSERT macros as usual.
    struct Case : ::testing::Test {
        explicit Case(CaseFn f) : fn(f) {}
        void TestBody() override { fn(); }
        CaseFn fn;
    };
    for (const auto &c : Groups()[group]) {
        // Copied so that the factory below holds the function itself and not a reference to the
        // loop variable, which is gone when the tests run.
        CaseFn fn = c.second;
        ::testing::RegisterTest(group, c.first.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                [fn]() -> ::testing::Test * { return new Case(fn); });
    }
    // GoogleTest gets a made-up command line, so the arguments with which the process was started
    // do not reach it.
    int argc = 1;
    char name[] = "certsrv";
    char *argv[] = {name, nullptr};
    ::testing::InitGoogleTest(&argc, argv);
    // Other tests linked into the same program are registered as well; the filter keeps them out
    // of this process. It is set after InitGoogleTest so that the initialization cannot replace
    // it.
    GTEST_FLAG_SET(filter, std::string(group) + ".*");
    int rc = RUN_ALL_TESTS();
    // Must come before the check of the objects, which looks at what the shutdown has left behind.
    Stop();
    if (bUserMgr) {
        /* the shutdown took back every object but the parent */
        std::vector<std::string> left;
        // rfind with position 0 can match only at the start, so this tests for a prefix:
        // "Device.X509" and names that continue it are collected, other objects are passed over.
        for (const auto &o : shelldouble::S().objects)
            if (o.first.rfind("Device.X509", 0) == 0)
                left.push_back(o.first);
        if (left != std::vector<std::string>{"Device.X509"}) {
            fprintf(stderr, "objects left after the shutdown: %zu\n", left.size());
            rc = 1;
        }
    }
    return rc;
}

/* ---- requests and replies ---- */

struct Answer {
    srvdouble::Reply raw;
    // The tag holds 16 bits without a sign, so -1 cannot be mistaken for a real result.
    int result = -1; /* the result tag, -1 without one */
    std::vector<online::Tag> tags; /* the tags behind the result tag */
    bool errorReply() const { return !raw.finished; }
    std::vector<RTS_UI32> ids() const
    {
        std::vector<RTS_UI32> v;
        for (const auto &t : tags)
            v.push_back(t.id);
        return v;
    }
    // Gives the first tag with this id, or null if there is none. The pointer leads into tags, so
    // the Answer must be kept in a variable while it is used.
    const online::Tag *Find(RTS_UI32 id) const
    {
        for (const auto &t : tags)
            if (t.id == id)
                return &t;
        return nullptr;
    }
};

// Sends one request through the server double and splits the reply into result and other tags. A
// smaller capacity lets a test see how the service deals with a reply that does not fit.
inline Answer Ask(RTS_UI16 service, const std::vector<RTS_UI8> &body, RTS_UI32 capacity = 8192, RTS_UI32 session = kSession)
{
    srvdouble::Request q;
    q.group = X509SRV_SERVICE_GROUP;
    q.service = service;
    q.session = session;
    q.body = body;
    q.replyCapacity = capacity;
    Answer a;
    a.raw = srvdouble::Deliver(q);
    std::vector<online::Tag> all = online::Decode(a.raw.body);
    for (size_t i = 0; i < all.size(); i++) {
        // Only the very first tag is taken as the result. The same tag further back is reported as
        // a failure and stays in the list, so a is still filled for the caller.
        if (i == 0 && all[i].id == X509SRV_TAG_RESULT) {
            EXPECT_EQ(all[i].data.size(), 2u) << "result tag content";
            a.result = all[i].U16();
        } else {
            EXPECT_NE(all[i].id, X509SRV_TAG_RESULT) << "the result tag leads the reply";
            a.tags.push_back(all[i]);
        }
    }
    return a;
}

/* Request bodies: exact contents (no padding) unless a test wants otherwise. */
struct Req {
    online::Body b;
    // Returns the object itself so that calls can be chained, as in
    // Req().U32(...).Text(...).Done(). The tags are written in the order of the calls.
    Req &Raw(RTS_UI32 tag, const void *p, RTS_UI32 n)
    {
        b.Exact(tag, p, n);
        return *this;
    }
    Req &U32(RTS_UI32 tag, RTS_UI32 v) { return Raw(tag, &v, 4); }
    Req &Bytes(RTS_UI32 tag, const std::vector<RTS_UI8> &v) { return Raw(tag, v.data(), (RTS_UI32)v.size()); }
    // The length is that of the string, so no terminating zero is sent.
    Req &Text(RTS_UI32 tag, const std::string &s) { return Raw(tag, s.data(), (RTS_UI32)s.size()); }
    std::vector<RTS_UI8> Done() { return b.Done(); }
};

inline std::vector<RTS_UI8> FileBytes(const std::string &path)
{
    const std::string s = ReadBytes(path);
    return std::vector<RTS_UI8>(s.begin(), s.end());
}

// Writes the high half of each byte first, in small letters: 0xA5 becomes "a5".
inline std::string HexOf(const std::vector<RTS_UI8> &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (RTS_UI8 x : b) {
        s += d[x >> 4];
        s += d[x & 0xF];
    }
    return s;
}

inline std::vector<RTS_UI8> HexBytes(const std::string &hex)
{
    std::vector<RTS_UI8> b;
    // Takes two digits at a time and drops a last single one: "abc" gives the one byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<RTS_UI8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

/* n EC certificates "<stem><i>.der" made by the command line (one shell run); their thumbprints. */
inline std::vector<std::string> MakeCerts(const std::string &stem, int n)
{
    const std::string dir = Sys().dir;
    // seq runs from 0 to n - 1, so n = 3 makes the stems with 0, 1 and 2. The first openssl call
    // that fails ends the script with 1, which shows up in the check below.
    std::string script = "for i in $(seq 0 " + std::to_string(n - 1) + "); do openssl req -x509 -newkey ec -pkeyopt "
                         "ec_paramgen_curve:P-256 -nodes -keyout " + stem + "$i.key -out " + stem + "$i.pem -subj \"/CN=" +
                         stem + "$i\" -days 30 && openssl x509 -in " + stem + "$i.pem -outform DER -out " + stem + "$i.der || exit 1; done";
    bool ok = false;
    Sh(dir, script, &ok);
    EXPECT_TRUE(ok) << "certificates made";
    std::vector<std::string> tps;
    for (int i = 0; i < n; i++)
        tps.push_back(Fingerprint(dir, stem + std::to_string(i) + ".pem"));
    return tps;
}

/* Empties every level through the store itself (each case starts from an empty store). */
inline void EmptyStore()
{
    // Counting upwards relies on the levels having consecutive values from untrusted to
    // quarantine.
    for (X509TrustLevel level = X509_TRUST_LEVEL_UNTRUSTED; level <= X509_TRUST_LEVEL_QUARANTINE; level++) {
        RTS_RESULT r = ERR_OK;
        // Asks for the first certificate again each time, because the one just found has been
        // removed and is no position to go on from.
        for (RTS_HANDLE h = X509CertStoreGetFirstCert(Sys().hStore, RTS_INVALID_HANDLE, level, &r); h != RTS_INVALID_HANDLE;
             h = X509CertStoreGetFirstCert(Sys().hStore, RTS_INVALID_HANDLE, level, &r)) {
            const RTS_RESULT rr = X509CertStoreRemoveCert(Sys().hStore, RTS_INVALID_HANDLE, h, 1);
            X509CertClose(h);
            // Without this exit a certificate that cannot be removed would be found as the first
            // one again and again, and the loop would not end.
            if (rr != ERR_OK)
                break;
        }
    }
}

// Counts log entries, not occurrences: an entry that holds the text twice adds one. The walk ends
// when the log gives a negative index.
inline int LogCount(const std::string &text)
{
    int n = 0;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
        n += strstr(e.szInfo, text.c_str()) != nullptr ? 1 : 0;
    return n;
}

} // namespace certsrv
