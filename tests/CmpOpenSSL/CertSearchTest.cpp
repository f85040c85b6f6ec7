// Searching a trust level by filters and reading what a certificate holds, on certificates made by
// python3-cryptography: entry-wise and whole-name subject matches (string types, letter case),
// validity at a time to the millisecond, key usages, extended key usages, thumbprints, alternative
// names, the order of the results, the filter errors with their log lines, and the content record.
#include "CryptoApiFixture.h"
#include "CertStoreFixture.h"
#include "CertInfoInternal.h"

#include <thread>

namespace {

// Each call of cert() makes a new key and a self-signed certificate (issuer and subject are the
// same name) that is valid for 30 days, and writes it as DER and PEM with its start time in whole
// seconds. The microseconds are cut from "now" because a certificate holds whole seconds;
// otherwise the .start file and the certificate could disagree. The default start is one day back,
// so those certificates are valid now, while "later" begins tomorrow.
const char *const kMakeCerts = R"(
import datetime, ipaddress
from cryptography import x509
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
def cert(stem, names, ext, start=now - datetime.timedelta(days=1)):
    k = ec.generate_private_key(ec.SECP256R1())
    n = x509.Name(names)
    b = (x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(k.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=30)))
    for e, c in ext:
        b = b.add_extension(e, c)
    c = b.sign(k, hashes.SHA256())
    open(stem + '.der', 'wb').write(c.public_bytes(serialization.Encoding.DER))
    open(stem + '.pem', 'wb').write(c.public_bytes(serialization.Encoding.PEM))
    open(stem + '.start', 'w').write(str(int(start.timestamp())))
CN, O, P = NameOID.COMMON_NAME, NameOID.ORGANIZATION_NAME, _ASN1Type.PrintableString
cert('full', [x509.NameAttribute(O, 'Beta-S'), x509.NameAttribute(CN, 'Alpha-S')],
     [(x509.KeyUsage(True, False, True, False, False, False, False, False, False), True),
      (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH]), False),
      (x509.SubjectAlternativeName([x509.DNSName('host.example'), x509.IPAddress(ipaddress.ip_address('127.0.0.1')),
                                    x509.RFC822Name('a@host.example'), x509.UniformResourceIdentifier('urn:x'),
                                    x509.RegisteredID(x509.ObjectIdentifier('1.2.3.4')),
                                    x509.IPAddress(ipaddress.ip_address('::1'))]), False)])
cert('cnonly', [x509.NameAttribute(CN, 'Alpha-S')], [])
cert('lowerprint', [x509.NameAttribute(CN, 'alpha-s', P)], [])
cert('betaprint', [x509.NameAttribute(O, 'Beta-S'), x509.NameAttribute(CN, 'Alpha-S', P)], [])
cert('later', [x509.NameAttribute(CN, 'Later-S')], [], now + datetime.timedelta(days=1))
)";

// These names must match the stems written by the script, because Parse opens "<stem>.der" for
// each. SetUp puts all of them into the quarantine level, so a new certificate needs an entry both
// here and there.
const char *const kStems[] = {"full", "cnonly", "lowerprint", "betaprint", "later"};

// A failed creation is recorded with EXPECT, since GoogleTest's ASSERT macros return without a
// value and cannot stand in a function that returns one. The test then goes on with whatever the
// creation left in the OID.
RtsOID MakeOid(const char *psz)
{
    RtsOID oid = {};
    EXPECT_EQ(RtsOIDCreate(psz, &oid), ERR_OK);
    return oid;
}

// Makes a filter whose value is a plain number, such as a trust level or key usage bits. The
// default 0 serves the kinds used here as mere switches, X509_SEARCH_VALID and
// X509_SEARCH_SUBJECT_EXACT.
X509CertSearchFilter Item(RTS_UI16 type, RTS_UI64 raw = 0)
{
    X509CertSearchFilter f = {};
    f.ui16Type = type;
    f.value.ui64Raw = raw;
    return f;
}
// Pointer arguments land here because a pointer does not convert to RTS_UI64, while a literal 0
// cannot deduce T and takes the number overload. Only the address is stored, so the object must
// outlive every search that uses the filter.
template <typename T> X509CertSearchFilter Item(RTS_UI16 type, const T *p)
{
    X509CertSearchFilter f = {};
    f.ui16Type = type;
    f.value.ui64Raw = reinterpret_cast<uintptr_t>(p);
    return f;
}

class CertSearch : public CryptoApiTest {
protected:
    // Runs once for the suite, so the key generation is paid once and the tests share the files.
    // The thumbprints differ from run to run because the keys are new, which is why no expected
    // value is written as a constant.
    static void SetUpTestSuite()
    {
        dir_ = CryptoApiEnvironment::Dir() + "/certsearch";
        mkdir(dir_.c_str(), 0700);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before Python reads it.
        std::ofstream(dir_ + "/make.py") << kMakeCerts;
        bool ok = false;
        Sh(dir_, "/usr/bin/python3 make.py", &ok);
        ASSERT_TRUE(ok);
    }
    // Every test starts with its own store handle and freshly parsed certificates, all in
    // quarantine. Tests that need another level add to it themselves and take their entries out
    // again.
    void SetUp() override
    {
        CryptoApiTest::SetUp();
        RTS_RESULT r = ERR_FAILED;
        store_ = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
        ASSERT_EQ(r, ERR_OK);
        for (const char *stem : kStems) {
            RTS_HANDLE h = Parse(stem);
            ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_QUARANTINE), ERR_OK) << stem;
            // Reached only after a successful add, because ASSERT_EQ leaves SetUp on failure.
            // TearDown therefore tries to remove just those certificates that really went in.
            added_.push_back(h);
        }
        cnAlpha_ = {MakeOid("2.5.4.3"), const_cast<char *>("Alpha-S")};
        // The list points at the member cnAlpha_, not at a copy, so filters built from &subject_
        // stay usable for the whole test and must not be used after TearDown clears the OID.
        subject_ = {1, &cnAlpha_};
    }
    // Each removal is expected to succeed, so a test that takes one of the added_ certificates out
    // of quarantine has to put it back before it ends.
    void TearDown() override
    {
        for (RTS_HANDLE h : added_) {
            EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK);
            X509CertClose(h);
        }
        RtsOIDClear(&cnAlpha_.oid);
        EXPECT_EQ(X509CertStoreClose(store_), ERR_OK);
    }
    // Gives a new handle on each call, even for a stem that SetUp has already parsed. The caller
    // owns it and closes it with X509CertClose.
    static RTS_HANDLE Parse(const std::string &stem)
    {
        In der(ReadBytes(dir_ + "/" + stem + ".der"));
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&der.bs, X509_FORMAT_DER, &r);
        EXPECT_EQ(r, ERR_OK) << stem;
        return h;
    }
    // Works from the PEM file instead of a certificate handle, so expected values do not come from
    // the search being tested.
    static std::string Tp(const std::string &stem) { return Fingerprint(dir_, stem + ".pem"); }
    /* Thumbprints of every match, in the order the search yields them. */
    std::vector<std::string> Search(std::vector<X509CertSearchFilter> filters, RTS_RESULT *pFirst = nullptr)
    {
        std::vector<std::string> out;
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509CertStoreSearchGetFirst(store_, filters.data(), static_cast<RTS_UI32>(filters.size()), &r);
        // Saved here because the loop reuses r for each following step. It lets a caller tell an
        // empty search from one that failed at its first call.
        if (pFirst != nullptr)
            *pFirst = r;
        while (h != RTS_INVALID_HANDLE) {
            // A thumbprint has 20 bytes, so its text takes 40 hex digits and a terminating zero.
            char tp[41];
            EXPECT_EQ(X509CertGetThumbprintString(h, sizeof(tp), tp), ERR_OK);
            out.push_back(tp);
            // The next match is asked for while h is still open, because h marks the position of
            // the walk. Closing it first would hand a dead handle to the search, which
            // BadFiltersAndHandles expects to fail.
            RTS_HANDLE next = X509CertStoreSearchGetNext(store_, h, filters.data(), static_cast<RTS_UI32>(filters.size()), &r);
            X509CertClose(h);
            h = next;
        }
        // Holds for an empty result as well as after the last match, so any walk that breaks off
        // with another error fails the test here.
        EXPECT_EQ(r, ERR_NO_OBJECT);
        return out;
    }
    // The list is sorted because the search yields ascending thumbprints. Comparing it with
    // Search() for equality thus checks the members, their order and the absence of duplicates at
    // once.
    std::vector<std::string> Tps(std::initializer_list<const char *> stems) const
    {
        std::vector<std::string> v;
        for (const char *s : stems)
            v.push_back(Tp(s));
        return Sorted(v);
    }
    static inline std::string dir_;
    RTS_HANDLE store_ = RTS_INVALID_HANDLE;
    std::vector<RTS_HANDLE> added_;
    X509CertNameEntry cnAlpha_;
    X509CertNameList subject_;
};

TEST_F(CertSearch, SubjectEntryWiseAndWhole)
{
    const X509CertSearchFilter level = Item(X509_SEARCH_TRUST_LEVEL, X509_TRUST_LEVEL_QUARANTINE);
    /* {O Beta-S, CN Alpha-S} holds the entry; "alpha-s" as PrintableString equals the whole name
       (letter case and string type ignored); {O Beta-S, CN Alpha-S as PrintableString} has another
       string type in the entry and is not found */
    EXPECT_EQ(Search({level, Item(X509_SEARCH_SUBJECT, &subject_)}), Tps({"full", "cnonly", "lowerprint"}));
    // "full" drops out because its organization entry makes the whole name differ from the one
    // asked for. The flag stands before the trust level here, which shows that the filters need
    // not come in a fixed order.
    EXPECT_EQ(Search({Item(X509_SEARCH_SUBJECT_EXACT), level, Item(X509_SEARCH_SUBJECT, &subject_)}), Tps({"cnonly", "lowerprint"}));
    /* without a subject: the whole level in ascending thumbprint order (ours among them) */
    std::vector<std::string> all = Search({level});
    // Comparing with a sorted copy checks the order without knowing the thumbprints.
    EXPECT_EQ(all, Sorted(all));
    for (const char *stem : kStems)
        EXPECT_NE(std::find(all.begin(), all.end(), Tp(stem)), all.end()) << stem;
}

// Each row is searched with the level and the subject in front, which alone match "full", "cnonly"
// and "lowerprint". The extra items can only narrow these three, so a row shows which of them its
// filter keeps.
TEST_F(CertSearch, FiltersOnATable)
{
    const X509CertSearchFilter level = Item(X509_SEARCH_TRUST_LEVEL, X509_TRUST_LEVEL_QUARANTINE);
    const X509CertSearchFilter subject = Item(X509_SEARCH_SUBJECT, &subject_);
    RtsOID server = MakeOid("1.3.6.1.5.5.7.3.1"), client = MakeOid("1.3.6.1.5.5.7.3.2"), code = MakeOid("1.3.6.1.5.5.7.3.3");
    RtsOID serverClient[2] = {server, client}, serverCode[2] = {server, code};
    // ekuMissing asks for one usage that "full" has and one that it lacks. Its empty result shows
    // that every listed usage must be present, not just one of them.
    X509CertOidList ekuOne = {1, &server}, ekuBoth = {2, serverClient}, ekuMissing = {2, serverCode};
    // The filter takes the 20 raw bytes, not the hex text, so the text is converted first. The
    // vector must live on because the byte string only points into it.
    Bytes tp = FromHex(Tp("cnonly"));
    RtsByteString tpBs = {20, 20, tp.data(), 0};
    X509CertAltName names[2] = {};
    names[0].ui16Type = X509_ALTNAME_DNS;
    names[0].value.pszText = const_cast<char *>("host.example");
    names[1].ui16Type = X509_ALTNAME_IPV4;
    memcpy(names[1].value.abyIPv4, "\x7f\x00\x00\x01", 4);
    X509CertAltName rid = {};
    rid.ui16Type = X509_ALTNAME_RID;
    rid.value.oid = MakeOid("1.2.3.4");
    X509CertAltName other = {};
    other.ui16Type = X509_ALTNAME_IPV4;
    memcpy(other.value.abyIPv4, "\x0a\x00\x00\x01", 4);
    X509CertAltNameList altBoth = {2, names}, altRid = {1, &rid}, altOther = {1, &other};

    // "full" has digital signature (0x1) and key encipherment (0x4), together 0x5, so 0x1 and 0x5
    // find it and 0x2 does not. The other two have no key usage extension: they fail for 0x1 but
    // pass for 0, where no bit is asked. In the row with 0x2 and then 0x1 the second item replaces
    // the first; if both were joined to 0x3, "full" would be lost.
    const struct {
        const char *what;
        std::vector<X509CertSearchFilter> extra;
        std::vector<std::string> found;
    } cases[] = {
        {"key usage 0x1", {Item(X509_SEARCH_KEY_USAGE, 0x1)}, Tps({"full"})},
        {"key usage 0x5", {Item(X509_SEARCH_KEY_USAGE, 0x5)}, Tps({"full"})},
        {"key usage 0x2 not allowed", {Item(X509_SEARCH_KEY_USAGE, 0x2)}, {}},
        {"key usage 0 asks nothing", {Item(X509_SEARCH_KEY_USAGE, 0)}, Tps({"full", "cnonly", "lowerprint"})},
        {"last key-usage item counts", {Item(X509_SEARCH_KEY_USAGE, 0x2), Item(X509_SEARCH_KEY_USAGE, 0x1)}, Tps({"full"})},
        {"server auth", {Item(X509_SEARCH_EXT_KEY_USAGE, &ekuOne)}, Tps({"full"})},
        {"server and client auth", {Item(X509_SEARCH_EXT_KEY_USAGE, &ekuBoth)}, Tps({"full"})},
        {"code signing missing", {Item(X509_SEARCH_EXT_KEY_USAGE, &ekuMissing)}, {}},
        {"thumbprint", {Item(X509_SEARCH_THUMBPRINT, &tpBs)}, Tps({"cnonly"})},
        {"dns and ipv4", {Item(X509_SEARCH_ALT_NAMES, &altBoth)}, Tps({"full"})},
        {"registered id", {Item(X509_SEARCH_ALT_NAMES, &altRid)}, Tps({"full"})},
        {"other ipv4", {Item(X509_SEARCH_ALT_NAMES, &altOther)}, {}},
        {"valid now", {Item(X509_SEARCH_VALID)}, Tps({"full", "cnonly", "lowerprint"})},
    };
    for (const auto &c : cases) {
        std::vector<X509CertSearchFilter> f = {level, subject};
        f.insert(f.end(), c.extra.begin(), c.extra.end());
        // Starts as ERR_OK so that the check for ERR_NO_OBJECT below passes only if the search
        // itself wrote that result.
        RTS_RESULT first = ERR_OK;
        EXPECT_EQ(Search(f, &first), c.found) << c.what;
        // A search without a match must say so at its first call, not only at the end of a walk.
        if (c.found.empty()) {
            EXPECT_EQ(first, ERR_NO_OBJECT) << c.what;
        }
    }
    RtsOIDClear(&rid.value.oid);
}

TEST_F(CertSearch, ValidityAtATimeToTheMillisecond)
{
    // The file holds seconds and the search counts milliseconds. The product is exact because the
    // script cut the fraction of a second from the start time.
    const RTS_UI64 start = std::stoull(ReadBytes(dir_ + "/later.start")) * 1000u;
    X509CertNameEntry later = {MakeOid("2.5.4.3"), const_cast<char *>("Later-S")};
    X509CertNameList subject = {1, &later};
    // One day is 86400000 ms. The start itself is valid and one millisecond before it is not; 29
    // days later the certificate is still valid, but at exactly 30 days, its notAfter, it no
    // longer counts. The end is thus exclusive in this search.
    const struct {
        RTS_UI64 at;
        size_t found;
    } cases[] = {{start - 1, 0}, {start, 1}, {start + 29ull * 86400000u, 1}, {start + 30ull * 86400000u, 0}};
    for (const auto &c : cases) {
        // The time filter carries the address of the value, not the value, so the variable has to
        // live until Search returns.
        RTS_UI64 at = c.at;
        EXPECT_EQ(Search({Item(X509_SEARCH_TRUST_LEVEL, X509_TRUST_LEVEL_QUARANTINE), Item(X509_SEARCH_SUBJECT, &subject),
                          Item(X509_SEARCH_VALID), Item(X509_SEARCH_TIME, &at)})
                      .size(),
                  c.found)
            << c.at - start;
    }
    /* the time alone asks nothing; validity without a time means now */
    RTS_UI64 before = start - 1;
    // This time lies before the start, yet the certificate is found, because without
    // X509_SEARCH_VALID no validity is checked.
    EXPECT_EQ(Search({Item(X509_SEARCH_TRUST_LEVEL, X509_TRUST_LEVEL_QUARANTINE), Item(X509_SEARCH_SUBJECT, &subject),
                      Item(X509_SEARCH_TIME, &before)})
                  .size(),
              1u);
    // "Later-S" begins a day after the script ran, so at the present time it is not valid and
    // nothing is found.
    EXPECT_EQ(Search({Item(X509_SEARCH_TRUST_LEVEL, X509_TRUST_LEVEL_QUARANTINE), Item(X509_SEARCH_SUBJECT, &subject),
                      Item(X509_SEARCH_VALID)})
                  .size(),
              0u);
    RtsOIDClear(&later.oid);
}

TEST_F(CertSearch, BadFiltersAndHandles)
{
    const X509CertSearchFilter level = Item(X509_SEARCH_TRUST_LEVEL, X509_TRUST_LEVEL_QUARANTINE);
    // One byte short of a thumbprint, to show that the length is checked before any comparison
    // could simply find nothing.
    Bytes tp(19, 1);
    RtsByteString short19 = {19, 19, tp.data(), 0};
    // Closed at once, so the variable keeps a handle value that once was a certificate. The row
    // "dead previous" passes it as the position of a walk.
    RTS_HANDLE dead = Parse("full");
    X509CertClose(dead);
    // The rows call GetNext3, but those without a previous certificate start a new search, which
    // is why the expected log lines name X509CertStoreSearchGetFirst. The result depends on which
    // handle is bad: a bad store gives ERR_INVALID_HANDLE, a closed previous certificate
    // ERR_FAILED and a null one ERR_PARAMETER.
    const struct {
        const char *what;
        RTS_HANDLE store;
        RTS_HANDLE previous;
        std::vector<X509CertSearchFilter> filters;
        RTS_RESULT result;
        const char *line;
    } cases[] = {
        {"no trust level", store_, RTS_INVALID_HANDLE, {Item(X509_SEARCH_SUBJECT, &subject_)}, ERR_FAILED, nullptr},
        {"two trust levels", store_, RTS_INVALID_HANDLE, {level, level}, ERR_PARAMETER,
         "X509CertStoreSearchGetFirst: Only one trust level per filter is allowed."},
        {"two subjects", store_, RTS_INVALID_HANDLE, {level, Item(X509_SEARCH_SUBJECT, &subject_), Item(X509_SEARCH_SUBJECT, &subject_)},
         ERR_PARAMETER, "X509CertStoreSearchGetFirst: Only one subject per filter is allowed."},
        {"19-byte thumbprint", store_, RTS_INVALID_HANDLE, {level, Item(X509_SEARCH_THUMBPRINT, &short19)}, ERR_PARAMETER, nullptr},
        {"level 5", store_, RTS_INVALID_HANDLE, {Item(X509_SEARCH_TRUST_LEVEL, 5)}, ERR_PARAMETER, nullptr},
        {"no filters", store_, RTS_INVALID_HANDLE, {}, ERR_PARAMETER, nullptr},
        {"dead store", reinterpret_cast<RTS_HANDLE>(&tp), RTS_INVALID_HANDLE, {level}, ERR_INVALID_HANDLE, nullptr},
        {"invalid store", RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, {level}, ERR_INVALID_HANDLE, nullptr},
        {"dead previous", store_, dead, {level}, ERR_FAILED, nullptr},
        {"null previous", store_, nullptr, {level}, ERR_PARAMETER, nullptr},
    };
    for (const auto &c : cases) {
        // Taken before the call, so that an equal line logged by an earlier row is not counted for
        // this one.
        const RTS_I64 mark = LogProbeMark();
        // No row expects ERR_OK, so each comparison also proves that the call set the result.
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = X509CertStoreSearchGetNext3(c.store, c.previous, c.filters.empty() ? nullptr : const_cast<X509CertSearchFilter *>(c.filters.data()),
                                                   static_cast<RTS_UI32>(c.filters.size()), &r);
        EXPECT_EQ(h, RTS_INVALID_HANDLE) << c.what;
        EXPECT_EQ(r, c.result) << c.what;
        if (c.line != nullptr) { /* a debug line of the component's filter */
            // The check works both ways: the line must be there when the component's filter lets
            // debug lines through and must be missing when it does not.
            EXPECT_EQ(LogProbeContains(mark, c.line), (CmpOpenSSLGetLogFilter().uClassFilter & LOG_DEBUG) != 0) << c.what;
        }
    }
}

TEST_F(CertSearch, OwnLevelGivesOwnHandlesAndAWalkSurvivesRemoval)
{
    // A second handle for a certificate that is already in quarantine. Taking it out of the own
    // level below must leave the quarantine entry alone, since the later steps and TearDown still
    // count on it.
    RTS_HANDLE full = Parse("full");
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, full, X509_TRUST_LEVEL_OWN), ERR_OK);
    std::vector<X509CertSearchFilter> f = {Item(X509_SEARCH_TRUST_LEVEL, X509_TRUST_LEVEL_OWN), Item(X509_SEARCH_SUBJECT, &subject_)};
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreSearchGetFirst3(store_, f.data(), 2, &r);
    ASSERT_EQ(r, ERR_OK);
    // The cast looks behind the opaque handle, using the internal header, to check that a match
    // from the own level is marked as own and remembers its level.
    EXPECT_EQ(static_cast<X509CertHandle *>(h)->bOwn, 1u);
    EXPECT_EQ(static_cast<X509CertHandle *>(h)->trustLevel, X509_TRUST_LEVEL_OWN);
    X509CertClose(h);
    ASSERT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, full, 0), ERR_OK);
    X509CertClose(full);

    /* the previous certificate leaves the level: with a subject the search starts again, without
       one it ends */
    f[0] = Item(X509_SEARCH_TRUST_LEVEL, X509_TRUST_LEVEL_QUARANTINE);
    // Sorted, so expected[0] is the first match of the search and expected[1] becomes the first
    // one once that certificate has been removed.
    const std::vector<std::string> expected = Tps({"full", "cnonly", "lowerprint"});
    h = X509CertStoreSearchGetFirst2(store_, f.data(), 2, &r);
    ASSERT_EQ(r, ERR_OK);
    RTS_HANDLE previous = RTS_INVALID_HANDLE;
    // Which certificate comes first depends on this run's keys, so the fixture's handle for it has
    // to be looked up. That handle is needed to remove the certificate and to add it back at the
    // end.
    for (RTS_HANDLE a : added_)
        if (X509CertCompare(a, h))
            previous = a;
    ASSERT_NE(previous, RTS_INVALID_HANDLE);
    ASSERT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, previous, 0), ERR_OK);
    // h is still open but its certificate has left the level. The search starts again from the
    // beginning, and the first match there is now expected[1].
    RTS_HANDLE again = X509CertStoreSearchGetNext2(store_, h, f.data(), 2, &r);
    ASSERT_EQ(r, ERR_OK);
    char tp[41];
    X509CertGetThumbprintString(again, sizeof(tp), tp);
    EXPECT_EQ(tp, expected[1]);
    X509CertClose(again);
    // The count 1 passes only the level filter and leaves the subject out. From the same lost
    // position this walk ends, although other certificates are still in the level.
    RTS_HANDLE end = X509CertStoreSearchGetNext(store_, h, f.data(), 1, &r);
    EXPECT_EQ(end, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    X509CertClose(h);
    // Puts the certificate back because TearDown expects to remove every handle in added_.
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, previous, X509_TRUST_LEVEL_QUARANTINE), ERR_OK);
}

TEST_F(CertSearch, ContentOfACertificate)
{
    RTS_HANDLE full = Parse("full");
    X509CertInfo info;
    ASSERT_EQ(X509CertInfoInit(&info, 120), ERR_OK);
    // The record carries its own size, and one byte less than the 120 given to X509CertInfoInit
    // must be refused. The right value is restored before the calls that follow.
    info.ui32Size = 119;
    EXPECT_EQ(X509CertGetContent(full, &info), ERR_PARAMETER);
    info.ui32Size = 120;
    EXPECT_EQ(X509CertGetContent(RTS_INVALID_HANDLE, &info), ERR_INVALID_HANDLE);
    ASSERT_EQ(X509CertGetContent(full, &info), ERR_OK);
    ASSERT_EQ(info.subject.ui32Count, 2u);
    Out text(64);
    ASSERT_EQ(RtsOIDGetID(&info.subject.pEntries[0].oid, &text.bs), ERR_OK);
    EXPECT_STREQ(reinterpret_cast<char *>(text.buf.data()), "2.5.4.10");
    EXPECT_STREQ(info.subject.pEntries[0].pszValue, "Beta-S");
    EXPECT_STREQ(info.subject.pEntries[1].pszValue, "Alpha-S");
    ASSERT_EQ(info.issuer.ui32Count, 2u);
    // The script gave six names, and the checks by index below rely on the record keeping their
    // order.
    ASSERT_EQ(info.altNames.ui32Count, 6u);
    EXPECT_EQ(info.altNames.pNames[0].ui16Type, X509_ALTNAME_DNS);
    EXPECT_STREQ(info.altNames.pNames[0].value.pszText, "host.example");
    EXPECT_EQ(info.altNames.pNames[1].ui16Type, X509_ALTNAME_IPV4);
    EXPECT_EQ(memcmp(info.altNames.pNames[1].value.abyIPv4, "\x7f\x00\x00\x01", 4), 0);
    EXPECT_EQ(info.altNames.pNames[2].ui16Type, X509_ALTNAME_EMAIL);
    EXPECT_STREQ(info.altNames.pNames[2].value.pszText, "a@host.example");
    EXPECT_EQ(info.altNames.pNames[3].ui16Type, X509_ALTNAME_URI);
    EXPECT_STREQ(info.altNames.pNames[3].value.pszText, "urn:x");
    EXPECT_EQ(info.altNames.pNames[4].ui16Type, X509_ALTNAME_RID);
    RtsOID rid = MakeOid("1.2.3.4");
    EXPECT_EQ(RtsOIDEqual(&info.altNames.pNames[4].value.oid, &rid), 1);
    /* an IPv6 address is no IPv4 address: left as a name of another kind */
    EXPECT_EQ(info.altNames.pNames[5].ui16Type, X509_ALTNAME_NONE);
    // These are the first and third flags of the script's KeyUsage call, the only two set to True.
    EXPECT_EQ(info.ui32KeyUsage, X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_ENCIPHERMENT);
    ASSERT_EQ(info.ui32ExtKeyUsageCount, 2u);
    RtsOID server = MakeOid("1.3.6.1.5.5.7.3.1"), ecdsa = MakeOid("1.2.840.10045.4.3.2");
    EXPECT_EQ(RtsOIDEqual(&info.pExtKeyUsages[0], &server), 1);
    EXPECT_EQ(RtsOIDEqual(&info.signatureAlgorithm, &ecdsa), 1);
    const RTS_UI64 start = std::stoull(ReadBytes(dir_ + "/full.start")) * 1000u;
    EXPECT_EQ(info.notBefore, start);
    EXPECT_EQ(info.notAfter, start + 30ull * 86400000u);
    RTS_UI64 nb = 0, na = 0;
    EXPECT_EQ(X509CertGetValidity(full, &nb, &na), ERR_OK);
    EXPECT_EQ(nb, start);
    EXPECT_EQ(na, info.notAfter);
    // Either time may be left out: a null pointer for the start is accepted without an error.
    EXPECT_EQ(X509CertGetValidity(full, nullptr, &na), ERR_OK);
    // The checks that read names, OIDs and times from the record stand above this call. Further
    // down only its address is used, as a handle that is no certificate.
    EXPECT_EQ(X509CertInfoExit(&info), ERR_OK);
    RtsOIDClear(&rid);

    /* key usages */
    RTS_HANDLE plain = Parse("cnonly");
    RtsOID serverCode[2] = {server, MakeOid("1.3.6.1.5.5.7.3.3")};
    // The lambdas hold the handles and OIDs by reference, so the rows must run before the cleanup
    // below. A usage that is missing is an answer of 0 with ERR_OK, not an error: 0x7 fails on
    // "full" because bit 0x2 is not set there. Asking for 0 succeeds even without the extension,
    // whereas an extended key usage count of 0 is a wrong parameter.
    const struct {
        const char *what;
        RTS_BOOL answer;
        RTS_RESULT result;
        std::function<RTS_BOOL(RTS_RESULT *)> ask;
    } cases[] = {
        {"ku 0x5", 1, ERR_OK, [&](RTS_RESULT *r) { return X509CertHasKeyUsage(full, 0x5, r); }},
        {"ku 0x7", 0, ERR_OK, [&](RTS_RESULT *r) { return X509CertHasKeyUsage(full, 0x7, r); }},
        {"no ku extension, 0x1", 0, ERR_OK, [&](RTS_RESULT *r) { return X509CertHasKeyUsage(plain, 0x1, r); }},
        {"no ku extension, 0", 1, ERR_OK, [&](RTS_RESULT *r) { return X509CertHasKeyUsage(plain, 0, r); }},
        {"ku invalid handle", 0, ERR_PARAMETER, [&](RTS_RESULT *r) { return X509CertHasKeyUsage(RTS_INVALID_HANDLE, 0, r); }},
        {"eku server", 1, ERR_OK, [&](RTS_RESULT *r) { return X509CertHasExtendedKeyUsage(full, 1, &server, r); }},
        {"eku code signing", 0, ERR_OK, [&](RTS_RESULT *r) { return X509CertHasExtendedKeyUsage(full, 2, serverCode, r); }},
        {"eku none in cert", 0, ERR_OK, [&](RTS_RESULT *r) { return X509CertHasExtendedKeyUsage(plain, 1, &server, r); }},
        {"eku count 0", 0, ERR_PARAMETER, [&](RTS_RESULT *r) { return X509CertHasExtendedKeyUsage(full, 0, &server, r); }},
        {"eku dead handle", 0, ERR_INVALID_HANDLE, [&](RTS_RESULT *r) { return X509CertHasExtendedKeyUsage(&info, 1, &server, r); }},
    };
    for (const auto &c : cases) {
        // Many rows expect ERR_OK, so the variable starts with 99 to show that the call really
        // writes its result.
        RTS_RESULT r = 99;
        EXPECT_EQ(c.ask(&r), c.answer) << c.what;
        EXPECT_EQ(r, c.result) << c.what;
    }
    RtsOIDClear(&serverCode[1]);
    X509CertClose(full);
    X509CertClose(plain);
}

TEST_F(CertSearch, SearchesWhileAnotherTaskAddsAndRemoves)
{
    /* "cnonly" and "lowerprint" stay; "full" comes and goes 1,000 times in the untrusted level */
    RTS_HANDLE moving = Parse("full");
    std::vector<RTS_HANDLE> staying;
    for (const char *stem : {"cnonly", "lowerprint"}) {
        staying.push_back(Parse(stem));
        ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, staying.back(), X509_TRUST_LEVEL_UNTRUSTED), ERR_OK);
    }
    // Each round adds and then removes, so the level ends without "full" once the thread is done.
    // Both calls must succeed even while a search is running.
    std::thread writer([&] {
        for (int i = 0; i < 1000; i++) {
            EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, moving, X509_TRUST_LEVEL_UNTRUSTED), ERR_OK);
            EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, moving, 0), ERR_OK);
        }
    });
    const X509CertSearchFilter filters[] = {Item(X509_SEARCH_TRUST_LEVEL, X509_TRUST_LEVEL_UNTRUSTED), Item(X509_SEARCH_SUBJECT, &subject_)};
    // "betaprint" and "later" are not in this level, so any thumbprint beyond these three would be
    // a wrong result.
    const std::vector<std::string> known = Tps({"full", "cnonly", "lowerprint"}), stay = Tps({"cnonly", "lowerprint"});
    for (int i = 0; i < 300; i++) {
        /* no snapshot: when the previous certificate has left, a search with a subject starts again
           at the beginning, so the staying ones may be met more than once */
        const std::vector<std::string> seen = Search({filters[0], filters[1]});
        // Neither order nor number is compared, since a restart can repeat matches and "full" may
        // or may not be met. What must hold is that only known certificates appear and that both
        // staying ones are seen in every walk.
        for (const std::string &tp : seen)
            EXPECT_NE(std::find(known.begin(), known.end(), tp), known.end());
        for (const std::string &tp : stay)
            EXPECT_NE(std::find(seen.begin(), seen.end(), tp), seen.end()) << tp;
    }
    // The thread uses moving and store_, so it has to finish before the handle is closed and
    // TearDown closes the store.
    writer.join();
    for (RTS_HANDLE h : staying) {
        EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK);
        X509CertClose(h);
    }
    X509CertClose(moving);
}

} // namespace
