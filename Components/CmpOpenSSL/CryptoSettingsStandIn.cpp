// TEMPORARY, replaced when the security settings join: the minimum RSA key length. Until then the
// value is read from the component's own section (where the security settings keep it too) and
// nothing is registered. With the security settings the three functions become:
//   s_hSetting = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen",
//                    "Mininmal key length for RSA keys.", SECMAN_TYPE_INTEGER, 2048, &r); return r;
//   SecManUnregisterSetting(s_hSetting); s_hSetting = RTS_INVALID_HANDLE;
//   SecurityEditableValue *v = SecManGetEditableSetting(s_hSetting, &r);
//   if (v == nullptr || r != ERR_OK) return ERR_FAILED; *piBits = (RTS_I32)(RTS_UI32)v->current;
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
