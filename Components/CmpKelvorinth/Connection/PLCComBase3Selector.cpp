// Routing of the symbol and variable-list operations to the IEC variable-access services or to
// their monitoring twins.
#include "PLCComBase3Selector.h"
#include "PlcConfig.h"
#include "LogClasses.h"

// Routes each symbol and variable-list operation overridden here to one of two implementations:
// the method with the MONI prefix or the one in CPLCComBase3. The constructor hands its arguments
// to the base class and then turns one device parameter into m_bUseMonitoringServices. Every other
// method tests that flag and passes arguments and result through unchanged. As these methods leave
// the flag alone, a list handle or an expanded array obtained from one side is handed back to that
// same side by later calls.
CPLCComBase3Selector::CPLCComBase3Selector(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice,
                                           PF_PLCCOM3_QUERY pfQuery, void *pQueryUser,
                                           PF_PLCCOM3_CREDENTIALS pfCredentials, void *pCredentialsUser,
                                           PF_PLCCOM3_NEW_USER pfNewUser, void *pNewUserUser, RTS_HANDLE hLogger)
    : CPLCComBase3(pConfig, pDevice, pfQuery, pQueryUser, pfCredentials, pCredentialsUser, pfNewUser, pNewUserUser,
                   hLogger)
{
    // A result of 0 selects the base side; other values, for instance 2 or -1, are stored as 1.
    // The base constructor has already run at this point, so a virtual call made during it could
    // not have reached the overrides below.
    m_bUseMonitoringServices = GetDeviceParamInt("UseMonitoringServices", 0, pDevice) != 0 ? 1u : 0u;
}

long CPLCComBase3Selector::CheckProjectIds()
{
    // The explicit CPLCComBase3:: is needed: an unqualified call would be dispatched virtually to
    // this same method and recurse without end. The same holds for the other methods of this
    // class.
    return m_bUseMonitoringServices ? MONICheckProjectIds() : CPLCComBase3::CheckProjectIds();
}

long CPLCComBase3Selector::LoadSymbols()
{
    // Also reached from inside the base class: CPLCComBase3::GetSymbols passes the symbol table a
    // callback that calls LoadSymbols() virtually, so a load started from there passes through
    // this choice too.
    return m_bUseMonitoringServices ? MONILoadSymbols() : CPLCComBase3::LoadSymbols();
}

long CPLCComBase3Selector::DeleteSymbols()
{
    return m_bUseMonitoringServices ? MONIDeleteSymbols() : CPLCComBase3::DeleteSymbols();
}

long CPLCComBase3Selector::GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols)
{
    return m_bUseMonitoringServices ? MONIGetSymbols(ppSymbols, pulNumOfSymbols)
                                    : CPLCComBase3::GetSymbols(ppSymbols, pulNumOfSymbols);
}

long CPLCComBase3Selector::GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength)
{
    return m_bUseMonitoringServices ? MONIGetSymbolAddress(ulIndex, pszBuffer, lLength)
                                    : CPLCComBase3::GetSymbolAddress(ulIndex, pszBuffer, lLength);
}

long CPLCComBase3Selector::ExpandSymbol(const char *pszName, SymbolEntry **ppElements, RTS_UI64 *pulCount)
{
    return m_bUseMonitoringServices ? MONIExpandSymbol(pszName, ppElements, pulCount)
                                    : CPLCComBase3::ExpandSymbol(pszName, ppElements, pulCount);
}

long CPLCComBase3Selector::ReleaseExpandedSymbols(SymbolEntry *pElements)
{
    // The array has to be released by the side that expanded it. The flag guarantees that as long
    // as it keeps its value between ExpandSymbol and this call.
    return m_bUseMonitoringServices ? MONIReleaseExpandedSymbols(pElements)
                                    : CPLCComBase3::ReleaseExpandedSymbols(pElements);
}

long CPLCComBase3Selector::GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes)
{
    // The two sides differ in kind here: the base version clears both outputs and answers
    // PLCCOM_NOT_SUPPORTED, so a type list can come from the monitoring side alone.
    return m_bUseMonitoringServices ? MONIGetTypes(ppTypes, pulNumOfTypes) : CPLCComBase3::GetTypes(ppTypes, pulNumOfTypes);
}

void *CPLCComBase3Selector::DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange,
                                          RTS_UI64 ulFlags, RTS_I64 *plResult)
{
    // The returned handle is an opaque pointer of the side that defined the list. It carries no
    // mark of its origin, so the list methods below rely on the flag being the same as it was
    // here.
    return m_bUseMonitoringServices ? MONIDefineVarList(ppszNames, ulCount, bDataChange, ulFlags, plResult)
                                    : CPLCComBase3::DefineVarList(ppszNames, ulCount, bDataChange, ulFlags, plResult);
}

long CPLCComBase3Selector::DeleteVarList(void *pVarList, RTS_I32 bDeleteLocalListOnly)
{
    return m_bUseMonitoringServices ? MONIDeleteVarList(pVarList, bDeleteLocalListOnly)
                                    : CPLCComBase3::DeleteVarList(pVarList, bDeleteLocalListOnly);
}

long CPLCComBase3Selector::AddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount,
                                            VarValue ***pppValues)
{
    return m_bUseMonitoringServices ? MONIAddVarsToVarList(pVarList, ppszNames, ulCount, pppValues)
                                    : CPLCComBase3::AddVarsToVarList(pVarList, ppszNames, ulCount, pppValues);
}

long CPLCComBase3Selector::RemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount,
                                                 VarValue ***pppValues)
{
    return m_bUseMonitoringServices ? MONIRemoveVarsFromVarList(pVarList, pulIndices, ulCount, pppValues)
                                    : CPLCComBase3::RemoveVarsFromVarList(pVarList, pulIndices, ulCount, pppValues);
}

long CPLCComBase3Selector::CopyVarListIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags)
{
    return m_bUseMonitoringServices ? MONICopyVarListIndices(pVarList, pulArray, ulSize, ulFlags)
                                    : CPLCComBase3::CopyVarListIndices(pVarList, pulArray, ulSize, ulFlags);
}

long CPLCComBase3Selector::SendVarList(void *pVarList, RTS_HANDLE hEvent, RTS_HANDLE hSem, RTS_I32 *piDone,
                                       RTS_I32 bGetChangedValues, RTS_UI64 *pulVarFlags)
{
    // The base version ignores hEvent, while the monitoring version is given it along with the
    // semaphore and the done flag. CPLCComBase3::ReadVarList calls SendVarList and then
    // GetVarListValues virtually, so both of its steps end up on the side chosen here.
    return m_bUseMonitoringServices
               ? MONISendVarList(pVarList, hEvent, hSem, piDone, bGetChangedValues, pulVarFlags)
               : CPLCComBase3::SendVarList(pVarList, hEvent, hSem, piDone, bGetChangedValues, pulVarFlags);
}

long CPLCComBase3Selector::GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    return m_bUseMonitoringServices ? MONIGetVarListValues(pVarList, pppValues, pulCount)
                                    : CPLCComBase3::GetVarListValues(pVarList, pppValues, pulCount);
}

long CPLCComBase3Selector::GetChangedVarList(void *pVarList, RTS_UI64 *pulVarFlags, VarValue ***pppValues,
                                             RTS_UI64 *pulCount, RTS_UI64 **ppulChanged, RTS_UI64 *pulNumChanged)
{
    return m_bUseMonitoringServices
               ? MONIGetChangedVarList(pVarList, pulVarFlags, pppValues, pulCount, ppulChanged, pulNumChanged)
               : CPLCComBase3::GetChangedVarList(pVarList, pulVarFlags, pppValues, pulCount, ppulChanged, pulNumChanged);
}

long CPLCComBase3Selector::WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues,
                                        const RTS_UI64 *pulSizes)
{
    return m_bUseMonitoringServices ? MONIWriteVarList(pVarList, ulCount, ppValues, pulSizes)
                                    : CPLCComBase3::WriteVarList(pVarList, ulCount, ppValues, pulSizes);
}

long CPLCComBase3Selector::WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                                     const RTS_UI64 *pulSizes)
{
    return m_bUseMonitoringServices ? MONIWriteVars(ppszNames, ulCount, ppValues, pulSizes)
                                    : CPLCComBase3::WriteVars(ppszNames, ulCount, ppValues, pulSizes);
}
