// The component state every export checks before it works, and the component's log filter.
#include "OpenSSLInternal.h"
#include "ComponentIds.h"

#include <atomic>

namespace {
/* Written by the hook task and by the provider registration, read from any task. */
std::atomic<RTS_UI32> s_state{CMPOPENSSL_STATE_LOADED};
LOG_FILTER_RECORD s_filter = {nullptr, CMPID_CmpOpenSSL, LOG_ALL, LOG_ALL};
} // namespace

extern "C" RTS_UI32 CmpOpenSSLGetState(void)
{
    return s_state.load(std::memory_order_acquire);
}

extern "C" void CmpOpenSSLSetState(RTS_UI32 ulState)
{
    RTS_UI32 current = s_state.load(std::memory_order_acquire);
    while (ulState > current && !s_state.compare_exchange_weak(current, ulState, std::memory_order_acq_rel)) {
    }
}

extern "C" void CmpOpenSSLRebuildLogFilter(void)
{
    s_filter = LogGetFilter2(nullptr, CMPID_CmpOpenSSL, nullptr);
}

extern "C" LOG_FILTER_RECORD CmpOpenSSLGetLogFilter(void)
{
    return s_filter;
}

extern "C" RTS_RESULT OpenSSLCheckState(const char *pszFunction, RTS_UI32 ulAllowed)
{
    const RTS_UI32 state = CmpOpenSSLGetState();
    if (state != CMPOPENSSL_STATE_ERROR && (state & ulAllowed) != 0)
        return ERR_OK;
    const char *pszName = pszFunction != nullptr ? pszFunction : "";
    if (state == CMPOPENSSL_STATE_ERROR)
        LogAdd2(s_filter, LOG_ERROR, ERR_FAILED, 0, "%s: CmpOpenSSL in error state. Not allowed to call this function.", pszName);
    else
        LogAdd2(s_filter, LOG_ERROR, ERR_FAILED, 0,
                "%s: CmpOpenSSL not a valid state for this function. Not allowed to call this function.", pszName);
    return ERR_FAILED;
}
