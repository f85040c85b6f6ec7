// The certificate commands of the controller shell, run through the test shell of tests/support
// against the whole component started by the component manager (each scenario in a process of
// its own, since the library starts once per process): registration and removal with the
// component's hooks, the listings, import, export and removal through the exchange folders, CRL
// import, self-signed certificates and signing requests made in jobs with the busy use case, the
// Diffie-Hellman command, and the refusals of bad arguments with nothing started or read.
#include "FreshProcess.h"
#include "CertStoreFixture.h"
#include "OpenSSLTestRuntime.h"
#include "X509Shell.h"
#include "DhParameters.h"
#include "CM.h"
#include "CmpAsyncMgr.h"
#include "CmpSettings.h"
#include "MemPoolInternal.h"
#include "SysFile.h"
#include "SysTaskInternal.h"
#include "../support/ShellUserMgrDouble.h"
#include "../support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern "C" {
// Start names these entry points in its component table. They need C linkage, as the functions
// they refer to carry plain C names that the linker must match.
RTS_RESULT CmpMemPool__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysFile__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysMem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysOut__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTimeRtc__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysDir__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysExcept__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTask__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysSem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysEvent__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysCrypto__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpSecurityManager__Entry(COMPONENT_INIT_RECORD *);
}

namespace {

// The tests compare this answer as a whole, so the CR LF at its end and each quote mark count.
const char kNeedLevel[] =
    "Trustlevel required. Please specify one of the following trustlevels: 'untrusted', 'trusted', 'own' or 'quarantine'.\r\n";
// This text also follows other lines: exporting number 5 out of two certificates answers the
// "Export certificate Nr. 5" line first and then this one.
const char kNothing[] = "No certificate found with given parameters.\r\n";
// This and the next text are just the beginnings of the help texts. They are compared as prefixes,
// so the syntax details further down can change without touching the refusal tests.
const char kSelfSignedHelpStart[] = "Generate self signed certificates for all registered Certificate Applications (e.g.Server).";
const char kCsrHelpStart[] = "Create CSR file for all registered Certificate Applications (e.g.Server).";

/* Worker tasks of the job manager without real-time priorities. */
RTS_RESULT NormalPriorities(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    // The key becomes a std::string because == on two C strings would compare addresses and not
    // characters.
    const std::string key = pszKey;
    // Both ends of the real-time range are answered with 0. Other keys get their default stored
    // but still report ERR_FAILED, as a setting that was not found would.
    const bool rt = key == "OSPriority.Realtime.Base" || key == "OSPriority.Realtime.End";
    *piValue = rt ? 0 : iDefault;
    return rt ? ERR_OK : ERR_FAILED;
}

/* The component with the test shell under the component manager, in a temporary directory. */
class ShellSystem {
public:
    // Builds the surroundings first (directory, configuration, shell double, task hooks, block
    // counts), then starts the components and opens the store. It returns true when the OpenSSL
    // component reports the operational state and the store opened. Call it before the other
    // methods, which need the open store or the started file component.
    bool Start()
    {
        // The working directory moves into the temporary directory, so relative paths used during
        // the run land there and not in the directory of the test binary.
        if (tmp_.Dir().empty() || chdir(tmp_.Dir().c_str()) != 0)
            return false;
        // The configuration must exist before CMInit3, which receives its path. FilePath directs
        // the file component to the temporary directory.
        tmp_.Write("Gateway.cfg", "[SysFile]\nFilePath=" + tmp_.Dir() + "\n[SysCrypto]\nLinux.GenerateEntropy=0\n");
        shelldouble::Reset(true, false);
        // Both task hooks are set before the start, so they already apply to tasks the components
        // create while they initialize.
        g_pfSysTaskGetIntSetting = NormalPriorities;
        g_pfSysTaskSetSchedParam = KeepScheduling;
        // Takes the block counts before the first component starts. Stop compares against them, so
        // blocks that existed beforehand are not mistaken for a leak of this run.
        MemPoolGetLiveCounts(&blocks_, &leaked_);
        // The row of null pointers ends the table, so new components go above it. Being static,
        // the table stays valid after Start has returned.
        static const STATIC_COMPONENT_ROW table[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0},
            {"CmpLog", CmpLog__Entry, 0},
            {"CmpSettings", CmpSettings__Entry, 0},
            {"SysFile", SysFile__Entry, 1},
            {"SysMem", SysMem__Entry, 1},
            {"SysOut", SysOut__Entry, 1},
            {"SysTime", SysTime__Entry, 1},
            {"SysTimeRtc", SysTimeRtc__Entry, 1},
            {"SysDir", SysDir__Entry, 1},
            {"SysExcept", SysExcept__Entry, 1},
            {"SysSem", SysSem__Entry, 1},
            {"SysEvent", SysEvent__Entry, 1},
            {"SysTask", SysTask__Entry, 1},
            {"SysCrypto", SysCrypto__Entry, 1},
            {"CmpEventMgr", CmpEventMgr__Entry, 0},
            {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},
            {"CmpSecurityManager", CmpSecurityManager__Entry, 0},
            {"CmpOpenSSL", CmpOpenSSL__Entry, 0},
            {shelldouble::kName, shelldouble::Entry, 0},
            {nullptr, nullptr, 0},
        };
        CMInit3(tmp_.Path("Gateway.cfg").c_str(), table, 0);
        // Opens the log filter for each class of message, since Logged and the line counts of the
        // scenarios work on the log.
        LogSetFilter(nullptr, LOG_ALL);
        RTS_RESULT r = ERR_FAILED;
        // r starts as ERR_FAILED, so the final check cannot pass on a value the call never wrote.
        store_ = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
        // The folder names contain placeholders such as $cert$, so they are resolved through the
        // file component and can be created just after the start.
        for (const char *dir : {X509_DIR_IMPORT, X509_DIR_EXPORT})
            std::filesystem::create_directories(Resolved(dir));
        return CmpOpenSSLGetState() == CMPOPENSSL_STATE_OPERATIONAL && r == ERR_OK;
    }
    // Undoes Start in reverse: use cases leave the store, the store closes, then the components
    // exit. The unregister calls need the open store, and the block counts are meaningful once the
    // components have let go of their memory.
    void Stop()
    {
        for (RTS_HANDLE reg : regs_)
            X509CertStoreUnregister(store_, reg);
        X509CertStoreClose(store_);
        CMExit();
        /* every pool block went back, and no pool was deleted with blocks in use */
        RTS_I32 blocks = 0, leaked = 0;
        // The counts are read after CMExit on purpose. Equal numbers of live blocks before and
        // after mean that the whole run, with its jobs and listings, returned what it took.
        MemPoolGetLiveCounts(&blocks, &leaked);
        SCHECK_EQ(blocks, blocks_);
        SCHECK_EQ(leaked, leaked_);
    }
    RTS_HANDLE Store() const { return store_; }
    const TempDir &Tmp() const { return tmp_; }

    /* A use case of a component of the table with a common name. */
    RTS_HANDLE Register(CMPID cmpId, const char *pszCommonName)
    {
        X509CertInfo info;
        X509CertInfoInit(&info, X509_CERT_INFO_SIZE);
        X509CertNameEntry entry = {};
        RtsOIDCreate("2.5.4.3", &entry.oid);
        entry.pszValue = const_cast<char *>(pszCommonName);
        info.subject = {1, &entry};
        info.ui32KeyUsage = X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_ENCIPHERMENT;
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE reg = X509CertStoreRegister(store_, cmpId, &info, &r);
        RtsOIDClear(&entry.oid);
        // Stop takes back the use cases from this list, so a scenario must not unregister a handle
        // from here itself.
        regs_.push_back(reg);
        return reg;
    }

    // Turns a name with a placeholder, such as the import folder, into the real path for
    // std::filesystem and the openssl command line. The buffer starts zeroed, so a call that
    // writes nothing gives an empty string.
    static std::string Resolved(const std::string &name)
    {
        char path[512] = {};
        SysFileGetPath2(name.c_str(), SYSFILE_PATHKIND_FULL, path, sizeof(path));
        return path;
    }

private:
    TempDir tmp_{"certshell"};
    RTS_HANDLE store_ = RTS_INVALID_HANDLE;
    std::vector<RTS_HANDLE> regs_;
    // Live and leaked pool blocks as counted in Start before the components ran; Stop expects the
    // same two numbers again.
    RTS_I32 blocks_ = 0, leaked_ = 0;
};

// Gives the text alone and drops the command's result code. A check that needs the result goes
// through shelldouble::Call, as the registration scenario does.
std::string Run(const std::string &line)
{
    return shelldouble::Run(line).output;
}

/* Waits until the component logged the text (at least) n times. */
bool Logged(const std::string &text, int seconds = 300, int n = 1)
{
    // Twenty polls of 50 ms make up a second, so the default of 300 seconds allows 6000 polls. The
    // count covers the log from its beginning: to wait for a message that has already appeared
    // once, pass n = 2, or the old line satisfies the wait at once.
    for (int i = 0; i < seconds * 20; i++) {
        if (CountLines(text) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// No length check is needed, because compare clips the range to the string: "cer" against "cert-"
// compares unequal and gives false.
bool StartsWith(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The registration handle is a pointer to the component's X509Registration, and its ulId is the
// index that the listing prints and the creation commands accept.
std::string Reg(const ShellSystem &, RTS_HANDLE reg)
{
    return std::to_string(static_cast<X509Registration *>(reg)->ulId);
}

// Both arguments are evaluated once into copies, so passing Run(...) executes the command a single
// time. A difference is counted and the scenario goes on. The brackets in the message make
// trailing blanks and line ends visible.
#define SCHECK_TEXT(actual, expected)                                                                                  \
    do {                                                                                                               \
        const std::string a_ = (actual), e_ = (expected);                                                              \
        if (a_ != e_) {                                                                                                \
            fprintf(stderr, "%s:%d: text differs:\n  got:  [%s]\n  want: [%s]\n", __FILE__, __LINE__, a_.c_str(),      \
                    e_.c_str());                                                                                       \
            g_scenarioFailures++;                                                                                      \
        }                                                                                                              \
    } while (0)

/* ---- Registration with the hooks, help texts, listings of use cases ---- */

SCENARIO(CertShellRegistration)
{
    ShellSystem sys;
    SCHECK(sys.Start());
    /* other components of the system offer commands too: the certificate commands in table order */
    std::vector<shelldouble::Command> cmds;
    // The shell double also holds commands of other components, so the list is reduced by prefix
    // while keeping the order of registration.
    for (const auto &c : shelldouble::S().commands)
        if (StartsWith(c.name, "cert-"))
            cmds.push_back(c);
    // The order matters twice: it is the expected order of registration, and later each name's
    // position is the number expected when the command is unregistered.
    const char *const names[] = {"cert-getapplist", "cert-genselfsigned", "cert-gendhparams", "cert-getcertlist", "cert-createcsr",
                                 "cert-import",     "cert-export",        "cert-remove",      "cert-importcrl"};
    SCHECK_EQ(cmds.size(), 9u);
    // The loop is bounded by both sizes, as a wrong count above does not have to end the scenario
    // and must not lead to a read past the names.
    for (size_t i = 0; i < cmds.size() && i < 9; i++) {
        SCHECK_TEXT(cmds[i].name, names[i]);
        SCHECK_EQ(cmds[i].flags, 0u);
    }
    if (cmds.size() == 9) {
        SCHECK_TEXT(cmds[1].help,
                    "cert-genselfsigned [<appnum>] [expdays=<days>] [keylen=<length in bits>]\r\n\tGenerate self signed certificates");
        SCHECK_TEXT(cmds[6].help,
                    "cert-export <trustlevel> [<number retrieved by \"cert-getcertlist\">]\r\n\tExport a certificate");
    }

    /* A call meant for another command, or without the shell's output, is not answered. */
    shelldouble::Answer a = shelldouble::Call(X509ShellImport, "cert-export", "trusted");
    // The import handler is called directly under the name of the export command. It has to return
    // an error and stay silent, which leaves the answer to the command's real owner.
    SCHECK(a.result != ERR_OK && a.output.empty());

    SCHECK_TEXT(Run("cert-getapplist ?"), "- Get a list of all registered CertificateApplications (e.g.Server) with its ComponentID "
                                          "and CertificateInfo. Every entry has an index.");
    // These two listings must run before the first Register, while there is neither a use case nor
    // a certificate.
    SCHECK_TEXT(Run("cert-getapplist"), "No registered certificate applications available");
    SCHECK_TEXT(Run("cert-getcertlist"), kNothing);

    // The component ids belong to rows of the start table, which is how the listing can show their
    // names.
    RTS_HANDLE reg = sys.Register(CMPID_CmpSecurityManager, "Shell Test");
    RTS_HANDLE reg2 = sys.Register(CMPID_CmpAsyncMgr, "A common name longer than fourteen");
    // The header, with its three and four tabs, sets the columns that the rows below have to meet.
    const std::string header = "Nr.\tComponentName\t\t\tCommonName\t\t\t\tCertAvailable\tDateNotBefore\t\t\tDateNotAfter\t\t\tThumbprint\r\n" +
                               std::string(177, '-') + "\r\n";
    /* padding: "CmpSecurityManager" (18 characters) one tab short of three; the names after it by
       their own lengths */
    SCHECK_TEXT(Run("cert-getapplist"), header + Reg(sys, reg) + "\tCmpSecurityManager\t\tShell Test\t\t\t\tFALSE\t\t--\t\t\t\t--\t\t\t\t--\r\n" +
                                            Reg(sys, reg2) + "\tCmpAsyncMgr\t\t\tA common name longer than fourteen\tFALSE\t\t--\t\t\t\t--\t\t\t\t--\r\n");

    // The scenario stops the system before its last checks because the commands are withdrawn
    // during the exit.
    sys.Stop();
    /* Every command went away with the component's exit hooks. */
    std::vector<std::pair<std::string, RTS_UI32>> gone;
    for (const auto &u : shelldouble::S().unregistered)
        if (StartsWith(u.first, "cert-"))
            gone.push_back(u);
    SCHECK_EQ(gone.size(), 9u);
    // The number reported with each name equals its place in the table, from 0 for cert-getapplist
    // to 8 for cert-importcrl.
    for (size_t i = 0; i < gone.size() && i < 9; i++) {
        SCHECK_TEXT(gone[i].first, names[i]);
        SCHECK_EQ(gone[i].second, static_cast<RTS_UI32>(i));
    }
    for (const auto &c : shelldouble::S().commands)
        SCHECK(!StartsWith(c.name, "cert-"));
    SCENARIO_END();
}

/* ---- Import, export, listing and removal through the exchange folders ---- */

SCENARIO(CertShellImportExport)
{
    ShellSystem sys;
    SCHECK(sys.Start());
    // Both folders are resolved after Start, since the placeholders depend on the configured file
    // component.
    const std::string import = ShellSystem::Resolved(X509_DIR_IMPORT);
    const std::string exportDir = ShellSystem::Resolved(X509_DIR_EXPORT);
    SCHECK(MakeCert(import, "a", "/CN=Alpha") && MakeCert(import, "b", "/CN=Beta") && MakeCert(import, "c", "/CN=Gamma"));
    bool ok = false;
    // This writes a DER form of the first certificate, so the imports below cover both encodings:
    // a as DER, b and c as PEM.
    Sh(import, "openssl x509 -in a.pem -outform DER -out a.der", &ok);
    SCHECK(ok);
    std::filesystem::remove(import + "/b.der");
    // The fingerprints come from the PEM files. A certificate imported as DER must still show the
    // same thumbprint, because the fingerprint covers the certificate and not its file format.
    const std::string tpA = Fingerprint(import, "a.pem"), tpB = Fingerprint(import, "b.pem"), tpC = Fingerprint(import, "c.pem");

    /* a certificate beside the import folder: only a name that climbs out could reach it */
    std::filesystem::copy_file(import + "/c.der", import + "/../outside.der");
    // Each row gives a command line and its complete answer. The message repeats the name exactly
    // as typed behind the import folder, so /etc/hostname appears as import//etc/hostname. Names
    // with a separator and the 300-character name must end in Result=2, while the plain missing
    // file below leaves the code open.
    const struct {
        std::string line;
        std::string output;
    } refused[] = {
        {"cert-import a.der", kNeedLevel},
        {"cert-import trusted", "Filename required. Please add the filename of the certificate to be imported\r\n"},
        {"cert-import trusted ", "Filename required. Please add the filename of the certificate to be imported\r\n"},
        {"cert-import trusted ../outside.der", "Failed to open file $cert$/import/../outside.der: Result=2.\r\n"},
        {"cert-import trusted ..\\outside.der", "Failed to open file $cert$/import/..\\outside.der: Result=2.\r\n"},
        {"cert-import trusted sub/c.der", "Failed to open file $cert$/import/sub/c.der: Result=2.\r\n"},
        {"cert-import trusted /etc/hostname", "Failed to open file $cert$/import//etc/hostname: Result=2.\r\n"},
        {"cert-import trusted " + std::string(300, 'x'), "Failed to open file $cert$/import/" + std::string(300, 'x') + ": Result=2.\r\n"},
    };
    for (const auto &c : refused)
        SCHECK_TEXT(Run(c.line), c.output);
    SCHECK(StartsWith(Run("cert-import trusted missing.der"), "Failed to open file $cert$/import/missing.der: Result="));
    // This file opens without trouble but holds no certificate, so the refusal has to come from
    // the later step of adding it to the store.
    Sh(import, "echo not a certificate > junk.txt");
    SCHECK(StartsWith(Run("cert-import trusted junk.txt"), "Failed to add certificate to store: Result="));
    // After the refusals the four trust levels must still be empty. The numbers and counts checked
    // from here on rely on that.
    for (X509TrustLevel level = 1; level <= 4; level++)
        SCHECK(ListThumbprints(level).empty());

    SCHECK_TEXT(Run("cert-import trusted a.der"), "Import Succeeded.\r\n");
    SCHECK_TEXT(Run("cert-import trusted c.pem"), "Import Succeeded.\r\n");
    SCHECK_TEXT(Run("cert-import untrusted b.pem"), "Import Succeeded.\r\n");
    // Both sides are sorted because the order within a level need not follow the order of import.
    SCHECK(Sorted(ListThumbprints(X509_TRUST_LEVEL_TRUSTED)) == Sorted({tpA, tpC}));
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_UNTRUSTED) == std::vector<std::string>{tpB});
    SCHECK(StartsWith(Run("cert-import ?"), "Import certificate(s) from import folder\r\n"));

    /* Listing: the untrusted level first, each certificate with its number */
    const std::string list = Run("cert-getcertlist");
    // The expected text stops at "Valid from: " because the dates depend on when the test runs.
    const std::string untrustedPart = "\r\n------------------------------------------------------\r\nList of untrusted certificates\r\n"
                                      "------------------------------------------------------\r\nNumber: 0\r\nThumbprint: " +
                                      tpB + "\r\nSubjects: \r\n - commonName: Beta\r\nValid from: ";
    SCHECK(StartsWith(list, untrustedPart));
    SCHECK(list.find("List of trusted certificates\r\n") != std::string::npos);
    // Numbering starts again at 0 in each level. With one untrusted and two trusted certificates,
    // a number 1 can come from the trusted part alone.
    SCHECK(list.find("Number: 1\r\n") != std::string::npos);
    // A level without certificates gets no heading in the full listing.
    SCHECK(list.find("List of own certificates") == std::string::npos);
    SCHECK(Run("cert-getcertlist trusted").find("Beta") == std::string::npos);
    SCHECK_TEXT(Run("cert-getcertlist quarantine"), kNothing);

    /* Export: every trusted certificate as PEM under its thumbprint, equal to the command line's PEM */
    const std::vector<std::string> trusted = ListThumbprints(X509_TRUST_LEVEL_TRUSTED);
    std::string expected = "Export all certificates of specified trustlevel.\r\n";
    for (size_t i = 0; i < trusted.size(); i++)
        expected += "Certificate Nr. " + std::to_string(i) + " exported to $cert$/export/" + trusted[i] + ".cer.\r\n";
    SCHECK_TEXT(Run("cert-export trusted"), expected);
    for (const auto &[tp, pem] : {std::pair{tpA, std::string("a.pem")}, std::pair{tpC, std::string("c.pem")}}) {
        // The openssl tool writes the reference, and the exported file must match it byte for
        // byte, line breaks included.
        const std::string reference = Sh(import, "openssl x509 -in " + pem + " -outform PEM");
        SCHECK(!reference.empty());
        SCHECK(ReadBytes(exportDir + "/" + tp + ".cer") == reference);
    }
    // The folder is emptied so that a file found after the next export can come from that export
    // alone.
    std::filesystem::remove_all(exportDir);
    std::filesystem::create_directories(exportDir);
    SCHECK_TEXT(Run("cert-export trusted 1"), "Export certificate Nr. 1 of specified trustlevel.\r\nCertificate Nr. 1 exported to "
                                              "$cert$/export/" + trusted[1] + ".cer.\r\n");
    SCHECK(std::filesystem::exists(exportDir + "/" + trusted[1] + ".cer") && !std::filesystem::exists(exportDir + "/" + trusted[0] + ".cer"));
    // A number that cannot be read gives two lines, and the same holds for the empty own level
    // below. Number 5 is readable but beyond the list, so there the export line appears before the
    // answer that nothing was found.
    SCHECK_TEXT(Run("cert-export trusted x"), std::string("Invalid Parameter.\r\n") + kNothing);
    SCHECK_TEXT(Run("cert-export own x"), std::string("Invalid Parameter.\r\n") + kNothing);
    SCHECK_TEXT(Run("cert-export trusted 5"), std::string("Export certificate Nr. 5 of specified trustlevel.\r\n") + kNothing);
    // Without a level, the 0 stands in the level's place and is refused as an unknown level, not
    // taken as a number.
    SCHECK_TEXT(Run("cert-export 0"), kNeedLevel);

    /* Removal: bad numbers remove nothing; one by number; a whole level */
    const std::string invalid = "Invalid Parameter. Number of certificate from \"cert-getcertlist\" or 'all' required.\r\n";
    // Neither a negative number nor a missing one may be read as "all"; the count after these two
    // calls proves that both trusted certificates are still there.
    SCHECK_TEXT(Run("cert-remove trusted -1"), invalid);
    SCHECK_TEXT(Run("cert-remove trusted"), invalid);
    SCHECK_EQ(ListThumbprints(X509_TRUST_LEVEL_TRUSTED).size(), 2u);
    SCHECK_TEXT(Run("cert-remove trusted 1"),
                "Remove certificate Nr. 1 of specified trustlevel.\r\nSuccessfully removed certificate Nr. 1.\r\n");
    // Comparing with trusted[0] shows that number 1 removed the second entry of the earlier list
    // and not just some certificate.
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_TRUSTED) == std::vector<std::string>{trusted[0]});
    SCHECK_TEXT(Run("cert-remove untrusted all"),
                "Remove all certificates of specified trustlevel.\r\nSuccessfully removed certificate Nr. 0.\r\n");
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_UNTRUSTED).empty());
    SCHECK_TEXT(Run("cert-remove untrusted all"), std::string("Remove all certificates of specified trustlevel.\r\n") + kNothing);

    /* CRLs of the import folder */
    SCHECK_TEXT(Run("cert-importcrl"), "No CRLs found in '$cert$/import/'.");
    SCHECK(MakeCrl(import, "c", "revoked"));
    // The folder already held .der and .pem files when the first call reported no CRLs, so the
    // list gets a .crl name to be found.
    std::filesystem::rename(import + "/revoked.der", import + "/revoked.crl");
    SCHECK_TEXT(Run("cert-importcrl"), "Imported CRL '$cert$/import/revoked.crl'.\r\nImport finished. No more CRLs available.");
    // The file stays in the folder after an import, so a second run meets it again and must report
    // it as known and still finish normally.
    SCHECK_TEXT(Run("cert-importcrl"), "CRL '$cert$/import/revoked.crl' already imported.\r\nImport finished. No more CRLs available.");
    SCHECK(StartsWith(Run("cert-importcrl ?"), "Import certificat revocation lists from the file system.\r\n"));

    sys.Stop();
    SCENARIO_END();
}

/* ---- Own certificates and signing requests made in jobs ---- */

SCENARIO(CertShellCreations)
{
    ShellSystem sys;
    SCHECK(sys.Start());
    RTS_HANDLE reg = sys.Register(CMPID_CmpSecurityManager, "Shell Test");
    RTS_HANDLE reg2 = sys.Register(CMPID_CmpAsyncMgr, "Second");
    const std::string id = Reg(sys, reg), id2 = Reg(sys, reg2);
    const std::string exportDir = ShellSystem::Resolved(X509_DIR_EXPORT);

    /* Refusals: the text, the help, nothing started */
    const size_t linesBefore = LogLines().size();
    // Rows pair a command with its message and the start of its help. 30x has a valid beginning,
    // so the whole argument must be a number. 16385 is one above 16384. 4294969344 is 2^32 + 2048
    // and would turn into the acceptable 2048 if it were cut to 32 bits.
    const struct {
        const char *line;
        const char *message;
        const char *help;
    } refused[] = {
        {"cert-genselfsigned expdays=x", "Invalid parameter given for expdays.\r\n", kSelfSignedHelpStart},
        {"cert-genselfsigned expdays=30x", "Invalid parameter given for expdays.\r\n", kSelfSignedHelpStart},
        {"cert-genselfsigned keylen=16385", "Invalid parameter given for keylen.\r\n", kSelfSignedHelpStart},
        {"cert-genselfsigned keylen=4294969344", "Invalid parameter given for keylen.\r\n", kSelfSignedHelpStart},
        {"cert-genselfsigned keylen=-2048", "Invalid parameter given for keylen.\r\n", kSelfSignedHelpStart},
        {"cert-genselfsigned zero", "Invalid parameter given.\r\n", kSelfSignedHelpStart},
        {"cert-createcsr encoding=DER", "Invalid parameter given.\r\n", kCsrHelpStart},
        {"cert-createcsr keylen=16385", "Invalid parameter given.\r\n", kCsrHelpStart},
        {"cert-createcsr 0 keylen=abc", "Invalid parameter given.\r\n", kCsrHelpStart},
    };
    for (const auto &c : refused) {
        const std::string out = Run(c.line);
        // The help must begin right where the message ends, so the two checks cut the output at
        // the length of the message.
        SCHECK_TEXT(out.substr(0, strlen(c.message)), c.message);
        SCHECK_TEXT(out.substr(strlen(c.message), strlen(c.help)), c.help);
    }
    // Without arguments the answer is the message alone. SCHECK_TEXT compares the whole output, so
    // help text behind it would fail.
    SCHECK_TEXT(Run("cert-genselfsigned"), "Invalid parameter given.\r\n");
    SCHECK_TEXT(Run("cert-createcsr"), "Invalid parameter given.\r\n");
    // Jobs log from their own tasks, so a wrongly started one gets a moment to write before the
    // lines are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SCHECK_EQ(LogLines().size(), linesBefore);
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_OWN).empty());
    SCHECK(static_cast<X509Registration *>(reg)->ulSelfSignedPending == 0 && static_cast<X509Registration *>(reg)->ulCsrPending == 0);

    /* The help with the defaults filled in */
    const std::string help = Run("cert-genselfsigned ?");
    SCHECK(StartsWith(help, kSelfSignedHelpStart));
    SCHECK(help.find("the period is 365 days [Default]") != std::string::npos);
    SCHECK(help.find("Without this argument, 2048 bits are used") != std::string::npos);
    SCHECK(Run("cert-createcsr ?").find("Without this argument, 2048 bits are used [default") != std::string::npos);

    /* A self-signed certificate valid for 30 days for one use case */
    SCHECK_TEXT(Run("cert-genselfsigned " + id + " expdays=30"),
                "Generate selfsigned certificate with given index (" + id +
                    ") with valid time of 30 day(s). Check logger to see when finished.\r\n");
    // The command returns before the certificate exists. This log line marks the end of the job,
    // and the listing below would come too early without the wait.
    SCHECK(Logged("[" + id + "] SelfSigned cert created, subject='commonName=Shell Test'"));
    const std::vector<std::string> own = ListThumbprints(X509_TRUST_LEVEL_OWN);
    SCHECK_EQ(own.size(), 1u);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hCert = X509CertStoreGetRegisteredCert(sys.Store(), reg, &r);
    SCHECK(hCert != RTS_INVALID_HANDLE);
    RTS_UI64 notBefore = 0, notAfter = 0;
    X509CertGetValidity(hCert, &notBefore, &notAfter);
    X509CertClose(hCert);
    // The times are in milliseconds: 30 days are 2,592,000,000. Two seconds either way are
    // allowed.
    SCHECK(notAfter - notBefore >= 30ull * 86400000u - 2000u && notAfter - notBefore <= 30ull * 86400000u + 2000u);
    SCHECK(static_cast<X509Registration *>(reg)->ulSelfSignedPending == 0);
    /* its own certificate now shows in the use-case listing */
    const std::string apps = Run("cert-getapplist");
    // The same row showed FALSE and dashes in the registration scenario. With a certificate it
    // shows TRUE, and the thumbprint ends the line.
    SCHECK(apps.find("\tCmpSecurityManager\t\tShell Test\t\t\t\tTRUE\t\t") != std::string::npos);
    SCHECK(apps.find(own[0] + "\r\n") != std::string::npos);

    /* Busy: a second creation for the same use case while the first runs starts nothing */
    SCHECK(StartsWith(Run("cert-genselfsigned " + id + " keylen=3072"), "Generate selfsigned certificate with given index (" + id + ")."));
    SCHECK(static_cast<X509Registration *>(reg)->ulSelfSignedPending == 1);
    // The output is ignored here because the command itself answers as usual; that the use case
    // was busy is told in the log.
    Run("cert-genselfsigned " + id);
    SCHECK(Logged("No certificate application available!", 1));
    // The line of the first certificate is still in the log, so the wait is for the second
    // occurrence.
    SCHECK(Logged("[" + id + "] SelfSigned cert created, subject='commonName=Shell Test'", 300, 2));
    // The log line alone is not taken as proof that the store already lists the certificate, so
    // this polls for up to ten seconds (200 times 50 ms).
    for (int i = 0; i < 200 && ListThumbprints(X509_TRUST_LEVEL_OWN).size() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Two certificates and not three: the busy request made none, and the new certificate did not
    // displace the older one.
    SCHECK_EQ(ListThumbprints(X509_TRUST_LEVEL_OWN).size(), 2u);

    /* Signing requests: DER by default, PEM with encoding=Base64, named after id and component */
    SCHECK_TEXT(Run("cert-createcsr " + id), "Create ASN.1 CSR for application with index " + id + ". Check logger to see when finished.\r\n");
    SCHECK(Logged("[" + id + "] CSR file created, subject='commonName=Shell Test'"));
    const std::string der = exportDir + "/" + id + "_CmpSecurityManager.csr";
    bool ok = false;
    // The -verify option checks the request's signature with the public key inside it, so the file
    // must be complete and signed by the matching key.
    const std::string verified = Sh(exportDir, "openssl req -verify -inform DER -noout -in '" + der + "' 2>&1", &ok);
    SCHECK(ok);
    // The next request for this use case has the same file name. Deleting the DER file makes sure
    // that the PEM checks read a new one.
    std::filesystem::remove(der);
    SCHECK_TEXT(Run("cert-createcsr encoding=Base64"), "Create Base64 CSR for all applications. Check logger to see when finished.\r\n");
    SCHECK(Logged("[" + id2 + "] CSR file created, subject='commonName=Second'"));
    // This use case already logged one request, hence the second occurrence, while the other use
    // case is waiting for its first.
    SCHECK(Logged("[" + id + "] CSR file created, subject='commonName=Shell Test'", 300, 2));
    for (const std::string &file : {id + "_CmpSecurityManager.csr", id2 + "_CmpAsyncMgr.csr"}) {
        SCHECK(StartsWith(ReadBytes(exportDir + "/" + file), "-----BEGIN CERTIFICATE REQUEST-----"));
        // Without -inform the tool expects PEM, which is what encoding=Base64 has to produce.
        Sh(exportDir, "openssl req -verify -noout -in '" + file + "'", &ok);
        SCHECK(ok);
    }
    SCHECK(static_cast<X509Registration *>(reg)->ulCsrPending == 0 && static_cast<X509Registration *>(reg2)->ulCsrPending == 0);

    /* An id without a use case */
    Run("cert-createcsr 999");
    // The busy creation logged the same message earlier, so the unknown id has to add a second
    // one.
    SCHECK(Logged("No certificate application available!", 5, 2));

    /* Removing the own level takes the key files along (the requests' keys stay) */
    const std::string keyDir = ShellSystem::Resolved("$.pki$/own/key/");
    // Counts the regular files afresh on each call, so the same lambda serves before and after the
    // removal.
    auto keyFiles = [&] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(keyDir))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    const size_t keysBefore = keyFiles();
    SCHECK_TEXT(Run("cert-remove own -1"),
                "Invalid Parameter. Number of certificate from \"cert-getcertlist\" or 'all' required.\r\n");
    SCHECK_EQ(ListThumbprints(X509_TRUST_LEVEL_OWN).size(), 2u);
    SCHECK_TEXT(Run("cert-remove own all"), "Remove all certificates of specified trustlevel.\r\nSuccessfully removed certificate Nr. "
                                            "0.\r\nSuccessfully removed certificate Nr. 1.\r\n");
    SCHECK(ListThumbprints(X509_TRUST_LEVEL_OWN).empty());
    // Each of the two certificates takes one key file with it. Comparing with the count from
    // before means the number of request keys need not be known.
    SCHECK_EQ(keyFiles(), keysBefore - 2);

    sys.Stop();
    SCENARIO_END();
}

/* ---- Diffie-Hellman parameters ---- */

std::vector<RTS_UI32> s_dhBits;
// Stands in for the starter of the generation job: it notes the length and answers ERR_PENDING,
// like a job that is under way. A user pointer or a callback from the command gives ERR_FAILED,
// since the shell command is expected to pass neither.
RTS_RESULT RecordDhJob(RTS_UI32 ulBits, void *pUser, PFTLSDHJOBDONE pfDone)
{
    s_dhBits.push_back(ulBits);
    return (pUser == nullptr && pfDone == nullptr) ? ERR_PENDING : ERR_FAILED;
}

// Runs in two parts. With the recording starter it checks which lengths the command passes on,
// without the long computation. Then the regular starter runs one job that is bound to fail
// quickly, to check how a failure is reported.
SCENARIO(CertShellDhParams)
{
    ShellSystem sys;
    SCHECK(sys.Start());
    const std::string started = "Generation of the parameter started. This may take SEVERAL hours. \r\nPlease do not turn off the "
                                "PLC. \r\nCheck the logger if the generation has finished.\r\n";
    // The replacement must be in place before the first command, which would otherwise begin a
    // real generation.
    TlsDhSetJobStarter(RecordDhJob);
    SCHECK_TEXT(Run("cert-gendhparams"), started);
    SCHECK_TEXT(Run("cert-gendhparams 4096"), started);
    SCHECK(StartsWith(Run("cert-gendhparams ?"), "This command generates a safe prime number"));
    // The command without a length asks for 2048 bits. Two entries after three commands show that
    // the help request started no job.
    SCHECK(s_dhBits == (std::vector<RTS_UI32>{2048, 4096}));
    // A null pointer brings back the regular starter, so the next command runs a real job.
    TlsDhSetJobStarter(nullptr);
    /* Above the library's limit the job itself fails and says so in the log. */
    SCHECK_TEXT(Run("cert-gendhparams 10001"), started);
    // Waits until the job has ended; the log line and the absence of the file can be judged only
    // then.
    TlsDhJoinJobs();
    SCHECK(Logged("Diffie-Hellman parameter generation failed.", 5));
    // A failed generation must not leave a parameter file that a later start could pick up.
    SCHECK(!std::filesystem::exists(ShellSystem::Resolved(TLS_DHPARAMS_FILE)));
    sys.Stop();
    SCENARIO_END();
}

// Runs the named scenario in a process of its own and expects exit status 0. The scenario's output
// is attached to a failure, as the differing texts are printed there.
void Expect(const char *pszScenario, int timeoutSeconds = 120)
{
    ScenarioOutcome o = RunScenario(pszScenario, {}, timeoutSeconds);
    EXPECT_EQ(o.status, 0) << o.output;
}

// The name given to Expect must match a SCENARIO above exactly, since it is looked up as text and
// the compiler cannot check it.
TEST(CertShell, CommandsComeAndGoWithTheHooksAndListUseCases)
{
    Expect("CertShellRegistration");
}

TEST(CertShell, ImportExportListRemoveAndCrlsThroughTheFolders)
{
    Expect("CertShellImportExport");
}

TEST(CertShell, SelfSignedAndRequestsInJobsWithBusyUseCasesAndRefusals)
{
    // The limit is raised from 120 to 540 seconds because the scenario generates several keys and
    // a single wait for a log line may already last 300 seconds.
    Expect("CertShellCreations", 540);
}

// The default limit is enough here, because no real generation runs to its end.
TEST(CertShell, DiffieHellmanLengthsAndTheLibrarysLimit)
{
    Expect("CertShellDhParams");
}

} // namespace
