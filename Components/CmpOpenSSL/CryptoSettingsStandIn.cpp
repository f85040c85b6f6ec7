// TEMPORARY, replaced when the security settings join: the minimum RSA key length. Until then the
// value is read from the component's own section and nothing is registered.
#include "CryptoApiInternal.h"
#include "CmpSettings.h"

/* becomes SecManRegisterEditableSetting(51, "SECURITY.RSAMinKeyLen", "Mininmal key length for RSA keys.", {2, 2048}) */
RTS_RESULT CryptoSettingRegister(void)
{
    return ERR_OK;
}

/* becomes SecManUnregisterSetting of the remembered handle */
void CryptoSettingUnregister(void)
{
}

/* becomes SecManGetEditableSetting of the remembered handle (value field of the record) */
RTS_RESULT CryptoSettingReadRsaMinKeyLen(RTS_I32 *piBits)
{
    return SettgGetIntValue("CmpOpenSSL", "SECURITY.RSAMinKeyLen", piBits, 2048, 0);
}
