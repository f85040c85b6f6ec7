// Crypto operations with symmetric keys and without keys: block and stream ciphers, hashes, HMAC
// and key derivation (TLS1-PRF and scrypt). Every library context is made and freed per call.
#include "CryptoApiInternal.h"
#include "SysMem.h"

#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <limits.h>
#include <memory>

namespace {

// One deleter per OpenSSL type, so contexts and keys are released on each return path, including
// those taken when an argument check fails after allocation.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

/* Largest length handed to the library in one call: it counts in int. */
constexpr RTS_UI32 kMaxChunk = INT_MAX - 64;

// The length must match exactly because the cipher init takes only a pointer and reads as many
// bytes as the cipher needs. The kind is tested before the byte string is looked at.
bool KeyBytesOf(const RtsCryptoKey *pKey, RTS_UI32 len)
{
    return pKey != nullptr && pKey->ui32Kind == RTS_CRYPTO_KEY_BYTES && pKey->value.byteString.ui32Len == len &&
           pKey->value.byteString.pByData != nullptr;
}

// The init call gets no IV length either, so it has to match here. A cipher without an IV needs
// length 0 and may then have a null pointer.
bool IvFits(const RtsByteString *pIv, RTS_UI32 len)
{
    return pIv->ui32Len == len && (len == 0 || pIv->pByData != nullptr);
}

/* Bytes an encryption writes: whole blocks, and with padding one block more when the input
   already ends on a block boundary. */
RTS_UI64 EncryptedSize(RTS_UI64 n, RTS_UI32 block, bool padding)
{
    // Stream ciphers have block size 1 and write as many bytes as they read.
    if (block <= 1)
        return n;
    // With 16-byte blocks, 20 bytes give (20 + 15) / 16 * 16 = 32.
    RTS_UI64 size = (n + block - 1) / block * block;
    // Padding always adds at least one byte, so 32 bytes grow to 48 and empty input to 16. For 20
    // bytes the rounding above has already made the room.
    if (padding && n % block == 0)
        size += block;
    return size;
}

// With clearUsed the ciphers also reset the used length, since they update ui32Len while they
// work. The other callers set it only on success and pass false.
RTS_RESULT FailOutput(RtsByteString *pOut, const RtsByteString *pIn, RTS_RESULT r, bool clearUsed)
{
    CryptoWipe(pOut, pIn);
    if (clearUsed && pOut != nullptr)
        pOut->ui32Len = 0;
    return CryptoFail(r);
}

// Relies on the caller for all checks: key and IV length, input size within int, and output room
// for EncryptedSize bytes. On failure ui32Len may already count part of the output, which the
// caller then discards.
RTS_RESULT Encrypt(const RtsCryptoAlgorithm *row, EVP_CIPHER_CTX *ctx, const RtsByteString *pPlain, const RtsCryptoKey *pKey,
                   const RtsByteString *pIv, RTS_I32 bPadding, RtsByteString *pOut)
{
    const auto *cipher = static_cast<const EVP_CIPHER *>(row->pCipher);
    // OpenSSL pads by default, so padding has to be switched off explicitly when it is not wanted.
    // That is done once the init has given the context its cipher.
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, pKey->value.byteString.pByData, pIv->pByData) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, bPadding ? 1 : 0) != 1)
        return ERR_FAILED;
    int n = 0;
    // Empty input may have a null pointer and skips the update; with padding the final call still
    // writes one full block.
    if (pPlain->ui32Len > 0 &&
        EVP_EncryptUpdate(ctx, pOut->pByData, &n, pPlain->pByData, static_cast<int>(pPlain->ui32Len)) != 1)
        return ERR_FAILED;
    pOut->ui32Len = static_cast<RTS_UI32>(n);
    int last = 0;
    // Writes what the update held back. For 20 bytes with padding the update wrote 16 and this
    // adds 16. With padding off, a block cipher fails here if the input was not a whole number of
    // blocks.
    if (EVP_EncryptFinal_ex(ctx, pOut->pByData + pOut->ui32Len, &last) != 1)
        return ERR_FAILED;
    pOut->ui32Len += static_cast<RTS_UI32>(last);
    return ERR_OK;
}

// Mirrors Encrypt, but with padding on the update keeps back the last block, because only the
// final call can tell how much of it is padding. A 32-byte cipher made from 20 bytes yields 16
// bytes first and 4 at the end.
RTS_RESULT Decrypt(const RtsCryptoAlgorithm *row, EVP_CIPHER_CTX *ctx, const RtsByteString *pCipher, const RtsCryptoKey *pKey,
                   const RtsByteString *pIv, RTS_I32 bPadding, RtsByteString *pOut)
{
    const auto *cipher = static_cast<const EVP_CIPHER *>(row->pCipher);
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, pKey->value.byteString.pByData, pIv->pByData) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, bPadding ? 1 : 0) != 1)
        return ERR_FAILED;
    int n = 0;
    if (pCipher->ui32Len > 0 &&
        EVP_DecryptUpdate(ctx, pOut->pByData, &n, pCipher->pByData, static_cast<int>(pCipher->ui32Len)) != 1)
        return ERR_FAILED;
    pOut->ui32Len = static_cast<RTS_UI32>(n);
    int last = 0;
    // Wrong padding, often the result of a wrong key, shows up only here, after earlier blocks
    // have already been written to the output. Empty input to a block cipher with padding fails
    // here too.
    if (EVP_DecryptFinal_ex(ctx, pOut->pByData + pOut->ui32Len, &last) != 1)
        return ERR_FAILED;
    pOut->ui32Len += static_cast<RTS_UI32>(last);
    return ERR_OK;
}

} // namespace

extern "C" RTS_RESULT CryptoSymmetricEncrypt(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pPlain, RtsCryptoKey *pKey,
                                             RtsByteString *pIv, RTS_I32 bPadding, RtsByteString *pCipher)
{
    if (OpenSSLCheckState("CryptoSymmetricEncrypt", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (hAlgo == RTS_INVALID_HANDLE || pPlain == nullptr || pIv == nullptr || pCipher == nullptr)
        return ERR_PARAMETER;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return CryptoFail(ERR_NOMEMORY);
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, RTSCRYPTO_SYMMETRIC);
    if (row == nullptr)
        return ERR_INVALID_HANDLE;
    // Key, IV and input are checked before the size query is answered, so a query needs valid
    // arguments as well. The upper limit keeps the casts to int in Encrypt in range.
    if (!KeyBytesOf(pKey, row->ui32KeyOrDigestSize) || !IvFits(pIv, row->ui32IvLength) ||
        (pPlain->ui32Len > 0 && pPlain->pByData == nullptr) || pPlain->ui32Len > kMaxChunk)
        return ERR_PARAMETER;
    const RTS_UI64 size = EncryptedSize(pPlain->ui32Len, row->ui32BlockSize, bPadding != 0);
    if (pCipher->pByData == nullptr) {
        pCipher->ui32Len = static_cast<RTS_UI32>(size);
        return ERR_OK;
    }
    // Refused before anything is written, so the output bytes and ui32Len stay as they were.
    if (pCipher->ui32MaxLen < size)
        return ERR_FAILED;
    RTS_RESULT r = Encrypt(row, ctx.get(), pPlain, pKey, pIv, bPadding, pCipher);
    return r == ERR_OK ? ERR_OK : FailOutput(pCipher, pPlain, r, true);
}

extern "C" RTS_RESULT CryptoSymmetricDecrypt(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pCipher, RtsCryptoKey *pKey,
                                             RtsByteString *pIv, RTS_I32 bPadding, RtsByteString *pPlain)
{
    if (OpenSSLCheckState("CryptoSymmetricDecrypt", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (hAlgo == RTS_INVALID_HANDLE || pPlain == nullptr || pIv == nullptr || pCipher == nullptr)
        return ERR_PARAMETER;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return CryptoFail(ERR_PARAMETER);
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, RTSCRYPTO_SYMMETRIC);
    if (row == nullptr)
        return ERR_INVALID_HANDLE;
    // A cipher text is a whole number of blocks with or without padding; for block size 1 any
    // length passes. The remainder requires a non-zero ui32BlockSize in each symmetric row.
    if (!KeyBytesOf(pKey, row->ui32KeyOrDigestSize) || pCipher->ui32Len % row->ui32BlockSize != 0 ||
        (pCipher->ui32Len > 0 && pCipher->pByData == nullptr) || pCipher->ui32Len > kMaxChunk)
        return ERR_PARAMETER;
    // The answer is an upper bound, since the padding is unknown until decryption. The IV is
    // checked after this, so a query needs pIv to be non-null but not of the right length.
    if (pPlain->pByData == nullptr) {
        pPlain->ui32Len = pCipher->ui32Len;
        return ERR_OK;
    }
    if (!IvFits(pIv, row->ui32IvLength))
        return ERR_PARAMETER;
    // Room for the full cipher length is required even if the result is shorter: 32 cipher bytes
    // need 32 bytes of output although only 20 may remain.
    if (pPlain->ui32MaxLen < pCipher->ui32Len)
        return ERR_FAILED;
    RTS_RESULT r = Decrypt(row, ctx.get(), pCipher, pKey, pIv, bPadding, pPlain);
    // Plain bytes may already be in the output when the final step fails, so they are wiped and
    // the used length is cleared.
    return r == ERR_OK ? ERR_OK : FailOutput(pPlain, pCipher, r, true);
}

extern "C" RTS_RESULT CryptoGenerateHash(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsByteString *pHash)
{
    if (OpenSSLCheckState("CryptoGenerateHash", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (!CryptoHasContent(pData) || pHash == nullptr)
        return ERR_PARAMETER;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx)
        return CryptoFail(ERR_NOMEMORY);
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, RTSCRYPTO_HASH);
    if (row == nullptr)
        return ERR_INVALID_HANDLE;
    // EVP_DigestFinal_ex is not told the buffer size and writes the full digest, so the room has
    // to be proven first. A null buffer is an error here, not a size query.
    if (pHash->pByData == nullptr || pHash->ui32MaxLen < row->ui32KeyOrDigestSize)
        return ERR_PARAMETER;
    unsigned int n = 0;
    if (EVP_DigestInit_ex(ctx.get(), static_cast<const EVP_MD *>(row->pDigest), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), pData->pByData, pData->ui32Len) != 1 || EVP_DigestFinal_ex(ctx.get(), pHash->pByData, &n) != 1)
        return FailOutput(pHash, pData, ERR_FAILED, false);
    pHash->ui32Len = n;
    return ERR_OK;
}

namespace {

// Shared by signing and verifying. Unlike the ciphers, HMAC takes keys of varying length, so the
// key has no fixed size to match.
bool HmacArgs(const RtsByteString *pData, const RtsCryptoKey *pKey, const RtsByteString *pOut)
{
    return CryptoHasContent(pData) && pOut != nullptr && pKey != nullptr && pKey->ui32Kind == RTS_CRYPTO_KEY_BYTES &&
           CryptoHasContent(&pKey->value.byteString);
}

} // namespace

extern "C" RTS_RESULT CryptoHMACSign(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsCryptoKey *pKey, RtsByteString *pMac)
{
    if (OpenSSLCheckState("CryptoHMACSign", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (!HmacArgs(pData, pKey, pMac))
        return ERR_PARAMETER;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx)
        return CryptoFail(ERR_NOMEMORY);
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, RTSCRYPTO_HMAC);
    if (row == nullptr)
        return ERR_INVALID_HANDLE;
    if (pMac->pByData == nullptr || pMac->ui32MaxLen < row->ui32KeyOrDigestSize)
        return ERR_PARAMETER;
    const RtsByteString &k = pKey->value.byteString;
    // The EVP signing interface expects a key object, so the raw bytes are wrapped in one that
    // lives only for this call.
    Pkey mac(EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, k.pByData, k.ui32Len));
    // Goes in as the capacity of the buffer and comes back as the length of the MAC.
    size_t n = pMac->ui32MaxLen;
    if (!mac || EVP_DigestSignInit(ctx.get(), nullptr, static_cast<const EVP_MD *>(row->pDigest), nullptr, mac.get()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), pData->pByData, pData->ui32Len) != 1 || EVP_DigestSignFinal(ctx.get(), pMac->pByData, &n) != 1)
        return FailOutput(pMac, pData, ERR_FAILED, false);
    pMac->ui32Len = static_cast<RTS_UI32>(n);
    return ERR_OK;
}

// Computes the MAC again with CryptoHMACSign and compares it with the expected one. If that
// computation fails, the result is ERR_INVALID_SIGNATURE, so that code does not prove that the
// data was changed.
extern "C" RTS_RESULT CryptoHMACVerify(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsCryptoKey *pKey,
                                       RtsByteString *pExpectedMac)
{
    if (OpenSSLCheckState("CryptoHMACVerify", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (!HmacArgs(pData, pKey, pExpectedMac))
        return ERR_PARAMETER;
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, RTSCRYPTO_HMAC);
    if (row == nullptr)
        return ERR_INVALID_HANDLE;
    const RTS_UI32 len = row->ui32KeyOrDigestSize;
    if (pExpectedMac->pByData == nullptr || pExpectedMac->ui32Len < len)
        return ERR_PARAMETER;
    auto *buf = static_cast<RTS_UI8 *>(SysMemAllocData(CRYPTO_MEM_TAG, len, nullptr));
    if (buf == nullptr)
        return ERR_FAILED;
    RtsByteString mac = {0, len, buf, 0};
    // Copies the structure only; the key bytes still belong to the caller, so there is nothing
    // extra to wipe or free.
    RtsCryptoKey key = *pKey;
    RTS_RESULT r = CryptoHMACSign(hAlgo, pData, &key, &mac);
    /* constant time: a mismatch must not tell how many leading bytes were right */
    if (r != ERR_OK || mac.ui32Len != len || CRYPTO_memcmp(buf, pExpectedMac->pByData, len) != 0)
        r = ERR_INVALID_SIGNATURE;
    // The buffer holds the correct MAC for the data, so it is erased before it is freed.
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is no
    // longer read.
    OPENSSL_cleanse(buf, len);
    SysMemFreeData(CRYPTO_MEM_TAG, buf);
    return r;
}

// Fills the whole output buffer: ui32MaxLen is the wanted key length, so a buffer of 48 bytes gets
// a 48-byte key. ui32Len must be 0 on entry and is set only on success.
extern "C" RTS_RESULT CryptoDeriveKey(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pSecret, RtsByteString *pSeed, void *pParams,
                                      RtsByteString *pKey)
{
    if (OpenSSLCheckState("CryptoDeriveKey", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (pSecret == nullptr || pSecret->pByData == nullptr || !CryptoHasContent(pSeed) || pKey == nullptr)
        return ERR_PARAMETER;
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, RTSCRYPTO_KEYDERIVATION);
    if (row == nullptr)
        return ERR_INVALID_HANDLE;
    if (pKey->pByData == nullptr || pKey->ui32Len != 0 || pKey->ui32MaxLen == 0)
        return ERR_PARAMETER;
    const bool scrypt = row->ui32Id == RTSCRYPTO_SCRYPT;
    if (pSecret->ui32Len > kMaxChunk || pSeed->ui32Len > kMaxChunk)
        return ERR_PARAMETER;
    // The key type in the operations table selects the derivation function; its settings can be
    // made only after the derive init below.
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(row->pOps->iKeyType, nullptr));
    if (!ctx)
        return CryptoFail(ERR_NOMEMORY);
    if (EVP_PKEY_derive_init(ctx.get()) != 1)
        return CryptoFail(ERR_FAILED);
    bool ok;
    if (scrypt) {
        if (pParams == nullptr)
            return ERR_PARAMETER;
        // pParams is untyped, so the caller must pass an RtsCryptoScryptParams for scrypt. The
        // TLS1-PRF branch does not read it.
        const auto *p = static_cast<const RtsCryptoScryptParams *>(pParams);
        // The chain stops at the first rejected setting. scrypt needs N to be a power of two above
        // 1 and uses about 128 * N * r bytes: N = 16384 with r = 8 takes 16 MiB. Costs beyond
        // OpenSSL's memory limit make the derivation fail.
        ok = EVP_PKEY_CTX_set1_pbe_pass(ctx.get(), reinterpret_cast<const char *>(pSecret->pByData),
                                        static_cast<int>(pSecret->ui32Len)) == 1 &&
             EVP_PKEY_CTX_set1_scrypt_salt(ctx.get(), pSeed->pByData, static_cast<int>(pSeed->ui32Len)) == 1 &&
             EVP_PKEY_CTX_set_scrypt_N(ctx.get(), p->ui32N) == 1 && EVP_PKEY_CTX_set_scrypt_r(ctx.get(), p->ui32R) == 1 &&
             EVP_PKEY_CTX_set_scrypt_p(ctx.get(), p->ui32P) == 1;
    } else {
        // The PRF has no separate input for a label here, so a caller that needs one must place it
        // in front of the seed bytes.
        ok = EVP_PKEY_CTX_set_tls1_prf_md(ctx.get(), static_cast<const EVP_MD *>(row->pDigest)) == 1 &&
             EVP_PKEY_CTX_set1_tls1_prf_secret(ctx.get(), pSecret->pByData, static_cast<int>(pSecret->ui32Len)) == 1 &&
             EVP_PKEY_CTX_add1_tls1_prf_seed(ctx.get(), pSeed->pByData, static_cast<int>(pSeed->ui32Len)) == 1;
    }
    if (!ok)
        return CryptoFail(ERR_FAILED);
    size_t n = pKey->ui32MaxLen;
    // A shorter result counts as a failure, because the caller expects the buffer to be filled to
    // its end.
    if (EVP_PKEY_derive(ctx.get(), pKey->pByData, &n) != 1 || n != pKey->ui32MaxLen)
        return FailOutput(pKey, pSecret, ERR_FAILED, false);
    pKey->ui32Len = static_cast<RTS_UI32>(n);
    return ERR_OK;
}
