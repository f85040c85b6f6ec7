// The crypto component's entropy provider: the one-time registration of a provider that seeds the
// generator in 8-byte pieces.
#include <gtest/gtest.h>

#include "CmpOpenSSL.h"
#include "SysCrypto.h"

#include <openssl/rand.h>
#include <string.h>

#include <vector>

namespace {

int g_pieces = 0;
RTS_RESULT g_entropyResult = ERR_OK;
// Stands in for an entropy source: counts the calls, fills the piece with a fixed byte and reports
// all 8 bytes as 64 bits of entropy.
RTS_RESULT FakeEntropy(RTS_HANDLE, RTS_UI8 *buf, RTS_UI32 size, RTS_UI64 *bits)
{
    g_pieces++;
    EXPECT_EQ(size, 8u);
    memset(buf, 0x5A, size);
    *bits = 64;
    return g_entropyResult;
}

TEST(CryptoRandom, ProviderIsRegisteredOnceAndDrawnInPieces)
{
    EXPECT_EQ(CryptoRegisterProvider(nullptr), ERR_PARAMETER);
    // The record begins with its own size, so a claimed size of 8 has to be refused before any
    // later field is read.
    RTS_UI32 tooShort = 8;
    EXPECT_EQ(CryptoRegisterProvider(&tooShort), ERR_PARAMETER);

    ISysCryptoEntropy itf = {nullptr, FakeEntropy};
    CRYPTO_PROVIDER provider = {sizeof(CRYPTO_PROVIDER), 0x141, &itf, 16, 0x03051500u, 1};
    g_pieces = 0;
    EXPECT_EQ(CryptoRegisterProvider(&provider), ERR_OK);
    EXPECT_EQ(g_pieces, 6); /* 384 bits in 64-bit pieces */
    ISysCryptoEntropy itf2 = {nullptr, FakeEntropy};
    CRYPTO_PROVIDER second = provider;
    second.pIEntropy = &itf2;
    g_pieces = 0;
    EXPECT_EQ(CryptoRegisterProvider(&second), ERR_FAILED);
    // The second provider is turned away without being asked for a single piece.
    EXPECT_EQ(g_pieces, 0);
    EXPECT_EQ(RAND_status(), 1);
}

} // namespace
