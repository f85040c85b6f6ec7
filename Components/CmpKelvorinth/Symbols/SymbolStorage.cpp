// Symbol entries, the growable symbol list, the name list and the chunked text pool.
#include "SymbolStorage.h"

#include <stdlib.h>
#include <string.h>

#include <new>

// Keeps symbol data in containers that report a failed allocation by a null pointer or a 0 instead
// of throwing. A name list is an array of pointers to separately allocated entries, replaced by a
// longer one on each add. The text pool cuts texts out of a chain of zeroed chunks: StringPoolInit
// sets its limits first, StringPoolAdd gets space through TakeBlock, and StringPoolFree drops all
// texts together. In dedup mode a length word precedes each text, which lets a later add find and
// share it.
void SymbolEntryInit(SymbolEntry *pEntry)
{
    if (pEntry != nullptr)
        memset(pEntry, 0, sizeof(*pEntry));
}

// Leaves the entry and its texts untouched; SymbolEntryFree is the call that deletes them.
void SymbolEntryRelease(SymbolEntry *) {}

// Usable only for an entry that owns both texts, each allocated with new[]. The entry itself is
// not freed, and its null pointers make a second call harmless.
void SymbolEntryFree(SymbolEntry *pEntry)
{
    if (pEntry == nullptr)
        return;
    delete[] pEntry->pszName;
    delete[] pEntry->pszType;
    pEntry->pszName = nullptr;
    pEntry->pszType = nullptr;
    pEntry->ulTypeId = ~static_cast<RTS_UI64>(0);
    pEntry->usArea = 0;
    pEntry->ulOffset = 0;
    pEntry->ulSize = 0;
    pEntry->cAccess = 0;
}

/* ---- symbol list ---- */

CSymbolList::CSymbolList(RTS_UI64 ulStep, V3TypeDescriptions *pTypes)
    : m_pTypes(pTypes), m_ulStep(ulStep), m_ulCapacity(0), m_ulCount(0), m_pEntries(nullptr)
{
    // The trailing () zeroes the entries. If the allocation fails, capacity and count stay 0 and
    // GetItems returns null.
    m_pEntries = new (std::nothrow) SymbolEntry[ulStep]();
    if (m_pEntries != nullptr)
        m_ulCapacity = ulStep;
}

CSymbolList::~CSymbolList()
{
    // Only names are deleted, since their ownership passed to the list. The type texts are left
    // alone, and m_pTypes is merely forgotten because it belongs to the connection.
    for (RTS_UI64 i = 0; i < m_ulCount; i++)
        delete[] m_pEntries[i].pszName;
    delete[] m_pEntries;
    m_pTypes = nullptr;
    m_ulStep = m_ulCapacity = m_ulCount = 0;
    m_pEntries = nullptr;
}

/* ---- name list ---- */

void NameListClear(NameList *pList)
{
    // Forgets the entries without freeing them, so it suits a new list, which needs it before the
    // first add, or one already freed.
    if (pList != nullptr) {
        pList->ppEntries = nullptr;
        pList->ulCount = 0;
    }
}

void NameListFree(NameList *pList)
{
    if (pList == nullptr)
        return;
    for (RTS_UI64 i = 0; i < pList->ulCount; i++) {
        if (pList->ppEntries[i] != nullptr)
            delete[] pList->ppEntries[i]->pszName;
        delete pList->ppEntries[i];
    }
    delete[] pList->ppEntries;
    NameListClear(pList);
}

RTS_UI64 NameListGetCount(const NameList *pList) { return pList != nullptr ? pList->ulCount : 0; }

RTS_I32 NameListGet(const NameList *pList, const char **ppszName, RTS_UI8 *pKind, RTS_UI64 ulIndex)
{
    if (pList == nullptr || ulIndex >= pList->ulCount)
        return 0;
    // The name still belongs to the list and is valid until NameListFree; later adds move only the
    // pointer array, not the entries.
    if (ppszName != nullptr)
        *ppszName = pList->ppEntries[ulIndex]->pszName;
    if (pKind != nullptr)
        *pKind = static_cast<RTS_UI8>(pList->ppEntries[ulIndex]->ulWord & 0xFF);
    return 1;
}

RTS_I32 NameListAdd(NameList *pList, const char *pszName, RTS_UI8 kind)
{
    if (pList == nullptr || pszName == nullptr)
        return 0;
    size_t n = strlen(pszName) + 1;
    NameEntry *e = new (std::nothrow) NameEntry{kind, new (std::nothrow) char[n]};
    NameEntry **pp = new (std::nothrow) NameEntry *[pList->ulCount + 1];
    // The list is changed only after all three allocations succeeded, so a failed add leaves it as
    // it was.
    if (e == nullptr || e->pszName == nullptr || pp == nullptr) {
        if (e != nullptr)
            delete[] e->pszName;
        delete e;
        delete[] pp;
        return 0;
    }
    memcpy(e->pszName, pszName, n);
    for (RTS_UI64 i = 0; i < pList->ulCount; i++)
        pp[i] = pList->ppEntries[i];
    pp[pList->ulCount] = e;
    delete[] pList->ppEntries;
    pList->ppEntries = pp;
    pList->ulCount++;
    return 1;
}

RTS_I32 NameListSetValue(NameList *pList, RTS_I32 iValue)
{
    if (pList == nullptr || pList->ulCount == 0)
        return 0;
    // Applies to the entry added last. The value is ORed in, which relies on bits 8 to 31 still
    // being zero, as NameListAdd leaves them. Kind 1 with value -2 gives 0xFFFFFE01.
    pList->ppEntries[pList->ulCount - 1]->ulWord |= static_cast<RTS_UI32>(iValue) << 8;
    return 1;
}

RTS_I32 NameListGetValue(const NameList *pList, RTS_I32 *piValue, RTS_UI64 ulIndex)
{
    if (pList == nullptr || ulIndex >= pList->ulCount)
        return 0;
    // The cast to signed comes before the shift so that the sign is kept: 0xFFFFFE01 gives -2
    // again.
    if (piValue != nullptr)
        *piValue = static_cast<RTS_I32>(pList->ppEntries[ulIndex]->ulWord) >> 8;
    return 1;
}

/* ---- text pool ---- */

namespace {

/* A block of n bytes: served only when n is strictly smaller than what the current chunk has
   left, so a chunk always keeps one unused byte. */
char *TakeBlock(StringPool *pPool, RTS_I32 n)
{
    if (n <= 0 || n > pPool->iMaxRequest)
        return nullptr;
    // Only the newest chunk serves requests; whatever the previous one had left stays unused.
    if (pPool->pCurrent == nullptr || n >= pPool->iLeft) {
        /* The chunk taken for a request must be able to serve it: sizes too small for it are
           passed over, doubling up to the maximum. */
        auto grow = [&](RTS_I32 size) { return size > pPool->iMaxChunk / 2 ? pPool->iMaxChunk : size * 2; };
        // With iMaxRequest 100 and iMaxChunk 1000, a first request of 100 raises the size from 100
        // to 200, and the chunk after that gets 400.
        while (pPool->iNextChunk > 0 && n >= pPool->iNextChunk && pPool->iNextChunk < pPool->iMaxChunk)
            pPool->iNextChunk = grow(pPool->iNextChunk);
        RTS_I32 size = pPool->iNextChunk;
        if (size <= 0 || n >= size)
            return nullptr;
        // The zeroing matters in dedup mode, where a length word of 0 marks the end of a chunk's
        // records.
        void *mem = calloc(1, sizeof(StringPoolChunk) + static_cast<size_t>(size));
        if (mem == nullptr)
            return nullptr;
        StringPoolChunk *chunk = static_cast<StringPoolChunk *>(mem);
        char *data = reinterpret_cast<char *>(chunk + 1);
        chunk->pNext = nullptr;
        chunk->pLast = data + size - 1;
        if (pPool->pLast != nullptr)
            pPool->pLast->pNext = chunk;
        else
            pPool->pFirst = chunk;
        pPool->pLast = chunk;
        pPool->pCurrent = data;
        pPool->iLeft = size;
        pPool->iNextChunk = grow(size);
    }
    if (n >= pPool->iLeft)
        return nullptr;
    char *p = pPool->pCurrent;
    pPool->pCurrent += n;
    pPool->iLeft -= n;
    pPool->iCount++;
    return p;
}

} // namespace

void StringPoolInit(StringPool *pPool, RTS_I32 bDedup, RTS_I32 iMaxRequest, RTS_I32 iMaxChunk)
{
    if (pPool == nullptr)
        return;
    memset(pPool, 0, sizeof(*pPool));
    pPool->iMaxRequest = iMaxRequest;
    pPool->iMaxChunk = iMaxChunk;
    pPool->iNextChunk = iMaxRequest;
    pPool->bDedup = bDedup;
}

const char *StringPoolAdd(StringPool *pPool, const char *pszText)
{
    if (pPool == nullptr || pszText == nullptr)
        return nullptr;
    size_t len = strlen(pszText);
    // Keeps both the text length and the rounded block size within RTS_I32.
    if (len + 8 > static_cast<size_t>(0x7FFFFFFF))
        return nullptr;
    RTS_I32 n = static_cast<RTS_I32>(len + 1);
    if (!pPool->bDedup) {
        char *p = TakeBlock(pPool, n);
        if (p != nullptr)
            memcpy(p, pszText, static_cast<size_t>(n));
        return p;
    }
    for (StringPoolChunk *c = pPool->pFirst; c != nullptr; c = c->pNext) {
        const char *pos = reinterpret_cast<const char *>(c + 1);
        while (pos + sizeof(RTS_UI32) <= c->pLast) {
            RTS_UI32 stored;
            memcpy(&stored, pos, sizeof(stored));
            if (stored == 0)
                break;
            /* A record of the searched length would no longer fit before the last byte. */
            if (pos + sizeof(RTS_UI32) + static_cast<size_t>(n) > c->pLast)
                break;
            const char *text = pos + sizeof(RTS_UI32);
            if (stored == static_cast<RTS_UI32>(n) && memcmp(text, pszText, static_cast<size_t>(n)) == 0)
                return text;
            pos += (sizeof(RTS_UI32) + stored + 3) & ~static_cast<size_t>(3);
        }
    }
    // Length word, text and NUL, rounded up to a multiple of four: "ABC" takes 8 bytes, "ABCD" 12.
    // The search above must step by the same rounding or it would miss the next record.
    RTS_I32 block = static_cast<RTS_I32>((len + 8) & ~static_cast<size_t>(3));
    char *p = TakeBlock(pPool, block);
    if (p == nullptr)
        return nullptr;
    RTS_UI32 word = static_cast<RTS_UI32>(n);
    memcpy(p, &word, sizeof(word));
    memcpy(p + sizeof(word), pszText, static_cast<size_t>(n));
    return p + sizeof(word);
}

void StringPoolFree(StringPool *pPool)
{
    if (pPool == nullptr)
        return;
    StringPoolChunk *c = pPool->pFirst;
    while (c != nullptr) {
        StringPoolChunk *next = c->pNext;
        free(c);
        c = next;
    }
    pPool->pFirst = pPool->pLast = nullptr;
    pPool->pCurrent = nullptr;
    pPool->iLeft = 0;
    pPool->iCount = 0;
    // The limits and the dedup mode are kept, so the pool can be filled again without another
    // StringPoolInit.
    pPool->iNextChunk = pPool->iMaxRequest;
}
