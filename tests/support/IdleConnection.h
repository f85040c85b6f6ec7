// A client-library connection that answers every call but SendService at once and with nothing: the
// base of the test and fuzz connections that only script service replies.
#pragma once

#include "PLCComBase.h"

class IdleConnection : public CPLCComBase {
public:
    using CPLCComBase::CPLCComBase;

    long Open() override { return 0; }
    long Close() override { return 0; }
    long Login() override { return 0; }
    long Logout() override { return 0; }
    long CheckProjectIds() override { return 0; }
    long GetProjectName(char *, RTS_UI64) override { return 0; }
    long LoadSymbols() override { return 0; }
    long DeleteSymbols() override { return 0; }
    long GetSymbols(SymbolEntry **, RTS_UI64 *) override { return 0; }
    void *DefineVarList(const char **, RTS_UI64, RTS_I32, RTS_UI64, RTS_I64 *) override { return nullptr; }
    long DeleteVarList(void *, RTS_I32) override { return 0; }
    long SendVarList(void *, RTS_HANDLE, RTS_HANDLE, RTS_I32 *, RTS_I32, RTS_UI64 *) override { return 0; }
    long ReadVarList(void *, VarValue ***, RTS_UI64 *) override { return 0; }
    long GetVarListValues(void *, VarValue ***, RTS_UI64 *) override { return 0; }
    long WriteVarList(void *, RTS_UI64, const void *const *, const RTS_UI64 *) override { return 0; }
    long WriteVars(const char **, RTS_UI64, const void *const *, const RTS_UI64 *) override { return 0; }
};
