// Login of the legacy tools interface: the key request, the password encrypted with an X25519 key
// agreement and AES-256 in counter mode when the controller offers a key, the plain password for
// controllers that do not, and the login results.
#include "YOVAChannelManager.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "YOVAServiceUtil.h"

#include "CmpLog.h"
#include "CryptoApi.h"

#include <string.h>

#include <new>
#include <string>

/* Limits of the encrypted login: the setting or constant, its default, what happens when the limit
   is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"YOVA_CIPHER_MAX", YOVA_CIPHER_MAX,
     "a longer password (with its terminator) fails the encrypted login with YOVA_ERR_FAILED"},
    {"YOVA_KEY_MAX", YOVA_KEY_MAX,
     "a controller's login key longer than this is not taken: the login fails"},
};

using namespace yovasvc;

namespace {

constexpr CMPID kCmpId = CMPID_CmpKelvorinth;
// One AES block, the size of the starting counter block in counter mode.
constexpr RTS_UI32 kIvLength = 16;
// The fixed size of an X25519 public key.
constexpr RTS_UI32 kPublicKeyLength = 32;
// Login replies report success with this status, unlike the key reply, where success is 0.
constexpr RTS_I16 kLoginAccepted = 1000;

/* An empty byte string over memory of ours that is wiped when it goes. */
struct SecretBytes {
    // Must keep its size for the life of the object: s points into this storage, and a
    // reallocation would leave s dangling and the old bytes unwiped.
    std::vector<RTS_UI8> bytes;
    // Starts with length 0. Code that fills bytes directly must set ui32Len itself, or the crypto
    // calls see an empty string.
    RtsByteString s = {};
    explicit SecretBytes(size_t n) : bytes(n, 0) { CryptoRtsByteStringInit3(&s, static_cast<RTS_UI32>(n), bytes.data(), 1); }
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // be freed.
    ~SecretBytes() { explicit_bzero(bytes.data(), bytes.size()); }
    // A copy would have its own bytes but an s that still points into the original's.
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
};

/* A key released when it goes. */
struct KeyHolder {
    RtsCryptoKey key = {};
    // Set only after the call that creates the key has succeeded, so an early return releases the
    // finished keys and leaves an unused one alone.
    bool bSet = false;
    ~KeyHolder()
    {
        if (bSet)
            CryptoKeyExit(&key);
    }
};

/* Encrypts a private copy of the password with its NUL; the text field gets its hex form, iv and
   publicKey this side's values. 0 or -1. */
RTS_I64 EncryptPassword(const RTS_UI8 *pPeerKey, RTS_UI32 peerKeyLength, const char *pszPassword, std::string &text,
                        RTS_UI8 (&iv)[kIvLength], RTS_UI8 (&publicKey)[kPublicKeyLength])
{
    const size_t plainLength = strlen(pszPassword) + 1;
    if (plainLength > YOVA_CIPHER_MAX)
        return YOVA_ERR_FAILED;
    RTS_RESULT r = ERR_OK;
    RTS_CRYPTO_ALGORITHM hAgree = CryptoGetAlgorithmById(RTSCRYPTO_X25519, &r);
    if (r != ERR_OK)
        return YOVA_ERR_FAILED;
    RTS_CRYPTO_ALGORITHM hCipher = CryptoGetAlgorithmById(RTSCRYPTO_AES_256_CTR, &r);
    if (r != ERR_OK)
        return YOVA_ERR_FAILED;
    KeyHolder own, peer, symmetric;
    // A new key pair for each login gives a new shared secret each time, so the cipher key is not
    // reused between logins.
    if (CryptoGenerateAsymmetricKeyPair(hAgree, 0, &own.key, 0) != ERR_OK)
        return YOVA_ERR_FAILED;
    own.bSet = true;
    SecretBytes pub(kPublicKeyLength);
    // The length is checked because exactly kPublicKeyLength bytes are copied out at the end.
    if (CryptoExportRawAsymmetricKey(&own.key, 0, &pub.s) != ERR_OK || pub.s.ui32Len != kPublicKeyLength)
        return YOVA_ERR_FAILED;
    SecretBytes peerRaw(peerKeyLength);
    memcpy(peerRaw.bytes.data(), pPeerKey, peerKeyLength);
    peerRaw.s.ui32Len = peerKeyLength;
    if (CryptoImportRawAsymmetricKey(hAgree, &peerRaw.s, 0, &peer.key) != ERR_OK)
        return YOVA_ERR_FAILED;
    peer.bSet = true;
    SecretBytes secret(32);
    // The agreed value becomes the AES-256 key as it stands, and that key has exactly 32 bytes.
    if (CryptoKeyAgreement(hAgree, &own.key, &peer.key, &secret.s) != ERR_OK || secret.s.ui32Len != 32)
        return YOVA_ERR_FAILED;
    SecretBytes ivBytes(kIvLength);
    // The controller needs the same starting block to decrypt, so it travels in the request next
    // to the public key.
    if (CryptoGenerateRandomNumber(kIvLength, &ivBytes.s) != ERR_OK)
        return YOVA_ERR_FAILED;
    RtsCryptoKeyValue value = {};
    value.byteString = secret.s;
    if (CryptoKeyInit(&symmetric.key, value, RTS_CRYPTO_KEY_BYTES) != ERR_OK)
        return YOVA_ERR_FAILED;
    symmetric.bSet = true;
    /* The caller's text stays as it is: a private copy is encrypted and wiped. */
    SecretBytes plain(plainLength);
    memcpy(plain.bytes.data(), pszPassword, plainLength);
    plain.s.ui32Len = static_cast<RTS_UI32>(plainLength);
    // Encrypts in place, with plain as input and output. Counter mode adds no padding, so the
    // length must come back unchanged; any other length is treated as a failure.
    if (CryptoSymmetricEncrypt(hCipher, &plain.s, &symmetric.key, &ivBytes.s, 0, &plain.s) != ERR_OK ||
        plain.s.ui32Len != plainLength)
        return YOVA_ERR_FAILED;
    // Room for the longest case: 2 for the prefix, 252 digits for 126 bytes and 1 for the NUL, 255
    // in all.
    char hex[2 + 2 * YOVA_CIPHER_MAX + 1];
    if (!YOVAHexEncode(plain.bytes.data(), plainLength, hex, sizeof(hex)))
        return YOVA_ERR_FAILED;
    // The outputs are filled only after every step has succeeded, so a failure return leaves the
    // caller's three values as they were.
    text = hex;
    memcpy(iv, ivBytes.bytes.data(), kIvLength);
    memcpy(publicKey, pub.bytes.data(), kPublicKeyLength);
    return 0;
}

/* The service-1 request: head, text and NUL, the encryption fields when given, 16 zero bytes. */
RTS_I64 SendLogin(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const std::string &text, const RTS_UI8 *pIv,
                  const RTS_UI8 *pPublicKey)
{
    const bool be = BigEndian(flags);
    const size_t l = text.size();
    // Each field has 4 bytes in front of its data, so the two add 4 + 16 + 4 + 32 = 56 bytes.
    const size_t extra = pIv != nullptr ? 4 + kIvLength + 4 + kPublicKeyLength : 0;
    // Zero-filled, so the NUL after the text and the 16 closing bytes need no writing. An
    // encrypted password of 3 characters is 4 bytes with its NUL and 10 characters as hex text, so
    // the request is the head plus 10 + 1 + 56 + 16 = 83 bytes.
    std::vector<RTS_UI8> req(sizeof(YOVA_LOGIN_HEAD) + l + 1 + extra + 16, 0);
    yovawire::EncodeLoginHead(req.data(), req.size(), l, be);
    size_t at = sizeof(YOVA_LOGIN_HEAD);
    memcpy(req.data() + at, text.data(), l);
    // Steps over the text and its NUL; the head was given the length without the NUL.
    at += l + 1;
    if (pIv != nullptr) {
        yovawire::EncodeLoginField(req.data() + at, req.size() - at, pIv, kIvLength, be);
        at += 4 + kIvLength;
        yovawire::EncodeLoginField(req.data() + at, req.size() - at, pPublicKey, kPublicKeyLength, be);
    }
    const RTS_I64 r = Send(channel, flags, timeout, req);
    // The request can hold the password as plain text, so it is wiped before the vector frees it.
    // The send result is kept in r for that reason.
    explicit_bzero(req.data(), req.size());
    return r;
}

} // namespace

extern "C" {

RTS_BOOL YOVAHexEncode(const RTS_UI8 *pBytes, RTS_UI64 n, char *pszText, RTS_UI64 textSize)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // Two characters for the prefix, two per byte and the NUL. On failure nothing is written to
    // the text.
    if (pszText == nullptr || (pBytes == nullptr && n > 0) || textSize < 3 + 2 * n)
        return 0;
    pszText[0] = '0';
    pszText[1] = 'x';
    char *p = pszText + 2;
    // Runs from the last byte to the first, so 01 AB becomes 0xAB01 and needs 7 characters of
    // room. The index is i - 1 because an unsigned counter could never fall below zero to end the
    // loop.
    for (RTS_UI64 i = n; i > 0; i--) {
        *p++ = kDigits[pBytes[i - 1] >> 4];
        *p++ = kDigits[pBytes[i - 1] & 0xF];
    }
    *p = 0;
    return 1;
}

RTS_I64 YOVARequestLoginKey(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout)
{
    if (channel < 0 || YOVAChannelTableGetDriver(channel) == nullptr)
        return YOVA_ERR_CHANNEL;
    const RTS_UI8 service = YOVA_SVC_LOGIN_KEY;
    return YOVASendData(channel, &service, 1, flags, timeout);
}

RTS_I64 YOVAResultRequestLoginKey(RTS_I64 channel, RTS_UI8 bBigEndian, RTS_UI32 *pKeyFlags, RTS_UI32 *pKeyLength, RTS_UI8 *pKey)
{
    if (channel < 0 || YOVAChannelTableGetDriver(channel) == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pKeyFlags == nullptr || pKeyLength == nullptr || pKey == nullptr)
        return YOVA_ERR_FAILED;
    *pKeyFlags = 0;
    *pKeyLength = 0;
    // Reads the whole reply and removes it, even if its content is refused below, so it is not
    // left in front of the login reply.
    const Reply r = ReadReply(channel, 0, true);
    if (r.result < 0)
        return r.result;
    yovawire::LoginKeyReply key;
    const yovawire::ReplyResult decoded = yovawire::DecodeLoginKey(r.data.data(), r.data.size(), bBigEndian != 0, YOVA_KEY_MAX, &key);
    // These two statuses get a code of their own, because YOVALogin2 goes on after
    // YOVA_ERR_NO_DRIVER and gives up on other errors. They are tested before the decode result is
    // looked at.
    if (key.sStatus == 50 || key.sStatus == 67)
        return YOVA_ERR_NO_DRIVER;
    if (key.sStatus != 0)
        return YOVA_ERR_FAILED;
    *pKeyFlags = key.ulFlags;
    /* A key the reply does not hold in full would encrypt with missing key bytes. */
    if (decoded != yovawire::ReplyResult::Ok)
        return YOVA_ERR_FAILED;
    // Bit 0 says that a key is offered. Without it the call succeeds, the length stays 0 and pKey
    // is not touched.
    if ((key.ulFlags & 1u) == 0)
        return 0;
    memcpy(pKey, key.pKey, key.ulKeyLength);
    *pKeyLength = key.ulKeyLength;
    return 0;
}

// Runs the key request and its reply to the end, then sends the login and returns the result of
// that send. Whether the controller accepted the password is known only from YOVALoginResult or
// YOVALoginResultEx, called afterwards on the same channel.
RTS_I64 YOVALogin2(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszPassword)
{
    YOVADrvBase *d = channel < 0 ? nullptr : YOVAChannelTableGetDriver(channel);
    if (d == nullptr)
        return YOVA_ERR_CHANNEL;
    if (pszPassword == nullptr)
        return YOVA_ERR_FAILED;
    if (YOVARequestLoginKey(channel, flags, timeout) < 0)
        return YOVA_ERR_FAILED;
    RTS_UI32 keyFlags = 0, keyLength = 0;
    RTS_UI8 key[YOVA_KEY_MAX] = {};
    const RTS_I64 k = YOVAResultRequestLoginKey(channel, BigEndian(flags) ? 1 : 0, &keyFlags, &keyLength, key);
    // Only YOVA_ERR_NO_DRIVER may continue without a key. Other failures, such as a missing or
    // damaged reply, end the login here before the password is sent in any form.
    if (k < 0 && k != YOVA_ERR_NO_DRIVER)
        return YOVA_ERR_FAILED;
    // The strings and vectors used below can throw, and a C caller cannot handle an exception, so
    // a lack of memory is turned into an error code.
    try {
        if (k == 0 && (keyFlags & 1u) != 0 && keyLength != 0) {
            std::string text;
            RTS_UI8 iv[kIvLength], pub[kPublicKeyLength];
            const RTS_I64 e = EncryptPassword(key, keyLength, pszPassword, text, iv, pub);
            explicit_bzero(key, sizeof(key));
            // A failed encryption ends the login; it does not fall through to the unencrypted send
            // below.
            if (e != 0)
                return YOVA_ERR_FAILED;
            return SendLogin(channel, flags, timeout, text, iv, pub);
        }
        /* Older controllers know no encryption and need the password as it is. */
        LogAdd(d->GetLogHandle(), kCmpId, LOG_WARNING, 0, 0,
               "YOVALogin2: the controller does not encrypt passwords, the password is sent unencrypted");
        std::string plain(pszPassword);
        const RTS_I64 r = SendLogin(channel, flags, timeout, plain, nullptr, nullptr);
        explicit_bzero(plain.data(), plain.size());
        return r;
    } catch (const std::bad_alloc &) {
        return YOVA_ERR_MEMORY;
    }
}

RTS_I64 YOVALogin(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout)
{
    return YOVALogin2(channel, flags, timeout, "");
}

RTS_I64 YOVALoginResultEx(RTS_I64 channel, RTS_UI64 *pValue)
{
    const Reply r = ReadReply(channel, 0, true);
    if (r.result < 0)
        return r.result;
    yovawire::LoginReply login;
    if (yovawire::DecodeLogin(r.data.data(), r.data.size(), r.bBigEndian, &login) != yovawire::ReplyResult::Ok)
        return YOVA_ERR_FAILED;
    // Stored before the status is judged, so the caller also gets the value that comes with a
    // refused login.
    if (login.bHasValue && pValue != nullptr)
        *pValue = login.ulValue;
    // Every status other than the accepted one gives the same code, so the reason for a refusal is
    // not passed on.
    return login.sStatus == kLoginAccepted ? 0 : YOVA_ERR_FAILED;
}

RTS_I64 YOVALoginResult(RTS_I64 channel)
{
    return YOVALoginResultEx(channel, nullptr);
}

} // extern "C"
