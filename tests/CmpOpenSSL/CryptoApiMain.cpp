// Registers the crypto API's start-up for this test program and holds the key pair the tests share.
#include "CryptoApiFixture.h"

namespace {

const auto *s_env = ::testing::AddGlobalTestEnvironment(new CryptoApiEnvironment);

RtsCryptoKey s_sharedRsa = {};

} // namespace

const RtsCryptoKey &SharedRsaKey()
{
    if (s_sharedRsa.ui32Kind == 0) {
        EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(RTSCRYPTO_RSA_PSS_SHA256), 2048, &s_sharedRsa, 1), ERR_OK);
    }
    return s_sharedRsa;
}

void ReleaseSharedKeys()
{
    CryptoKeyExit(&s_sharedRsa);
}
