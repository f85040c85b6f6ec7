// The crypto API of the crypto component: byte strings, keys, the algorithm table, random numbers,
// Base64 and the operations (ciphers, RSA, hashes, HMAC, signatures, key agreement, key derivation,
// key import, export and storage). Outputs are byte strings whose data area and capacity belong
// to the caller; an operation sets the used length, never the capacity.
#pragma once

#include "RtsTypes.h"

/* A byte string: content length, capacity of the data area, the area, and whether the area was
   allocated by CryptoRtsByteStringInit3 (and is freed by CryptoRtsByteStringExit). */
typedef struct tagRtsByteString {
    RTS_UI32 ui32Len;    /* bytes of content */
    RTS_UI32 ui32MaxLen; /* bytes the data area holds */
    RTS_UI8 *pByData;
    RTS_UI8 bAllocated;
} RtsByteString;

/* Kinds of RtsCryptoKey */
#define RTS_CRYPTO_KEY_BYTES 0u  /* the key bytes themselves (symmetric and HMAC keys) */
#define RTS_CRYPTO_KEY_OBJECT 1u /* a key object kept by the component, named by its id */

typedef union tagRtsCryptoKeyValue {
    RtsByteString byteString;
    RTS_UI64 ui64KeyId;
} RtsCryptoKeyValue;

typedef struct tagRtsCryptoKey {
    RTS_UI32 ui32Kind;
    RtsCryptoKeyValue value;
} RtsCryptoKey;

/* Algorithm classes (the id AND 0xF000) */
#define RTSCRYPTO_CLASS_MASK 0xF000u
#define RTSCRYPTO_SYMMETRIC 0x1000u
#define RTSCRYPTO_ASYMMETRIC 0x2000u
#define RTSCRYPTO_HASH 0x3000u
#define RTSCRYPTO_HMAC 0x4000u
#define RTSCRYPTO_SIGNATURE 0x5000u
#define RTSCRYPTO_KEYDERIVATION 0x6000u
#define RTSCRYPTO_KEYAGREEMENT 0x7000u

/* Algorithm ids */
#define RTSCRYPTO_AES_128_CBC 0x1001u
#define RTSCRYPTO_AES_128_CFB 0x1002u
#define RTSCRYPTO_AES_256_CBC 0x1003u
#define RTSCRYPTO_DES_CBC 0x1004u
#define RTSCRYPTO_AES_256_CTR 0x1005u
#define RTSCRYPTO_AES_128_CTR 0x1006u
#define RTSCRYPTO_RSA 0x2001u
#define RTSCRYPTO_RSA_OAEP 0x2002u
#define RTSCRYPTO_RSA_PKCS1_V15 0x2003u
#define RTSCRYPTO_RSA_OAEP_SHA256 0x2004u
#define RTSCRYPTO_MD5 0x3001u
#define RTSCRYPTO_SHA1 0x3002u
#define RTSCRYPTO_SHA224 0x3003u
#define RTSCRYPTO_SHA256 0x3004u
#define RTSCRYPTO_SHA384 0x3005u
#define RTSCRYPTO_SHA512 0x3006u
#define RTSCRYPTO_HMAC_MD5 0x4001u
#define RTSCRYPTO_HMAC_SHA1 0x4002u
#define RTSCRYPTO_HMAC_SHA224 0x4003u
#define RTSCRYPTO_HMAC_SHA256 0x4004u
#define RTSCRYPTO_HMAC_SHA384 0x4005u
#define RTSCRYPTO_HMAC_SHA512 0x4006u
#define RTSCRYPTO_RSA_SHA1 0x5001u
#define RTSCRYPTO_RSA_SHA256 0x5002u
#define RTSCRYPTO_RSA_PSS_SHA256 0x5005u
#define RTSCRYPTO_P_SHA1 0x6001u
#define RTSCRYPTO_P_SHA256 0x6002u
#define RTSCRYPTO_SCRYPT 0x6003u
#define RTSCRYPTO_X25519 0x7001u

#define RTSCRYPTO_NUM_ALGORITHMS 29

/* Results of the crypto API beyond the common ones */
#define ERR_CRYPTO_LENGTH 54u          /* RSA key shorter than the minimum, raw key or secret does not fit */
#define ERR_CRYPTO_NOT_OPERATIONAL 67u /* raw key export and import, key agreement: component not operational */

/* scrypt parameters */
typedef struct tagRtsCryptoScryptParams {
    RTS_UI32 ui32N;
    RTS_UI32 ui32R;
    RTS_UI32 ui32P;
} RtsCryptoScryptParams;

struct RtsCryptoAlgorithmOps; /* the library facilities behind a row; private to the component */

/* A row of the algorithm table. Callers read the first six fields. */
typedef struct tagRtsCryptoAlgorithm {
    RTS_UI32 ui32Class;
    RTS_UI32 ui32Id;
    const char *pszName;
    RTS_UI32 ui32KeyOrDigestSize; /* cipher: key bytes; hash and HMAC: digest bytes */
    RTS_UI32 ui32BlockSize;       /* cipher: block bytes (1 for stream modes) */
    RTS_UI32 ui32IvLength;        /* cipher: IV bytes */
    const struct RtsCryptoAlgorithmOps *pOps;
    const void *pCipher; /* cipher rows: the library cipher */
    const void *pDigest; /* hash, HMAC and signature rows: the library digest */
} RtsCryptoAlgorithm;

typedef RTS_HANDLE RTS_CRYPTO_ALGORITHM;

#ifdef __cplusplus
static_assert(sizeof(RtsByteString) == 24);
static_assert(offsetof(RtsByteString, ui32MaxLen) == 4);
static_assert(offsetof(RtsByteString, pByData) == 8);
static_assert(offsetof(RtsByteString, bAllocated) == 16);
static_assert(sizeof(RtsCryptoKeyValue) == 24);
static_assert(sizeof(RtsCryptoKey) == 32);
static_assert(offsetof(RtsCryptoKey, value) == 8);
static_assert(offsetof(RtsCryptoAlgorithm, pszName) == 8);
static_assert(offsetof(RtsCryptoAlgorithm, ui32IvLength) == 24);
static_assert(sizeof(RtsCryptoScryptParams) == 12);
extern "C" {
#endif

/* Algorithm table */
RTS_CRYPTO_ALGORITHM CryptoGetAlgorithmById(RTS_UI32 ui32CryptoID, RTS_RESULT *pResult);
RTS_CRYPTO_ALGORITHM CryptoGetFirstAlgorithm(RTS_UI32 ui32Type, char *pszName, RTS_I32 i32NameLen, RTS_UI32 *pui32CryptoID,
                                             RTS_RESULT *pResult);
RTS_CRYPTO_ALGORITHM CryptoGetNextAlgorithm(RTS_CRYPTO_ALGORITHM hPrevAlgo, RTS_UI32 ui32Type, char *pszName, RTS_I32 i32NameLen,
                                            RTS_UI32 *pui32CryptoID, RTS_RESULT *pResult);
RtsCryptoAlgorithm *CryptoGetAlgorithmInfo(RTS_CRYPTO_ALGORITHM hAlgo, RTS_RESULT *pResult);

/* Random numbers */
RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ui32NumOfRandomBytes, RtsByteString *pRandom);

/* Byte strings and keys (usable at any time) */
RTS_RESULT CryptoRtsByteStringInit(RtsByteString *pByteString);
RTS_RESULT CryptoRtsByteStringInit2(RtsByteString *pByteString, RTS_UI32 ui32Size, RTS_UI8 *pData);
RTS_RESULT CryptoRtsByteStringInit3(RtsByteString *pByteString, RTS_UI32 ui32Size, RTS_UI8 *pData, RTS_I32 bEmpty);
RTS_RESULT CryptoRtsByteStringExit(RtsByteString *pByteString);
RTS_I32 CryptoRtsByteStringCompare(const RtsByteString *pA, const RtsByteString *pB);
RTS_RESULT CryptoKeyInit(RtsCryptoKey *pKey, RtsCryptoKeyValue value, RTS_UI32 ui32Kind);
RTS_RESULT CryptoKeyExit(RtsCryptoKey *pKey);
RTS_UI32 CryptoGetAsymmetricKeyLength(RtsCryptoKey *pKey, RTS_RESULT *pResult);

/* Base64 */
RTS_RESULT CryptoBase64Encode(RtsByteString *pInput, RtsByteString *pOutput);
RTS_RESULT CryptoBase64Decode(RtsByteString *pInput, RtsByteString *pOutput);

/* Operations */
RTS_RESULT CryptoSymmetricEncrypt(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pPlain, RtsCryptoKey *pKey, RtsByteString *pIv,
                                  RTS_I32 bPadding, RtsByteString *pCipher);
RTS_RESULT CryptoSymmetricDecrypt(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pCipher, RtsCryptoKey *pKey, RtsByteString *pIv,
                                  RTS_I32 bPadding, RtsByteString *pPlain);
RTS_RESULT CryptoAsymmetricEncrypt(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pPlain, RtsCryptoKey *pPublicKey,
                                   RtsByteString *pCipher);
RTS_RESULT CryptoAsymmetricDecrypt(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pCipher, RtsCryptoKey *pPrivateKey,
                                   RtsByteString *pPlain);
RTS_RESULT CryptoGenerateAsymmetricKeyPair(RTS_CRYPTO_ALGORITHM hAlgo, RTS_UI32 ui32KeyBits, RtsCryptoKey *pKey,
                                           RTS_I32 bExportable);
RTS_RESULT CryptoExportAsymmetricKey(RtsCryptoKey *pKey, RTS_I32 bPem, RTS_I32 bPrivate, RtsByteString *pOut);
RTS_RESULT CryptoImportAsymmetricKey(RtsByteString *pEncoded, RTS_I32 bPem, RTS_I32 bPrivate, RtsCryptoKey *pKey);
RTS_RESULT CryptoExportRawAsymmetricKey(RtsCryptoKey *pKey, RTS_I32 bPrivate, RtsByteString *pOut);
RTS_RESULT CryptoImportRawAsymmetricKey(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pRaw, RTS_I32 bPrivate, RtsCryptoKey *pKey);
RTS_RESULT CryptoStorePrivateKey(RtsCryptoKey *pKey, RtsByteString *pKeyId);
RTS_RESULT CryptoLoadPrivateKey(RtsByteString *pKeyId, RtsCryptoKey *pKey);
RTS_RESULT CryptoDeletePrivateKey(RtsByteString *pKeyId);
RTS_RESULT CryptoGenerateHash(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsByteString *pHash);
RTS_RESULT CryptoHMACSign(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsCryptoKey *pKey, RtsByteString *pMac);
RTS_RESULT CryptoHMACVerify(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsCryptoKey *pKey, RtsByteString *pExpectedMac);
RTS_RESULT CryptoSignatureGenerate(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsCryptoKey *pPrivateKey,
                                   RtsByteString *pSignature);
RTS_RESULT CryptoSignatureVerify(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pData, RtsCryptoKey *pPublicKey,
                                 RtsByteString *pSignature);
RTS_RESULT CryptoKeyAgreement(RTS_CRYPTO_ALGORITHM hAlgo, RtsCryptoKey *pOwnKey, RtsCryptoKey *pPeerKey, RtsByteString *pSecret);
RTS_RESULT CryptoDeriveKey(RTS_CRYPTO_ALGORITHM hAlgo, RtsByteString *pSecret, RtsByteString *pSeed, void *pParams,
                           RtsByteString *pKey);

/* The crypto part's share of the component's hooks. */
RTS_RESULT CmpOpenSSLCryptoInit(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Key objects, for the other parts of the component (no state check). pLibKey is an EVP_PKEY. */
RTS_UI64 CmpOpenSSLNewKeyId(void);
RTS_RESULT CmpOpenSSLRegisterKey(void *pLibKey, RTS_UI32 ui32KeyClass, RTS_UI32 ui32Flags, RtsCryptoKey *pKey);
void *CmpOpenSSLFindKey(RtsCryptoKey *pKey);
void *CmpOpenSSLGetKey(RtsCryptoKey *pKey, RTS_UI32 *pui32Exportable);
RTS_RESULT CmpOpenSSLRemoveKey(RtsCryptoKey *pKey);
RTS_UI32 CmpOpenSSLGetRsaMinKeyLen(void);
RTS_RESULT CmpOpenSSLCheckAlgorithm(RTS_CRYPTO_ALGORITHM hAlgo, RTS_UI32 ui32Class);

#ifdef __cplusplus
}
#endif
