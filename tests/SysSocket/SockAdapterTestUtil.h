// Helpers of the adapter tests: an address from its dotted text and the adapter entry of a name.
#pragma once

#include "SockTestUtil.h"
#include "CMUtils.h"

namespace socktest {

inline RTS_UI32 Ip(const char *t)
{
    RTS_UI32 a = 0;
    SysSockInetAddr(t, &a);
    return a;
}

/* The entry of the named adapter in the current adapter list, nullptr when it has none. */
inline ADAPTER_INFO *FindAdapter(const char *name)
{
    RTS_WCHAR w[64];
    CMUtlUtf8ToW(name, strlen(name) + 1, w, 64);
    RTS_RESULT r;
    for (ADAPTER_INFO *p = SysSockGetFirstAdapterInfo(&r); p; p = SysSockGetNextAdapterInfo(p, &r))
        if (syssock::WCmp(p->pwszName, w) == 0)
            return p;
    return nullptr;
}

} // namespace socktest
