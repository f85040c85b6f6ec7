// Crypto operations with key objects: RSA encryption and decryption in blocks, RSA signatures
// (PKCS #1 v1.5 and PSS), key pair generation (RSA with a minimum length and a stop flag, X25519)
// and X25519 key agreement.
#include "CryptoApiInternal.h"

#include <openssl/rsa.h>

#include <memory>

namespace {

// These deleters let the unique_ptr aliases below release OpenSSL contexts on each early return,
// so no function here needs cleanup code of its own.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Failure exit for calls that may already have touched the output. With clearUsed the used length
// drops to 0 as well; the signature code passes false and leaves ui32Len as the caller set it. pIn
// is null where the operation has no input byte string, as in key agreement.
RTS_RESULT FailOutput(RtsByteString *pOut, const RtsByteString *pIn, RTS_RESULT r, bool clearUsed)
{
    CryptoWipe(pOut, pIn);
    if (clearUsed && pOut != nullptr)
        pOut->ui32Len = 0;
    return CryptoFail(r);
}

/* Progress of an RSA generation: a non-zero answer lets it go on, 0 stops it. */
int KeygenProgress(EVP_PKEY_CTX *)
{
    return CryptoIsStopping() ? 0 : 1;
}

} // namespace

// Needs a context already initialised for its operation, since OpenSSL refuses padding settings
// before that. Returns 1 or 0 and reports through pOverhead how many bytes of each block the
// padding takes. An unknown algorithm id returns 0 and leaves *pOverhead untouched.
int CryptoSetRsaPadding(const RtsCryptoAlgorithm *pRow, EVP_PKEY_CTX *pCtx, RTS_UI32 *pOverhead)
{
    RTS_UI32 overhead = 0;
    int r = 0;
    switch (pRow->ui32Id) {
    // Without padding the overhead stays 0, and OpenSSL then takes only blocks as long as the
    // modulus. Plain data for this algorithm must therefore be a multiple of the key size.
    case RTSCRYPTO_RSA:
        r = EVP_PKEY_CTX_set_rsa_padding(pCtx, RSA_NO_PADDING);
        break;
    case RTSCRYPTO_RSA_OAEP:
    case RTSCRYPTO_RSA_OAEP_SHA256: {
        r = EVP_PKEY_CTX_set_rsa_padding(pCtx, RSA_PKCS1_OAEP_PADDING);
        // The digest can only be set once OAEP padding is active, so this step follows the padding
        // call. The plain OAEP id keeps the library's default digest.
        if (r == 1 && pRow->ui32Id == RTSCRYPTO_RSA_OAEP_SHA256)
            r = EVP_PKEY_CTX_set_rsa_oaep_md(pCtx, EVP_sha256());
        // The digest is read back from the context so that the overhead matches what OpenSSL will
        // really use. SHA-1 gives 2 * 20 + 2 = 42 and SHA-256 gives 2 * 32 + 2 = 66, which leaves
        // 214 or 190 plain bytes in a 256-byte block. If it can't be read, the call fails rather
        // than report a wrong overhead.
        const EVP_MD *md = nullptr;
        if (r == 1 && EVP_PKEY_CTX_get_rsa_oaep_md(pCtx, &md) == 1 && md != nullptr)
            overhead = 2 * static_cast<RTS_UI32>(EVP_MD_get_size(md)) + 2;
        else if (r == 1)
            r = 0;
        break;
    }
    case RTSCRYPTO_RSA_PKCS1_V15:
    case RTSCRYPTO_RSA_SHA1:
    case RTSCRYPTO_RSA_SHA256:
        r = EVP_PKEY_CTX_set_rsa_padding(pCtx, RSA_PKCS1_PADDING);
        // PKCS #1 v1.5 encryption needs two leading bytes, at least eight random non-zero bytes
        // and a zero separator, so a 256-byte block carries at most 245 plain bytes. Signature ids
        // share this case, but their callers pass no pOverhead.
        overhead = 11;
        break;
    case RTSCRYPTO_RSA_PSS_SHA256:
        r = EVP_PKEY_CTX_set_rsa_padding(pCtx, RSA_PKCS1_PSS_PADDING);
        if (r == 1)
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pCtx, RSA_PSS_SALTLEN_DIGEST);
        break;
    default:
        return 0;
    }
    if (pOverhead != nullptr)
        *pOverhead = overhead;
    // OpenSSL control calls can also return negative values, which are folded into 0 here.
    return r == 1 ? 1 : 0;
}

// Zero bits selects the configured minimum length; any other value must lie between that minimum
// and CRYPTO_RSA_MAX_KEY_BITS, both included. With a minimum of 2048, a request for 0 yields 2048
// bits and a request for 1024 returns ERR_CRYPTO_LENGTH.
RTS_RESULT CryptoGenerateRsaKey(RTS_UI32 ui32Bits, EVP_PKEY **ppKey)
{
    const RTS_UI32 minimum = CmpOpenSSLGetRsaMinKeyLen();
    if (ui32Bits == 0)
        ui32Bits = minimum;
    if (ui32Bits < minimum || ui32Bits > CRYPTO_RSA_MAX_KEY_BITS)
        return ERR_CRYPTO_LENGTH;
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(ui32Bits)) != 1)
        return ERR_FAILED;
    // OpenSSL calls this repeatedly during the prime search, which can take long for large keys.
    // When it answers 0, EVP_PKEY_keygen fails and the stop reaches the caller as ERR_FAILED.
    EVP_PKEY_CTX_set_cb(ctx.get(), KeygenProgress);
    // The stop flag is tested once before the search too, because the callback only runs after
    // generation has begun.
    if (CryptoIsStopping() || EVP_PKEY_keygen(ctx.get(), ppKey) != 1)
        return ERR_FAILED;
    return ERR_OK;
}

// The curve fixes the key size, so the bit count is accepted and ignored; it is there to share one
// signature with the RSA generator.
RTS_RESULT CryptoGenerateX25519Key(RTS_UI32, EVP_PKEY **ppKey)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), ppKey) != 1)
        return ERR_FAILED;
    return ERR_OK;
}

extern "C" RTS_RESULT CryptoGenerateAsymmetricKeyPair(RTS_CRYPTO_ALGORITHM hAlgo, RTS_UI32 ui32KeyBits, RtsCryptoKey *pKey,
                                                      RTS_I32 bExportable)
{
    if (OpenSSLCheckState("CryptoGenerateAsymmetricKeyPair", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (pKey == nullptr)
        return ERR_PARAMETER;
    // Keys of three classes can be generated, so the lookup passes 0 as class and the class is
    // tested here instead.
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, 0);
    if (row == nullptr || (row->ui32Class != RTSCRYPTO_ASYMMETRIC && row->ui32Class != RTSCRYPTO_SIGNATURE &&
                           row->ui32Class != RTSCRYPTO_KEYAGREEMENT))
        return ERR_INVALID_HANDLE;
    if (row->pOps->pfGenerateKey == nullptr)
        return ERR_FAILED;
    // Must start as null: EVP_PKEY_keygen then allocates the key itself, and EVP_PKEY_free on the
    // failure path does nothing if no key was made.
    EVP_PKEY *key = nullptr;
    RTS_RESULT r = row->pOps->pfGenerateKey(ui32KeyBits, &key);
    if (r != ERR_OK) {
        EVP_PKEY_free(key);
        return CryptoFail(r);
    }
    r = CmpOpenSSLRegisterKey(key, CRYPTO_KEY_CLASS_PAIR, bExportable ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKey);
    // The local reference is dropped whether or not registration worked, so a registered key
    // object has to hold a reference of its own.
    EVP_PKEY_free(key);
    return r;
}

// Splits the plain data into blocks of key size minus padding overhead and encrypts each one on
// its own into a full key-size block. A null pCipher->pByData turns the call into a size query
// that encrypts nothing.
extern "C" RTS_RESULT CryptoAsymmetricEncrypt(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pPlain, RtsCryptoKey *pPublicKey,
                                              RtsByteString *pCipher)
{
    if (OpenSSLCheckState("CryptoAsymmetricEncrypt", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (!CryptoHasContent(pPlain) || pCipher == nullptr)
        return ERR_PARAMETER;
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, RTSCRYPTO_ASYMMETRIC);
    if (row == nullptr)
        return ERR_INVALID_HANDLE;
    CryptoKeyObject *obj = CryptoFindKeyObject(pPublicKey);
    if (obj == nullptr)
        return ERR_PARAMETER;
    PkeyCtx ctx(EVP_PKEY_CTX_new(obj->pKey, nullptr));
    RTS_UI32 overhead = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || row->pOps->pfSetPadding(row, ctx.get(), &overhead) != 1)
        return CryptoFail(ERR_FAILED);
    const int size = EVP_PKEY_get_size(obj->pKey);
    // Guards the subtraction and the division below. A 512-bit key has 64-byte blocks, which OAEP
    // with SHA-256 and its 66 bytes of overhead can't fit, so it ends here.
    if (size <= 0 || static_cast<RTS_UI32>(size) <= overhead)
        return CryptoFail(ERR_FAILED);
    const RTS_UI64 k = static_cast<RTS_UI64>(size);
    const RTS_UI64 take = k - overhead; /* plain bytes per block */
    // Rounds up. For 300 plain bytes, a 2048-bit key and v1.5 padding, take is 245, blocks is (300
    // + 244) / 245 = 2 and total is 512. The 64-bit types keep the sum and the product from
    // wrapping before the range check.
    const RTS_UI64 blocks = (pPlain->ui32Len + take - 1) / take;
    const RTS_UI64 total = blocks * k;
    if (total > 0xFFFFFFFFu)
        return ERR_PARAMETER;
    if (pCipher->pByData == nullptr) {
        pCipher->ui32Len = static_cast<RTS_UI32>(total);
        return ERR_OK;
    }
    if (pCipher->ui32MaxLen < total)
        return ERR_BUFFERSIZE;
    // The loop still reads pPlain->ui32Len, so both arguments must be separate RtsByteString
    // objects even when they share their bytes.
    pCipher->ui32Len = 0;
    /* last block first: in-place use (plain and cipher sharing an area) never overwrites plain
       bytes that are still to be read, since each cipher block lies at or after its plain block */
    for (RTS_UI64 i = blocks; i-- > 0;) {
        const RTS_UI64 from = i * take;
        // Only the last block can be short: in the 300-byte example block 1 takes 55 bytes from
        // offset 245 and block 0 the full 245.
        const RTS_UI64 n = pPlain->ui32Len - from < take ? pPlain->ui32Len - from : take;
        // EVP_PKEY_encrypt reads this as the room available and overwrites it with the bytes
        // written, so it is set anew for each block.
        size_t outLen = static_cast<size_t>(k);
        if (EVP_PKEY_encrypt(ctx.get(), pCipher->pByData + i * k, &outLen, pPlain->pByData + from, static_cast<size_t>(n)) != 1)
            return FailOutput(pCipher, pPlain, ERR_FAILED, true);
        pCipher->ui32Len += static_cast<RTS_UI32>(outLen);
    }
    return ERR_OK;
}

// Decrypts block by block from the front and packs the results without gaps. Since a block never
// yields more than k bytes, the write position stays at or before the read position.
extern "C" RTS_RESULT CryptoAsymmetricDecrypt(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pCipher, RtsCryptoKey *pPrivateKey,
                                              RtsByteString *pPlain)
{
    if (OpenSSLCheckState("CryptoAsymmetricDecrypt", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (!CryptoHasContent(pCipher) || pPlain == nullptr)
        return ERR_PARAMETER;
    const RtsCryptoAlgorithm *row = CryptoRow(hAlgo, RTSCRYPTO_ASYMMETRIC);
    if (row == nullptr)
        return ERR_INVALID_HANDLE;
    CryptoKeyObject *obj = CryptoFindKeyObject(pPrivateKey);
    if (obj == nullptr)
        return ERR_PARAMETER;
    PkeyCtx ctx(EVP_PKEY_CTX_new(obj->pKey, nullptr));
    // No overhead is requested, because the library reports the real plain length of each block
    // once the padding is removed.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || row->pOps->pfSetPadding(row, ctx.get(), nullptr) != 1)
        return CryptoFail(ERR_FAILED);
    const int size = EVP_PKEY_get_size(obj->pKey);
    if (size <= 0 || pCipher->ui32Len % static_cast<RTS_UI32>(size) != 0)
        return CryptoFail(ERR_FAILED);
    const RTS_UI32 k = static_cast<RTS_UI32>(size);
    // The query answers with an upper bound. The 512-byte cipher of a 300-byte text reports 512,
    // and only the real decryption sets 300.
    if (pPlain->pByData == nullptr) {
        pPlain->ui32Len = pCipher->ui32Len;
        return ERR_OK;
    }
    // Room for the whole cipher length guarantees at least k free bytes before each block, however
    // little the earlier blocks produced.
    if (pPlain->ui32MaxLen < pCipher->ui32Len)
        return ERR_BUFFERSIZE;
    pPlain->ui32Len = 0;
    for (RTS_UI32 from = 0; from < pCipher->ui32Len; from += k) {
        size_t outLen = pPlain->ui32MaxLen - pPlain->ui32Len;
        if (EVP_PKEY_decrypt(ctx.get(), pPlain->pByData + pPlain->ui32Len, &outLen, pCipher->pByData + from, k) != 1)
            return FailOutput(pPlain, pCipher, ERR_FAILED, true);
        pPlain->ui32Len += static_cast<RTS_UI32>(outLen);
    }
    return ERR_OK;
}

namespace {

/* What signing and verifying both need first: the state check, the arguments, a digest context,
   the algorithm row and the key object. */
struct SignatureSetup {
    // The context is owned and freed with the structure; row and obj are borrowed pointers that
    // are not released here.
    MdCtx ctx;
    const RtsCryptoAlgorithm *row = nullptr;
    CryptoKeyObject *obj = nullptr;
};

// The order of the checks decides which error a caller sees. Fields may be partly filled on
// failure, so they may be used only after ERR_OK. The signature buffer itself is left to the
// callers, as one writes it and the other reads it.
RTS_RESULT SignatureBegin(const char *pszFunction, RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsCryptoKey *pKey,
                          RtsByteString *pSignature, SignatureSetup &s)
{
    if (OpenSSLCheckState(pszFunction, CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (!CryptoHasContent(pData) || pSignature == nullptr)
        return ERR_PARAMETER;
    s.ctx.reset(EVP_MD_CTX_new());
    if (!s.ctx)
        return CryptoFail(ERR_NOMEMORY);
    s.row = CryptoRow(hAlgo, RTSCRYPTO_SIGNATURE);
    if (s.row == nullptr)
        return ERR_INVALID_HANDLE;
    s.obj = CryptoFindKeyObject(pKey);
    return s.obj == nullptr ? ERR_FAILED : ERR_OK;
}

} // namespace

extern "C" RTS_RESULT CryptoSignatureGenerate(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsCryptoKey *pPrivateKey,
                                              RtsByteString *pSignature)
{
    SignatureSetup s;
    if (RTS_RESULT r = SignatureBegin("CryptoSignatureGenerate", hAlgo, pData, pPrivateKey, pSignature, s); r != ERR_OK)
        return r;
    MdCtx &ctx = s.ctx;
    const RtsCryptoAlgorithm *row = s.row;
    CryptoKeyObject *obj = s.obj;
    EVP_PKEY_CTX *pctx = nullptr; /* owned by the digest context */
    size_t len = 0;
    // The padding is set between init and final, as pctx exists only after the init. The final
    // call with a null buffer just asks for the signature length and leaves the context usable for
    // the real one.
    if (EVP_DigestSignInit(ctx.get(), &pctx, static_cast<const EVP_MD *>(row->pDigest), nullptr, obj->pKey) != 1 ||
        row->pOps->pfSetPadding(row, pctx, nullptr) != 1 || EVP_DigestSignUpdate(ctx.get(), pData->pByData, pData->ui32Len) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        return FailOutput(pSignature, pData, ERR_FAILED, false);
    // There is no size query here: a null buffer is reported as ERR_BUFFERSIZE, like one that is
    // too small.
    if (pSignature->pByData == nullptr || pSignature->ui32MaxLen < len)
        return FailOutput(pSignature, pData, ERR_BUFFERSIZE, false);
    // Now passed in as the capacity and returned as the number of bytes written.
    len = pSignature->ui32MaxLen;
    if (EVP_DigestSignFinal(ctx.get(), pSignature->pByData, &len) != 1)
        return FailOutput(pSignature, pData, ERR_FAILED, false);
    pSignature->ui32Len = static_cast<RTS_UI32>(len);
    return ERR_OK;
}

extern "C" RTS_RESULT CryptoSignatureVerify(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsCryptoKey *pPublicKey,
                                            RtsByteString *pSignature)
{
    SignatureSetup s;
    if (RTS_RESULT r = SignatureBegin("CryptoSignatureVerify", hAlgo, pData, pPublicKey, pSignature, s); r != ERR_OK)
        return r;
    MdCtx &ctx = s.ctx;
    const RtsCryptoAlgorithm *row = s.row;
    CryptoKeyObject *obj = s.obj;
    // An RSA signature is exactly as long as the modulus, 256 bytes for a 2048-bit key, so another
    // length is refused before any key operation.
    if (pSignature->pByData == nullptr || static_cast<int>(pSignature->ui32Len) != EVP_PKEY_get_size(obj->pKey))
        return ERR_INVALID_SIGNATURE;
    EVP_PKEY_CTX *pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, static_cast<const EVP_MD *>(row->pDigest), nullptr, obj->pKey) != 1 ||
        row->pOps->pfSetPadding(row, pctx, nullptr) != 1 || EVP_DigestVerifyUpdate(ctx.get(), pData->pByData, pData->ui32Len) != 1)
        return CryptoFail(ERR_FAILED);
    // A mismatch gives 0 and other errors may give a negative value; both count as an invalid
    // signature, while setup problems above return ERR_FAILED.
    if (EVP_DigestVerifyFinal(ctx.get(), pSignature->pByData, pSignature->ui32Len) != 1)
        return CryptoFail(ERR_INVALID_SIGNATURE);
    return ERR_OK;
}

// Writes the raw shared secret, with no key derivation applied to it. A null pSecret->pByData asks
// for the length only.
extern "C" RTS_RESULT CryptoKeyAgreement(RTS_CRYPTO_ALGORITHM hAlgo, RtsCryptoKey *pOwnKey, RtsCryptoKey *pPeerKey,
                                         RtsByteString *pSecret)
{
    if (OpenSSLCheckState("CryptoKeyAgreement", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_CRYPTO_NOT_OPERATIONAL;
    if (CryptoRow(hAlgo, RTSCRYPTO_KEYAGREEMENT) == nullptr)
        return ERR_INVALID_HANDLE;
    CryptoKeyObject *own = CryptoFindKeyObject(pOwnKey);
    CryptoKeyObject *peer = CryptoFindKeyObject(pPeerKey);
    if (pSecret == nullptr || own == nullptr || peer == nullptr)
        return ERR_PARAMETER;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own->pKey, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer->pKey) != 1)
        return FailOutput(pSecret, nullptr, ERR_FAILED, true);
    size_t len = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return FailOutput(pSecret, nullptr, ERR_NOT_SUPPORTED, true);
    if (pSecret->pByData == nullptr) {
        pSecret->ui32Len = static_cast<RTS_UI32>(len);
        return ERR_OK;
    }
    // The output must come in with ui32Len 0. A size query stores the length there, so the caller
    // has to reset it before the call that derives.
    if (pSecret->ui32Len != 0 || pSecret->ui32MaxLen < len)
        return FailOutput(pSecret, nullptr, ERR_CRYPTO_LENGTH, true);
    if (EVP_PKEY_derive(ctx.get(), pSecret->pByData, &len) != 1)
        return FailOutput(pSecret, nullptr, ERR_CRYPTO_LENGTH, true);
    pSecret->ui32Len = static_cast<RTS_UI32>(len);
    return ERR_OK;
}
