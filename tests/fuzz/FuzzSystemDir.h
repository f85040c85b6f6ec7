// The folder a fuzz target's running system reads its settings from: made once under /tmp with the
// settings every target shares, and removed at the end of the process after the system stopped.
#pragma once

#include "CM.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fuzzsys {

inline std::string &Dir()
{
    static std::string s_dir;
    return s_dir;
}

/* Makes the folder and its Gateway.cfg and answers the file's path; aborts when /tmp takes none. */
inline std::string MakeConfig(const char *pszPrefix)
{
    std::string tmpl = std::string("/tmp/") + pszPrefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        abort();
    Dir() = tmpl;
    const std::string cfg = tmpl + "/Gateway.cfg";
    std::ofstream(cfg) << "[SysMem]\nLinux.Memlock=0\n";
    return cfg;
}

/* The end of the process: the system is stopped before the manager's own state goes away (register
   it with atexit after the manager's start, so it runs before that state's destructor), then the
   folder is removed. */
inline void StopAndRemove()
{
    CMExit();
    std::error_code ec;
    std::filesystem::remove_all(Dir(), ec);
}

} // namespace fuzzsys
