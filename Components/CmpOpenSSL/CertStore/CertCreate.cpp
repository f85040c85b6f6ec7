// Making the device's own key material: a new RSA key pair with either a self-signed version-3
// certificate, which goes into the own level, or a PKCS#10 signing request handed back as DER or
// PEM. The private key is written to the store's key directory in both cases.
#include "CertStoreInternal.h"
#include "CertInfoInternal.h"
#include "CmpMemPool.h"
#include "CryptoApiInternal.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>

namespace {

// Generates an RSA key through the runtime's crypto layer and wraps its public half either in a
// certificate signed with that same key or in a signing request. Both entry points check state and
// arguments, settle the key length with KeyBits, call MakeKey, and then carry one result code
// through the remaining steps, so the first failure skips the rest and is what the caller
// receives. DescribedExtensions turns the caller's description into extensions for both products.
// The key file is written only after the certificate or request has been completely built and
// encoded. Scope-bound owners release the OpenSSL objects and the key object on each path.
constexpr RTS_UI32 kDefaultKeyBits = 2048;
constexpr int kSerialBytes = 16; /* random, positive, well below the 20 bytes allowed */

template <typename T, void (*F)(T *)> struct Free {
    void operator()(T *p) const { F(p); }
};
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

// Wraps the two-argument pop_free so that it fits the one-argument deleter Free expects. It frees
// the elements along with the stack, so an extension that was pushed successfully must not be
// freed separately.
void FreeExts(STACK_OF(X509_EXTENSION) *p)
{
    sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
}
using Exts = std::unique_ptr<STACK_OF(X509_EXTENSION), Free<STACK_OF(X509_EXTENSION), FreeExts>>;

/* A generated key object, released at the end of the scope (its key file stays). */
struct NewKey {
    RtsCryptoKey key = {};
    // Set only after a successful generation, so the destructor does not hand an unfilled key
    // object to CryptoKeyExit.
    bool made = false;
    ~NewKey()
    {
        if (made)
            CryptoKeyExit(&key);
    }
    // MakeKey has already refused a key for which this is null, so the later steps use the result
    // without testing it again.
    EVP_PKEY *Lib() { return static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(&key, nullptr)); }
};

void Set(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

bool IsStoreHandle(RTS_HANDLE hCertStore)
{
    return hCertStore != RTS_INVALID_HANDLE && X509StoreHandleLive(hCertStore) != nullptr;
}

/* The key length to use: 0 asks for the default; a length below the minimum, or one so large that
   generating it would occupy the device for hours, is refused with a log entry. */
RTS_RESULT KeyBits(RTS_UI32 ulRequested, RTS_UI32 *pulBits)
{
    const RTS_UI32 minimum = CmpOpenSSLGetRsaMinKeyLen();
    // The default gives way to a stricter configured minimum: with a minimum of 3072 a request for
    // 0 yields 3072, with a minimum of 1024 it yields 2048.
    if (ulRequested == 0) {
        *pulBits = minimum > kDefaultKeyBits ? minimum : kDefaultKeyBits;
        return ERR_OK;
    }
    if (ulRequested < minimum) {
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, 0, 0, "The minimum size of new created private keys is %d bits.",
                static_cast<int>(minimum));
        return ERR_PARAMETER;
    }
    if (ulRequested > CRYPTO_RSA_MAX_KEY_BITS) {
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, 0, 0, "The maximum size of new created private keys is %d bits.",
                static_cast<int>(CRYPTO_RSA_MAX_KEY_BITS));
        return ERR_PARAMETER;
    }
    *pulBits = ulRequested;
    return ERR_OK;
}

RTS_RESULT MakeKey(RTS_UI32 ulBits, NewKey *pKey)
{
    RTS_RESULT r = ERR_OK;
    RTS_CRYPTO_ALGORITHM hRsa = CryptoGetAlgorithmById(RTSCRYPTO_RSA, &r);
    if (r != ERR_OK)
        return r;
    r = CryptoGenerateAsymmetricKeyPair(hRsa, ulBits, &pKey->key, 0);
    // Recorded before the Lib() test below, so a key that was generated but has no OpenSSL object
    // is still released by the destructor of NewKey.
    pKey->made = r == ERR_OK;
    if (r == ERR_OK && pKey->Lib() == nullptr)
        return ERR_FAILED;
    return r;
}

/* Writes the key file under the key's id. */
RTS_RESULT StoreKey(NewKey *pKey)
{
    RTS_UI8 id[X509_THUMBPRINT_LEN];
    RtsByteString keyId = {0, sizeof(id), id, 0};
    return CryptoStorePrivateKey(&pKey->key, &keyId);
}

/* A random positive serial number: a peer refuses two certificates with the same issuer and serial. */
RTS_RESULT SetSerial(X509 *cert)
{
    unsigned char bytes[kSerialBytes];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return ERR_FAILED;
    // Clearing the top bit keeps the DER integer positive without an extra zero byte, and setting
    // the lowest bit keeps the first byte in 0x01 to 0x7F. For example 0x80 becomes 0x00 and then
    // 0x01, while 0xFE becomes 0x7E and then 0x7F. The serial is therefore exactly kSerialBytes
    // long.
    bytes[0] &= 0x7F;
    bytes[0] |= 0x01; /* never 0, and the leading byte is never a padding byte */
    BIGNUM *bn = BN_bin2bn(bytes, sizeof(bytes), nullptr);
    ASN1_INTEGER *serial = bn != nullptr ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    // X509_set_serialNumber stores a copy, so the local integer is freed whether or not the call
    // succeeded. The free functions accept null, which lets a failed allocation run through the
    // same lines.
    const int ok = serial != nullptr ? X509_set_serialNumber(cert, serial) : 0;
    ASN1_INTEGER_free(serial);
    return ok == 1 ? ERR_OK : ERR_NOMEMORY;
}

/* Key usage, extended key usage and alternative names of the description, in this order. */
RTS_RESULT DescribedExtensions(const X509CertInfo *pInfo, RTS_UI32 ulKeyUsage, int iAltNameCritical, Exts *pOut)
{
    X509_EXTENSION *ext = nullptr;
    // Captures ext by reference: the builder call in the argument fills ext before the body runs,
    // so the body sees the new extension. A successful push gives the extension to the stack;
    // after a failed push it is still owned here and has to be freed.
    auto add = [&](RTS_RESULT r) {
        if (r != ERR_OK)
            return r;
        if (sk_X509_EXTENSION_push(pOut->get(), ext) <= 0) {
            X509_EXTENSION_free(ext);
            return ERR_NOMEMORY;
        }
        return ERR_OK;
    };
    RTS_RESULT r = ERR_OK;
    // Only the low nine bits are key usages. If none of them is set, no key usage extension is
    // made at all, which is different from an extension that permits nothing.
    if (ulKeyUsage & 0x1FFu)
        r = add(X509CertKeyUsageExtension(ulKeyUsage & 0x1FFu, 1, &ext));
    if (r == ERR_OK && pInfo->ui32ExtKeyUsageCount > 0)
        r = add(X509CertExtKeyUsageExtension(pInfo->ui32ExtKeyUsageCount, pInfo->pExtKeyUsages, 1, &ext));
    if (r == ERR_OK && pInfo->altNames.ui32Count > 0)
        r = add(X509CertAltNameExtension(&pInfo->altNames, iAltNameCritical, &ext));
    return r;
}

/* The subject and key identifiers of a CA certificate: both the SHA-1 of the public key. */
RTS_RESULT AddKeyIdentifiers(X509 *cert, EVP_PKEY *pkey)
{
    RTS_UI8 id[X509_THUMBPRINT_LEN];
    if (X509CertGetKeyId(pkey, RTSCRYPTO_SHA1, sizeof(id), id) != ERR_OK)
        return ERR_FAILED;
    ASN1_OCTET_STRING *ski = ASN1_OCTET_STRING_new();
    AUTHORITY_KEYID *akid = AUTHORITY_KEYID_new();
    RTS_RESULT r = ERR_NOMEMORY;
    // The authority identifier gets its own duplicate of the octet string, because
    // AUTHORITY_KEYID_free releases keyid as well; sharing ski would free it twice. Both
    // identifiers are equal since the certificate is signed by its own key.
    if (ski != nullptr && akid != nullptr && ASN1_OCTET_STRING_set(ski, id, sizeof(id)) == 1 &&
        (akid->keyid = ASN1_OCTET_STRING_dup(ski)) != nullptr) {
        // X509_add1_ext_i2d encodes the value into a new extension and leaves the source with the
        // caller, which is why both objects are freed below on success too.
        r = X509_add1_ext_i2d(cert, NID_subject_key_identifier, ski, 0, X509V3_ADD_APPEND) == 1 &&
                    X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid, 0, X509V3_ADD_APPEND) == 1
                ? ERR_OK
                : ERR_FAILED;
    }
    ASN1_OCTET_STRING_free(ski);
    AUTHORITY_KEYID_free(akid);
    return r;
}

RTS_RESULT BuildCertificate(const X509CertInfo *pInfo, EVP_PKEY *pkey, RTS_UI32 bCA, Cert *pOut)
{
    Cert cert(X509_new());
    if (!cert)
        return ERR_NOMEMORY;
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1)
        return ERR_FAILED;
    RTS_RESULT r = SetSerial(cert.get());
    if (r != ERR_OK)
        return r;
    // This is the certificate's own name object, so the entries are added in place. The issuer is
    // set as a copy and therefore has to follow the filling of the subject, or it would stay
    // empty.
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509CertNameAddEntries(&pInfo->subject, name) != ERR_OK || X509_set_issuer_name(cert.get(), name) != 1)
        return ERR_FAILED;
    // The description counts in milliseconds and time_t in seconds; the division drops the
    // fraction, so 1700000000999 becomes 1700000000.
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(pInfo->notBefore / 1000u)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(pInfo->notAfter / 1000u)) == nullptr ||
        X509_set_pubkey(cert.get(), pkey) != 1)
        return ERR_FAILED;

    Exts exts(sk_X509_EXTENSION_new_null());
    if (!exts)
        return ERR_NOMEMORY;
    const RTS_UI32 keyUsage = pInfo->ui32KeyUsage & 0x1FFu;
    // A CA gets the certificate signing bit only when the description names some usage. With no
    // usage given the extension stays absent, which leaves the key unrestricted; adding the bit to
    // 0 would instead limit the key to signing certificates.
    r = DescribedExtensions(pInfo, keyUsage != 0 && bCA ? keyUsage | X509_KEY_USAGE_KEY_CERT_SIGN : keyUsage, 0, &exts);
    X509_EXTENSION *bc = nullptr;
    if (r == ERR_OK)
        r = X509CertBasicConstraintsExtension(bCA ? 1 : 0, 0, 1, &bc);
    if (r == ERR_OK && sk_X509_EXTENSION_push(exts.get(), bc) <= 0) {
        X509_EXTENSION_free(bc);
        r = ERR_NOMEMORY;
    }
    // X509_add_ext appends a copy of each extension, so the stack keeps its own elements and frees
    // them at the end of the scope.
    for (int i = 0; r == ERR_OK && i < sk_X509_EXTENSION_num(exts.get()); i++)
        if (X509_add_ext(cert.get(), sk_X509_EXTENSION_value(exts.get(), i), -1) != 1)
            r = ERR_FAILED;
    if (r == ERR_OK && bCA)
        r = AddKeyIdentifiers(cert.get(), pkey);
    if (r != ERR_OK)
        return r;
    // Signing comes last because the signature covers all fields and extensions set above; a later
    // change would invalidate it. The call returns the signature length, hence the test for a
    // value above 0.
    if (X509_sign(cert.get(), pkey, EVP_sha256()) <= 0)
        return ERR_FAILED;
    *pOut = std::move(cert);
    return ERR_OK;
}

/* The handle of a new own certificate with its private key present. */
RTS_HANDLE OwnHandle(X509 *cert, RTS_RESULT *pResult)
{
    // With a null output i2d_X509 only reports the encoded size, which sizes the buffer for the
    // second call.
    const int n = i2d_X509(cert, nullptr);
    if (n <= 0) {
        *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    std::unique_ptr<RTS_UI8[]> der(new (std::nothrow) RTS_UI8[static_cast<size_t>(n)]);
    if (der == nullptr) {
        *pResult = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    // The encoder advances the pointer it is given, so it works on a copy and der keeps the start
    // of the buffer.
    RTS_UI8 *p = der.get();
    i2d_X509(cert, &p);
    RtsByteString bytes = {static_cast<RTS_UI32>(n), static_cast<RTS_UI32>(n), der.get(), 0};
    // Encoding and parsing again gives the handle an X509 object of its own, so the caller can
    // still free its certificate independently.
    RTS_HANDLE h = X509ParseCertificate(&bytes, X509_FORMAT_DER, pResult);
    if (h == RTS_INVALID_HANDLE)
        return h;
    RTS_HANDLE hPool = X509CertHandlePool();
    MemPoolLock(hPool);
    // X509ParseCertificate hands out handles marked as not own and without trust; both fields are
    // raised here under the pool lock that guards the records.
    auto *rec = static_cast<X509CertHandle *>(h);
    rec->bOwn = 1;
    rec->trustLevel = X509_TRUST_LEVEL_OWN;
    MemPoolUnlock(hPool);
    return h;
}

} // namespace

extern "C" {

RTS_HANDLE X509CertCreateSelfSignedInternal(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo, RTS_UI32 ulKeyLength,
                                            RTS_UI32 bCA, RTS_RESULT *pResult)
{
    if (OpenSSLCheckState("X509CertCreateSelfSigned", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK) {
        Set(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    if (!IsStoreHandle(hCertStore)) {
        Set(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    if (pInfo == nullptr) {
        Set(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    RTS_UI32 bits = 0;
    // The result is kept in a local because pResult may be null, while helpers such as OwnHandle
    // write through their pointer without a test.
    RTS_RESULT r = KeyBits(ulKeyLength, &bits);
    NewKey key;
    if (r == ERR_OK)
        r = MakeKey(bits, &key);
    Cert cert;
    if (r == ERR_OK)
        r = BuildCertificate(pInfo, key.Lib(), bCA, &cert);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (r == ERR_OK)
        h = OwnHandle(cert.get(), &r);
    if (r == ERR_OK)
        r = StoreKey(&key); /* the key file comes first: a certificate in the own level always has its key */
    // ulReserved is not ignored: it is converted to a handle and passed on as the second argument
    // of X509CertStoreAddCert.
    if (r == ERR_OK)
        r = X509CertStoreAddCert(hCertStore, reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(ulReserved)), h,
                                 X509_TRUST_LEVEL_OWN);
    ERR_clear_error();
    // When storing the key or adding the certificate fails, the handle already exists and must be
    // closed, so the caller sees an error together with RTS_INVALID_HANDLE.
    if (r != ERR_OK && h != RTS_INVALID_HANDLE) {
        X509CertClose(h);
        h = RTS_INVALID_HANDLE;
    }
    Set(pResult, r);
    return h;
}

RTS_HANDLE X509CertCreateSelfSigned(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo, RTS_UI32 ulKeyLength,
                                    RTS_RESULT *pResult)
{
    return X509CertCreateSelfSignedInternal(hCertStore, ulReserved, pInfo, ulKeyLength, 0, pResult);
}

RTS_RESULT X509CertCreateCSR(RTS_HANDLE hCertStore, RTS_UI64, X509CertInfo *pInfo, RTS_UI32 ulKeyLength, RTS_UI16 usEncoding,
                             RtsByteString *pOut)
{
    if (OpenSSLCheckState("X509CertCreateCSR", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK)
        return ERR_FAILED;
    if (hCertStore == RTS_INVALID_HANDLE)
        return ERR_INVALID_HANDLE;
    if (pOut == nullptr)
        return ERR_PARAMETER;
    if (usEncoding > X509_FORMAT_PEM) {
        CryptoRtsByteStringExit(pOut);
        return ERR_PARAMETER;
    }
    if (!IsStoreHandle(hCertStore))
        return ERR_INVALID_HANDLE;
    if (pInfo == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 bits = 0;
    RTS_RESULT r = KeyBits(ulKeyLength, &bits);
    NewKey key;
    if (r == ERR_OK)
        r = MakeKey(bits, &key);
    Req req;
    if (r == ERR_OK) {
        req.reset(X509_REQ_new());
        r = req ? ERR_OK : ERR_NOMEMORY;
    }
    if (r == ERR_OK && (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
                        X509CertNameAddEntries(&pInfo->subject, X509_REQ_get_subject_name(req.get())) != ERR_OK ||
                        X509_REQ_set_pubkey(req.get(), key.Lib()) != 1))
        r = ERR_FAILED;
    Exts exts;
    if (r == ERR_OK) {
        exts.reset(sk_X509_EXTENSION_new_null());
        r = exts ? DescribedExtensions(pInfo, pInfo->ui32KeyUsage, 1, &exts) : ERR_FAILED;
    }
    // An empty list is skipped, so a description without extensions gives a request without an
    // extension attribute.
    if (r == ERR_OK && sk_X509_EXTENSION_num(exts.get()) > 0 && X509_REQ_add_extensions(req.get(), exts.get()) != 1)
        r = ERR_FAILED;
    // The signature covers the subject, the public key and the attributes, so it has to follow all
    // three.
    if (r == ERR_OK && X509_REQ_sign(req.get(), key.Lib(), EVP_sha256()) <= 0)
        r = ERR_FAILED;

    CryptoRtsByteStringExit(pOut);
    if (r == ERR_OK) {
        BIO *bio = BIO_new_rtsbytestring();
        if (bio == nullptr) {
            r = ERR_FAILED;
        } else if (usEncoding == X509_FORMAT_DER) {
            // The DER size is known in advance, so the output is allocated once with exactly that
            // length and the BIO then writes into it.
            const int n = i2d_X509_REQ(req.get(), nullptr);
            r = n > 0 ? CryptoRtsByteStringInit2(pOut, static_cast<RTS_UI32>(n), nullptr) : ERR_FAILED;
            if (r == ERR_OK)
                r = BIO_set_rtsbytestrings(bio, nullptr, pOut) == ERR_OK && i2d_X509_REQ_bio(bio, req.get()) == 1 ? ERR_OK : ERR_FAILED;
        } else {
            RtsByteString count = {0, 0, nullptr, 0}; /* no data area: the first pass only counts */
            r = BIO_set_rtsbytestrings(bio, nullptr, &count) == ERR_OK && PEM_write_bio_X509_REQ(bio, req.get()) == 1 ? ERR_OK : ERR_FAILED;
            if (r == ERR_OK)
                r = CryptoRtsByteStringInit2(pOut, count.ui32Len, nullptr);
            // The same BIO is pointed at the real output, now allocated with the counted length,
            // and the text is written a second time.
            if (r == ERR_OK)
                r = BIO_set_rtsbytestrings(bio, nullptr, pOut) == ERR_OK && PEM_write_bio_X509_REQ(bio, req.get()) == 1 ? ERR_OK
                                                                                                                     : ERR_FAILED;
        }
        BIO_free(bio);
    }
    // Storing the key last means a request that could not be built or encoded leaves no key file.
    // If storing fails, the finished output is released below, so no request is returned whose key
    // was not saved.
    if (r == ERR_OK)
        r = StoreKey(&key);
    if (r != ERR_OK)
        CryptoRtsByteStringExit(pOut);
    ERR_clear_error();
    return r;
}

} // extern "C"
