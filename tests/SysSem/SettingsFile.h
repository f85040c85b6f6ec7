// Test helper: a settings store opened on a configuration file in a temporary directory, closed and
// removed again at the end of the scope.
#pragma once

#include "CmpSettings.h"

#include <fstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

class SettingsFile {
public:
    explicit SettingsFile(const std::string &text)
    {
        char tmpl[] = "/tmp/sys_settings_XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            dir_ = tmpl;
        std::ofstream(dir_ + "/Gateway.cfg") << text;
        COMPONENT_INIT_RECORD rec = {};
        CmpSettings__Entry(&rec);
        hook_ = rec.pfHookFunction;
        result_ = SettgSetDatabaseName((dir_ + "/Gateway.cfg").c_str());
    }
    ~SettingsFile()
    {
        if (hook_ != nullptr)
            hook_(CH_EXIT_SYSTEM, 0, 0);
        unlink((dir_ + "/Gateway.cfg").c_str());
        unlink((dir_ + "/Gateway.cfg_").c_str());
        rmdir(dir_.c_str());
    }
    RTS_RESULT Result() const { return result_; }

private:
    std::string dir_;
    PF_HOOK_FUNCTION hook_ = nullptr;
    RTS_RESULT result_ = ERR_FAILED;
};
