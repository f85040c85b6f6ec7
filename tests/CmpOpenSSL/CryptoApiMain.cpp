// Registers the crypto API's start-up for this test program and holds the key pair the tests share.
#include "CryptoApiFixture.h"

namespace {

const auto *s_env = ::testing::AddGlobalTestEnvironment(new CryptoApiEnvironment);

} // namespace

const RtsCryptoKey &SharedRsaKey()
{
    static RtsCryptoKey key = [] {
        RtsCryptoKey k = {};
        EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(RTSCRYPTO_RSA_PSS_SHA256), 2048, &k, 1), ERR_OK);
        return k;
    }();
    return key;
}
