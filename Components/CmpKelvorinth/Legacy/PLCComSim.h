// Offline controller simulated from a binary symbol file ("sdb-file"): the file's variables sorted
// by name, their values in per-POU memory of this process, variable lists over it, a settable
// status and local file services.
#pragma once

#include "PLCComBase.h"
#include "SimVarList.h"
#include "SimValueMemory.h"

/* What a parse of a symbol file gives. */
typedef struct tagSdbSymbolInfo {
    RTS_UI64 ulProjectId;
    RTS_UI64 ulNumOfSymbols;
    SymbolEntry *pSymbols; /* new[]; each entry's name new[], its type text in pszTypeTexts */
    char *pszTypeTexts;    /* new[]: every type text once, shared by the variables of the type */
    RTS_UI64 ulTypeTextsSize;
} SdbSymbolInfo;

/* Frees the entries and texts of a parse and clears the record (null is ignored). */
void SdbSymbolInfoFree(SdbSymbolInfo *pInfo);

class CPLCComSim : public CPLCComBase {
public:
    CPLCComSim(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger);
    ~CPLCComSim() override;

    long Open() override { return PLCCOM_OK; }
    long Close() override { return PLCCOM_OK; }
    long Login() override { return PLCCOM_OK; }
    long Logout() override { return PLCCOM_OK; }
    long CheckProjectIds() override;
    long GetProjectName(char *pszBuffer, RTS_UI64 ulSize) override;
    long GetPlcStatus(RTS_I32 *piStatus) override;
    long SetPlcStatus(RTS_I32 iStatus) override;
    long ResetPlc(RTS_I32 iCommand) override;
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
    long UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32 iFlag) override;
    long DownloadFile(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32 iFlag) override;
    long FileRename(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult) override;
    long FileDelete(const char *pszName, RTS_I32 *piResult) override;
    long ReadDirectory(NameList **ppList, const char *pszDirectory, RTS_I32 *piResult) override;
    long GetPrjInfo3(PlcPrjInfo **ppPrjInfo) override;
    long GetDeviceInfo(PlcDeviceInfo **ppDeviceInfo) override;

    /* 1 when the image parsed; the out-record then owns a new symbol table. */
    virtual RTS_I32 ParseBinarySymFile(const RTS_UI8 *pbyImage, RTS_UI64 ulSize, SdbSymbolInfo *pInfo,
                                       RTS_UI16 *pusHighestPouRef);
    /* Stable sort by name, ignoring case; 0 without a table or for a negative count. */
    virtual RTS_I32 SortSymbolList(SymbolEntry *pSymbols, RTS_I64 lCount);

    /* Index of the first entry whose name equals the given one ignoring case; the count when none. */
    RTS_UI64 FindSymbolByName(const char *pszName) const;

private:
    /* The value bytes of one of the loaded symbols; null for any other entry. */
    RTS_UI8 *ValueBuffer(const SymbolEntry *pSymbol) const;
    /* Writes one symbol's value from src, no further than *pulSize when given. */
    void WriteValue(const SymbolEntry *pSymbol, const RTS_UI8 *src, const RTS_UI64 *pulSize);
    void ReleaseValueMemory();

    RTS_UI8 m_bReserved = 0;
    RTS_UI64 m_ulSdbProjectId = 0;
    RTS_UI64 m_ulSdbSymbols = 0;
    SymbolEntry *m_pSdbSymbols = nullptr;
    /* Value memory: every symbol lies in exactly one POU slot, so one zeroed block holds the
       values of all slots, each symbol's bytes at its own offset (a bit takes one byte). */
    RTS_UI8 *m_pValueMemory = nullptr;
    char *m_pszTypeTexts = nullptr; /* the type texts the symbols share */
    RTS_UI64 m_ulTypeTextsSize = 0;
    SimWrittenPages m_written;
    RTS_UI64 *m_pulValueOffsets = nullptr; /* by symbol index */
    RTS_UI32 m_ulPouSlots = 0;             /* up to 65536: one more than the highest 16-bit reference */
    RTS_I32 m_iStatus = 0;
};
