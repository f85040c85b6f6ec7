// Flat lists: numbered entries for the ids lowest..highest, direct (one entry per id) or sorted (the
// used entries in ascending id order, found by binary search), each holding an enable count and a
// message.
#include "MbmInternal.h"

#include <cstring>

using namespace mbm;

namespace {

// Stores messages under numeric ids in one fixed array, whose form follows from its size: with an
// entry for each id of the range it is indexed directly, otherwise the enabled ids are kept sorted
// and searched. IsDirect derives the form, and through it the lock and the lookup. An id must be
// enabled before a message can be stored or read, and enables are counted. The list owns one
// reference to each stored message: an update swaps it, a read adds one for the caller, and the
// last disable hands it over.
constexpr RTS_UI64 kFlatHeader = offsetof(FlatList, aEntries);
// As an unsigned id this is 0xFFFFFFFF, which InRange refuses, so the mark cannot collide with a
// usable id.
constexpr RTS_I32 kUnused = -1;

// The top bit of ulEntries only tells who owns the memory, so it must be masked before the number
// is used.
RTS_UI64 Entries(const FlatList *l) { return l->ulEntries & ~kAllocatedBit; }
// Widened before the 1 is added: ids 0 to 0xFFFFFFFF give 2^32, where 32-bit arithmetic would give
// 0.
RTS_UI64 Span(const FlatList *l) { return static_cast<RTS_UI64>(l->ulHighest) - l->ulLowest + 1; }
// For ids 100 to 149 the span is 50: 50 entries make a direct list, 20 a sorted one. The inputs
// stay fixed after creation, so the form can be asked without the lock.
bool IsDirect(const FlatList *l) { return Entries(l) >= Span(l); }
ObjLock &LockOf(FlatList *l) { return IsDirect(l) ? l->lockDirect : l->lockSorted; }
bool InRange(const FlatList *l, RTS_UI32 id) { return id != 0xFFFFFFFFu && id >= l->ulLowest && id <= l->ulHighest; }

/* Position of id among the used entries of a sorted list, or where it belongs (unsigned order). */
RTS_UI64 Search(const FlatList *l, RTS_UI32 id, bool &bFound)
{
    RTS_UI64 lo = 0, hi = l->ulUsed;
    while (lo < hi) {
        // Looking for 25 in 10, 20, 30: mid 1 holds 20, so lo becomes 2; mid 2 holds 30, so hi
        // becomes 2; the answer is position 2, not found.
        const RTS_UI64 mid = lo + (hi - lo) / 2;
        // lId is signed; without the cast ids from 0x80000000 up would sort below the small ones.
        const auto v = static_cast<RTS_UI32>(l->aEntries[mid].lId);
        if (v == id) {
            bFound = true;
            return mid;
        }
        if (v < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    bFound = false;
    return lo;
}

/* The entry of an enabled id, or null; the list's lock is held. */
FlatEntry *FindEnabled(FlatList *l, RTS_UI32 id)
{
    if (IsDirect(l)) {
        // The id must have passed CheckId, as nothing here guards the index: with lowest 100, id
        // 105 is entry 5.
        FlatEntry *e = &l->aEntries[id - l->ulLowest];
        return e->ulEnabled != 0 ? e : nullptr;
    }
    bool bFound = false;
    const RTS_UI64 pos = Search(l, id, bFound);
    // A sorted list holds enabled ids only, so being found is enough.
    return bFound ? &l->aEntries[pos] : nullptr;
}

/* The code for a null list or an id outside its range, else 0. */
RTS_UI16 CheckId(const FlatList *l, RTS_UI32 id)
{
    return l == nullptr ? MBM_ERR_HANDLE : !InRange(l, id) ? MBM_ERR_ID_RANGE : MBM_OK;
}

/* Takes the list's lock and finds the enabled id. Without it the lock is left again, the result is
   the code of a bad id or the missing code of the list's form, and null is answered. */
FlatEntry *LockEnabled(FlatList *l, RTS_UI32 id, RTS_UI16 missingDirect, RTS_UI16 missingSorted, RTS_I16 *pResult)
{
    const RTS_UI16 code = CheckId(l, id);
    if (code != MBM_OK) {
        SetResult(pResult, code);
        return nullptr;
    }
    Lock(LockOf(l));
    FlatEntry *e = FindEnabled(l, id);
    if (e == nullptr) {
        Unlock(LockOf(l));
        SetResult(pResult, IsDirect(l) ? missingDirect : missingSorted);
    }
    // On success the lock stays held and the caller must leave it. The pointer is good only until
    // then, since enabling or disabling another id can shift the entries of a sorted list.
    return e;
}

FlatList *Build(RTS_UI32 lowest, RTS_UI32 highest, RTS_UI64 entries, void *pMemory, const RTS_UI16 events[4], RTS_UI16 &code)
{
    memset(pMemory, 0, static_cast<size_t>(MBM_FlatGetSize(entries)));
    auto *l = static_cast<FlatList *>(pMemory);
    InitLock(l->lockDirect);
    InitLock(l->lockSorted);
    l->ulLowest = lowest;
    l->ulHighest = highest;
    l->ulEntries = entries;
    l->usEnableEvent = events[0];
    l->usDisableEvent = events[1];
    l->usUpdateEvent = events[2];
    l->usReadEvent = events[3];
    // Asked only now because IsDirect reads the range and the entry count set above.
    const bool bDirect = IsDirect(l);
    for (RTS_UI64 i = 0; i < entries; i++)
        l->aEntries[i].lId = bDirect ? static_cast<RTS_I32>(lowest + i) : kUnused;
    code = MBM_OK;
    return l;
}

RTS_UI16 CheckShape(RTS_UI32 lowest, RTS_UI32 highest, RTS_UI64 entries)
{
    if (highest < lowest)
        return MBM_ERR_ID_RANGE;
    // The bound keeps the byte size from overflowing and the top bit of ulEntries free for
    // kAllocatedBit.
    if (entries == 0 || (entries & kSignBit) || entries > (kSignBit - kFlatHeader) / sizeof(FlatEntry))
        return MBM_ERR_NO_ENTRIES;
    return MBM_OK;
}

} // namespace

extern "C" {

// 10 entries take 10 * 24 + 48 = 288 bytes.
RTS_UI64 MBM_FlatGetSize(RTS_UI64 ulEntries) { return sizeof(FlatEntry) * ulEntries + kFlatHeader; }

MBM_HFLAT MBM_FlatCreateH(RTS_UI32 ulLowestId, RTS_UI32 ulHighestId, RTS_UI64 ulEntries, RTS_UI16 usEnableEvent,
                          RTS_UI16 usDisableEvent, RTS_UI16 usUpdateEvent, RTS_UI16 usReadEvent, RTS_I16 *pResult)
{
    RTS_UI16 code = CheckShape(ulLowestId, ulHighestId, ulEntries);
    void *pMem = code == MBM_OK ? Alloc(MBM_FlatGetSize(ulEntries)) : nullptr;
    if (code == MBM_OK && pMem == nullptr)
        code = MBM_ERR_NO_MEMORY;
    const RTS_UI16 events[4] = {usEnableEvent, usDisableEvent, usUpdateEvent, usReadEvent};
    FlatList *l = pMem != nullptr ? Build(ulLowestId, ulHighestId, ulEntries, pMem, events, code) : nullptr;
    if (l == nullptr) {
        Free(pMem);
        SetResult(pResult, code);
        return nullptr;
    }
    // Marks the memory for MBM_FlatDelete to free. It follows Build, which writes the plain count.
    l->ulEntries |= kAllocatedBit;
    SetResult(pResult, MBM_OK);
    return l;
}

MBM_HFLAT MBM_FlatCreateP(RTS_UI32 ulLowestId, RTS_UI32 ulHighestId, RTS_UI64 ulEntries, RTS_UI64 ulMemLength,
                          void *pMemory, RTS_UI16 usEnableEvent, RTS_UI16 usDisableEvent, RTS_UI16 usUpdateEvent,
                          RTS_UI16 usReadEvent, RTS_I16 *pResult)
{
    RTS_UI16 code = pMemory == nullptr ? MBM_ERR_HANDLE : CheckShape(ulLowestId, ulHighestId, ulEntries);
    // AlignMemory runs first because it may shorten ulMemLength; the size is compared with what is
    // left.
    if (code == MBM_OK && (!AlignMemory(pMemory, ulMemLength) || ulMemLength < MBM_FlatGetSize(ulEntries)))
        code = MBM_ERR_NO_MEMORY;
    const RTS_UI16 events[4] = {usEnableEvent, usDisableEvent, usUpdateEvent, usReadEvent};
    FlatList *l = code == MBM_OK ? Build(ulLowestId, ulHighestId, ulEntries, pMemory, events, code) : nullptr;
    SetResult(pResult, code);
    return l;
}

RTS_UI16 MBM_FlatEnable(MBM_HFLAT hList, RTS_UI32 ulId)
{
    auto *l = static_cast<FlatList *>(hList);
    if (const RTS_UI16 code = CheckId(l, ulId); code != MBM_OK)
        return code;
    ObjLock &lock = LockOf(l);
    Lock(lock);
    // A direct list posts the enable event at each call, a sorted one only when the id is new.
    bool bPost = true;
    if (IsDirect(l)) {
        FlatEntry &e = l->aEntries[ulId - l->ulLowest];
        // ulUsed counts enabled ids, not enables, so only the step from 0 to 1 raises it.
        if (e.ulEnabled++ == 0)
            l->ulUsed++;
    } else {
        bool bFound = false;
        const RTS_UI64 pos = Search(l, ulId, bFound);
        if (bFound) {
            l->aEntries[pos].ulEnabled++;
            bPost = false;
        } else {
            // Must precede the shift below, which would otherwise move the last entry past the
            // array.
            if (l->ulUsed == Entries(l)) {
                Unlock(lock);
                return MBM_ERR_NO_MEMORY;
            }
            // Opens a gap that keeps the order: adding 25 to 10, 20, 30 at position 2 moves one
            // entry, 30, to slot 3.
            memmove(&l->aEntries[pos + 1], &l->aEntries[pos], static_cast<size_t>((l->ulUsed - pos) * sizeof(FlatEntry)));
            l->aEntries[pos] = FlatEntry{static_cast<RTS_I32>(ulId), 0, 1, nullptr};
            l->ulUsed++;
        }
    }
    const RTS_UI16 ev = l->usEnableEvent;
    Unlock(lock);
    if (bPost)
        PostEvent(ev, l);
    return MBM_OK;
}

MBM_HMSG MBM_FlatDisable(MBM_HFLAT hList, RTS_UI32 ulId, RTS_I16 *pResult)
{
    auto *l = static_cast<FlatList *>(hList);
    FlatEntry *e = LockEnabled(l, ulId, MBM_ERR_NOT_ENABLED, MBM_ERR_ID_RANGE, pResult);
    if (e == nullptr)
        return nullptr;
    const bool bDirect = IsDirect(l);
    ObjLock &lock = LockOf(l);
    // Read before the entry is cleared or overwritten by its neighbour.
    MsgHeader *m = e->pMsg;
    RTS_UI16 code = MBM_OK;
    if (--e->ulEnabled == 0) {
        /* The list's reference goes to the caller. */
        e->pMsg = nullptr;
        // Lowered before the move, so ulUsed - pos is the number of entries behind this one: with
        // 4 used and position 1, slots 2 and 3 move down and slot 3 becomes unused.
        l->ulUsed--;
        if (!bDirect) {
            const RTS_UI64 pos = static_cast<RTS_UI64>(e - l->aEntries);
            memmove(e, e + 1, static_cast<size_t>((l->ulUsed - pos) * sizeof(FlatEntry)));
            l->aEntries[l->ulUsed] = FlatEntry{kUnused, 0, 0, nullptr};
        }
    } else if (m != nullptr) {
        // The id stays enabled and the list keeps its reference, so the caller gets one of its own
        // and has to release the message in both cases. Adding it under the list's lock stops an
        // update from handing the message away in between; the pool's lock is taken inside the
        // list's.
        code = MsgAddRef(m);
        if (code != MBM_OK)
            m = nullptr;
    }
    const RTS_UI16 ev = l->usDisableEvent;
    Unlock(lock);
    PostEvent(ev, l);
    SetResult(pResult, code);
    return m != nullptr ? HandleOf(m) : nullptr;
}

RTS_UI8 MBM_FlatTest(MBM_HFLAT hList, RTS_UI32 ulId, RTS_I16 *pResult)
{
    auto *l = static_cast<FlatList *>(hList);
    if (const RTS_UI16 code = CheckId(l, ulId); code != MBM_OK) {
        SetResult(pResult, code);
        return 0;
    }
    ObjLock &lock = LockOf(l);
    Lock(lock);
    // The answer can be outdated once the lock is left.
    const bool bEnabled = FindEnabled(l, ulId) != nullptr;
    Unlock(lock);
    SetResult(pResult, MBM_OK);
    return bEnabled ? 1 : 0;
}

MBM_HMSG MBM_FlatUpdate(MBM_HFLAT hList, RTS_UI32 ulId, MBM_HMSG hMsg, RTS_I16 *pResult)
{
    auto *l = static_cast<FlatList *>(hList);
    FlatEntry *e = LockEnabled(l, ulId, MBM_ERR_HANDLE, MBM_ERR_HANDLE, pResult);
    if (e == nullptr)
        return nullptr;
    ObjLock &lock = LockOf(l);
    MsgHeader *pOld = e->pMsg;
    // No count changes: the caller's reference to hMsg moves into the list and the old message's
    // reference goes to the caller, who must release it. Null just empties the entry. If the id is
    // refused above, the caller keeps hMsg.
    e->pMsg = hMsg != nullptr ? MsgOf(hMsg) : nullptr;
    const RTS_UI16 ev = l->usUpdateEvent;
    Unlock(lock);
    PostEvent(ev, l);
    SetResult(pResult, MBM_OK);
    return pOld != nullptr ? HandleOf(pOld) : nullptr;
}

MBM_HMSG MBM_FlatRead(MBM_HFLAT hList, RTS_UI32 ulId, RTS_I16 *pResult)
{
    auto *l = static_cast<FlatList *>(hList);
    FlatEntry *e = LockEnabled(l, ulId, MBM_ERR_READ_DISABLED, MBM_ERR_HANDLE, pResult);
    if (e == nullptr)
        return nullptr;
    ObjLock &lock = LockOf(l);
    MsgHeader *m = e->pMsg;
    // The caller's reference is added while the list's lock still protects the stored one. An
    // enabled id without a message gives MBM_ERR_NO_DATA, and the read event is posted all the
    // same.
    RTS_UI16 code = m == nullptr ? MBM_ERR_NO_DATA : MsgAddRef(m);
    if (code != MBM_OK)
        m = nullptr;
    const RTS_UI16 ev = l->usReadEvent;
    Unlock(lock);
    PostEvent(ev, l);
    SetResult(pResult, code);
    return m != nullptr ? HandleOf(m) : nullptr;
}

RTS_UI16 MBM_FlatDelete(MBM_HFLAT hList)
{
    auto *l = static_cast<FlatList *>(hList);
    if (l == nullptr)
        return MBM_ERR_HANDLE;
    // No lock is taken, so no other task may still be using the list.
    const RTS_UI64 n = Entries(l);
    // Walks the whole array instead of ulUsed entries, because the enabled ids of a direct list
    // can lie anywhere in it.
    for (RTS_UI64 i = 0; i < n; i++) {
        FlatEntry &e = l->aEntries[i];
        if (e.pMsg != nullptr)
            MsgRelease(e.pMsg);
        e.pMsg = nullptr;
    }
    // A list in caller memory is only emptied of its messages; the memory stays with the caller.
    if (l->ulEntries & kAllocatedBit)
        Free(l);
    return MBM_OK;
}

} // extern "C"
