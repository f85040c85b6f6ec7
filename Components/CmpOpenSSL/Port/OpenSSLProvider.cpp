// The entropy provider whose registration makes the component operational: its record is kept,
// its 8-byte pieces seed the library's generator, and the generator is then asked whether it is
// seeded. Also the generator functions offered to the TLS users.
#include "OpenSSLInternal.h"
#include "SysCrypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string.h>

#include <mutex>

namespace {

constexpr RTS_SIZE kInterfaceOffset = 8; /* pointer-sized word: the provider's entropy interface */
constexpr RTS_UI64 kSeedBits = 384;       /* what the generator asks for a full reseed */
constexpr int kMaxPieces = 128;           /* a provider that reports no bits cannot keep us looping */

std::mutex s_lock;
alignas(8) RTS_UI8 s_provider[CRYPTO_PROVIDER_COPY_SIZE]; /* zero until CH_INIT clears it */

void *InterfaceWord(void)
{
    void *p;
    memcpy(&p, s_provider + kInterfaceOffset, sizeof(p));
    return p;
}

/* Draws 8-byte pieces through the provider until the generator has the bits of a full seed;
   stops at the first piece the provider cannot deliver. */
void SeedFromProvider(const ISysCryptoEntropy *itf)
{
    if (itf == nullptr || itf == RTS_INVALID_HANDLE || itf->pfGetEntropy == nullptr)
        return;
    RTS_UI64 credited = 0;
    for (int i = 0; i < kMaxPieces && credited < kSeedBits; i++) {
        RTS_UI8 piece[8] = {};
        RTS_UI64 bits = 0;
        if (itf->pfGetEntropy(itf->hInstance, piece, sizeof(piece), &bits) != ERR_OK)
            break;
        if (bits > 64)
            bits = 64;
        RAND_add(piece, sizeof(piece), static_cast<double>(bits) / 8.0);
        credited += bits;
        OPENSSL_cleanse(piece, sizeof(piece));
    }
}

} // namespace

extern "C" void CmpOpenSSLClearProvider(void)
{
    std::lock_guard<std::mutex> guard(s_lock);
    memset(s_provider, 0, sizeof(s_provider));
    void *none = RTS_INVALID_HANDLE;
    memcpy(s_provider + kInterfaceOffset, &none, sizeof(none));
}

extern "C" void *CmpOpenSSLGetEntropyProvider(void)
{
    std::lock_guard<std::mutex> guard(s_lock);
    return InterfaceWord();
}

extern "C" RTS_RESULT CmpOpenSSLInitRand(void)
{
    SeedFromProvider(static_cast<const ISysCryptoEntropy *>(CmpOpenSSLGetEntropyProvider()));
    if (RAND_status() == 1) {
        CmpOpenSSLSetState(CMPOPENSSL_STATE_OPERATIONAL);
        return ERR_OK;
    }
    LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, ERR_FAILED, 0,
            "CmpOpenSSLInitRand: There is no initial seed available. Disabling CmpOpenSSL.");
    CmpOpenSSLSetState(CMPOPENSSL_STATE_ERROR);
    return ERR_FAILED;
}

extern "C" RTS_RESULT CryptoRegisterProvider(const void *pProvider)
{
    if (pProvider == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 size;
    memcpy(&size, pProvider, sizeof(size));
    if (size < kInterfaceOffset + sizeof(void *))
        return ERR_PARAMETER;
    if (CmpOpenSSLGetState() == CMPOPENSSL_STATE_ERROR)
        return OpenSSLCheckState("CryptoRegisterProvider", CMPOPENSSL_STATE_INITIALIZED);
    {
        std::lock_guard<std::mutex> guard(s_lock);
        /* Only after CH_INIT does the record read "none"; before that, and once a provider is in,
           a registration changes nothing. The library is not touched before CH_INIT either. */
        if (InterfaceWord() != RTS_INVALID_HANDLE)
            return ERR_FAILED;
        memcpy(s_provider, pProvider, size < sizeof(s_provider) ? size : sizeof(s_provider));
    }
    CmpOpenSSLInitRand();
    return ERR_OK;
}

extern "C" void TlsRandAdd(const void *pBuffer, RTS_I32 iLength, RTS_REAL64 dEntropy)
{
    if (OpenSSLCheckState("TlsRandAdd", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return;
    if (pBuffer == nullptr || iLength <= 0)
        return;
    RAND_add(pBuffer, iLength, dEntropy);
}

extern "C" RTS_I32 TlsRandCheckStatus(void)
{
    if (OpenSSLCheckState("TlsRandCheckStatus", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return 0;
    return RAND_status();
}
