// The store's in-memory lists: one sorted certificate list per trust level and the CRL list, filled
// from their directories at start-up and released at the end.
#include "CertStoreInternal.h"
#include "CMUtils.h"
#include "SysDir.h"
#include "SysFile.h"

#include <openssl/bio.h>

namespace {

std::shared_mutex s_listLock;
// A level's slot is the level minus 1, in the same order as kLevelDirs, so level 1 uses slot 0 and
// level 4 uses slot 3. A slot is null before X509CertStoreListsCreate and after the release.
STACK_OF(X509) *s_lists[4] = {};
STACK_OF(X509_CRL) *s_crls = nullptr;

constexpr const char *kLevelDirs[4] = {X509_DIR_UNTRUSTED, X509_DIR_TRUSTED_CERT, X509_DIR_OWN_CERT, X509_DIR_QUARANTINE};

// The stack hands over pointers to its elements, hence the double pointers. The same order serves
// sorting and searching, so a result of 0 is what makes a certificate a duplicate when a directory
// is loaded.
int CompareCerts(const X509 *const *a, const X509 *const *b)
{
    return X509_cmp(*a, *b);
}

int CompareCrls(const X509_CRL *const *a, const X509_CRL *const *b)
{
    return X509_CRL_match(*a, *b);
}

/* Walks the files of a directory, handing each path to the reader through one file BIO. */
template <typename Read> RTS_RESULT ForEachFile(const char *pszDir, bool bSkipEmptyNames, Read read)
{
    // The directory calls are told one byte less than the array has, which keeps the last byte
    // zero as the end of the text.
    char entry[256] = {};
    DIR_ENTRY_INFO info = {};
    RTS_RESULT r = ERR_OK;
    // A directory that cannot be opened counts as empty: the callers get ERR_OK and their list
    // stays as it was.
    RTS_HANDLE hDir = SysDirOpen(pszDir, entry, sizeof(entry) - 1, &info, &r);
    if (hDir == RTS_INVALID_HANDLE || hDir == nullptr)
        return ERR_OK;
    BIO *bio = nullptr;
    RTS_RESULT result = ERR_OK;
    do {
        // In this do-while loop a continue jumps to the SysDirRead condition, so a skipped entry
        // still moves on to the next one.
        if (info.eType == DIR_ENTRY_DIRECTORY || (bSkipEmptyNames && entry[0] == 0))
            continue;
        char path[X509_FILE_NAME_SIZE];
        if (CMUtlSafeStrCpy(path, sizeof(path), pszDir) != ERR_OK || CMUtlSafeStrCat(path, sizeof(path), entry) != ERR_OK ||
            CMUtlStrLen(path) > X509_FILE_NAME_SIZE - 2)
            continue;
        // One BIO serves the whole walk: it is made for the first usable path and then pointed at
        // each later file. BIO_CLOSE makes it close the file it held before.
        if (bio == nullptr) {
            bio = BIO_new_sysfile(path, AM_READ);
            if (bio == nullptr) {
                result = ERR_FAILED;
                break;
            }
        } else if (BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, path) != 1) {
            continue;
        }
        read(bio);
    } while (SysDirRead(hDir, entry, sizeof(entry) - 1, &info) == ERR_OK);
    SysDirClose(hDir);
    if (bio != nullptr)
        BIO_free(bio);
    ERR_clear_error(); /* files that were no certificates leave their decoding errors behind */
    return result;
}

} // namespace

std::shared_mutex &X509CertStoreListLock()
{
    return s_listLock;
}

// Takes no lock itself. The caller holds X509CertStoreListLock for as long as it uses the list,
// because the release frees the list and clears the slot.
STACK_OF(X509) *X509CertStoreList(X509TrustLevel level)
{
    return level >= X509_TRUST_LEVEL_UNTRUSTED && level <= X509_TRUST_LEVEL_QUARANTINE ? s_lists[level - 1] : nullptr;
}

STACK_OF(X509_CRL) *X509CertStoreCrlList()
{
    return s_crls;
}

const char *X509CertStoreDir(X509TrustLevel level)
{
    return level >= X509_TRUST_LEVEL_UNTRUSTED && level <= X509_TRUST_LEVEL_QUARANTINE ? kLevelDirs[level - 1] : nullptr;
}

STACK_OF(X509) *X509CertStoreNewList()
{
    return sk_X509_new(CompareCerts);
}

RTS_RESULT X509CertStoreLoadCertDir(STACK_OF(X509) *pList, const char *pszDir)
{
    if (pList == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = ForEachFile(pszDir, true, [&](BIO *bio) {
        X509 *cert = d2i_X509_bio(bio, nullptr);
        if (cert == nullptr)
            return; /* not a DER certificate (PEM files included) */
        // Purpose -1 tests no purpose; the call makes the library parse and cache the
        // certificate's extensions now instead of at a later use.
        X509_check_purpose(cert, -1, 0);
        // A successful push hands the certificate to the list. A duplicate, or a push that fails
        // with 0, leaves it here to be freed.
        if (sk_X509_find(pList, cert) >= 0 || sk_X509_push(pList, cert) <= 0)
            X509_free(cert);
    });
    sk_X509_sort(pList);
    return r;
}

RTS_RESULT X509CertStoreLoadCrlDir(STACK_OF(X509_CRL) *pList, const char *pszDir)
{
    if (pList == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = ForEachFile(pszDir, false, [&](BIO *bio) {
        X509_CRL *crl = d2i_X509_CRL_bio(bio, nullptr);
        if (crl != nullptr && sk_X509_CRL_unshift(pList, crl) <= 0)
            X509_CRL_free(crl);
    });
    sk_X509_CRL_sort(pList);
    return r;
}

void X509CertStoreListsCreate()
{
    for (const char *dir : {X509_DIR_OWN_CERT, X509_DIR_QUARANTINE, X509_DIR_TRUSTED_CERT, X509_DIR_TRUSTED_CRL,
                            X509_DIR_UNTRUSTED, X509_DIR_IMPORT, X509_DIR_EXPORT})
        SysDirCreate2(dir, 1);
    // Held over the whole load, so that no reader meets a list that is half filled or not sorted
    // yet.
    std::unique_lock<std::shared_mutex> guard(s_listLock);
    /* own, trusted, untrusted, quarantine, then the CRLs */
    for (X509TrustLevel level : {X509_TRUST_LEVEL_OWN, X509_TRUST_LEVEL_TRUSTED, X509_TRUST_LEVEL_UNTRUSTED, X509_TRUST_LEVEL_QUARANTINE}) {
        if (s_lists[level - 1] == nullptr)
            s_lists[level - 1] = X509CertStoreNewList();
        X509CertStoreLoadCertDir(s_lists[level - 1], kLevelDirs[level - 1]);
    }
    if (s_crls == nullptr)
        s_crls = sk_X509_CRL_new(CompareCrls);
    X509CertStoreLoadCrlDir(s_crls, X509_DIR_TRUSTED_CRL);
}

void X509CertStoreListsRelease()
{
    std::unique_lock<std::shared_mutex> guard(s_listLock);
    // Clearing each pointer makes the accessors return null from here on, and lets
    // X509CertStoreListsCreate build new lists.
    for (auto &list : s_lists) {
        sk_X509_pop_free(list, X509_free);
        list = nullptr;
    }
    sk_X509_CRL_pop_free(s_crls, X509_CRL_free);
    s_crls = nullptr;
}
