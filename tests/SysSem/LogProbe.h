// Test helper: looks for a text in the entries of the standard logger.
#pragma once

#include "CmpLog.h"

#include <cstring>
#include <string>

/* Brings up the standard logger once, as the component manager does at start-up. */
inline void LogProbeInit()
{
    static bool s_done = [] {
        CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        return true;
    }();
    (void)s_done;
}

/* Index of the newest entry now in the standard logger (-1 when empty), so a test can look only
   at what it logged itself. */
inline RTS_I64 LogProbeMark()
{
    LogProbeInit();
    LOG_ENTRY e;
    RTS_RESULT r = ERR_OK;
    RTS_I64 last = -1;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(nullptr, i, &e, &r))
        last = i;
    return last;
}

/* True when an entry after the mark contains the text (and has the class, when given). Allocates
   nothing, so a signal handler of a test child may call it. */
inline bool LogProbeContains(RTS_I64 mark, const char *text, RTS_UI32 classId = 0)
{
    LOG_ENTRY e;
    RTS_RESULT r = ERR_OK;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(nullptr, i, &e, &r)) {
        if (i > mark && strstr(e.szInfo, text) != nullptr && (classId == 0 || e.iClassId == classId))
            return true;
    }
    return false;
}

inline bool LogProbeContains(RTS_I64 mark, const std::string &text, RTS_UI32 classId = 0)
{
    return LogProbeContains(mark, text.c_str(), classId);
}
