// The crypto API's security setting: the minimum RSA key length, declared with the security
// settings registry at start-up and read from it whenever a key is made or used.
#include "CryptoApiInternal.h"
#include "CmpSecurityManager.h"
#include "ComponentIds.h"

namespace {

RTS_HANDLE s_hSetting = RTS_INVALID_HANDLE;

} // namespace

RTS_RESULT CryptoSettingRegister(void)
{
    RTS_RESULT r = ERR_FAILED;
    s_hSetting = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", "Mininmal key length for RSA keys.",
                                               SECMAN_TYPE_INTEGER, CRYPTO_RSA_MIN_KEY_BITS_DEFAULT, &r);
    return r;
}

void CryptoSettingUnregister(void)
{
    if (s_hSetting != RTS_INVALID_HANDLE)
        SecManUnregisterSetting(s_hSetting);
    s_hSetting = RTS_INVALID_HANDLE;
}

RTS_RESULT CryptoSettingReadRsaMinKeyLen(RTS_I32 *piBits)
{
    RTS_RESULT r = ERR_FAILED;
    SecurityEditableValue *v = SecManGetEditableSetting(s_hSetting, &r);
    if (v == nullptr || r != ERR_OK)
        return ERR_FAILED;
    *piBits = static_cast<RTS_I32>(static_cast<RTS_UI32>(v->current));
    return ERR_OK;
}
