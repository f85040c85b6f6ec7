// OIDs and certificate descriptions: dotted text in and out, names, inline and heap bytes, the deep
// copy and its release, and the extensions made from a description as the command line reads them
// back from a certificate signed with them.
#include "CryptoApiFixture.h"
#include "CertStoreFixture.h"
#include "CertInfoInternal.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string.h>

namespace {

std::string Text(const RtsByteString &bs)
{
    // Reads up to the terminating 0 and ignores ui32Len, which for a cut text is larger than the
    // buffer. The bytes must therefore be 0-terminated.
    return std::string(reinterpret_cast<const char *>(bs.pByData));
}

RtsOID Oid(const char *psz)
{
    RtsOID oid = {};
    // ERR_OK alone proves little, since RtsOIDCreate also returns it for text it does not take as
    // an OID; the length check below catches that case. A long OID keeps its bytes on the heap, so
    // the caller has to release it with RtsOIDClear.
    EXPECT_EQ(RtsOIDCreate(psz, &oid), ERR_OK) << psz;
    EXPECT_GT(oid.ui32Len, 0u) << psz;
    return oid;
}

/* An OID of 17 content bytes. */
const char *const kLongOid = "1.3.6.1.4.1.311.21.8.1.2.3.4.5.6.7.8";

class CertInfoRecords : public CryptoApiTest {};

TEST_F(CertInfoRecords, OidFromTextAndBack)
{
    RtsOID oid = Oid("1.3.6.1.5.5.7.3.1");
    EXPECT_EQ(oid.ui32Len, 8u);
    // The first two numbers share one byte, 1 * 40 + 3 = 43 = 0x2B, and the seven others are below
    // 128 and take one byte each: 8 bytes for 9 numbers.
    const RTS_UI8 der[8] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
    EXPECT_EQ(memcmp(oid.bytes.abyInline, der, 8), 0);
    Out text(64);
    ASSERT_EQ(RtsOIDGetID(&oid, &text.bs), ERR_OK);
    EXPECT_EQ(Text(text.bs), "1.3.6.1.5.5.7.3.1");
    // Nine digits and eight dots; the terminating 0 is not counted.
    EXPECT_EQ(text.bs.ui32Len, 17u);
    ASSERT_EQ(RtsOIDGetName(&oid, &text.bs), ERR_OK);
    EXPECT_EQ(Text(text.bs), "TLS Web Server Authentication");
    // An OID without a known name gives its dotted text in place of a name.
    RtsOID unknown = Oid("1.2.3.4.5");
    ASSERT_EQ(RtsOIDGetName(&unknown, &text.bs), ERR_OK);
    EXPECT_EQ(Text(text.bs), "1.2.3.4.5");

    /* a cut text: 0-terminated, used length the whole text's */
    Out small(5);
    ASSERT_EQ(RtsOIDGetID(&oid, &small.bs), ERR_OK);
    // Five bytes hold four characters and the terminating 0.
    EXPECT_EQ(Text(small.bs), "1.3.");
    // This is how a caller notices the cut, as the result is still ERR_OK: the whole text needs 17
    // and the buffer has 5.
    EXPECT_GE(small.bs.ui32Len, small.bs.ui32MaxLen);
    // Neither has room for even the terminating 0, so these calls fail and do not act as size
    // queries.
    Out none(-1), zero(0);
    EXPECT_EQ(RtsOIDGetID(&oid, &none.bs), ERR_BUFFERSIZE);
    EXPECT_EQ(RtsOIDGetName(&oid, &zero.bs), ERR_BUFFERSIZE);
    EXPECT_EQ(RtsOIDGetID(nullptr, &text.bs), ERR_PARAMETER);
    EXPECT_EQ(RtsOIDGetID(&oid, nullptr), ERR_PARAMETER);
    RtsOID empty = {};
    EXPECT_EQ(RtsOIDGetID(&empty, &text.bs), ERR_FAILED);
}

TEST_F(CertInfoRecords, OnlyNumericTextsAreOids)
{
    for (const char *psz : {"commonName", "CN", "", "1.x.3", "not an oid"}) {
        RtsOID oid;
        // The pattern makes an untouched record visible: four bytes of 0x5A read as 0x5A5A5A5A.
        // The record must not go to RtsOIDClear, because its heap pointer is only this pattern.
        memset(&oid, 0x5A, sizeof(oid));
        EXPECT_EQ(RtsOIDCreate(psz, &oid), ERR_OK) << psz;
        EXPECT_EQ(oid.ui32Len, 0x5A5A5A5Au) << psz << ": left unchanged";
    }
    RtsOID oid = {};
    EXPECT_EQ(RtsOIDCreate(nullptr, &oid), ERR_PARAMETER);
    EXPECT_EQ(RtsOIDCreate("2.5.4.3", nullptr), ERR_PARAMETER);
}

TEST_F(CertInfoRecords, LongOidOnTheHeapAndCleared)
{
    RtsOID oid = Oid(kLongOid);
    ASSERT_EQ(oid.ui32Len, 17u);
    Out text(80);
    ASSERT_EQ(RtsOIDGetID(&oid, &text.bs), ERR_OK);
    EXPECT_EQ(Text(text.bs), kLongOid);
    RtsOID copy = {};
    copy.ui32Extra = 0;
    // Differs from the 0 in the copy, so the 77 found there later can only come from RtsOIDCopy.
    oid.ui32Extra = 77;
    ASSERT_EQ(RtsOIDCopy(&oid, &copy), ERR_OK);
    // Each record must own its bytes, because both are cleared below.
    EXPECT_NE(copy.bytes.pbyHeap, oid.bytes.pbyHeap);
    EXPECT_EQ(RtsOIDEqual(&oid, &copy), 1);
    EXPECT_EQ(copy.ui32Extra, 77u);
    // 99999 needs three bytes, which makes 8 in all; that is short enough to be held inline, so
    // nothing has to be released.
    RtsOID shorter = Oid("1.3.6.1.4.1.99999");
    EXPECT_EQ(RtsOIDEqual(&oid, &shorter), 0);
    EXPECT_EQ(RtsOIDEqual(&oid, nullptr), 0);
    EXPECT_EQ(RtsOIDClear(&oid), ERR_OK);
    EXPECT_EQ(RtsOIDClear(&copy), ERR_OK);
    EXPECT_EQ(oid.ui32Len, 0u);
    EXPECT_EQ(oid.bytes.pbyHeap, nullptr);
    EXPECT_EQ(RtsOIDClear(nullptr), ERR_PARAMETER);
}

/* A description with every part filled, as a component would give it. */
struct Described {
    // Fills info with pointers to the members of this same object. A copied Described would still
    // point into the first one, so it is handed on by reference only.
    Described()
    {
        EXPECT_EQ(X509CertInfoInit(&info, sizeof(info)), ERR_OK);
        subject[0] = {Oid("2.5.4.10"), const_cast<char *>("Beta")};
        subject[1] = {Oid("2.5.4.3"), const_cast<char *>("Alpha")};
        info.subject = {2, subject};
        // The issuer is the second subject entry alone, CN=Alpha, and shares its memory with the
        // subject. That works because this info is never given to X509CertInfoExit.
        info.issuer = {1, subject + 1};
        // The type says which member of value is filled and read, so the two have to be set
        // together.
        alt[0].ui16Type = X509_ALTNAME_DNS;
        alt[0].value.pszText = const_cast<char *>("host.example");
        alt[1].ui16Type = X509_ALTNAME_IPV4;
        memcpy(alt[1].value.abyIPv4, "\x7f\x00\x00\x01", 4);
        alt[2].ui16Type = X509_ALTNAME_RID;
        alt[2].value.oid = Oid(kLongOid);
        alt[3].ui16Type = X509_ALTNAME_EMAIL;
        alt[3].value.pszText = const_cast<char *>("a@host.example");
        alt[4].ui16Type = X509_ALTNAME_URI;
        alt[4].value.pszText = const_cast<char *>("urn:x");
        info.altNames = {5, alt};
        eku[0] = Oid("1.3.6.1.5.5.7.3.1");
        eku[1] = Oid(kLongOid);
        info.ui32ExtKeyUsageCount = 2;
        info.pExtKeyUsages = eku;
        // Milliseconds since 1970; this one is 2023-11-14 22:13:20 UTC.
        info.notBefore = 1700000000000ull;
        info.notAfter = 1800000000000ull;
        // Decipher only is the ninth usage bit and lies outside the first byte, so this choice
        // covers both bytes of the usage.
        info.ui32KeyUsage = X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_AGREEMENT | X509_KEY_USAGE_DECIPHER_ONLY;
        info.signatureAlgorithm = Oid("1.2.840.10045.4.3.2");
    }
    ~Described()
    {
        // Only the two 17-byte OIDs own heap memory. The others are inline, the texts are literals
        // and the arrays are members.
        RtsOIDClear(&alt[2].value.oid);
        RtsOIDClear(&eku[1]);
    }
    X509CertInfo info;
    X509CertNameEntry subject[2];
    X509CertAltName alt[5] = {};
    RtsOID eku[2];
};

TEST_F(CertInfoRecords, InitCopyExit)
{
    X509CertInfo info;
    // One byte below the 120 the record needs.
    EXPECT_EQ(X509CertInfoInit(&info, 119), ERR_PARAMETER);
    EXPECT_EQ(X509CertInfoInit(nullptr, 120), ERR_PARAMETER);
    ASSERT_EQ(X509CertInfoInit(&info, 120), ERR_OK);
    EXPECT_EQ(info.ui32Size, 120u);
    EXPECT_EQ(X509CertInfoExit(&info), ERR_OK);
    // A second exit has to be harmless, so the first must leave no pointer behind that could be
    // released again.
    EXPECT_EQ(X509CertInfoExit(&info), ERR_OK);
    EXPECT_EQ(info.ui32Size, 0u);
    EXPECT_EQ(X509CertInfoExit(nullptr), ERR_PARAMETER);

    Described d;
    X509CertInfo copy;
    ASSERT_EQ(X509CertInfoInit(&copy, 120), ERR_OK);
    ASSERT_EQ(X509CertInfoCopy(&d.info, &copy), ERR_OK);
    EXPECT_EQ(copy.ui32Size, 120u);
    EXPECT_EQ(copy.notBefore, d.info.notBefore);
    EXPECT_EQ(copy.notAfter, d.info.notAfter);
    EXPECT_EQ(copy.ui32KeyUsage, d.info.ui32KeyUsage);
    ASSERT_EQ(copy.subject.ui32Count, 2u);
    // Different address but equal text: the copy has to outlive its source.
    EXPECT_NE(copy.subject.pEntries[1].pszValue, d.subject[1].pszValue);
    EXPECT_STREQ(copy.subject.pEntries[1].pszValue, "Alpha");
    EXPECT_EQ(RtsOIDEqual(&copy.subject.pEntries[0].oid, &d.subject[0].oid), 1);
    ASSERT_EQ(copy.issuer.ui32Count, 1u);
    ASSERT_EQ(copy.altNames.ui32Count, 5u);
    EXPECT_STREQ(copy.altNames.pNames[0].value.pszText, "host.example");
    EXPECT_EQ(memcmp(copy.altNames.pNames[1].value.abyIPv4, "\x7f\x00\x00\x01", 4), 0);
    EXPECT_EQ(RtsOIDEqual(&copy.altNames.pNames[2].value.oid, &d.alt[2].value.oid), 1);
    EXPECT_NE(copy.altNames.pNames[2].value.oid.bytes.pbyHeap, d.alt[2].value.oid.bytes.pbyHeap);
    ASSERT_EQ(copy.ui32ExtKeyUsageCount, 2u);
    EXPECT_EQ(RtsOIDEqual(&copy.pExtKeyUsages[1], &d.eku[1]), 1);
    EXPECT_EQ(RtsOIDEqual(&copy.signatureAlgorithm, &d.info.signatureAlgorithm), 1);
    // Releases only what the copy owns; d stays intact and is the source again below.
    EXPECT_EQ(X509CertInfoExit(&copy), ERR_OK);

    /* an alternative name of a kind the records do not describe: that part stays empty and the
       parts after it are not copied */
    d.alt[3].ui16Type = 3;
    ASSERT_EQ(X509CertInfoInit(&copy, 120), ERR_OK);
    EXPECT_EQ(X509CertInfoCopy(&d.info, &copy), ERR_FAILED);
    EXPECT_EQ(copy.subject.ui32Count, 2u);
    EXPECT_EQ(copy.altNames.ui32Count, 0u);
    EXPECT_EQ(copy.altNames.pNames, nullptr);
    EXPECT_EQ(copy.ui32ExtKeyUsageCount, 0u);
    EXPECT_EQ(copy.signatureAlgorithm.ui32Len, 0u);
    // Needed after the failed copy too, since the subject had already been copied and belongs to
    // this record.
    EXPECT_EQ(X509CertInfoExit(&copy), ERR_OK);
    EXPECT_EQ(X509CertInfoCopy(nullptr, &copy), ERR_FAILED);
    EXPECT_EQ(X509CertInfoCopy(&d.info, nullptr), ERR_FAILED);
}

TEST_F(CertInfoRecords, KeyUsageBitsBothWays)
{
    // Within the low byte the order is reversed, 0x1 to 0x80 and 0x80 to 0x1, while the ninth bit
    // 0x100 becomes 0x8000. All nine together give 0x80FF.
    const struct {
        RTS_UI32 bits, library;
    } cases[] = {{0x1, 0x80}, {0x2, 0x40}, {0x4, 0x20}, {0x8, 0x10}, {0x10, 0x08},
                 {0x20, 0x04}, {0x40, 0x02}, {0x80, 0x01}, {0x100, 0x8000}, {0x1FF, 0x80FF}};
    for (const auto &c : cases) {
        EXPECT_EQ(X509KeyUsageToLibrary(c.bits), c.library) << c.bits;
        EXPECT_EQ(X509KeyUsageFromLibrary(c.library), c.bits) << c.bits;
    }
}

/* Signs a certificate whose subject and extensions come from the description, and returns what
   "openssl x509 -text" says about it. */
std::string SignAndShow(const Described &d, bool bCA, const std::string &stem)
{
    X509 *x = X509_new();
    X509_NAME *name = X509_NAME_new();
    EVP_PKEY *key = EVP_EC_gen("P-256");
    EXPECT_EQ(X509CertNameAddEntries(&d.info.subject, name), ERR_OK);
    // The field holds the version minus one: 2 means v3, the version that may carry extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_set_subject_name(x, name);
    // Subject and issuer are the same name and the certificate is signed with its own key; the
    // issuer of the description is not used here.
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid for one hour from now; the times in the description play no part.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_EXTENSION *ext[4] = {};
    EXPECT_EQ(X509CertKeyUsageExtension(d.info.ui32KeyUsage, 1, &ext[0]), ERR_OK);
    EXPECT_EQ(X509CertExtKeyUsageExtension(d.info.ui32ExtKeyUsageCount, d.info.pExtKeyUsages, 1, &ext[1]), ERR_OK);
    EXPECT_EQ(X509CertAltNameExtension(&d.info.altNames, 0, &ext[2]), ERR_OK);
    EXPECT_EQ(X509CertBasicConstraintsExtension(bCA, 0, 1, &ext[3]), ERR_OK);
    for (X509_EXTENSION *e : ext) {
        EXPECT_NE(e, nullptr);
        // X509_add_ext appends a copy at position -1, so the array order becomes the order in the
        // certificate and the original has to be freed here.
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    // Comes after all the setters because the signature covers what they wrote.
    EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
    const std::string path = CryptoApiEnvironment::Dir() + "/" + stem + ".pem";
    FILE *f = fopen(path.c_str(), "w");
    PEM_write_X509(f, x);
    // Closed before the command line reads the file, or part of it could still be buffered.
    fclose(f);
    X509_free(x);
    X509_NAME_free(name);
    EVP_PKEY_free(key);
    return Sh(CryptoApiEnvironment::Dir(), "openssl x509 -noout -text -nameopt RFC2253 -in " + stem + ".pem");
}

TEST_F(CertInfoRecords, NamesAndExtensionsAsTheCommandLineReadsThem)
{
    Described d;
    const std::string text = SignAndShow(d, false, "described");
    // RFC2253 prints the last entry first, so O followed by CN in the description reads CN, then
    // O.
    EXPECT_NE(text.find("Subject: CN=Alpha,O=Beta"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Key Agreement, Decipher Only"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication, " + std::string(kLongOid)), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:host.example, IP Address:127.0.0.1, Registered ID:" + std::string(kLongOid) +
                        ", email:a@host.example, URI:urn:x"),
              std::string::npos)
        << text;
    /* order: key usage, extended key usage, alternative names, basic constraints */
    const size_t ku = text.find("X509v3 Key Usage: critical"), eku = text.find("X509v3 Extended Key Usage: critical"),
                 san = text.find("X509v3 Subject Alternative Name:"), bc = text.find("X509v3 Basic Constraints: critical");
    EXPECT_TRUE(ku < eku && eku < san && san < bc) << text;
    /* cA false: no path length (RFC 5280 allows it only with cA) */
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_EQ(text.find("pathlen"), std::string::npos) << text;
    // A second, independent reader of the same file; ok tells whether the script ran through, and
    // its output is kept for the failure message.
    bool ok = false;
    const std::string py = Sh(CryptoApiEnvironment::Dir(),
       "/usr/bin/python3 -c \"from cryptography import x509; c = x509.load_pem_x509_certificate(open('described.pem','rb').read()); "
       "print(c.extensions.get_extension_for_class(x509.BasicConstraints).value)\" 2>&1",
       &ok);
    EXPECT_TRUE(ok) << py;

    // A CA that signs certificates, here its own, needs the certificate signing usage.
    d.info.ui32KeyUsage = X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_CERT_SIGN;
    const std::string ca = SignAndShow(d, true, "describedca");
    EXPECT_NE(ca.find("CA:TRUE, pathlen:0"), std::string::npos) << ca;
    Sh(CryptoApiEnvironment::Dir(), "openssl verify -CAfile describedca.pem describedca.pem", &ok);
    EXPECT_TRUE(ok);
}

TEST_F(CertInfoRecords, CertificateTimesInMilliseconds)
{
    ASN1_TIME *t = ASN1_TIME_new();
    const struct {
        const char *text;
        RTS_UI64 ms;
    } cases[] = {{"19700101000000Z", 0}, {"20231114221320Z", 1700000000000ull}, {"20500101000000Z", 2524608000000ull}};
    for (const auto &c : cases) {
        ASSERT_EQ(ASN1_TIME_set_string(t, c.text), 1);
        // Starts at 1, so the 1970 row, which expects 0, shows that the value was really written.
        RTS_UI64 ms = 1;
        // The 2050 row is 2524608000 seconds, more than a signed 32-bit count can hold.
        EXPECT_EQ(X509TimeToMs(t, &ms), ERR_OK) << c.text;
        EXPECT_EQ(ms, c.ms) << c.text;
    }
    ASN1_TIME_free(t);
    RTS_UI64 ms = 0;
    EXPECT_EQ(X509TimeToMs(nullptr, &ms), ERR_PARAMETER);
}

} // namespace
