// Fake components for driving the component manager: each fake records the hooks it receives and
// answers them as its test configures, and may offer an export table and fail its import.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include "CM.h"

namespace cmtest {

struct HookCall {
    std::string component;
    RTS_UI32 hook;
    RTS_UINTPTR param1;
};

struct FakeConfig {
    CMPID cmpId = 0;
    std::string name;
    bool bHasHook = true;
    /* Answer to one hook; default 0. */
    std::function<RTS_RESULT(RTS_UI32 hook, RTS_UINTPTR p1)> answer;
    const EXPORT_TABLE_ROW *pExports = nullptr;
    int externalExports = 0;
    RTS_RESULT importResult = ERR_OK;
    RTS_RESULT entryResult = ERR_OK;
    PF_CREATE_INSTANCE pfCreateInstance = nullptr;
    PF_DELETE_INSTANCE pfDeleteInstance = nullptr;
    int imports = 0;
    /* Runs inside the fake's import function (for example to import something itself). */
    std::function<void()> onImport;
};

constexpr int kMaxFakes = 12;

/* Configuration and recorded calls of all fakes; Reset() before each test. */
FakeConfig &Fake(int index);
std::vector<HookCall> &Calls();
void Reset();
PF_COMPONENT_ENTRY FakeEntry(int index);

/* Hooks recorded for one component, in order, without CH_COMM_CYCLE. */
std::vector<RTS_UI32> HooksOf(const std::string &component);
int CountOf(const std::string &component, RTS_UI32 hook);

} // namespace cmtest
