// The crypto component's random services: argument checks of CryptoGenerateRandomNumber, and the
// one-time registration of an entropy provider that seeds the generator in 8-byte pieces.
#include <gtest/gtest.h>

#include "CmpOpenSSL.h"
#include "SysCrypto.h"

#include <string.h>

#include <vector>

namespace {

TEST(CryptoRandom, ArgumentsAndResult)
{
    RTS_UI8 data[16] = {};
    struct {
        RTS_UI32 n;
        RtsByteString bs;
        bool nullString;
    } bad[] = {
        {8, {16, 0, nullptr}, false}, {8, {0, 0, data}, false}, {0, {16, 0, data}, false},
        {17, {16, 0, data}, false},   {8, {16, 0, data}, true},
    };
    for (auto &b : bad) {
        EXPECT_EQ(CryptoGenerateRandomNumber(b.n, b.nullString ? nullptr : &b.bs), ERR_PARAMETER) << b.n;
        EXPECT_EQ(b.bs.ui32Len, 0u);
    }
    RtsByteString a = {16, 0, data};
    ASSERT_EQ(CryptoGenerateRandomNumber(16, &a), ERR_OK);
    EXPECT_EQ(a.ui32Len, 16u);
    RTS_UI8 other[16] = {};
    RtsByteString b = {16, 0, other};
    ASSERT_EQ(CryptoGenerateRandomNumber(8, &b), ERR_OK);
    EXPECT_EQ(b.ui32Len, 8u);
    EXPECT_NE(memcmp(data, other, 8), 0);
    EXPECT_EQ(std::vector<RTS_UI8>(other + 8, other + 16), std::vector<RTS_UI8>(8, 0)); /* nothing beyond the asked bytes */
}

int g_pieces = 0;
RTS_RESULT g_entropyResult = ERR_OK;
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
    EXPECT_EQ(g_pieces, 0);
    RTS_UI8 data[8];
    RtsByteString bs = {8, 0, data};
    EXPECT_EQ(CryptoGenerateRandomNumber(8, &bs), ERR_OK);
}

} // namespace
