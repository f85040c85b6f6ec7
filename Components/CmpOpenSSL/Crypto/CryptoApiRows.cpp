// The algorithm table of the crypto API: the 29 rows in their fixed order, filled from the library
// at start-up, and the lookups by id, by class and by handle.
#include "CryptoApiInternal.h"
#include "CmpLog.h"
#include "ComponentIds.h"

#include <openssl/err.h>
#include <string.h>

namespace {

// Turns a constant list of row sources into the live algorithm table and answers lookups on it.
// CryptoBuildAlgorithmTable copies ids, names and facilities into s_rows and asks the library for
// sizes and implementations; CryptoReleaseAlgorithmTable hands the fetched ones back. A handle is
// simply the address of a row in s_rows, so CryptoRow has to check it before anything behind it is
// read. The table must be built before a lookup can succeed, and the exported lookups also demand
// the operational state, except for CmpOpenSSLCheckAlgorithm.
constexpr RtsCryptoAlgorithmOps kRsaOps = {CryptoSetRsaPadding, CryptoGenerateRsaKey, EVP_PKEY_RSA};
constexpr RtsCryptoAlgorithmOps kX25519Ops = {nullptr, CryptoGenerateX25519Key, EVP_PKEY_X25519};
// Derivation rows carry only the library's algorithm number; both function pointers are null, so
// check the class of a row before calling through its pOps.
constexpr RtsCryptoAlgorithmOps kPrfOps = {nullptr, nullptr, EVP_PKEY_TLS1_PRF};
constexpr RtsCryptoAlgorithmOps kScryptOps = {nullptr, nullptr, EVP_PKEY_SCRYPT};
// Cipher, hash and HMAC rows point here, so pOps is set in every built row and needs no null
// check.
constexpr RtsCryptoAlgorithmOps kNoOps = {nullptr, nullptr, 0};

/* What each row is built from: its id, its fixed name (rows whose name comes from the library have
   none), the library's built-in cipher or digest and the row's facilities. */
struct RowSource {
    // Holds the class as well: the bits under RTSCRYPTO_CLASS_MASK become ui32Class of the row.
    RTS_UI32 id;
    const char *name;
    // A function, not an object: the library is first asked when the table is built, not while
    // statics are initialised.
    const EVP_CIPHER *(*cipher)(void);
    const EVP_MD *(*digest)(void);
    const RtsCryptoAlgorithmOps *ops;
};

// The position ties things together: entry i fills s_rows[i] and the fetched slots i, and
// enumeration follows this order. Names are no keys, since RTSCRYPTO_RSA_SHA256 and
// RTSCRYPTO_RSA_PSS_SHA256 carry the same one; tell rows apart by id.
const RowSource kSources[RTSCRYPTO_NUM_ALGORITHMS] = {
    {RTSCRYPTO_AES_128_CBC, nullptr, EVP_aes_128_cbc, nullptr, &kNoOps},
    {RTSCRYPTO_AES_128_CFB, nullptr, EVP_aes_128_cfb128, nullptr, &kNoOps},
    {RTSCRYPTO_AES_256_CBC, nullptr, EVP_aes_256_cbc, nullptr, &kNoOps},
    {RTSCRYPTO_DES_CBC, nullptr, EVP_des_cbc, nullptr, &kNoOps},
    {RTSCRYPTO_RSA, "RSA", nullptr, nullptr, &kRsaOps},
    {RTSCRYPTO_RSA_OAEP, "RSA-OAEP", nullptr, nullptr, &kRsaOps},
    {RTSCRYPTO_RSA_PKCS1_V15, "RSA-PKCS1-V15", nullptr, nullptr, &kRsaOps},
    {RTSCRYPTO_MD5, nullptr, nullptr, EVP_md5, &kNoOps},
    {RTSCRYPTO_SHA1, nullptr, nullptr, EVP_sha1, &kNoOps},
    {RTSCRYPTO_SHA224, nullptr, nullptr, EVP_sha224, &kNoOps},
    {RTSCRYPTO_SHA256, nullptr, nullptr, EVP_sha256, &kNoOps},
    {RTSCRYPTO_SHA384, nullptr, nullptr, EVP_sha384, &kNoOps},
    {RTSCRYPTO_SHA512, nullptr, nullptr, EVP_sha512, &kNoOps},
    {RTSCRYPTO_HMAC_MD5, nullptr, nullptr, EVP_md5, &kNoOps},
    {RTSCRYPTO_HMAC_SHA1, nullptr, nullptr, EVP_sha1, &kNoOps},
    {RTSCRYPTO_HMAC_SHA224, nullptr, nullptr, EVP_sha224, &kNoOps},
    {RTSCRYPTO_HMAC_SHA256, nullptr, nullptr, EVP_sha256, &kNoOps},
    {RTSCRYPTO_HMAC_SHA384, nullptr, nullptr, EVP_sha384, &kNoOps},
    {RTSCRYPTO_HMAC_SHA512, nullptr, nullptr, EVP_sha512, &kNoOps},
    {RTSCRYPTO_RSA_SHA1, "RSA-SHA1", nullptr, EVP_sha1, &kRsaOps},
    {RTSCRYPTO_RSA_SHA256, "RSA-SHA256", nullptr, EVP_sha256, &kRsaOps},
    {RTSCRYPTO_AES_256_CTR, nullptr, EVP_aes_256_ctr, nullptr, &kNoOps},
    {RTSCRYPTO_RSA_PSS_SHA256, "RSA-SHA256", nullptr, EVP_sha256, &kRsaOps},
    {RTSCRYPTO_P_SHA1, "P_SHA1", nullptr, EVP_sha1, &kPrfOps},
    {RTSCRYPTO_P_SHA256, "P_SHA256", nullptr, EVP_sha256, &kPrfOps},
    {RTSCRYPTO_SCRYPT, "Scrypt", nullptr, nullptr, &kScryptOps},
    {RTSCRYPTO_X25519, "", nullptr, nullptr, &kX25519Ops},
    {RTSCRYPTO_RSA_OAEP_SHA256, "RSA-OAEP-SHA256", nullptr, nullptr, &kRsaOps},
    {RTSCRYPTO_AES_128_CTR, nullptr, EVP_aes_128_ctr, nullptr, &kNoOps},
};

// Zero until the first build, and CryptoRow refuses a row whose id is 0. The array never moves, so
// a handle stays the same address for the life of the program.
RtsCryptoAlgorithm s_rows[RTSCRYPTO_NUM_ALGORITHMS];
/* Implementations fetched once at start-up, so that no operation pays for a lookup by name; freed
   when the table is released. */
EVP_CIPHER *s_fetchedCiphers[RTSCRYPTO_NUM_ALGORITHMS];
// A null slot means that row i has no digest or uses the built-in one; the release relies on this
// to know which rows to switch back.
EVP_MD *s_fetchedDigests[RTSCRYPTO_NUM_ALGORITHMS];

/* Index of a handle that points at the start of a row, else -1. */
int RowIndex(RTS_CRYPTO_ALGORITHM h)
{
    // Compared as integers because a handle may hold any value, and ordering pointers into
    // unrelated objects is not defined.
    auto p = reinterpret_cast<RTS_UINTPTR>(h);
    auto first = reinterpret_cast<RTS_UINTPTR>(&s_rows[0]);
    if (p < first || p >= reinterpret_cast<RTS_UINTPTR>(&s_rows[RTSCRYPTO_NUM_ALGORITHMS]))
        return -1;
    // A pointer into the middle of a row is refused: 4 bytes past the start of a row leaves the
    // remainder 4.
    if ((p - first) % sizeof(RtsCryptoAlgorithm) != 0)
        return -1;
    return static_cast<int>((p - first) / sizeof(RtsCryptoAlgorithm));
}

void CopyName(const RtsCryptoAlgorithm &row, char *pszName, RTS_I32 len)
{
    // The name is optional for callers; a null buffer or a length of 0 or less skips the copy.
    if (pszName == nullptr || len <= 0)
        return;
    const char *name = row.pszName != nullptr ? row.pszName : "";
    /* the name, then zeros up to the length; a name as long as the buffer fills it unterminated */
    strncpy(pszName, name, static_cast<size_t>(len));
}

// Common search of the first and next calls. The id and name outputs are written only on a match,
// so after a miss they still hold what the caller put there.
RTS_CRYPTO_ALGORITHM FindFrom(int start, RTS_UI32 cls, char *pszName, RTS_I32 len, RTS_UI32 *pId)
{
    for (int i = start; i < RTSCRYPTO_NUM_ALGORITHMS; i++) {
        if (s_rows[i].ui32Class != cls)
            continue;
        if (pId != nullptr)
            *pId = s_rows[i].ui32Id;
        CopyName(s_rows[i], pszName, len);
        return &s_rows[i];
    }
    return RTS_INVALID_HANDLE;
}

void SetResult(RTS_RESULT *p, RTS_RESULT r)
{
    if (p != nullptr)
        *p = r;
}

} // namespace

// Rebuilds every row from scratch. The sizes come from the built-in objects, so they are filled in
// even when a fetch fails. The fetched slots are overwritten without being freed, so a further
// build has to follow CryptoReleaseAlgorithmTable.
RTS_RESULT CryptoBuildAlgorithmTable(void)
{
    for (int i = 0; i < RTSCRYPTO_NUM_ALGORITHMS; i++) {
        const RowSource &src = kSources[i];
        RtsCryptoAlgorithm &row = s_rows[i];
        row = {};
        row.ui32Id = src.id;
        row.ui32Class = src.id & RTSCRYPTO_CLASS_MASK;
        row.pszName = src.name;
        row.pOps = src.ops;
        if (src.cipher != nullptr) {
            const EVP_CIPHER *builtin = src.cipher();
            row.pszName = EVP_CIPHER_get0_name(builtin);
            // For AES-256-CBC this gives a key of 32 bytes, a block of 16 and an IV of 16; for
            // AES-256-CTR the block size is 1, as a stream mode needs no padding.
            row.ui32KeyOrDigestSize = static_cast<RTS_UI32>(EVP_CIPHER_get_key_length(builtin));
            row.ui32BlockSize = static_cast<RTS_UI32>(EVP_CIPHER_get_block_size(builtin));
            row.ui32IvLength = static_cast<RTS_UI32>(EVP_CIPHER_get_iv_length(builtin));
            s_fetchedCiphers[i] = EVP_CIPHER_fetch(nullptr, row.pszName, nullptr);
            /* without the provider of a cipher (DES needs "legacy") its operations fail with 1 */
            row.pCipher = s_fetchedCiphers[i] != nullptr ? s_fetchedCiphers[i] : builtin;
        }
        if (src.digest != nullptr) {
            const EVP_MD *builtin = src.digest();
            s_fetchedDigests[i] = EVP_MD_fetch(nullptr, EVP_MD_get0_name(builtin), nullptr);
            row.pDigest = s_fetchedDigests[i] != nullptr ? s_fetchedDigests[i] : builtin;
            // Rows of other classes that use a digest keep their fixed name and a size of 0; for
            // SHA-256 the hash and HMAC rows get 32.
            if (row.ui32Class == RTSCRYPTO_HASH || row.ui32Class == RTSCRYPTO_HMAC) {
                row.pszName = EVP_MD_get0_name(builtin);
                row.ui32KeyOrDigestSize = static_cast<RTS_UI32>(EVP_MD_get_size(builtin));
            }
        }
    }
    // A failed fetch leaves entries in the error queue; they are dropped here because the built-in
    // object stands in and the build still succeeds.
    ERR_clear_error();
    return ERR_OK;
}

void CryptoReleaseAlgorithmTable(void)
{
    /* the rows fall back to the library's built-in objects, which outlive the library's clean-up */
    for (int i = 0; i < RTSCRYPTO_NUM_ALGORITHMS; i++) {
        // Only a row with a fetched object needs switching, and its source function is then known
        // to be set. This happens before the free below, so the row does not keep a pointer to a
        // freed object.
        if (s_fetchedCiphers[i] != nullptr)
            s_rows[i].pCipher = kSources[i].cipher();
        if (s_fetchedDigests[i] != nullptr)
            s_rows[i].pDigest = kSources[i].digest();
        // The library accepts null here, so empty slots need no test.
        EVP_CIPHER_free(s_fetchedCiphers[i]);
        EVP_MD_free(s_fetchedDigests[i]);
        // Cleared so that a repeated release frees nothing twice.
        s_fetchedCiphers[i] = nullptr;
        s_fetchedDigests[i] = nullptr;
    }
}

const RtsCryptoAlgorithm *CryptoRow(RTS_CRYPTO_ALGORITHM hAlgo, RTS_UI32 ui32Class)
{
    int i = RowIndex(hAlgo);
    // A null or foreign handle gives -1, and an id of 0 marks a row that has not been built yet.
    if (i < 0 || s_rows[i].ui32Id == 0)
        return nullptr;
    if (ui32Class != 0 && s_rows[i].ui32Class != ui32Class)
        return nullptr;
    return &s_rows[i];
}

// Needs no component state: it looks only at the handle, and class 0 accepts a row of any class.
extern "C" RTS_RESULT CmpOpenSSLCheckAlgorithm(RTS_CRYPTO_ALGORITHM hAlgo, RTS_UI32 ui32Class)
{
    return CryptoRow(hAlgo, ui32Class) != nullptr ? ERR_OK : ERR_INVALID_HANDLE;
}

extern "C" RTS_CRYPTO_ALGORITHM CryptoGetAlgorithmById(RTS_UI32 ui32CryptoID, RTS_RESULT *pResult)
{
    if (OpenSSLCheckState("CryptoGetAlgorithmById", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK) {
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // Reports only that the lookup could run. An unknown id also ends with ERR_OK, so the caller
    // has to test the returned handle.
    SetResult(pResult, ERR_OK);
    for (auto &row : s_rows)
        if (row.ui32Id == ui32CryptoID)
            return &row;
    return RTS_INVALID_HANDLE;
}

extern "C" RTS_CRYPTO_ALGORITHM CryptoGetFirstAlgorithm(RTS_UI32 ui32Type, char *pszName, RTS_I32 i32NameLen,
                                                        RTS_UI32 *pui32CryptoID, RTS_RESULT *pResult)
{
    if (OpenSSLCheckState("CryptoGetFirstAlgorithm", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK) {
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // As in the lookup by id, a class without rows gives an invalid handle together with ERR_OK.
    SetResult(pResult, ERR_OK);
    return FindFrom(0, ui32Type, pszName, i32NameLen, pui32CryptoID);
}

extern "C" RTS_CRYPTO_ALGORITHM CryptoGetNextAlgorithm(RTS_CRYPTO_ALGORITHM hPrevAlgo, RTS_UI32 ui32Type, char *pszName,
                                                       RTS_I32 i32NameLen, RTS_UI32 *pui32CryptoID, RTS_RESULT *pResult)
{
    if (OpenSSLCheckState("CryptoGetNextAlgorithm", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK) {
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // The previous handle must belong to the class being listed, so one enumeration cannot drift
    // into another class.
    if (CryptoRow(hPrevAlgo, ui32Type) == nullptr) {
        SetResult(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    // Resumes behind the previous row: after index 5 the search starts at 6, and after the last
    // index, 28, it starts at 29 and the loop does not run.
    RTS_CRYPTO_ALGORITHM h = FindFrom(RowIndex(hPrevAlgo) + 1, ui32Type, pszName, i32NameLen, pui32CryptoID);
    // The end of the list is reported as ERR_INVALID_HANDLE, the same result as for a bad previous
    // handle.
    SetResult(pResult, h == RTS_INVALID_HANDLE ? ERR_INVALID_HANDLE : ERR_OK);
    return h;
}

// Returns the live row, not a copy. Other operations read the same row, so callers must not change
// or free it.
extern "C" RtsCryptoAlgorithm *CryptoGetAlgorithmInfo(RTS_CRYPTO_ALGORITHM hAlgo, RTS_RESULT *pResult)
{
    if (OpenSSLCheckState("CryptoGetAlgorithmInfo", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK) {
        SetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    int i = CryptoRow(hAlgo, 0) != nullptr ? RowIndex(hAlgo) : -1;
    SetResult(pResult, i < 0 ? ERR_INVALID_HANDLE : ERR_OK);
    return i < 0 ? nullptr : &s_rows[i];
}
