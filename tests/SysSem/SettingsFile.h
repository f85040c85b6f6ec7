// Test helper: a settings store opened on a configuration file in a temporary directory, closed and
// removed again at the end of the scope.
#pragma once

#include "CmpSettings.h"
#include "../support/TempDir.h"

#include <string>

class SettingsFile {
public:
    explicit SettingsFile(const std::string &text)
    {
        tmp_.Write("Gateway.cfg", text);
        COMPONENT_INIT_RECORD rec = {};
        CmpSettings__Entry(&rec);
        hook_ = rec.pfHookFunction;
        result_ = SettgSetDatabaseName(tmp_.Path("Gateway.cfg").c_str());
    }
    ~SettingsFile()
    {
        if (hook_ != nullptr)
            hook_(CH_EXIT_SYSTEM, 0, 0);
    }
    RTS_RESULT Result() const { return result_; }

private:
    TempDir tmp_{"sys_settings_"};
    PF_HOOK_FUNCTION hook_ = nullptr;
    RTS_RESULT result_ = ERR_FAILED;
};
