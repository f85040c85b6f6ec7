// Linux part of the SysSocket frame: the component's log filter record, memory and time helpers and
// the Linux hook function.
#include "SysSocketInternal.h"
#include "SettingsCalls.h"


namespace syssock {

// The initializers are positional, so their order must follow the fields of SettingsAccess.
SettingsAccess g_settings = {SettgGetIntValue, SettgGetStringValue, SettgGetWStringValue, SettgSetStringValue, SettgRemoveKey};

namespace {
RTS_HANDLE EvtCreate(RTS_UI32 id, CMPID cmp, RTS_RESULT *pResult)
{
    // A null handle is turned into RTS_INVALID_HANDLE, so that users of the table can test for one
    // value.
    RTS_HANDLE h = EventCreate(id, cmp, pResult);
    return h == nullptr ? RTS_INVALID_HANDLE : h;
}
} // namespace

EventAccess g_events = {EvtCreate, EventDelete, EventPost2};

LOG_FILTER_RECORD g_logFilter = {nullptr, SYSSOCKET_CMPID, LOG_STD_FILTER, 0xFFFFFFFFu};

void RefreshLogFilter()
{
    RTS_RESULT r;
    g_logFilter = LogGetFilter2(nullptr, SYSSOCKET_CMPID, &r);
}

void *Alloc(RTS_SIZE size) { return SysMemAllocData(SYSSOCKET_COMPONENT_NAME, size, nullptr); }

void Free(void *p)
{
    // Makes Free(nullptr) a no-op, so callers can release without checking first.
    if (p != nullptr)
        SysMemFreeData(SYSSOCKET_COMPONENT_NAME, p);
}

RTS_UI32 NowMs() { return SysTimeGetMs(); }

} // namespace syssock

using namespace syssock;

extern "C" RTS_RESULT SysSocketOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        RefreshLogFilter();
        break;
    case CH_SETTINGS_CHANGED:
        // Other values of the parameter leave the filter record as it is.
        if (ulParam1 == 1)
            RefreshLogFilter();
        break;
    default:
        break;
    }
    // Hooks not handled here also report success.
    return ERR_OK;
}
