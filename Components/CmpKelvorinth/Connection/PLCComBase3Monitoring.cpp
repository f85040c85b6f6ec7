// The monitoring operations of a V3 connection, carried out by its part V3Monitoring: the symbol
// file and its application session, the monitoring lists and the byte swap of their values.
#include "PLCComBase3.h"

long CPLCComBase3::MONILoadSymbols() { return m_monitoring.LoadSymbols(); }

long CPLCComBase3::MONIDeleteSymbols() { return m_monitoring.DeleteSymbols(); }

long CPLCComBase3::MONIGetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols)
{
    return m_monitoring.GetSymbols(ppSymbols, pulNumOfSymbols);
}

long CPLCComBase3::MONIGetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes)
{
    return m_monitoring.GetTypes(ppTypes, pulNumOfTypes);
}

long CPLCComBase3::MONIGetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength)
{
    return m_monitoring.GetSymbolAddress(ulIndex, pszBuffer, lLength);
}

long CPLCComBase3::MONIExpandSymbol(const char *, SymbolEntry **, RTS_UI64 *) { return PLCCOM_UNKNOWN_TYPE; }

long CPLCComBase3::MONIReleaseExpandedSymbols(SymbolEntry *) { return PLCCOM_FAILED; }

long CPLCComBase3::MONICheckProjectIds() { return m_monitoring.CheckProjectIds(); }

long CPLCComBase3::MONISwapBytes(void *pValue, RTS_UI64 ulTypeCode, RTS_UI64 ulLength, RTS_UI8 byElementSize)
{
    return m_monitoring.SwapBytes(pValue, ulTypeCode, ulLength, byElementSize);
}

/* The data-change flag is not used: monitoring lists are read when asked. */
void *CPLCComBase3::MONIDefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32, RTS_UI64 ulFlags,
                                      RTS_I64 *plResult)
{
    return m_monitoring.DefineVarList(ppszNames, ulCount, ulFlags, plResult);
}

/* Monitoring lists live on the host only: there is nothing to delete at the controller. */
long CPLCComBase3::MONIDeleteVarList(void *pVarList, RTS_I32) { return m_monitoring.DeleteVarList(pVarList); }

long CPLCComBase3::MONIAddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues)
{
    return m_monitoring.AddVars(pVarList, ppszNames, ulCount, pppValues);
}

long CPLCComBase3::MONIRemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount,
                                             VarValue ***pppValues)
{
    return m_monitoring.RemoveVars(pVarList, pulIndices, ulCount, pppValues);
}

long CPLCComBase3::MONICopyVarListIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags)
{
    return m_monitoring.CopyIndices(pVarList, pulArray, ulSize, ulFlags);
}

/* The read completes before the call returns: the event, the semaphore and the changed-values
   request are not used. */
long CPLCComBase3::MONISendVarList(void *pVarList, RTS_HANDLE, RTS_HANDLE, RTS_I32 *piDone, RTS_I32, RTS_UI64 *)
{
    return m_monitoring.Send(pVarList, piDone);
}

long CPLCComBase3::MONIGetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    return m_monitoring.GetValues(pVarList, pppValues, pulCount);
}

long CPLCComBase3::MONIGetChangedVarList(void *, RTS_UI64 *, VarValue ***, RTS_UI64 *, RTS_UI64 **, RTS_UI64 *)
{
    return PLCCOM_NOT_SUPPORTED;
}

long CPLCComBase3::MONIWriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    return m_monitoring.WriteVarList(pVarList, ulCount, ppValues, pulSizes);
}

long CPLCComBase3::MONIWriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                                 const RTS_UI64 *pulSizes)
{
    return m_monitoring.WriteVars(ppszNames, ulCount, ppValues, pulSizes);
}
