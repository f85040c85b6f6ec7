// Shared set-up of the XML parser and client-library tests: memory pools, the logger with a
// capturing logger of its own, the XML parser's events, fixture files and their xmllint check. At
// the end of each test program run the process must be back where it started.
#pragma once

#include <gtest/gtest.h>

#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpXMLParser.h"
#include "ComponentModel.h"
#include "BackToStart.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvtest {

/* The runtime parts every test of these folders needs, started once per process: each test file
   may add an Env, the first one to start brings the parts up and the last one to stop takes them
   down and checks that the process is back where the first one started. */
struct Env : ::testing::Environment {
    void SetUp() override
    {
        if (Running()++ != 0)
            return;
        Start().Take();
        CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        CmpLog__HookFunction(CH_INIT2, 0, 0);
        COMPONENT_INIT_RECORD rec{};
        CmpXMLParser__Entry(&rec);
        CmpXMLParser__HookFunction(CH_INIT2, 0, 0);
    }
    void TearDown() override
    {
        if (--Running() != 0)
            return;
        CmpXMLParser__HookFunction(CH_EXIT2, 0, 0);
        CmpLog__HookFunction(CH_EXIT2, 0, 0);
        CmpLog__HookFunction(CH_EXIT_SYSTEM, 0, 0);
        Start().ExpectAllBack();
    }

private:
    static int &Running()
    {
        static int n = 0;
        return n;
    }
    static support::StartPoint &Start()
    {
        static support::StartPoint p;
        return p;
    }
};

/* A logger of its own whose entries a test reads back. */
inline RTS_HANDLE MakeLogger(const char *pszName)
{
    LOG_OPTIONS o{};
    snprintf(o.szName, sizeof(o.szName), "%s", pszName);
    o.bEnable = 1;
    o.uOptions = LOG_OPT_TYPE_NORMAL;
    o.uFilter = LOG_ALL;
    o.iMaxEntries = 200;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = LogOpen(pszName, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        h = LogCreate(&o, &r);
    return h;
}

/* Texts of a logger's entries (null: the standard logger), oldest first. */
inline std::vector<std::string> LogTexts(RTS_HANDLE hLogger)
{
    std::vector<std::string> out;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I64 i = LogGetFirstEntry(hLogger, &e, &r); i >= 0; i = LogGetNextEntry(hLogger, i, &e, &r))
        out.push_back(e.szInfo);
    return out;
}

inline bool LogHas(RTS_HANDLE hLogger, const std::string &text)
{
    for (const std::string &s : LogTexts(hLogger))
        if (s.find(text) != std::string::npos)
            return true;
    return false;
}

inline std::string SourceDir()
{
    const char *p = getenv("RTS_SOURCE_DIR");
    return p != nullptr ? p : ".";
}

inline std::string Fixture(const std::string &folder, const std::string &name)
{
    return SourceDir() + "/tests/" + folder + "/fixtures/" + name;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* Exit code of "xmllint --noout" on a file. */
inline int XmlLint(const std::string &path)
{
    std::string cmd = "xmllint --noout '" + path + "' >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

} // namespace kelvtest
