// The certificate store from start to stop, each time in a process of its own: the levels and the
// CRLs read from disk at start-up (DER only, no duplicates, ascending thumbprints), the directories
// it makes, and the device's reset-to-origin requests, including a certificate whose file cannot
// be deleted.
#include <gtest/gtest.h>

#include "CertStoreFixture.h"
#include "OpenSSLTestRuntime.h"
#include "CmpSettings.h"
#include "SysFile.h"
#include "SysFileInternal.h"
#include "../support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

struct Posted {
    static inline std::vector<int> levels;
    static void Changed(EVENT_PARAM *p)
    {
        if (p != nullptr && p->EventId == X509CERTSTORE_EVT_CHANGED && p->CmpIdProvider == CMPID_CmpOpenSSL &&
            p->usParamId == 1 && p->usVersion == 1)
            levels.push_back(*static_cast<RTS_I16 *>(p->pParameter));
    }
};

/* Settings and file paths in the directory, the runtime, and the device's two events (which the
   store registers on at start-up). */
bool Prepare(const TempDir &tmp, RTS_HANDLE *phReset, RTS_HANDLE *phQuery)
{
    if (tmp.Dir().empty() || chdir(tmp.Dir().c_str()) != 0)
        return false;
    tmp.Write("Gateway.cfg", "[SysFile]\nFilePath=" + tmp.Dir() + "\n");
    COMPONENT_INIT_RECORD rec = {};
    if (CmpSettings__Entry(&rec) != ERR_OK || SettgSetDatabaseName(tmp.Path("Gateway.cfg").c_str()) != ERR_OK ||
        SysFileLoadPathTables() != ERR_OK || SysFileBlacklistCreate() != ERR_OK)
        return false;
    StartRuntime();
    RTS_RESULT r = ERR_OK;
    *phReset = EventCreate(0x10002, CMPID_CmpDevice, &r);
    *phQuery = EventCreate(0x10004, CMPID_CmpDevice, &r);
    return *phReset != RTS_INVALID_HANDLE && *phQuery != RTS_INVALID_HANDLE;
}

void Put(const TempDir &tmp, const std::string &rel, const std::string &bytes)
{
    std::filesystem::create_directories(std::filesystem::path(tmp.Path(rel)).parent_path());
    std::ofstream(tmp.Path(rel), std::ios::binary) << bytes;
}

/* Where the file layer puts a directory of a placeholder. */
std::string Resolved(const char *pszDir)
{
    char path[512] = {};
    return SysFileGetPath2(pszDir, SYSFILE_PATHKIND_FULL, path, sizeof(path)) == ERR_OK ? path : "";
}

SCENARIO(StoreLoadAndResetOrigin)
{
    TempDir tmp("certstore");
    RTS_HANDLE hReset = RTS_INVALID_HANDLE, hQuery = RTS_INVALID_HANDLE;
    SCHECK(Prepare(tmp, &hReset, &hQuery));
    const std::string d = tmp.Dir();
    SCHECK(MakeCert(d, "a", "/CN=Alpha") && MakeCert(d, "b", "/O=Beta/CN=Bravo") && MakeCert(d, "c", "/CN=Charlie"));
    SCHECK(MakeCrl(d, "a", "crl"));
    const std::string tpA = Fingerprint(d, "a.pem"), tpB = Fingerprint(d, "b.pem"), tpC = Fingerprint(d, "c.pem");
    SCHECK_EQ(tpA.size(), 40u);
    /* trusted: A under its thumbprint and again under another name, B under a foreign name, C as PEM */
    Put(tmp, ".pki/trusted/cert/" + tpA + ".der", ReadBytes(d + "/a.der"));
    Put(tmp, ".pki/trusted/cert/copy-of-a.der", ReadBytes(d + "/a.der"));
    Put(tmp, ".pki/trusted/cert/bravo.bin", ReadBytes(d + "/b.der"));
    Put(tmp, ".pki/trusted/cert/charlie.pem", ReadBytes(d + "/c.pem"));
    Put(tmp, ".pki/untrusted/" + tpC + ".der", ReadBytes(d + "/c.der"));
    Put(tmp, ".pki/own/cert/" + tpB + ".der", ReadBytes(d + "/b.der"));
    Put(tmp, ".pki/own/key/" + KeyIdHex(d, "b.pem") + ".key", "stored key of B");
    Put(tmp, ".pki/trusted/crl/one.crl", ReadBytes(d + "/crl.der"));
    Put(tmp, ".pki/trusted/crl/one.pem", ReadBytes(d + "/crl.pem"));

    FakeProvider provider;
    SCHECK_EQ(BringUp(&provider), ERR_OK);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hChanged = EventOpen(X509CERTSTORE_EVT_CHANGED, CMPID_CmpOpenSSL, &r);
    SCHECK_EQ(r, ERR_OK);
    EventRegisterCallbackFunction(hChanged, Posted::Changed, 0);

    SCHECK(ListThumbprints(X509_TRUST_LEVEL_TRUSTED) == Sorted({tpA, tpB}));
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_UNTRUSTED) == std::vector<std::string>{tpC});
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_OWN) == std::vector<std::string>{tpB});
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_QUARANTINE).empty());
    SCHECK_EQ(sk_X509_CRL_num(X509CertStoreCrlList()), 1);
    SCHECK(std::filesystem::is_directory(tmp.Path(".pki/quarantine")));
    SCHECK(std::filesystem::is_directory(Resolved(X509_DIR_IMPORT)) && std::filesystem::is_directory(Resolved(X509_DIR_EXPORT)));

    /* the query: the store takes part, and without a user management nobody is refused */
    X509ResetOriginQuery q = {0x55, 0x1, 0};
    SCHECK_EQ(EventPost2(hQuery, 2, 1, &q), ERR_OK);
    SCHECK_EQ(q.ulItems, 0x5u);
    SCHECK_EQ(q.ulRefusedItems, 0u);

    /* excluded: everything stays */
    X509ResetOriginExecute x = {X509_RESET_ORIGIN_ITEM, 0x55, 0};
    SCHECK_EQ(EventPost2(hReset, 1, 1, &x), ERR_OK);
    SCHECK_EQ(x.ulFailedItems, 0u);
    SCHECK_EQ(ListThumbprints(X509_TRUST_LEVEL_TRUSTED).size(), 2u);
    SCHECK(Posted::levels.empty());

    /* executed: every level and the CRLs empty, files, own key, CRL folder and exchange folders gone */
    x = {0x1, 0x55, 0};
    SCHECK_EQ(EventPost2(hReset, 1, 1, &x), ERR_OK);
    SCHECK_EQ(x.ulFailedItems, 0u);
    for (X509TrustLevel level = 1; level <= 4; level++)
        SCHECK(ListThumbprints(level).empty());
    SCHECK_EQ(sk_X509_CRL_num(X509CertStoreCrlList()), 0);
    SCHECK(!tmp.Exists(".pki/trusted/cert/" + tpA + ".der"));
    SCHECK(!tmp.Exists(".pki/untrusted/" + tpC + ".der"));
    SCHECK(!tmp.Exists(".pki/own/cert/" + tpB + ".der"));
    SCHECK(!tmp.Exists(".pki/own/key/" + KeyIdHex(d, "b.pem") + ".key"));
    SCHECK(!tmp.Exists(".pki/trusted/crl"));
    SCHECK(!std::filesystem::exists(Resolved(X509_DIR_IMPORT)) && !std::filesystem::exists(Resolved(X509_DIR_EXPORT)));
    SCHECK(Posted::levels == (std::vector<int>{1, 2, 2, 3}));

    EventUnregisterCallbackFunction(hChanged, Posted::Changed);
    EventClose(hChanged);
    SCHECK_EQ(TakeDown(), ERR_OK);
    SCHECK_EQ(PoolLeaks(), 0);
    SCENARIO_END();
}

/* A certificate whose file cannot be deleted stays listed, the level ends there, and the reset
   reports the failure. */
SCENARIO(ResetOriginKeepsWhatItCannotDelete)
{
    TempDir tmp("certstore");
    RTS_HANDLE hReset = RTS_INVALID_HANDLE, hQuery = RTS_INVALID_HANDLE;
    SCHECK(Prepare(tmp, &hReset, &hQuery));
    const std::string d = tmp.Dir();
    SCHECK(MakeCert(d, "a", "/CN=Alpha") && MakeCert(d, "c", "/CN=Charlie"));
    const std::string tpA = Fingerprint(d, "a.pem"), tpC = Fingerprint(d, "c.pem");
    Put(tmp, ".pki/trusted/cert/alpha.der", ReadBytes(d + "/a.der"));
    Put(tmp, ".pki/trusted/cert/" + tpA + ".der/blocker", "a directory where the file would be");
    Put(tmp, ".pki/untrusted/" + tpC + ".der", ReadBytes(d + "/c.der"));
    FakeProvider provider;
    SCHECK_EQ(BringUp(&provider), ERR_OK);
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_TRUSTED) == std::vector<std::string>{tpA});

    X509ResetOriginExecute x = {0, 0, 0};
    SCHECK_EQ(EventPost2(hReset, 1, 1, &x), ERR_OK);
    SCHECK_EQ(x.ulFailedItems, X509_RESET_ORIGIN_ITEM);
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_TRUSTED) == std::vector<std::string>{tpA});
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_UNTRUSTED).empty()); /* the other levels go on */
    SCHECK_EQ(TakeDown(), ERR_OK);
    SCHECK_EQ(PoolLeaks(), 0);
    SCENARIO_END();
}

void ExpectScenario(const char *pszName)
{
    ScenarioOutcome o = RunScenario(pszName, {}, 120);
    EXPECT_EQ(o.status, 0) << o.output;
}

TEST(CertStore, LevelsAndCrlsLoadedAndResetToOrigin) { ExpectScenario("StoreLoadAndResetOrigin"); }
TEST(CertStore, ResetOriginKeepsACertificateWhoseFileStays) { ExpectScenario("ResetOriginKeepsWhatItCannotDelete"); }

} // namespace
