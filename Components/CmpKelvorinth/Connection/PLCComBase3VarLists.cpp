// The variable-list operations of a V3 connection, carried out by its part V3VarLists: the
// definitions, reads and writes of lists and the writes of single variables by name.
#include "PLCComBase3.h"

// Forwards the variable-list operations to m_varLists, which keeps the lists behind opaque
// handles. A list is defined first, then sent to read its values, after which the values or the
// changed ones can be fetched, and finally deleted. Defining a list and adding to one share
// DefineVarListBase; the handle passed in tells them apart, null for a new list and an existing
// handle for an extension.
void *CPLCComBase3::DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange, RTS_UI64 ulFlags,
                                  RTS_I64 *plResult)
{
    void *h = nullptr;
    const long r = DefineVarListBase(&h, ppszNames, ulCount, bDataChange, nullptr, ulFlags);
    // The reason for a failure is reported through plResult alone, since the return value can
    // merely say that there is no handle.
    if (plResult != nullptr)
        *plResult = r;
    return r == 0 ? h : nullptr;
}

long CPLCComBase3::AddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues)
{
    // A null handle must be stopped here, because DefineVarListBase receives a null handle when a
    // new list is to be created.
    if (pVarList == nullptr)
        return PLCCOM_FAILED;
    // Works on a local copy of the handle, so the caller's own handle variable is not touched by
    // this call.
    void *h = pVarList;
    return DefineVarListBase(&h, ppszNames, ulCount, 0, pppValues, 0);
}

long CPLCComBase3::DefineVarListBase(void **phVarList, const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange,
                                     VarValue ***pppValues, RTS_UI64 ulOptions)
{
    return m_varLists.Define(phVarList, ppszNames, ulCount, bDataChange, pppValues, ulOptions);
}

long CPLCComBase3::DeleteVarList(void *pVarList, RTS_I32 bDeleteLocalListOnly)
{
    return m_varLists.Delete(pVarList, bDeleteLocalListOnly);
}

long CPLCComBase3::RemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount, VarValue ***pppValues)
{
    return m_varLists.RemoveVars(pVarList, pulIndices, ulCount, pppValues);
}

long CPLCComBase3::CopyVarListIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags)
{
    return m_varLists.CopyIndices(pVarList, pulArray, ulSize, ulFlags);
}

/* The event handle is not used: the read completes before the call returns. */
long CPLCComBase3::SendVarList(void *pVarList, RTS_HANDLE, RTS_HANDLE hSem, RTS_I32 *piDone, RTS_I32 bGetChangedValues,
                               RTS_UI64 *pulVarFlags)
{
    return m_varLists.Send(pVarList, hSem, piDone, bGetChangedValues, pulVarFlags);
}

long CPLCComBase3::ReadVarList(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    // Reads without event, semaphore, done flag or change detection. If the read fails, its code
    // is returned and the caller's output parameters are left as they were.
    long r = SendVarList(pVarList, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 0, nullptr);
    return r == 0 ? GetVarListValues(pVarList, pppValues, pulCount) : r;
}


long CPLCComBase3::GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    return m_varLists.GetValues(pVarList, pppValues, pulCount);
}

long CPLCComBase3::GetChangedVarList(void *pVarList, RTS_UI64 *pulVarFlags, VarValue ***pppValues, RTS_UI64 *pulCount,
                                     RTS_UI64 **ppulChanged, RTS_UI64 *pulNumChanged)
{
    return m_varLists.GetChanged(pVarList, pulVarFlags, pppValues, pulCount, ppulChanged, pulNumChanged);
}

long CPLCComBase3::WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    return m_varLists.Write(pVarList, ulCount, ppValues, pulSizes);
}

long CPLCComBase3::WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    return m_varLists.WriteVars(ppszNames, ulCount, ppValues, pulSizes);
}
