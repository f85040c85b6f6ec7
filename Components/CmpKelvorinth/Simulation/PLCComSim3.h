// Offline controller simulated from an XML symbol configuration: the symbols of the file, their
// values in one block of memory of this process, variable lists over it and local file services.
#pragma once

#include "PLCComBase.h"
#include "XmlSymbolParser.h"
#include "SymbolFileGuard.h"
#include "SimVarList.h"
#include "SimValueMemory.h"

// Answers the controller interface from local state, so connecting and logging in succeed without
// doing anything and set no state the other methods need. What does matter is the symbol load: it
// fills the tables, the value block and the page record, which then live and end together. Names
// lead to table entries, entries to offsets in the block, and lists and direct writes both use
// that path. The object owns raw memory and the parser, so it must not be copied.
class CPLCComSim3 : public CPLCComBase {
public:
    CPLCComSim3(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger);
    ~CPLCComSim3() override;

    long Open() override { return PLCCOM_OK; }
    long Close() override { return PLCCOM_OK; }
    long Login() override { return PLCCOM_OK; }
    long Logout() override { return PLCCOM_OK; }
    long CheckProjectIds() override { return PLCCOM_OK; }
    long GetProjectName(char *pszBuffer, RTS_UI64 ulSize) override;
    long GetPlcStatus(RTS_I32 *piStatus) override;
    long SetPlcStatus(RTS_I32 iStatus) override;
    long ResetPlc(RTS_I32 iCommand) override;
    long LoadSymbols() override;
    long DeleteSymbols() override;
    long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols) override;
    long GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength) override;
    long GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes) override;
    void *DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange, RTS_UI64 ulFlags,
                        RTS_I64 *plResult) override;
    long DeleteVarList(void *pVarList, RTS_I32 bDeleteLocalListOnly) override;
    long AddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues) override;
    long RemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount,
                               VarValue ***pppValues) override;
    long SendVarList(void *pVarList, RTS_HANDLE hEvent, RTS_HANDLE hSem, RTS_I32 *piDone, RTS_I32 bGetChangedValues,
                     RTS_UI64 *pulVarFlags) override;
    long ReadVarList(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount) override;
    long GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount) override;
    long WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes) override;
    long WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                   const RTS_UI64 *pulSizes) override;
    long SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulRequestSize, RTS_UI8 **ppbyReply,
                     RTS_UI64 *pulReplySize) override;
    long UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32 iFlag) override;
    long DownloadFile(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32 iFlag) override;
    long FileRename(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult) override;
    long FileDelete(const char *pszName, RTS_I32 *piResult) override;
    long ReadDirectory(NameList **ppList, const char *pszDirectory, RTS_I32 *piResult) override;
    long GetPrjInfo3(PlcPrjInfo **ppPrjInfo) override;
    long GetDeviceInfo(PlcDeviceInfo **ppDeviceInfo) override;

private:
    // Null for an unknown name and also while no table is loaded. The entry belongs to the table
    // and ends with DeleteSymbols.
    SymbolEntry *FindSymbol(const char *pszName) const;
    /* Steps of a write: the size check, the string limits and the bounded copy. */
    long WriteOne(const SymbolEntry *pSymbol, const void *pValue, const RTS_UI64 *pulSize, const char *pszWhat,
                  const char *pszName);
    /* The canonical path of a candidate inside the symbol base directory, or empty when refused. */
    bool Confine(const char *pszCandidate, char *pszOut, size_t nOut);
    // Also fills pszCanonical, which LoadSymbols goes on to use for the parser.
    RTS_UI64 CandidateSize(const char *pszCandidate, char *pszCanonical, size_t nOut);

    // Merely stored: no read or write of values depends on it.
    RTS_I32 m_iPlcStatus = 0;
    // Runs parallel to m_pSymbols, with the same index; the array or a single entry may be null.
    char **m_ppszDirectAddresses = nullptr;
    // Bytes in the value block, as summed up by the parser; m_written is set up for the same size.
    RTS_UI64 m_ulTotalSize = 0;
    // Null until a load has succeeded; reads and writes check this before they copy.
    RTS_UI8 *m_pValueMemory = nullptr;
    SimWrittenPages m_written;
    // Must live as long as the symbols and types are in use, since their release goes through it.
    CXmlSymbolParser *m_pParser = nullptr;
    // Both switches are read once from the device parameters and given to each new parser; without
    // a device description they stay 0.
    RTS_I32 m_bDontExpandSimple = 0;
    RTS_I32 m_bDontExpandComplex = 0;
};
