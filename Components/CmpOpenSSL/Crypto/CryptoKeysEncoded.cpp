// Keys in encoded form: export and import as PEM or DER, the raw form of X25519 keys, and private
// keys stored as files in the key directories, named after the SHA-1 of their public part.
#include "CryptoApiInternal.h"
#include "SysFile.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string.h>

#include <memory>

namespace {

// Moves asymmetric keys between the key table and the outside: encoded byte strings, raw bytes and
// files. Exports look up the key object and hand the encoder's result to the caller; imports and
// loads build a library key and register it, which gives the caller a key id. The export calls
// release private material only for a pair with the exportable flag. A stored file carries that
// flag through its directory, and CryptoStorePrivateKey returns the identifier that
// CryptoLoadPrivateKey and CryptoDeletePrivateKey need to find the file again.
struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr RTS_UI32 kKeyIdSize = 20;       /* SHA-1 */
// Together with the terminator this makes hex buffers of 127 characters; a longer identifier
// cannot name a stored file.
constexpr RTS_UI32 kMaxKeyIdBytes = 63;   /* hex text of at most 126 characters */

// The flag alone is not enough: a key object of the public class is refused even if the flag is
// set.
bool Exportable(const CryptoKeyObject *obj)
{
    return obj->ui32KeyClass == CRYPTO_KEY_CLASS_PAIR && (obj->ui32Flags & CRYPTO_KEY_FLAG_EXPORTABLE) != 0;
}

/* Hands what an encoder wrote into a memory object to the output: an output without data area only
   learns the size; one that cannot take it all fails. */
RTS_RESULT DeliverBio(BIO *bio, RtsByteString *pOut)
{
    char *data = nullptr;
    // Points into the memory object itself, so the bytes must be copied before the caller's BIO
    // goes away.
    long n = BIO_get_mem_data(bio, &data);
    if (n < 0 || static_cast<unsigned long>(n) > 0xFFFFFFFFul)
        return ERR_FAILED;
    // Lets a caller ask first without a data area, allocate ui32Len bytes and call again.
    if (pOut->pByData == nullptr) {
        pOut->ui32Len = static_cast<RTS_UI32>(n);
        return ERR_OK;
    }
    if (pOut->ui32MaxLen < static_cast<unsigned long>(n)) {
        CryptoWipe(pOut);
        return ERR_FAILED;
    }
    memcpy(pOut->pByData, data, static_cast<size_t>(n));
    pOut->ui32Len = static_cast<RTS_UI32>(n);
    return ERR_OK;
}

/* SHA-1 of the DER SubjectPublicKeyInfo of a key: the name of its stored file. */
RTS_RESULT KeyIdentifier(EVP_PKEY *key, RTS_UI8 id[kKeyIdSize])
{
    unsigned char *der = nullptr;
    // With a null pointer the library allocates the buffer, which is freed below. Only the public
    // part goes in, so the identifier does not depend on whether the private part is present.
    int n = i2d_PUBKEY(key, &der);
    if (n <= 0)
        return ERR_FAILED;
    unsigned int len = 0;
    int ok = EVP_Digest(der, static_cast<size_t>(n), id, &len, EVP_sha1(), nullptr);
    OPENSSL_free(der);
    return ok == 1 && len == kKeyIdSize ? ERR_OK : ERR_FAILED;
}

/* Each byte as two lower-case hex digits, terminated; 1 when the buffer is too small. */
RTS_RESULT ToHex(const RTS_UI8 *p, RTS_UI32 n, char *out, RTS_SIZE size)
{
    static const char digits[] = "0123456789abcdef";
    // Two digits for each byte and the terminator: 20 bytes need 41 characters.
    if (size < 2 * static_cast<RTS_SIZE>(n) + 1)
        return ERR_FAILED;
    for (RTS_UI32 i = 0; i < n; i++) {
        // High half first: the byte 0xA7 becomes a7.
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0xF];
    }
    out[2 * n] = 0;
    return ERR_OK;
}

// Sized with the longer directory name and the longest identifier, so snprintf does not truncate;
// each sizeof also counts a terminator.
constexpr RTS_SIZE kFileNameSize = sizeof(CRYPTO_KEY_DIR_EXPORTABLE) + 2 * kMaxKeyIdBytes + sizeof(".key");

/* Finds the file of a stored key: 0 and whether it is exportable, 2 for a bad id, 16 when absent. */
RTS_RESULT LocateKeyFile(const RtsByteString *pId, char (&file)[kFileNameSize], bool *pExportable)
{
    if (!CryptoHasContent(pId))
        return ERR_PARAMETER;
    char hex[2 * kMaxKeyIdBytes + 1];
    // An identifier above 63 bytes does not fit and is reported as absent, not as a bad parameter.
    if (ToHex(pId->pByData, pId->ui32Len, hex, sizeof(hex)) != ERR_OK)
        return ERR_NO_OBJECT;
    // The order matters: index 1 means exportable, and if a key is stored in both directories the
    // file that is not exportable is found first.
    const char *dirs[] = {CRYPTO_KEY_DIR, CRYPTO_KEY_DIR_EXPORTABLE};
    for (int i = 0; i < 2; i++) {
        snprintf(file, sizeof(file), "%s%s.key", dirs[i], hex);
        RTS_RESULT r = ERR_OK;
        // An empty file counts as absent, so the search goes on to the next directory.
        if (SysFileGetSize(file, &r) > 0 && r == ERR_OK) {
            *pExportable = i == 1;
            return ERR_OK;
        }
    }
    return ERR_NO_OBJECT;
}

RTS_RESULT WriteKeyFile(const char *file, EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    if (n <= 0)
        return ERR_FAILED;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysFileOpen(file, AM_WRITE, &r);
    if (h == RTS_INVALID_HANDLE || r != ERR_OK) {
        OPENSSL_clear_free(der, static_cast<size_t>(n));
        return ERR_FAILED;
    }
    /* restricted while still empty: the key bytes are never readable by others */
    RTS_RESULT restricted = SysFileSetOwnerOnly(file);
    // If the restriction failed nothing is written, written stays 0, and the branch below removes
    // the empty file.
    RTS_SIZE written = restricted == ERR_OK ? SysFileWrite(h, der, static_cast<RTS_SIZE>(n), &r) : 0;
    SysFileClose(h);
    // The buffer holds the private key in the clear, so it is overwritten before it is freed, as
    // on the early return above.
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    // A short write would leave a truncated key that a later search could find by name, so the
    // file is deleted.
    if (written != static_cast<RTS_SIZE>(n)) {
        SysFileDelete(file);
        return ERR_FAILED;
    }
    return ERR_OK;
}

// Returns a key that the caller has to free, or null for any failure, be it a missing file, a bad
// size, a short read or undecodable content.
EVP_PKEY *ReadKeyFile(const char *file)
{
    RTS_RESULT r = ERR_OK;
    RTS_UI64 size = SysFileGetSize(file, &r);
    // Checked before the allocation, so an oversized file costs no memory.
    if (r != ERR_OK || size == 0 || size > CRYPTO_MAX_STORED_KEY)
        return nullptr;
    RTS_HANDLE h = SysFileOpen(file, AM_READ, &r);
    if (h == RTS_INVALID_HANDLE || r != ERR_OK)
        return nullptr;
    auto *buf = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(size)));
    // A failed allocation gives 0 bytes read, which cannot equal the size because that is above 0
    // here.
    RTS_SIZE got = buf != nullptr ? SysFileRead(h, buf, static_cast<RTS_SIZE>(size), &r) : 0;
    SysFileClose(h);
    EVP_PKEY *key = nullptr;
    if (got == size) {
        // The decoder advances the pointer it is given; a copy keeps buf intact for the release.
        const unsigned char *p = buf;
        // Detects the key type from the content, so the file name and the caller need not state
        // it.
        key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(size));
    }
    OPENSSL_clear_free(buf, static_cast<size_t>(size));
    return key;
}

} // namespace

extern "C" RTS_RESULT CryptoExportAsymmetricKey(RtsCryptoKey *pKey, RTS_I32 bPem, RTS_I32 bPrivate, RtsByteString *pOut)
{
    if (OpenSSLCheckState("CryptoExportAsymmetricKey", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    CryptoKeyObject *obj = CryptoFindKeyObject(pKey);
    if (pOut == nullptr || obj == nullptr)
        return ERR_PARAMETER;
    /* private encodings live in memory that is cleansed when released */
    Bio bio(BIO_new(bPrivate ? BIO_s_secmem() : BIO_s_mem()));
    if (!bio)
        return CryptoFail(ERR_FAILED);
    int ok;
    if (bPrivate) {
        // Decided before anything is encoded, so a refused key never reaches the memory object.
        if (!Exportable(obj))
            return ERR_NOT_SUPPORTED;
        // No cipher and no passphrase are passed, so the private key is written unencrypted.
        ok = bPem ? PEM_write_bio_PrivateKey(bio.get(), obj->pKey, nullptr, nullptr, 0, nullptr, nullptr)
                  : i2d_PrivateKey_bio(bio.get(), obj->pKey);
    } else {
        ok = bPem ? PEM_write_bio_PUBKEY(bio.get(), obj->pKey) : i2d_PUBKEY_bio(bio.get(), obj->pKey);
    }
    if (ok != 1)
        return CryptoFail(ERR_FAILED);
    // CryptoFail returns the result of the delivery unchanged and clears the error queue only if
    // that failed.
    return CryptoFail(DeliverBio(bio.get(), pOut));
}

extern "C" RTS_RESULT CryptoImportAsymmetricKey(RtsByteString *pEncoded, RTS_I32 bPem, RTS_I32 bPrivate, RtsCryptoKey *pKey)
{
    if (OpenSSLCheckState("CryptoImportAsymmetricKey", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    // BIO_new_mem_buf takes an int and treats a negative length as a terminated string, so larger
    // lengths must not get through.
    if (!CryptoHasContent(pEncoded) || pKey == nullptr || pEncoded->ui32Len > 0x7FFFFFFFu)
        return ERR_PARAMETER;
    // Reads the caller's bytes in place, so they must stay unchanged until the key is decoded.
    Bio bio(BIO_new_mem_buf(pEncoded->pByData, static_cast<int>(pEncoded->ui32Len)));
    if (!bio)
        return CryptoFail(ERR_FAILED);
    Pkey key;
    if (bPrivate)
        key.reset(bPem ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : d2i_PrivateKey_bio(bio.get(), nullptr));
    else
        key.reset(bPem ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : d2i_PUBKEY_bio(bio.get(), nullptr));
    if (!key)
        return CryptoFail(ERR_FAILED);
    // Registration takes its own reference, and the local one is dropped on return whether it
    // succeeds or not. An imported private key is exportable, since the caller already had it in
    // encoded form.
    return CmpOpenSSLRegisterKey(key.get(), bPrivate ? CRYPTO_KEY_CLASS_PAIR : CRYPTO_KEY_CLASS_PUBLIC,
                                 bPrivate ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKey);
}

// Reports a wrong component state with its own code, unlike the PEM and DER calls, which return
// ERR_FAILED.
extern "C" RTS_RESULT CryptoExportRawAsymmetricKey(RtsCryptoKey *pKey, RTS_I32 bPrivate, RtsByteString *pOut)
{
    if (OpenSSLCheckState("CryptoExportRawAsymmetricKey", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_CRYPTO_NOT_OPERATIONAL;
    CryptoKeyObject *obj = CryptoFindKeyObject(pKey);
    if (pOut == nullptr || obj == nullptr)
        return ERR_PARAMETER;
    if (bPrivate && !Exportable(obj))
        return ERR_NOT_SUPPORTED;
    auto get = bPrivate ? EVP_PKEY_get_raw_private_key : EVP_PKEY_get_raw_public_key;
    size_t len = 0;
    // Asks for the length only. Key types without a raw form, such as RSA, fail here and give
    // ERR_NOT_SUPPORTED.
    if (get(obj->pKey, nullptr, &len) != 1)
        return CryptoFail(ERR_NOT_SUPPORTED);
    // Bytes are copied only into an empty output with a data area; otherwise just the length is
    // reported, which is 32 for X25519.
    if (pOut->pByData != nullptr && pOut->ui32Len == 0 && pOut->ui32MaxLen > 0) {
        if (pOut->ui32MaxLen < len)
            return ERR_CRYPTO_LENGTH;
        // The library expects the capacity of the buffer on input and replaces it with the number
        // of bytes written.
        size_t n = pOut->ui32MaxLen;
        if (get(obj->pKey, pOut->pByData, &n) != 1) {
            CryptoWipe(pOut);
            return CryptoFail(ERR_NOT_SUPPORTED);
        }
    }
    pOut->ui32Len = static_cast<RTS_UI32>(len);
    return ERR_OK;
}

extern "C" RTS_RESULT CryptoImportRawAsymmetricKey(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pRaw, RTS_I32 bPrivate,
                                                   RtsCryptoKey *pKey)
{
    if (OpenSSLCheckState("CryptoImportRawAsymmetricKey", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_CRYPTO_NOT_OPERATIONAL;
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, 0);
    // Rows of these classes name a library key type in pOps, which is needed below.
    if (row == nullptr || (row->ui32Class != RTSCRYPTO_ASYMMETRIC && row->ui32Class != RTSCRYPTO_SIGNATURE &&
                           row->ui32Class != RTSCRYPTO_KEYAGREEMENT))
        return ERR_INVALID_HANDLE;
    if (!CryptoHasContent(pRaw) || pKey == nullptr)
        return ERR_PARAMETER;
    // The library checks the length for the key type; a type without a raw form also gives null.
    Pkey key(bPrivate ? EVP_PKEY_new_raw_private_key(row->pOps->iKeyType, nullptr, pRaw->pByData, pRaw->ui32Len)
                      : EVP_PKEY_new_raw_public_key(row->pOps->iKeyType, nullptr, pRaw->pByData, pRaw->ui32Len));
    if (!key)
        return CryptoFail(ERR_NOT_SUPPORTED);
    // Both forms are registered under the pair class; for a public key the missing flag is what
    // makes Exportable refuse a private export.
    RTS_RESULT r = CmpOpenSSLRegisterKey(key.get(), CRYPTO_KEY_CLASS_PAIR, bPrivate ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKey);
    return r == ERR_OK ? ERR_OK : ERR_FAILED;
}

// Computes the identifier into the caller's area, which must be empty and hold at least 20 bytes,
// then writes the file under that name. All checks run through one chain so that a failure reaches
// the clean-up at the end.
extern "C" RTS_RESULT CryptoStorePrivateKey(RtsCryptoKey *pKey, RtsByteString *pKeyId)
{
    RTS_RESULT r = OpenSSLCheckState("CryptoStorePrivateKey", CMPOPENSSL_STATE_OPERATIONAL);
    // The key table is searched only once the state check has passed.
    CryptoKeyObject *obj = r == ERR_OK ? CryptoFindKeyObject(pKey) : nullptr;
    char file[kFileNameSize];
    char hex[2 * kKeyIdSize + 1];
    if (r != ERR_OK)
        r = ERR_FAILED;
    else if (pKeyId == nullptr || pKeyId->pByData == nullptr || pKeyId->ui32Len != 0 || pKeyId->ui32MaxLen < kKeyIdSize ||
             obj == nullptr)
        r = ERR_PARAMETER;
    else if (obj->ui32KeyClass != CRYPTO_KEY_CLASS_PAIR)
        r = ERR_NOT_SUPPORTED;
    else if ((r = KeyIdentifier(obj->pKey, pKeyId->pByData)) == ERR_OK) {
        pKeyId->ui32Len = kKeyIdSize;
        ToHex(pKeyId->pByData, kKeyIdSize, hex, sizeof(hex));
        // The directory is the only place where the exportable flag is kept on disk, so a load
        // depends on this choice.
        snprintf(file, sizeof(file), "%s%s.key", (obj->ui32Flags & CRYPTO_KEY_FLAG_EXPORTABLE) ? CRYPTO_KEY_DIR_EXPORTABLE : CRYPTO_KEY_DIR,
                 hex);
        r = WriteKeyFile(file, obj->pKey);
    }
    // On failure the identifier string is given up as a whole: an owned area is freed and the
    // record zeroed, so the caller must initialise it again before a retry. A null pointer is
    // tolerated.
    if (r != ERR_OK)
        CryptoRtsByteStringExit(pKeyId);
    return CryptoFail(r);
}

extern "C" RTS_RESULT CryptoLoadPrivateKey(RtsByteString *pKeyId, RtsCryptoKey *pKey)
{
    if (OpenSSLCheckState("CryptoLoadPrivateKey", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (!CryptoHasContent(pKeyId) || pKey == nullptr)
        return ERR_PARAMETER;
    char file[kFileNameSize];
    bool exportable = false;
    // Also tells from the directory whether the key was exportable when it was stored.
    RTS_RESULT r = LocateKeyFile(pKeyId, file, &exportable);
    if (r != ERR_OK)
        return r;
    Pkey key(ReadKeyFile(file));
    if (!key)
        return CryptoFail(ERR_FAILED);
    // Each load makes a new key object with a fresh id, so loading a file twice gives two keys
    // that are removed separately.
    return CmpOpenSSLRegisterKey(key.get(), CRYPTO_KEY_CLASS_PAIR, exportable ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKey);
}

// Removes the file only; keys already loaded from it stay usable in the key table. If both
// directories hold the key, one call deletes the file that is not exportable and a second call the
// other.
extern "C" RTS_RESULT CryptoDeletePrivateKey(RtsByteString *pKeyId)
{
    if (OpenSSLCheckState("CryptoDeletePrivateKey", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    char file[kFileNameSize];
    bool exportable = false;
    RTS_RESULT r = LocateKeyFile(pKeyId, file, &exportable);
    if (r != ERR_OK)
        return r;
    return SysFileDelete(file);
}
