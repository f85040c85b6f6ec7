// The parameter records of the crypto component's functions for controller application code
// (lower-case names, one record pointer each) and those functions. A record holds the C function's
// parameters in order, each at the next multiple of its alignment (8 for handles, pointers, 64-bit
// sizes, keys and byte strings held by value; 4 for 32-bit values; 2 for 16-bit enumerations; 1 for
// BOOL bytes), then the return value, then outputs that are no parameter. Application code is
// compiled against these offsets, so every one of them is checked below.
#pragma once

#include "CryptoApi.h"
#include "Tls.h"
#include "X509CertStore.h"

#include <stddef.h>

/* Versions under which the functions are offered (major, minor, service pack, patch). */
#define IEC_CRYPTO_VERSION_TLS 0x03051100u    /* 3.5.17.0 */
// Each byte is one part of the version, highest first: 0x03, 0x05, 0x12 and 0x00 read as 3, 5, 18
// and 0. The parts are hexadecimal, so 18 is written 12 and not 18.
#define IEC_CRYPTO_VERSION_CRYPTO 0x03051200u /* 3.5.18.0 */
// Here the last byte is used as well: 0x15 is 21 and 0x0A is 10. With one byte per part, versions
// compare correctly as plain unsigned numbers, so this one is higher than the two above.
#define IEC_CRYPTO_VERSION_CERT 0x0305150Au   /* 3.5.21.10: OID and certificate functions */

/* Field kinds: RTS_I16 is a 16-bit enumeration and RTS_I8 a BOOL byte, both sign-extended where the
   C function takes an int; RtsCryptoKey and RtsByteString fields are held by value and copied
   before the call, so the C function never writes into the record. */

/* ---- Crypto ---- */
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pCipherText; RtsCryptoKey privateKey; RtsByteString *pPlainText; RTS_RESULT CryptoAsymmetricDecrypt; } cryptoasymmetricdecrypt_struct;
// The two text pointers swap places against the decrypt record: the plain text sits at 8 as input
// and the cipher text at 48. The key between them takes 32 bytes, from 16 to 48.
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pPlainText; RtsCryptoKey publicKey; RtsByteString *pCipherText; RTS_RESULT CryptoAsymmetricEncrypt; } cryptoasymmetricencrypt_struct;
// Four fields without padding: the handle and two pointers fill 0 to 24, and the result code
// follows at 24.
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pData; RtsByteString *pHash; RTS_RESULT CryptoGenerateHash; } cryptogeneratehash_struct;
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pSecret; RtsByteString *pSeed; void *pParams; RtsByteString *pKey; RTS_RESULT CryptoDeriveKey; } cryptoderivekey_struct;
// Two keys held by value make this record long: ownKey covers 8 to 40 and peerKey 40 to 72, so the
// secret's pointer sits at 72 and the result at 80. A change in the size of RtsCryptoKey would
// move everything behind the first key.
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsCryptoKey ownKey; RtsCryptoKey peerKey; RtsByteString *pSecret; RTS_RESULT CryptoKeyAgreement; } cryptokeyagreement_struct;
// There are two gaps: ui32KeyBits ends at 12 and pKey waits until 16, and the one-byte bExportable
// at 24 is followed by three unused bytes before the result at 28.
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RTS_UI32 ui32KeyBits; RtsCryptoKey *pKey; RTS_I8 bExportable; RTS_RESULT CryptoGenerateAsymmetricKeyPair; } cryptogenerateasymmetrickeypair_struct;
typedef struct { RtsCryptoKey key; RtsByteString *pKeyId; RTS_RESULT CryptoStorePrivateKey; } cryptostoreprivatekey_struct;
// A byte string held by value takes 24 bytes, so the result starts at 24. It is shorter than a
// key, which takes 32.
typedef struct { RtsByteString keyId; RTS_RESULT CryptoDeletePrivateKey; } cryptodeleteprivatekey_struct;
typedef struct { RtsByteString keyId; RtsCryptoKey *pKey; RTS_RESULT CryptoLoadPrivateKey; } cryptoloadprivatekey_struct;
// The count fills only 0 to 4; the pointer needs a multiple of 8, so four bytes stay unused before
// pRandom at 8.
typedef struct { RTS_UI32 ui32NumOfRandomBytes; RtsByteString *pRandom; RTS_RESULT CryptoGenerateRandomNumber; } cryptogeneraterandomnumber_struct;
// The return value is a handle and takes eight bytes at 16, so the status has no place as the
// answer and is delivered through pResult.
typedef struct { RTS_UI32 ui32CryptoID; RTS_RESULT *pResult; RTS_CRYPTO_ALGORITHM CryptoGetAlgorithmById; } cryptogetalgorithmbyid_struct;
// The answer is the length as an unsigned 32-bit value, not a result code; the status goes through
// pResult. The key held by value fills 0 to 32 in front of it.
typedef struct { RtsCryptoKey key; RTS_RESULT *pResult; RTS_UI32 CryptoGetAsymmetricKeyLength; } cryptogetasymmetrickeylength_struct;
// Both 32-bit inputs stand before a pointer, so each is followed by four unused bytes: ui32Type at
// 0 before pszName at 8, and i32NameLen at 16 before pui32CryptoID at 24.
typedef struct { RTS_UI32 ui32Type; char *pszName; RTS_I32 i32NameLen; RTS_UI32 *pui32CryptoID; RTS_RESULT *pResult; RTS_CRYPTO_ALGORITHM CryptoGetFirstAlgorithm; } cryptogetfirstalgorithm_struct;
// The previous handle in front moves each field of the first-algorithm record up by 8, for example
// pResult from 32 to 40 and the answer from 40 to 48. The two records cannot stand in for each
// other.
typedef struct { RTS_CRYPTO_ALGORITHM hPrevAlgo; RTS_UI32 ui32Type; char *pszName; RTS_I32 i32NameLen; RTS_UI32 *pui32CryptoID; RTS_RESULT *pResult; RTS_CRYPTO_ALGORITHM CryptoGetNextAlgorithm; } cryptogetnextalgorithm_struct;
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pData; RtsCryptoKey key; RtsByteString *pMac; RTS_RESULT CryptoHMACSign; } cryptohmacsign_struct;
// Same offsets as the signing record, but the byte string at 48 is the value to compare with
// instead of the place for a new one.
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pData; RtsCryptoKey key; RtsByteString *pExpectedMac; RTS_RESULT CryptoHMACVerify; } cryptohmacverify_struct;
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pData; RtsCryptoKey privateKey; RtsByteString *pSignature; RTS_RESULT CryptoSignatureGenerate; } cryptosignaturegenerate_struct;
// The layout equals that of the signature generation; only the key's role changes, from privateKey
// to publicKey, both at 16.
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pData; RtsCryptoKey publicKey; RtsByteString *pSignature; RTS_RESULT CryptoSignatureVerify; } cryptosignatureverify_struct;
// bPadding is one byte at 56, and the next pointer has to start at a multiple of 8, so seven bytes
// stay unused before pPlainText at 64. The result follows at 72.
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pCipherText; RtsCryptoKey key; RtsByteString *pIv; RTS_I8 bPadding; RtsByteString *pPlainText; RTS_RESULT CryptoSymmetricDecrypt; } cryptosymmetricdecrypt_struct;
// As with the asymmetric pair, input and output change places against decryption: the plain text
// is at 8 and the cipher text at 64. The offsets are the same, so a mix-up of the two records
// would not show in the checks.
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString *pPlainText; RtsCryptoKey key; RtsByteString *pIv; RTS_I8 bPadding; RtsByteString *pCipherText; RTS_RESULT CryptoSymmetricEncrypt; } cryptosymmetricencrypt_struct;
// The key value is held by value and takes 24 bytes, from 8 to 32. ui32Kind at 32 and the result
// at 36 are both 32-bit values and follow each other without a gap.
typedef struct { RtsCryptoKey *pKey; RtsCryptoKeyValue value; RTS_UI32 ui32Kind; RTS_RESULT CryptoKeyInit; } cryptokeyinit_struct;
typedef struct { RtsCryptoKey *pKey; RTS_RESULT CryptoKeyExit; } cryptokeyexit_struct;
// The two flag bytes share one eight-byte slot: bPem at 32 and bPrivate at 33, then six unused
// bytes before pOut at 40.
typedef struct { RtsCryptoKey key; RTS_I8 bPem; RTS_I8 bPrivate; RtsByteString *pOut; RTS_RESULT CryptoExportAsymmetricKey; } cryptoexportasymmetrickey_struct;
// With bPem absent, bPrivate moves to 32, but pOut stays at 40 because padding fills the rest of
// the slot. Only the flag's offset differs from the record above.
typedef struct { RtsCryptoKey key; RTS_I8 bPrivate; RtsByteString *pOut; RTS_RESULT CryptoExportRawAsymmetricKey; } cryptoexportrawasymmetrickey_struct;
// The encoded key is a byte string of 24 bytes, so the flags sit at 24 and 25 and pKey at 32,
// eight bytes earlier than pOut in the export record.
typedef struct { RtsByteString encoded; RTS_I8 bPem; RTS_I8 bPrivate; RtsCryptoKey *pKey; RTS_RESULT CryptoImportAsymmetricKey; } cryptoimportasymmetrickey_struct;
// The handle in front places the byte string at 8 to 32, and the single flag follows at 32.
typedef struct { RTS_CRYPTO_ALGORITHM hAlgorithm; RtsByteString raw; RTS_I8 bPrivate; RtsCryptoKey *pKey; RTS_RESULT CryptoImportRawAsymmetricKey; } cryptoimportrawasymmetrickey_struct;
typedef struct { RtsByteString *pByteString; RTS_RESULT CryptoRtsByteStringInit; } cryptortsbytestringinit_struct;
// The name and the answer field say Init2, though cryptortsbytestringinit2 passes these fields to
// CryptoRtsByteStringInit3. bEmpty at 24 is followed by three unused bytes before the result at
// 28.
typedef struct { RtsByteString *pByteString; RTS_UI32 ui32Size; RTS_UI8 *pData; RTS_I8 bEmpty; RTS_RESULT CryptoRtsByteStringInit2; } cryptortsbytestringinit2_struct;
typedef struct { RtsByteString *pByteString; RTS_RESULT CryptoRtsByteStringExit; } cryptortsbytestringexit_struct;

/* ---- TLS ---- */
typedef struct { RTS_HANDLE hCert; RTS_I16 iMethod; const char *pszCipherList; RTS_I32 iVerifyMode; RTS_RESULT *pResult; RTS_HANDLE TlsCreateContext2; } cmptlscreatecontext_struct;
// The callback and its user parameter are inserted at 32 and 40, which moves pResult from 32 in
// the record above to 48 and the answer to 56. With eight fields, this record uses up what
// IEC_LAYOUT can take.
typedef struct { RTS_HANDLE hCert; RTS_I16 iMethod; const char *pszCipherList; RTS_I32 iVerifyMode; PFTLSVERIFYCALLBACK pfCallback; void *pUserParameter; RTS_RESULT *pResult; RTS_HANDLE TlsCreateContextIntern; } cmptlscreatecontext2_intern_struct;
// This record and the four that follow consist of one handle and a result code at 8. They stay
// separate types because the answer field carries a different name in each.
typedef struct { RTS_HANDLE hContext; RTS_RESULT TlsFreeContext; } cmptlsfreecontext_struct;
typedef struct { RTS_HANDLE hConn; RTS_RESULT TlsAccept; } cmptlsaccept_struct;
typedef struct { RTS_HANDLE hConn; RTS_RESULT TlsConnect; } cmptlsconnect_struct;
typedef struct { RTS_HANDLE hConn; RTS_RESULT TlsShutdown; } cmptlsshutdown_struct;
typedef struct { RTS_HANDLE hConn; RTS_RESULT TlsClose; } cmptlsclose_struct;
// The answer is a signed 64-bit number at 32 and not a result code, so the status has to go out
// through pResult. The size is 64 bits wide too, which leaves no padding in this record.
typedef struct { RTS_HANDLE hConn; void *pBuffer; RTS_UI64 ulSize; RTS_RESULT *pResult; RTS_I64 TlsRead; } cmptlsread_struct;
typedef struct { RTS_HANDLE hConn; const void *pData; RTS_UI64 ulSize; RTS_RESULT *pResult; RTS_I64 TlsWrite; } cmptlswrite_struct;
typedef struct { RTS_HANDLE hContext; RtsByteString *pReceive; RtsByteString *pSend; RTS_RESULT *pResult; RTS_HANDLE TlsBufferOpen; } cmptlsbufferopen_struct;
// The spelling of the answer field is used again in its IEC_LAYOUT line below, so a renaming has
// to change both places or the build stops.
typedef struct { RTS_HANDLE hConn; RTS_RESULT TlsBufferDataReveived; } cmptlsbufferdatareceived_struct;
typedef struct { RTS_HANDLE hConn; RTS_RESULT TlsBufferDataSent; } cmptlsbufferdatasent_struct;
// The answer is a plain yes or no at 8, and there is no pResult, so the record offers no place for
// a separate status.
typedef struct { RTS_HANDLE hConn; RTS_BOOL TlsBufferDataToSendAvailable; } cmptlsbufferdatatosendavailable_struct;

/* ---- OIDs ---- */
typedef struct { RtsOID *pOid; RTS_RESULT RtsOIDClear; } rtsoidclear_struct;
// The text comes first at 0 and the identifier second at 8, in the order in which rtsoidcreate
// passes them on.
typedef struct { const char *pszOid; RtsOID *pOid; RTS_RESULT RtsOIDCreate; } rtsoidcreate_struct;
typedef struct { const RtsOID *pOid; RtsByteString *pText; RTS_RESULT RtsOIDGetID; } rtsoidgetid_struct;
typedef struct { const RtsOID *pOid; RtsByteString *pText; RTS_RESULT RtsOIDGetName; } rtsoidgetname_struct;

/* ---- Certificates ---- */
typedef struct { RTS_HANDLE hCert; RTS_RESULT X509CertClose; } x509certclose_struct;
// format is a 16-bit value at 8; six unused bytes follow it so that pOut can start at 16.
typedef struct { RTS_HANDLE hCert; RTS_I16 format; RtsByteString *pOut; RTS_RESULT X509CertGetBinary; } x509certgetbinary_struct;
typedef struct { RTS_HANDLE hCert; X509CertInfo *pInfo; RTS_RESULT X509CertGetContent; } x509certgetcontent_struct;
typedef struct { RTS_HANDLE hCert; RtsCryptoKey *pKey; RTS_RESULT X509CertGetPublicKey; } x509certgetpublickey_struct;
// The algorithm id is given through a pointer, so it takes eight bytes at 8 here, not four, and
// pThumbprint follows at 16.
typedef struct { RTS_HANDLE hCert; RTS_I32 *piAlgorithmId; RtsByteString *pThumbprint; RTS_RESULT X509CertGetThumbprint; } x509certgetthumbprint_struct;
typedef struct { X509CertInfo *pInfo; RTS_RESULT X509CertInfoExit; } x509certinfoexit_struct;
// ui32Size at 8 and the result at 12 are both 32-bit values, so they stand next to each other. A
// wider size field would push the result to 16 and break the agreed layout.
typedef struct { X509CertInfo *pInfo; RTS_UI32 ui32Size; RTS_RESULT X509CertInfoInit; } x509certinfoinit_struct;
typedef struct { RtsCryptoKey *pKey; RTS_RESULT X509CertKeyClose; } x509certkeyclose_struct;
typedef struct { RtsByteString *pCert; RTS_I16 format; RTS_RESULT *pResult; RTS_HANDLE X509ParseCertificate; } x509parsecertificate_struct;
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hCert; RtsCryptoKey *pKey; RTS_RESULT X509CertGetPrivateKey; } x509certgetprivatekey_struct;
// cmpId fills 0 to 4, and four unused bytes follow before pResult at 8. The store handle comes
// back at 16.
typedef struct { RTS_UI32 cmpId; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreOpen; } x509certstoreopen_struct;
typedef struct { RTS_HANDLE hCertStore; RTS_RESULT X509CertStoreClose; } x509certstoreclose_struct;
typedef struct { RTS_HANDLE hCertStore; X509CertSearchFilter *pFilter; RTS_UI32 ui32Count; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreSearchGetFirst; } x509certstoresearchgetfirst_struct;
// hPrevious at 8 shifts the filter, the count and pResult by eight bytes against the first-search
// record, so the answer is at 40 and not at 32.
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hPrevious; X509CertSearchFilter *pFilter; RTS_UI32 ui32Count; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreSearchGetNext; } x509certstoresearchgetnext_struct;
typedef struct { RTS_HANDLE hCertStore; X509CertSearchFilter *pFilter; RTS_UI32 ui32Count; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreSearchGetFirst2; } x509certstoresearchgetfirst2_struct;
// This has the same offsets as the first generation of the search. Only the name of the answer
// field differs, so the compiler tells the records apart by type and the layout checks do not.
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hPrevious; X509CertSearchFilter *pFilter; RTS_UI32 ui32Count; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreSearchGetNext2; } x509certstoresearchgetnext2_struct;
typedef struct { RTS_HANDLE hCertStore; X509CertSearchFilter *pFilter; RTS_UI32 ui32Count; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreSearchGetFirst3; } x509certstoresearchgetfirst3_struct;
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hPrevious; X509CertSearchFilter *pFilter; RTS_UI32 ui32Count; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreSearchGetNext3; } x509certstoresearchgetnext3_struct;
// The 32-bit cmpId at 8 stands between two eight-byte fields, so four bytes after it are unused
// and pInfo starts at 16.
typedef struct { RTS_HANDLE hCertStore; RTS_UI32 cmpId; X509CertInfo *pInfo; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreRegister; } x509certstoreregister_struct;
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hRegistration; RTS_RESULT X509CertStoreUnregister; } x509certstoreunregister_struct;
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hRegistration; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreGetRegisteredCert; } x509certstoregetregisteredcert_struct;
// The time pointer is inserted at 16 in front of pResult, so pResult moves to 24 and the answer to
// 32. Appending it at the end would have broken the order of the C function's parameters.
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hRegistration; const RTS_UI64 *pTime; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreGetRegisteredCert2; } x509certstoregetregisteredcert2_struct;
// ulReserved is a full 64-bit field at 8 and has to stay, because pInfo at 16 and everything
// behind it depend on it.
typedef struct { RTS_HANDLE hCertStore; RTS_UI64 ulReserved; X509CertInfo *pInfo; RTS_UI32 ulKeyLength; RTS_RESULT *pResult; RTS_HANDLE X509CertCreateSelfSigned; } x509certcreateselfsigned_struct;
// The key length at 24 leaves room in its slot, so the 16-bit encoding fits at 28. Two unused
// bytes then lead to pOut at 32.
typedef struct { RTS_HANDLE hCertStore; RTS_UI64 ulReserved; X509CertInfo *pInfo; RTS_UI32 ulKeyLength; RTS_I16 encoding; RtsByteString *pOut; RTS_RESULT X509CertCreateCSR; } x509certcreatecsr_struct;
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hCert; RTS_RESULT X509CertVerify; } x509certverify_struct;
// The time is held by value here, unlike the pointer in the second registered-certificate record.
// It takes 16 to 24, and the flags at 24 and the result at 28 share the last slot.
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hCert; RTS_UI64 ulTime; RTS_UI32 ulFlags; RTS_RESULT X509CertVerify2; } x509certverify2_struct;
typedef struct { RTS_HANDLE hCertStore; RtsByteString *pCms; RTS_I16 format; RtsByteString *pContentIn; RtsByteString *pContentOut; RTS_RESULT X509CertCmsVerify; } x509certcmsverify_struct;
// The certificate handle at 8 moves pCms to 16 and format to 24, eight bytes further than in the
// verification record above.
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hCert; RtsByteString *pCms; RTS_I16 format; RtsByteString *pOut; RTS_RESULT X509CertCmsDecrypt; } x509certcmsdecrypt_struct;
// trustLevel takes two bytes at 24, and two more are unused before the result at 28.
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hBackend; RTS_HANDLE hCert; RTS_I16 trustLevel; RTS_RESULT X509CertStoreAddCert; } x509certstoreaddcert_struct;
// bDeleteKey is a single byte in the place where the record above has its trust level. Three
// unused bytes follow it, so the result is at 28 in both.
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hBackend; RTS_HANDLE hCert; RTS_I8 bDeleteKey; RTS_RESULT X509CertStoreRemoveCert; } x509certstoreremovecert_struct;
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hBackend; RTS_I16 trustLevel; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreGetFirstCert; } x509certstoregetfirstcert_struct;
// hPrevious takes the slot at 16 that holds trustLevel in the first-certificate record. The
// offsets of the two records are therefore equal although the meaning of that slot is not, and a
// handle there needs all eight bytes.
typedef struct { RTS_HANDLE hCertStore; RTS_HANDLE hBackend; RTS_HANDLE hPrevious; RTS_RESULT *pResult; RTS_HANDLE X509CertStoreGetNextCert; } x509certstoregetnextcert_struct;
// The answer is a yes/no value at 32; the status is kept apart from it and goes through pResult at
// 24.
typedef struct { RTS_HANDLE hCert; const char *pszHost; RTS_UI32 ulFlags; RTS_RESULT *pResult; RTS_BOOL X509CertCheckHost; } x509certcheckhost_struct;
/* pAddress points at the four address bytes in network order. */
typedef struct { RTS_HANDLE hCert; const RTS_UI8 *pAddress; RTS_UI32 ulFlags; RTS_RESULT *pResult; RTS_BOOL X509CertCheckIP; } x509certcheckip_struct;
typedef struct { RTS_HANDLE hCert; RTS_RESULT *pResult; RTS_BOOL X509CertIsDateValid; } x509certisdatevalid_struct;
typedef struct { RTS_HANDLE hCert; RTS_RESULT *pResult; RTS_BOOL X509CertIsSelfSigned; } x509certisselfsigned_struct;
// iPathLen is the second argument of the C function but comes last here, at 20 behind the answer
// at 16. Placing it among the inputs would move pResult away from 8.
typedef struct { RTS_HANDLE hCert; RTS_RESULT *pResult; RTS_BOOL X509CertIsAuthority; RTS_I32 iPathLen; } x509certisauthority_struct;
// ui32Count comes before the pointer it belongs to, so four unused bytes separate it from pOids at
// 16.
typedef struct { RTS_HANDLE hCert; RTS_UI32 ui32Count; RtsOID *pOids; RTS_RESULT *pResult; RTS_BOOL X509CertHasExtendedKeyUsage; } x509certhasextendedkeyusage_struct;
// The key usage is a 32-bit value held directly at 8, in contrast to the extended form above,
// which takes a count and a pointer.
typedef struct { RTS_HANDLE hCert; RTS_UI32 ui32KeyUsage; RTS_RESULT *pResult; RTS_BOOL X509CertHasKeyUsage; } x509certhaskeyusage_struct;

#ifdef __cplusplus

/* IEC_LAYOUT(record, field, offset, field, offset, ...): one static_assert per field. */
#define IEC_AT(T, m, o) static_assert(offsetof(T, m) == (o), #T "." #m " must sit at " #o);
// The end of the chain: it takes exactly one field and its offset. The semicolon is already part
// of IEC_AT, which is why the IEC_LAYOUT lines are written without one.
#define IEC_L1(T, m, o) IEC_AT(T, m, o)
// Each step checks the first pair and hands the rest to the step with the next lower number.
// Macros cannot call themselves, so there has to be a separate one for each length.
#define IEC_L2(T, m, o, ...) IEC_AT(T, m, o) IEC_L1(T, __VA_ARGS__)
#define IEC_L3(T, m, o, ...) IEC_AT(T, m, o) IEC_L2(T, __VA_ARGS__)
#define IEC_L4(T, m, o, ...) IEC_AT(T, m, o) IEC_L3(T, __VA_ARGS__)
#define IEC_L5(T, m, o, ...) IEC_AT(T, m, o) IEC_L4(T, __VA_ARGS__)
#define IEC_L6(T, m, o, ...) IEC_AT(T, m, o) IEC_L5(T, __VA_ARGS__)
#define IEC_L7(T, m, o, ...) IEC_AT(T, m, o) IEC_L6(T, __VA_ARGS__)
// The longest step, for eight fields. A record with nine needs an IEC_L9, two more placeholders in
// IEC_PICK and two more entries at the front of the list in IEC_LAYOUT.
#define IEC_L8(T, m, o, ...) IEC_AT(T, m, o) IEC_L7(T, __VA_ARGS__)
// Returns its seventeenth argument. The more arguments the caller puts in front of the list of
// macro names, the further that list slides to the right and the earlier the name that lands on N.
#define IEC_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, N, ...) N
// Example with one field: the pair fills places 1 and 2, the list starts with IEC_L8 at 3 and
// IEC_L1 lands at 17, so IEC_L1 is chosen. Two pairs bring IEC_L2 there, and eight pairs IEC_L8.
// An odd count picks the filler _ instead, so a forgotten offset does not expand to checks. The
// last _ keeps the variadic part of IEC_PICK from being empty.
#define IEC_LAYOUT(T, ...) \
    IEC_PICK(__VA_ARGS__, IEC_L8, _, IEC_L7, _, IEC_L6, _, IEC_L5, _, IEC_L4, _, IEC_L3, _, IEC_L2, _, IEC_L1, _)(T, __VA_ARGS__)

// The offsets assume eight-byte handles and pointers, so a build with 32-bit pointers stops here.
// A field's size shows only through the offset of the one behind it: the key at 16 must end by 48
// for pPlainText to fit. New fields have to be entered both in the typedef and in its line here,
// since a field left out is not checked.
IEC_LAYOUT(cryptoasymmetricdecrypt_struct, hAlgorithm, 0, pCipherText, 8, privateKey, 16, pPlainText, 48, CryptoAsymmetricDecrypt, 56)
IEC_LAYOUT(cryptoasymmetricencrypt_struct, hAlgorithm, 0, pPlainText, 8, publicKey, 16, pCipherText, 48, CryptoAsymmetricEncrypt, 56)
IEC_LAYOUT(cryptogeneratehash_struct, hAlgorithm, 0, pData, 8, pHash, 16, CryptoGenerateHash, 24)
IEC_LAYOUT(cryptoderivekey_struct, hAlgorithm, 0, pSecret, 8, pSeed, 16, pParams, 24, pKey, 32, CryptoDeriveKey, 40)
IEC_LAYOUT(cryptokeyagreement_struct, hAlgorithm, 0, ownKey, 8, peerKey, 40, pSecret, 72, CryptoKeyAgreement, 80)
IEC_LAYOUT(cryptogenerateasymmetrickeypair_struct, hAlgorithm, 0, ui32KeyBits, 8, pKey, 16, bExportable, 24, CryptoGenerateAsymmetricKeyPair, 28)
IEC_LAYOUT(cryptostoreprivatekey_struct, key, 0, pKeyId, 32, CryptoStorePrivateKey, 40)
IEC_LAYOUT(cryptodeleteprivatekey_struct, keyId, 0, CryptoDeletePrivateKey, 24)
IEC_LAYOUT(cryptoloadprivatekey_struct, keyId, 0, pKey, 24, CryptoLoadPrivateKey, 32)
IEC_LAYOUT(cryptogeneraterandomnumber_struct, ui32NumOfRandomBytes, 0, pRandom, 8, CryptoGenerateRandomNumber, 16)
IEC_LAYOUT(cryptogetalgorithmbyid_struct, ui32CryptoID, 0, pResult, 8, CryptoGetAlgorithmById, 16)
IEC_LAYOUT(cryptogetasymmetrickeylength_struct, key, 0, pResult, 32, CryptoGetAsymmetricKeyLength, 40)
IEC_LAYOUT(cryptogetfirstalgorithm_struct, ui32Type, 0, pszName, 8, i32NameLen, 16, pui32CryptoID, 24, pResult, 32, CryptoGetFirstAlgorithm, 40)
IEC_LAYOUT(cryptogetnextalgorithm_struct, hPrevAlgo, 0, ui32Type, 8, pszName, 16, i32NameLen, 24, pui32CryptoID, 32, pResult, 40, CryptoGetNextAlgorithm, 48)
IEC_LAYOUT(cryptohmacsign_struct, hAlgorithm, 0, pData, 8, key, 16, pMac, 48, CryptoHMACSign, 56)
IEC_LAYOUT(cryptohmacverify_struct, hAlgorithm, 0, pData, 8, key, 16, pExpectedMac, 48, CryptoHMACVerify, 56)
IEC_LAYOUT(cryptosignaturegenerate_struct, hAlgorithm, 0, pData, 8, privateKey, 16, pSignature, 48, CryptoSignatureGenerate, 56)
IEC_LAYOUT(cryptosignatureverify_struct, hAlgorithm, 0, pData, 8, publicKey, 16, pSignature, 48, CryptoSignatureVerify, 56)
IEC_LAYOUT(cryptosymmetricdecrypt_struct, hAlgorithm, 0, pCipherText, 8, key, 16, pIv, 48, bPadding, 56, pPlainText, 64, CryptoSymmetricDecrypt, 72)
IEC_LAYOUT(cryptosymmetricencrypt_struct, hAlgorithm, 0, pPlainText, 8, key, 16, pIv, 48, bPadding, 56, pCipherText, 64, CryptoSymmetricEncrypt, 72)
IEC_LAYOUT(cryptokeyinit_struct, pKey, 0, value, 8, ui32Kind, 32, CryptoKeyInit, 36)
IEC_LAYOUT(cryptokeyexit_struct, pKey, 0, CryptoKeyExit, 8)
IEC_LAYOUT(cryptoexportasymmetrickey_struct, key, 0, bPem, 32, bPrivate, 33, pOut, 40, CryptoExportAsymmetricKey, 48)
IEC_LAYOUT(cryptoexportrawasymmetrickey_struct, key, 0, bPrivate, 32, pOut, 40, CryptoExportRawAsymmetricKey, 48)
IEC_LAYOUT(cryptoimportasymmetrickey_struct, encoded, 0, bPem, 24, bPrivate, 25, pKey, 32, CryptoImportAsymmetricKey, 40)
IEC_LAYOUT(cryptoimportrawasymmetrickey_struct, hAlgorithm, 0, raw, 8, bPrivate, 32, pKey, 40, CryptoImportRawAsymmetricKey, 48)
IEC_LAYOUT(cryptortsbytestringinit_struct, pByteString, 0, CryptoRtsByteStringInit, 8)
IEC_LAYOUT(cryptortsbytestringinit2_struct, pByteString, 0, ui32Size, 8, pData, 16, bEmpty, 24, CryptoRtsByteStringInit2, 28)
IEC_LAYOUT(cryptortsbytestringexit_struct, pByteString, 0, CryptoRtsByteStringExit, 8)

IEC_LAYOUT(cmptlscreatecontext_struct, hCert, 0, iMethod, 8, pszCipherList, 16, iVerifyMode, 24, pResult, 32, TlsCreateContext2, 40)
IEC_LAYOUT(cmptlscreatecontext2_intern_struct, hCert, 0, iMethod, 8, pszCipherList, 16, iVerifyMode, 24, pfCallback, 32, pUserParameter, 40, pResult, 48, TlsCreateContextIntern, 56)
IEC_LAYOUT(cmptlsfreecontext_struct, hContext, 0, TlsFreeContext, 8)
IEC_LAYOUT(cmptlsaccept_struct, hConn, 0, TlsAccept, 8)
IEC_LAYOUT(cmptlsconnect_struct, hConn, 0, TlsConnect, 8)
IEC_LAYOUT(cmptlsshutdown_struct, hConn, 0, TlsShutdown, 8)
IEC_LAYOUT(cmptlsclose_struct, hConn, 0, TlsClose, 8)
IEC_LAYOUT(cmptlsread_struct, hConn, 0, pBuffer, 8, ulSize, 16, pResult, 24, TlsRead, 32)
IEC_LAYOUT(cmptlswrite_struct, hConn, 0, pData, 8, ulSize, 16, pResult, 24, TlsWrite, 32)
IEC_LAYOUT(cmptlsbufferopen_struct, hContext, 0, pReceive, 8, pSend, 16, pResult, 24, TlsBufferOpen, 32)
IEC_LAYOUT(cmptlsbufferdatareceived_struct, hConn, 0, TlsBufferDataReveived, 8)
IEC_LAYOUT(cmptlsbufferdatasent_struct, hConn, 0, TlsBufferDataSent, 8)
IEC_LAYOUT(cmptlsbufferdatatosendavailable_struct, hConn, 0, TlsBufferDataToSendAvailable, 8)

IEC_LAYOUT(rtsoidclear_struct, pOid, 0, RtsOIDClear, 8)
IEC_LAYOUT(rtsoidcreate_struct, pszOid, 0, pOid, 8, RtsOIDCreate, 16)
IEC_LAYOUT(rtsoidgetid_struct, pOid, 0, pText, 8, RtsOIDGetID, 16)
IEC_LAYOUT(rtsoidgetname_struct, pOid, 0, pText, 8, RtsOIDGetName, 16)

IEC_LAYOUT(x509certclose_struct, hCert, 0, X509CertClose, 8)
IEC_LAYOUT(x509certgetbinary_struct, hCert, 0, format, 8, pOut, 16, X509CertGetBinary, 24)
IEC_LAYOUT(x509certgetcontent_struct, hCert, 0, pInfo, 8, X509CertGetContent, 16)
IEC_LAYOUT(x509certgetpublickey_struct, hCert, 0, pKey, 8, X509CertGetPublicKey, 16)
IEC_LAYOUT(x509certgetthumbprint_struct, hCert, 0, piAlgorithmId, 8, pThumbprint, 16, X509CertGetThumbprint, 24)
IEC_LAYOUT(x509certinfoexit_struct, pInfo, 0, X509CertInfoExit, 8)
IEC_LAYOUT(x509certinfoinit_struct, pInfo, 0, ui32Size, 8, X509CertInfoInit, 12)
IEC_LAYOUT(x509certkeyclose_struct, pKey, 0, X509CertKeyClose, 8)
IEC_LAYOUT(x509parsecertificate_struct, pCert, 0, format, 8, pResult, 16, X509ParseCertificate, 24)
IEC_LAYOUT(x509certgetprivatekey_struct, hCertStore, 0, hCert, 8, pKey, 16, X509CertGetPrivateKey, 24)
IEC_LAYOUT(x509certstoreopen_struct, cmpId, 0, pResult, 8, X509CertStoreOpen, 16)
IEC_LAYOUT(x509certstoreclose_struct, hCertStore, 0, X509CertStoreClose, 8)
IEC_LAYOUT(x509certstoresearchgetfirst_struct, hCertStore, 0, pFilter, 8, ui32Count, 16, pResult, 24, X509CertStoreSearchGetFirst, 32)
IEC_LAYOUT(x509certstoresearchgetnext_struct, hCertStore, 0, hPrevious, 8, pFilter, 16, ui32Count, 24, pResult, 32, X509CertStoreSearchGetNext, 40)
IEC_LAYOUT(x509certstoresearchgetfirst2_struct, hCertStore, 0, pFilter, 8, ui32Count, 16, pResult, 24, X509CertStoreSearchGetFirst2, 32)
IEC_LAYOUT(x509certstoresearchgetnext2_struct, hCertStore, 0, hPrevious, 8, pFilter, 16, ui32Count, 24, pResult, 32, X509CertStoreSearchGetNext2, 40)
IEC_LAYOUT(x509certstoresearchgetfirst3_struct, hCertStore, 0, pFilter, 8, ui32Count, 16, pResult, 24, X509CertStoreSearchGetFirst3, 32)
IEC_LAYOUT(x509certstoresearchgetnext3_struct, hCertStore, 0, hPrevious, 8, pFilter, 16, ui32Count, 24, pResult, 32, X509CertStoreSearchGetNext3, 40)
IEC_LAYOUT(x509certstoreregister_struct, hCertStore, 0, cmpId, 8, pInfo, 16, pResult, 24, X509CertStoreRegister, 32)
IEC_LAYOUT(x509certstoreunregister_struct, hCertStore, 0, hRegistration, 8, X509CertStoreUnregister, 16)
IEC_LAYOUT(x509certstoregetregisteredcert_struct, hCertStore, 0, hRegistration, 8, pResult, 16, X509CertStoreGetRegisteredCert, 24)
IEC_LAYOUT(x509certstoregetregisteredcert2_struct, hCertStore, 0, hRegistration, 8, pTime, 16, pResult, 24, X509CertStoreGetRegisteredCert2, 32)
IEC_LAYOUT(x509certcreateselfsigned_struct, hCertStore, 0, ulReserved, 8, pInfo, 16, ulKeyLength, 24, pResult, 32, X509CertCreateSelfSigned, 40)
IEC_LAYOUT(x509certcreatecsr_struct, hCertStore, 0, ulReserved, 8, pInfo, 16, ulKeyLength, 24, encoding, 28, pOut, 32, X509CertCreateCSR, 40)
IEC_LAYOUT(x509certverify_struct, hCertStore, 0, hCert, 8, X509CertVerify, 16)
IEC_LAYOUT(x509certverify2_struct, hCertStore, 0, hCert, 8, ulTime, 16, ulFlags, 24, X509CertVerify2, 28)
IEC_LAYOUT(x509certcmsverify_struct, hCertStore, 0, pCms, 8, format, 16, pContentIn, 24, pContentOut, 32, X509CertCmsVerify, 40)
IEC_LAYOUT(x509certcmsdecrypt_struct, hCertStore, 0, hCert, 8, pCms, 16, format, 24, pOut, 32, X509CertCmsDecrypt, 40)
IEC_LAYOUT(x509certstoreaddcert_struct, hCertStore, 0, hBackend, 8, hCert, 16, trustLevel, 24, X509CertStoreAddCert, 28)
IEC_LAYOUT(x509certstoreremovecert_struct, hCertStore, 0, hBackend, 8, hCert, 16, bDeleteKey, 24, X509CertStoreRemoveCert, 28)
IEC_LAYOUT(x509certstoregetfirstcert_struct, hCertStore, 0, hBackend, 8, trustLevel, 16, pResult, 24, X509CertStoreGetFirstCert, 32)
IEC_LAYOUT(x509certstoregetnextcert_struct, hCertStore, 0, hBackend, 8, hPrevious, 16, pResult, 24, X509CertStoreGetNextCert, 32)
IEC_LAYOUT(x509certcheckhost_struct, hCert, 0, pszHost, 8, ulFlags, 16, pResult, 24, X509CertCheckHost, 32)
IEC_LAYOUT(x509certcheckip_struct, hCert, 0, pAddress, 8, ulFlags, 16, pResult, 24, X509CertCheckIP, 32)
IEC_LAYOUT(x509certisdatevalid_struct, hCert, 0, pResult, 8, X509CertIsDateValid, 16)
IEC_LAYOUT(x509certisselfsigned_struct, hCert, 0, pResult, 8, X509CertIsSelfSigned, 16)
IEC_LAYOUT(x509certisauthority_struct, hCert, 0, pResult, 8, X509CertIsAuthority, 16, iPathLen, 20)
IEC_LAYOUT(x509certhasextendedkeyusage_struct, hCert, 0, ui32Count, 8, pOids, 16, pResult, 24, X509CertHasExtendedKeyUsage, 32)
IEC_LAYOUT(x509certhaskeyusage_struct, hCert, 0, ui32KeyUsage, 8, pResult, 16, X509CertHasKeyUsage, 24)

extern "C" {
#endif

/* Every function does nothing for a null record. */
void cryptoasymmetricdecrypt(cryptoasymmetricdecrypt_struct *p);
// The names are declared with C linkage, so they reach the linker without C++ decoration. They
// differ from the C functions in CryptoApi.h only in case, so a slip in case names a different
// function.
void cryptoasymmetricencrypt(cryptoasymmetricencrypt_struct *p);
void cryptogeneratehash(cryptogeneratehash_struct *p);
void cryptoderivekey(cryptoderivekey_struct *p);
void cryptokeyagreement(cryptokeyagreement_struct *p);
void cryptogenerateasymmetrickeypair(cryptogenerateasymmetrickeypair_struct *p);
void cryptostoreprivatekey(cryptostoreprivatekey_struct *p);
void cryptodeleteprivatekey(cryptodeleteprivatekey_struct *p);
void cryptoloadprivatekey(cryptoloadprivatekey_struct *p);
void cryptogeneraterandomnumber(cryptogeneraterandomnumber_struct *p);
void cryptogetalgorithmbyid(cryptogetalgorithmbyid_struct *p);
void cryptogetasymmetrickeylength(cryptogetasymmetrickeylength_struct *p);
void cryptogetfirstalgorithm(cryptogetfirstalgorithm_struct *p);
void cryptogetnextalgorithm(cryptogetnextalgorithm_struct *p);
void cryptohmacsign(cryptohmacsign_struct *p);
void cryptohmacverify(cryptohmacverify_struct *p);
void cryptosignaturegenerate(cryptosignaturegenerate_struct *p);
void cryptosignatureverify(cryptosignatureverify_struct *p);
void cryptosymmetricdecrypt(cryptosymmetricdecrypt_struct *p);
void cryptosymmetricencrypt(cryptosymmetricencrypt_struct *p);
void cryptokeyinit(cryptokeyinit_struct *p);
void cryptokeyexit(cryptokeyexit_struct *p);
void cryptoexportasymmetrickey(cryptoexportasymmetrickey_struct *p);
void cryptoexportrawasymmetrickey(cryptoexportrawasymmetrickey_struct *p);
void cryptoimportasymmetrickey(cryptoimportasymmetrickey_struct *p);
void cryptoimportrawasymmetrickey(cryptoimportrawasymmetrickey_struct *p);
void cryptortsbytestringinit(cryptortsbytestringinit_struct *p);
void cryptortsbytestringinit2(cryptortsbytestringinit2_struct *p);
void cryptortsbytestringexit(cryptortsbytestringexit_struct *p);

// The answer field of this record is TlsCreateContext2, so the name of the answer cannot be
// derived from the name of the function. The same holds for the next one, which answers in
// TlsCreateContextIntern.
void cmptlscreatecontext(cmptlscreatecontext_struct *p);
void cmptlscreatecontext2_intern(cmptlscreatecontext2_intern_struct *p);
void cmptlsfreecontext(cmptlsfreecontext_struct *p);
void cmptlsaccept(cmptlsaccept_struct *p);
void cmptlsconnect(cmptlsconnect_struct *p);
void cmptlsshutdown(cmptlsshutdown_struct *p);
void cmptlsclose(cmptlsclose_struct *p);
void cmptlsread(cmptlsread_struct *p);
void cmptlswrite(cmptlswrite_struct *p);
void cmptlsbufferopen(cmptlsbufferopen_struct *p);
void cmptlsbufferdatareceived(cmptlsbufferdatareceived_struct *p);
void cmptlsbufferdatasent(cmptlsbufferdatasent_struct *p);
void cmptlsbufferdatatosendavailable(cmptlsbufferdatatosendavailable_struct *p);

// These four share the lower-case naming and the one-record convention of the crypto functions,
// and are implemented together with the certificate functions.
void rtsoidclear(rtsoidclear_struct *p);
void rtsoidcreate(rtsoidcreate_struct *p);
void rtsoidgetid(rtsoidgetid_struct *p);
void rtsoidgetname(rtsoidgetname_struct *p);

// The certificate functions that follow keep no state of their own between calls: store,
// certificate and search position all travel in the record.
void x509certclose(x509certclose_struct *p);
void x509certgetbinary(x509certgetbinary_struct *p);
void x509certgetcontent(x509certgetcontent_struct *p);
void x509certgetpublickey(x509certgetpublickey_struct *p);
void x509certgetthumbprint(x509certgetthumbprint_struct *p);
void x509certinfoexit(x509certinfoexit_struct *p);
void x509certinfoinit(x509certinfoinit_struct *p);
void x509certkeyclose(x509certkeyclose_struct *p);
void x509parsecertificate(x509parsecertificate_struct *p);
void x509certgetprivatekey(x509certgetprivatekey_struct *p);
void x509certstoreopen(x509certstoreopen_struct *p);
void x509certstoreclose(x509certstoreclose_struct *p);
void x509certstoresearchgetfirst(x509certstoresearchgetfirst_struct *p);
void x509certstoresearchgetnext(x509certstoresearchgetnext_struct *p);
void x509certstoresearchgetfirst2(x509certstoresearchgetfirst2_struct *p);
void x509certstoresearchgetnext2(x509certstoresearchgetnext2_struct *p);
void x509certstoresearchgetfirst3(x509certstoresearchgetfirst3_struct *p);
void x509certstoresearchgetnext3(x509certstoresearchgetnext3_struct *p);
void x509certstoreregister(x509certstoreregister_struct *p);
void x509certstoreunregister(x509certstoreunregister_struct *p);
void x509certstoregetregisteredcert(x509certstoregetregisteredcert_struct *p);
void x509certstoregetregisteredcert2(x509certstoregetregisteredcert2_struct *p);
void x509certcreateselfsigned(x509certcreateselfsigned_struct *p);
void x509certcreatecsr(x509certcreatecsr_struct *p);
void x509certverify(x509certverify_struct *p);
void x509certverify2(x509certverify2_struct *p);
void x509certcmsverify(x509certcmsverify_struct *p);
void x509certcmsdecrypt(x509certcmsdecrypt_struct *p);
void x509certstoreaddcert(x509certstoreaddcert_struct *p);
void x509certstoreremovecert(x509certstoreremovecert_struct *p);
void x509certstoregetfirstcert(x509certstoregetfirstcert_struct *p);
void x509certstoregetnextcert(x509certstoregetnextcert_struct *p);
void x509certcheckhost(x509certcheckhost_struct *p);
void x509certcheckip(x509certcheckip_struct *p);
void x509certisdatevalid(x509certisdatevalid_struct *p);
void x509certisselfsigned(x509certisselfsigned_struct *p);
void x509certisauthority(x509certisauthority_struct *p);
void x509certhasextendedkeyusage(x509certhasextendedkeyusage_struct *p);
// A function added to this list also needs its record typedef and its IEC_LAYOUT line above, so
// that a shifted field stops the build and does not reach compiled application code.
void x509certhaskeyusage(x509certhaskeyusage_struct *p);

#ifdef __cplusplus
}

/* The component's export table for application code (85 rows, signatures 0: not compared). */
extern const EXPORT_TABLE_ROW g_CmpOpenSSLIecExports[];
#endif
