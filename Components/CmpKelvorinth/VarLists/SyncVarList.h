// The record of one synchronous variable list: defined once on the controller, then read or
// written whenever the caller asks. A list with write access keeps its names while the handler
// writes through into its cyclic lists, so that a write can find them there.
#pragma once

#include "RtsTypes.h"
#include "SymbolStorage.h"

class CKelvorinth;

class SyncVarList {
public:
    SyncVarList(CKelvorinth *pHandler, const char *const *ppszSymbols, RTS_UI64 ulNumOfSymbols, RTS_UI64 ulFlags);
    ~SyncVarList();
    SyncVarList(const SyncVarList &) = delete;
    SyncVarList &operator=(const SyncVarList &) = delete;

    CKelvorinth *m_pHandler;
    RTS_UI64 m_ulNumOfSymbols;
    RTS_UI64 m_ulFlags;
    const char **m_ppszSymbols; /* texts in m_pStringPool; null when no names are kept */
    StringPool *m_pStringPool;
    void *m_hVarList; /* the connection's list */
    RTS_UI32 m_bValid;

private:
    void FreeNames();
};
