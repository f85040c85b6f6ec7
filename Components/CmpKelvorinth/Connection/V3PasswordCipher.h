// The password block of the encrypted login and of adding a user: padded, mixed with the
// controller's challenge and encrypted with the controller's public key, which is kept imported
// while the controller sends the same one.
#pragma once

#include "RtsTypes.h"
#include "CmpBinTagUtil.h"
#include "CryptoApi.h"

#include <vector>

class V3PasswordCipher {
public:
    V3PasswordCipher() = default;
    ~V3PasswordCipher() { Release(); }
    V3PasswordCipher(const V3PasswordCipher &) = delete;
    V3PasswordCipher &operator=(const V3PasswordCipher &) = delete;

    /* Writes the block, encrypted, as the data tag ulTag. The key is PEM text (its tag's fill
       bytes are ignored). */
    RTS_RESULT Encrypt(BTAG_WRITER *w, RTS_UI32 ulTag, const char *pszPassword, const RTS_UI8 *pbyChallenge,
                       RTS_UI32 ulChallengeLen, const RTS_UI8 *pbyKey, RTS_UI32 ulKeyLen);
    /* The controller's key imported, or the one imported last time when the text is the same:
       importing PEM text costs many times the encryption. */
    RTS_RESULT ControllerKey(const RTS_UI8 *pbyKey, RTS_UI32 ulKeyLen, RtsCryptoKey **ppKey);
    /* Drops the imported key. */
    void Release();

private:
    std::vector<RTS_UI8> m_lastKeyPem;
    RtsCryptoKey m_lastKey{};
    bool m_bLastKey = false;
};
