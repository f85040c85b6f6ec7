// The V3 connection layer that decides once, at construction, whether the symbol and variable-list
// operations are served by the IEC variable-access services or by the monitoring services, and the
// byte-order conversion of monitoring values by type code.
#pragma once

#include "PLCComBase3.h"

// Sits between CPLCComBase3 and a concrete connection class such as CPLCComGateway3 and overrides
// the operations that exist in two variants. Callers keep using the virtual interface of the base
// class and need not know which variant answers. An operation that is not overridden here, such as
// GetSymbol or ReadVarList, runs the base code, which may still come back to these overrides
// through virtual calls.
class CPLCComBase3Selector : public CPLCComBase3 {
public:
    CPLCComBase3Selector(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, PF_PLCCOM3_QUERY pfQuery,
                         void *pQueryUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void *pCredentialsUser,
                         PF_PLCCOM3_NEW_USER pfNewUser, void *pNewUserUser, RTS_HANDLE hLogger);
    ~CPLCComBase3Selector() override = default;

    long CheckProjectIds() override;
    long LoadSymbols() override;
    long DeleteSymbols() override;
    long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols) override;
    long GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength) override;
    long ExpandSymbol(const char *pszName, SymbolEntry **ppElements, RTS_UI64 *pulCount) override;
    long ReleaseExpandedSymbols(SymbolEntry *pElements) override;
    long GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes) override;
    void *DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange, RTS_UI64 ulFlags,
                        RTS_I64 *plResult) override;
    long DeleteVarList(void *pVarList, RTS_I32 bDeleteLocalListOnly) override;
    long AddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues) override;
    long RemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount,
                               VarValue ***pppValues) override;
    long CopyVarListIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags) override;
    long SendVarList(void *pVarList, RTS_HANDLE hEvent, RTS_HANDLE hSem, RTS_I32 *piDone, RTS_I32 bGetChangedValues,
                     RTS_UI64 *pulVarFlags) override;
    long GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount) override;
    long GetChangedVarList(void *pVarList, RTS_UI64 *pulVarFlags, VarValue ***pppValues, RTS_UI64 *pulCount,
                           RTS_UI64 **ppulChanged, RTS_UI64 *pulNumChanged) override;
    long WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes) override;
    long WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                   const RTS_UI64 *pulSizes) override;

    // Lets other code ask which side is in use without access to the protected flag.
    bool UsesMonitoringServices() const { return m_bUseMonitoringServices != 0; }

protected:
    // Holds 0 or 1. It starts at 0, the base side, until the constructor body has read the device
    // parameter. Changing it while lists or expanded symbols exist would send their handles to the
    // side that did not create them.
    RTS_UI32 m_bUseMonitoringServices = 0;
};
