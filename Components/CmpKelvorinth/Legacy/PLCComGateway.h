// Connection over the legacy (V2) gateway path, which this system does not offer: the object
// exists for the handler's interactive configuration, is never usable (init status 3) and every
// operation that would need the gateway fails without sending anything.
#pragma once

#include "PLCComBase.h"

class CPLCComGateway : public CPLCComBase {
public:
    CPLCComGateway(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger);
    ~CPLCComGateway() override;

    long SetConfigInteractive(PlcConfig *pConfig, PlcDeviceDesc *pDevice) override;
    long Open() override;
    long Close() override;
    long Login() override;
    long Logout() override;
    long SetProjectName(const char *pszProjectName) override;
    long CheckProjectIds() override;
    long CheckConnection() override;
    long GetProjectName(char *pszBuffer, RTS_UI64 ulSize) override;
    long GetPlcStatus(RTS_I32 *piStatus) override;
    long LoadSymbols() override;
    long LoadSymbolsOffline() override;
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

    /* The two gateway operations of this class: reading the gateway's information and selecting
       a device behind it. Neither is offered. */
    virtual long GetGatewayInfo();
    virtual long SelectGatewayDevice();

    /* Asked by the handler after a wrong gateway password; never reached, since Open never
       reports one. */
    long SetGatewayPassword(const char *pszPassword);

private:
    GatewayConnection m_gateway;
    PlcDeviceDesc m_device;
};
