// The record of a cyclic variable list and the handler's table of at most 1000 lists: the record's
// life, its references and value lock, and the table's lookups under the table lock. The list
// operations and the update task build on these.
#include "Kelvorinth.h"
#include "CycVarList.h"
#include "ComponentFrame.h"
#include "SysEvent.h"
#include "SysSem.h"

#include <string.h>

#include <new>

/* ---------------------------------------------------------------- the record */

CycVarList::CycVarList(CKelvorinth *pOwner)
    : lRefCount(0), ulListState(CYCLIST_STATE_VALID | CYCLIST_STATE_UPDATE), ulFlags(0), pHandler(pOwner),
      ulUpdateRate(CYCLIST_DEFAULT_RATE), hUpdateThread(RTS_INVALID_HANDLE), bUpdateThreadRun(0), hVarList(nullptr),
      ppValues(nullptr), ulNumOfSymbols(0), ppszSymbols(nullptr), hsemVarAccess(SysSemCreate(nullptr)),
      ulOperatingRate(0), hReadEvent(RTS_INVALID_HANDLE), pUpdateReadyCallback(nullptr),
      pDataChangeCallback(nullptr), pReactivateInactiveListCallback(nullptr), hUpdateEvent(RTS_INVALID_HANDLE),
      ppCompareValues(nullptr), ppChangedValues(nullptr), ulNumOfChangedValues(0), pulChangedIndexes(nullptr),
      pulValueSizes(nullptr), pulVarFlags(nullptr), pulCompareSizes(nullptr), ulEdits(0),
      ulComparedAt(CYCLIST_NOT_COMPARED), apOwnedCallbacks{}, ulCapacity(0), ulEntryBytes(0)
{
    // A failed creation is stored as the one invalid handle value that the lock functions and the
    // destructor test for. The list then works without a value lock.
    if (hsemVarAccess == nullptr)
        hsemVarAccess = RTS_INVALID_HANDLE;
}

namespace {
/* What a distinct name or reference copy costs beside its bytes: its node in the map and its bucket. */
constexpr RTS_UI64 kNodeBytes = 64 + 2 * sizeof(void *);
} // namespace

// Entries with the same name share one heap copy and are counted in ulEntries, so only the first
// one is charged. The map's key is a view into that copy, which therefore has to live as long as
// the map entry.
char *CycVarList::TakeName(const char *pszName, ListFault *pFault)
{
    const std::string_view name(pszName);
    auto it = names.find(name);
    if (it != names.end()) {
        it->second.ulEntries++;
        return const_cast<char *>(it->first.data());
    }
    // With 8-byte pointers the name "abc" costs ListAllocBytes(4) plus 80 bytes for its node and
    // bucket. ReleaseName must give back the same sum.
    const RTS_UI64 cost = ListAllocBytes(name.size() + 1) + kNodeBytes;
    if (!charge.Take(cost, pFault))
        return nullptr;
    char *p = new (std::nothrow) char[name.size() + 1];
    if (p != nullptr) {
        memcpy(p, pszName, name.size() + 1);
        try {
            names.emplace(std::string_view(p, name.size()), NameUse{1, 0});
            return p;
        } catch (const std::bad_alloc &) {
            delete[] p;
        }
    }
    charge.Give(cost);
    // Tells a caller that memory ran short, as opposed to a bound that refused the name.
    if (pFault != nullptr)
        *pFault = ListFault::None;
    return nullptr;
}

void CycVarList::ReleaseName(const char *pszName)
{
    if (pszName == nullptr)
        return;
    auto it = names.find(std::string_view(pszName));
    // The count is lowered only for a name that was found. While other entries still use the name,
    // both the copy and its charge stay.
    if (it == names.end() || --it->second.ulEntries != 0)
        return;
    // The pointer is fetched before the erase, which ends the iterator, and the bytes are freed
    // after it, because the key looks into them.
    const char *p = it->first.data();
    charge.Give(ListAllocBytes(it->first.size() + 1) + kNodeBytes + it->second.ulRefBytes);
    names.erase(it);
    delete[] p;
}

// Gives back no charge: a reference copy is charged to its name, and ReleaseName returns that with
// the name's last entry.
void CycVarList::ReleaseRef(RTS_UI8 *pRef)
{
    if (pRef == nullptr)
        return;
    auto it = refs.find(pRef);
    if (it == refs.end() || --it->second.ulUsers != 0)
        return;
    // The record may have been given another copy in the meantime, so its mapping is dropped only
    // when it still leads to this one.
    auto v = refOfValue.find(it->second.pValue);
    if (v != refOfValue.end() && v->second == pRef)
        refOfValue.erase(v);
    refs.erase(it);
    delete[] pRef;
}

// The entries of ppszSymbols and ppCompareValues only point at copies owned by names and refs, so
// the copies are freed through the maps, each once. Everything is nulled, so a second call, as
// from the destructor after CycStopVarList, finds nothing to free. ulNumOfSymbols is left to the
// caller.
void CycVarList::FreeSymbolData()
{
    NoteEdit();
    delete[] ppszSymbols;
    ppszSymbols = nullptr;
    for (auto &n : names)
        delete[] n.first.data();
    names.clear();
    for (auto &r : refs)
        delete[] r.first;
    refs.clear();
    refOfValue.clear();
    delete[] ppCompareValues;
    ppCompareValues = nullptr;
    delete[] pulCompareSizes;
    pulCompareSizes = nullptr;
    delete[] ppChangedValues;
    ppChangedValues = nullptr;
    delete[] pulChangedIndexes;
    pulChangedIndexes = nullptr;
    ulNumOfChangedValues = 0;
    delete[] pulValueSizes;
    pulValueSizes = nullptr;
    delete[] pulVarFlags;
    pulVarFlags = nullptr;
    ulCapacity = 0;
    charge.Give(charge.Held());
}

CycVarList::~CycVarList()
{
    if (hVarList != nullptr) {
        if (pHandler != nullptr)
            pHandler->LogPrintf(4, 0, "CycVarList::~CycVarList: hVarList was not NULL in destructor - memory may leak");
        hVarList = nullptr;
    }
    FreeSymbolData();
    if (RtsHandleValid(hReadEvent))
        SysEventDelete(hReadEvent);
    if (RtsHandleValid(hsemVarAccess))
        SysSemDelete(hsemVarAccess);
    // The array holds each object once and null elsewhere, so no object is deleted twice.
    for (CKelvorinthCallback *p : apOwnedCallbacks)
        delete p;
}

/* ---------------------------------------------------------------- references and locks */

void CKelvorinth::CycAddRef(CycVarList *pList)
{
    SysSemEnter(m_hsemVarListRef);
    pList->lRefCount++;
    SysSemLeave(m_hsemVarListRef);
}

// Only the caller that brings the count to 0 sees bDestroy set, so the deletion can run outside
// the semaphore. After this call the caller must not touch the list unless it holds another
// reference.
void CKelvorinth::CycRelease(CycVarList *pList)
{
    bool bDestroy = false;
    SysSemEnter(m_hsemVarListRef);
    if (pList->lRefCount > 0) {
        pList->lRefCount--;
        bDestroy = pList->lRefCount == 0;
    }
    SysSemLeave(m_hsemVarListRef);
    if (bDestroy)
        delete pList;
}

// The reference is taken before waiting for the semaphore, so the list cannot be destroyed under a
// waiting thread.
bool CKelvorinth::CycLock(CycVarList *pList)
{
    CycAddRef(pList);
    if (RtsHandleValid(pList->hsemVarAccess))
        SysSemEnter(pList->hsemVarAccess);
    /* Whoever locks a list this way may change its values, arrays or references. */
    pList->NoteEdit();
    return true;
}

void CKelvorinth::CycUnlock(CycVarList *pList)
{
    // The semaphore is left before the reference is given up, because the release may delete the
    // list together with its semaphore.
    if (RtsHandleValid(pList->hsemVarAccess))
        SysSemLeave(pList->hsemVarAccess);
    CycRelease(pList);
}

// CycDeleteVarListTable holds this lock while the functions it calls enter it again, so the
// semaphore has to admit its owner repeatedly.
void CKelvorinth::CycEnterListAccess()
{
    LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "CKelvorinth: ->CycEnterListAccess()");
    if (RtsHandleValid(m_hsemVarListTable))
        SysSemEnter(m_hsemVarListTable);
    LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "CKelvorinth: <-CycEnterListAccess()");
}

void CKelvorinth::CycLeaveListAccess()
{
    LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "CKelvorinth: ->CycLeaveListAccess()");
    if (RtsHandleValid(m_hsemVarListTable))
        SysSemLeave(m_hsemVarListTable);
    LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "CKelvorinth: <-CycLeaveListAccess()");
}

/* ---------------------------------------------------------------- the table */

CycVarList *CKelvorinth::CycAddVarListToTable()
{
    // The caller must hold the table lock, as CycDefineVarList does. Null means a full table or
    // short memory.
    if (m_ulCycVarListCount >= CYCLIST_MAX_LISTS)
        return nullptr;
    void **ppNew = new (std::nothrow) void *[m_ulCycVarListCount + 1];
    auto *pList = new (std::nothrow) CycVarList(this);
    // Both allocations are checked before the table is touched, so a failure leaves the old table
    // as it was.
    if (ppNew == nullptr || pList == nullptr) {
        delete[] ppNew;
        delete pList;
        return nullptr;
    }
    for (RTS_UI64 i = 0; i < m_ulCycVarListCount; i++)
        ppNew[i] = m_ppCycVarLists[i];
    ppNew[m_ulCycVarListCount] = pList;
    delete[] m_ppCycVarLists;
    m_ppCycVarLists = ppNew;
    m_ulCycVarListCount++;
    // This first reference belongs to the definition and is given up when the list is deleted.
    pList->lRefCount = 1;
    return pList;
}

// Takes the list out of the table but gives up no reference. Later entries move down by one, so
// removing index 1 from a, b, c leaves a, c, and a loop over the table must look at the same index
// again.
void CKelvorinth::CycRemoveVarListFromTable(CycVarList *pList, RTS_UI32)
{
    if (pList == nullptr)
        return;
    pList->ClearState(CYCLIST_STATE_VALID);
    CycEnterListAccess();
    for (RTS_UI64 i = 0; i < m_ulCycVarListCount; i++) {
        if (m_ppCycVarLists[i] != pList)
            continue;
        for (RTS_UI64 j = i + 1; j < m_ulCycVarListCount; j++)
            m_ppCycVarLists[j - 1] = m_ppCycVarLists[j];
        m_ulCycVarListCount--;
        if (m_ulCycVarListCount == 0) {
            delete[] m_ppCycVarLists;
            m_ppCycVarLists = nullptr;
        }
        break;
    }
    CycLeaveListAccess();
}

RTS_UI64 CKelvorinth::CycGetNumOfVarLists()
{
    CycEnterListAccess();
    const RTS_UI64 n = m_ulCycVarListCount;
    CycLeaveListAccess();
    return n;
}

// The pointer comes without a reference of its own, and null stands for an index past the end.
CycVarList *CKelvorinth::CycGetVarListByIndex(RTS_UI64 ulIndex)
{
    CycEnterListAccess();
    CycVarList *p = (m_ppCycVarLists != nullptr && ulIndex < m_ulCycVarListCount)
                        ? static_cast<CycVarList *>(m_ppCycVarLists[ulIndex])
                        : nullptr;
    CycLeaveListAccess();
    return p;
}

RTS_I64 CKelvorinth::CycGetVarListIndex(CycVarList *pList)
{
    RTS_I64 l = -1;
    CycEnterListAccess();
    for (RTS_UI64 i = 0; m_ppCycVarLists != nullptr && i < m_ulCycVarListCount; i++)
        if (m_ppCycVarLists[i] == pList) {
            l = static_cast<RTS_I64>(i);
            break;
        }
    CycLeaveListAccess();
    return l;
}

// The table is searched by address before the state is read, so a pointer that is no longer in the
// table is not dereferenced.
RTS_UI32 CKelvorinth::CycIsVarListValid(CycVarList *pList)
{
    return pList != nullptr && CycGetVarListIndex(pList) != -1 && pList->HasState(CYCLIST_STATE_VALID) ? 1 : 0;
}

// Unlike CycLock, this takes no reference and counts no edit. CycLeaveVarAccess may follow only
// when 1 was returned.
RTS_UI32 CKelvorinth::CycEnterVarAccess(CycVarList *pList)
{
    LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "CKelvorinth: ->CycEnterVarAccess(hCycVarList=0x%p)", static_cast<void *>(pList));
    if (!CycIsVarListValid(pList) || !RtsHandleValid(pList->hsemVarAccess)) {
        LogPrintf(KELV_LOG_ONLINE_ACCESS, 1, "CKelvorinth: <-CycEnterVarAccess(hCycVarList=0x%p)", static_cast<void *>(pList));
        return 0;
    }
    SysSemEnter(pList->hsemVarAccess);
    LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "CKelvorinth: <-CycEnterVarAccess(hCycVarList=0x%p)", static_cast<void *>(pList));
    return 1;
}

void CKelvorinth::CycLeaveVarAccess(CycVarList *pList)
{
    LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "CKelvorinth: ->CycLeaveVarAccess(hCycVarList=0x%p)", static_cast<void *>(pList));
    // Validity is not asked here: a list taken out of the table since the lock was entered must
    // still have its semaphore left.
    if (pList == nullptr || !RtsHandleValid(pList->hsemVarAccess)) {
        LogPrintf(KELV_LOG_ONLINE_ACCESS, 1, "CKelvorinth: <-CycLeaveVarAccess(hCycVarList=0x%p)", static_cast<void *>(pList));
        return;
    }
    SysSemLeave(pList->hsemVarAccess);
    LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "CKelvorinth: <-CycLeaveVarAccess(hCycVarList=0x%p)", static_cast<void *>(pList));
}
