// Helpers of the handler tests: a handler configured in memory with a capturing logger, and
// configuration files written into a temporary directory.
#pragma once

#include "KelvorinthFixture.h"
#include "Kelvorinth.h"
#include "../support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace kelvtest {

/* A handler named pszName that logs with the filter into its own capturing logger. */
inline std::unique_ptr<CKelvorinth> LoggingHandler(RTS_HANDLE hLogger, const char *pszName, RTS_UI64 ulFilter,
                                                   RTS_UI32 it = IT_SIMULATION3)
{
    Records r(pszName);
    r.cfg.it = it;
    r.cfg.bLogToFile = 1;
    r.cfg.ulLogFilter = ulFilter;
    return std::make_unique<CKelvorinth>(&r.cfg, &r.dev, hLogger);
}

/* The texts of a logger's entries that came from a handler (component 42). */
inline std::vector<std::string> HandlerLines(RTS_HANDLE hLogger)
{
    std::vector<std::string> out;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I64 i = LogGetFirstEntry(hLogger, &e, &r); i >= 0; i = LogGetNextEntry(hLogger, i, &e, &r))
        if (e.CmpId == KELVORINTH_CMPID)
            out.push_back(e.szInfo);
    return out;
}

/* A configuration file with one controller "P" (or the given name) and the lines of its section. */
inline std::string OneController(const std::string &body, const std::string &name = "P")
{
    return "[Server]\nPLCs=1\nPLC0=" + name + "\n\n[PLC:" + name + "]\n" + body + "\n";
}

} // namespace kelvtest
