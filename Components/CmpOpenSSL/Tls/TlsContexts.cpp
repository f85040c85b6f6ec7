// TLS contexts: the pool of 10 records, the library context built from method, cipher list, own
// certificate and key, DH parameters and verify mode; contexts from a settings namespace with
// files on disk, and contexts from a certificate of the store whose peers are judged by the hook
// TlsVerifyPeerCertificate instead of the library's own chain check.
#include "Tls.h"
#include "TlsStore.h"
#include "CertStoreInternal.h"
#include "DhParameters.h"
#include "OpenSSLInternal.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysSem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Builds and keeps the library contexts from which TLS connections are made. Both ways of creating
// one go through BuildLibraryContext, which applies method, certificate, key, ciphers, DH
// parameters and verify mode, and then through TakeRecord, whose record address becomes the
// handle. The namespace way reads settings and files below a base directory and leaves the chain
// check to OpenSSL; the certificate way gets its key from the store and passes peers to
// TlsVerifyPeerCertificate. The hook has to create the pool lock before the first context. A
// context stays until TlsFreeContext finds it without connections, or until CH_EXIT2.
constexpr const char *kDefaultCiphers = "HIGH+ECDH:HIGH+DH";
constexpr size_t kTextSize = 255;

struct Pool {
    // Handles are addresses of these records, and the verify callback gets such an address too, so
    // the array must not move.
    std::array<TlsContext, TLS_CONTEXTS> recs;
    RTS_HANDLE hLock;
};
constinit Pool s_ctx = {};

// Leaves the semaphore on each way out of a scope, which the early returns in TlsFreeContext
// depend on.
class PoolLock {
public:
    PoolLock() { SysSemEnter(s_ctx.hLock); }
    ~PoolLock() { SysSemLeave(s_ctx.hLock); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
};

void Log(RTS_UI32 cls, RTS_RESULT code, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));
void Log(RTS_UI32 cls, RTS_RESULT code, const char *pszFormat, ...)
{
    // Longer messages are cut to 511 characters. The finished text is logged through a fixed
    // format, so a percent sign in a path is not read as a format again.
    char sz[512];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(sz, sizeof(sz), pszFormat, ap);
    va_end(ap);
    LogAdd2(CmpOpenSSLGetLogFilter(), cls, code, 0, "%s", sz);
}

// Spares BuildLibraryContext the temporary session it needs to list the ciphers when nobody would
// see the list.
bool DebugAdmitted()
{
    const LOG_FILTER_RECORD f = CmpOpenSSLGetLogFilter();
    return (f.uClassFilter & LOG_DEBUG) != 0;
}

struct Method {
    int iMethod;
    bool bServer;
    int iVersion; /* 0: the library's defaults */
};
// Maps the API's method numbers to role and version. A version is used as both minimum and
// maximum: 9 is a server that speaks TLS 1.2 only, 4 the matching client. 2 and 7 leave the range
// to the library.
constexpr Method kMethods[] = {
    {1, false, SSL3_VERSION}, {2, false, 0}, {3, false, TLS1_1_VERSION}, {4, false, TLS1_2_VERSION},
    {10, false, TLS1_3_VERSION}, {6, true, SSL3_VERSION}, {7, true, 0}, {8, true, TLS1_1_VERSION},
    {9, true, TLS1_2_VERSION}, {11, true, TLS1_3_VERSION},
};

const Method *FindMethod(int iMethod)
{
    for (const Method &m : kMethods)
        if (m.iMethod == iMethod)
            return &m;
    return nullptr;
}

// Has to agree with kMethods: these are its SSL 3.0 and TLS 1.1 entries. It only leads to a
// warning, the context is still made.
bool Outdated(int iMethod)
{
    return iMethod == 1 || iMethod == 3 || iMethod == 6 || iMethod == 8;
}

/* Builds the library context; null with the code in *pResult. */
SSL_CTX *BuildLibraryContext(X509 *pCert, EVP_PKEY *pKey, EVP_PKEY *pDh, RTS_I32 iMethod, const char *pszCiphers,
                             RTS_I32 iVerifyMode, const char *pszNamespace, RTS_RESULT *pResult)
{
    // Looked up first because the security manager's check wants the version. An unknown method
    // goes into that check as 0 and is refused only after it, with ERR_FAILED where the check
    // itself gives ERR_PARAMETER.
    const Method *m = FindMethod(iMethod);
    if (SecManCheckTlsContext(m != nullptr ? static_cast<RTS_UI32>(m->iVersion) : 0u, pszCiphers,
                              static_cast<RTS_UI32>(iVerifyMode)) != ERR_OK) {
        *pResult = ERR_PARAMETER;
        return nullptr;
    }
    if (m == nullptr) {
        Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: An unsupported version of TLS was set.");
        *pResult = ERR_FAILED;
        return nullptr;
    }
    // A server must have both certificate and key. A client may come without them and then skips
    // the block that sets them.
    if (m->bServer && (pCert == nullptr || pKey == nullptr)) {
        *pResult = ERR_FAILED;
        return nullptr;
    }
    SSL_CTX *pCtx = SSL_CTX_new(m->bServer ? TLS_server_method() : TLS_client_method());
    *pResult = ERR_FAILED;
    if (pCtx == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    // From here on each fallible step runs only while ok holds, and a single exit frees the
    // context. *pResult keeps ERR_FAILED until everything has worked.
    bool ok = true;
    if (m->iVersion != 0)
        ok = SSL_CTX_set_min_proto_version(pCtx, m->iVersion) == 1 && SSL_CTX_set_max_proto_version(pCtx, m->iVersion) == 1;
    SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(pCtx, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (ok && pCert != nullptr && pKey != nullptr) {
        // The library takes its own references to certificate and key, so the caller goes on
        // owning the ones it passed.
        if (SSL_CTX_use_certificate(pCtx, pCert) != 1) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to set certificate.");
            ok = false;
        } else if (SSL_CTX_use_PrivateKey(pCtx, pKey) != 1) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to set private key.");
            ok = false;
        } else if (SSL_CTX_check_private_key(pCtx) != 1) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Certificate and private key in namespace '%s' don't match each other.",
                pszNamespace != nullptr ? pszNamespace : "");
            ok = false;
        }
    }
    // In OpenSSL this list governs TLS 1.2 and older. The TLS 1.3 suites have a setting of their
    // own, so for methods 10 and 11 the list does not choose the suite.
    if (ok && SSL_CTX_set_cipher_list(pCtx, pszCiphers != nullptr ? pszCiphers : kDefaultCiphers) != 1) {
        Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Invalid cipher list given.");
        ok = false;
    }
    if (ok && DebugAdmitted()) {
        if (SSL *pSsl = SSL_new(pCtx)) {
            STACK_OF(SSL_CIPHER) *pList = SSL_get_ciphers(pSsl);
            for (int i = 0; i < sk_SSL_CIPHER_num(pList); ++i)
                Log(LOG_DEBUG, ERR_OK, "TlsCreateContext: Cipher '%s'", SSL_CIPHER_get_name(sk_SSL_CIPHER_value(pList, i)));
            SSL_free(pSsl);
        }
    }
    if (ok) {
        SSL_CTX_set_options(pCtx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        if (pDh != nullptr) {
            // SSL_CTX_set0_tmp_dh_pkey takes over one reference when it succeeds. The extra one
            // keeps the caller's pDh valid, and it is given back when the call fails.
            EVP_PKEY_up_ref(pDh);
            if (SSL_CTX_set0_tmp_dh_pkey(pCtx, pDh) != 1) {
                EVP_PKEY_free(pDh);
                ok = false;
            }
        }
    }
    if (ok) {
        // A negative mode picks the default: 1 (no check) for a server, 2 (check the peer) for a
        // client. Bit 1 wins over the rest, so 3 means no check. 6 checks the peer and, on a
        // server, refuses one without a certificate. 0 and 4 contain neither bit 1 nor bit 2 and
        // are invalid.
        RTS_I32 v = iVerifyMode < 0 ? (m->bServer ? 1 : 2) : iVerifyMode;
        if ((v & 1) != 0) {
            SSL_CTX_set_verify(pCtx, SSL_VERIFY_NONE, nullptr);
        } else if ((v & 2) != 0) {
            int mode = SSL_VERIFY_PEER;
            if ((v & 4) != 0)
                mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
            if ((v & 8) != 0)
                mode |= SSL_VERIFY_CLIENT_ONCE;
            SSL_CTX_set_verify(pCtx, mode, nullptr);
        } else {
            Log(LOG_DEBUG, ERR_FAILED, "TlsCreateContext: Invalid verify mode set.");
            ok = false;
        }
        /* The API keeps these choices; each context that makes one says so once. */
        if (ok && Outdated(iMethod))
            Log(LOG_WARNING, ERR_OK, "TlsCreateContext: The TLS version of method %d is outdated and insecure.", static_cast<int>(iMethod));
        if (ok && !m->bServer && (v & 1) != 0)
            Log(LOG_WARNING, ERR_OK, "TlsCreateContext: This client context does not verify its peers.");
    }
    // Also done on success, so that no leftover entry is taken for the error of a later session
    // call on this thread.
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(pCtx);
        return nullptr;
    }
    *pResult = ERR_OK;
    return pCtx;
}

// Returns null when all records are taken; pCtx then still belongs to the caller. The lock keeps
// two threads from taking the same record.
TlsContext *TakeRecord(SSL_CTX *pCtx)
{
    PoolLock lock;
    for (TlsContext &rec : s_ctx.recs) {
        if (rec.bUsed)
            continue;
        // Starts without a callback and with no connections counted. TlsCreateContextWorker adds
        // its callback afterwards; TlsCreateContext leaves it null.
        rec = {};
        rec.pCtx = pCtx;
        rec.bUsed = 1;
        return &rec;
    }
    return nullptr;
}

/* "<namespace cut to 19>.<key>", cut to 39 characters. */
std::string Key(const char *pszNamespace, const char *pszKey)
{
    char sz[40];
    // The longest keys used here have 10 characters, so the result has at most 19 + 1 + 10 = 30
    // and only the namespace is ever shortened. Namespaces that agree in their first 19 characters
    // read the same entries.
    snprintf(sz, sizeof(sz), "%.19s.%s", pszNamespace, pszKey);
    return sz;
}

std::string ReadText(const char *pszNamespace, const char *pszKey, const char *pszDefault, RTS_RESULT *pResult = nullptr)
{
    char sz[kTextSize] = {};
    RTS_I32 len = static_cast<RTS_I32>(sizeof(sz));
    RTS_RESULT r = SettgGetStringValue(CMPOPENSSL_SECTION, Key(pszNamespace, pszKey).c_str(), sz, &len, pszDefault, 0);
    if (pResult != nullptr)
        *pResult = r;
    // Guarantees an end for a value that fills the whole buffer.
    sz[sizeof(sz) - 1] = 0;
    // After ERR_FAILED the buffer's text is still used; other errors give pszDefault. The code
    // itself goes out through pResult, because the returned text does not show whether an entry
    // was found.
    return r == ERR_OK || r == ERR_FAILED ? std::string(sz) : std::string(pszDefault);
}

RTS_I32 ReadInt(const char *pszNamespace, const char *pszKey, RTS_I32 iDefault)
{
    RTS_I32 v = iDefault;
    // Set again on an error, so the default holds whatever the call left in v.
    if (SettgGetIntValue(CMPOPENSSL_SECTION, Key(pszNamespace, pszKey).c_str(), &v, iDefault, 0) != ERR_OK)
        v = iDefault;
    return v;
}

// Tries the text form first and the binary form second. The first attempt has consumed input, so
// the object is rewound in between. A failed attempt is normal here, hence its errors are cleared.
// The caller owns the returned object and still has to free the BIO.
template <typename T>
T *ReadPemOrDer(BIO *b, T *(*pem)(BIO *, T **, pem_password_cb *, void *), T *(*der)(BIO *, T **))
{
    T *p = pem(b, nullptr, nullptr, nullptr);
    if (p == nullptr) {
        BIO_reset(b);
        p = der(b, nullptr);
    }
    ERR_clear_error();
    return p;
}

X509 *DerCert(BIO *b, X509 **pp) { return d2i_X509_bio(b, pp); }
EVP_PKEY *DerKey(BIO *b, EVP_PKEY **pp) { return d2i_PrivateKey_bio(b, pp); }
X509_CRL *DerCrl(BIO *b, X509_CRL **pp) { return d2i_X509_CRL_bio(b, pp); }
// The password parameters are there only to fit the reader type that ReadPemOrDer expects.
EVP_PKEY *PemDh(BIO *b, EVP_PKEY **pp, pem_password_cb *, void *) { return PEM_read_bio_Parameters(b, pp); }
// DH parameters in DER do not name their key type, so it is supplied here, and the arguments are
// put into the order that ReadPemOrDer uses.
EVP_PKEY *DerDh(BIO *b, EVP_PKEY **pp)
{
    return d2i_KeyParams_bio(EVP_PKEY_DH, pp, b);
}

/* Reads the trusted certificates or CRLs of a directory into the context's store. 0, or the code
   of a directory that cannot be opened; *pCount gets the number of items added. */
RTS_RESULT LoadDirectory(SSL_CTX *pCtx, const std::string &dir, bool bCrl, int *pCount)
{
    char szEntry[256] = {};
    DIR_ENTRY_INFO info = {};
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysDirOpen(dir.c_str(), szEntry, sizeof(szEntry), &info, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr) {
        if (r == ERR_OK)
            r = ERR_FAILED;
        if (bCrl)
            Log(LOG_ERROR, r, "TlsCreateContext: The directory '%s' containing the CRLs could not be found or opend.", dir.c_str());
        else
            Log(LOG_ERROR, r, "TlsCreateContext: The directory '%s' containing the trusted CAs could not be found or opend.", dir.c_str());
        return r;
    }
    X509_STORE *pStore = SSL_CTX_get_cert_store(pCtx);
    // SysDirOpen has already delivered the first entry, so the body runs before the first
    // SysDirRead; beginning with a read would lose one file. A continue still goes through the
    // read.
    for (RTS_RESULT rr = r; rr == ERR_OK; rr = SysDirRead(h, szEntry, sizeof(szEntry), &info)) {
        if (info.eType == DIR_ENTRY_DIRECTORY || szEntry[0] == 0)
            continue;
        // Joined without a separator, so dir has to end with a slash, as the callers' trusted/ and
        // crl/ do.
        const std::string path = dir + szEntry;
        if (path.size() > 254)
            continue;
        BIO *b = BIO_new_sysfile(path.c_str(), AM_READ);
        bool ok = false;
        if (b != nullptr) {
            if (bCrl) {
                if (X509_CRL *c = ReadPemOrDer<X509_CRL>(b, PEM_read_bio_X509_CRL, DerCrl)) {
                    ok = X509_STORE_add_crl(pStore, c) == 1;
                    X509_CRL_free(c);
                }
            } else if (X509 *c = ReadPemOrDer<X509>(b, PEM_read_bio_X509, DerCert)) {
                ok = X509_STORE_add_cert(pStore, c) == 1;
                // The store holds its own reference, so the local one is released whether or not
                // the certificate was added.
                X509_free(c);
            }
            BIO_free(b);
        }
        ERR_clear_error();
        // An unusable item is logged and passed over; it does not fail the directory. Only items
        // that were added are counted.
        if (!ok)
            Log(LOG_WARNING, ERR_FAILED, "TlsCreateContext: The certificate '%s' has an invalid format.", path.c_str());
        else
            ++*pCount;
    }
    SysDirClose(h);
    return ERR_OK;
}

/* The parameter record of a controller application's verify function. */
struct TlsAppVerifyParams {
    RTS_HANDLE hCert;
    RTS_UI32 ulVerifyResult;
    void *pUserParameter;
    // Preset before the call and overwritten in place by the application's function.
    RTS_UI32 ulResult;
};
using PfIecTaskCallIecFuncWithParams = RTS_RESULT (*)(void *pfIecFunction, void *pParams, RTS_UI32 ulSize, RTS_RESULT *pResult);

/* A function of a controller application is called through "IecTaskCallIecFuncWithParams"; without
   it the function is not called, the preset answer stands and the peer is refused. */
RTS_RESULT TlsCallApplicationVerify(const TlsContext *pContext, RTS_HANDLE hCert, RTS_RESULT verifyResult)
{
    TlsAppVerifyParams params = {hCert, static_cast<RTS_UI32>(verifyResult), pContext->pUserParameter, ERR_TLS_CERT_APP_REJECTED};
    auto pfCall = reinterpret_cast<PfIecTaskCallIecFuncWithParams>(CmpOpenSSLGetOptionalImport("IecTaskCallIecFuncWithParams"));
    if (pfCall != nullptr) {
        RTS_RESULT rCall = ERR_OK;
        // The record goes by address together with its size, and the answer is read back from
        // params.ulResult; rCall does not enter the result.
        pfCall(reinterpret_cast<void *>(pContext->pfCallback), &params, sizeof(params), &rCall);
    }
    return static_cast<RTS_RESULT>(params.ulResult);
}

/* Called by the library for every peer of a store-based context, in place of its chain check. */
int TlsVerifyPeerCertificateCb(X509_STORE_CTX *pStoreCtx, void *pArg)
{
    return TlsVerifyPeerCertificate(pStoreCtx, pArg);
}

} // namespace

extern "C" {

// Parses the peer into a store handle, has the store judge it together with the certificates the
// peer sent along, and then lets the context's callback decide, if there is one. The callback's
// answer replaces the store's in both directions: with 0 it accepts a peer that the store refused.
// A peer that cannot be parsed is refused before either is asked.
int TlsVerifyPeerCertificate(X509_STORE_CTX *pStoreCtx, void *pArg)
{
    auto *pContext = static_cast<TlsContext *>(pArg);
    X509 *pPeer = pStoreCtx != nullptr ? X509_STORE_CTX_get0_cert(pStoreCtx) : nullptr;
    if (pPeer == nullptr || pContext == nullptr)
        return 0;
    /* The peer's certificate goes into a handle of the store through its DER bytes. */
    RTS_HANDLE hCert = RTS_INVALID_HANDLE;
    {
        // This call only returns the length of the encoding, say 900. The second call writes the
        // bytes and has to report 900 again, otherwise no handle is made.
        const int len = i2d_X509(pPeer, nullptr);
        RtsByteString der = {};
        if (len > 0 && CryptoRtsByteStringInit2(&der, static_cast<RTS_UI32>(len), nullptr) == ERR_OK) {
            // i2d_X509 moves the pointer it is given past the written bytes. A copy goes in, so
            // der.pByData still points to the start for the parser and for the release.
            RTS_UI8 *pEnd = der.pByData;
            if (i2d_X509(pPeer, &pEnd) == len) {
                der.ui32Len = static_cast<RTS_UI32>(len);
                RTS_RESULT rParse = ERR_OK;
                hCert = X509ParseCertificate(&der, X509_FORMAT_DER, &rParse);
            }
        }
        // Also runs when the initialisation was skipped or failed, which is why der starts zeroed.
        CryptoRtsByteStringExit(&der);
        ERR_clear_error();
    }
    if (hCert == RTS_INVALID_HANDLE) {
        // MapSslResult reads this error through SSL_get_verify_result and can then report a
        // certificate error instead of a plain failure.
        X509_STORE_CTX_set_error(pStoreCtx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    RTS_RESULT r = TlsStoreVerifyPeer(hCert, X509_STORE_CTX_get0_untrusted(pStoreCtx));
    if (pContext->pfCallback != nullptr) {
        if (pContext->ulCallbackKind == 0) {
            r = pContext->pfCallback(hCert, r, pContext->pUserParameter);
        } else {
            r = TlsCallApplicationVerify(pContext, hCert, r);
        }
    }
    const int accept = r == ERR_OK ? 1 : 0;
    if (accept == 0) {
        X509_STORE_CTX_set_error(pStoreCtx, X509_V_ERR_APPLICATION_VERIFICATION);
        // Has to come before X509CertClose because it works on the handle.
        TlsStoreQuarantine(hCert);
    }
    X509CertClose(hCert);
    return accept;
}

// Accepts only the start address of a record that is in use. A connection's handle lies in another
// array and gives null here.
TlsContext *TlsContextFromHandle(RTS_HANDLE hContext)
{
    if (hContext == nullptr || hContext == RTS_INVALID_HANDLE)
        return nullptr;
    const auto addr = reinterpret_cast<RTS_UINTPTR>(hContext);
    const auto first = reinterpret_cast<RTS_UINTPTR>(s_ctx.recs.data());
    const auto end = reinterpret_cast<RTS_UINTPTR>(s_ctx.recs.data() + s_ctx.recs.size());
    if (addr < first || addr >= end || (addr - first) % sizeof(TlsContext) != 0)
        return nullptr;
    auto *p = static_cast<TlsContext *>(hContext);
    return p->bUsed ? p : nullptr;
}

RTS_HANDLE TlsCreateContext(const char *pszNamespace, RTS_RESULT *pResult)
{
    RTS_RESULT dummy = ERR_OK;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    r = OpenSSLCheckState("TlsCreateContext", CMPOPENSSL_STATE_OPERATIONAL);
    if (r != ERR_OK)
        return RTS_INVALID_HANDLE;
    if (pszNamespace == nullptr) {
        r = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT rCert = ERR_OK, rKey = ERR_OK;
    const std::string certName = ReadText(pszNamespace, "Cert", "server.cer", &rCert);
    std::string keyName = "server.key";
    // The namespace counts as unknown only if neither its certificate entry nor its key entry can
    // be read; one of them is enough to go on.
    if (rCert != ERR_OK) {
        keyName = ReadText(pszNamespace, "PrivateKey", "server.key", &rKey);
        if (rKey != ERR_OK) {
            Log(LOG_DEBUG, ERR_PARAMETER, "TlsCreateContext: The given namespace '%s' was not found in config file.", pszNamespace);
            r = ERR_PARAMETER;
            return RTS_INVALID_HANDLE;
        }
    } else {
        keyName = ReadText(pszNamespace, "PrivateKey", "server.key");
    }
    // Without an entry the context is a server limited to TLS 1.2, which is method 9 in kMethods.
    const RTS_I32 iMethod = ReadInt(pszNamespace, "Method", 9);
    char szBase[kTextSize] = {};
    RTS_I32 len = static_cast<RTS_I32>(sizeof(szBase));
    SettgGetStringValue(CMPOPENSSL_SECTION, "CertStoreBase", szBase, &len, "./PKI/", 0);
    // Used as a plain prefix for cert/, private/, trusted/ and crl/, so a configured base has to
    // end with a slash like the default.
    const std::string base = szBase;

    X509 *pCert = nullptr;
    EVP_PKEY *pKey = nullptr;
    EVP_PKEY *pDh = nullptr;
    SSL_CTX *pCtx = nullptr;
    r = ERR_FAILED;
    // Runs once; a break leaves the failure code in r and goes to the common cleanup. Each step
    // therefore has to leave its objects in the pointers declared above.
    do {
        const std::string certPath = base + "cert/" + certName;
        BIO *b = BIO_new_sysfile(certPath.c_str(), AM_READ);
        if (b == nullptr) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to read certificate '%s' in namespace: '%s'.", certPath.c_str(), pszNamespace);
            break;
        }
        pCert = ReadPemOrDer<X509>(b, PEM_read_bio_X509, DerCert);
        BIO_free(b);
        if (pCert == nullptr) {
            Log(LOG_ERROR, ERR_OK, "TlsCreateContext: Invalid certfile type in namespace: '%s'.", pszNamespace);
            break;
        }
        const std::string keyPath = base + "private/" + keyName;
        b = BIO_new_sysfile(keyPath.c_str(), AM_READ);
        if (b == nullptr) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to read private key '%s'  in namespace: '%s'.", keyPath.c_str(), pszNamespace);
            break;
        }
        pKey = ReadPemOrDer<EVP_PKEY>(b, PEM_read_bio_PrivateKey, DerKey);
        BIO_free(b);
        if (pKey == nullptr) {
            Log(LOG_ERROR, ERR_OK, "TlsCreateContext: Invalid private key type in namespace: '%s'.", pszNamespace);
            break;
        }
        const std::string dhPath = base + "private/" + ReadText(pszNamespace, "DHParams", "dhparams.pem");
        b = BIO_new_sysfile(dhPath.c_str(), AM_READ);
        // The parameter file is required here, for client methods too, whereas
        // TlsCreateContextWorker goes on without one.
        if (b == nullptr) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Unpossible to open DiffieHellman parameters from file '%s'. Namespace: '%s'",
                dhPath.c_str(), pszNamespace);
            break;
        }
        pDh = ReadPemOrDer<EVP_PKEY>(b, PemDh, DerDh);
        BIO_free(b);
        if (pDh == nullptr || EVP_PKEY_get_base_id(pDh) != EVP_PKEY_DH) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Unable to read DiffieHellman parameters from file '%s'. Namespace: '%s'",
                dhPath.c_str(), pszNamespace);
            break;
        }
        const std::string ciphers = ReadText(pszNamespace, "CipherList", kDefaultCiphers);
        const RTS_I32 iVerify = ReadInt(pszNamespace, "VerifyMode", -1);
        pCtx = BuildLibraryContext(pCert, pKey, pDh, iMethod, ciphers.c_str(), iVerify, pszNamespace, &r);
        if (pCtx == nullptr) {
            Log(LOG_ERROR, r, "TlsCreateContext: Creating the TLS context for namespace '%s' failed.", pszNamespace);
            break;
        }
        // Trusted certificates and CRLs are needed only when peers are verified, so with
        // verification off the two directories need not exist.
        if ((SSL_CTX_get_verify_mode(pCtx) & SSL_VERIFY_PEER) != 0) {
            int certs = 0, crls = 0;
            r = LoadDirectory(pCtx, base + "trusted/", false, &certs);
            if (r == ERR_OK)
                r = LoadDirectory(pCtx, base + "crl/", true, &crls);
            if (r != ERR_OK)
                break;
            /* Loaded CRLs are checked: a revoked peer is refused, an issuer without CRL passes. */
            if (crls > 0)
                X509_STORE_set_flags(SSL_CTX_get_cert_store(pCtx), X509_V_FLAG_CRL_CHECK);
        }
        r = ERR_OK;
    } while (false);

    // The context has its own references, so these are dropped on success as well. The free
    // functions accept null for objects that were never read.
    X509_free(pCert);
    EVP_PKEY_free(pKey);
    EVP_PKEY_free(pDh);
    // pCtx is null here if building failed, and complete if a directory could not be opened;
    // SSL_CTX_free takes both.
    if (r != ERR_OK) {
        SSL_CTX_free(pCtx);
        ERR_clear_error();
        return RTS_INVALID_HANDLE;
    }
    // SSL_CTX_set_verify sets mode and callback together, so the mode chosen in
    // BuildLibraryContext is read back and passed in again.
    if (X509_STORE *pStore = SSL_CTX_get_cert_store(pCtx); pStore != nullptr)
        SSL_CTX_set_verify(pCtx, SSL_CTX_get_verify_mode(pCtx), [](int ok, X509_STORE_CTX *c) {
            /* Only revocation changes outcomes: a missing CRL for an issuer is no refusal. */
            if (!ok && X509_STORE_CTX_get_error(c) == X509_V_ERR_UNABLE_TO_GET_CRL) {
                // Reset together with the answer; otherwise the verify result would keep the error
                // and MapSslResult would report a later protocol error as a certificate error.
                X509_STORE_CTX_set_error(c, X509_V_OK);
                return 1;
            }
            return ok;
        });
    TlsContext *p = TakeRecord(pCtx);
    if (p == nullptr) {
        Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to save context in namespace '%s'.", pszNamespace);
        SSL_CTX_free(pCtx);
        r = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    return p;
}

// Without a callback the store's verdict alone decides about a peer.
RTS_HANDLE TlsCreateContext2(RTS_HANDLE hCert, RTS_I32 iMethod, const char *pszCipherList, RTS_I32 iVerifyMode, RTS_RESULT *pResult)
{
    return TlsCreateContextWorker(hCert, iMethod, pszCipherList, iVerifyMode, nullptr, nullptr, 0, pResult);
}

RTS_HANDLE TlsCreateContext3(RTS_HANDLE hCert, RTS_I32 iMethod, const char *pszCipherList, RTS_I32 iVerifyMode,
                             PFTLSVERIFYCALLBACK pfCallback, void *pUserParameter, RTS_RESULT *pResult)
{
    return TlsCreateContextWorker(hCert, iMethod, pszCipherList, iVerifyMode, pfCallback, pUserParameter, 0, pResult);
}

RTS_HANDLE TlsCreateContextWorker(RTS_HANDLE hCert, RTS_I32 iMethod, const char *pszCipherList, RTS_I32 iVerifyMode,
                                  PFTLSVERIFYCALLBACK pfCallback, void *pUserParameter, RTS_UI32 ulCallbackKind,
                                  RTS_RESULT *pResult)
{
    RTS_RESULT dummy = ERR_OK;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    X509 *pCert = nullptr;
    EVP_PKEY *pKey = nullptr;
    // The certificate is optional. Without one only client methods get through, because
    // BuildLibraryContext refuses a server that has no certificate and key.
    if (hCert != RTS_INVALID_HANDLE && hCert != nullptr) {
        RTS_BOOL bWrongFormat = 0;
        r = TlsStoreGetOwnKey(hCert, &pCert, &pKey, &bWrongFormat);
        if (r != ERR_OK) {
            char szSubject[256] = {};
            // The certificate may be there although its key is not. Its subject then goes into the
            // message, otherwise the text stays empty.
            if (pCert != nullptr)
                X509_NAME_oneline(X509_get_subject_name(pCert), szSubject, sizeof(szSubject));
            if (bWrongFormat)
                Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext2: Private key for certificate %s has wrong format.", szSubject);
            else
                Log(LOG_ERROR, r, "TlsCreateContext2: Private key for certificate %s not available.", szSubject);
            return RTS_INVALID_HANDLE;
        }
    }
    EVP_PKEY *pDh = nullptr;
    bool bDhUnsafe = false;
    {
        /* A file that exists but does not pass the library's check refuses the context. */
        BIO *b = BIO_new_sysfile(TLS_DHPARAMS_FILE, AM_READ);
        // TlsReadDHParams gives null for a missing file as well as for a bad one, so the file is
        // opened first to tell them apart. If it cannot be opened, pDh stays null and the context
        // is built without parameters.
        if (b != nullptr) {
            BIO_free(b);
            pDh = TlsReadDHParams();
            EVP_PKEY_CTX *pc = pDh != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, pDh, nullptr) : nullptr;
            bDhUnsafe = pDh == nullptr || pc == nullptr || EVP_PKEY_param_check(pc) != 1;
            EVP_PKEY_CTX_free(pc);
            ERR_clear_error();
        }
    }
    SSL_CTX *pCtx = nullptr;
    if (bDhUnsafe) {
        Log(LOG_ERROR, ERR_FAILED,
            "TlsCreateContext2: The available Diffie-Hellman parameters are not safe. Creating a context is not possible.");
        r = ERR_FAILED;
    } else {
        pCtx = BuildLibraryContext(pCert, pKey, pDh, iMethod, pszCipherList, iVerifyMode, "", &r);
    }
    TlsContext *p = nullptr;
    if (pCtx != nullptr) {
        p = TakeRecord(pCtx);
        if (p == nullptr) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext2: Failed to save context.");
            r = ERR_FAILED;
        } else {
            p->pfCallback = pfCallback;
            p->pUserParameter = pUserParameter;
            p->ulCallbackKind = ulCallbackKind;
            // The record's address is the callback's argument, so a record has to be taken before
            // this call and has to outlast the context. The handle has not been returned yet, so
            // no connection can use the context before its callback fields are set.
            SSL_CTX_set_cert_verify_callback(pCtx, TlsVerifyPeerCertificateCb, p);
        }
    }
    // The context holds its own references to key and parameters by now, so these are released on
    // success too.
    EVP_PKEY_free(pKey);
    EVP_PKEY_free(pDh);
    // Reached with a null pCtx when building was refused and with a finished one when the pool was
    // full; both can go to SSL_CTX_free.
    if (p == nullptr) {
        SSL_CTX_free(pCtx);
        ERR_clear_error();
        return RTS_INVALID_HANDLE;
    }
    r = ERR_OK;
    return p;
}

RTS_RESULT TlsFreeContext(RTS_HANDLE hContext)
{
    RTS_RESULT r = OpenSSLCheckState("TlsFreeContext", CMPOPENSSL_STATE_OPERATIONAL);
    if (r != ERR_OK)
        return r;
    SSL_CTX *pCtx = nullptr;
    {
        PoolLock lock;
        // Lookup, connection check and clearing share one lock scope, so of two calls with the
        // same handle only one gets the library context to free.
        TlsContext *p = TlsContextFromHandle(hContext);
        if (p == nullptr)
            return ERR_PARAMETER;
        // Open connections point to this record through pContext and lower its count when
        // released, so they have to be closed first.
        if (p->ulConnections > 0)
            return ERR_FAILED;
        pCtx = p->pCtx;
        *p = {};
    }
    SSL_CTX_free(pCtx);
    return ERR_OK;
}

RTS_RESULT CmpOpenSSLTlsContextHook(RTS_UI32 ulHook)
{
    switch (ulHook) {
    case CH_PRE_INIT2:
        if (s_ctx.hLock == nullptr) {
            RTS_RESULT r = ERR_OK;
            s_ctx.hLock = SysSemCreate(&r);
            // Kept as null so that a failed creation can be tried again and CH_EXIT2 does not
            // delete an invalid handle.
            if (s_ctx.hLock == RTS_INVALID_HANDLE)
                s_ctx.hLock = nullptr;
            if (s_ctx.hLock == nullptr)
                return r != ERR_OK ? r : ERR_FAILED;
        }
        return ERR_OK;
    case CH_EXIT2:
        /* After the connections: every context still held goes back before the library stops. */
        for (TlsContext &rec : s_ctx.recs) {
            // Connection counts are not looked at, because CmpOpenSSLTlsHook has had the
            // connections released just before.
            if (rec.bUsed)
                SSL_CTX_free(rec.pCtx);
            rec = {};
        }
        if (s_ctx.hLock != nullptr) {
            SysSemDelete(s_ctx.hLock);
            s_ctx.hLock = nullptr;
        }
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

// Start-up goes from contexts to connections, exit from connections to contexts: releasing a
// connection writes to its context's record, which CH_EXIT2 clears. The DH hook runs before both,
// so at CH_EXIT3 the counted generation jobs have ended before connections are closed. The results
// of the DH and store hooks are not passed on.
RTS_RESULT CmpOpenSSLTlsHook(RTS_UI32 ulHook)
{
    CmpOpenSSLDhHook(ulHook);
    if (ulHook == CH_EXIT2 || ulHook == CH_EXIT3) {
        CmpOpenSSLTlsConnHook(ulHook);
        TlsStoreHook(ulHook);
        return CmpOpenSSLTlsContextHook(ulHook);
    }
    TlsStoreHook(ulHook);
    RTS_RESULT r = CmpOpenSSLTlsContextHook(ulHook);
    // If the context pool could not be set up, its code is returned and the connection hook does
    // not run.
    return r != ERR_OK ? r : CmpOpenSSLTlsConnHook(ulHook);
}

} // extern "C"
