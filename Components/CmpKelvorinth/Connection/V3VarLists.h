// The variable lists of a V3 connection as a part of it: defined, read, written and shrunk at the controller.
#pragma once

#include "RtsTypes.h"
#include "SymbolStorage.h"
#include "VarValue.h"

class V3ServiceLink;
class V3SymbolTable;
struct V3VarList;
struct V3VarRead;
struct V3VarWrite;

/* The connection operations the lists use, in the connection's own semantics. */
class V3VarListConnection {
public:
    /* Loads the symbol table when it is not yet (variables defined by address). */
    virtual long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols) = 0;
    /* Size and type of a variable written by name. */
    virtual long GetSymbol(const char *pszName, SymbolEntry *pSymbol) = 0;
    /* The last exchange got a reply, but not one of the request's group and service. */
    virtual bool ReplyRejected() const = 0;

protected:
    V3VarListConnection() = default;
    ~V3VarListConnection() = default;
    V3VarListConnection(const V3VarListConnection &) = delete;
    V3VarListConnection &operator=(const V3VarListConnection &) = delete;
};

/* Lists defined at the controller in one extended list or a chain of parts, read in passes, written
   whole or in pieces, variables added and removed, and writes of single variables by name. */
class V3VarLists {
public:
    /* The flags are the connection's: the host's byte order and its address settings, read at each
       use. The list handles handed out are the callers' until DeleteVarList. */
    V3VarLists(V3ServiceLink &link, V3VarListConnection &connection, V3SymbolTable &symbols, const RTS_I32 &iHostBigEndian,
               const RTS_UI32 &bClientAddressResolution, const RTS_UI32 &bRecallAddressInformation)
        : m_link(link), m_c(connection), m_symbols(symbols), m_iHostBigEndian(iHostBigEndian),
          m_bClientAddressResolution(bClientAddressResolution), m_bRecallAddressInformation(bRecallAddressInformation)
    {
    }
    V3VarLists(const V3VarLists &) = delete;
    V3VarLists &operator=(const V3VarLists &) = delete;

    /* The connection's DefineVarListBase, DeleteVarList, RemoveVarsFromVarList,
       CopyVarListIndices, SendVarList, GetVarListValues, GetChangedVarList, WriteVarList and
       WriteVars. */
    long Define(void **phVarList, const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange, VarValue ***pppValues,
                RTS_UI64 ulOptions);
    long Delete(void *pVarList, RTS_I32 bDeleteLocalListOnly);
    long RemoveVars(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount, VarValue ***pppValues);
    long CopyIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags);
    long Send(void *pVarList, RTS_HANDLE hSem, RTS_I32 *piDone, RTS_I32 bGetChangedValues, RTS_UI64 *pulVarFlags);
    long GetValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount);
    long GetChanged(void *pVarList, RTS_UI64 *pulVarFlags, VarValue ***pppValues, RTS_UI64 *pulCount,
                    RTS_UI64 **ppulChanged, RTS_UI64 *pulNumChanged);
    long Write(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes);
    long WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes);

private:
    /* One read pass over the parts of a list, and the write requests of a run of values (a list
       part or variables by name); their results as the connection's states. */
    long ReadPass(V3VarList *pHead, V3VarRead &read, bool bSelected);
    long WriteRun(V3VarWrite &run, const char *pszOperation);

    V3ServiceLink &m_link;
    V3VarListConnection &m_c;
    V3SymbolTable &m_symbols;
    const RTS_I32 &m_iHostBigEndian;
    const RTS_UI32 &m_bClientAddressResolution;
    const RTS_UI32 &m_bRecallAddressInformation;
};
