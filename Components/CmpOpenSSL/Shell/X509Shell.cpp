// The certificate commands of the controller shell: the command table, registration at CH_INIT3
// and removal at CH_EXIT3, the helpers every command uses, and the commands that list, import,
// export and remove certificates, import CRLs and start a Diffie-Hellman parameter generation.
// The creation commands live in X509ShellCreate.cpp.
#include "X509ShellInternal.h"
#include "DhParameters.h"
#include "CM.h"
#include "CMUtils.h"
#include "ComponentIds.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysTimeRtc.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

namespace {

// Longest path, directory included, that cert-import tries to open. A longer one is answered with
// ERR_PARAMETER before the file system is touched.
constexpr RTS_UI32 kImportPathMax = 254;  /* "$cert$/import/" and the file name */
// A CRL path longer than this is passed over without a message and does not count as found.
constexpr RTS_UI32 kCrlPathMax = 511;
constexpr RTS_UI32 kDhDefaultBits = 2048;
constexpr RTS_UI32 kOidNameSize = 80;

// The row with the empty name ends both loops in X509ShellHook, so it must stay last. The position
// of a row is also the index handed out at unregistration. Handlers repeat the name of their row
// as a literal; keep the two equal, since X509ShellCommandOf compares names exactly.
const PLCSHELL_COMMAND_ROW s_commands[] = {
    {"cert-getapplist", "cert-getapplist\r\n\tDisplay all registered applied certificates (Component ID and application)",
     X509ShellGetAppList, 0},
    {"cert-genselfsigned",
     "cert-genselfsigned [<appnum>] [expdays=<days>] [keylen=<length in bits>]\r\n\tGenerate self signed certificates",
     X509ShellCmdGenSelfSigned, 0},
    {"cert-gendhparams",
     "cert-gendhparams [len in bits]\r\n\tGenerate parameters needed for Diffie-Hellman key exchange. Attention may run several "
     "minutes!",
     X509ShellGenDhParams, 0},
    {"cert-getcertlist", "cert-getcertlist [<trustlevel>]\r\n\tGet a list of all certificates", X509ShellGetCertList, 0},
    {"cert-createcsr", "cert-createcsr [<appnum>] [encoding=Base64 | ASN.1] [keylen=<length in bits>]\r\n\tCreate CSR files",
     X509ShellCmdCreateCsr, 0},
    {"cert-import", "cert-import <trustlevel> <filename>\r\n\tImport a certificate", X509ShellImport, 0},
    {"cert-export", "cert-export <trustlevel> [<number retrieved by \"cert-getcertlist\">]\r\n\tExport a certificate",
     X509ShellExport, 0},
    {"cert-remove", "cert-remove <trustlevel> <number retrieved by \"cert-getcertlist\" or \"all\">\r\n\tRemove a certificate",
     X509ShellRemove, 0},
    {"cert-importcrl", "cert-importcrl\r\n\tImport all certificate revocation lists (CRLs).", X509ShellImportCrl, 0},
    {"", "", nullptr, 0},
};

const char kAppListHelp[] = "- Get a list of all registered CertificateApplications (e.g.Server) with its ComponentID and "
                            "CertificateInfo. Every entry has an index.";
const char kCertListHelp[] = "Get a list of all certificates in a dedicated store.\r\n\r\n[Optional argument 1]:\r\n\t'untrusted', "
                             "'trusted', 'own' or 'quarantine', Without this argument, all certificates are listed [Default].";
const char kImportHelp[] = "Import certificate(s) from import folder\r\n\r\n[Required argument 1]:\r\n\tTrustlevel of the "
                           "certificate to be imported ('untrusted', 'trusted', 'own' or 'quarantine').\r\n[Required argument "
                           "2]:\r\n\tFilename of the certificate.\r\n";
const char kExportHelp[] = "Export a certificate to a base64 encoded *.cer file\r\n\r\n[Required argument 1]:\r\n\tTrustlevel of "
                           "the certificate to be exported ('untrusted', 'trusted', 'own' or 'quarantine').\r\n[Optional argument "
                           "2]:\r\n\tNumber of the certificate (see cert-getcertlist). Without this argument, all certificates of "
                           "the specified trustlevel are exported [Default].\r\n";
const char kRemoveHelp[] = "Remove certificate(s) from store\r\n\r\n[Required argument 1]:\r\n\tTrustlevel of the certificate(s) "
                           "to be removed ('untrusted', 'trusted', 'own' or 'quarantine').\r\n[Required argument 2]:\r\n\tNumber "
                           "of the certificate (see cert-getcertlist) or 'all' to delete all certificates for the specified "
                           "trustlevel.\r\n";
const char kImportCrlHelp[] = "Import certificat revocation lists from the file system.\r\n\r\nThis command imports all *.crl files "
                              "from the $cert$/import/ directory of the PLC into the PLCs certificate store.\r\n";
const char kDhHelp[] = "This command generates a safe prime number used by the Diffie-Hellman key exchange. (Default len: "
                       "2048)\r\nNew session keys are derived from this prime number.\r\nWithout this prime number it is not "
                       "possible to establish save TLS connections.\r\nATTENTION: This command takes a long time.\r\nIt may run "
                       "for SEVERAL hours depending on the size of the prime and the performance of the PLC.";
const char kNeedTrustLevel[] = "Trustlevel required. Please specify one of the following trustlevels: 'untrusted', 'trusted', "
                               "'own' or 'quarantine'.\r\n";
const char kNothingFound[] = "No certificate found with given parameters.\r\n";
const char kLine[] = "------------------------------------------------------\r\n";

// Indexed directly by trust level, so the words must stand in the order of the level constants.
// Index 0 is the "no level" value and is not searched for.
const char *const kLevelWords[] = {"", "untrusted", "trusted", "own", "quarantine"};
// The position of a name is its bit number in the key usage word: bit 0 is "Digital Signature",
// bit 5 "Certificate Sign". The loop in CertDetails relies on there being nine.
const char *const kKeyUsageNames[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                      "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                      "CRL Sign",          "Encipher Only",   "Decipher Only"};

// The cast is unchecked, so T must be the exact function type behind the name. Callers must be
// ready for null, as the import is optional.
template <typename T> T Import(const char *pszName)
{
    return reinterpret_cast<T>(CmpOpenSSLGetOptionalImport(pszName));
}

/* A store handle of one command run, closed at the end of the scope. */
class RunStore {
public:
    // Opened in the body because both members have their defaults by then. In an initializer list
    // h_ would come first, and the default of r_ would afterwards overwrite the error the open
    // call reported.
    RunStore() { h_ = X509CertStoreOpen(CMPID_CmpOpenSSL, &r_); }
    ~RunStore()
    {
        if (Valid())
            X509CertStoreClose(h_);
    }
    // A copy would close the same handle a second time.
    RunStore(const RunStore &) = delete;
    RunStore &operator=(const RunStore &) = delete;
    // A failed open may show as either value, so both count as "not open" and neither is passed to
    // the close call.
    bool Valid() const { return h_ != RTS_INVALID_HANDLE && h_ != nullptr; }
    RTS_HANDLE Get() const { return h_; }
    // Meant for a store that did not open. An ERR_OK left behind by a failed open becomes
    // ERR_FAILED, so a failure is not reported or passed on as success.
    RTS_RESULT Result() const { return r_ != ERR_OK ? r_ : ERR_FAILED; }

private:
    RTS_HANDLE h_ = RTS_INVALID_HANDLE;
    RTS_RESULT r_ = ERR_OK;
};

/* Walks the certificates of one level in the store's order; every handle is closed. */
class LevelWalk {
public:
    // Only borrows the store handle: the store must be declared before the walk so that it is
    // closed after it.
    LevelWalk(RTS_HANDLE hStore, X509TrustLevel level) : hStore_(hStore)
    {
        RTS_RESULT r = ERR_OK;
        h_ = X509CertStoreGetFirstCert(hStore_, RTS_INVALID_HANDLE, level, &r);
    }
    ~LevelWalk()
    {
        // After a full walk h_ is already invalid and nothing is closed. This matters when the
        // loop is left early, for instance by an exception.
        if (h_ != RTS_INVALID_HANDLE)
            X509CertClose(h_);
    }
    LevelWalk(const LevelWalk &) = delete;
    LevelWalk &operator=(const LevelWalk &) = delete;
    // RTS_INVALID_HANDLE marks the end of the level. The handle belongs to the walk, so callers
    // must neither close it nor keep it past Next().
    RTS_HANDLE Current() const { return h_; }
    /* Takes the next certificate (before the current one may be removed), then closes the current. */
    void Next()
    {
        RTS_RESULT r = ERR_OK;
        // The current handle is the position the store continues from, so it must still be open
        // here. Next() may therefore be called only while Current() is valid.
        RTS_HANDLE hNext = X509CertStoreGetNextCert(hStore_, RTS_INVALID_HANDLE, h_, &r);
        X509CertClose(h_);
        h_ = hNext;
    }

private:
    RTS_HANDLE hStore_;
    RTS_HANDLE h_ = RTS_INVALID_HANDLE;
};

/* A description filled from a certificate, released at the end of the scope. */
struct Content {
    X509CertInfo info;
    // Check this before reading info; the fields are meaningful only when it is ERR_OK.
    RTS_RESULT result;
    explicit Content(RTS_HANDLE hCert)
    {
        // Initialized before the content call, so the destructor can release info even when that
        // call fails.
        X509CertInfoInit(&info, X509_CERT_INFO_SIZE);
        result = X509CertGetContent(hCert, &info);
    }
    ~Content() { X509CertInfoExit(&info); }
    Content(const Content &) = delete;
    Content &operator=(const Content &) = delete;
};

std::string OidText(const RtsOID &oid, bool bDotted)
{
    char text[kOidNameSize] = {};
    RtsByteString bs = {0, sizeof(text), reinterpret_cast<RTS_UI8 *>(text), 0};
    if ((bDotted ? RtsOIDGetID(&oid, &bs) : RtsOIDGetName(&oid, &bs)) != ERR_OK)
        return "";
    return text;
}

RTC_DATE DateOf(RTS_UI64 ms)
{
    RTC_DATE d = {};
    SysTimeRtcConvertHighResToDate(&ms, &d);
    return d;
}

/* Tabs after a column text of n characters. */
const char *Padding(size_t n, int adjustment)
{
    // Longer texts get fewer tabs, from four down to one, to keep the columns aligned. With
    // adjustment 0, 20 characters give 20 / 7 = 2 and so two tabs; with adjustment 1 the same text
    // gives k = 1 and three tabs. A negative adjustment reduces the tabs for a narrow column.
    const long k = static_cast<long>(n / 7) - adjustment;
    return k <= 0 ? "\t\t\t\t" : k == 1 ? "\t\t\t" : k == 2 ? "\t\t" : "\t";
}

/* The number after the first blank of a command: -1 when there is no blank, 0 for a text that
   starts with the digit 0, its decimal value when that is above 0, else -2 (invalid). */
long NumberAfterBlank(const char *pszArgs)
{
    // Examples: "trusted" gives -1, "trusted 0" gives 0, "trusted 3" gives 3, and "trusted abc" or
    // "trusted -4" gives -2.
    const char *blank = strchr(pszArgs, ' ');
    if (blank == nullptr)
        return -1;
    const char *p = blank + 1;
    // Tested before the conversion because strtol also answers 0 for text without digits, and
    // certificate number 0 must stay distinct from invalid input.
    if (*p == '0')
        return 0;
    const long v = strtol(p, nullptr, 10);
    return v > 0 ? v : -2;
}

// Returns true exactly when *pResult ends as ERR_OK; *pResult is set on both paths, so a caller
// may look at either one.
bool WriteFile(const char *pszPath, const RTS_UI8 *pData, RTS_UI32 ulLen, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(pszPath, AM_WRITE, &r);
    if (hFile == RTS_INVALID_HANDLE || hFile == nullptr) {
        *pResult = r != ERR_OK ? r : ERR_FAILED;
        return false;
    }
    const RTS_SIZE written = SysFileWrite(hFile, pData, ulLen, &r);
    // Closed before the results are judged, so the handle is released after a failed write too.
    const RTS_RESULT rClose = SysFileClose(hFile);
    // A short write without an error code still counts as a failure; otherwise a truncated file
    // would be reported as exported.
    if (r == ERR_OK && written != ulLen)
        r = ERR_FAILED;
    // The close result counts only when the write went well, so an earlier error is not hidden by
    // a successful close.
    if (r == ERR_OK)
        r = rClose;
    *pResult = r;
    return r == ERR_OK;
}

/* The trust level the arguments name; 0, and the user told which are known, when they name none. */
X509TrustLevel NeededLevel(const X509ShellOutput &out, const char *pszArgs)
{
    // The 0 returned for "no level" is the caller's signal to stop; the message has then been
    // printed already.
    const X509TrustLevel level = X509ShellTrustLevel(pszArgs);
    if (level == 0)
        out.Text(kNeedTrustLevel);
    return level;
}

/* Whether the store is open; the user is told when it is not. */
bool Opened(const X509ShellOutput &out, const RunStore &store)
{
    if (!store.Valid())
        out.Printf("Failed to open certificate store: Result=%ld.\r\n", static_cast<long>(store.Result()));
    return store.Valid();
}

/* Runs a command body; a failed allocation inside ends the command quietly. */
template <typename F> RTS_RESULT Guarded(F f)
{
    // Only a failed allocation is caught. Scope objects in the body, such as RunStore and
    // LevelWalk, release their handles while the stack unwinds, and text already sent to the shell
    // stays there.
    try {
        f();
    } catch (const std::bad_alloc &) {
    }
    return ERR_OK;
}

/* The handler of a command that answers '?' in its arguments with its help text and otherwise runs
   body(out, args) guarded. */
template <typename F> RTS_RESULT HelpOrRun(PLCSHELL_CALL *pCall, const char *pszName, const char *pszHelp, F body)
{
    // The lambda captures the parameters by reference, so it may run only during this call and
    // must not be stored.
    return X509ShellRun(pCall, pszName, [&](const X509ShellOutput &out, const char *args) -> RTS_RESULT {
        // A '?' anywhere in the arguments selects the help, even inside a file name, and the body
        // is then not run.
        if (strchr(args, '?') != nullptr) {
            out.Text(pszHelp);
            return ERR_OK;
        }
        return Guarded([&] { body(out, args); });
    });
}

/* ---- cert-getapplist ---- */

void AppList(const X509ShellOutput &out)
{
    RunStore store;
    if (!store.Valid()) {
        out.Printf("Failed to open certificate store: result=%ld", static_cast<long>(store.Result()));
        return;
    }
    bool any = false;
    // Held for the whole walk, because reg points at a registration and the next one is found from
    // it; the list must not change in between.
    X509CertStoreLockRegistrations();
    // Releases the lock on each way out, exceptions included. Being declared after the store, it
    // unlocks before the store is closed.
    struct Unlock {
        ~Unlock() { X509CertStoreUnlockRegistrations(); }
    } unlock;
    RTS_RESULT r = ERR_OK;
    for (X509Registration *reg = X509CertStoreGetFirstRegistration(&r); reg != nullptr;
         reg = X509CertStoreGetNextRegistration(reg, &r)) {
        // The heading waits for the first registration, so an empty list prints just the closing
        // message.
        if (!any) {
            out.Text("Nr.\tComponentName\t\t\tCommonName\t\t\t\tCertAvailable\tDateNotBefore\t\t\tDateNotAfter\t\t\tThumbprint\r\n");
            out.Text((std::string(177, '-') + "\r\n").c_str());
            any = true;
        }
        char component[64] = {};
        // A component without a known name is shown by its id in hexadecimal instead, so the
        // column is not left blank.
        if (CMGetCmpName(reg->cmpId, component, sizeof(component)) != ERR_OK || component[0] == 0)
            snprintf(component, sizeof(component), "0x%x", static_cast<unsigned>(reg->cmpId));
        // Stays "UNKNOWN" only when the subject has no common name entry; an entry with a null
        // value gives an empty text.
        std::string commonName = "UNKNOWN";
        for (RTS_UI32 i = 0; i < reg->desc.subject.ui32Count; i++) {
            const X509CertNameEntry &e = reg->desc.subject.pEntries[i];
            if (strcasecmp(OidText(e.oid, true).c_str(), "2.5.4.3") == 0) {
                commonName = e.pszValue != nullptr ? e.pszValue : "";
                break;
            }
        }
        // The dashes remain in the row when no certificate is available for the registration.
        std::string notBefore = "--", notAfter = "--", thumbprint = "--";
        RTS_RESULT rc = ERR_OK;
        RTS_HANDLE hCert = X509CertStoreGetRegisteredCert(store.Get(), reg, &rc);
        const bool available = hCert != RTS_INVALID_HANDLE;
        if (available) {
            RTS_UI64 nb = 0, na = 0;
            X509CertGetValidity(hCert, &nb, &na);
            char text[64];
            // Pairs each time with the text it fills, so both dates go through the same
            // formatting.
            for (auto [ms, pOut] : {std::pair{nb, &notBefore}, std::pair{na, &notAfter}}) {
                const RTC_DATE d = DateOf(ms);
                // Fields are not padded with zeros: 5 March 2024, 07:08:09 becomes
                // 2024-3-5T7:8:9.0.
                snprintf(text, sizeof(text), "%u-%u-%uT%u:%u:%u.%u", d.wYear, d.wMonth, d.wDay, d.wHour, d.wMinute, d.wSecond,
                         d.wMilliseconds);
                *pOut = text;
            }
            // Room for 128 characters and the terminator. If the call fails, the column keeps its
            // dashes.
            char tp[129] = {};
            if (X509CertGetThumbprintString(hCert, sizeof(tp), tp) == ERR_OK)
                thumbprint = tp;
            X509CertClose(hCert);
        }
        const char *flag = available ? "TRUE" : "FALSE";
        // The number shown is the id stored in the registration, not a count of the rows printed.
        std::string line = std::to_string(reg->ulId) + "\t";
        // Avoids repeated growth while the row is put together; the string still grows if 160 is
        // not enough for the remaining columns.
        line.reserve(strlen(component) + commonName.size() + 160);
        line += component;
        line += Padding(strlen(component), 0);
        line += commonName;
        line += Padding(commonName.size(), 1);
        line += flag;
        // "TRUE" and "FALSE" are both shorter than 7 characters, so k is 0 + 2 = 2 and both get
        // two tabs. Adjustment 0 would give four.
        line += Padding(strlen(flag), -2);
        line += notBefore;
        line += Padding(notBefore.size(), 0);
        line += notAfter;
        line += Padding(notAfter.size(), 0);
        line += thumbprint;
        line += "\r\n";
        // Sent with Text rather than Printf, so a percent sign in a common name is printed as it
        // is and not read as a conversion.
        out.Text(line.c_str());
    }
    if (!any)
        out.Text("No registered certificate applications available");
}

/* ---- cert-getcertlist ---- */

void CertDetails(const X509ShellOutput &out, RTS_HANDLE hCert)
{
    char tp[129] = {};
    X509CertGetThumbprintString(hCert, sizeof(tp), tp);
    out.Printf("Thumbprint: %s\r\n", tp);
    Content c(hCert);
    // Without the content only the thumbprint line is shown; the walk in CertList then goes on
    // with the next certificate.
    if (c.result != ERR_OK)
        return;
    for (RTS_UI32 i = 0; i < c.info.subject.ui32Count; i++) {
        const X509CertNameEntry &e = c.info.subject.pEntries[i];
        // Printed with the first entry, so a certificate without subject entries gets no heading.
        if (i == 0)
            out.Text("Subjects: \r\n");
        out.Printf(" - %s: %s\r\n", OidText(e.oid, false).c_str(), e.pszValue != nullptr ? e.pszValue : "");
    }
    if (c.info.ui32KeyUsage != 0) {
        std::string usages = "Key usage(s): ";
        bool first = true;
        // A key usage word of 0x21 has bits 0 and 5 set and prints "Digital Signature, Certificate
        // Sign". Bits from 9 upwards have no name here and are ignored.
        for (RTS_UI32 bit = 0; bit < 9; bit++) {
            if ((c.info.ui32KeyUsage & (1u << bit)) == 0)
                continue;
            if (!first)
                usages += ", ";
            usages += kKeyUsageNames[bit];
            first = false;
        }
        out.Text((usages + "\r\n").c_str());
    }
    for (RTS_UI32 i = 0; i < c.info.ui32ExtKeyUsageCount; i++) {
        out.Text(i == 0 ? "Extended key usage(s): " : ", ");
        out.Printf("%s\r\n", OidText(c.info.pExtKeyUsages[i], false).c_str());
    }
    // Printed as day.month.year without leading zeros, unlike the year-first form of the
    // application list.
    const RTC_DATE from = DateOf(c.info.notBefore), until = DateOf(c.info.notAfter);
    out.Printf("Valid from: %d.%d.%d %d:%d:%d\r\n", from.wDay, from.wMonth, from.wYear, from.wHour, from.wMinute, from.wSecond);
    out.Printf("Valid until: %d.%d.%d %d:%d:%d\r\n", until.wDay, until.wMonth, until.wYear, until.wHour, until.wMinute,
               until.wSecond);
}

void CertList(const X509ShellOutput &out, const char *pszArgs)
{
    // 0 means that no known level was named, and then all levels are listed. Unlike import, export
    // and remove, this command treats the level as optional.
    const X509TrustLevel only = X509ShellTrustLevel(pszArgs);
    RunStore store;
    if (!store.Valid()) {
        out.Printf("Failed to open certificate store: result=%ld", static_cast<long>(store.Result()));
        return;
    }
    bool any = false;
    // Relies on the level constants being consecutive integers from untrusted to quarantine.
    for (X509TrustLevel level = X509_TRUST_LEVEL_UNTRUSTED; level <= X509_TRUST_LEVEL_QUARANTINE; level++) {
        if (only != 0 && level != only)
            continue;
        int number = 0;
        // The number starts again at 0 in each level and is what cert-export and cert-remove
        // expect. They count the same way over the same order, so a change here must be made there
        // too. Removing a certificate shifts the numbers of those behind it.
        for (LevelWalk walk(store.Get(), level); walk.Current() != RTS_INVALID_HANDLE; walk.Next(), number++) {
            if (number == 0) {
                out.Text("\r\n------------------------------------------------------\r\n");
                out.Printf("List of %s certificates\r\n", kLevelWords[level]);
            }
            out.Text(kLine);
            out.Printf("Number: %d\r\n", number);
            CertDetails(out, walk.Current());
            any = true;
        }
    }
    if (!any)
        out.Text(kNothingFound);
}

/* ---- cert-import ---- */

/* A file name taken from the shell names a file of the import folder only: no separators, no way up. */
bool PlainFileName(const char *pszName)
{
    // Any ".." is refused, not just a whole path element, so a name like "a..b.cer" is rejected as
    // well.
    return strchr(pszName, '/') == nullptr && strchr(pszName, '\\') == nullptr && strstr(pszName, "..") == nullptr;
}

// Reads the whole file into memory, parses it and adds the result to the store. From the file size
// on, r carries the first failure: later steps run only while it is ERR_OK, and the cleanup at the
// end is reached in either case.
void ImportCert(const X509ShellOutput &out, const char *pszArgs)
{
    const X509TrustLevel level = NeededLevel(out, pszArgs);
    if (level == 0)
        return;
    // Everything after the first blank is the file name, so it may contain blanks itself: "trusted
    // my cert.cer" names "my cert.cer".
    const char *blank = strchr(pszArgs, ' ');
    if (blank == nullptr || blank[1] == 0) {
        out.Text("Filename required. Please add the filename of the certificate to be imported\r\n");
        return;
    }
    const char *name = blank + 1;
    const std::string path = std::string(X509_DIR_IMPORT) + name;
    // Checked before the open call, so a refused name does not reach the file system.
    if (!PlainFileName(name) || path.size() > kImportPathMax) {
        out.Printf("Failed to open file %s: Result=%ld.\r\n", path.c_str(), static_cast<long>(ERR_PARAMETER));
        return;
    }
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(path.c_str(), AM_READ, &r);
    if (hFile == RTS_INVALID_HANDLE || hFile == nullptr) {
        out.Printf("Failed to open file %s: Result=%ld.\r\n", path.c_str(), static_cast<long>(r != ERR_OK ? r : ERR_FAILED));
        return;
    }
    const RTS_UI64 size = SysFileGetSizeByHandle(hFile, &r);
    RTS_UI8 *buffer = nullptr;
    // The byte string given to the parsers has a 32-bit length; a larger file would be cut by the
    // casts below.
    if (r == ERR_OK && size > 0xFFFFFFFFu)
        r = ERR_NOMEMORY;
    // For an empty file nothing is allocated, and the parsers are given a null buffer with length
    // 0.
    if (r == ERR_OK && size > 0) {
        buffer = static_cast<RTS_UI8 *>(SysMemAllocData(CMPOPENSSL_MEM_TAG, static_cast<RTS_SIZE>(size), &r));
        if (buffer == nullptr)
            r = ERR_NOMEMORY;
        else if (SysFileRead(hFile, buffer, static_cast<RTS_SIZE>(size), &r) != size && r == ERR_OK)
            r = ERR_FAILED;
    }
    // The content is in memory by now, so the file need not stay open during parsing and the store
    // access.
    SysFileClose(hFile);
    RTS_HANDLE hCert = RTS_INVALID_HANDLE;
    if (r == ERR_OK) {
        RtsByteString bs = {static_cast<RTS_UI32>(size), static_cast<RTS_UI32>(size), buffer, 0};
        // The format is not taken from the file name: the same bytes are tried as PEM first and,
        // if that gives no certificate, as DER.
        hCert = X509ParseCertificate(&bs, X509_FORMAT_PEM, &r);
        if (hCert == RTS_INVALID_HANDLE)
            hCert = X509ParseCertificate(&bs, X509_FORMAT_DER, &r);
        // Makes sure that a missing certificate is also an error code; otherwise the invalid
        // handle would be passed on to the store.
        if (hCert == RTS_INVALID_HANDLE && r == ERR_OK)
            r = ERR_FAILED;
    }
    if (r == ERR_OK) {
        RunStore store;
        if (!store.Valid()) {
            // Result() is never ERR_OK, so the success message below cannot follow a store that
            // did not open. The user sees this message and the general one after it.
            r = store.Result();
            out.Printf("Failed to open certificate store: Result=%ld.\r\n", static_cast<long>(r));
        } else {
            r = X509CertStoreAddCert(store.Get(), RTS_INVALID_HANDLE, hCert, level);
        }
    }
    if (r == ERR_OK)
        out.Text("Import Succeeded.\r\n");
    else
        out.Printf("Failed to add certificate to store: Result=%ld.\r\n", static_cast<long>(r));
    // The early returns above all happen before the buffer or the certificate exists, so releasing
    // them here covers the remaining error branches.
    if (buffer != nullptr)
        SysMemFreeData(CMPOPENSSL_MEM_TAG, buffer);
    if (hCert != RTS_INVALID_HANDLE)
        X509CertClose(hCert);
}

/* ---- cert-export ---- */

RTS_RESULT ExportOne(RTS_HANDLE hCert, std::string *pPath)
{
    // The thumbprint becomes the file name, so exporting the same certificate again leads to the
    // same path.
    char tp[129] = {};
    RTS_RESULT r = X509CertGetThumbprintString(hCert, sizeof(tp), tp);
    if (r != ERR_OK)
        return r;
    *pPath = std::string(X509_DIR_EXPORT) + tp + ".cer";
    RtsByteString size = {0, 0, nullptr, 0};
    // Called with no buffer to learn the length, which sizes the allocation below; the second call
    // then fills it.
    r = X509CertGetBinary(hCert, X509_FORMAT_PEM, &size);
    if (r != ERR_OK)
        return r;
    RtsByteString pem = {};
    r = CryptoRtsByteStringInit3(&pem, size.ui32Len, nullptr, 1);
    if (r != ERR_OK)
        return r;
    r = X509CertGetBinary(hCert, X509_FORMAT_PEM, &pem);
    if (r == ERR_OK)
        WriteFile(pPath->c_str(), pem.pByData, pem.ui32Len, &r);
    // Reached whether or not reading or writing succeeded, because both put their result in r
    // instead of returning.
    CryptoRtsByteStringExit(&pem);
    return r;
}

void ExportCerts(const X509ShellOutput &out, const char *pszArgs)
{
    const X509TrustLevel level = NeededLevel(out, pszArgs);
    if (level == 0)
        return;
    RunStore store;
    if (!Opened(out, store))
        return;
    // -1 exports the whole level and a value from 0 upwards a single certificate. After -2 the
    // walk still runs, but no number matches it, so nothing is exported and the "not found" text
    // follows.
    const long wanted = NumberAfterBlank(pszArgs);
    if (wanted == -1)
        out.Text("Export all certificates of specified trustlevel.\r\n");
    else if (wanted < 0)
        out.Text("Invalid Parameter.\r\n");
    else
        out.Printf("Export certificate Nr. %ld of specified trustlevel.\r\n", wanted);
    bool any = false;
    long number = 0;
    for (LevelWalk walk(store.Get(), level); walk.Current() != RTS_INVALID_HANDLE; walk.Next(), number++) {
        // With "trusted 2" the certificates 0 and 1 are passed over and the third one is exported.
        if (wanted != -1 && number != wanted)
            continue;
        std::string path;
        const RTS_RESULT r = ExportOne(walk.Current(), &path);
        if (r == ERR_OK)
            out.Printf("Certificate Nr. %ld exported to %s.\r\n", number, path.c_str());
        else
            out.Printf("Error while exporting certificate Nr. %ld: Result=%ld.\r\n", number, static_cast<long>(r));
        // Set after a failed export too: the "not found" text is for the case that no certificate
        // matched, not for errors.
        any = true;
    }
    if (!any)
        out.Text(kNothingFound);
}

/* ---- cert-remove ---- */

void RemoveCerts(const X509ShellOutput &out, const char *pszArgs)
{
    const X509TrustLevel level = NeededLevel(out, pszArgs);
    if (level == 0)
        return;
    RunStore store;
    if (!Opened(out, store))
        return;
    long wanted = -1;
    // Tested before any number is read. From here on wanted is -1 only if the user wrote "all".
    if (strstr(pszArgs, "all") != nullptr) {
        out.Text("Remove all certificates of specified trustlevel.\r\n");
    } else {
        wanted = NumberAfterBlank(pszArgs);
        // Catches both a missing number (-1) and an invalid one (-2). Without it, a forgotten
        // number would reach the loop as -1 and empty the whole level.
        if (wanted < 0) {
            out.Text("Invalid Parameter. Number of certificate from \"cert-getcertlist\" or 'all' required.\r\n");
            return;
        }
        out.Printf("Remove certificate Nr. %ld of specified trustlevel.\r\n", wanted);
    }
    bool any = false;
    long number = 0;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = X509CertStoreGetFirstCert(store.Get(), RTS_INVALID_HANDLE, level, &r);
    while (h != RTS_INVALID_HANDLE) {
        // Fetched before the removal, since a removed certificate can no longer serve as the
        // position to continue from.
        RTS_HANDLE hNext = X509CertStoreGetNextCert(store.Get(), RTS_INVALID_HANDLE, h, &r);
        if (wanted == -1 || number == wanted) {
            const RTS_RESULT rr = X509CertStoreRemoveCert(store.Get(), RTS_INVALID_HANDLE, h, 1);
            if (rr == ERR_OK)
                out.Printf("Successfully removed certificate Nr. %ld.\r\n", number);
            else
                out.Printf("Error removing certificate Nr. %ld: Result=%ld.\r\n", number, static_cast<long>(rr));
            any = true;
        }
        // Removal from the store does not release this handle's duty to be closed; it is closed
        // for skipped and removed certificates alike.
        X509CertClose(h);
        h = hNext;
        // Counts removed certificates as well, so the numbers in the messages match the list as it
        // was before the command.
        number++;
    }
    if (!any)
        out.Text(kNothingFound);
}

/* ---- cert-importcrl ---- */

void ImportCrls(const X509ShellOutput &out)
{
    RunStore store;
    if (!Opened(out, store))
        return;
    char entry[256] = {};
    DIR_ENTRY_INFO info = {};
    RTS_RESULT r = ERR_OK;
    // Opening already delivers the first entry in entry and info, which is why the loop handles an
    // entry before it reads the next.
    RTS_HANDLE hDir = SysDirOpen(X509_DIR_IMPORT, entry, sizeof(entry), &info, &r);
    if (hDir == RTS_INVALID_HANDLE || hDir == nullptr) {
        out.Printf("Failed to open import directory '%s' certificate store: Result=%ld.\r\n", X509_DIR_IMPORT,
                   static_cast<long>(r != ERR_OK ? r : ERR_FAILED));
        return;
    }
    bool any = false;
    // Ends at the first result other than ERR_OK, be it the end of the directory or a read error.
    while (r == ERR_OK) {
        if (info.eType == DIR_ENTRY_FILE && strstr(entry, ".crl") != nullptr) {
            const std::string path = std::string(X509_DIR_IMPORT) + entry;
            if (path.size() <= kCrlPathMax) {
                const RTS_RESULT rc = X509CertStoreAddCRL(store.Get(), RTS_INVALID_HANDLE, path.c_str());
                // A CRL that is already in the store gets its own message, so running the command
                // again does not look like a failure.
                if (rc == ERR_OK)
                    out.Printf("Imported CRL '%s'.\r\n", path.c_str());
                else if (rc == ERR_DUPLICATE)
                    out.Printf("CRL '%s' already imported.\r\n", path.c_str());
                else
                    out.Printf("Failed to import CRL '%s' Result=%ld.\r\n", path.c_str(), static_cast<long>(rc));
                // Set for each file that was tried, including failed ones and duplicates.
                any = true;
            }
        }
        // Overwrites entry and info, so nothing from the previous entry may be used after this
        // point.
        r = SysDirRead(hDir, entry, sizeof(entry), &info);
    }
    SysDirClose(hDir);
    if (!any)
        out.Printf("No CRLs found in '%s'.", X509_DIR_IMPORT);
    else
        out.Text("Import finished. No more CRLs available.");
}

} // namespace

/* ---- Helpers of all commands ---- */

void X509ShellOutput::Text(const char *psz) const
{
    // Without an append function the output is dropped, so commands need not check for one before
    // they print.
    if (pfAppend_ != nullptr && psz != nullptr)
        pfAppend_(psz, hOutput_);
}

void X509ShellOutput::Printf(const char *pszFormat, ...) const
{
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    // The first pass uses up its argument list, so it works on a copy and leaves args for the
    // second pass.
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    // A negative length means a formatting error, and then nothing is printed.
    if (n >= 0) {
        // Holds n characters; the second pass writes n + 1, the last being a zero in the string's
        // own terminator position.
        std::string text(static_cast<size_t>(n), '\0');
        vsnprintf(text.data(), text.size() + 1, pszFormat, args);
        Text(text.c_str());
    }
    va_end(args);
}

// Answers the command only if the append function is there and the call names exactly this
// command, else null. *ppfAppend is set in each case, and it may be null.
const PLCSHELL_COMMAND *X509ShellCommandOf(PLCSHELL_CALL *pCall, const char *pszName, PF_PLCSHELL_APPEND *ppfAppend)
{
    *ppfAppend = Import<PF_PLCSHELL_APPEND>("PlcShellAppend");
    if (*ppfAppend == nullptr || pCall == nullptr || pCall->pCommand == nullptr || pCall->pCommand->pszCommand == nullptr)
        return nullptr;
    return strcmp(pCall->pCommand->pszCommand, pszName) == 0 ? pCall->pCommand : nullptr;
}

X509TrustLevel X509ShellTrustLevel(const char *pszArgs)
{
    if (pszArgs == nullptr)
        return 0;
    // The order matters because the words are searched as parts of the text: "untrusted" contains
    // "trusted", so with "trusted" first it would be taken for the wrong level.
    for (X509TrustLevel level : {X509_TRUST_LEVEL_UNTRUSTED, X509_TRUST_LEVEL_TRUSTED, X509_TRUST_LEVEL_OWN, X509_TRUST_LEVEL_QUARANTINE})
        if (strstr(pszArgs, kLevelWords[level]) != nullptr)
            return level;
    return 0;
}

// Accepts a decimal number only if it fills the text to its end: "12" gives 12, while "12x", an
// empty text and null give false. *pValue is left unchanged on failure.
bool X509ShellParseInt(const char *psz, long long *pValue)
{
    if (psz == nullptr || *psz == 0)
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look out of range.
    errno = 0;
    const long long v = strtoll(psz, &end, 10);
    if (end == psz || *end != 0 || errno != 0)
        return false;
    *pValue = v;
    return true;
}

// Joins the subject entries as name=value, separated by blanks, in at most 254 characters. A null
// value leaves the part after the equals sign empty.
std::string X509ShellSubjectText(const X509CertInfo &info)
{
    constexpr size_t kMax = 254;
    constexpr size_t kNameMax = 29;
    std::string text;
    for (RTS_UI32 i = 0; i < info.subject.ui32Count; i++) {
        const X509CertNameEntry &e = info.subject.pEntries[i];
        std::string name = OidText(e.oid, false).substr(0, kNameMax);
        if (!text.empty())
            text += " ";
        text += name + "=" + (e.pszValue != nullptr ? e.pszValue : "");
        // Stops once the limit is reached; the last entry may overshoot it and is cut at the
        // return. With 250 characters so far and 10 more added, the loop ends at 260 and the first
        // 254 are returned.
        if (text.size() >= kMax)
            break;
    }
    return text.substr(0, kMax);
}

extern "C" {

// Handles only the two hooks below and answers ERR_OK for any other. A shell that is not present
// is no error either: the commands are then just not registered.
RTS_RESULT X509ShellHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT3) {
        auto pfRegister = Import<PF_PLCSHELL_REGISTER>("PlcShellRegister");
        // The null test stands in the loop condition, so a missing import means zero rounds.
        for (const PLCSHELL_COMMAND_ROW *row = s_commands; pfRegister != nullptr && row->szCommand[0] != 0; row++)
            pfRegister(row->szCommand, row->szHelp, row->pfHandler, row->ulFlags);
    } else if (ulHook == CH_EXIT3) {
        X509ShellCloseStoreHandle();
        auto pfUnregister = Import<PF_PLCSHELL_UNREGISTER>("PlcShellUnregister");
        // Counts the rows in the same table order as the registration, so each handler is removed
        // with its own position.
        RTS_UI32 index = 0;
        for (const PLCSHELL_COMMAND_ROW *row = s_commands; pfUnregister != nullptr && row->szCommand[0] != 0; row++)
            pfUnregister(row->pfHandler, index++);
    }
    return ERR_OK;
}

RTS_RESULT X509ShellGetAppList(PLCSHELL_CALL *pCall)
{
    // The command takes no arguments, so the lambda drops them; '?' has been dealt with in
    // HelpOrRun by then.
    return HelpOrRun(pCall, "cert-getapplist", kAppListHelp, [](const X509ShellOutput &out, const char *) { AppList(out); });
}

RTS_RESULT X509ShellGetCertList(PLCSHELL_CALL *pCall)
{
    return HelpOrRun(pCall, "cert-getcertlist", kCertListHelp, CertList);
}

RTS_RESULT X509ShellImport(PLCSHELL_CALL *pCall)
{
    return HelpOrRun(pCall, "cert-import", kImportHelp, ImportCert);
}

RTS_RESULT X509ShellExport(PLCSHELL_CALL *pCall)
{
    return HelpOrRun(pCall, "cert-export", kExportHelp, ExportCerts);
}

RTS_RESULT X509ShellRemove(PLCSHELL_CALL *pCall)
{
    return HelpOrRun(pCall, "cert-remove", kRemoveHelp, RemoveCerts);
}

RTS_RESULT X509ShellImportCrl(PLCSHELL_CALL *pCall)
{
    return HelpOrRun(pCall, "cert-importcrl", kImportCrlHelp, [](const X509ShellOutput &out, const char *) { ImportCrls(out); });
}

// Only starts the job and returns; the outcome is found in the log, not in the shell.
RTS_RESULT X509ShellGenDhParams(PLCSHELL_CALL *pCall)
{
    return X509ShellRun(pCall, "cert-gendhparams", [](const X509ShellOutput &out, const char *args) -> RTS_RESULT {
        if (strchr(args, '?') != nullptr) {
            out.Text(kDhHelp);
            return ERR_OK;
        }
        /* The library refuses primes above its own limit; the job then logs the failure. */
        RTS_UI32 bits = static_cast<RTS_UI32>(atoi(args));
        // atoi gives 0 for text without a leading number, so a call without arguments uses 2048,
        // while "4096" asks for 4096 bits.
        if (bits == 0)
            bits = kDhDefaultBits;
        TlsStartDHParamsJob(bits, nullptr, nullptr);
        out.Text("Generation of the parameter started. This may take SEVERAL hours. \r\nPlease do not turn off the PLC. \r\nCheck the "
                 "logger if the generation has finished.\r\n");
        return ERR_OK;
    });
}

} // extern "C"
