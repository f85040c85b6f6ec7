// A temporary directory with a configuration file whose [SysFile] section the test writes; the
// path tables are loaded from it. Shared by the SysFile and SysDir tests.
#pragma once

#include <gtest/gtest.h>

#include "CmpSettings.h"
#include "SysFile.h"
#include "SysFileInternal.h"
#include "SysDir.h"
#include "../support/TempDir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string.h>

class PathsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(CmpSettings__Entry(&rec), ERR_OK);
        settingsHook_ = rec.pfHookFunction;
    }

    void TearDown() override
    {
        SysFileReleasePathTables();
        if (loaded_) settingsHook_(CH_EXIT_SYSTEM, 0, 0);
        EXPECT_EQ(chdir(oldCwd_), 0);
    }

    /* Writes the configuration (the text follows a "[SysFile]" header) and loads the tables. */
    void Configure(const std::string &sysFile, const std::string &more = "")
    {
        WriteFile("Gateway.cfg", "[SysFile]\n" + sysFile + more);
        if (loaded_) settingsHook_(CH_EXIT_SYSTEM, 0, 0);
        ASSERT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_OK);
        loaded_ = true;
        SysFileReleasePathTables();
        ASSERT_EQ(SysFileLoadPathTables(), ERR_OK);
    }

    std::string Path(const std::string &name) const { return tmp_.Path(name); }
    void WriteFile(const std::string &name, const std::string &text) const { tmp_.Write(name, text); }
    std::string ReadFile(const std::string &name) const { return tmp_.Read(name); }
    bool Exists(const std::string &name) const { return tmp_.Exists(name); }

    void MkDir(const std::string &name) const { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0) << name; }

public:
    /* FileGetPath against a table as text; refusals read "<39>" and other failures "<r>". */
    static std::string Resolve(const std::string &name, RTS_I32 table = SYSFILE_TABLE_FILEPATH)
    {
        char out[300];
        memset(out, 'x', sizeof(out));
        RTS_RESULT r = FileGetPath(name.c_str(), SYSFILE_PATHKIND_FILE, out, sizeof(out), table);
        if (r != ERR_OK) return "<" + std::to_string(r) + ">";
        return out;
    }

protected:
    TempDir tmp_{"sysfilepaths"};
    std::string dir_ = tmp_.Dir();
    char oldCwd_[4096] = {};
    PF_HOOK_FUNCTION settingsHook_ = nullptr;
    bool loaded_ = false;
};
