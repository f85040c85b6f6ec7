// Importing a CRL file into the store: DER or PEM in, DER out under its SHA-1 digest, listed only
// once its file is completely written.
#include "CertStoreInternal.h"
#include "SysFile.h"

#include <openssl/pem.h>
#include <stdio.h>

namespace {

constexpr RTS_RESULT kNoCrl = 72; /* the file holds no CRL in DER or PEM */

X509_CRL *ReadCrl(const char *pszPath)
{
    BIO *bio = BIO_new_sysfile(pszPath, AM_READ);
    if (bio == nullptr)
        return nullptr;
    X509_CRL *crl = d2i_X509_CRL_bio(bio, nullptr);
    if (crl == nullptr && BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char *>(pszPath)) == 1)
        crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    return crl;
}

/* Writes the CRL as DER; a file that was not written completely is deleted again. */
RTS_RESULT WriteCrl(const char *pszPath, X509_CRL *crl)
{
    BIO *bio = BIO_new_sysfile(pszPath, AM_WRITE);
    if (bio == nullptr)
        return ERR_FAILED;
    const bool ok = i2d_X509_CRL_bio(bio, crl) == 1 && BIO_flush(bio) == 1;
    BIO_free(bio);
    ERR_clear_error();
    if (!ok) {
        SysFileDelete(pszPath);
        return ERR_FAILED;
    }
    return ERR_OK;
}

} // namespace

RTS_RESULT X509CertStoreAddCRL(RTS_HANDLE hCertStore, RTS_HANDLE, const char *pszPath)
{
    if (X509StoreHandleLive(hCertStore) == nullptr)
        return ERR_INVALID_HANDLE;
    if (X509CertStoreCrlList() == nullptr)
        return ERR_FAILED;
    X509_CRL *crl = pszPath != nullptr ? ReadCrl(pszPath) : nullptr;
    if (crl == nullptr)
        return kNoCrl;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_CRL_digest(crl, EVP_sha1(), md, &n) != 1 || n != X509_THUMBPRINT_LEN) {
        X509_CRL_free(crl);
        return ERR_FAILED;
    }
    char hex[2 * X509_THUMBPRINT_LEN + 1];
    for (unsigned int i = 0; i < n; i++)
        snprintf(hex + 2 * i, 3, "%02x", md[i]);
    char path[X509_FILE_NAME_SIZE];
    snprintf(path, sizeof(path), "%s%s.crl", X509_DIR_TRUSTED_CRL, hex);

    std::unique_lock<std::shared_mutex> guard(X509CertStoreListLock());
    STACK_OF(X509_CRL) *list = X509CertStoreCrlList();
    RTS_RESULT r = ERR_OK;
    if (list == nullptr)
        r = ERR_FAILED;
    else if (sk_X509_CRL_find(list, crl) >= 0)
        r = ERR_DUPLICATE;
    else if ((r = WriteCrl(path, crl)) == ERR_OK) {
        X509_CRL_up_ref(crl);
        if (sk_X509_CRL_push(list, crl) <= 0) {
            X509_CRL_free(crl);
            SysFileDelete(path);
            r = ERR_NOMEMORY;
        }
        sk_X509_CRL_sort(list);
    }
    X509_CRL_free(crl);
    return r;
}
