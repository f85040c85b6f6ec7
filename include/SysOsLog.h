// Logging of the operating-system layer: each Sys component keeps one of these, rebuilt at CH_INIT2
// and on CH_SETTINGS_CHANGED with parameter 1, and logs its system-call failures through it; and
// the text of a system error number for those entries.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "LogCalls.h"
#include "LogClasses.h"

#include <stdarg.h>
#include <string.h>

/* The system's text for an error number (thread-safe; the text may or may not be put in buf). */
inline const char *SysOsErrorText(int err, char *buf, size_t len)
{
    return strerror_r(err, buf, len);
}

struct SysOsLog {
    CMPID cmpId;
    /* Two slots so that a rebuild never changes the record a logging thread is reading. */
    LOG_FILTER_RECORD records[2] = {};
    int active = -1; /* -1 until the first rebuild: the standard logger's own filter applies */

    /* One that filters with the given record until the first rebuild. */
    static constexpr SysOsLog WithFilter(CMPID cmpId, RTS_UI32 uClassFilter, RTS_UI32 uSubclassMask)
    {
        SysOsLog log{cmpId};
        log.records[0] = {nullptr, cmpId, uClassFilter, uSubclassMask};
        log.active = 0;
        return log;
    }

    void Refresh()
    {
        int next = __atomic_load_n(&active, __ATOMIC_ACQUIRE) == 0 ? 1 : 0;
        records[next] = LogGetFilter2(nullptr, cmpId, nullptr);
        __atomic_store_n(&active, next, __ATOMIC_RELEASE);
    }

    /* Rebuilds at the hooks that may change the filter. */
    void OnHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1)
    {
        if (ulHook == CH_INIT2 || (ulHook == CH_SETTINGS_CHANGED && ulParam1 == 1))
            Refresh();
    }

    __attribute__((format(printf, 5, 0))) void AddArg(RTS_UI32 ulClass, RTS_RESULT errorId, RTS_UI32 infoId,
                                                      const char *pszFormat, va_list args) const
    {
        int slot = __atomic_load_n(&active, __ATOMIC_ACQUIRE);
        if (slot < 0)
            LogAddArg(nullptr, cmpId, ulClass, errorId, infoId, pszFormat, args);
        else
            LogAdd2Arg(records[slot], ulClass, errorId, infoId, pszFormat, args);
    }

    __attribute__((format(printf, 5, 6))) void Add(RTS_UI32 ulClass, RTS_RESULT errorId, RTS_UI32 infoId,
                                                   const char *pszFormat, ...) const
    {
        va_list args;
        va_start(args, pszFormat);
        AddArg(ulClass, errorId, infoId, pszFormat, args);
        va_end(args);
    }
};
