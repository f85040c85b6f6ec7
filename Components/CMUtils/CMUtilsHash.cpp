// The chained hash table keyed by byte strings: caller or allocated buckets and nodes, keys of up
// to 8 bytes kept in the node, and a re-entrant lock around every walk or change of the chains.
#include "CMUtils.h"
#include "CMUtilsInternal.h"

#include <cstring>

// Maps byte-string keys to user pointers through an array of singly linked chains. A key is
// folded, or hashed by the caller's function, to a bucket number, and inserts, searches and
// removals walk just that bucket's chain. The public calls check their arguments, then take the
// table's guard around the chain work unless the table was created without a lock. Flags on the
// table and its nodes record what was allocated here, so that removal and deletion free that and
// leave caller memory alone. No call changes the bucket count once the table is created.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the default key hash folds keys as little-endian words");

namespace {

/* Byte i of the key is XORed into byte (i mod 8) of a little-endian u64. */
inline RTS_UI64 FoldKey(const void *pKey, RTS_UI64 nLength)
{
    const RTS_UI8 *p = static_cast<const RTS_UI8 *>(pKey);
    RTS_UI64 value = 0;
    while (nLength >= 8) {
        RTS_UI64 chunk;
        // The key may start at any address, so each word is copied out rather than read in place,
        // which could be a misaligned access.
        std::memcpy(&chunk, p, 8);
        value ^= chunk;
        p += 8;
        nLength -= 8;
    }
    // The last 1 to 7 bytes are zero-extended: a 10-byte key XORs its bytes 8 and 9 into bytes 0
    // and 1 of the value.
    if (nLength != 0) {
        RTS_UI64 chunk = 0;
        std::memcpy(&chunk, p, nLength);
        value ^= chunk;
    }
    return value;
}

inline RTS_UI64 BucketOf(const CMUTL_HASH_TABLE *t, const void *pKey, RTS_UI64 nLength)
{
    // The two key bytes 01 02 fold to 0x0201 = 513, which lands in bucket 3 of a 10-bucket table.
    // The modulo needs a non-zero bucket count, which IsUsable checks before any walk.
    RTS_UI64 h = (t->ulFlags & CMUTL_HASH_FLAG_CUSTOM_FUNCTIONS) ? t->pfHash(pKey, nLength) : FoldKey(pKey, nLength);
    return h % t->nBuckets;
}

inline bool KeyEquals(const CMUTL_HASH_TABLE *t, const CMUTL_HASH_NODE *n, const void *pKey, RTS_UI64 nLength)
{
    const void *nodeKey = CMUtlHashNodeKey(n);
    // A custom compare returns non-zero for equal keys, the reverse of memcmp.
    if (t->ulFlags & CMUTL_HASH_FLAG_CUSTOM_FUNCTIONS)
        return t->pfCompare(nodeKey, n->nKeyLength, pKey, nLength) != 0;
    // Length is compared first: the keys 01 and 01 00 fold to the same value yet must stay
    // distinct, and memcmp may not read past the shorter one.
    return n->nKeyLength == nLength && std::memcmp(nodeKey, pKey, nLength) == 0;
}

inline bool IsUsable(const CMUTL_HASH_TABLE *t)
{
    // Creation stores ppBuckets as its last step, so a record whose creation failed after it was
    // cleared is refused here.
    return t != nullptr && t->nBuckets != 0 && t->ppBuckets != nullptr;
}

/* Holds the table's guard for one operation. No component of this system offers the interrupt
   functions, so option 0x2 falls back to the lock as well; option 0x4 means no guard at all. */
class Guard {
public:
    explicit Guard(const CMUTL_HASH_TABLE *t)
    {
        // With no lock to take, the result stays ERR_OK and the operation goes ahead unguarded.
        RTS_HANDLE h = (t->ulFlags & CMUTL_HASH_OPT_NO_LOCK) ? RTS_INVALID_HANDLE : t->hLock;
        if (h != RTS_INVALID_HANDLE && h != nullptr) {
            m_result = cmutl::LockEnter(h);
            // The handle is kept only after a successful enter, so the destructor leaves exactly
            // what was entered.
            if (m_result == ERR_OK)
                m_hLock = h;
        }
    }
    ~Guard()
    {
        if (m_hLock != RTS_INVALID_HANDLE)
            cmutl::LockLeave(m_hLock);
    }
    // A copied guard would leave the lock a second time.
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    RTS_RESULT Result() const { return m_result; }

private:
    RTS_HANDLE m_hLock = RTS_INVALID_HANDLE;
    RTS_RESULT m_result = ERR_OK;
};

// The caller must hold the guard or serialise access itself; the returned node is still linked in
// its chain.
inline __attribute__((always_inline)) CMUTL_HASH_NODE *FindLocked(const CMUTL_HASH_TABLE *t, const void *pKey, RTS_UI64 nLength)
{
    if (nLength == 8 && !(t->ulFlags & CMUTL_HASH_FLAG_CUSTOM_FUNCTIONS)) {
        /* Handle-sized keys, the common case: the key is its own hash value. */
        RTS_UI64 k;
        std::memcpy(&k, pKey, 8);
        // This must pick the same bucket as BucketOf, which insertion uses. It does because
        // folding exactly 8 bytes yields those bytes as one word.
        for (CMUTL_HASH_NODE *n = t->ppBuckets[k % t->nBuckets]; n != nullptr; n = n->pNext) {
            RTS_UI64 nk;
            if (n->nKeyLength == 8 && (std::memcpy(&nk, CMUtlHashNodeKey(n), 8), nk == k))
                return n;
        }
        return nullptr;
    }
    for (CMUTL_HASH_NODE *n = t->ppBuckets[BucketOf(t, pKey, nLength)]; n != nullptr; n = n->pNext) {
        if (KeyEquals(t, n, pKey, nLength))
            return n;
    }
    return nullptr;
}

/* Unlinks the node; false when it is not in its bucket's chain. */
bool UnlinkLocked(CMUTL_HASH_TABLE *t, CMUTL_HASH_NODE *pNode)
{
    // The bucket is worked out again from the node's key, so a key held by pointer must still have
    // the bytes it was inserted with. The walk goes over links, not nodes: link is the bucket slot
    // or the previous node's pNext, so the first node needs no special case.
    CMUTL_HASH_NODE **link = &t->ppBuckets[BucketOf(t, CMUtlHashNodeKey(pNode), pNode->nKeyLength)];
    for (; *link != nullptr; link = &(*link)->pNext) {
        if (*link == pNode) {
            *link = pNode->pNext;
            return true;
        }
    }
    return false;
}

/* Frees what the table allocated for a node that is no longer linked. */
RTS_RESULT ReleaseNode(CMUTL_HASH_TABLE *t, CMUTL_HASH_NODE *pNode)
{
    // The key copy goes first because its address is stored in the node. Pointer and flag are
    // reset since a node supplied by the caller lives on after this call.
    if (pNode->ulFlags & CMUTL_HASH_NODE_KEY_COPY) {
        cmutl::Free(t->pszMemTag, const_cast<void *>(pNode->key.pKey));
        pNode->key.pKey = nullptr;
        pNode->ulFlags &= ~CMUTL_HASH_NODE_KEY_COPY;
    }
    if (pNode->ulFlags & CMUTL_HASH_NODE_ALLOCATED)
        return cmutl::Free(t->pszMemTag, pNode);
    return ERR_OK;
}

} // namespace

extern "C" {

RTS_RESULT CMUtlHashCreate(CMUTL_HASH_TABLE *pTable, RTS_UI64 nBuckets, const char *pszMemTag)
{
    return CMUtlHashCreate3(pTable, nBuckets, nullptr, 0, pszMemTag);
}

// A caller's array must have room for nBuckets pointers and outlive the table; its old contents
// are overwritten.
RTS_RESULT CMUtlHashCreate2(CMUTL_HASH_TABLE *pTable, RTS_UI64 nBuckets, CMUTL_HASH_NODE **ppBuckets, const char *pszMemTag)
{
    return CMUtlHashCreate3(pTable, nBuckets, ppBuckets, 0, pszMemTag);
}

RTS_RESULT CMUtlHashCreate3(CMUTL_HASH_TABLE *pTable, RTS_UI64 nBuckets, CMUTL_HASH_NODE **ppBuckets, RTS_UI32 ulOptions,
                            const char *pszMemTag)
{
    return CMUtlHashCreate4(pTable, nBuckets, ppBuckets, ulOptions, nullptr, nullptr, pszMemTag);
}

RTS_RESULT CMUtlHashCreate4(CMUTL_HASH_TABLE *pTable, RTS_UI64 nBuckets, CMUTL_HASH_NODE **ppBuckets, RTS_UI32 ulOptions,
                            PF_CMUTL_HASH_FUNCTION pfHash, PF_CMUTL_HASH_COMPARE pfCompare, const char *pszMemTag)
{
    // Hash and compare functions come as a pair: the inequality is true when exactly one of them
    // is null.
    if (pTable == nullptr || nBuckets == 0 || (pfHash == nullptr) != (pfCompare == nullptr))
        return ERR_PARAMETER;
    std::memset(pTable, 0, sizeof(*pTable));
    // Marks the table as having no lock, which deletion tests before it destroys one.
    pTable->hLock = RTS_INVALID_HANDLE;
    pTable->pszMemTag = pszMemTag;
    pTable->nBuckets = nBuckets;
    pTable->ulFlags = ulOptions & (CMUTL_HASH_OPT_INTERRUPT_GUARD | CMUTL_HASH_OPT_NO_LOCK);
    if (pfHash != nullptr) {
        pTable->pfHash = pfHash;
        pTable->pfCompare = pfCompare;
        pTable->ulFlags |= CMUTL_HASH_FLAG_CUSTOM_FUNCTIONS;
    }
    // Keeps the byte count from wrapping: with 8-byte pointers, 2^61 buckets would multiply to 0
    // bytes.
    if (nBuckets > (RTS_UI64)-1 / sizeof(CMUTL_HASH_NODE *))
        return ERR_NOMEMORY;
    if (ppBuckets == nullptr) {
        ppBuckets = static_cast<CMUTL_HASH_NODE **>(cmutl::Alloc(pszMemTag, nBuckets * sizeof(CMUTL_HASH_NODE *)));
        if (ppBuckets == nullptr)
            return ERR_NOMEMORY;
        pTable->ulFlags |= CMUTL_HASH_FLAG_ALLOCATED_BUCKETS;
    }
    // Chain walks end at a null pointer, so every slot must start as null, in a caller's array
    // too.
    std::memset(ppBuckets, 0, nBuckets * sizeof(CMUTL_HASH_NODE *));
    if (!(ulOptions & CMUTL_HASH_OPT_NO_LOCK)) {
        RTS_RESULT result = ERR_OK;
        pTable->hLock = cmutl::LockCreate(&result);
        if (pTable->hLock == RTS_INVALID_HANDLE || pTable->hLock == nullptr) {
            pTable->hLock = RTS_INVALID_HANDLE;
            // Only an array allocated above is given back. ppBuckets in the record is still null
            // here, so later calls refuse the table.
            if (pTable->ulFlags & CMUTL_HASH_FLAG_ALLOCATED_BUCKETS)
                cmutl::Free(pszMemTag, ppBuckets);
            pTable->nBuckets = 0;
            pTable->ulFlags = 0;
            return result != ERR_OK ? result : ERR_FAILED;
        }
    }
    pTable->ppBuckets = ppBuckets;
    return ERR_OK;
}

RTS_RESULT CMUtlHashDelete(CMUTL_HASH_TABLE *pTable)
{
    if (!IsUsable(pTable))
        return ERR_PARAMETER;
    {
        // The inner scope makes the guard leave the lock before the lock itself is deleted below.
        Guard guard(pTable);
        for (RTS_UI64 b = 0; b < pTable->nBuckets; b++) {
            CMUTL_HASH_NODE *n = pTable->ppBuckets[b];
            pTable->ppBuckets[b] = nullptr;
            while (n != nullptr) {
                // The successor is read first because releasing the node may free it.
                CMUTL_HASH_NODE *next = n->pNext;
                ReleaseNode(pTable, n);
                n = next;
            }
        }
    }
    if (pTable->hLock != RTS_INVALID_HANDLE) {
        cmutl::LockDelete(pTable->hLock);
        pTable->hLock = RTS_INVALID_HANDLE;
    }
    RTS_RESULT result = ERR_OK;
    if (pTable->ulFlags & CMUTL_HASH_FLAG_ALLOCATED_BUCKETS) {
        result = cmutl::Free(pTable->pszMemTag, pTable->ppBuckets);
        /* A second delete must not free the array again. */
        pTable->ppBuckets = nullptr;
        pTable->ulFlags &= ~CMUTL_HASH_FLAG_ALLOCATED_BUCKETS;
    }
    return result;
}

RTS_RESULT CMUtlHashInsert(CMUTL_HASH_TABLE *pTable, const void *pKey, RTS_UI64 nKeyLength, int bCopyKey, void *pUser)
{
    return CMUtlHashInsert2(pTable, nullptr, pKey, nKeyLength, bCopyKey, pUser);
}

RTS_RESULT CMUtlHashInsert2(CMUTL_HASH_TABLE *pTable, CMUTL_HASH_NODE *pNode, const void *pKey, RTS_UI64 nKeyLength,
                            int bCopyKey, void *pUser)
{
    if (!IsUsable(pTable) || pKey == nullptr || nKeyLength == 0)
        return ERR_PARAMETER;
    Guard guard(pTable);
    if (guard.Result() != ERR_OK)
        return guard.Result();
    /* The check and the linking happen under one hold of the guard. */
    if (FindLocked(pTable, pKey, nKeyLength) != nullptr)
        return ERR_DUPLICATE;
    RTS_UI32 ulFlags = 0;
    if (pNode == nullptr) {
        pNode = static_cast<CMUTL_HASH_NODE *>(cmutl::Alloc(pTable->pszMemTag, sizeof(CMUTL_HASH_NODE)));
        if (pNode == nullptr)
            return ERR_NOMEMORY;
        ulFlags |= CMUTL_HASH_NODE_ALLOCATED;
    }
    // This also clears pNext, so a node supplied by the caller must not be linked in a chain at
    // this point: the nodes behind it would be lost.
    std::memset(pNode, 0, sizeof(*pNode));
    if (bCopyKey && nKeyLength <= CMUTL_HASH_INLINE_KEY_SIZE) {
        std::memcpy(pNode->key.inlineKey, pKey, nKeyLength);
        ulFlags |= CMUTL_HASH_NODE_KEY_INLINE;
    } else if (bCopyKey) {
        void *copy = cmutl::Alloc(pTable->pszMemTag, nKeyLength);
        if (copy == nullptr) {
            // A node supplied by the caller is not freed when the key copy fails.
            if (ulFlags & CMUTL_HASH_NODE_ALLOCATED)
                cmutl::Free(pTable->pszMemTag, pNode);
            return ERR_NOMEMORY;
        }
        std::memcpy(copy, pKey, nKeyLength);
        pNode->key.pKey = copy;
        ulFlags |= CMUTL_HASH_NODE_KEY_POINTER | CMUTL_HASH_NODE_KEY_COPY;
    } else {
        // Without a copy, the caller must keep the key bytes alive and unchanged while the node is
        // linked, since searches compare them and removal hashes them again.
        pNode->key.pKey = pKey;
        ulFlags |= CMUTL_HASH_NODE_KEY_POINTER;
    }
    pNode->pUser = pUser;
    pNode->nKeyLength = nKeyLength;
    pNode->ulFlags = ulFlags;
    // New nodes go to the end of the chain, so those of one bucket are iterated in the order they
    // were inserted.
    CMUTL_HASH_NODE **link = &pTable->ppBuckets[BucketOf(pTable, pKey, nKeyLength)];
    while (*link != nullptr)
        link = &(*link)->pNext;
    *link = pNode;
    return ERR_OK;
}

CMUTL_HASH_NODE *CMUtlHashSearch(CMUTL_HASH_TABLE *pTable, const void *pKey, RTS_UI64 nKeyLength, RTS_RESULT *pResult)
{
    if (!IsUsable(pTable) || pKey == nullptr || nKeyLength == 0) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return nullptr;
    }
    CMUTL_HASH_NODE *n;
    if (pTable->ulFlags & CMUTL_HASH_OPT_NO_LOCK) {
        /* The owner serialises access: no guard to take on this hot path. */
        n = FindLocked(pTable, pKey, nKeyLength);
    } else {
        Guard guard(pTable);
        if (guard.Result() != ERR_OK) {
            if (pResult)
                *pResult = guard.Result();
            return nullptr;
        }
        n = FindLocked(pTable, pKey, nKeyLength);
    }
    // A missing key gives ERR_NO_OBJECT, which callers can tell apart from bad arguments or a
    // failed lock.
    if (pResult)
        *pResult = n ? ERR_OK : ERR_NO_OBJECT;
    return n;
}

RTS_RESULT CMUtlHashRemove(CMUTL_HASH_TABLE *pTable, CMUTL_HASH_NODE *pNode)
{
    if (!IsUsable(pTable) || pNode == nullptr)
        return ERR_PARAMETER;
    {
        Guard guard(pTable);
        if (guard.Result() != ERR_OK)
            return guard.Result();
        /* A node that was never linked (cleared or stale) has no key to hash: it is not here. */
        if (pNode->nKeyLength == 0 || CMUtlHashNodeKey(pNode) == nullptr || !UnlinkLocked(pTable, pNode))
            return ERR_NO_OBJECT;
    }
    // By now the node is unlinked, so no walk starting after this point can reach it while it is
    // freed.
    return ReleaseNode(pTable, pNode);
}

RTS_RESULT CMUtlHashRemove2(CMUTL_HASH_TABLE *pTable, const void *pKey, RTS_UI64 nKeyLength)
{
    if (!IsUsable(pTable) || pKey == nullptr || nKeyLength == 0)
        return ERR_PARAMETER;
    Guard guard(pTable); /* re-entrant: held across the search and the removal */
    if (guard.Result() != ERR_OK)
        return guard.Result();
    RTS_RESULT result;
    CMUTL_HASH_NODE *n = CMUtlHashSearch(pTable, pKey, nKeyLength, &result);
    if (n == nullptr)
        return result;
    // Removal enters the same lock again while the outer guard is held, so no other thread can
    // take the node between search and removal.
    return CMUtlHashRemove(pTable, n);
}

RTS_RESULT CMUtlHashIterate(CMUTL_HASH_TABLE *pTable, PF_CMUTL_HASH_ITERATE pfCallback, void *pParam)
{
    if (!IsUsable(pTable) || pfCallback == nullptr)
        return ERR_PARAMETER;
    Guard guard(pTable);
    if (guard.Result() != ERR_OK)
        return guard.Result();
    for (RTS_UI64 b = 0; b < pTable->nBuckets; b++) {
        CMUTL_HASH_NODE *n = pTable->ppBuckets[b];
        while (n != nullptr) {
            /* Taken first: the callback may remove the node it is given. */
            CMUTL_HASH_NODE *next = n->pNext;
            // A non-zero return ends the walk early and still counts as success. The callback runs
            // with the guard held and must not remove the node after its own, because next already
            // points to it.
            if (pfCallback(n, pParam) != 0)
                return ERR_OK;
            n = next;
        }
    }
    return ERR_OK;
}

} // extern "C"
