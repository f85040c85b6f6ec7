// TEMPORARY, removed when the component frame joins: a state word and the state check with its
// texts, so that the crypto API can be built and tested on its own.
#include "CryptoApiInternal.h"
#include "CryptoStateStandIn.h"
#include "CmpLog.h"
#include "ComponentIds.h"

#include <atomic>

namespace {

std::atomic<RTS_UI32> s_state{CMPOPENSSL_STATE_LOADED};

} // namespace

/* The state only rises. */
extern "C" void CmpOpenSSLSetState(RTS_UI32 ulState)
{
    RTS_UI32 current = s_state.load();
    while (ulState > current && !s_state.compare_exchange_weak(current, ulState)) {
    }
}

extern "C" RTS_RESULT OpenSSLCheckState(const char *pszFunctionName, RTS_UI32 ulAllowedStates)
{
    RTS_UI32 state = s_state;
    if (state != CMPOPENSSL_STATE_ERROR && (state & ulAllowedStates) != 0)
        return ERR_OK;
    if (state == CMPOPENSSL_STATE_ERROR)
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_FAILED, 0,
               "%s: CmpOpenSSL in error state. Not allowed to call this function.", pszFunctionName);
    else
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_FAILED, 0,
               "%s: CmpOpenSSL not a valid state for this function. Not allowed to call this function.", pszFunctionName);
    return ERR_FAILED;
}
