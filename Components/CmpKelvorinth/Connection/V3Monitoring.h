// The monitoring services of a V3 connection as a part of it: the symbol file, its application session, lists read by address.
#pragma once

#include "RtsTypes.h"
#include "CmpBinTagUtil.h"
#include "PlcTypeDesc.h"
#include "SymbolStorage.h"
#include "VarValue.h"

class V3ServiceLink;
struct MoniState;
struct MoniVarList;

/* What the monitoring services use of the connection beyond its link: its settings, the
   operations it carries out itself and whether the last reply was one of the request's service. */
class V3MonitoringConnection {
public:
    /* The application the device's settings name, or null when none is given. */
    virtual const char *GivenApplicationName() const = 0;
    /* The symbol file directory and the project name of the settings (either may be null). */
    virtual const char *SymbolFilePath() const = 0;
    virtual const char *ProjectName() const = 0;
    virtual RTS_UI32 BufferSize() const = 0;
    /* The connection's LoadSymbols, which the connection may route back to these services. */
    virtual long LoadSymbols() = 0;
    virtual long GetApplicationStatus(RTS_I32 *piStatus, const char *pszApplication) = 0;
    virtual long UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32 iFlag) = 0;
    virtual long AppLogin(const char *pszApplication, RTS_UI32 *pulAppSessionId, RTS_GUID *pCodeGuid,
                          RTS_GUID *pDataGuid) = 0;
    virtual long AppLogout(RTS_UI32 ulAppSessionId) = 0;
    virtual bool ReplyIs(RTS_UI16 usGroup, RTS_UI16 usService) const = 0;

protected:
    V3MonitoringConnection() = default;
    ~V3MonitoringConnection() = default;
    V3MonitoringConnection(const V3MonitoringConnection &) = delete;
    V3MonitoringConnection &operator=(const V3MonitoringConnection &) = delete;
};

/* The symbol file found on the host or fetched from the controller into a cache beside the symbol
   path, parsed in monitoring mode; the application login that gives the session and DataGUID of the
   monitoring requests; the project check; lists of the file's symbols read and written by direct
   address (a read that does not fit one request, or that the controller cuts, goes on from the
   first entry not delivered); the byte swap of monitoring values by type code. */
class V3Monitoring {
public:
    V3Monitoring(V3ServiceLink &link, V3MonitoringConnection &connection) : m_link(link), m_c(connection) {}
    ~V3Monitoring() { Release(); }
    V3Monitoring(const V3Monitoring &) = delete;
    V3Monitoring &operator=(const V3Monitoring &) = delete;

    /* The connection's MONILoadSymbols, MONIDeleteSymbols, MONIGetSymbols, MONIGetTypes,
       MONIGetSymbolAddress and MONICheckProjectIds. The symbols and types stay the parser's. */
    long LoadSymbols();
    long DeleteSymbols();
    long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols);
    long GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes);
    long GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength);
    long CheckProjectIds();

    /* The connection's MONIDefineVarList, MONIDeleteVarList, MONIAddVarsToVarList,
       MONIRemoveVarsFromVarList, MONICopyVarListIndices, MONISendVarList, MONIGetVarListValues,
       MONIWriteVarList and MONIWriteVars. The list handle handed out is the caller's until
       DeleteVarList. */
    void *DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_UI64 ulFlags, RTS_I64 *plResult);
    long DeleteVarList(void *pVarList);
    long AddVars(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues);
    long RemoveVars(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount, VarValue ***pppValues);
    long CopyIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags);
    long Send(void *pVarList, RTS_I32 *piDone);
    long GetValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount);
    long WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes);
    long WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes);

    /* The connection's MONISwapBytes: a value between the controller's and the host's byte order by
       its type code; 0, or -2 for a code without a known element layout. */
    long SwapBytes(void *pValue, RTS_UI64 ulTypeCode, RTS_UI64 ulLength, RTS_UI8 byElementSize);

    /* Drops the parser and the state without logging out (the connection is going away). */
    void Release();

private:
    /* The state, made at its first use; null without memory. */
    MoniState *State();
    long Exit(const char *pszOperation, long lResult);
    const SymbolEntry *FindSymbol(const char *pszName);
    long DefineEntries(MoniVarList *pList, const char **ppszNames, RTS_UI64 ulFirst, RTS_UI64 ulCount);
    /* Tag 1 (application session and DataGUID), then the start of the items tag. */
    RTS_RESULT StartItems(BTAG_WRITER *w, RTS_UI32 ulItemsTag);
    void EncodeReadItems(MoniVarList *pList);
    /* The read and write of a list of entries (the write swaps a scratch copy). */
    long Read(MoniVarList *pList);
    long Write(RTS_UI64 ulCount, const SymbolEntry *const *ppSymbols, const void *const *ppValues,
               const RTS_UI64 *pulSizes);
    /* Reverses n bytes when the controller's byte order is not the host's. */
    void Reverse(void *p, RTS_UI64 n) const;
    RTS_UI16 Order16(RTS_UI16 v) const;

    V3ServiceLink &m_link;
    V3MonitoringConnection &m_c;
    MoniState *m_pState = nullptr;
};
