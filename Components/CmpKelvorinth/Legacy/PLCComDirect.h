// Connection to a controller runtime inside this process: the runtime module is loaded once and
// its symbol table, variable lists, status and project identity are used through eleven exported
// functions. Services the runtime does not offer fall back to the base, whose legacy services fail
// here because there is no service channel.
#pragma once

#include "PLCComBase.h"
#include "QuorvaneInterface.h"

/* The variable-list handle of this class. */
typedef struct tagDirectVarList {
    RTS_UI64 hRuntimeList;
    RTS_UI64 ulCount;
    VarValue **ppValues; /* one per variable, made by the first read */
    RTS_UI64 *pulCapacity; /* value bytes each of those buffers holds */
} DirectVarList;

class CPLCComDirect : public CPLCComBase {
public:
    CPLCComDirect(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger);
    ~CPLCComDirect() override;

    long Open() override;
    long Close() override { return PLCCOM_OK; }
    long Login() override { return PLCCOM_OK; }
    long Logout() override { return PLCCOM_OK; }
    long CheckProjectIds() override;
    long GetProjectName(char *pszBuffer, RTS_UI64 ulSize) override;
    long GetPlcStatus(RTS_I32 *piStatus) override;
    long LoadSymbols() override;
    long DeleteSymbols() override;
    long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols) override;
    void *DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange, RTS_UI64 ulFlags,
                        RTS_I64 *plResult) override;
    long DeleteVarList(void *pVarList, RTS_I32 bDeleteLocalListOnly) override;
    long SendVarList(void *pVarList, RTS_HANDLE hEvent, RTS_HANDLE hSem, RTS_I32 *piDone, RTS_I32 bGetChangedValues,
                     RTS_UI64 *pulVarFlags) override;
    long ReadVarList(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount) override;
    long GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount) override;
    long WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes) override;
    long WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                   const RTS_UI64 *pulSizes) override;
    long SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulRequestSize, RTS_UI8 **ppbyReply,
                     RTS_UI64 *pulReplySize) override;
    long GetPrjInfo3(PlcPrjInfo **ppPrjInfo) override;
    long GetDeviceInfo(PlcDeviceInfo **ppDeviceInfo) override;

protected:
    RTS_HANDLE m_hModule = RTS_INVALID_HANDLE;
    PFSymGetAllSymbols m_pfSymGetAllSymbols = nullptr;
    PFSymDefineVarList m_pfSymDefineVarList = nullptr;
    PFSymDeleteVarList m_pfSymDeleteVarList = nullptr;
    PFSymGetValueList m_pfSymGetValueList = nullptr;
    PFSymReadVarList m_pfSymReadVarList = nullptr;
    PFSymWriteVarList m_pfSymWriteVarList = nullptr;
    PFCtrlControllerStatus m_pfCtrlControllerStatus = nullptr;
    PFCtrlGetIdentity m_pfCtrlGetIdentity = nullptr;
    PFSymGetIdentity m_pfSymGetIdentity = nullptr;
    PFSymEnterAccess m_pfSymEnterAccess = nullptr;
    PFSymLeaveAccess m_pfSymLeaveAccess = nullptr;

private:
    void LoadModule();
    void FreeSymbolTable();
};
