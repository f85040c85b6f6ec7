// Inside the component: turning RtsOID and X509CertInfo into the library's objects, names and
// extensions and back, used by the search, by reading a certificate's content and by certificate
// and request creation.
#pragma once

#include "X509CertInfo.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

/* Fills the record from a library object: 0, or 17 when heap bytes cannot be had (length 0 then).
   The record's former heap bytes are not released. */
RTS_RESULT RtsOIDFromObject(const ASN1_OBJECT *pObject, RtsOID *pOid);
/* A new library object of the content bytes (caller frees it), or null. */
ASN1_OBJECT *RtsOIDToObject(const RtsOID *pOid);
/* 1 when both are present with the same length and bytes. */
int RtsOIDEqual(const RtsOID *pA, const RtsOID *pB);
/* The content bytes of an OID (inline or heap). */
const RTS_UI8 *RtsOIDBytes(const RtsOID *pOid);
/* Deep copy into an empty destination: 0, or 17 when heap bytes cannot be had. */
RTS_RESULT RtsOIDCopy(const RtsOID *pSource, RtsOID *pDestination);

/* Deep copy of source into an empty destination: 0, or 1 at the first part that fails (that part
   stays empty and the parts after it are not copied). */
RTS_RESULT X509CertInfoCopy(const X509CertInfo *pSource, X509CertInfo *pDestination);

/* Appends each entry of the list to the library name (UTF-8 values, in the list's order). */
RTS_RESULT X509CertNameAddEntries(const X509CertNameList *pList, X509_NAME *pName);

/* Encodes a value structure with the extension method and makes the extension, or null. */
X509_EXTENSION *X509CertCreateExtension(const X509V3_EXT_METHOD *pMethod, const ASN1_OBJECT *pOid, int iCritical,
                                        void *pValue);

/* Library key-usage bits of X509_KEY_USAGE_* bits, and back. */
RTS_UI32 X509KeyUsageToLibrary(RTS_UI32 ui32Bits);
RTS_UI32 X509KeyUsageFromLibrary(RTS_UI32 ui32LibraryBits);

/* Extensions for certificate and request creation, each new (the caller frees it): 0; 17 when a
   method, an object or memory is missing; 1 when the value cannot be encoded.
   Key usage: bit n of the X509_KEY_USAGE_* bits is bit n of the bit string.
   Extended key usage: one OID per entry in order; an entry that is no valid OID is left out.
   Subject alternative names: e-mail, DNS name and URI as IA5 text, IPv4 as 4 address bytes,
   registered ids as OIDs, in order; entries of other kinds are left out.
   Basic constraints: cA only when bCA; the path length (lPathLen >= 0) is written only with cA
   true, as a path length without cA is not allowed in a certificate. */
RTS_RESULT X509CertKeyUsageExtension(RTS_UI32 ui32Bits, int iCritical, X509_EXTENSION **ppExt);
RTS_RESULT X509CertExtKeyUsageExtension(RTS_UI32 ui32Count, const RtsOID *pOids, int iCritical, X509_EXTENSION **ppExt);
RTS_RESULT X509CertAltNameExtension(const X509CertAltNameList *pList, int iCritical, X509_EXTENSION **ppExt);
RTS_RESULT X509CertBasicConstraintsExtension(int bCA, long lPathLen, int iCritical, X509_EXTENSION **ppExt);

/* Milliseconds since 1970 (UTC) of a library time, read from its generalised-time text: 0 or 1. */
RTS_RESULT X509TimeToMs(const ASN1_TIME *pTime, RTS_UI64 *pMs);

/* Releases a name list's entries and zeroes it. */
void X509CertNameListRelease(X509CertNameList *pList);
/* Releases an alternative-name list's entries and zeroes it. */
void X509CertAltNameListRelease(X509CertAltNameList *pList);
