// The crypto API's share of the component's hooks: key table and algorithm table at start-up, the
// key directories, the minimum RSA key length setting, and the stop flag for key generation.
#include "CryptoApiInternal.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "ComponentIds.h"
#include "SysDir.h"
#include "SysFile.h"

void CryptoCreateKeyDirectories(void)
{
    SysDirCreate2(CRYPTO_KEY_DIR, 1);
    SysDirCreate2(CRYPTO_KEY_DIR_EXPORTABLE, 1);
    /* tightened at every start: directories made by an older version or by hand may be open */
    SysFileSetOwnerOnly(CRYPTO_OWN_DIR);
    SysFileSetOwnerOnly(CRYPTO_KEY_DIR);
    SysFileSetOwnerOnly(CRYPTO_KEY_DIR_EXPORTABLE);
}

extern "C" RTS_RESULT CmpOpenSSLCryptoInit(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT: {
        CryptoSetStopping(false);
        RTS_RESULT r = CryptoKeyTableCreate();
        CryptoBuildAlgorithmTable();
        return r;
    }
    case CH_INIT2: {
        RTS_I32 enforce = 1;
        SettgGetIntValue("CmpOpenSSL", "EnforceBlacklistOnPKIDir", &enforce, 1, 0);
        if (enforce != 0 && SysFileAddToBlacklist("$.pki$") != ERR_OK)
            LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_FAILED, 0,
                   "CmpOpenSSLCryptoInit: Failed add pki placeholder to blacklist");
        CryptoCreateKeyDirectories();
        return ERR_OK;
    }
    case CH_INIT3:
        return CryptoSettingRegister();
    case CH_EXIT_COMM:
        CryptoSetStopping(true);
        return ERR_OK;
    case CH_EXIT3:
        CryptoSettingUnregister();
        /* the library is cleaned up at CH_EXIT2: what was fetched from it goes back before */
        CryptoReleaseAlgorithmTable();
        return ERR_OK;
    case CH_EXIT:
        CryptoKeyTableDelete();
        return ERR_OK;
    default:
        return ERR_OK;
    }
}
