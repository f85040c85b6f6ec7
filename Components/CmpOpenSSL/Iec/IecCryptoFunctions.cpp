// The crypto API for controller application code: each function unpacks its record, calls the C
// function once and stores its answer in the record. Keys and byte strings held by value in a
// record are copied first, so the record keeps what the application put there. A null record is
// ignored: application code may hand one over by mistake, and it must not bring the process down.
#include "IecCryptoRecords.h"

namespace {

/* BOOL bytes of a record as the C functions' int: sign-extended, non-zero means true. */
inline RTS_I32 Bool(RTS_I8 b)
{
    // Examples: 0 gives 0, 1 gives 1, and a byte of 0xFF gives -1. The value is not normalised to
    // 1, so the receiving code has to test for non-zero and must not compare with 1.
    return static_cast<RTS_I32>(b);
}

} // namespace

extern "C" {

void cryptoasymmetricdecrypt(cryptoasymmetricdecrypt_struct *p)
{
    if (p == nullptr)
        return;
    // The assignment copies the key structure and not what its pointers refer to. The C function
    // may change fields of the local copy without touching the record, but any data behind a
    // pointer is shared with the application's key.
    RtsCryptoKey key = p->privateKey;
    p->CryptoAsymmetricDecrypt = CryptoAsymmetricDecrypt(p->hAlgorithm, p->pCipherText, &key, p->pPlainText);
}

void cryptoasymmetricencrypt(cryptoasymmetricencrypt_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->publicKey;
    p->CryptoAsymmetricEncrypt = CryptoAsymmetricEncrypt(p->hAlgorithm, p->pPlainText, &key, p->pCipherText);
}

void cryptogeneratehash(cryptogeneratehash_struct *p)
{
    if (p == nullptr)
        return;
    p->CryptoGenerateHash = CryptoGenerateHash(p->hAlgorithm, p->pData, p->pHash);
}

void cryptoderivekey(cryptoderivekey_struct *p)
{
    if (p == nullptr)
        return;
    // pParams is an untyped pointer, so the compiler cannot check what the application hands over;
    // it is forwarded as it is.
    p->CryptoDeriveKey = CryptoDeriveKey(p->hAlgorithm, p->pSecret, p->pSeed, p->pParams, p->pKey);
}

void cryptokeyagreement(cryptokeyagreement_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey own = p->ownKey;
    RtsCryptoKey peer = p->peerKey;
    // Each key gets its own local copy, so the C function receives two distinct structures even if
    // the application filled both fields with the same key.
    p->CryptoKeyAgreement = CryptoKeyAgreement(p->hAlgorithm, &own, &peer, p->pSecret);
}

void cryptogenerateasymmetrickeypair(cryptogenerateasymmetrickeypair_struct *p)
{
    if (p == nullptr)
        return;
    // pKey points at the application's own key structure and is passed without a copy, because it
    // is where a result has to survive the call. Only the keys a record holds by value are copied.
    p->CryptoGenerateAsymmetricKeyPair =
        CryptoGenerateAsymmetricKeyPair(p->hAlgorithm, p->ui32KeyBits, p->pKey, Bool(p->bExportable));
}

void cryptostoreprivatekey(cryptostoreprivatekey_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->key;
    p->CryptoStorePrivateKey = CryptoStorePrivateKey(&key, p->pKeyId);
}

void cryptodeleteprivatekey(cryptodeleteprivatekey_struct *p)
{
    if (p == nullptr)
        return;
    RtsByteString id = p->keyId;
    // The identifier is a byte string held by value. Its local copy carries the same data pointer,
    // so the application's bytes must stay valid until the call returns.
    p->CryptoDeletePrivateKey = CryptoDeletePrivateKey(&id);
}

void cryptoloadprivatekey(cryptoloadprivatekey_struct *p)
{
    if (p == nullptr)
        return;
    RtsByteString id = p->keyId;
    p->CryptoLoadPrivateKey = CryptoLoadPrivateKey(&id, p->pKey);
}

void cryptogeneraterandomnumber(cryptogeneraterandomnumber_struct *p)
{
    if (p == nullptr)
        return;
    p->CryptoGenerateRandomNumber = CryptoGenerateRandomNumber(p->ui32NumOfRandomBytes, p->pRandom);
}

void cryptogetalgorithmbyid(cryptogetalgorithmbyid_struct *p)
{
    if (p == nullptr)
        return;
    p->CryptoGetAlgorithmById = CryptoGetAlgorithmById(p->ui32CryptoID, p->pResult);
}

void cryptogetasymmetrickeylength(cryptogetasymmetrickeylength_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->key;
    p->CryptoGetAsymmetricKeyLength = CryptoGetAsymmetricKeyLength(&key, p->pResult);
}

void cryptogetfirstalgorithm(cryptogetfirstalgorithm_struct *p)
{
    if (p == nullptr)
        return;
    p->CryptoGetFirstAlgorithm = CryptoGetFirstAlgorithm(p->ui32Type, p->pszName, p->i32NameLen, p->pui32CryptoID, p->pResult);
}

void cryptogetnextalgorithm(cryptogetnextalgorithm_struct *p)
{
    if (p == nullptr)
        return;
    // hPrevAlgo is left as it is; the answer goes into its own field. An application walking
    // through the algorithms has to copy that answer into hPrevAlgo before calling again.
    p->CryptoGetNextAlgorithm =
        CryptoGetNextAlgorithm(p->hPrevAlgo, p->ui32Type, p->pszName, p->i32NameLen, p->pui32CryptoID, p->pResult);
}

void cryptohmacsign(cryptohmacsign_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->key;
    p->CryptoHMACSign = CryptoHMACSign(p->hAlgorithm, p->pData, &key, p->pMac);
}

void cryptohmacverify(cryptohmacverify_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->key;
    // pExpectedMac is passed in the position where cryptohmacsign passes pMac. The outcome of the
    // comparison is reported through the stored result code, not through a separate yes/no field.
    p->CryptoHMACVerify = CryptoHMACVerify(p->hAlgorithm, p->pData, &key, p->pExpectedMac);
}

void cryptosignaturegenerate(cryptosignaturegenerate_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->privateKey;
    p->CryptoSignatureGenerate = CryptoSignatureGenerate(p->hAlgorithm, p->pData, &key, p->pSignature);
}

void cryptosignatureverify(cryptosignatureverify_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->publicKey;
    p->CryptoSignatureVerify = CryptoSignatureVerify(p->hAlgorithm, p->pData, &key, p->pSignature);
}

void cryptosymmetricdecrypt(cryptosymmetricdecrypt_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->key;
    // Only the key is copied. The initialisation vector is a pointer in the record, so the C
    // function works directly on the application's byte string there, as it does with the two
    // texts.
    p->CryptoSymmetricDecrypt =
        CryptoSymmetricDecrypt(p->hAlgorithm, p->pCipherText, &key, p->pIv, Bool(p->bPadding), p->pPlainText);
}

void cryptosymmetricencrypt(cryptosymmetricencrypt_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->key;
    p->CryptoSymmetricEncrypt =
        CryptoSymmetricEncrypt(p->hAlgorithm, p->pPlainText, &key, p->pIv, Bool(p->bPadding), p->pCipherText);
}

void cryptokeyinit(cryptokeyinit_struct *p)
{
    if (p == nullptr)
        return;
    // The key value is passed by value straight from the record, so no local copy is needed: the
    // parameter already is one. ui32Kind travels beside it as a separate number.
    p->CryptoKeyInit = CryptoKeyInit(p->pKey, p->value, p->ui32Kind);
}

void cryptokeyexit(cryptokeyexit_struct *p)
{
    if (p == nullptr)
        return;
    // The application's own key is handed over by pointer on purpose: working on a copy would
    // leave the application's structure as it was.
    p->CryptoKeyExit = CryptoKeyExit(p->pKey);
}

void cryptoexportasymmetrickey(cryptoexportasymmetrickey_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->key;
    // The two flags have the same type and stand side by side, so swapping them would compile
    // without complaint. The order is bPem, then bPrivate, here and in the import.
    p->CryptoExportAsymmetricKey = CryptoExportAsymmetricKey(&key, Bool(p->bPem), Bool(p->bPrivate), p->pOut);
}

void cryptoexportrawasymmetrickey(cryptoexportrawasymmetrickey_struct *p)
{
    if (p == nullptr)
        return;
    RtsCryptoKey key = p->key;
    p->CryptoExportRawAsymmetricKey = CryptoExportRawAsymmetricKey(&key, Bool(p->bPrivate), p->pOut);
}

void cryptoimportasymmetrickey(cryptoimportasymmetrickey_struct *p)
{
    if (p == nullptr)
        return;
    RtsByteString encoded = p->encoded;
    p->CryptoImportAsymmetricKey = CryptoImportAsymmetricKey(&encoded, Bool(p->bPem), Bool(p->bPrivate), p->pKey);
}

void cryptoimportrawasymmetrickey(cryptoimportrawasymmetrickey_struct *p)
{
    if (p == nullptr)
        return;
    RtsByteString raw = p->raw;
    // The raw form needs hAlgorithm as an extra input compared with cryptoimportasymmetrickey, and
    // it has no bPem flag.
    p->CryptoImportRawAsymmetricKey = CryptoImportRawAsymmetricKey(p->hAlgorithm, &raw, Bool(p->bPrivate), p->pKey);
}

void cryptortsbytestringinit(cryptortsbytestringinit_struct *p)
{
    if (p == nullptr)
        return;
    p->CryptoRtsByteStringInit = CryptoRtsByteStringInit(p->pByteString);
}

void cryptortsbytestringinit2(cryptortsbytestringinit2_struct *p)
{
    if (p == nullptr)
        return;
    // The record named Init2 is served by CryptoRtsByteStringInit3, which takes the bEmpty flag as
    // its last argument. The answer still goes into the field CryptoRtsByteStringInit2.
    p->CryptoRtsByteStringInit2 = CryptoRtsByteStringInit3(p->pByteString, p->ui32Size, p->pData, Bool(p->bEmpty));
}

void cryptortsbytestringexit(cryptortsbytestringexit_struct *p)
{
    if (p == nullptr)
        return;
    p->CryptoRtsByteStringExit = CryptoRtsByteStringExit(p->pByteString);
}

} // extern "C"
