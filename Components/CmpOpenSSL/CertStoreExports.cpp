// The export rows of the certificate store; the component's entry registers them with its other
// C functions.
#include "CertStoreInternal.h"
#include "ComponentFrame.h"

// Lists the certificate store's callable functions as one table that CmpOpenSSL.cpp takes up in
// s_moreExports, after the crypto API's table. Only a pointer is kept there, without a count, so
// EXPORT_TABLE_END has to stay the last row and new functions go above it. The extern gives the
// const array external linkage, which a namespace-scope const lacks by default.
extern "C++" const EXPORT_TABLE_ROW g_X509CertStoreExports[] = {
    EXPORT_ROW(X509CertStoreOpen),
    EXPORT_ROW(X509CertStoreClose),
    EXPORT_ROW(X509CertStoreGetFirstBackend),
    EXPORT_ROW(X509CertStoreGetNextBackend),
    EXPORT_ROW(X509CertStorGetBackendInfo),
    EXPORT_ROW(X509CertStoreAddCert),
    EXPORT_ROW(X509CertStoreRemoveCert),
    EXPORT_ROW(X509CertStoreGetFirstCert),
    EXPORT_ROW(X509CertStoreGetNextCert),
    EXPORT_ROW(X509ParseCertificate),
    EXPORT_ROW(X509CertGetBinary),
    EXPORT_ROW(X509CertGetThumbprint),
    EXPORT_ROW(X509CertGetThumbprintString),
    EXPORT_ROW(X509CertClose),
    EXPORT_ROW(X509CertGetPublicKey),
    EXPORT_ROW(X509CertGetPrivateKey),
    EXPORT_ROW(X509CertKeyClose),
    EXPORT_ROW(X509CertIsDateValid),
    EXPORT_ROW(X509CertIsSelfSigned),
    EXPORT_ROW(X509CertIsAuthority),
    EXPORT_ROW(X509CertCheckHost),
    EXPORT_ROW(X509CertCheckIP),
    EXPORT_ROW(X509CertCompare),
    EXPORT_TABLE_END,
};
