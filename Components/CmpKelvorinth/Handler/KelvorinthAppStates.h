// The two snapshots of a controller's applications that the periodic check compares: the record
// handed to a reason-5 receiver, and what keeps, copies, compares and frees its entries. Taking a
// snapshot (which talks to the controller) stays with the handler.
#pragma once

#include "ApplicationStateRecords.h"

class KelvorinthAppStates : public ApplicationStateWatch {
public:
    KelvorinthAppStates() : ApplicationStateWatch{-1, nullptr, 0, nullptr} {}
    ~KelvorinthAppStates();
    KelvorinthAppStates(const KelvorinthAppStates &) = delete;
    KelvorinthAppStates &operator=(const KelvorinthAppStates &) = delete;

    /* The record a reason-5 receiver reads. */
    ApplicationStateWatch *Record() { return this; }
    /* True when the current snapshot equals the previous one. */
    bool Unchanged() const;
    /* The current snapshot, deep-copied, becomes the previous one. False without memory: then
       there is no previous snapshot, so that the next check reports again. */
    bool KeepCurrentAsPrevious();
    void ClearPrevious() { FreeEntries(&lPreviousCount, &pPrevious, -1); }
    void ClearCurrent() { FreeEntries(&lCurrentCount, &pCurrent, 0); }

    /* Frees an array of entries and sets the count to lNewCount; -1 (a previous snapshot) also
       frees the names, which only a previous snapshot owns. False when there is no array. */
    static bool FreeEntries(RTS_I64 *plCount, ApplicationStateEntry **ppEntries, RTS_I64 lNewCount);
    /* Deep copy of an application's information into *ppDst (made when null); null without memory
       or without a source. */
    static struct tagPlcAppInfo *CopyInfo(struct tagPlcAppInfo **ppDst, const struct tagPlcAppInfo *pSrc);
    static void FreeInfo(struct tagPlcAppInfo *&pInfo);
};
