// Object dictionaries: a prime number of buckets, chains of 24-byte entries from a pool per
// dictionary, and keys made of the bucket index and the entry's place in its chain.
#include <string.h>

#include "CmpObjectMgr.h"
#include "ObjectDictionary.h"
#include "CM.h"
#include "CmpMemPool.h"
#include "SysMem.h"

namespace {

// Maps 64-bit objects to 32-bit keys and back through one hash table per open dictionary. Adding
// an object picks its bucket by remainder, reuses the first free slot of the chain or appends an
// entry, and returns a key that still contains the bucket, so a lookup from either side walks a
// single chain. Entries keep their place until the whole chain is free, which keeps handed-out
// keys valid. ObjManInit must run before a dictionary can be opened, and the add, remove, clear
// and lookup calls hold the dictionary's optional lock while they work.
struct ObjEntry {
    ObjEntry *pNext;
    RTS_UI64 ulObject; /* OBJMAN_INVALID_OBJECT: the slot is free */
    RTS_UI32 ulKey;
    RTS_UI32 ulReserved;
};
static_assert(sizeof(ObjEntry) == 24);

// ulObjects counts occupied slots, not entries, because a chain may also hold free ones. A chain
// without occupied slots is released at once, so a count of 0 means that every bucket is empty.
// Bucket count, shift and mask must not change after CreateTable, since every key handed out
// depends on them.
struct ObjTable {
    ObjEntry **ppBuckets;
    RTS_UI64 ulBuckets;
    RTS_UI64 ulObjects;
    RTS_HANDLE hEntryPool;
    RTS_UI32 ulKeyShift;
    RTS_UI32 ulBucketMask;
};

// The address of this struct is the handle callers receive. It lives in a block of s_hPool, so
// that pool has to outlive every open dictionary.
struct ObjDictionary {
    ObjDictionary *pNext;
    ObjTable table;
    RTS_UI32 ulId;
    RTS_HANDLE hLock; /* RTS_INVALID_HANDLE without a lock */
};

RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
ObjDictionary *s_pList = nullptr;

/* Holds a dictionary's lock, when it has one, for the lifetime of the guard. */
class DictLock {
public:
    explicit DictLock(ObjDictionary *d) : m_h(d->hLock)
    {
        if (m_h != RTS_INVALID_HANDLE)
            CMLockEnter(m_h);
    }
    ~DictLock()
    {
        if (m_h != RTS_INVALID_HANDLE)
            CMLockLeave(m_h);
    }
    DictLock(const DictLock &) = delete;
    DictLock &operator=(const DictLock &) = delete;

private:
    // A copy of the handle, so leaving the lock does not have to read the dictionary again.
    RTS_HANDLE m_h;
};

// Filters only the two empty handle values. Any other value is taken as a dictionary's address, so
// callers must pass a handle that is still open.
inline ObjDictionary *FromHandle(RTS_HANDLE h)
{
    return (h == nullptr || h == RTS_INVALID_HANDLE) ? nullptr : (ObjDictionary *)h;
}

// Trial division by odd numbers. 2 is rejected together with the even numbers, so the smallest
// bucket count is 3.
bool IsPrime(RTS_UI64 n)
{
    if (n < 2 || n % 2 == 0)
        return false;
    // Dividing instead of testing d * d <= n keeps the bound from overflowing for large n. For 91
    // the loop tries 3 and 5 and stops at 7, which divides it.
    for (RTS_UI64 d = 3; d <= n / d; d += 2)
        if (n % d == 0)
            return false;
    return true;
}

RTS_UI32 BitLength(RTS_UI64 n)
{
    RTS_UI32 bits = 0;
    while (n != 0) {
        ++bits;
        n >>= 1;
    }
    return bits;
}

/* Returns every entry of a bucket's chain to the entry pool and empties the bucket. */
void ReleaseChain(ObjTable &t, RTS_UI64 bucket)
{
    ObjEntry *e = t.ppBuckets[bucket];
    while (e != nullptr) {
        // The link is read first because the block belongs to the pool again after the next call.
        ObjEntry *next = e->pNext;
        MemPoolPutBlock(e);
        e = next;
    }
    t.ppBuckets[bucket] = nullptr;
}

void ClearTable(ObjTable &t)
{
    // Skipping the walk at a count of 0 loses nothing, as FreeSlot leaves no chain made of free
    // slots only. It also covers a table whose creation failed before the buckets were filled with
    // null.
    if (t.ulObjects == 0 || t.ppBuckets == nullptr)
        return;
    for (RTS_UI64 b = 0; b < t.ulBuckets; ++b)
        if (t.ppBuckets[b] != nullptr)
            ReleaseChain(t, b);
    t.ulObjects = 0;
}

void DeleteTable(ObjTable &t)
{
    // The entries go back while their pool still exists; afterwards the pool and the bucket array
    // can go in either order.
    ClearTable(t);
    if (t.hEntryPool != RTS_INVALID_HANDLE && t.hEntryPool != nullptr)
        MemPoolDelete(t.hEntryPool, OBJMAN_MEM_TAG);
    if (t.ppBuckets != nullptr)
        SysMemFreeData(OBJMAN_MEM_TAG, t.ppBuckets);
    t.hEntryPool = RTS_INVALID_HANDLE;
    t.ppBuckets = nullptr;
}

RTS_RESULT CreateTable(ObjTable &t, RTS_UI64 ulSizeHint)
{
    t.hEntryPool = RTS_INVALID_HANDLE;
    t.ppBuckets = nullptr;
    if (ulSizeHint == 0)
        return ERR_PARAMETER;
    RTS_UI64 buckets = 0;
    // Takes the first prime among the 20 numbers starting at the hint: 100 gives 101, while 1328
    // fails because the next prime is 1361. The second condition guards against n wrapping around.
    for (RTS_UI64 n = ulSizeHint; n < ulSizeHint + 20 && n >= ulSizeHint; ++n) {
        if (IsPrime(n)) {
            buckets = n;
            break;
        }
    }
    if (buckets == 0)
        return ERR_PARAMETER;
    // The key's low bits must hold each bucket index. For 101 buckets the shift is 7 and the mask
    // 127, so place 2 in bucket 5 gets the key 5 | 2 << 7 = 261, and 261 & 127 leads back to 5.
    RTS_UI32 shift = BitLength(buckets);
    // Leaves at least two of the key's 32 bits for the place in the chain and keeps the shift for
    // the mask in range.
    if (shift > 30)
        return ERR_PARAMETER;
    RTS_RESULT res = ERR_OK;
    t.hEntryPool = MemPoolCreateDynamic(OBJMAN_MEM_TAG, (RTS_SIZE)buckets, sizeof(ObjEntry), &res);
    if (t.hEntryPool == RTS_INVALID_HANDLE || t.hEntryPool == nullptr) {
        t.hEntryPool = RTS_INVALID_HANDLE;
        return res != ERR_OK ? res : ERR_NOMEMORY;
    }
    t.ppBuckets = (ObjEntry **)SysMemAllocData(OBJMAN_MEM_TAG, (RTS_SIZE)buckets * sizeof(ObjEntry *), &res);
    if (t.ppBuckets == nullptr) {
        DeleteTable(t);
        return ERR_NOMEMORY;
    }
    memset(t.ppBuckets, 0, (size_t)buckets * sizeof(ObjEntry *));
    t.ulBuckets = buckets;
    t.ulObjects = 0;
    t.ulKeyShift = shift;
    t.ulBucketMask = (1u << shift) - 1;
    return ERR_OK;
}

// Free slots hold OBJMAN_INVALID_OBJECT, so callers must reject that value beforehand or a free
// slot would match.
ObjEntry *FindByObject(ObjTable &t, RTS_UI64 object)
{
    for (ObjEntry *e = t.ppBuckets[object % t.ulBuckets]; e != nullptr; e = e->pNext)
        if (e->ulObject == object)
            return e;
    return nullptr;
}

ObjEntry *FindByKey(ObjTable &t, RTS_UI32 key)
{
    RTS_UI64 bucket = key & t.ulBucketMask;
    // The mask reaches further than the bucket count: with 101 buckets the low bits can say 101 to
    // 127, which would index past the array.
    if (bucket >= t.ulBuckets)
        return nullptr;
    for (ObjEntry *e = t.ppBuckets[bucket]; e != nullptr; e = e->pNext)
        if (e->ulObject != OBJMAN_INVALID_OBJECT && e->ulKey == key)
            return e;
    return nullptr;
}

/* Frees an entry's slot; a chain whose slots are all free goes back to the pool, so that the
   bucket's keys start again at place 0. */
void FreeSlot(ObjTable &t, ObjEntry *entry)
{
    entry->ulObject = OBJMAN_INVALID_OBJECT;
    t.ulObjects--;
    RTS_UI64 bucket = entry->ulKey & t.ulBucketMask;
    // One occupied slot is enough to keep the chain. Unlinking just the freed entry would shift
    // the places behind it, and a later append could then repeat a key still in use.
    for (ObjEntry *e = t.ppBuckets[bucket]; e != nullptr; e = e->pNext)
        if (e->ulObject != OBJMAN_INVALID_OBJECT)
            return;
    ReleaseChain(t, bucket);
}

} // namespace

extern "C" {

RTS_RESULT ObjManInit(void)
{
    s_pList = nullptr;
    if (s_hPool != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT res = ERR_OK;
    RTS_HANDLE h = MemPoolCreateDynamic(OBJMAN_MEM_TAG, OBJMAN_POOL_BLOCKS, sizeof(ObjDictionary), &res);
    if (h == nullptr || h == RTS_INVALID_HANDLE)
        return res != ERR_OK ? res : ERR_NOMEMORY;
    s_hPool = h;
    return ERR_OK;
}

RTS_RESULT ObjManExit(void)
{
    // Closing the head moves s_pList to the next dictionary, so the loop ends. The pool must come
    // last, since the dictionaries are blocks of it.
    while (s_pList != nullptr)
        ObjManDictionaryClose(s_pList);
    if (s_hPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s_hPool, OBJMAN_MEM_TAG);
    s_hPool = RTS_INVALID_HANDLE;
    return ERR_OK;
}

RTS_HANDLE ObjManDictionaryOpen(RTS_UI32 ulId, RTS_UI64 ulSizeHint, RTS_I32 bLock)
{
    if (s_hPool == RTS_INVALID_HANDLE)
        return RTS_INVALID_HANDLE;
    // Ids are unique among open dictionaries; a second open with the same id fails instead of
    // sharing the first one.
    for (ObjDictionary *d = s_pList; d != nullptr; d = d->pNext)
        if (d->ulId == ulId)
            return RTS_INVALID_HANDLE;
    RTS_RESULT res = ERR_OK;
    ObjDictionary *d = (ObjDictionary *)MemPoolGetBlock(s_hPool, &res);
    if (d == nullptr) {
        if (MemPoolExtendDynamic(s_hPool, OBJMAN_MEM_TAG, OBJMAN_POOL_BLOCKS) != ERR_OK)
            return RTS_INVALID_HANDLE;
        d = (ObjDictionary *)MemPoolGetBlock(s_hPool, &res);
        if (d == nullptr)
            return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    if (bLock) {
        hLock = CMLockCreate(&res);
        if (hLock == nullptr || hLock == RTS_INVALID_HANDLE) {
            MemPoolPutBlock(d);
            return RTS_INVALID_HANDLE;
        }
    }
    // Clears what the block held before. The lock handle is kept in a local until after this, or
    // it would be wiped.
    memset(d, 0, sizeof(*d));
    d->ulId = ulId;
    d->hLock = hLock;
    // CreateTable gives back its own pool on failure, so only the lock and the block are left to
    // undo here.
    if (CreateTable(d->table, ulSizeHint) != ERR_OK) {
        if (hLock != RTS_INVALID_HANDLE)
            CMLockDelete(hLock);
        MemPoolPutBlock(d);
        return RTS_INVALID_HANDLE;
    }
    d->pNext = s_pList;
    s_pList = d;
    return d;
}

RTS_RESULT ObjManDictionaryClose(RTS_HANDLE hDictionary)
{
    ObjDictionary *d = FromHandle(hDictionary);
    if (d == nullptr)
        return ERR_PARAMETER;
    // pp points at the link that leads to d, so head and middle are unlinked alike. Addresses are
    // compared without reading d, so a handle not in the list returns ERR_FAILED.
    ObjDictionary **pp = &s_pList;
    while (*pp != nullptr && *pp != d)
        pp = &(*pp)->pNext;
    if (*pp == nullptr)
        return ERR_FAILED;
    DeleteTable(d->table);
    if (d->hLock != RTS_INVALID_HANDLE)
        CMLockDelete(d->hLock);
    *pp = d->pNext;
    MemPoolPutBlock(d);
    return ERR_OK;
}

RTS_UI32 ObjManDictionaryAddObject(RTS_HANDLE hDictionary, RTS_UI64 ulObject)
{
    ObjDictionary *d = FromHandle(hDictionary);
    if (d == nullptr || ulObject == OBJMAN_INVALID_OBJECT)
        return OBJMAN_INVALID_KEY;
    DictLock lock(d);
    ObjTable &t = d->table;
    RTS_UI64 bucket = ulObject % t.ulBuckets;
    // The whole chain is searched for a duplicate before a free slot is taken, because the object
    // may sit behind that slot.
    if (FindByObject(t, ulObject) != nullptr)
        return OBJMAN_INVALID_KEY;
    RTS_UI32 place = 0;
    ObjEntry *last = nullptr;
    for (ObjEntry *e = t.ppBuckets[bucket]; e != nullptr; e = e->pNext, ++place) {
        if (e->ulObject == OBJMAN_INVALID_OBJECT) {
            // The slot keeps its key, so a key whose object was removed can later stand for a
            // different object.
            e->ulObject = ulObject;
            t.ulObjects++;
            return e->ulKey;
        }
        last = e;
    }
    /* The place must fit the key's high bits: a longer chain would wrap onto keys of other places. */
    RTS_UI64 key = bucket | ((RTS_UI64)place << t.ulKeyShift);
    if (key >= OBJMAN_INVALID_KEY)
        return OBJMAN_INVALID_KEY;
    RTS_RESULT res = ERR_OK;
    ObjEntry *e = (ObjEntry *)MemPoolGetBlock(t.hEntryPool, &res);
    if (e == nullptr) {
        if (MemPoolExtendDynamic(t.hEntryPool, OBJMAN_MEM_TAG, (RTS_SIZE)t.ulBuckets) != ERR_OK)
            return OBJMAN_INVALID_KEY;
        e = (ObjEntry *)MemPoolGetBlock(t.hEntryPool, &res);
        if (e == nullptr)
            return OBJMAN_INVALID_KEY;
    }
    // New entries go to the end only, which keeps an entry's position equal to the place in its
    // key.
    e->pNext = nullptr;
    e->ulObject = ulObject;
    e->ulKey = (RTS_UI32)key;
    if (last != nullptr)
        last->pNext = e;
    else
        t.ppBuckets[bucket] = e;
    t.ulObjects++;
    return (RTS_UI32)key;
}

RTS_RESULT ObjManDictionaryRemoveObject(RTS_HANDLE hDictionary, RTS_UI64 ulObject)
{
    ObjDictionary *d = FromHandle(hDictionary);
    if (d == nullptr || ulObject == OBJMAN_INVALID_OBJECT)
        return ERR_PARAMETER;
    DictLock lock(d);
    ObjEntry *e = FindByObject(d->table, ulObject);
    if (e == nullptr)
        return ERR_FAILED;
    // May return the entry's block to the pool, so e must not be used afterwards.
    FreeSlot(d->table, e);
    return ERR_OK;
}

RTS_RESULT ObjManDictionaryRemoveKey(RTS_HANDLE hDictionary, RTS_UI32 ulKey)
{
    ObjDictionary *d = FromHandle(hDictionary);
    if (d == nullptr || ulKey == OBJMAN_INVALID_KEY)
        return ERR_PARAMETER;
    DictLock lock(d);
    ObjEntry *e = FindByKey(d->table, ulKey);
    if (e == nullptr)
        return ERR_FAILED;
    FreeSlot(d->table, e);
    return ERR_OK;
}

RTS_RESULT ObjManDictionaryClear(RTS_HANDLE hDictionary)
{
    ObjDictionary *d = FromHandle(hDictionary);
    if (d == nullptr)
        return ERR_PARAMETER;
    DictLock lock(d);
    ClearTable(d->table);
    return ERR_OK;
}

RTS_RESULT ObjManDictionaryGetSize(RTS_HANDLE hDictionary, RTS_UI64 *pulSize)
{
    ObjDictionary *d = FromHandle(hDictionary);
    if (d == nullptr || pulSize == nullptr)
        return ERR_PARAMETER;
    DictLock lock(d);
    *pulSize = d->table.ulObjects;
    return ERR_OK;
}

RTS_UI32 ObjManDictionaryGetKey(RTS_HANDLE hDictionary, RTS_UI64 ulObject)
{
    ObjDictionary *d = FromHandle(hDictionary);
    if (d == nullptr || ulObject == OBJMAN_INVALID_OBJECT)
        return OBJMAN_INVALID_KEY;
    DictLock lock(d);
    ObjEntry *e = FindByObject(d->table, ulObject);
    return e != nullptr ? e->ulKey : OBJMAN_INVALID_KEY;
}

RTS_UI64 ObjManDictionaryGetObject(RTS_HANDLE hDictionary, RTS_UI32 ulKey)
{
    ObjDictionary *d = FromHandle(hDictionary);
    if (d == nullptr || ulKey == OBJMAN_INVALID_KEY)
        return OBJMAN_INVALID_OBJECT;
    DictLock lock(d);
    ObjEntry *e = FindByKey(d->table, ulKey);
    return e != nullptr ? e->ulObject : OBJMAN_INVALID_OBJECT;
}

RTS_RESULT ObjManGetTableInfo(RTS_HANDLE hDictionary, RTS_UI64 *pulBuckets, RTS_UI32 *pulKeyShift, RTS_UI32 *pulMask)
{
    ObjDictionary *d = FromHandle(hDictionary);
    if (d == nullptr)
        return ERR_PARAMETER;
    // Each output is optional. No lock is taken because these values are set once, before the
    // dictionary's handle is handed out.
    if (pulBuckets)
        *pulBuckets = d->table.ulBuckets;
    if (pulKeyShift)
        *pulKeyShift = d->table.ulKeyShift;
    if (pulMask)
        *pulMask = d->table.ulBucketMask;
    return ERR_OK;
}

} // extern "C"
