// Logging of the operating-system layer: each Sys component keeps one of these, rebuilt at CH_INIT2
// and on CH_SETTINGS_CHANGED with parameter 1, and logs its system-call failures through it.
#pragma once

#include "CmpStd.h"
#include "CmpLog.h"
#include "CmpLogClasses.h"

struct SysOsLog {
    CMPID cmpId;
    /* Two slots so that a rebuild never changes the record a logging thread is reading. */
    LOG_FILTER_RECORD records[2] = {};
    int active = -1; /* -1 until the first rebuild: the standard logger's own filter applies */

    void Refresh()
    {
        int next = __atomic_load_n(&active, __ATOMIC_ACQUIRE) == 0 ? 1 : 0;
        records[next] = LogGetFilter2(nullptr, cmpId, nullptr);
        __atomic_store_n(&active, next, __ATOMIC_RELEASE);
    }

    __attribute__((format(printf, 5, 6))) void Add(RTS_UI32 ulClass, RTS_RESULT errorId, RTS_UI32 infoId,
                                                   const char *pszFormat, ...) const
    {
        va_list args;
        va_start(args, pszFormat);
        int slot = __atomic_load_n(&active, __ATOMIC_ACQUIRE);
        if (slot < 0)
            LogAddArg(nullptr, cmpId, ulClass, errorId, infoId, pszFormat, args);
        else
            LogAdd2Arg(records[slot], ulClass, errorId, infoId, pszFormat, args);
        va_end(args);
    }
};
