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

void CryptoStandInSetState(RTS_UI32 ulState)
{
    s_state = ulState;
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
