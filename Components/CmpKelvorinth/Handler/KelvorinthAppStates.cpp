// The application-state snapshots of the periodic check: deep copies of an application's
// information, the comparison of two snapshots and their release.
#include "KelvorinthAppStates.h"
#include "PLCComBase.h"
#include "OwnedText.h"

#include <string.h>

#include <new>

namespace {

/* 0 when both texts are absent or equal, -1 otherwise. */
RTS_I32 CompareOptionalStrings(const char *a, const char *b)
{
    // With a null on either side the pointers themselves are compared, so two nulls are equal
    // while null against "" is a difference; strcmp below never gets a null.
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : -1;
    return strcmp(a, b) == 0 ? 0 : -1;
}

bool SameInfo(const PlcAppInfo *a, const PlcAppInfo *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    // The GUIDs are compared byte by byte, and either one differing settles the result before any
    // text is looked at.
    if (memcmp(&a->codeGuid, &b->codeGuid, sizeof(a->codeGuid)) != 0 ||
        memcmp(&a->dataGuid, &b->dataGuid, sizeof(a->dataGuid)) != 0)
        return false;
    for (size_t i = 0; i < sizeof(a->pszTexts) / sizeof(a->pszTexts[0]); i++)
        if (CompareOptionalStrings(a->pszTexts[i], b->pszTexts[i]) != 0)
            return false;
    return a->ulValue == b->ulValue;
}

bool SameEntry(const ApplicationStateEntry &a, const ApplicationStateEntry &b)
{
    return a.ulState == b.ulState && CompareOptionalStrings(a.pszName, b.pszName) == 0 && SameInfo(a.pInfo, b.pInfo);
}

} // namespace

KelvorinthAppStates::~KelvorinthAppStates()
{
    ClearCurrent();
    ClearPrevious();
}

// Takes the pointer by reference and nulls it, so a repeated call on the same pointer returns at
// once.
void KelvorinthAppStates::FreeInfo(PlcAppInfo *&pInfo)
{
    if (pInfo == nullptr)
        return;
    for (char *&t : pInfo->pszTexts)
        TextFree(t);
    delete pInfo;
    pInfo = nullptr;
}

bool KelvorinthAppStates::Unchanged() const
{
    // A previous count of -1 means no snapshot; it differs even from a current count of 0, so the
    // check reports a change.
    if (lPreviousCount != lCurrentCount)
        return false;
    if (lCurrentCount <= 0)
        return true;
    if (pPrevious == nullptr || pCurrent == nullptr)
        return false;
    // Entries are matched by index, so the same applications in another order count as changed.
    for (RTS_I64 i = 0; i < lCurrentCount; i++)
        if (!SameEntry(pPrevious[i], pCurrent[i]))
            return false;
    return true;
}

bool KelvorinthAppStates::KeepCurrentAsPrevious()
{
    ClearPrevious();
    // A count without an array is treated as empty, so the loop below never reads through a null
    // pCurrent.
    const RTS_I64 n = pCurrent != nullptr ? lCurrentCount : 0;
    lPreviousCount = n;
    if (n <= 0)
        return true;
    // The trailing () value-initialises the entries: if copying stops at entry 1 of 3,
    // ClearPrevious can still walk all three, and CopyInfo finds a null pInfo to fill.
    pPrevious = new (std::nothrow) ApplicationStateEntry[static_cast<RTS_UI64>(n)]();
    bool bComplete = pPrevious != nullptr;
    for (RTS_I64 i = 0; bComplete && i < n; i++) {
        const ApplicationStateEntry &src = pCurrent[i];
        ApplicationStateEntry &dst = pPrevious[i];
        dst.ulState = src.ulState;
        dst.pszName = TextDup(src.pszName);
        if (src.pInfo != nullptr)
            CopyInfo(&dst.pInfo, src.pInfo);
        // A null copy is a failure only when the source was not null; an absent name or
        // information is copied as absent.
        bComplete = (src.pszName == nullptr || dst.pszName != nullptr) && (src.pInfo == nullptr || dst.pInfo != nullptr);
    }
    // FreeEntries leaves the count alone when there is no array, as after a failed allocation, so
    // -1 is set here explicitly.
    if (!bComplete) {
        ClearPrevious();
        pPrevious = nullptr;
        lPreviousCount = -1;
        return false;
    }
    return true;
}

bool KelvorinthAppStates::FreeEntries(RTS_I64 *plCount, ApplicationStateEntry **ppEntries, RTS_I64 lNewCount)
{
    if (plCount == nullptr || ppEntries == nullptr || *ppEntries == nullptr)
        return false;
    ApplicationStateEntry *pEntries = *ppEntries;
    for (RTS_I64 i = 0; i < *plCount; i++) {
        /* Only a snapshot that is being dropped for good owns its names (the previous one). */
        if (lNewCount == -1)
            TextFree(pEntries[i].pszName);
        // The information is freed for both kinds of snapshot, unlike the names.
        FreeInfo(pEntries[i].pInfo);
    }
    delete[] pEntries;
    *ppEntries = nullptr;
    *plCount = lNewCount;
    return true;
}

PlcAppInfo *KelvorinthAppStates::CopyInfo(PlcAppInfo **ppDst, const PlcAppInfo *pSrc)
{
    if (ppDst == nullptr)
        return nullptr;
    if (pSrc == nullptr) {
        *ppDst = nullptr;
        return nullptr;
    }
    if (*ppDst == nullptr) {
        *ppDst = new (std::nothrow) PlcAppInfo{};
        if (*ppDst == nullptr)
            return nullptr;
    }
    PlcAppInfo *pDst = *ppDst;
    bool bComplete = true;
    for (size_t i = 0; i < sizeof(pSrc->pszTexts) / sizeof(pSrc->pszTexts[0]); i++) {
        // A reused target still holds its earlier texts, so each is released before its pointer is
        // overwritten.
        TextFree(pDst->pszTexts[i]);
        pDst->pszTexts[i] = TextDup(pSrc->pszTexts[i]);
        bComplete = bComplete && (pSrc->pszTexts[i] == nullptr || pDst->pszTexts[i] != nullptr);
    }
    pDst->ulValue = pSrc->ulValue;
    pDst->codeGuid = pSrc->codeGuid;
    pDst->dataGuid = pSrc->dataGuid;
    // A partial copy is not handed out: the whole target is freed, even one the caller supplied,
    // and *ppDst becomes null.
    if (!bComplete) {
        FreeInfo(*ppDst);
        return nullptr;
    }
    return pDst;
}
