// The password block of the encrypted login: mixed with the challenge, encrypted with the
// controller's key, which is imported once per key text.
#include "V3PasswordCipher.h"

#include <string.h>

namespace {

/* The password block: the password (at most 59 characters and its zero), zero-filled. */
constexpr RTS_UI32 kPasswordBlock = 60;

} // namespace

// Encrypts in two passes: the first learns the cipher length, the second writes straight into the
// request's memory. An error can leave the tag open, so the caller has to hand the error on and
// not send the request.
RTS_RESULT V3PasswordCipher::Encrypt(BTAG_WRITER *w, RTS_UI32 ulTag, const char *pszPassword, const RTS_UI8 *pbyChallenge,
                                     RTS_UI32 ulChallengeLen, const RTS_UI8 *pbyKey, RTS_UI32 ulKeyLen)
{
    RTS_UI8 block[kPasswordBlock] = {};
    // Copies at most 59 bytes, so a longer password is cut and the last byte is zero before the
    // mixing. A null password gives a block of zeros.
    if (pszPassword != nullptr)
        memcpy(block, pszPassword, strnlen(pszPassword, kPasswordBlock - 1));
    // Only the common length is mixed: a challenge of 32 bytes changes block bytes 0 to 31, and
    // bytes beyond 60 of a longer one are not used.
    RTS_UI32 nXor = ulChallengeLen < kPasswordBlock ? ulChallengeLen : kPasswordBlock;
    for (RTS_UI32 i = 0; i < nXor; i++)
        block[i] ^= pbyChallenge[i];
    /* The key is PEM text; the tag's fill bytes are not part of it. */
    while (ulKeyLen > 0 && pbyKey[ulKeyLen - 1] == 0)
        ulKeyLen--;
    RTS_RESULT r = ERR_OK;
    RTS_CRYPTO_ALGORITHM hAlgo = CryptoGetAlgorithmById(RTSCRYPTO_RSA_OAEP_SHA256, &r);
    RtsCryptoKey *pKey = nullptr;
    if (r == ERR_OK && (hAlgo == nullptr || hAlgo == RTS_INVALID_HANDLE))
        r = ERR_FAILED;
    if (r == ERR_OK)
        r = ControllerKey(pbyKey, ulKeyLen, &pKey);
    RtsByteString plain = {kPasswordBlock, kPasswordBlock, block, 0};
    RtsByteString cipher = {0, 0, nullptr, 0};
    // Called without an output buffer to get the length in cipher.ui32Len, which the room check
    // and the append below need.
    if (r == ERR_OK)
        r = CryptoAsymmetricEncrypt(hAlgo, &plain, pKey, &cipher);
    if (r == ERR_OK)
        r = BTagWriterStartTag(w, ulTag, BTAG_ALIGN_4, 0);
    if (r == ERR_OK) {
        RTS_UI8 *pOut = nullptr;
        if (BTagWriterGetAvailableBuffer(w) < cipher.ui32Len) {
            r = ERR_BUFFERSIZE;
        } else {
            r = BTagWriterAppendRaw(w, &pOut, cipher.ui32Len);
            if (r == ERR_OK && pOut != nullptr) {
                RtsByteString out = {0, cipher.ui32Len, pOut, 0};
                r = CryptoAsymmetricEncrypt(hAlgo, &plain, pKey, &out);
            } else if (r == ERR_OK) {
                r = ERR_FAILED;
            }
        }
        if (r == ERR_OK)
            r = BTagWriterEndTag(w, ulTag);
    }
    // Every error above runs through r instead of returning early, so the clear password is wiped
    // on each path.
    explicit_bzero(block, sizeof(block));
    return r;
}

RTS_RESULT V3PasswordCipher::ControllerKey(const RTS_UI8 *pbyKey, RTS_UI32 ulKeyLen, RtsCryptoKey **ppKey)
{
    if (pbyKey == nullptr || ulKeyLen == 0)
        return ERR_PARAMETER;
    // The lengths must match before memcmp, or it could read past the shorter text.
    if (m_bLastKey && m_lastKeyPem.size() == ulKeyLen && memcmp(m_lastKeyPem.data(), pbyKey, ulKeyLen) == 0) {
        *ppKey = &m_lastKey;
        return ERR_OK;
    }
    Release();
    // The text is stored before the import. If the import fails, m_bLastKey is still false, so the
    // stored text cannot match and the next call imports again.
    m_lastKeyPem.assign(pbyKey, pbyKey + ulKeyLen);
    RtsByteString encoded = {ulKeyLen, ulKeyLen, m_lastKeyPem.data(), 0};
    RTS_RESULT r = CryptoImportAsymmetricKey(&encoded, 1, 0, &m_lastKey);
    if (r != ERR_OK)
        return r;
    m_bLastKey = true;
    *ppKey = &m_lastKey;
    return ERR_OK;
}

// Ends the life of the pointer ControllerKey gave out, since that points to m_lastKey itself. The
// flag keeps CryptoKeyExit away from a key that was not imported, and makes a second call do
// nothing.
void V3PasswordCipher::Release()
{
    if (m_bLastKey)
        CryptoKeyExit(&m_lastKey);
    m_bLastKey = false;
    m_lastKey = {};
}
