// The crypto component's entropy provider: the registered provider seeds the library's random
// generator.
#include "CmpOpenSSL.h"

#include <openssl/rand.h>
#include <string.h>

#include <mutex>

namespace {

/* The part of a provider record the crypto component reads: size, component id and the entropy
   interface (instance pointer, then the get-entropy operation). */
struct ProviderHead {
    RTS_UI32 ulSize;
    RTS_UI32 cmpId;
    const void *pIEntropy;
};
struct EntropyItf {
    RTS_HANDLE hInstance;
    RTS_RESULT (*pfGetEntropy)(RTS_HANDLE hInstance, RTS_UI8 *pbyBuffer, RTS_UI32 ulSize, RTS_UI64 *pulBits);
};

constexpr RTS_UI64 kSeedBits = 384; /* what the generator asks for a full reseed */
constexpr int kMaxPieces = 128;     /* a provider that reports no bits cannot keep us looping */

std::mutex s_lock;
bool s_bRegistered = false;
RTS_UI8 s_provider[CRYPTO_PROVIDER_COPY_SIZE];

/* Draws 8-byte pieces through the provider until the generator has the bits of a full seed;
   stops at the first piece the provider cannot deliver. */
void SeedFromProvider()
{
    ProviderHead head;
    memcpy(&head, s_provider, sizeof(head));
    const EntropyItf *itf = static_cast<const EntropyItf *>(head.pIEntropy);
    if (itf == nullptr || itf->pfGetEntropy == nullptr)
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
        memset(piece, 0, sizeof(piece));
    }
}

} // namespace

extern "C" RTS_RESULT CryptoRegisterProvider(const void *pProvider)
{
    if (pProvider == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 size;
    memcpy(&size, pProvider, sizeof(size));
    if (size < sizeof(ProviderHead))
        return ERR_PARAMETER;
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_bRegistered)
        return ERR_FAILED;
    memset(s_provider, 0, sizeof(s_provider));
    memcpy(s_provider, pProvider, size < sizeof(s_provider) ? size : sizeof(s_provider));
    s_bRegistered = true;
    SeedFromProvider();
    return ERR_OK;
}
