// The PKI backup handler against a small backup component of the test: it offers the package
// functions by name through the manager's record and posts its backup event (0x10001 of component
// 154). Backup, backup finished and restore with an exportable and a non-exportable own key, a
// failed preparation, a file too large for the byte string, and what the folder's permissions are.
// The component is brought up in a process of its own so that its imports resolve to the test's
// backup component from the start.
#include "FreshProcess.h"
#include "TlsTestSupport.h"
#include "PkiBackup.h"
#include "ComponentFrame.h"
#include "imports/BackupPackages.h"

#include <sys/stat.h>

#include <map>

namespace {

/* ---- The manager's record: exports registered by name, imports resolved by name ---- */
std::map<std::string, void *> s_api;

RTS_RESULT RegisterApi(const void *pTable, void *, int, RTS_UI32)
{
    for (const auto *p = static_cast<const EXPORT_TABLE_ROW *>(pTable); p->pfFunction != nullptr; ++p)
        s_api[p->pszName] = reinterpret_cast<void *>(p->pfFunction);
    return ERR_OK;
}
RTS_RESULT GetApi2(const char *pszName, void **ppf, int, RTS_UI32, RTS_UI32)
{
    auto it = s_api.find(pszName);
    if (it == s_api.end())
        return ERR_NO_OBJECT;
    *ppf = it->second;
    return ERR_OK;
}
RTS_HANDLE AddClass(CMPID, CLASSID cid)
{
    return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(cid));
}

/* ---- The test's backup component: records the package calls and posts the event ---- */
std::vector<std::string> s_calls;
RTS_HANDLE s_hEvent = RTS_INVALID_HANDLE;
int s_package = 0;
const RTS_HANDLE kBackup = reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(0x5150));

RTS_RESULT DMArchiveLogAdd2(RTS_HANDLE hBackup, const char *pszComponent, RTS_UI32 ulClass, RTS_RESULT result, const char *pszInfo)
{
    s_calls.push_back("log " + std::string(pszComponent) + " " + std::to_string(ulClass) + " " + std::to_string(result) + " " +
                      pszInfo + (hBackup == kBackup ? "" : " (other backup)"));
    return ERR_OK;
}
RTS_HANDLE DMPackageCreate(RTS_HANDLE hBackup, const char *pszPackage, CMPID cmpId, RTS_RESULT *pResult)
{
    s_calls.push_back("create " + std::string(pszPackage) + " " + std::to_string(cmpId) + (hBackup == kBackup ? "" : " (other backup)"));
    *pResult = ERR_OK;
    return &s_package;
}
RTS_RESULT DMPackageBackupDirectory(RTS_HANDLE hPackage, const char *pszDirectory, const char *pszName, const char *const *ppszExclusions,
                                    RTS_UI32 ulExclusions, RTS_UI32 ulFlags)
{
    std::string call = "dir " + std::string(pszDirectory) + " " + pszName + " [";
    for (RTS_UI32 i = 0; i < ulExclusions; ++i)
        call += ppszExclusions[i];
    call += "] " + std::to_string(ulFlags);
    s_calls.push_back(call + (hPackage == &s_package ? "" : " (other package)"));
    return ERR_OK;
}
RTS_RESULT DMPackageClose(RTS_HANDLE hPackage)
{
    s_calls.push_back(hPackage == &s_package ? "close" : "close (other package)");
    return ERR_OK;
}

const EXPORT_TABLE_ROW s_backupExports[] = {
    EXPORT_ROW(DMArchiveLogAdd2), EXPORT_ROW(DMPackageCreate), EXPORT_ROW(DMPackageBackupDirectory), EXPORT_ROW(DMPackageClose),
    EXPORT_TABLE_END,
};

RTS_RESULT BackupTest__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    RTS_RESULT r = ERR_OK;
    if (ulHook == CH_INIT)
        s_hEvent = EventCreate(EVT_BACKUP_ACTION, CMPID_BackupComponent, &r);
    else if (ulHook == CH_EXIT2 && s_hEvent != RTS_INVALID_HANDLE)
        EventDelete(s_hEvent);
    return r;
}

BackupEventParam Post(RTS_UI32 ulAction, RTS_UI32 ulPreset = 0)
{
    BackupEventParam p = {ulAction, kBackup, ulPreset};
    s_calls.clear();
    EventPost2(s_hEvent, 1, 1, &p);
    return p;
}

std::string s_dir;
std::string Full(const char *pszPath)
{
    char sz[512] = {};
    SysFileGetPath2(pszPath, SYSFILE_PATHKIND_FULL, sz, sizeof(sz));
    return sz;
}
unsigned Mode(const std::string &path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777u : 0u;
}
std::string Sh(const std::string &cmd)
{
    std::string out;
    if (FILE *f = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        if (pclose(f) != 0)
            out += "\nEXIT FAILED";
    }
    return out;
}
bool InOwnLevel(const std::string &pem)
{
    RTS_HANDLE h = ParsePemFile(pem);
    bool found = false;
    RTS_RESULT r = ERR_OK;
    for (RTS_HANDLE c = X509CertStoreGetFirstCert(TlsStoreHandle(), RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &r);
         c != RTS_INVALID_HANDLE;) {
        found = found || X509CertCompare(c, h) != 0;
        RTS_HANDLE next = X509CertStoreGetNextCert(TlsStoreHandle(), RTS_INVALID_HANDLE, c, &r);
        X509CertClose(c);
        c = next;
    }
    X509CertClose(h);
    return found;
}

SCENARIO(PkiBackup)
{
    StartRuntime();
    TempDir tmp("pkibackup");
    s_dir = tmp.Dir();
    SCHECK(chdir(s_dir.c_str()) == 0);
    tmp.Write("Gateway.cfg", "[SysFile]\nFilePath=" + s_dir + "\n");
    COMPONENT_INIT_RECORD settings = {};
    SCHECK_EQ(CmpSettings__Entry(&settings), ERR_OK);
    SCHECK_EQ(SettgSetDatabaseName(tmp.Path("Gateway.cfg").c_str()), ERR_OK);
    SCHECK_EQ(SysFileLoadPathTables(), ERR_OK);
    SCHECK_EQ(SysFileBlacklistCreate(), ERR_OK);

    /* The backup component registers its functions and creates its event first. */
    RegisterApi(s_backupExports, nullptr, 0, 0);
    SCHECK_EQ(BackupTest__HookFunction(CH_INIT, 0, 0), ERR_OK);
    COMPONENT_INIT_RECORD rec = {};
    rec.pfCMAddClassEntry = AddClass;
    rec.pfCMRegisterAPI = RegisterApi;
    rec.pfCMGetAPI2 = GetApi2;
    SCHECK_EQ(CmpOpenSSL__Entry(&rec), ERR_OK);
    SCHECK_EQ(CmpOpenSSL__ExportFunctions(), ERR_OK);
    SCHECK_EQ(CmpOpenSSL__ImportFunctions(), ERR_OK);
    SCHECK_EQ(CmpOpenSSL__HookFunction(CH_INIT, 0, 0), ERR_OK);
    FakeProvider provider;
    SCHECK_EQ(CryptoRegisterProvider(&provider.record), ERR_OK);
    for (RTS_UI32 hook : {CH_PRE_INIT2, CH_INIT2, CH_PRE_INIT3, CH_INIT3})
        SCHECK_EQ(CmpOpenSSL__HookFunction(hook, 0, 0), ERR_OK);
    SCHECK_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_OPERATIONAL);

    /* Without own certificates nothing is exported and the package holds the store's folder only. */
    BackupEventParam p = Post(BACKUP_ACTION_PREPARE);
    SCHECK_EQ(p.ulResult, ERR_OK);
    p = Post(BACKUP_ACTION_BACKUP);
    SCHECK(s_calls == (std::vector<std::string>{"create X.509_certificates 51", "dir $.pki$ pki [own] 2", "close"}));

    /* Two own certificates: one key exportable, one not. */
    SCHECK(MakeSelfSigned(s_dir + "/certs", "exp"));
    SCHECK(MakeSelfSigned(s_dir + "/certs", "nonexp"));
    RTS_HANDLE hExp = AddOwnCert(s_dir + "/certs/exp.crt", s_dir + "/certs/exp.key", true);
    RTS_HANDLE hNon = AddOwnCert(s_dir + "/certs/nonexp.crt", s_dir + "/certs/nonexp.key", false);
    SCHECK(hExp != RTS_INVALID_HANDLE && hNon != RTS_INVALID_HANDLE);

    const std::string own = Full(PKI_BACKUP_DIR);
    p = Post(BACKUP_ACTION_PREPARE);
    SCHECK_EQ(p.ulResult, ERR_OK);
    SCHECK(s_calls.empty());
    SCHECK_EQ(Mode(own), 0700u);
    for (const char *name : {"x0001.p12", "p0001.p12"}) {
        SCHECK_EQ(Mode(own + "/" + name), 0600u);
        const std::string info = Sh("openssl pkcs12 -info -passin pass: -nodes -in '" + own + "/" + name + "'");
        SCHECK(info.find("EXIT FAILED") == std::string::npos);
        SCHECK(info.find("BEGIN PRIVATE KEY") != std::string::npos);
        SCHECK(info.find(name[0] == 'x' ? "CN = exp" : "CN = nonexp") != std::string::npos);
    }
    p = Post(BACKUP_ACTION_BACKUP);
    SCHECK_EQ(p.ulResult, ERR_OK);
    SCHECK(s_calls == (std::vector<std::string>{"create X.509_certificates 51", "dir $.pki$ pki [own] 2",
                                                "dir $cert$/export/.own/ own [] 2", "close"}));
    p = Post(BACKUP_ACTION_FINISHED);
    SCHECK_EQ(p.ulResult, ERR_OK);
    SCHECK_EQ(Mode(own), 0u); /* the exported keys are gone */

    /* Restore: the non-exportable certificate and its key come back as they were, the exportable
       one is still there (18 counts as success); other entries are ignored. */
    SCHECK_EQ(Post(BACKUP_ACTION_PREPARE).ulResult, ERR_OK);
    SCHECK_EQ(X509CertStoreRemoveCert(TlsStoreHandle(), RTS_INVALID_HANDLE, hNon, 1), ERR_OK);
    SCHECK(!InOwnLevel(s_dir + "/certs/nonexp.crt"));
    std::ofstream(own + "/notes.txt") << "not a certificate";
    std::filesystem::create_directories(own + "/folder");
    std::filesystem::create_directories(own + "/folder.p12");
    p = Post(BACKUP_ACTION_RESTORE);
    SCHECK_EQ(p.ulResult, ERR_OK);
    SCHECK(s_calls.empty());
    SCHECK(InOwnLevel(s_dir + "/certs/nonexp.crt"));
    SCHECK(InOwnLevel(s_dir + "/certs/exp.crt"));
    SCHECK_EQ(Mode(own), 0u);
    {
        /* the restored key is stored as not exportable, and it is the certificate's key */
        RtsCryptoKey key = {};
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = X509CertStoreGetFirstCert(TlsStoreHandle(), RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &r);
        int nonExportable = 0;
        while (h != RTS_INVALID_HANDLE) {
            SCHECK_EQ(X509CertGetPrivateKey(TlsStoreHandle(), h, &key), ERR_OK);
            RTS_UI32 exportable = 1;
            CmpOpenSSLGetKey(&key, &exportable);
            nonExportable += exportable == 0 ? 1 : 0;
            X509CertKeyClose(&key);
            RTS_HANDLE next = X509CertStoreGetNextCert(TlsStoreHandle(), RTS_INVALID_HANDLE, h, &r);
            X509CertClose(h);
            h = next;
        }
        SCHECK_EQ(nonExportable, 1);
    }

    /* A file larger than the byte string is not read: 15 is reported, the others are imported. */
    SCHECK_EQ(Post(BACKUP_ACTION_PREPARE).ulResult, ERR_OK);
    RTS_HANDLE hAgain = ParsePemFile(s_dir + "/certs/nonexp.crt");
    {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = X509CertStoreGetFirstCert(TlsStoreHandle(), RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &r);
        while (h != RTS_INVALID_HANDLE && X509CertCompare(h, hAgain) == 0) {
            RTS_HANDLE next = X509CertStoreGetNextCert(TlsStoreHandle(), RTS_INVALID_HANDLE, h, &r);
            X509CertClose(h);
            h = next;
        }
        SCHECK(h != RTS_INVALID_HANDLE);
        SCHECK_EQ(X509CertStoreRemoveCert(TlsStoreHandle(), RTS_INVALID_HANDLE, h, 1), ERR_OK);
        X509CertClose(h);
    }
    X509CertClose(hAgain);
    {
        std::ofstream big(own + "/x0099.p12", std::ios::binary);
        big << std::string(PKI_BACKUP_FILE_SIZE + 1, 'A');
    }
    p = Post(BACKUP_ACTION_RESTORE, 0);
    SCHECK_EQ(p.ulResult, ERR_BUFFERSIZE);
    SCHECK(s_calls == (std::vector<std::string>{"log CmpOpenSSL 4 15 RestoreP12 failed!"}));
    SCHECK(InOwnLevel(s_dir + "/certs/nonexp.crt"));
    SCHECK_EQ(Mode(own), 0u);

    /* An own certificate without a stored key fails the preparation: reported, and no exported key
       stays behind; a result set before is kept. */
    SCHECK(MakeSelfSigned(s_dir + "/certs", "nokey"));
    RTS_HANDLE parsed = ParsePemFile(s_dir + "/certs/nokey.crt");
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hNoKey = X509CertHandleNew(X509_dup(X509CertGetX509(parsed)), X509_TRUST_LEVEL_OWN, 1, &r);
    X509CertClose(parsed);
    SCHECK_EQ(X509CertStoreAddCert(TlsStoreHandle(), RTS_INVALID_HANDLE, hNoKey, X509_TRUST_LEVEL_OWN), ERR_OK);
    p = Post(BACKUP_ACTION_PREPARE);
    SCHECK(p.ulResult != ERR_OK);
    SCHECK(s_calls == (std::vector<std::string>{"log CmpOpenSSL 4 " + std::to_string(p.ulResult) + " BackupP12 failed!"}));
    SCHECK_EQ(Mode(own), 0u);
    SCHECK_EQ(Post(BACKUP_ACTION_PREPARE, 7).ulResult, 7u);
    SCHECK_EQ(Post(5).ulResult, ERR_OK); /* other actions: nothing */

    for (RTS_HANDLE h : {hExp, hNon, hNoKey}) {
        X509CertStoreRemoveCert(TlsStoreHandle(), RTS_INVALID_HANDLE, h, 1);
        X509CertClose(h);
    }
    SCHECK_EQ(TakeDown(), ERR_OK);
    SCHECK_EQ(PoolLeaks(), 0);
    /* unregistered at CH_EXIT3: a later post reaches nobody */
    BackupEventParam late = {BACKUP_ACTION_PREPARE, kBackup, 0};
    EventPost2(s_hEvent, 1, 1, &late);
    SCHECK_EQ(late.ulResult, ERR_OK);
    BackupTest__HookFunction(CH_EXIT2, 0, 0);
    SCENARIO_END();
}

TEST(PkiBackup, ExportPackageAndRestoreOfOwnCertificates)
{
    ScenarioOutcome o = RunScenario("PkiBackup", {}, 120);
    EXPECT_EQ(o.status, 0) << o.output;
}

} // namespace
