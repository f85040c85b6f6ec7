// The crypto component brought up for a benchmark as the manager starts it: entry, CH_INIT (with
// the registry of its security settings), the operating system's random bytes as its entropy
// provider, then the later init hooks until it is operational; and the exit hooks that end it.
#pragma once

#include <sys/random.h>

#include "ComponentIds.h"
#include "ComponentModel.h"
#include "CmpSecurityManager.h"
#include "CryptoApiInternal.h"
#include "OpenSSLInternal.h"
#include "SysCrypto.h"

namespace bench_crypto {

inline RTS_RESULT Entropy(RTS_HANDLE, RTS_UI8 *buf, RTS_UI32 size, RTS_UI64 *bits)
{
    if (getrandom(buf, size, 0) != static_cast<ssize_t>(size))
        return ERR_FAILED;
    *bits = 8u * size;
    return ERR_OK;
}

inline bool Start()
{
    static ISysCryptoEntropy entropy = {nullptr, Entropy};
    static CRYPTO_PROVIDER provider = {sizeof(CRYPTO_PROVIDER), CMPID_SysCrypto, &entropy, 16, 0x03051500u, 1};
    COMPONENT_INIT_RECORD rec = {};
    if (CmpOpenSSL__Entry(&rec) != ERR_OK || CmpOpenSSL__HookFunction(CH_INIT, 0, 0) != ERR_OK ||
        CmpSecurityManager__HookFunction(CH_INIT, 0, 0) != ERR_OK ||
        CryptoRegisterProvider(&provider) != ERR_OK)
        return false;
    for (RTS_UI32 hook : {CH_PRE_INIT2, CH_INIT2, CH_PRE_INIT3, CH_INIT3}) {
        if (CmpOpenSSL__HookFunction(hook, 0, 0) != ERR_OK)
            return false;
    }
    return CmpOpenSSLGetState() == CMPOPENSSL_STATE_OPERATIONAL;
}

inline void Stop()
{
    for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT3, CH_EXIT2, CH_EXIT})
        CmpOpenSSL__HookFunction(hook, 0, 0);
}

} // namespace bench_crypto
