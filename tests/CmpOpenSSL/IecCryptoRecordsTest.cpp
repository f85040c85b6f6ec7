// The crypto component's functions for application code, reached the way application code reaches
// them: by name through the component's application export table. Record layouts are derived from
// the field kinds by the alignment rule and compared with the records; every function ignores a
// null record; keys in a record stay as they were; BOOL bytes; the end of the algorithm list; and
// calls that go all the way through (hash, random numbers, signatures, TLS contexts, certificates).
#include "CryptoApiFixture.h"
#include "CertStoreFixture.h"
#include "IecCryptoRecords.h"

#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <set>

namespace {

using IecCrypto = CryptoApiTest;

/* The row of the application export table with this name, or null. */
const EXPORT_TABLE_ROW *Row(const char *pszName)
{
    // The table has no stored length: the row with a null pfFunction ends it, and that is tested
    // before the row's name is read.
    for (const EXPORT_TABLE_ROW *p = g_CmpOpenSSLIecExports; p->pfFunction != nullptr; ++p)
        if (strcmp(p->pszName, pszName) == 0)
            return p;
    return nullptr;
}

/* The function of that name as application code would call it. */
template <typename T>
void Call(const char *pszName, T *pRecord)
{
    const EXPORT_TABLE_ROW *row = Row(pszName);
    // A failed ASSERT leaves only this helper, not the test that called it. The record then keeps
    // its preset result, such as 99, and the caller's own check of the result fails too.
    ASSERT_NE(row, nullptr) << pszName;
    // The table holds function pointers of one general type, so the cast restores the real
    // parameter. The compiler cannot check that T belongs to pszName; the caller has to pair them
    // correctly.
    reinterpret_cast<void (*)(T *)>(row->pfFunction)(pRecord);
}

/* Field kinds: H handle or pointer, Q 64-bit size, U 32-bit value, W 16-bit enumeration, B BOOL
   byte, K key by value, S byte string (or key value) by value. Each field sits at the next multiple
   of its alignment; the record's size is a multiple of its largest alignment. */
struct Kind {
    // Both in bytes. They differ for the by-value kinds: a key takes 32 bytes but needs only
    // 8-byte alignment.
    size_t size, align;
};
Kind KindOf(char c)
{
    switch (c) {
    case 'H': case 'Q': return {8, 8};
    case 'K': return {32, 8};
    case 'S': return {24, 8};
    case 'U': return {4, 4};
    case 'W': return {2, 2};
    case 'B': return {1, 1};
    // An unknown letter fails the test, yet still returns an alignment of 1, because LayoutOf
    // divides by it.
    default: ADD_FAILURE() << "kind " << c; return {1, 1};
    }
}

// Holds one offset per letter of the kinds string, in the same order, and the size with the
// padding at the end included.
struct Layout {
    std::vector<size_t> offsets;
    size_t size;
};
// Walks the letters once, placing each field behind the previous one. "HHKHBHU" gives offsets 0,
// 8, 16, 48, 56, 64 and 72; the last field ends at 76, so the size becomes 80.
Layout LayoutOf(const std::string &kinds)
{
    Layout l{{}, 0};
    // Starting at 1 keeps the final rounding defined for an empty string, which gives size 0.
    size_t at = 0, maxAlign = 1;
    for (char c : kinds) {
        const Kind k = KindOf(c);
        // Rounds up to the next multiple of the alignment. After the B at 56 the position is 57,
        // and a pointer then goes to (57 + 7) / 8 * 8 = 64; a position already aligned stays put.
        at = (at + k.align - 1) / k.align * k.align;
        l.offsets.push_back(at);
        at += k.size;
        maxAlign = std::max(maxAlign, k.align);
    }
    // The tail is padded like a C struct, so that records in an array stay aligned: 76 with a
    // largest alignment of 8 becomes 80.
    l.size = (at + maxAlign - 1) / maxAlign * maxAlign;
    return l;
}

// Joins two independent descriptions of a record: kinds is written by hand, while size and offsets
// are taken by the compiler from the struct itself. The layout test compares the two.
struct RecordCase {
    const char *name;
    RTS_UI32 version;
    const char *kinds; /* parameters in order, then the return value, then outputs */
    size_t size;
    std::vector<size_t> offsets;
    // Hides the record type, so that cases for different structs fit into one vector.
    std::function<void()> callWithNull;
};

// The version that the rows of each group must carry in the export table; OIDs and certificates
// share one.
constexpr RTS_UI32 kTls = 0x03051100u, kCrypto = 0x03051200u, kCert = 0x0305150Au;

// T is not a parameter: it is looked up where the macro is expanded, inside the lambda in REC that
// declares T as the record type. Outside such a lambda O does not compile.
#define O(m) offsetof(T, m)
// One token supplies the exported name, the struct name and the type passed to Call, so these
// cannot drift apart. The first lambda runs at once to collect the offsets; the second is only
// stored, for the null record test.
#define REC(fn, version, kinds, ...)                                                            \
    RecordCase{#fn, version, kinds, sizeof(fn##_struct),                                        \
               [] { using T = fn##_struct; return std::vector<size_t>{__VA_ARGS__}; }(),        \
               [] { Call<fn##_struct>(#fn, nullptr); }}

const std::vector<RecordCase> &Records()
{
    // Built once, on the first call, and shared by the tests. In each row the O(...) list must
    // follow the same order as the kinds letters, since the two are compared position by position.
    static const std::vector<RecordCase> cases = {
        /* crypto */
        REC(cryptoasymmetricdecrypt, kCrypto, "HHKHU", O(hAlgorithm), O(pCipherText), O(privateKey), O(pPlainText), O(CryptoAsymmetricDecrypt)),
        REC(cryptoasymmetricencrypt, kCrypto, "HHKHU", O(hAlgorithm), O(pPlainText), O(publicKey), O(pCipherText), O(CryptoAsymmetricEncrypt)),
        REC(cryptogeneratehash, kCrypto, "HHHU", O(hAlgorithm), O(pData), O(pHash), O(CryptoGenerateHash)),
        REC(cryptoderivekey, kCrypto, "HHHHHU", O(hAlgorithm), O(pSecret), O(pSeed), O(pParams), O(pKey), O(CryptoDeriveKey)),
        REC(cryptokeyagreement, kCrypto, "HKKHU", O(hAlgorithm), O(ownKey), O(peerKey), O(pSecret), O(CryptoKeyAgreement)),
        REC(cryptogenerateasymmetrickeypair, kCrypto, "HUHBU", O(hAlgorithm), O(ui32KeyBits), O(pKey), O(bExportable), O(CryptoGenerateAsymmetricKeyPair)),
        REC(cryptostoreprivatekey, kCrypto, "KHU", O(key), O(pKeyId), O(CryptoStorePrivateKey)),
        REC(cryptodeleteprivatekey, kCrypto, "SU", O(keyId), O(CryptoDeletePrivateKey)),
        REC(cryptoloadprivatekey, kCrypto, "SHU", O(keyId), O(pKey), O(CryptoLoadPrivateKey)),
        REC(cryptogeneraterandomnumber, kCrypto, "UHU", O(ui32NumOfRandomBytes), O(pRandom), O(CryptoGenerateRandomNumber)),
        REC(cryptogetalgorithmbyid, kCrypto, "UHH", O(ui32CryptoID), O(pResult), O(CryptoGetAlgorithmById)),
        REC(cryptogetasymmetrickeylength, kCrypto, "KHU", O(key), O(pResult), O(CryptoGetAsymmetricKeyLength)),
        REC(cryptogetfirstalgorithm, kCrypto, "UHUHHH", O(ui32Type), O(pszName), O(i32NameLen), O(pui32CryptoID), O(pResult), O(CryptoGetFirstAlgorithm)),
        REC(cryptogetnextalgorithm, kCrypto, "HUHUHHH", O(hPrevAlgo), O(ui32Type), O(pszName), O(i32NameLen), O(pui32CryptoID), O(pResult), O(CryptoGetNextAlgorithm)),
        REC(cryptohmacsign, kCrypto, "HHKHU", O(hAlgorithm), O(pData), O(key), O(pMac), O(CryptoHMACSign)),
        REC(cryptohmacverify, kCrypto, "HHKHU", O(hAlgorithm), O(pData), O(key), O(pExpectedMac), O(CryptoHMACVerify)),
        REC(cryptosignaturegenerate, kCrypto, "HHKHU", O(hAlgorithm), O(pData), O(privateKey), O(pSignature), O(CryptoSignatureGenerate)),
        REC(cryptosignatureverify, kCrypto, "HHKHU", O(hAlgorithm), O(pData), O(publicKey), O(pSignature), O(CryptoSignatureVerify)),
        REC(cryptosymmetricdecrypt, kCrypto, "HHKHBHU", O(hAlgorithm), O(pCipherText), O(key), O(pIv), O(bPadding), O(pPlainText), O(CryptoSymmetricDecrypt)),
        REC(cryptosymmetricencrypt, kCrypto, "HHKHBHU", O(hAlgorithm), O(pPlainText), O(key), O(pIv), O(bPadding), O(pCipherText), O(CryptoSymmetricEncrypt)),
        REC(cryptokeyinit, kCrypto, "HSUU", O(pKey), O(value), O(ui32Kind), O(CryptoKeyInit)),
        REC(cryptokeyexit, kCrypto, "HU", O(pKey), O(CryptoKeyExit)),
        REC(cryptoexportasymmetrickey, kCrypto, "KBBHU", O(key), O(bPem), O(bPrivate), O(pOut), O(CryptoExportAsymmetricKey)),
        REC(cryptoexportrawasymmetrickey, kCrypto, "KBHU", O(key), O(bPrivate), O(pOut), O(CryptoExportRawAsymmetricKey)),
        REC(cryptoimportasymmetrickey, kCrypto, "SBBHU", O(encoded), O(bPem), O(bPrivate), O(pKey), O(CryptoImportAsymmetricKey)),
        REC(cryptoimportrawasymmetrickey, kCrypto, "HSBHU", O(hAlgorithm), O(raw), O(bPrivate), O(pKey), O(CryptoImportRawAsymmetricKey)),
        REC(cryptortsbytestringinit, kCrypto, "HU", O(pByteString), O(CryptoRtsByteStringInit)),
        REC(cryptortsbytestringinit2, kCrypto, "HUHBU", O(pByteString), O(ui32Size), O(pData), O(bEmpty), O(CryptoRtsByteStringInit2)),
        REC(cryptortsbytestringexit, kCrypto, "HU", O(pByteString), O(CryptoRtsByteStringExit)),
        /* TLS */
        REC(cmptlscreatecontext, kTls, "HWHUHH", O(hCert), O(iMethod), O(pszCipherList), O(iVerifyMode), O(pResult), O(TlsCreateContext2)),
        REC(cmptlscreatecontext2_intern, kTls, "HWHUHHHH", O(hCert), O(iMethod), O(pszCipherList), O(iVerifyMode), O(pfCallback), O(pUserParameter), O(pResult), O(TlsCreateContextIntern)),
        REC(cmptlsfreecontext, kTls, "HU", O(hContext), O(TlsFreeContext)),
        REC(cmptlsaccept, kTls, "HU", O(hConn), O(TlsAccept)),
        REC(cmptlsconnect, kTls, "HU", O(hConn), O(TlsConnect)),
        REC(cmptlsshutdown, kTls, "HU", O(hConn), O(TlsShutdown)),
        REC(cmptlsclose, kTls, "HU", O(hConn), O(TlsClose)),
        REC(cmptlsread, kTls, "HHQHQ", O(hConn), O(pBuffer), O(ulSize), O(pResult), O(TlsRead)),
        REC(cmptlswrite, kTls, "HHQHQ", O(hConn), O(pData), O(ulSize), O(pResult), O(TlsWrite)),
        REC(cmptlsbufferopen, kTls, "HHHHH", O(hContext), O(pReceive), O(pSend), O(pResult), O(TlsBufferOpen)),
        REC(cmptlsbufferdatareceived, kTls, "HU", O(hConn), O(TlsBufferDataReveived)),
        REC(cmptlsbufferdatasent, kTls, "HU", O(hConn), O(TlsBufferDataSent)),
        REC(cmptlsbufferdatatosendavailable, kTls, "HB", O(hConn), O(TlsBufferDataToSendAvailable)),
        /* OIDs */
        REC(rtsoidclear, kCert, "HU", O(pOid), O(RtsOIDClear)),
        REC(rtsoidcreate, kCert, "HHU", O(pszOid), O(pOid), O(RtsOIDCreate)),
        REC(rtsoidgetid, kCert, "HHU", O(pOid), O(pText), O(RtsOIDGetID)),
        REC(rtsoidgetname, kCert, "HHU", O(pOid), O(pText), O(RtsOIDGetName)),
        /* certificates */
        REC(x509certclose, kCert, "HU", O(hCert), O(X509CertClose)),
        REC(x509certgetbinary, kCert, "HWHU", O(hCert), O(format), O(pOut), O(X509CertGetBinary)),
        REC(x509certgetcontent, kCert, "HHU", O(hCert), O(pInfo), O(X509CertGetContent)),
        REC(x509certgetpublickey, kCert, "HHU", O(hCert), O(pKey), O(X509CertGetPublicKey)),
        REC(x509certgetthumbprint, kCert, "HHHU", O(hCert), O(piAlgorithmId), O(pThumbprint), O(X509CertGetThumbprint)),
        REC(x509certinfoexit, kCert, "HU", O(pInfo), O(X509CertInfoExit)),
        REC(x509certinfoinit, kCert, "HUU", O(pInfo), O(ui32Size), O(X509CertInfoInit)),
        REC(x509certkeyclose, kCert, "HU", O(pKey), O(X509CertKeyClose)),
        REC(x509parsecertificate, kCert, "HWHH", O(pCert), O(format), O(pResult), O(X509ParseCertificate)),
        REC(x509certgetprivatekey, kCert, "HHHU", O(hCertStore), O(hCert), O(pKey), O(X509CertGetPrivateKey)),
        REC(x509certstoreopen, kCert, "UHH", O(cmpId), O(pResult), O(X509CertStoreOpen)),
        REC(x509certstoreclose, kCert, "HU", O(hCertStore), O(X509CertStoreClose)),
        REC(x509certstoresearchgetfirst, kCert, "HHUHH", O(hCertStore), O(pFilter), O(ui32Count), O(pResult), O(X509CertStoreSearchGetFirst)),
        REC(x509certstoresearchgetnext, kCert, "HHHUHH", O(hCertStore), O(hPrevious), O(pFilter), O(ui32Count), O(pResult), O(X509CertStoreSearchGetNext)),
        REC(x509certstoresearchgetfirst2, kCert, "HHUHH", O(hCertStore), O(pFilter), O(ui32Count), O(pResult), O(X509CertStoreSearchGetFirst2)),
        REC(x509certstoresearchgetnext2, kCert, "HHHUHH", O(hCertStore), O(hPrevious), O(pFilter), O(ui32Count), O(pResult), O(X509CertStoreSearchGetNext2)),
        REC(x509certstoresearchgetfirst3, kCert, "HHUHH", O(hCertStore), O(pFilter), O(ui32Count), O(pResult), O(X509CertStoreSearchGetFirst3)),
        REC(x509certstoresearchgetnext3, kCert, "HHHUHH", O(hCertStore), O(hPrevious), O(pFilter), O(ui32Count), O(pResult), O(X509CertStoreSearchGetNext3)),
        REC(x509certstoreregister, kCert, "HUHHH", O(hCertStore), O(cmpId), O(pInfo), O(pResult), O(X509CertStoreRegister)),
        REC(x509certstoreunregister, kCert, "HHU", O(hCertStore), O(hRegistration), O(X509CertStoreUnregister)),
        REC(x509certstoregetregisteredcert, kCert, "HHHH", O(hCertStore), O(hRegistration), O(pResult), O(X509CertStoreGetRegisteredCert)),
        REC(x509certstoregetregisteredcert2, kCert, "HHHHH", O(hCertStore), O(hRegistration), O(pTime), O(pResult), O(X509CertStoreGetRegisteredCert2)),
        REC(x509certcreateselfsigned, kCert, "HHHUHH", O(hCertStore), O(ulReserved), O(pInfo), O(ulKeyLength), O(pResult), O(X509CertCreateSelfSigned)),
        REC(x509certcreatecsr, kCert, "HHHUWHU", O(hCertStore), O(ulReserved), O(pInfo), O(ulKeyLength), O(encoding), O(pOut), O(X509CertCreateCSR)),
        REC(x509certverify, kCert, "HHU", O(hCertStore), O(hCert), O(X509CertVerify)),
        REC(x509certverify2, kCert, "HHHUU", O(hCertStore), O(hCert), O(ulTime), O(ulFlags), O(X509CertVerify2)),
        REC(x509certcmsverify, kCert, "HHWHHU", O(hCertStore), O(pCms), O(format), O(pContentIn), O(pContentOut), O(X509CertCmsVerify)),
        REC(x509certcmsdecrypt, kCert, "HHHWHU", O(hCertStore), O(hCert), O(pCms), O(format), O(pOut), O(X509CertCmsDecrypt)),
        REC(x509certstoreaddcert, kCert, "HHHWU", O(hCertStore), O(hBackend), O(hCert), O(trustLevel), O(X509CertStoreAddCert)),
        REC(x509certstoreremovecert, kCert, "HHHBU", O(hCertStore), O(hBackend), O(hCert), O(bDeleteKey), O(X509CertStoreRemoveCert)),
        REC(x509certstoregetfirstcert, kCert, "HHWHH", O(hCertStore), O(hBackend), O(trustLevel), O(pResult), O(X509CertStoreGetFirstCert)),
        REC(x509certstoregetnextcert, kCert, "HHHHH", O(hCertStore), O(hBackend), O(hPrevious), O(pResult), O(X509CertStoreGetNextCert)),
        REC(x509certcheckhost, kCert, "HHUHB", O(hCert), O(pszHost), O(ulFlags), O(pResult), O(X509CertCheckHost)),
        REC(x509certcheckip, kCert, "HHUHB", O(hCert), O(pAddress), O(ulFlags), O(pResult), O(X509CertCheckIP)),
        REC(x509certisdatevalid, kCert, "HHB", O(hCert), O(pResult), O(X509CertIsDateValid)),
        REC(x509certisselfsigned, kCert, "HHB", O(hCert), O(pResult), O(X509CertIsSelfSigned)),
        REC(x509certisauthority, kCert, "HHBU", O(hCert), O(pResult), O(X509CertIsAuthority), O(iPathLen)),
        REC(x509certhasextendedkeyusage, kCert, "HUHHB", O(hCert), O(ui32Count), O(pOids), O(pResult), O(X509CertHasExtendedKeyUsage)),
        REC(x509certhaskeyusage, kCert, "HUHB", O(hCert), O(ui32KeyUsage), O(pResult), O(X509CertHasKeyUsage)),
    };
    return cases;
}
#undef REC
#undef O

TEST_F(IecCrypto, EveryRecordLaidOutByTheAlignmentRule)
{
    // Guards the list itself: a row dropped by accident would otherwise just shrink what the loops
    // below cover.
    ASSERT_EQ(Records().size(), 85u);
    for (const RecordCase &c : Records()) {
        SCOPED_TRACE(c.name);
        // For x509certisauthority "HHBU" gives 0, 8, 16 and 20: the BOOL byte is followed by three
        // bytes of padding before iPathLen, and the size is 24.
        const Layout expected = LayoutOf(c.kinds);
        // Comparing vectors also compares their lengths, so a letter without a matching O(...), or
        // the reverse, fails here as well.
        EXPECT_EQ(c.offsets, expected.offsets);
        // Catches what the offsets cannot show, such as a further field at the end of the struct
        // that makes it larger.
        EXPECT_EQ(c.size, expected.size);
    }
}

TEST_F(IecCrypto, ExportTableOffersExactlyTheseFunctionsWithTheirVersions)
{
    // Works by elimination: the names in the table are unique, there are as many as there are
    // cases, and each case is found. Together this leaves no room for an unexpected row.
    std::set<std::string> seen;
    size_t rows = 0;
    // The row count is kept apart from the set, because a name that occurs twice would be counted
    // only once there.
    for (const EXPORT_TABLE_ROW *p = g_CmpOpenSSLIecExports; p->pfFunction != nullptr; ++p, ++rows) {
        EXPECT_TRUE(seen.insert(p->pszName).second) << "twice: " << p->pszName;
        EXPECT_EQ(p->ulSignature, 0u) << p->pszName;
    }
    EXPECT_EQ(rows, Records().size());
    for (const RecordCase &c : Records()) {
        const EXPORT_TABLE_ROW *row = Row(c.name);
        // The lookup has to succeed before the version is read through the pointer; a missing name
        // ends the test at this point.
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->ulVersion, c.version) << c.name;
    }
    /* The component registers this table first, as the one for application code. */
    RecordingManager::exports.clear();
    // The list was emptied just before, so the entries read below come from this call and not from
    // an earlier registration.
    ASSERT_EQ(CmpOpenSSL__ExportFunctions(), ERR_OK);
    std::vector<std::string> registered;
    // Collects only the leading run of named entries marked external. The first entry of another
    // sort ends it, so a table registered ahead of this one would leave the run empty or
    // different.
    for (const auto &[name, external] : RecordingManager::exports) {
        if (external != 1 || name.empty())
            break;
        registered.push_back(name);
    }
    // The size is compared as well as the set, since turning the names into a set would hide one
    // registered twice.
    EXPECT_EQ(registered.size(), rows);
    EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), seen);
}

TEST_F(IecCrypto, NullRecordIsIgnoredByEveryFunction)
{
    // There is no record to hold a result, so the check is simply that each function, found
    // through the table, returns without touching the null pointer.
    for (const RecordCase &c : Records()) {
        SCOPED_TRACE(c.name);
        c.callWithNull();
    }
}

TEST_F(IecCrypto, PaddingByteZeroIsOffAnyOtherValueOn)
{
    const SymKey key(Seq(16, 0x40));
    const In iv(Seq(16, 0x90));
    // Exactly one AES block, which makes the two modes easy to tell apart: without padding 16
    // bytes stay 16, with padding a whole extra block is added and they become 32.
    In plain(Seq(16));
    /* What the C function gives with padding off and on. */
    Out off(48), on(48);
    RtsCryptoKey k = key.key;
    // iv is const, so a modifiable copy of its byte string is what gets passed to the calls.
    RtsByteString ivCopy = iv.bs;
    // These two direct calls supply the reference results. CBC with the same key, IV and plaintext
    // gives the same bytes each time, so the calls through records can be compared with them byte
    // for byte.
    ASSERT_EQ(CryptoSymmetricEncrypt(Algo(RTSCRYPTO_AES_128_CBC), &plain.bs, &k, &ivCopy, 0, &off.bs), ERR_OK);
    ASSERT_EQ(CryptoSymmetricEncrypt(Algo(RTSCRYPTO_AES_128_CBC), &plain.bs, &k, &ivCopy, 1, &on.bs), ERR_OK);
    ASSERT_EQ(off.bs.ui32Len, 16u);
    ASSERT_EQ(on.bs.ui32Len, 32u);

    // 0x02 and 0x80 have the lowest bit clear, so code that looked only at that bit would take
    // them for off. 0x80 and 0xFF are negative when read as a signed byte.
    const struct {
        RTS_UI8 byte;
        bool padded;
    } cases[] = {{0x00, false}, {0x01, true}, {0x02, true}, {0x80, true}, {0xFF, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        Out cipher(48);
        // The same IV serves encryption and decryption in this round, so the plaintext comes back
        // only if the encryption left the IV bytes alone.
        RtsByteString ivIn = iv.bs;
        cryptosymmetricencrypt_struct enc = {};
        enc.hAlgorithm = Algo(RTSCRYPTO_AES_128_CBC);
        enc.pPlainText = &plain.bs;
        enc.key = key.key;
        enc.pIv = &ivIn;
        // Copied as a raw byte, so that the value reaches the record as it is, without a
        // conversion that an assignment to the field's type might bring, such as 0x80 turning into
        // 1.
        memcpy(&enc.bPadding, &c.byte, 1);
        enc.pCipherText = &cipher.bs;
        // A preset that the call has to overwrite. If the function never stored its result, 99
        // would remain and the check for ERR_OK would fail; the other records in these tests use
        // the same device.
        enc.CryptoSymmetricEncrypt = 99;
        Call("cryptosymmetricencrypt", &enc);
        ASSERT_EQ(enc.CryptoSymmetricEncrypt, ERR_OK);
        // Compares content and length at once: 32 bytes for a padded case, 16 for the others.
        EXPECT_EQ(cipher.Content(), c.padded ? on.Content() : off.Content());

        /* and back with the same byte */
        In back(cipher.Content());
        Out decrypted(48);
        cryptosymmetricdecrypt_struct dec = {};
        dec.hAlgorithm = enc.hAlgorithm;
        dec.pCipherText = &back.bs;
        dec.key = key.key;
        dec.pIv = &ivIn;
        // Read from the record after the call, so decryption sees the very byte that encryption
        // was given.
        dec.bPadding = enc.bPadding;
        dec.pPlainText = &decrypted.bs;
        dec.CryptoSymmetricDecrypt = 99;
        Call("cryptosymmetricdecrypt", &dec);
        ASSERT_EQ(dec.CryptoSymmetricDecrypt, ERR_OK);
        // With padding, 32 bytes of ciphertext must shrink to the original 16. Had decryption
        // taken the byte as off, the padding block would still be there and the contents would
        // differ.
        EXPECT_EQ(decrypted.Content(), plain.buf);
    }
}

TEST_F(IecCrypto, KeysInTheRecordStayAsTheyWereAfterKeyAgreement)
{
    KeyObj own, peer;
    // Both key pairs are made through the table too. ui32KeyBits stays 0 from the initialisation,
    // as X25519 keys have one fixed size.
    for (KeyObj *k : {&own, &peer}) {
        cryptogenerateasymmetrickeypair_struct gen = {};
        gen.hAlgorithm = Algo(RTSCRYPTO_X25519);
        gen.pKey = &k->key;
        gen.bExportable = 1;
        gen.CryptoGenerateAsymmetricKeyPair = 99;
        Call("cryptogenerateasymmetrickeypair", &gen);
        ASSERT_EQ(gen.CryptoGenerateAsymmetricKeyPair, ERR_OK);
    }
    Out secret(32), direct(32);
    cryptokeyagreement_struct rec;
    // The fill covers the result field as well, so a result that is never stored cannot pass for
    // ERR_OK.
    memset(&rec, 0xA5, sizeof(rec)); /* the reserved bytes of the keys too */
    rec.hAlgorithm = Algo(RTSCRYPTO_X25519);
    // The members are set one by one because assigning the whole key could also replace the
    // reserved bytes, and the fill pattern would be lost before the comparison.
    rec.ownKey.ui32Kind = own.key.ui32Kind;
    rec.ownKey.value = own.key.value;
    rec.peerKey.ui32Kind = peer.key.ui32Kind;
    rec.peerKey.value = peer.key.value;
    rec.pSecret = &secret.bs;
    // Room for both keys at once. In "HKKHU" ownKey lies at 8 and peerKey at 40, so 64 bytes from
    // ownKey reach exactly to pSecret at 72.
    RTS_UI8 keysBefore[64];
    memcpy(keysBefore, reinterpret_cast<const RTS_UI8 *>(&rec) + offsetof(cryptokeyagreement_struct, ownKey), sizeof(keysBefore));
    Call("cryptokeyagreement", &rec);
    ASSERT_EQ(rec.CryptoKeyAgreement, ERR_OK);
    // Compares raw bytes rather than members, so a change to the reserved part of either key is
    // noticed too.
    EXPECT_EQ(memcmp(keysBefore, reinterpret_cast<const RTS_UI8 *>(&rec) + offsetof(cryptokeyagreement_struct, ownKey),
                     sizeof(keysBefore)),
              0);
    // Key agreement is deterministic, so the direct call must give the same secret. Coming second,
    // it also shows that the key objects are still usable after the call through the record.
    ASSERT_EQ(CryptoKeyAgreement(Algo(RTSCRYPTO_X25519), &own.key, &peer.key, &direct.bs), ERR_OK);
    EXPECT_EQ(secret.Content(), direct.Content());
}

TEST_F(IecCrypto, AlgorithmListEndsWithInvalidHandleAndResult20)
{
    std::vector<RTS_UI32> expected;
    RTS_UI32 id = 0;
    RTS_RESULT r = ERR_FAILED;
    // The C functions supply the expected order. Each call overwrites id, so the loop body stores
    // it before the next step.
    for (RTS_CRYPTO_ALGORITHM h = CryptoGetFirstAlgorithm(RTSCRYPTO_HASH, nullptr, 0, &id, &r); h != RTS_INVALID_HANDLE;
         h = CryptoGetNextAlgorithm(h, RTSCRYPTO_HASH, nullptr, 0, &id, &r))
        expected.push_back(id);
    // With an empty list the walk through the records would have nothing to compare.
    ASSERT_FALSE(expected.empty());

    std::vector<RTS_UI32> walked;
    char name[32] = {};
    cryptogetfirstalgorithm_struct first = {};
    first.ui32Type = RTSCRYPTO_HASH;
    first.pszName = name;
    // This walk asks for names while the reference walk passed none; the sequence of IDs must be
    // the same either way.
    first.i32NameLen = sizeof(name);
    first.pui32CryptoID = &id;
    first.pResult = &r;
    Call("cryptogetfirstalgorithm", &first);
    ASSERT_EQ(r, ERR_OK);
    RTS_CRYPTO_ALGORITHM h = first.CryptoGetFirstAlgorithm;
    // The size limit ends a walk that never reaches the invalid handle. With five expected entries
    // it stops after the sixth, and the comparison below then fails instead of the test hanging.
    while (h != RTS_INVALID_HANDLE && walked.size() <= expected.size()) {
        // Must come before the next call, which writes the following ID into the same variable.
        walked.push_back(id);
        cryptogetnextalgorithm_struct next = {};
        next.hPrevAlgo = h;
        next.ui32Type = RTSCRYPTO_HASH;
        next.pszName = name;
        next.i32NameLen = sizeof(name);
        next.pui32CryptoID = &id;
        next.pResult = &r;
        // Reset in each round, so the value checked after the loop was stored by the last call,
        // the one that returned the invalid handle.
        r = 99;
        Call("cryptogetnextalgorithm", &next);
        h = next.CryptoGetNextAlgorithm;
    }
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    // The end of the list is reported twice, by the returned handle and by this result, and
    // callers may rely on either.
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
}

TEST_F(IecCrypto, HashAndRandomNumbersThroughTheTable)
{
    In data(std::string("abc"));
    Out digest(32);
    cryptogeneratehash_struct hash = {};
    hash.hAlgorithm = Algo(RTSCRYPTO_SHA256);
    hash.pData = &data.bs;
    hash.pHash = &digest.bs;
    hash.CryptoGenerateHash = 99;
    Call("cryptogeneratehash", &hash);
    ASSERT_EQ(hash.CryptoGenerateHash, ERR_OK);
    // The well-known SHA-256 test value for "abc". Unlike a comparison with the C function, it
    // would also reveal a mistake that both routes share.
    EXPECT_EQ(Hex(digest.Content()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Out random(24, 0);
    cryptogeneraterandomnumber_struct rnd = {};
    rnd.ui32NumOfRandomBytes = 24;
    rnd.pRandom = &random.bs;
    rnd.CryptoGenerateRandomNumber = 99;
    Call("cryptogeneraterandomnumber", &rnd);
    ASSERT_EQ(rnd.CryptoGenerateRandomNumber, ERR_OK);
    // Random output has no expected value, so the test settles for the length and for the Wiped()
    // check.
    EXPECT_EQ(random.bs.ui32Len, 24u);
    EXPECT_FALSE(random.Wiped());
}

TEST_F(IecCrypto, SignAndVerifyThroughTheTable)
{
    /* The public half of the shared key, exported and imported through the records. */
    Out der(2048);
    // With bPem and bPrivate both 0 the record asks for the binary encoding of the public part
    // only.
    cryptoexportasymmetrickey_struct ex = {};
    ex.key = SharedRsaKey();
    ex.bPem = 0;
    ex.bPrivate = 0;
    ex.pOut = &der.bs;
    ex.CryptoExportAsymmetricKey = 99;
    Call("cryptoexportasymmetrickey", &ex);
    ASSERT_EQ(ex.CryptoExportAsymmetricKey, ERR_OK);
    KeyObj pub;
    In encoded(der.Content());
    // The initialisation leaves bPem and bPrivate at 0, which has to match the way the key was
    // exported above.
    cryptoimportasymmetrickey_struct im = {};
    im.encoded = encoded.bs;
    im.pKey = &pub.key;
    im.CryptoImportAsymmetricKey = 99;
    Call("cryptoimportasymmetrickey", &im);
    ASSERT_EQ(im.CryptoImportAsymmetricKey, ERR_OK);

    In data(std::string("the hello challenge"));
    // Larger than the signature, so the length checked below must have been set by the call and is
    // not simply the size of the buffer.
    Out sig(300);
    cryptosignaturegenerate_struct gen = {};
    gen.hAlgorithm = Algo(RTSCRYPTO_RSA_SHA256);
    gen.pData = &data.bs;
    gen.privateKey = SharedRsaKey();
    gen.pSignature = &sig.bs;
    gen.CryptoSignatureGenerate = 99;
    Call("cryptosignaturegenerate", &gen);
    ASSERT_EQ(gen.CryptoSignatureGenerate, ERR_OK);
    // An RSA signature is as long as the modulus, so 256 bytes correspond to a 2048-bit key.
    ASSERT_EQ(sig.bs.ui32Len, 256u);

    Bytes bad = sig.Content();
    // Flips a single bit and keeps the length at 256, so the rejection must come from the
    // signature check and not from a length check.
    bad[7] ^= 0x01;
    In good(sig.Content()), broken(bad);
    // The altered signature must give its own result code; a general failure would not satisfy the
    // comparison.
    for (auto [pSig, expected] : {std::pair{&good.bs, ERR_OK}, std::pair{&broken.bs, ERR_INVALID_SIGNATURE}}) {
        cryptosignatureverify_struct ver = {};
        ver.hAlgorithm = gen.hAlgorithm;
        ver.pData = &data.bs;
        // Verifies with the imported key and not the shared one, so success also proves that
        // export and import kept the public key intact.
        ver.publicKey = pub.key;
        ver.pSignature = pSig;
        ver.CryptoSignatureVerify = 99;
        Call("cryptosignatureverify", &ver);
        EXPECT_EQ(ver.CryptoSignatureVerify, expected);
    }
}

/* A verify callback of application code; never called here (no peer). */
RTS_RESULT AppVerify(RTS_HANDLE, RTS_RESULT, void *)
{
    // The test below uses only the address of this function, to recognise it in the stored
    // context.
    return ERR_OK;
}

TEST_F(IecCrypto, TlsContextsCreatedAndFreedThroughTheTable)
{
    RTS_RESULT r = 99;
    cmptlscreatecontext_struct create = {};
    create.hCert = RTS_INVALID_HANDLE;
    create.iMethod = 4; /* TLS 1.2 client */
    create.iVerifyMode = 2;
    create.pResult = &r;
    Call("cmptlscreatecontext", &create);
    ASSERT_EQ(r, ERR_OK);
    // The handle is turned back into the internal context, because the kind of callback is not
    // visible through the records.
    TlsContext *ctx = TlsContextFromHandle(create.TlsCreateContext2);
    ASSERT_NE(ctx, nullptr);
    // This record has no callback field, so the context must be marked as having none.
    EXPECT_EQ(ctx->ulCallbackKind, 0u);

    /* The application's variant keeps its callback as one of application code (kind 1). */
    int param = 0;
    // Same settings as above plus a callback and its parameter, so that a difference between the
    // two contexts comes from the callback.
    cmptlscreatecontext2_intern_struct intern = {};
    intern.hCert = RTS_INVALID_HANDLE;
    intern.iMethod = 4;
    intern.iVerifyMode = 2;
    intern.pfCallback = AppVerify;
    intern.pUserParameter = &param;
    intern.pResult = &r;
    r = 99;
    Call("cmptlscreatecontext2_intern", &intern);
    ASSERT_EQ(r, ERR_OK);
    TlsContext *appCtx = TlsContextFromHandle(intern.TlsCreateContextIntern);
    ASSERT_NE(appCtx, nullptr);
    EXPECT_EQ(appCtx->ulCallbackKind, 1u);
    EXPECT_EQ(appCtx->pfCallback, &AppVerify);
    // The address of the local variable must come back unchanged; its content plays no part.
    EXPECT_EQ(appCtx->pUserParameter, &param);

    // The context pointers obtained above must not be used from here on.
    for (RTS_HANDLE h : {create.TlsCreateContext2, intern.TlsCreateContextIntern}) {
        cmptlsfreecontext_struct fr = {};
        fr.hContext = h;
        fr.TlsFreeContext = 99;
        Call("cmptlsfreecontext", &fr);
        EXPECT_EQ(fr.TlsFreeContext, ERR_OK);
        // A freed handle must no longer lead to a context, so a stale one is recognised by the
        // null it yields.
        EXPECT_EQ(TlsContextFromHandle(h), nullptr);
    }
}

/* A certificate for 127.0.0.1, parsed, asked about its address and authority through the records. */
TEST_F(IecCrypto, CertificateQuestionsThroughTheTable)
{
    const std::string dir = CryptoApiEnvironment::Dir() + "/ieccert";
    mkdir(dir.c_str(), 0700);
    bool ok = false;
    Sh(dir,
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -subj /CN=IecCa "
       "-days 30 -addext basicConstraints=critical,CA:TRUE,pathlen:3 -addext subjectAltName=IP:127.0.0.1 && "
       "openssl x509 -in ca.pem -outform DER -out ca.der",
       &ok);
    ASSERT_TRUE(ok);
    In der(ReadBytes(dir + "/ca.der"));
    RTS_RESULT r = 99;
    x509parsecertificate_struct parse = {};
    parse.pCert = &der.bs;
    parse.format = X509_FORMAT_DER;
    parse.pResult = &r;
    Call("x509parsecertificate", &parse);
    // The checks below need a valid handle, so a failed parse ends the test here.
    ASSERT_EQ(r, ERR_OK);
    const RTS_HANDLE hCert = parse.X509ParseCertificate;

    // The second address is the first with its bytes reversed. A function that read the four bytes
    // in the opposite order would swap the two answers and fail both cases.
    const struct {
        RTS_UI8 address[4];
        RTS_BOOL matches;
    } ips[] = {{{127, 0, 0, 1}, 1}, {{1, 0, 0, 127}, 0}};
    for (const auto &c : ips) {
        x509certcheckip_struct ip = {};
        ip.hCert = hCert;
        ip.pAddress = c.address;
        ip.pResult = &r;
        // Neither 0 nor 1, so an answer that was never written matches neither case.
        ip.X509CertCheckIP = 7;
        r = 99;
        Call("x509certcheckip", &ip);
        // An address that does not match is an ordinary answer: the result is still ERR_OK and
        // only the returned BOOL is 0.
        EXPECT_EQ(r, ERR_OK);
        EXPECT_EQ(ip.X509CertCheckIP, c.matches) << static_cast<int>(c.address[0]);
    }

    x509certisauthority_struct ca = {};
    ca.hCert = hCert;
    ca.pResult = &r;
    // A value that no certificate in this test has as its path length, so the 3 below must have
    // been written by the call.
    ca.iPathLen = -7;
    r = 99;
    Call("x509certisauthority", &ca);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(ca.X509CertIsAuthority, 1);
    // This output lies behind the return value in the record, so the check also shows that the
    // function writes it at the offset the layout gives.
    EXPECT_EQ(ca.iPathLen, 3);

    // Parsing handed out the handle, and the test gives it back once the last question is
    // answered; hCert must not be used after this.
    x509certclose_struct close = {};
    close.hCert = hCert;
    close.X509CertClose = 99;
    Call("x509certclose", &close);
    EXPECT_EQ(close.X509CertClose, ERR_OK);
}

} // namespace
