// A temporary directory with a configuration file whose [SysFile] section the test writes; the
// path tables are loaded from it. Shared by the SysFile and SysDir tests.
#pragma once

#include <gtest/gtest.h>

#include "CmpSettings.h"
#include "SysFile.h"
#include "SysFileInternal.h"
#include "SysDir.h"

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
        char tmpl[] = "/tmp/sysfilepathsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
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
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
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

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    void WriteFile(const std::string &name, const std::string &text) const
    {
        std::ofstream(Path(name), std::ios::binary) << text;
    }

    std::string ReadFile(const std::string &name) const
    {
        std::ifstream f(Path(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    bool Exists(const std::string &name) const { return access(Path(name).c_str(), F_OK) == 0; }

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
    std::string dir_;
    char oldCwd_[4096] = {};
    PF_HOOK_FUNCTION settingsHook_ = nullptr;
    bool loaded_ = false;
};
