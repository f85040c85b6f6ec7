// Signed and enveloped CMS messages and RFC 3161 time stamps made by the openssl command line,
// checked by the store: signer chains decided by the trusted and untrusted levels, detached and
// attached content in DER and PEM, a signer without the signing purpose, decryption with an own
// certificate's stored key, and time-stamp responses against their data, an imprint and the time
// the command line shows.
#include "CryptoApiFixture.h"
#include "CertStoreFixture.h"

namespace {

// Run once by sh in the suite's directory. Later steps read what earlier ones wrote, so their
// order counts. root.pem signs the three leaf certificates, each with the extension file of its
// own name; recip.pem is self-signed and outside that chain. The literal is raw, so the backslash
// escapes reach printf, which turns them into a zero byte and a line end: data.bin is 14 + 1 + 27
// + 2 = 44 bytes. The -binary option keeps openssl from rewriting those bytes as text before
// signing.
const char *const kMake = R"SH(
set -e
cat > ca.ext <<X
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
X
cat > signer.ext <<X
keyUsage=critical,digitalSignature
X
cat > server.ext <<X
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
X
cat > tsa.ext <<X
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
X
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj /CN=CmsRoot -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
for n in signer server tsa; do
  openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=Cms-$n
  openssl x509 -req -in $n.csr -CA root.pem -CAkey root.key -set_serial 0x$(openssl rand -hex 8) -days 10 -extfile $n.ext -out $n.pem
done
openssl req -x509 -newkey rsa:2048 -nodes -keyout recip.key -out recip.pem -subj /CN=CmsRecipient -days 30
printf 'signed content\000with a zero byte and a line\r\n' > data.bin
printf 'other content' > other.bin
openssl cms -sign -binary -nodetach -in data.bin -signer signer.pem -inkey signer.key -outform DER -out attached.der
openssl cms -sign -binary -nodetach -in data.bin -signer signer.pem -inkey signer.key -outform PEM -out attached.pem
openssl cms -sign -binary -in data.bin -signer signer.pem -inkey signer.key -outform DER -out detached.der
openssl cms -sign -binary -in data.bin -signer signer.pem -inkey signer.key -outform PEM -out detached.pem
openssl cms -sign -binary -nodetach -in data.bin -signer server.pem -inkey server.key -outform DER -out server.der
openssl cms -encrypt -binary -aes-256-cbc -in data.bin -recip recip.pem -outform DER -out enveloped.der
openssl cms -encrypt -binary -aes-256-cbc -in data.bin -recip recip.pem -outform PEM -out enveloped.pem
cat > ts.cnf <<X
[ tsa ]
default_tsa = tsa1
[ tsa1 ]
dir = .
serial = ./tsaserial
crypto_device = builtin
signer_cert = ./tsa.pem
signer_key = ./tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
X
echo 01 > tsaserial
openssl ts -query -data data.bin -sha256 -cert -out req.tsq
openssl ts -reply -queryfile req.tsq -config ts.cnf -section tsa1 -out resp.tsr
openssl ts -reply -in resp.tsr -text | sed -n 's/^Time stamp: //p' > resp.time
date -u -d "$(cat resp.time)" +%s > resp.secs
openssl dgst -sha256 -binary data.bin > data.sha256
)SH";

// The files are made once and shared through dir_, while store_ and root_ are new for each test. A
// test that needs a valid chain must call Trust itself, because SetUp only parses the root and
// adds it to no level.
class CertCms : public CryptoApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = CryptoApiEnvironment::Dir() + "/certcms";
        mkdir(dir_.c_str(), 0700);
        std::ofstream(dir_ + "/make.sh") << kMake;
        bool ok = false;
        Sh(dir_, "sh make.sh", &ok);
        ASSERT_TRUE(ok);
    }
    void SetUp() override
    {
        CryptoApiTest::SetUp();
        RTS_RESULT r = ERR_FAILED;
        store_ = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
        ASSERT_EQ(r, ERR_OK);
        root_ = Parse("root");
    }
    void TearDown() override
    {
        X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, root_, 0);
        X509CertClose(root_);
        EXPECT_EQ(X509CertStoreClose(store_), ERR_OK);
    }
    // Returns a new handle that the caller closes with X509CertClose. A failed parse is recorded
    // with EXPECT_EQ, as an ASSERT macro cannot be used in a function that returns a value, so the
    // test then runs on.
    static RTS_HANDLE Parse(const std::string &stem)
    {
        In pem(ReadBytes(dir_ + "/" + stem + ".pem"));
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&pem.bs, X509_FORMAT_PEM, &r);
        EXPECT_EQ(r, ERR_OK) << stem;
        return h;
    }
    void Trust(X509TrustLevel level) { ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, root_, level), ERR_OK); }
    static Bytes File(const std::string &name)
    {
        std::string s = ReadBytes(dir_ + "/" + name);
        return Bytes(s.begin(), s.end());
    }
    static inline std::string dir_;
    RTS_HANDLE store_ = RTS_INVALID_HANDLE;
    RTS_HANDLE root_ = RTS_INVALID_HANDLE;
};

TEST_F(CertCms, SignedDataAgainstTheTrustedRoot)
{
    Trust(X509_TRUST_LEVEL_TRUSTED);
    const Bytes data = File("data.bin");
    RTS_HANDLE signer = Parse("signer");
    // Two encodings times two content modes. The flag selects which pointer is null in the calls
    // below: a detached message gets the content as input and no output, an attached one gets no
    // input and an output that receives the 44 content bytes.
    const struct {
        const char *file;
        RTS_I16 format;
        bool detached;
    } cases[] = {{"attached.der", X509_FORMAT_DER, false}, {"attached.pem", X509_FORMAT_PEM, false},
                 {"detached.der", X509_FORMAT_DER, true}, {"detached.pem", X509_FORMAT_PEM, true}};
    for (const auto &c : cases) {
        In cms(File(c.file));
        In content(data);
        Out out(256);
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(X509CertCmsVerify2(store_, &cms.bs, c.format, c.detached ? &content.bs : nullptr, c.detached ? nullptr : &out.bs, &h),
                  ERR_OK)
            << c.file;
        if (!c.detached) {
            EXPECT_EQ(out.Content(), data) << c.file;
        }
        // The returned handle must be for the certificate that signed, and X509CertCompare gives 1
        // for a match. The handle belongs to the caller and is closed in each round.
        EXPECT_EQ(X509CertCompare(h, signer), 1) << c.file;
        X509CertClose(h);
        EXPECT_EQ(X509CertCmsVerify(store_, &cms.bs, c.format, c.detached ? &content.bs : nullptr, c.detached ? nullptr : &out.bs),
                  ERR_OK)
            << c.file;
    }
    /* detached over other content: the signature does not verify */
    In detached(File("detached.der")), other(File("other.bin"));
    // The signer's chain is still trusted here, and only the content differs from what was signed.
    // That is why the expected result is ERR_INVALID_SIGNATURE and not the 1818 that the next test
    // expects for a refused signer.
    EXPECT_EQ(X509CertCmsVerify(store_, &detached.bs, X509_FORMAT_DER, &other.bs, nullptr), ERR_INVALID_SIGNATURE);
    X509CertClose(signer);
}

TEST_F(CertCms, SignedDataRefusedOrBad)
{
    In attached(File("attached.der")), detached(File("detached.der")), server(File("server.der")), data(File("data.bin"));
    Out out(256);
    /* root not trusted at all, or in the untrusted level */
    EXPECT_EQ(X509CertCmsVerify(store_, &attached.bs, X509_FORMAT_DER, nullptr, &out.bs), 1818);
    Trust(X509_TRUST_LEVEL_UNTRUSTED);
    EXPECT_EQ(X509CertCmsVerify(store_, &attached.bs, X509_FORMAT_DER, nullptr, &out.bs), 1818);
    // Taken out before it is added as trusted, so the root is in one level only for the rest of
    // the test. The table below relies on that trust: a row's refusal then comes from its
    // arguments and not from the chain.
    ASSERT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, root_, 0), ERR_OK);
    Trust(X509_TRUST_LEVEL_TRUSTED);
    /* a signer allowed only for TLS servers is refused, as the command line refuses it */
    bool ok = true;
    // ok starts as true, so the check below passes only if the command really reported a failure.
    Sh(dir_, "openssl cms -verify -binary -inform DER -in server.der -CAfile root.pem -out /dev/null", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(X509CertCmsVerify(store_, &server.bs, X509_FORMAT_DER, nullptr, &out.bs), 1818);

    In garbage(Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    Out none(-1);
    RtsByteString empty = {0, 0, nullptr, 0};
    // A marker value that no call may overwrite. The whole table shares this one variable, so a
    // failing call that wrote a handle would show in the last check.
    RTS_HANDLE h = reinterpret_cast<RTS_HANDLE>(0x1234);
    // Two rows use the wrong call form for their message: a detached message without content, and
    // an attached message called like a detached one, with data as input and no output. The dead
    // store is the address of a local object, a real pointer that was never a store handle, and it
    // alone gives ERR_INVALID_HANDLE.
    const struct {
        const char *what;
        RTS_HANDLE store;
        RtsByteString *cms;
        RTS_I16 format;
        RtsByteString *in;
        RtsByteString *out;
        RTS_RESULT result;
    } cases[] = {
        {"undecodable", store_, &garbage.bs, X509_FORMAT_DER, nullptr, &out.bs, ERR_PARAMETER},
        {"DER read as PEM", store_, &attached.bs, X509_FORMAT_PEM, nullptr, &out.bs, ERR_PARAMETER},
        {"format 2", store_, &attached.bs, 2, nullptr, &out.bs, ERR_PARAMETER},
        {"no bytes", store_, &empty, X509_FORMAT_DER, nullptr, &out.bs, ERR_PARAMETER},
        {"detached without content", store_, &detached.bs, X509_FORMAT_DER, nullptr, &out.bs, ERR_PARAMETER},
        {"attached without out", store_, &attached.bs, X509_FORMAT_DER, &data.bs, nullptr, ERR_PARAMETER},
        {"attached, out without data area", store_, &attached.bs, X509_FORMAT_DER, nullptr, &none.bs, ERR_PARAMETER},
        {"dead store", reinterpret_cast<RTS_HANDLE>(&out), &attached.bs, X509_FORMAT_DER, nullptr, &out.bs, ERR_INVALID_HANDLE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(X509CertCmsVerify2(c.store, c.cms, c.format, c.in, c.out, &h), c.result) << c.what;
    }
    EXPECT_EQ(h, reinterpret_cast<RTS_HANDLE>(0x1234)); /* untouched when nothing verified */
}

// Decryption needs two things together: a stored private key and a handle at the own level for the
// matching certificate. The test sets up both from recip.key and recip.pem, and the table then
// uses handles that lack one or the other. No chain is checked, so Trust is not called.
TEST_F(CertCms, EnvelopedDataWithAnOwnCertificatesKey)
{
    In key(File("recip.key"));
    KeyObj stored;
    ASSERT_EQ(CryptoImportAsymmetricKey(&key.bs, 1, 1, &stored.key), ERR_OK);
    Out id(20);
    ASSERT_EQ(CryptoStorePrivateKey(&stored.key, &id.bs), ERR_OK);
    RTS_HANDLE parsed = Parse("recip");
    RTS_RESULT r = ERR_FAILED;
    // X509_dup makes a separate copy, so parsed and own hold equal certificates in separate
    // objects. They differ in level, and the first table row shows that the parsed handle cannot
    // decrypt although the key is stored.
    RTS_HANDLE own = X509CertHandleNew(X509_dup(X509CertGetX509(parsed)), X509_TRUST_LEVEL_OWN, 1, &r);
    ASSERT_EQ(r, ERR_OK);
    const Bytes data = File("data.bin");
    for (const auto &[file, format] : {std::pair{"enveloped.der", X509_FORMAT_DER}, std::pair{"enveloped.pem", X509_FORMAT_PEM}}) {
        In cms(File(file));
        Out out(256);
        EXPECT_EQ(X509CertCmsDecrypt(store_, own, &cms.bs, static_cast<RTS_I16>(format), &out.bs), ERR_OK) << file;
        EXPECT_EQ(out.Content(), data) << file;
    }
    In cms(File("enveloped.der")), signed_(File("attached.der"));
    // small offers 4 bytes for 44 bytes of content, so the row with it must fail instead of
    // returning a cut result.
    Out out(256), none(-1), small(4);
    RTS_HANDLE signer = Parse("signer");
    RTS_HANDLE ownSigner = X509CertHandleNew(X509_dup(X509CertGetX509(signer)), X509_TRUST_LEVEL_OWN, 1, &r);
    const struct {
        const char *what;
        RTS_HANDLE store, cert;
        RtsByteString *cms;
        RTS_I16 format;
        RtsByteString *out;
        RTS_RESULT result;
    } cases[] = {
        {"parsed handle: no key", store_, parsed, &cms.bs, X509_FORMAT_DER, &out.bs, ERR_PARAMETER},
        {"own without a key file", store_, ownSigner, &cms.bs, X509_FORMAT_DER, &out.bs, ERR_PARAMETER},
        {"dead handle", store_, reinterpret_cast<RTS_HANDLE>(&out), &cms.bs, X509_FORMAT_DER, &out.bs, ERR_PARAMETER},
        {"out without data area", store_, own, &cms.bs, X509_FORMAT_DER, &none.bs, ERR_PARAMETER},
        {"format 3", store_, own, &cms.bs, 3, &out.bs, ERR_PARAMETER},
        {"signed, not enveloped", store_, own, &signed_.bs, X509_FORMAT_DER, &out.bs, ERR_FAILED},
        {"out too small", store_, own, &cms.bs, X509_FORMAT_DER, &small.bs, ERR_FAILED},
        {"dead store", RTS_INVALID_HANDLE, own, &cms.bs, X509_FORMAT_DER, &out.bs, ERR_INVALID_HANDLE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(X509CertCmsDecrypt(c.store, c.cert, c.cms, c.format, c.out), c.result) << c.what;

    char keyDir[512] = {};
    ASSERT_EQ(SysFileGetPath2(CRYPTO_KEY_DIR_EXPORTABLE, SYSFILE_PATHKIND_FULL, keyDir, sizeof(keyDir)), ERR_OK);
    // The stored key is a file of its own, named by the hex digits of its 20-byte id. Closing the
    // handles below is not relied on to remove it, so it is deleted here and does not stay for
    // later tests.
    unlink((std::string(keyDir) + "/" + Hex(id.Content()) + ".key").c_str());
    for (RTS_HANDLE h : {parsed, own, signer, ownSigner})
        X509CertClose(h);
}

TEST_F(CertCms, TimeStampResponses)
{
    Trust(X509_TRUST_LEVEL_TRUSTED);
    In resp(File("resp.tsr")), data(File("data.bin")), other(File("other.bin")), imprint(File("data.sha256"));
    // Flips the lowest bit of the first byte and keeps the 32-byte length, so a refusal must come
    // from the value and not from the size.
    Bytes wrong = imprint.buf;
    wrong[0] ^= 1;
    In wrongImprint(wrong);
    // The store reports milliseconds while resp.secs has seconds: 1700000000 becomes
    // 1700000000000. The seconds come from the text that the command line printed, so the store's
    // reading of the time is compared with an independent one.
    const RTS_UI64 expected = std::stoull(ReadBytes(dir_ + "/resp.secs")) * 1000u;
    ASSERT_GT(expected, 0u);
    RTS_UI64 at = 0;
    EXPECT_EQ(X509CertVerify3161TimestampResponse(store_, &resp.bs, &data.bs, nullptr, &at), ERR_OK);
    EXPECT_EQ(at, expected);
    at = 0;
    EXPECT_EQ(X509CertVerify3161TimestampResponse(store_, &resp.bs, nullptr, &imprint.bs, &at), ERR_OK);
    EXPECT_EQ(at, expected);
    EXPECT_EQ(imprint.buf, File("data.sha256")); /* the caller's imprint is left as it was */
    EXPECT_EQ(X509CertVerify3161TimestampResponse(store_, &resp.bs, &data.bs, nullptr, nullptr), ERR_OK);

    In garbage(Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    RtsByteString empty = {0, 0, nullptr, 0};
    // Data takes precedence: with good data the wrong imprint does not matter and the result is
    // ERR_OK. An empty response string and a null response pointer are different cases, with
    // ERR_PARAMETER expected for the first and ERR_FAILED for the second.
    const struct {
        const char *what;
        RtsByteString *resp, *data, *imprint;
        RTS_RESULT result;
    } cases[] = {
        {"other data", &resp.bs, &other.bs, nullptr, ERR_INVALID_SIGNATURE},
        {"other imprint", &resp.bs, nullptr, &wrongImprint.bs, ERR_INVALID_SIGNATURE},
        {"data wins over imprint", &resp.bs, &data.bs, &wrongImprint.bs, ERR_OK},
        {"neither data nor imprint", &resp.bs, nullptr, nullptr, ERR_FAILED},
        {"not a response", &garbage.bs, &data.bs, nullptr, ERR_FAILED},
        {"no response", &empty, &data.bs, nullptr, ERR_PARAMETER},
        {"no response, data and imprint", nullptr, &data.bs, &imprint.bs, ERR_FAILED},
    };
    for (const auto &c : cases)
        EXPECT_EQ(X509CertVerify3161TimestampResponse(store_, c.resp, c.data, c.imprint, nullptr), c.result) << c.what;
}

// There is no Trust call here, so the chain of the time-stamp authority ends at a root the store
// does not trust. The query was made with -cert, so the response carries the authority's
// certificate, which is how the store gets hold of one that the test never added.
TEST_F(CertCms, TimeStampOfAnUntrustedAuthorityGoesIntoQuarantine)
{
    In resp(File("resp.tsr")), data(File("data.bin"));
    RTS_HANDLE tsa = Parse("tsa");
    char tp[41];
    ASSERT_EQ(X509CertGetThumbprintString(tsa, sizeof(tp), tp), ERR_OK);
    EXPECT_EQ(X509CertVerify3161TimestampResponse(store_, &resp.bs, &data.bs, nullptr, nullptr), ERR_INVALID_SIGNATURE);
    const std::vector<std::string> quarantine = ListThumbprints(X509_TRUST_LEVEL_QUARANTINE);
    EXPECT_NE(std::find(quarantine.begin(), quarantine.end(), tp), quarantine.end());
    /* signed data is verified without a store handle for the thread: nothing is quarantined */
    RTS_HANDLE signer = Parse("signer");
    char signerTp[41];
    ASSERT_EQ(X509CertGetThumbprintString(signer, sizeof(signerTp), signerTp), ERR_OK);
    In attached(File("attached.der"));
    Out out(256);
    EXPECT_EQ(X509CertCmsVerify(store_, &attached.bs, X509_FORMAT_DER, nullptr, &out.bs), 1818);
    const std::vector<std::string> after = ListThumbprints(X509_TRUST_LEVEL_QUARANTINE);
    EXPECT_EQ(std::find(after.begin(), after.end(), signerTp), after.end());
    // A second proof that the certificate is there: adding it again must report a duplicate. It is
    // then removed, so that later tests do not find it in quarantine.
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, tsa, X509_TRUST_LEVEL_QUARANTINE), ERR_DUPLICATE);
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, tsa, 0), ERR_OK);
    X509CertClose(tsa);
    X509CertClose(signer);
}

} // namespace
