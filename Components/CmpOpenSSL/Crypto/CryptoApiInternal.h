// Shared between the parts of the crypto API: what stands behind an algorithm row, the key objects,
// the state check and the few helpers every operation uses.
#pragma once

#include "CryptoApi.h"

#include <openssl/evp.h>

#define CRYPTO_MEM_TAG "CmpOpenSSL"

/* Component states (a bit each) */
#define CMPOPENSSL_STATE_LOADED 1u
#define CMPOPENSSL_STATE_INITIALIZED 2u
#define CMPOPENSSL_STATE_OPERATIONAL 4u
#define CMPOPENSSL_STATE_EXITING 16u
#define CMPOPENSSL_STATE_ERROR 128u

/* Key classes of a key object */
#define CRYPTO_KEY_CLASS_PAIR 1u
#define CRYPTO_KEY_CLASS_PUBLIC 2u
#define CRYPTO_KEY_FLAG_EXPORTABLE 0x1u

/* Returned by CmpOpenSSLNewKeyId when no fresh id could be drawn; never a valid id. */
#define CRYPTO_INVALID_KEY_ID (~(RTS_UI64)0)

/* RSA keys above this size are refused before generation: the library would work for hours. */
#define CRYPTO_RSA_MAX_KEY_BITS 16384u
/* Default of the security setting "SECURITY.RSAMinKeyLen". */
#define CRYPTO_RSA_MIN_KEY_BITS_DEFAULT 2048u
/* Larger files in the key folders are no key of ours. */
#define CRYPTO_MAX_STORED_KEY (1u << 20)

#define CRYPTO_KEY_DIR "$.pki$/own/key/"
#define CRYPTO_KEY_DIR_EXPORTABLE "$.pki$/own/key_exportable/"
#define CRYPTO_OWN_DIR "$.pki$/own/"

/* The facilities behind an algorithm row. */
struct RtsCryptoAlgorithmOps {
    /* RSA rows: sets the padding on a key context; 1 on success; *pOverhead (optional) receives the
       bytes one encryption block loses to the padding. */
    int (*pfSetPadding)(const RtsCryptoAlgorithm *pRow, EVP_PKEY_CTX *pCtx, RTS_UI32 *pOverhead);
    /* Asymmetric rows: makes a key pair; 0, 54 (length refused) or 1. */
    RTS_RESULT (*pfGenerateKey)(RTS_UI32 ui32Bits, EVP_PKEY **ppKey);
    int iKeyType; /* asymmetric rows: EVP_PKEY_RSA or EVP_PKEY_X25519; derivation rows: the library algorithm */
};

struct CryptoKeyObject {
    RTS_UI64 ui64Id;
    EVP_PKEY *pKey;
    RTS_UI32 ui32KeyClass;
    RTS_UI32 ui32Flags;
};

#ifdef __cplusplus
extern "C" {
#endif

/* The component state check: 0 when the state is in the allowed set (and not the error state),
   else it logs the state message with the function's name and returns 1. */
RTS_RESULT OpenSSLCheckState(const char *pszFunctionName, RTS_UI32 ulAllowedStates);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

/* The algorithm table; built at CH_INIT, read only afterwards; what it fetched from the library
   is released at CH_EXIT3, before the library's clean-up. */
RTS_RESULT CryptoBuildAlgorithmTable(void);
void CryptoReleaseAlgorithmTable(void);
/* The row of a handle when it is a valid row of the class (0: any class), else null. */
const RtsCryptoAlgorithm *CryptoRow(RTS_CRYPTO_ALGORITHM hAlgo, RTS_UI32 ui32Class);

/* The RSA and X25519 facilities of the rows. */
int CryptoSetRsaPadding(const RtsCryptoAlgorithm *pRow, EVP_PKEY_CTX *pCtx, RTS_UI32 *pOverhead);
RTS_RESULT CryptoGenerateRsaKey(RTS_UI32 ui32Bits, EVP_PKEY **ppKey);
RTS_RESULT CryptoGenerateX25519Key(RTS_UI32 ui32Bits, EVP_PKEY **ppKey);

/* Key table, CH_INIT to CH_EXIT. */
RTS_RESULT CryptoKeyTableCreate(void);
void CryptoKeyTableDelete(void);
/* The key object of a kind-1 key, or null. */
CryptoKeyObject *CryptoFindKeyObject(const RtsCryptoKey *pKey);
/* Where key ids are drawn from (tests put a failing generator here); null restores RAND_bytes. */
typedef int (*PF_CRYPTO_DRAW)(unsigned char *pBuf, int num);
void CryptoSetKeyIdSource(PF_CRYPTO_DRAW pfDraw);

/* Stop flag: set at CH_EXIT_COMM; an RSA key generation asks for it. */
void CryptoSetStopping(bool bStopping);
bool CryptoIsStopping(void);

/* The minimum RSA key length from the security settings; 0 when it is not registered or cannot be read. */
RTS_RESULT CryptoSettingRegister(void);
void CryptoSettingUnregister(void);
RTS_RESULT CryptoSettingReadRsaMinKeyLen(RTS_I32 *piBits);

/* Key directories (CH_INIT2): created with their parents and restricted to the owner. */
void CryptoCreateKeyDirectories(void);

/* Overwrites the whole data area of an output with zeros (unless it shares its area with the input). */
void CryptoWipe(RtsByteString *pOut, const RtsByteString *pIn = nullptr);
/* A byte string has content: a data area and a used length above 0. */
inline bool CryptoHasContent(const RtsByteString *p)
{
    return p != nullptr && p->pByData != nullptr && p->ui32Len > 0;
}
/* Clears the library's error queue after a failure so that no later caller reads stale errors. */
RTS_RESULT CryptoFail(RTS_RESULT r);

#endif
