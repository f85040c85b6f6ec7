// The records with which components describe certificates to the store: RtsOID (an object
// identifier held by its DER content bytes) and X509CertInfo (names, alternative names, validity,
// key usages and signature algorithm of a certificate), with their operations.
#pragma once

#include "CryptoApi.h"

#include <stddef.h>

#define RTS_OID_INLINE_BYTES 16u

/* An object identifier: the DER content bytes (no tag, no length). Up to 16 bytes are held inline,
   longer ones in heap bytes of the component that RtsOIDClear releases. */
typedef struct tagRtsOID {
    RTS_UI32 ui32Len;
    union {
        RTS_UI8 abyInline[RTS_OID_INLINE_BYTES];
        RTS_UI8 *pbyHeap;
    } bytes;
    RTS_UI32 ui32Extra; /* copied along, not interpreted */
} RtsOID;

/* One entry of a name: attribute OID and its value as 0-terminated text (owned by the entry). */
typedef struct tagX509CertNameEntry {
    RtsOID oid;
    char *pszValue;
} X509CertNameEntry;

typedef struct tagX509CertNameList {
    RTS_UI32 ui32Count;
    X509CertNameEntry *pEntries;
} X509CertNameList;

/* Types of subject alternative names */
#define X509_ALTNAME_NONE 0u  /* a kind the store does not describe */
#define X509_ALTNAME_EMAIL 1u /* text */
#define X509_ALTNAME_DNS 2u   /* text */
#define X509_ALTNAME_URI 6u   /* text */
#define X509_ALTNAME_IPV4 7u  /* 4 bytes in network order */
#define X509_ALTNAME_RID 8u   /* registered id: RtsOID */

typedef struct tagX509CertAltName {
    RTS_UI16 ui16Type;
    union {
        char *pszText;
        RTS_UI8 abyIPv4[4];
        RtsOID oid;
    } value;
} X509CertAltName;

typedef struct tagX509CertAltNameList {
    RTS_UI32 ui32Count;
    X509CertAltName *pNames;
} X509CertAltNameList;

/* A list of OIDs (extended key usages given to a search). */
typedef struct tagX509CertOidList {
    RTS_UI32 ui32Count;
    RtsOID *pOids;
} X509CertOidList;

/* Key-usage bits: bit n is bit n of the X.509 KeyUsage. */
#define X509_KEY_USAGE_DIGITAL_SIGNATURE 0x1u
#define X509_KEY_USAGE_NON_REPUDIATION 0x2u
#define X509_KEY_USAGE_KEY_ENCIPHERMENT 0x4u
#define X509_KEY_USAGE_DATA_ENCIPHERMENT 0x8u
#define X509_KEY_USAGE_KEY_AGREEMENT 0x10u
#define X509_KEY_USAGE_KEY_CERT_SIGN 0x20u
#define X509_KEY_USAGE_CRL_SIGN 0x40u
#define X509_KEY_USAGE_ENCIPHER_ONLY 0x80u
#define X509_KEY_USAGE_DECIPHER_ONLY 0x100u

#define X509_CERT_INFO_SIZE 120u

/* Description of a certificate. It owns every list, text and OID it points to. */
typedef struct tagX509CertInfo {
    RTS_UI32 ui32Size; /* X509_CERT_INFO_SIZE */
    X509CertNameList issuer;
    X509CertNameList subject;
    X509CertAltNameList altNames;
    RTS_UI64 notBefore; /* milliseconds since 1970, UTC */
    RTS_UI64 notAfter;
    RTS_UI32 ui32KeyUsage; /* X509_KEY_USAGE_* */
    RTS_UI32 ui32ExtKeyUsageCount;
    RtsOID *pExtKeyUsages;
    RtsOID signatureAlgorithm;
} X509CertInfo;

#ifdef __cplusplus
static_assert(sizeof(RtsOID) == 32);
static_assert(offsetof(RtsOID, bytes) == 8 && offsetof(RtsOID, ui32Extra) == 24);
static_assert(sizeof(X509CertNameEntry) == 40 && offsetof(X509CertNameEntry, pszValue) == 32);
static_assert(sizeof(X509CertNameList) == 16 && offsetof(X509CertNameList, pEntries) == 8);
static_assert(sizeof(X509CertAltName) == 40 && offsetof(X509CertAltName, value) == 8);
static_assert(sizeof(X509CertAltNameList) == 16 && offsetof(X509CertAltNameList, pNames) == 8);
static_assert(sizeof(X509CertOidList) == 16 && offsetof(X509CertOidList, pOids) == 8);
static_assert(sizeof(X509CertInfo) == X509_CERT_INFO_SIZE);
static_assert(offsetof(X509CertInfo, issuer) == 8 && offsetof(X509CertInfo, subject) == 24);
static_assert(offsetof(X509CertInfo, altNames) == 40 && offsetof(X509CertInfo, notBefore) == 56);
static_assert(offsetof(X509CertInfo, notAfter) == 64 && offsetof(X509CertInfo, ui32KeyUsage) == 72);
static_assert(offsetof(X509CertInfo, ui32ExtKeyUsageCount) == 76 && offsetof(X509CertInfo, pExtKeyUsages) == 80);
static_assert(offsetof(X509CertInfo, signatureAlgorithm) == 88);
extern "C" {
#endif

/* Numeric dotted text only ("2.5.4.3"); a text that is no OID leaves the record as it is (0). */
RTS_RESULT RtsOIDCreate(const char *pszOid, RtsOID *pOid);
/* Dotted text, or the library's long name when it knows the OID; the used length is the whole
   text's length, so a used length not below the capacity means a cut text. */
RTS_RESULT RtsOIDGetID(const RtsOID *pOid, RtsByteString *pText);
RTS_RESULT RtsOIDGetName(const RtsOID *pOid, RtsByteString *pText);
/* Releases heap bytes and zeroes the record. */
RTS_RESULT RtsOIDClear(RtsOID *pOid);
/* Zeroes the record and sets its size; ui32Size must be X509_CERT_INFO_SIZE. */
RTS_RESULT X509CertInfoInit(X509CertInfo *pInfo, RTS_UI32 ui32Size);
/* Releases everything the record owns and zeroes it (its size too). */
RTS_RESULT X509CertInfoExit(X509CertInfo *pInfo);

#ifdef __cplusplus
}
#endif
