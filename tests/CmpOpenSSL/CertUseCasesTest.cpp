// Use cases: one registration per component, the best own certificate that fits a description
// (CA-issued over self-signed, later notAfter, longer key), an empty subject fitting only an empty
// subject, the not-valid event for a use case with only expired certificates, and the daily event
// reporting how far certificates cover a use case without a gap.
#include "CryptoApiFixture.h"
#include "CertDescFixture.h"
#include "CertPkiFixture.h"

namespace {

// Collects the validity events of the component in a static list, because the callback is a plain
// function without access to the fixture. Tests read the list by index, so it keeps the order in
// which the events arrive.
struct ValidityEvents {
    struct Seen {
        RTS_UI32 id;
        std::string component, issuer, thumbprint;
        RTS_UI64 notBefore, notAfter;
    };
    static inline std::vector<Seen> seen;
    // Takes both validity events and drops those from another provider or with a parameter id or
    // version other than 2 and 1. That check has to come before the cast, since pParameter is
    // untyped and is read as X509CertValidityEventParam afterwards.
    static void On(EVENT_PARAM *p)
    {
        if (p == nullptr || p->CmpIdProvider != CMPID_CmpOpenSSL || p->usParamId != 2 || p->usVersion != 1)
            return;
        const auto *e = static_cast<X509CertValidityEventParam *>(p->pParameter);
        // The values are filled in by position, so their order must match the fields of Seen. The
        // texts become std::string copies, which stay usable after the callback has returned.
        seen.push_back({p->EventId, e->pszUseCaseComponent, e->pszIssuer, e->pszThumbprint, e->notBefore, e->notAfter});
    }
};

// Runs use cases against the own level. Register and Add fill the store, and Lookup turns the
// certificate found back into the stem of its file, so a test can compare readable names.
class CertUseCases : public CryptoApiTest {
protected:
    // Runs once for the suite. MakePki comes first, because the script loads inter.pem and
    // inter.key from the same directory to sign the CA-issued certificate. Certificates of equal
    // RSA size share one key, so they differ by thumbprint and not by key.
    static void SetUpTestSuite()
    {
        dir_ = CryptoApiEnvironment::Dir() + "/usecases";
        mkdir(dir_.c_str(), 0700);
        ASSERT_TRUE(MakePki(dir_));
        /* own certificates: stem, subject, issued by the PKI's intermediate or self-signed, days
           from now of notBefore and notAfter, RSA bits, key usage */
        std::ofstream(dir_ + "/own.py") << R"(
import datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
inter = x509.load_pem_x509_certificate(open('inter.pem', 'rb').read())
ikey = serialization.load_pem_private_key(open('inter.key', 'rb').read(), None)
keys = {b: rsa.generate_private_key(65537, b) for b in (2048, 3072)}
def make(stem, names, issued, nb, na, bits, ku=True):
    key = keys[bits]
    subject = x509.Name([x509.NameAttribute(o, v) for o, v in names])
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(inter.subject if issued else subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now + datetime.timedelta(days=nb)).not_valid_after(now + datetime.timedelta(days=na)))
    if ku:
        b = b.add_extension(x509.KeyUsage(True, False, True, False, False, False, False, False, False), critical=True)
    c = b.sign(ikey if issued else key, hashes.SHA256())
    open(stem + '.der', 'wb').write(c.public_bytes(serialization.Encoding.DER))
    open(stem + '.pem', 'wb').write(c.public_bytes(serialization.Encoding.PEM))
alpha = [(NameOID.ORGANIZATION_NAME, 'Beta'), (NameOID.COMMON_NAME, 'Alpha')]
make('ca-short', alpha, True, -1, 10, 2048)
make('self-long', alpha, False, -1, 300, 2048)
make('self-mid', alpha, False, -1, 200, 2048)
make('self-mid-big', alpha, False, -1, 200, 3072)
make('nokeyusage', alpha, False, -1, 400, 2048, False)
make('empty', [], False, -1, 30, 2048)
make('old', [(NameOID.COMMON_NAME, 'Gamma')], False, -20, -2, 2048)
make('a', [(NameOID.COMMON_NAME, 'Delta')], False, -2, 10, 2048)
make('b', [(NameOID.COMMON_NAME, 'Delta')], False, 5, 40, 2048)
make('c', [(NameOID.COMMON_NAME, 'Epsilon')], False, -2, 10, 2048)
make('d', [(NameOID.COMMON_NAME, 'Epsilon')], False, 12, 40, 2048)
)";
        // Sh drops the error output of the command, so the exit status is the one sign here that
        // the script failed. Without this check the tests would run with empty files.
        bool ok = false;
        Sh(dir_, "/usr/bin/python3 own.py", &ok);
        ASSERT_TRUE(ok);
    }
    void SetUp() override
    {
        CryptoApiTest::SetUp();
        RTS_RESULT r = ERR_FAILED;
        store_ = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
        ASSERT_EQ(r, ERR_OK);
        for (RTS_UI32 id : {X509CERTSTORE_EVT_VALIDITY, X509CERTSTORE_EVT_NOT_VALID}) {
            RTS_HANDLE h = EventOpen(id, CMPID_CmpOpenSSL, &r);
            EventRegisterCallbackFunction(h, ValidityEvents::On, 0);
            events_.push_back(h);
        }
        // The list is static and outlives a test, so it has to be emptied before the next one
        // counts its events.
        ValidityEvents::seen.clear();
        // A certificate left in the own level could win a lookup and change the result, so a test
        // begins with both levels it uses empty.
        EmptyLevel(store_, X509_TRUST_LEVEL_OWN);
        EmptyLevel(store_, X509_TRUST_LEVEL_TRUSTED);
    }
    void TearDown() override
    {
        for (RTS_HANDLE h : events_) {
            EventUnregisterCallbackFunction(h, ValidityEvents::On);
            EventClose(h);
        }
        // Registering a component again returns the same handle, so regs_ may hold it twice. The
        // second attempt then fails with ERR_INVALID_HANDLE, which is why the result is not
        // checked. The store is closed last, as the calls before need its handle.
        for (RTS_HANDLE reg : regs_)
            X509CertStoreUnregister(store_, reg);
        EmptyLevel(store_, X509_TRUST_LEVEL_OWN);
        EmptyLevel(store_, X509_TRUST_LEVEL_TRUSTED);
        EXPECT_EQ(X509CertStoreClose(store_), ERR_OK);
    }
    // Goes into the own level unless told otherwise. The parsed handle is closed right after the
    // add, and later lookups find the certificate through the store.
    void Add(const std::string &stem, X509TrustLevel level = X509_TRUST_LEVEL_OWN)
    {
        In der(ReadBytes(dir_ + "/" + stem + ".der"));
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&der.bs, X509_FORMAT_DER, &r);
        EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, level), ERR_OK) << stem;
        X509CertClose(h);
    }
    // Remembers the handle for TearDown. A test that unregisters its handles itself must clear
    // regs_.
    RTS_HANDLE Register(RTS_UI32 cmpId, Desc &d)
    {
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE reg = X509CertStoreRegister(store_, cmpId, &d.info, &r);
        EXPECT_EQ(r, ERR_OK);
        regs_.push_back(reg);
        return reg;
    }
    /* Stem of the certificate the lookup returns, "" when none. */
    std::string Lookup(RTS_HANDLE reg, const RTS_UI64 *pTime = nullptr, RTS_RESULT *pResult = nullptr)
    {
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509CertStoreGetRegisteredCert2(store_, reg, pTime, &r);
        // Handed over before the early return, so the caller also gets the error code when no
        // certificate was found.
        if (pResult != nullptr)
            *pResult = r;
        if (h == RTS_INVALID_HANDLE)
            return "";
        // Room for the 40 hex digits of a SHA-1 thumbprint and the terminating zero.
        char tp[41];
        EXPECT_EQ(X509CertGetThumbprintString(h, sizeof(tp), tp), ERR_OK);
        X509CertClose(h);
        // A new stem in the script has to be added here too, otherwise Lookup answers "?" for it,
        // which is distinct from "" for no certificate.
        for (const char *s : {"ca-short", "self-long", "self-mid", "self-mid-big", "nokeyusage", "empty", "old", "a", "b", "c", "d"})
            if (Fingerprint(dir_, std::string(s) + ".pem") == tp)
                return s;
        return "?";
    }
    static inline std::string dir_;
    RTS_HANDLE store_ = RTS_INVALID_HANDLE;
    std::vector<RTS_HANDLE> events_;
    std::vector<RTS_HANDLE> regs_;
};

TEST_F(CertUseCases, OneRegistrationPerComponent)
{
    Desc d1, d2, d3;
    d1.Subject(kOidCN, "One");
    d2.Subject(kOidCN, "Two");
    d3.Subject(kOidCN, "Three");
    RTS_HANDLE a = Register(0x1001, d1);
    RTS_HANDLE b = Register(0x1002, d2);
    // The handle is the address of the registration itself. The id is saved now because
    // registering the component again changes this same object.
    const RTS_UI32 idBefore = static_cast<X509Registration *>(a)->ulId;
    RTS_HANDLE again = Register(0x1001, d3);
    EXPECT_EQ(again, a);
    EXPECT_NE(static_cast<X509Registration *>(a)->ulId, idBefore);
    EXPECT_STREQ(static_cast<X509Registration *>(a)->desc.subject.pEntries[0].pszValue, "Three") << "the new description, deep-copied";
    std::vector<RTS_HANDLE> order;
    RTS_RESULT r = ERR_OK;
    for (X509Registration *p = X509CertStoreGetFirstRegistration(&r); p != nullptr; p = X509CertStoreGetNextRegistration(p, &r))
        order.push_back(p);
    // The end of the list is reported as ERR_NO_OBJECT, while a null predecessor is a parameter
    // error.
    EXPECT_EQ(r, ERR_NO_OBJECT);
    EXPECT_EQ(order, (std::vector<RTS_HANDLE>{a, b})) << "its place in the list stays";
    EXPECT_EQ(X509CertStoreGetNextRegistration(nullptr, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);

    // Three calls with one bad argument apiece: the store handle, component id 0, and a missing
    // description.
    EXPECT_EQ(X509CertStoreRegister(RTS_INVALID_HANDLE, 0x1003, &d1.info, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(X509CertStoreRegister(store_, 0, &d1.info, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(X509CertStoreRegister(store_, 0x1003, nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);

    /* a registration with a pending job stays until the job ends */
    static_cast<X509Registration *>(b)->ulCsrPending = 1;
    EXPECT_EQ(X509CertStoreUnregister(store_, b), ERR_OK);
    EXPECT_EQ(X509CertStoreUnregister(store_, b), ERR_INVALID_HANDLE) << "unregistered once only";
    EXPECT_EQ(Lookup(b, nullptr, &r), "");
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
    // The pending mark kept the object alive after the unregister, so it may still be accessed
    // here. The test plays the end of the job: first the mark goes back to 0, then the
    // registration is released.
    static_cast<X509Registration *>(b)->ulCsrPending = 0;
    X509CertStoreReleaseRegistration(static_cast<X509Registration *>(b));
    EXPECT_EQ(X509CertStoreUnregister(store_, a), ERR_OK);
    EXPECT_EQ(X509CertStoreUnregister(store_, a), ERR_INVALID_HANDLE);
    // Both handles are used up, so TearDown must not unregister them again.
    regs_.clear();
    EXPECT_EQ(X509CertStoreGetFirstRegistration(&r), nullptr);
    EXPECT_EQ(r, ERR_NO_OBJECT);

    RTS_UI64 t = 1000, out = 0;
    EXPECT_EQ(X509CertAddDays(&t, 365, &out), ERR_OK);
    // Times are in milliseconds: 365 days are 365 * 86400000 = 31536000000, which does not fit
    // into 32 bits, hence the ull.
    EXPECT_EQ(out, 1000u + 365ull * 86400000u);
    EXPECT_EQ(X509CertAddDays(&t, 0, &out), ERR_OK);
    EXPECT_EQ(out, 1000u);
    EXPECT_EQ(X509CertAddDays(nullptr, 1, &out), ERR_PARAMETER);
}

// The certificates are added from worst to best, so that a single criterion decides at each step
// and the new one has to win.
TEST_F(CertUseCases, BestOwnCertificateThatFits)
{
    Desc d;
    d.Subject(kOidCN, "Alpha").Usage(X509_KEY_USAGE_DIGITAL_SIGNATURE);
    RTS_HANDLE reg = Register(0x2001, d);
    Add("self-long", X509_TRUST_LEVEL_TRUSTED);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(Lookup(reg, nullptr, &r), "") << "a trusted certificate is no own one";
    EXPECT_EQ(r, ERR_NO_OBJECT);
    // With 400 days it has the latest notAfter of all, so it would win over the other self-signed
    // ones if the missing key usage were accepted.
    Add("nokeyusage");
    EXPECT_EQ(Lookup(reg), "") << "no key usage, none allowed";
    Add("self-mid");
    EXPECT_EQ(Lookup(reg), "self-mid");
    Add("self-mid-big");
    EXPECT_EQ(Lookup(reg), "self-mid-big") << "same notAfter: the longer key";
    // 300 days with 2048 bits beat 200 days with 3072 bits, so notAfter counts before the key
    // length.
    Add("self-long");
    EXPECT_EQ(Lookup(reg), "self-long") << "the later notAfter";
    // It ends after 10 days and still beats the 300 days of self-long, so the issuer counts before
    // notAfter.
    Add("ca-short");
    EXPECT_EQ(Lookup(reg), "ca-short") << "issued by a CA beats self-signed";
    d.ExtUsage(kOidServerAuth);
    // The store holds its own copy of the description, so the change to d takes effect only by
    // registering again.
    reg = Register(0x2001, d);
    EXPECT_EQ(Lookup(reg), "") << "no extended key usage in any";

    Desc empty;
    RTS_HANDLE regEmpty = Register(0x2002, empty);
    EXPECT_EQ(Lookup(regEmpty), "") << "an empty subject list does not fit every subject";
    Add("empty");
    EXPECT_EQ(Lookup(regEmpty), "empty");
    // Several lookups above found nothing, but no expired certificate was involved, so none of
    // them may post an event.
    EXPECT_TRUE(ValidityEvents::seen.empty());
}

TEST_F(CertUseCases, OnlyExpiredCertificatesPostTheNotValidEvent)
{
    Desc d;
    d.Subject(kOidCN, "Gamma");
    RTS_HANDLE reg = Register(0x2003, d);
    Add("old");
    const RTS_I64 mark = LogProbeMark();
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(Lookup(reg, nullptr, &r), "");
    EXPECT_EQ(r, ERR_NO_OBJECT);
    ASSERT_EQ(ValidityEvents::seen.size(), 1u);
    const auto &e = ValidityEvents::seen[0];
    EXPECT_EQ(e.id, X509CERTSTORE_EVT_NOT_VALID);
    EXPECT_EQ(e.thumbprint, Fingerprint(dir_, "old.pem"));
    EXPECT_EQ(e.issuer, "/CN=Gamma");
    EXPECT_EQ(e.component, "0x2003");
    const std::string end = Sh(dir_, "date -u -d \"$(openssl x509 -in old.pem -noout -enddate | cut -d= -f2)\" +%s");
    // date prints seconds and the event carries milliseconds.
    EXPECT_EQ(e.notAfter, std::stoull(end) * 1000u);
    /* the five lines are debug lines of the component's filter */
    const bool debugShown = (CmpOpenSSLGetLogFilter().uClassFilter & LOG_DEBUG) != 0;
    EXPECT_EQ(LogProbeContains(mark, "certValidityEvtParam.pszThumbprint: " + Fingerprint(dir_, "old.pem")), debugShown);
    EXPECT_EQ(LogProbeContains(mark, "certValidityEvtParam.pszUseCaseComponent: 0x2003"), debugShown);
    // One second after notBefore lies inside the validity period, which ran from 20 to 2 days ago.
    const RTS_UI64 past = e.notBefore + 1000;
    EXPECT_EQ(Lookup(reg, &past), "old") << "valid at the given time";
    // The same moment as the first lookup in effect, but passed explicitly: the certificate is
    // still refused, now without an event.
    const RTS_UI64 now = static_cast<RTS_UI64>(time(nullptr)) * 1000u;
    EXPECT_EQ(Lookup(reg, &now), "");
    EXPECT_EQ(ValidityEvents::seen.size(), 1u) << "with a time given no event";
}

TEST_F(CertUseCases, DailyEventReportsHowFarCertificatesCover)
{
    Desc delta, epsilon;
    delta.Subject(kOidCN, "Delta");
    epsilon.Subject(kOidCN, "Epsilon");
    Register(0x2004, delta);
    Register(0x2005, epsilon);
    for (const char *s : {"a", "b", "c", "d"})
        Add(s);
    // Called directly instead of waiting for the daily run. It posts one event per use case, in
    // the order of registration.
    X509CertStoreCheckValidity();
    ASSERT_EQ(ValidityEvents::seen.size(), 2u);
    EXPECT_EQ(ValidityEvents::seen[0].id, X509CERTSTORE_EVT_VALIDITY);
    // A ends on day 10 and B starts on day 5, so the cover reaches to day 40 and B is reported. C
    // also ends on day 10, but D starts on day 12, so the cover stops at C.
    EXPECT_EQ(ValidityEvents::seen[0].thumbprint, Fingerprint(dir_, "b.pem")) << "B continues A";
    EXPECT_EQ(ValidityEvents::seen[1].thumbprint, Fingerprint(dir_, "c.pem")) << "a gap after C";
    const std::string end = Sh(dir_, "date -u -d \"$(openssl x509 -in b.pem -noout -enddate | cut -d= -f2)\" +%s");
    EXPECT_EQ(ValidityEvents::seen[0].notAfter, std::stoull(end) * 1000u);
}

} // namespace
