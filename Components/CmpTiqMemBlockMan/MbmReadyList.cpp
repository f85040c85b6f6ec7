// Ready lists: a set of the priorities 0..63 with a two-lookup query for the most urgent one.
#include "MbmInternal.h"

#include <cstring>

using namespace mbm;

namespace {

ReadyList *Build(void *pMemory, RTS_UI16 &code)
{
    // All zeros is the empty set, and it also marks the memory as the caller's (bAllocated 0). The
    // memory must already be checked for null and size.
    memset(pMemory, 0, sizeof(ReadyList));
    auto *l = static_cast<ReadyList *>(pMemory);
    InitLock(l->lock);
    code = MBM_OK;
    return l;
}

} // namespace

extern "C" {

// The size is fixed because the set covers a fixed range of priorities; the argument has no
// influence.
RTS_UI64 MBM_RLstGetSize(RTS_UI64) { return sizeof(ReadyList); }

MBM_HRLST MBM_RLstCreateH(RTS_I16 *pResult)
{
    void *pMem = Alloc(sizeof(ReadyList));
    // Stands as the answer unless Build runs and replaces it with MBM_OK.
    RTS_UI16 code = MBM_ERR_NO_MEMORY;
    ReadyList *l = pMem != nullptr ? Build(pMem, code) : nullptr;
    // The allocation mark can be set only after Build, whose memset would wipe it.
    if (l == nullptr)
        Free(pMem);
    else
        l->bAllocated = 1;
    SetResult(pResult, code);
    return l;
}

MBM_HRLST MBM_RLstCreateP(RTS_UI64 ulMemLength, void *pMemory, RTS_I16 *pResult)
{
    if (pMemory == nullptr) {
        SetResult(pResult, MBM_ERR_HANDLE);
        return nullptr;
    }
    RTS_UI16 code = MBM_ERR_NO_MEMORY;
    ReadyList *l = nullptr;
    // The length is compared after AlignMemory has run, and Build uses the same pointer variable.
    // A refused length, failed alignment and too little room share one code, MBM_ERR_NO_MEMORY.
    if (!(ulMemLength & kSignBit) && AlignMemory(pMemory, ulMemLength) && ulMemLength >= sizeof(ReadyList))
        l = Build(pMemory, code);
    SetResult(pResult, code);
    return l;
}

RTS_UI16 MBM_RLstAddPrio(MBM_HRLST hList, RTS_UI8 ucPriority)
{
    auto *l = static_cast<ReadyList *>(hList);
    if (l == nullptr)
        return MBM_ERR_HANDLE;
    if (ucPriority >= MBM_MAX_PRIOS)
        return MBM_ERR_PRIORITY;
    Lock(l->lock);
    // Test and change happen under one lock, so of two callers adding the same priority exactly
    // one gets MBM_OK and the other MBM_ERR_PRIO_SET.
    const bool bWasSet = PrioIsSet(l->aBits, ucPriority);
    if (!bWasSet)
        PrioSet(l->ucGroups, l->aBits, ucPriority);
    Unlock(l->lock);
    return bWasSet ? MBM_ERR_PRIO_SET : MBM_OK;
}

RTS_UI16 MBM_RLstRemovePrio(MBM_HRLST hList, RTS_UI8 ucPriority)
{
    auto *l = static_cast<ReadyList *>(hList);
    if (l == nullptr)
        return MBM_ERR_HANDLE;
    // MBM_PRIO_URGENT is let through as a wildcard that stands for the whole set, not for one
    // priority.
    if (ucPriority >= MBM_MAX_PRIOS && ucPriority != MBM_PRIO_URGENT)
        return MBM_ERR_PRIORITY;
    RTS_UI16 code = MBM_OK;
    Lock(l->lock);
    if (ucPriority == MBM_PRIO_URGENT) {
        // Group mask and bits must be cleared together: emptiness is judged from ucGroups alone,
        // while single priorities are tested in aBits.
        l->ucGroups = 0;
        memset(l->aBits, 0, sizeof(l->aBits));
    } else if (PrioIsSet(l->aBits, ucPriority)) {
        PrioClear(l->ucGroups, l->aBits, ucPriority);
    } else {
        code = MBM_ERR_PRIO_NOT_SET;
    }
    Unlock(l->lock);
    return code;
}

RTS_UI8 MBM_RLstGetHighestPrio(MBM_HRLST hList, RTS_I16 *pResult)
{
    auto *l = static_cast<ReadyList *>(hList);
    if (l == nullptr) {
        SetResult(pResult, MBM_ERR_HANDLE);
        return 0;
    }
    Lock(l->lock);
    const bool bAny = l->ucGroups != 0;
    // The lowest number is the most urgent. PrioLowest is asked only when some group is set; for
    // an empty list the answer 0 is also a valid priority, so callers need *pResult to tell them
    // apart.
    const unsigned prio = bAny ? PrioLowest(l->ucGroups, l->aBits) : 0u;
    Unlock(l->lock);
    SetResult(pResult, bAny ? MBM_OK : MBM_ERR_READY_EMPTY);
    return static_cast<RTS_UI8>(prio);
}

RTS_UI8 MBM_RLstCheckPrio(MBM_HRLST hList, RTS_UI8 ucPriority, RTS_I16 *pResult)
{
    auto *l = static_cast<ReadyList *>(hList);
    if (l == nullptr) {
        SetResult(pResult, MBM_ERR_HANDLE);
        return 0;
    }
    if (ucPriority >= MBM_MAX_PRIOS && ucPriority != MBM_PRIO_URGENT) {
        SetResult(pResult, MBM_ERR_PRIORITY);
        return 0;
    }
    Lock(l->lock);
    // For the wildcard the question becomes whether the list holds any priority at all.
    const bool bSet = ucPriority == MBM_PRIO_URGENT ? l->ucGroups != 0 : PrioIsSet(l->aBits, ucPriority);
    Unlock(l->lock);
    SetResult(pResult, MBM_OK);
    return bSet ? 1 : 0;
}

RTS_UI16 MBM_RLstDelete(MBM_HRLST hList)
{
    auto *l = static_cast<ReadyList *>(hList);
    if (l == nullptr)
        return MBM_ERR_HANDLE;
    // A list built in the caller's memory is left untouched. No lock is taken, so nobody else may
    // be using the list at this point.
    if (l->bAllocated)
        Free(l);
    return MBM_OK;
}

} // extern "C"
