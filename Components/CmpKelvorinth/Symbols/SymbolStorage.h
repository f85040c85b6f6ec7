// Symbol records of the client library and the three small containers the connections keep them
// in: a growable symbol list, a name list for directory contents and a chunked text pool.
#pragma once

#include "RtsTypes.h"

class V3TypeDescriptions;

/* One controller variable. Which texts an entry owns depends on its producer. */
typedef struct tagSymbolEntry {
    char *pszName;
    RTS_UI64 ulTypeId; /* type code; all ones for an entry that describes no variable */
    char *pszType;
    RTS_UI16 usArea;   /* 0 M, 1 I, 2 Q */
    RTS_UI64 ulOffset; /* for a bit (size 0): offset >> 4 is the address, the low 4 bits the bit */
    RTS_UI64 ulSize;
    RTS_UI8 cAccess;     /* 'r', 'w', 'b' or 'n' */
    RTS_UI8 cAccessHigh; /* high byte of a 16-bit access value, or 0 */
    RTS_UI8 bySwapSize;  /* element width for byte-order conversion */
} SymbolEntry;

void SymbolEntryInit(SymbolEntry *pEntry);
void SymbolEntryRelease(SymbolEntry *pEntry);
void SymbolEntryFree(SymbolEntry *pEntry);

/* A V3 browse node as CSymbolList::Build reads it. */
typedef struct tagSymbolBrowseNode {
    RTS_I32 iTypeClass;
    RTS_UI16 usAccess; /* 1 read, 2 write, 3 read-write */
    RTS_UI64 ulSize;
    RTS_UI64 ulTypeParam1;
    RTS_UI64 ulTypeParam2;
    char *pszName; /* ownership passes to the list */
} SymbolBrowseNode;

/* Entries made from V3 browse nodes; type text and code come from the type descriptions of the
   owning connection (type parameters: interface, type node), "NONE" without them. */
class CSymbolList {
public:
    CSymbolList(RTS_UI64 ulStep, V3TypeDescriptions *pTypes);
    virtual ~CSymbolList();
    virtual RTS_I32 Build(SymbolBrowseNode *pNode);
    virtual SymbolEntry *GetItems() { return m_pEntries; }
    virtual RTS_UI64 GetCount() { return m_ulCount; }

    CSymbolList(const CSymbolList &) = delete;
    CSymbolList &operator=(const CSymbolList &) = delete;

private:
    V3TypeDescriptions *m_pTypes;
    RTS_UI64 m_ulStep;
    RTS_UI64 m_ulCapacity;
    RTS_UI64 m_ulCount;
    SymbolEntry *m_pEntries;
};

typedef struct tagNameEntry {
    RTS_UI32 ulWord; /* low byte: kind; bits 8..31: signed value */
    char *pszName;
} NameEntry;

typedef struct tagNameList {
    NameEntry **ppEntries;
    RTS_UI64 ulCount;
} NameList;

void NameListClear(NameList *pList);
void NameListFree(NameList *pList);
RTS_UI64 NameListGetCount(const NameList *pList);
RTS_I32 NameListGet(const NameList *pList, const char **ppszName, RTS_UI8 *pKind, RTS_UI64 ulIndex);
RTS_I32 NameListAdd(NameList *pList, const char *pszName, RTS_UI8 kind);
RTS_I32 NameListSetValue(NameList *pList, RTS_I32 iValue);
RTS_I32 NameListGetValue(const NameList *pList, RTS_I32 *piValue, RTS_UI64 ulIndex);

/* Head of a pool chunk; the data follow it. */
typedef struct tagStringPoolChunk {
    struct tagStringPoolChunk *pNext;
    char *pLast; /* address of the chunk's own last byte */
} StringPoolChunk;

typedef struct tagStringPool {
    RTS_I32 iMaxRequest;
    RTS_I32 iMaxChunk;
    RTS_I32 iNextChunk;
    StringPoolChunk *pFirst;
    StringPoolChunk *pLast;
    char *pCurrent;
    RTS_I32 iLeft;
    RTS_I32 iCount;
    RTS_I32 bDedup;
} StringPool;

void StringPoolInit(StringPool *pPool, RTS_I32 bDedup, RTS_I32 iMaxRequest, RTS_I32 iMaxChunk);
const char *StringPoolAdd(StringPool *pPool, const char *pszText);
void StringPoolFree(StringPool *pPool);
