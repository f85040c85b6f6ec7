// V3 variable lists (group 9): one extended list or a chain of parts, read in passes, written in pieces.
#include "V3VarLists.h"
#include "V3ServiceLink.h"
#include "V3SymbolTable.h"
#include "ComponentFrame.h"
#include "ListCharge.h"
#include "LogClasses.h"
#include "PlcComResults.h"
#include "SysSem.h"
#include "TypeTable.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Service group of each exchange made here. The second argument of Exchange picks the operation: 1
// defines or extends a list, 2 deletes it, 3 reads, 4 writes, 11 removes variables.
constexpr RTS_UI16 kGroupVars = 9;
using namespace v3svc;
// Wider than the u32 ids read from replies, so it cannot collide with one. A list part holding it
// was not accepted by the controller: Delete sends nothing for it, and ReadPass and Write stop at
// it.
constexpr RTS_UI64 kNoId = 0xFFFFFFFFFFFFFFFFull;
// Stored in ulChangedCount after a full read in place of an index list; GetChanged expands it to
// the indices 0 to n - 1 on demand.
constexpr RTS_UI64 kAll = 0xFFFFFFFFu;
// Replaces the type class the controller gave when a variable has no usable value, so that one
// test, Refused(), covers both an error answer and an excessive size.
constexpr RTS_UI32 kRefusedClass = 50;
constexpr RTS_UI32 kRefusedSize = 0xFFFFFFFFu;
// Not an error: the reply stops before everything was handled and another request must follow. The
// read and define loops also require progress when they see it, otherwise they would repeat
// forever.
constexpr RTS_UI16 kMore = 27;
// Values of this class and the next are converted by TextValue before Write sends them; values of
// other classes go out as the caller's raw bytes.
constexpr RTS_UI32 kClassString = 16;
constexpr RTS_UI32 kClassWString = 17;
/* A variable the controller announces larger than this is treated as refused: its size would be
   allocated before a single byte arrived. */
constexpr RTS_UI64 kMaxValueSize = 64u << 20;

/* List flags. */
constexpr RTS_UI64 kFlagBigEndian = 0x1;
// Set by option 0x2, and only when option 0x4 is absent. Like kFlagConsistent2 it makes Send hold
// the semaphore for the whole read, but it does not cause kFlagFirstRequest to be sent.
constexpr RTS_UI64 kFlagConsistent = 0x2;
// Kept in the head's flags for a list defined with change detection. ReadPass strips it from
// single requests that must deliver values whether changed or not.
constexpr RTS_UI64 kFlagDataChange = 0x4;
constexpr RTS_UI64 kFlagsFixed = 0x10048;
// Taken over from the controller's reply, not set by a caller's option. It decides the shape of a
// long list: with it one controller list is continued by its id, without it a chain of parts is
// built. Adding and removing variables require it.
constexpr RTS_UI64 kFlagExtended = 0x10;
constexpr RTS_UI64 kFlagSelected = 0x20;
constexpr RTS_UI64 kFlagConsistent2 = 0x80;
// Set by option 0x8. Write then adds kFlagLastValues to a request that reaches the end of a part's
// values.
constexpr RTS_UI64 kFlagLastMark = 0x100;
constexpr RTS_UI64 kFlagGranted = 0x200;
// Sent with the first request of a Send call for kFlagConsistent2 lists, and not repeated for
// later parts or for the second pass.
constexpr RTS_UI64 kFlagFirstRequest = 0x400;
constexpr RTS_UI64 kFlagLastValues = 0x800;
constexpr RTS_UI64 kFlagRecalled = 0x1000;

/* A value buffer: its pages come zeroed from the system and stay untouched until a value arrives. */
VarValue *NewValue(RTS_UI64 n) { return static_cast<VarValue *>(calloc(static_cast<size_t>(n), 1)); }

} // namespace

// The controller's answer for one variable, at the same index as its buffer in the head's values.
// The handle, not the name, identifies the variable in later read, write and remove requests.
struct V3VarInfo {
    RTS_UI32 ulTypeClass = 0;
    RTS_UI32 ulSize = 0;
    RTS_UI64 ulHandle = 0;
    bool Refused() const { return ulTypeClass == kRefusedClass; }
};

/* A value buffer of a list, shared by the entries naming its variable, and what it was charged. */
struct V3SharedValue {
    // Number of list entries pointing at the buffer. Naming a variable twice in one list gives 2,
    // and the buffer is freed when the second entry is released.
    RTS_UI64 ulEntries = 0;
    // The exact amount taken from the head's charge, kept so that the same amount is given back;
    // TakeValue also compares it to find out whether a named buffer has the wanted size.
    RTS_UI64 ulCost = 0;
    std::string name; /* empty for a buffer of its own (a refused variable, or a size differing from the name's) */
};

// One list as the controller knows it. The first element is the head, which alone holds the
// values, info, flags, charge and change data for the whole list; elements chained behind it add
// just an id and an index range. Code working on a part must therefore index the head's arrays.
struct V3VarList {
    RTS_UI64 ulListId = kNoId;
    // The part covers [ulFirst, ulFirst + ulPartCount) in indices of the whole list, not of the
    // part. While a definition is running, the last part's count is provisional and reaches to the
    // end of the list.
    RTS_UI64 ulFirst = 0;
    RTS_UI64 ulPartCount = 0;
    RTS_UI64 ulTotalCount = 0;
    std::vector<VarValue *> values;
    std::vector<V3VarInfo> info;
    V3VarList *pHead = nullptr;
    V3VarList *pNext = nullptr;
    RTS_UI64 ulFlags = 0;
    // True when the list was defined for change detection. The changed array then has one slot per
    // variable and must be resized together with values and info.
    bool bHasChanged = false;
    std::vector<RTS_UI64> changed;
    // Number of valid entries at the start of changed, or kAll when the last read delivered the
    // complete list.
    RTS_UI64 ulChangedCount = 0;
    // Non-zero until a read has been made, and again after a consistency timeout. It turns a
    // request for changes into a full read, because changes mean nothing without a complete set of
    // values to apply them to.
    RTS_UI32 bFirstRead = 0;
    /* Of the head: what the list holds toward the bounds (each entry its slots in the per-entry
       arrays, each variable its value buffer once), the buffers by the name they were made for,
       and each buffer's users. */
    ListCharge charge;
    std::unordered_map<std::string, VarValue *> byName;
    std::unordered_map<const VarValue *, V3SharedValue> shared;
};

/* One read call: what it asks for and what it found. */
struct V3VarRead {
    // True when unchanged variables may be missing from the reply. Send then skips its check that
    // every variable was filled.
    bool bChanged = false;
    // One word per variable, owned by the caller and optional: bit 0x1 asks for the value, bit 0x2
    // is set here once it has been delivered.
    RTS_UI64 *pulVarFlags = nullptr;
    RTS_HANDLE hSem = RTS_INVALID_HANDLE;
    // Send holds the semaphore across all requests. When false, ReadPass takes it for the copying
    // of each reply instead, so that it is not held while waiting for the controller.
    bool bHoldSem = false;
    bool bFirstRequest = true;
    RTS_UI64 ulTimeStamp = 0;
    // Counts delivered values plus refused variables, which keeps it comparable with the list's
    // total count.
    RTS_UI64 ulFilled = 0;
    // Variables the controller named by handle in a reply. Just these get bit 0x2 when their value
    // is complete.
    std::vector<bool> marked;
};

/* One run of writes: the values (text values already converted), the tags before them, the
   per-value tag of writes by name and what to do with address information the controller returns
   for the value at a reply position. */
struct V3VarWrite {
    std::vector<const RTS_UI8 *> values;
    std::vector<RTS_UI64> sizes;
    // Writes the tags that open each request; its argument is the position of the first value in
    // that request, which changes when a run needs several requests.
    std::function<RTS_RESULT(BTAG_WRITER *, size_t)> head;
    std::function<RTS_RESULT(BTAG_WRITER *, size_t)> name;
    std::function<void(size_t, const ReplyTag3 &)> address;
    RTS_UI64 ulFlags = 0;
    // Added to the flags of a request in which the run's values have been placed up to the last
    // one.
    RTS_UI64 ulLastFlag = 0;
};

namespace {

/* A value tag 0x1E: u32 length, the bytes, zero fill. */
RTS_RESULT PutValue(const V3ServiceLink &link, BTAG_WRITER *w, const RTS_UI8 *p, RTS_UI32 n)
{
    // The length counts the value's bytes and not the padding behind them: a 5-byte value is sent
    // as length 5, its bytes and 3 zero bytes, so that the next tag starts on a multiple of 4.
    const RTS_UI32 len = link.Order32(n);
    RTS_RESULT r = BTagWriterStartTag(w, 0x1E, BTAG_ALIGN_4, 0);
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(w, &len, 4);
    if (r == ERR_OK && n > 0)
        r = BTagWriterAppendBlob(w, p, n);
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, 0x1E);
    return r;
}

/* A u32 data tag whose value is filled in once the request is complete. */
RTS_RESULT ReserveU32(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI8 **ppValue)
{
    *ppValue = nullptr;
    // The returned pointer leads into the writer's buffer. It is needed because the tag stands in
    // front of data whose count or flags are known only after that data was written.
    RTS_RESULT x = BTagWriterStartTag(w, ulTag, BTAG_ALIGN_4, 0);
    if (x == ERR_OK)
        x = BTagWriterAppendRaw(w, ppValue, 4);
    if (x == ERR_OK)
        x = BTagWriterEndTag(w, ulTag);
    // Success without a pointer becomes a failure, so callers can copy through the pointer after
    // checking just the result.
    return x == ERR_OK && *ppValue == nullptr ? static_cast<RTS_RESULT>(ERR_FAILED) : x;
}

/* What an entry costs for its slots in the head's per-entry arrays (value, answer, changed index, mark). */
constexpr RTS_UI64 kEntryBytes = ListArrayBytes(sizeof(VarValue *) + sizeof(V3VarInfo) + sizeof(RTS_UI64) + 1);
/* What a buffer's slots in the two maps cost beside its bytes. */
constexpr RTS_UI64 kSharedSlotBytes = 2 * (64 + 2 * sizeof(void *));

/* Drops one entry's claim on its value buffer, freeing the buffer and giving back its charge with
   its last entry. */
void ReleaseValue(V3VarList *pHead, VarValue *v)
{
    if (v == nullptr)
        return;
    // A buffer the list does not know is left alone, and one with entries remaining just loses a
    // count.
    auto it = pHead->shared.find(v);
    if (it == pHead->shared.end() || --it->second.ulEntries != 0)
        return;
    // The name lookup must go before the buffer does, or TakeValue would hand out freed memory for
    // the next entry of that name. The pointer comparison protects a name that maps to a different
    // buffer.
    if (!it->second.name.empty()) {
        auto n = pHead->byName.find(it->second.name);
        if (n != pHead->byName.end() && n->second == v)
            pHead->byName.erase(n);
    }
    // The cost is read before the map slot is erased, since erasing it ends the life of the record
    // that holds it.
    pHead->charge.Give(it->second.ulCost);
    pHead->shared.erase(it);
    free(v);
}

/* The value buffer of a variable of ulBytes named pszName for a new entry: the one the list has for
   the name when its size matches, else a new one, charged. Null when memory is short or a bound
   refuses it (with the fault). */
VarValue *TakeValue(V3VarList *pHead, const char *pszName, RTS_UI64 ulBytes, bool bShare, ListFault *pFault)
{
    *pFault = ListFault::None;
    try {
        std::string name(bShare ? pszName : "");
        if (bShare) {
            auto n = pHead->byName.find(name);
            if (n != pHead->byName.end()) {
                V3SharedValue &u = pHead->shared.at(n->second);
                // Both sums contain the same name and slot terms, so the comparison turns on the
                // allocation size alone. A name first defined with 4 bytes and now answered with 8
                // does not match, and the new entry gets its own buffer, which is not entered in
                // byName.
                if (u.ulCost == ListAllocBytes(ulBytes) + ListAllocBytes(name.size() + 1) + kSharedSlotBytes) {
                    u.ulEntries++;
                    return n->second;
                }
                name.clear(); /* the same name at another size: a buffer of its own */
            }
        }
        const RTS_UI64 cost = ListAllocBytes(ulBytes) + (name.empty() ? 0 : ListAllocBytes(name.size() + 1)) + kSharedSlotBytes;
        // The charge is taken before allocating, so a bound refuses the buffer before memory is
        // used. Each failure below has to give the same cost back, otherwise the list would reach
        // its bound too early.
        if (!pHead->charge.Take(cost, pFault))
            return nullptr;
        VarValue *v = NewValue(ulBytes);
        // Memory shortage leaves the fault at None. That is how Define tells it from a bound's
        // refusal, for which it logs a text.
        if (v == nullptr) {
            pHead->charge.Give(cost);
            return nullptr;
        }
        // The map inserts can throw after the buffer exists. The handler undoes all three steps,
        // map slot, charge and allocation, so a null return leaves the list as it was.
        try {
            V3SharedValue &u = pHead->shared[v];
            u.ulEntries = 1;
            u.ulCost = cost;
            if (!name.empty()) {
                u.name = name;
                pHead->byName[name] = v;
            }
        } catch (const std::bad_alloc &) {
            pHead->shared.erase(v);
            pHead->charge.Give(cost);
            free(v);
            return nullptr;
        }
        return v;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

/* Releases the value buffers of variables [from, to) of a head. */
void FreeValues(V3VarList *pHead, RTS_UI64 from, RTS_UI64 to)
{
    for (RTS_UI64 i = from; i < to && i < pHead->values.size(); i++) {
        // ReleaseValue ignores null, so clearing the slot makes a second call over the same range
        // harmless.
        ReleaseValue(pHead, pHead->values[i]);
        pHead->values[i] = nullptr;
    }
}

/* A text value copied into a zeroed buffer of the variable's size: at most size - 1 characters, or
   size - 2 bytes of UTF-16 text. */
std::vector<RTS_UI8> TextValue(const void *pValue, RTS_UI64 ulSize, bool bWide)
{
    // The buffer starts zeroed, so terminator and remainder need no extra step. A null value gives
    // a buffer of zeros, which is an empty text of full size.
    std::vector<RTS_UI8> b(ulSize, 0);
    if (pValue == nullptr || ulSize == 0)
        return b;
    // The search for the end stops after ulSize - 1 bytes, so an unterminated source is not read
    // further. With size 5, "ABCDEFG" becomes "ABCD" and a zero.
    if (!bWide) {
        const char *psz = static_cast<const char *>(pValue);
        memcpy(b.data(), psz, strnlen(psz, ulSize - 1));
    } else if (ulSize >= 2) {
        const RTS_UI8 *p = static_cast<const RTS_UI8 *>(pValue);
        RTS_UI64 n = 0;
        // Steps in whole 2-byte units and keeps the last unit free for the terminator. With size
        // 8, n stops at 6 at the latest, which is three units; with size 2 nothing is copied. A
        // size of 1 does not get here, where the subtraction would wrap around.
        while (n + 2 <= ulSize - 2 && (p[n] != 0 || p[n + 1] != 0))
            n += 2;
        memcpy(b.data(), p, n);
    }
    return b;
}

} // namespace

/* ---- definition ---- */

long V3VarLists::Define(void **phVarList, const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange, VarValue ***pppValues,
                        RTS_UI64 ulOptions)
{
    // Creates a list, or extends the one *phVarList points to. The names are placed in as many
    // requests as they need, each reply is walked for the answers, and these are matched to the
    // names purely by order. The handle and values array go to the caller once all variables are
    // answered; on failure a new list is deleted and an extended one shrinks back to its former
    // length.
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->DefineVarListBase(): ulNumOfSymbols=%ld", static_cast<long>(ulCount));
    if (phVarList == nullptr || ppszNames == nullptr || ulCount == 0) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-DefineVarListBase() Invalid Parameters, pszSymbols = 0x%p, ulNumOfSymbols = 0x%ld",
            static_cast<const void *>(ppszNames), static_cast<long>(ulCount));
        if (phVarList != nullptr)
            *phVarList = nullptr;
        return PLCCOM_FAILED;
    }
    // Checked before a list is created or changed, so this failure needs no cleanup; the request
    // building below takes the length of each name without a further test.
    for (RTS_UI64 i = 0; i < ulCount; i++)
        if (ppszNames[i] == nullptr) {
            m_link.Log(LOG_COM, 1, "CPLCComBase3: <-DefineVarListBase() Invalid Parameters, name %ld is null", static_cast<long>(i));
            return PLCCOM_FAILED;
        }
    // The parameter works in both directions: it must be null to create a list, since any other
    // value is taken as the handle of a list to extend.
    V3VarList *pHead = static_cast<V3VarList *>(*phVarList);
    const bool bAdd = pHead != nullptr;
    RTS_UI64 ulOld = 0;
    if (bAdd) {
        // An extension is sent with the list id of the head, so it needs a controller that
        // continues lists by id and a list that is not split into parts.
        if ((pHead->ulFlags & kFlagExtended) == 0 || pHead->pNext != nullptr) {
            m_link.Log(LOG_COM, 1, "CPLCComBase3: <-DefineVarListBase(): AddVarsToVarList called, but this is not supported by the PLC");
            return PLCCOM_NOT_SUPPORTED;
        }
        ulOld = pHead->ulTotalCount;
    } else {
        pHead = new V3VarList();
        pHead->pHead = pHead;
        pHead->ulFlags = kFlagsFixed | (m_iHostBigEndian ? kFlagBigEndian : 0);
        if (bDataChange) {
            pHead->ulFlags |= kFlagDataChange;
            pHead->bHasChanged = true;
        }
        // Option 0x8 is independent of the other two. Option 0x4 wins over 0x2, so options 0x6 set
        // kFlagConsistent2 alone.
        if (ulOptions & 0x8)
            pHead->ulFlags |= kFlagLastMark;
        if (ulOptions & 0x4)
            pHead->ulFlags |= kFlagConsistent2;
        else if (ulOptions & 0x2)
            pHead->ulFlags |= kFlagConsistent;
        pHead->bFirstRead = 1;
    }
    /* The entries are charged before anything is asked of the controller, each variable's value
       buffer as its size is answered. */
    ListFault fault = ListFault::None;
    // The division comes first so that the product cannot overflow. When it refuses, the charge
    // was not asked and the fault is still None, which is why the message substitutes TooLarge.
    if (ulCount > KELV_MAX_LIST_BYTES / kEntryBytes || !pHead->charge.Take(ulCount * kEntryBytes, &fault)) {
        m_link.Log(LOG_ERROR, 1, "CPLCComBase3: DefineVarListBase: list of %llu variables refused: %s",
            static_cast<unsigned long long>(ulCount), ListFaultText(fault == ListFault::None ? ListFault::TooLarge : fault));
        if (!bAdd)
            delete pHead;
        return PLCCOM_FAILED;
    }
    const RTS_UI64 ulTotal = ulOld + ulCount;
    // Null marks entries without an answer, which the cleanup relies on. When extending, the
    // resize may move the array, so value array pointers handed out earlier must be replaced by
    // the one returned from this call.
    pHead->values.resize(ulTotal, nullptr);
    pHead->info.resize(ulTotal);
    if (pHead->bHasChanged)
        pHead->changed.resize(ulTotal, 0);
    pHead->ulTotalCount = ulTotal;
    pHead->ulPartCount = ulTotal;

    /* Variables defined by address go by their symbol records. */
    std::vector<const V3SymbolRecord *> byAddress;
    if (m_bClientAddressResolution) {
        if (!m_symbols.Published()) {
            RTS_UI64 n = 0;
            m_c.GetSymbols(nullptr, &n);
        }
        // Looked up once and kept by position among the new names, because a variable may be
        // placed again when the controller answered just part of a request.
        for (RTS_UI64 i = 0; i < ulCount; i++)
            byAddress.push_back(m_symbols.FindRecord(ppszNames[i]));
    }

    bool bFailed = false;
    long lFailResult = 0;
    V3VarList *pCur = pHead;
    // Both counters run over the whole list, so an extension starts at the old length. Say 10
    // names are new and 6 fit. If the reply answers 4 of them and announces more, both become 4
    // and the next request starts at index 4. If it answers all 6 and announces nothing, both
    // become 6.
    RTS_UI64 ulNext = ulOld;     /* next variable to place (index in the whole list) */
    RTS_UI64 ulAnswered = ulOld; /* next variable to get its answer */
    bool bExtending = bAdd;      /* the controller's list is continued by its id */
    while (!bFailed && (ulNext < ulTotal || ulAnswered < ulNext)) {
        const RTS_UI64 ulFirst = ulNext;
        RTS_UI64 ulPlaced = ulFirst;
        const bool bById = bExtending && (pHead->ulFlags & kFlagExtended) != 0;
        long r = m_link.Exchange(kGroupVars, 1, [&](BTAG_WRITER *w) {
            RTS_RESULT x = ERR_OK;
            // A continuation names the existing list. Otherwise the request opens a new list on
            // the controller, which needs the flags and the symbol set id, also for the second and
            // later parts of a chain.
            if (bById)
                x = m_link.PutU32(w, 0x10, static_cast<RTS_UI32>(pHead->ulListId));
            else {
                x = m_link.PutU32(w, 0x13, static_cast<RTS_UI32>(pHead->ulFlags));
                if (x == ERR_OK)
                    x = m_link.PutU32(w, 0x3A, m_symbols.SymbolSetId());
            }
            RTS_UI8 *pIndex = nullptr;
            if (x == ERR_OK)
                x = ReserveU32(w, 0x18, &pIndex);
            if (x != ERR_OK)
                return x;
            // Reset for each request, so that a request using addresses begins with its own root
            // tag instead of relying on the one before.
            RTS_UI64 ulPrevRoot = kNoId;
            for (RTS_UI64 i = ulFirst; i < ulTotal; i++) {
                const char *pszName = ppszNames[i - ulOld];
                BTAG_WRITER_SAVEPOINT sp;
                // Taken before each variable, so one that does not fit can be removed as a whole.
                // The request then ends with complete variables, and the next one starts with the
                // variable that was removed.
                BTagWriterCreateSavepoint(w, &sp);
                if (BTagWriterGetAvailableBuffer(w) < strlen(pszName) + 11)
                    break;
                RTS_RESULT y = ERR_OK;
                if (m_bClientAddressResolution) {
                    const V3SymbolRecord *pRec = byAddress[i - ulOld];
                    const V3RootInfo *pRoot = nullptr;
                    if (pRec != nullptr)
                        for (const V3RootInfo &root : m_symbols.Roots())
                            if (root.ulHandle == pRec->ulRoot)
                                pRoot = &root;
                    if (pRoot == nullptr) {
                        /* Without its record the variable cannot be placed: the definition
                           fails instead of answers shifting to the wrong variables. */
                        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: no address of %s", pszName);
                        return static_cast<RTS_RESULT>(ERR_PARAMETER);
                    }
                    // Neighbouring variables of one root share a single root tag: roots A, A, B
                    // give two root tags for three address tags. The 20 bytes are the handle in 4
                    // and the root's info in 16.
                    if (pRec->ulRoot != ulPrevRoot) {
                        RTS_UI8 b[20];
                        const RTS_UI32 h = m_link.Order32(static_cast<RTS_UI32>(pRoot->ulHandle));
                        memcpy(b, &h, 4);
                        memcpy(b + 4, pRoot->info, 16);
                        y = V3ServiceLink::PutBytes(w, 0x38, b, sizeof(b), BTAG_ALIGN_4);
                    }
                    const RTS_UI32 v[3] = {m_link.Order32(static_cast<RTS_UI32>(pRec->ulAddressBase)),
                                           m_link.Order32(static_cast<RTS_UI32>(pRec->ulOffset)), m_link.Order32(static_cast<RTS_UI32>(pRec->ulSize))};
                    if (y == ERR_OK)
                        y = V3ServiceLink::PutBytes(w, 0x41, v, sizeof(v), BTAG_ALIGN_4);
                    if (y == ERR_OK)
                        ulPrevRoot = pRec->ulRoot;
                } else
                    y = V3SymbolTable::PutCountedName(m_link, w, 0x19, pszName);
                if (y != ERR_OK) {
                    BTagWriterRestoreSavepoint(w, &sp);
                    break;
                }
                ulPlaced = i + 1;
            }
            // The count is cumulative over this call and excludes variables the list had before.
            // With 6 names in the first request and 4 in the second, the tag carries 6 and then
            // 10.
            const RTS_UI32 idx = m_link.Order32(static_cast<RTS_UI32>(ulPlaced - ulOld));
            memcpy(pIndex, &idx, 4);
            return static_cast<RTS_RESULT>(ERR_OK);
        });
        // Nothing was placed although the request was otherwise empty, so a repetition would fail
        // the same way forever.
        if (r == 0 && ulPlaced == ulFirst && ulAnswered >= ulNext) {
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: variable %ld does not fit into a request",
                static_cast<long>(ulFirst));
            bFailed = true;
            break;
        }
        if (r != 0) {
            bFailed = true;
            break;
        }
        const RTS_UI64 ulBefore = ulAnswered;
        RTS_I32 iResult = 0;
        // Only top-level tags count. The callback cannot end the walk, so a failure is recorded in
        // bFailed and the remaining tags fall through.
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop || t.bNested || bFailed)
                return;
            // Stored in the part being defined. For a continued list that is the head itself; in a
            // chain each part gets its own id, which read, write and delete need.
            if (t.ulTag == 0x10 && t.ulSize >= 4)
                pCur->ulListId = m_link.ReadU32(t);
            else if (t.ulTag == 0x13 && t.ulSize >= 4) {
                // Of the controller's flags just the extended and granted bits are taken over, and
                // the granted bit only together with the extended one. Other differences are
                // logged and leave the head's flags as requested.
                const RTS_UI32 f = m_link.ReadU32(t);
                if (f & kFlagExtended)
                    pHead->ulFlags |= kFlagExtended;
                if (pHead->ulFlags & (kFlagConsistent | kFlagConsistent2 | kFlagLastMark)) {
                    if ((f & kFlagGranted) && (f & kFlagExtended))
                        pHead->ulFlags |= kFlagGranted;
                    else
                        m_link.Log(LOG_COM, 0, "CPLCComBase3: DefineVarListBase: Consistent access is not supported by PLC");
                }
                if (f != pHead->ulFlags)
                    m_link.Log(LOG_COM, 0, "CPLCComBase3: DefineVarListBase[TAG_IECVARACC_FLAGS] flags mismatch: OnlineFlags=%ld, Flags=%ld",
                        static_cast<long>(f), static_cast<long>(pHead->ulFlags));
            } else if (t.ulTag == 0x14 && t.ulSize >= 2) {
                iResult = static_cast<RTS_I16>(m_link.ReadU16(t));
                if (iResult != 0 && iResult != kMore) {
                    m_link.Log(LOG_ERROR, 1, "CPLCComBase3: DefineVarListBase[TAG_IECVARACC_RESULT] failed: Result=%d", static_cast<int>(iResult));
                    lFailResult = iResult;
                    bFailed = true;
                }
            } else if ((t.ulTag == 0x1B && t.ulSize >= 12) || (t.ulTag == 0x1C && t.ulSize >= 2 && m_link.ReadU16(t) != 0)) {
                /* Answers beyond the variables of this request would belong to none. */
                if (ulAnswered >= ulPlaced)
                    return;
                // An answer carries no name or index. The counter assigns it, so each answer,
                // refusals included, must advance the counter by exactly one.
                V3VarInfo &vi = pHead->info[ulAnswered];
                RTS_UI64 ulSize = kRefusedSize;
                if (t.ulTag == 0x1B) {
                    vi.ulTypeClass = m_link.ReadU32(t);
                    ulSize = m_link.ReadU32(t, 4);
                    vi.ulSize = static_cast<RTS_UI32>(ulSize);
                    vi.ulHandle = m_link.ReadU32(t, 8);
                    // Checked before anything is allocated. The limit is 64 shifted by 20 bits, or
                    // 67108864 bytes; a larger variable stays in the list as a refused one instead
                    // of failing the definition.
                    if (ulSize > kMaxValueSize) {
                        m_link.Log(LOG_ERROR, 1, "CPLCComBase3: DefineVarListBase: variable %ld of %lu bytes refused",
                            static_cast<long>(ulAnswered), static_cast<unsigned long>(ulSize));
                        ulSize = kRefusedSize;
                    }
                } else {
                    const RTS_I32 e = static_cast<RTS_I16>(m_link.ReadU16(t));
                    // Code 15 refuses this variable alone and the definition goes on. Any other
                    // non-zero code fails the whole call and is kept as the result to log.
                    if (e == 15)
                        m_link.Log(LOG_ERROR, 1, "CPLCComBase3: DefineVarListBase: sizeof(Variable) > ChannelBufferSize, Result=%d", static_cast<int>(e));
                    else {
                        m_link.Log(LOG_ERROR, 1, "CPLCComBase3: DefineVarListBase[TAG_IECVARACC_VAR_ERROR] failed: Result=%d", static_cast<int>(e));
                        lFailResult = e;
                        bFailed = true;
                    }
                }
                // Size, class and handle are replaced together, so later code does not work with
                // figures from a size that was turned down.
                if (ulSize == kRefusedSize) {
                    vi.ulTypeClass = kRefusedClass;
                    vi.ulSize = kRefusedSize;
                    vi.ulHandle = kNoId;
                }
                ReleaseValue(pHead, pHead->values[ulAnswered]);
                pHead->values[ulAnswered] = nullptr;
                ListFault f = ListFault::None;
                // A refused variable still gets 16 bytes of its own, so that its entry is not null
                // and reads can mark it invalid. Others get 15 bytes beyond the value, 19 for a
                // 4-byte variable, and are shared by name.
                pHead->values[ulAnswered] = TakeValue(pHead, ppszNames[ulAnswered - ulOld],
                    ulSize == kRefusedSize ? 16 : ulSize + 15, ulSize != kRefusedSize, &f);
                if (pHead->values[ulAnswered] == nullptr) {
                    if (f != ListFault::None)
                        m_link.Log(LOG_ERROR, 1, "CPLCComBase3: DefineVarListBase: list of %llu variables refused: %s",
                            static_cast<unsigned long long>(ulCount), ListFaultText(f));
                    bFailed = true;
                }
                ulAnswered++;
            }
        });
        if (bFailed)
            break;
        const bool bMore = iResult == kMore;
        // More variables announced without a single new answer would send the identical request
        // again, so it ends the definition.
        if (bMore && ulAnswered == ulBefore) {
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: more variables announced without progress");
            bFailed = true;
            break;
        }
        // With more announced, the unanswered names are sent again, starting at the first of them;
        // otherwise the next request goes on behind the last name placed.
        ulNext = bMore ? ulAnswered : ulPlaced;
        // A reply that claims to be complete must answer each variable placed. A gap would leave
        // entries without a buffer, which the read code writes to.
        if (!bMore && ulAnswered < ulPlaced) {
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3: DefineVarListBase: %ld of %ld variables answered",
                static_cast<long>(ulAnswered - ulFirst), static_cast<long>(ulPlaced - ulFirst));
            bFailed = true;
            break;
        }
        if (ulNext >= ulTotal)
            break;
        if (pHead->ulFlags & kFlagExtended)
            bExtending = true;
        else {
            // The current part is cut to what was answered and a new one takes the rest. With 100
            // variables of which 60 are answered, the head covers 0 to 59 and the next part 60 to
            // 99, until it is cut in turn.
            pCur->ulPartCount = ulNext - pCur->ulFirst;
            V3VarList *pPart = new V3VarList();
            pPart->pHead = pHead;
            pPart->ulFirst = ulNext;
            pPart->ulPartCount = ulTotal - ulNext;
            pPart->ulTotalCount = ulTotal;
            pCur->pNext = pPart;
            pCur = pPart;
        }
    }
    if (!bFailed && ulAnswered == ulTotal) {
        *phVarList = pHead;
        // The pointer leads into the list's own array. It stays usable until the list is extended,
        // reduced or deleted.
        if (pppValues != nullptr)
            *pppValues = pHead->values.data();
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-DefineVarListBase() successful, hVarlist = 0x%p", static_cast<void *>(pHead));
        return PLCCOM_OK;
    }
    m_link.Log(LOG_COM, 1, "CPLCComBase3: <-DefineVarListBase() failed, iResult = %ld", lFailResult);
    if (bAdd) {
        // Buffers go first, while their slots still exist, and return their own charges. The
        // charge for the entries was taken separately and is returned separately; only then are
        // the arrays cut back.
        FreeValues(pHead, ulOld, ulTotal);
        pHead->charge.Give(ulCount * kEntryBytes);
        pHead->values.resize(ulOld);
        pHead->info.resize(ulOld);
        if (pHead->bHasChanged)
            pHead->changed.resize(ulOld);
        pHead->ulTotalCount = pHead->ulPartCount = ulOld;
        if (pppValues != nullptr)
            *pppValues = pHead->values.data();
        return lFailResult == 24 ? PLCCOM_NOT_SUPPORTED : PLCCOM_FAILED;
    }
    // Also tells the controller to drop the parts it already accepted, then frees the head, so the
    // handle must be cleared here.
    Delete(pHead, 0);
    *phVarList = nullptr;
    if (pppValues != nullptr)
        *pppValues = nullptr;
    return PLCCOM_FAILED;
}

// The local list is freed whatever the controller answers. A failure result reports that a
// controller list could not be deleted, and the handle is invalid afterwards in that case too.
long V3VarLists::Delete(void *pVarList, RTS_I32 bDeleteLocalListOnly)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->DeleteVarList()");
    V3VarList *pHead = static_cast<V3VarList *>(pVarList);
    if (pHead == nullptr)
        return PLCCOM_FAILED;
    long lResult = 0;
    for (V3VarList *p = pHead; p != nullptr;) {
        if (!bDeleteLocalListOnly && p->ulListId != kNoId) {
            long r = m_link.Exchange(kGroupVars, 2, [&](BTAG_WRITER *w) { return m_link.PutU32(w, 0x10, static_cast<RTS_UI32>(p->ulListId)); });
            if (r != 0)
                lResult = r;
            else
                m_link.Walk([&](const ReplyTag3 &t) {
                    if (t.ulParent == kTop && !t.bNested && t.ulTag == 0x14 && t.ulSize >= 2 && m_link.ReadU16(t) != 0)
                        lResult = static_cast<RTS_I16>(m_link.ReadU16(t));
                });
        }
        // Read before the part is deleted. The buffers belong to the head and are released just
        // before it goes, while its maps and charge are still alive.
        V3VarList *pNext = p->pNext;
        if (p == pHead)
            FreeValues(pHead, 0, pHead->values.size());
        delete p;
        p = pNext;
    }
    if (lResult != 0) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-DeleteVarList() iResult = %ld", lResult);
        return PLCCOM_FAILED;
    }
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-DeleteVarList() successful");
    return PLCCOM_OK;
}

long V3VarLists::RemoveVars(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount, VarValue ***pppValues)
{
    V3VarList *pHead = static_cast<V3VarList *>(pVarList);
    if (pHead == nullptr || pulIndices == nullptr || ulCount == 0) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-RemoveVarsFromVarList() Invalid Parameters, hVarlist = %p, pszSymbols = %p, ulNumOfSymbols = %ld",
            static_cast<void *>(pHead), static_cast<const void *>(pulIndices), static_cast<long>(ulCount));
        return PLCCOM_FAILED;
    }
    if ((pHead->ulFlags & kFlagExtended) == 0 || pHead->pNext != nullptr) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-RemoveVarsFromVarList(): RemoveVarsFromVarList called, but this is not supported by the PLC");
        return PLCCOM_NOT_SUPPORTED;
    }
    // Indices must be in range and strictly ascending, which also excludes duplicates. The removal
    // loop at the end depends on this order.
    for (RTS_UI64 k = 0; k < ulCount; k++)
        if (pulIndices[k] >= pHead->ulTotalCount || (k > 0 && pulIndices[k] <= pulIndices[k - 1])) {
            m_link.Log(LOG_COM, 1, "CPLCComBase3: <-RemoveVarsFromVarList() Invalid Parameters, index %ld", static_cast<long>(pulIndices[k]));
            return PLCCOM_FAILED;
        }
    RTS_UI64 ulSent = 0; /* entries taken from the end of the index list */
    while (ulSent < ulCount) {
        const RTS_UI64 ulFrom = ulSent;
        long r = m_link.Exchange(kGroupVars, 11, [&](BTAG_WRITER *w) {
            RTS_UI8 *pDone = nullptr;
            RTS_RESULT x = m_link.PutU32(w, 0x10, static_cast<RTS_UI32>(pHead->ulListId));
            if (x == ERR_OK)
                x = ReserveU32(w, 0x18, &pDone);
            if (x != ERR_OK)
                return x;
            // Handles are taken from the end of the index list: indices 2, 5, 9 are sent as the
            // handles of 9, 5 and 2. The counter runs on over several requests, and its value, the
            // total so far, goes into the reserved tag.
            for (; ulSent < ulCount; ulSent++) {
                BTAG_WRITER_SAVEPOINT sp;
                BTagWriterCreateSavepoint(w, &sp);
                if (m_link.PutU32(w, 0x1F, static_cast<RTS_UI32>(pHead->info[pulIndices[ulCount - 1 - ulSent]].ulHandle)) != ERR_OK) {
                    BTagWriterRestoreSavepoint(w, &sp);
                    break;
                }
            }
            const RTS_UI32 v = m_link.Order32(static_cast<RTS_UI32>(ulSent));
            memcpy(pDone, &v, 4);
            return static_cast<RTS_RESULT>(ERR_OK);
        });
        // A request into which no handle fitted counts as failed, otherwise the loop would not
        // end.
        long lResult = r != 0 || ulSent == ulFrom ? PLCCOM_FAILED : 0;
        if (r == 0)
            m_link.Walk([&](const ReplyTag3 &t) {
                if (t.ulParent == kTop && !t.bNested && (t.ulTag == 0x14 || t.ulTag == kTagError) && t.ulSize >= 2 &&
                    m_link.ReadU16(t) != 0)
                    lResult = static_cast<RTS_I16>(m_link.ReadU16(t));
            });
        if (lResult != 0) {
            m_link.Log(LOG_COM, 1, "CPLCComBase3: <-RemoveVarsFromVarList(): RemoveVarsFromVarList failed with result %ld", lResult);
            return lResult == 770 ? PLCCOM_NOT_SUPPORTED : PLCCOM_FAILED;
        }
    }
    // Done after the controller accepted every request, since info must keep its handles until
    // then. Going from the highest index down keeps the lower ones correct: with 2 and 5, removing
    // 2 first would move variable 5 to index 4.
    for (RTS_UI64 k = ulCount; k-- > 0;) {
        const RTS_UI64 idx = pulIndices[k];
        ReleaseValue(pHead, pHead->values[idx]);
        pHead->charge.Give(kEntryBytes);
        pHead->values.erase(pHead->values.begin() + static_cast<long>(idx));
        pHead->info.erase(pHead->info.begin() + static_cast<long>(idx));
        // The array needs just one slot per variable, so it is shortened without looking for the
        // removed index.
        if (pHead->bHasChanged)
            pHead->changed.pop_back();
        pHead->ulTotalCount--;
        pHead->ulPartCount--;
    }
    if (pppValues != nullptr)
        *pppValues = pHead->values.data();
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-RemoveVarsFromVarList(): RemoveVarsFromVarList successfully done");
    return PLCCOM_OK;
}

long V3VarLists::CopyIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags)
{
    V3VarList *pHead = static_cast<V3VarList *>(pVarList);
    // ulFlags is the first index and ulSize the number of entries. Comparing against the remainder
    // avoids an overflow of their sum.
    if (pHead == nullptr || pulArray == nullptr || ulFlags > pHead->ulTotalCount || ulSize > pHead->ulTotalCount - ulFlags)
        return PLCCOM_FAILED;
    // Delivers the byte sizes of the variables, with kRefusedSize for refused ones. The target is
    // written at the list index: first index 2 and count 3 fill pulArray[2] to [4], so the array
    // must have at least five entries.
    for (RTS_UI64 i = ulFlags; i < ulFlags + ulSize; i++)
        pulArray[i] = pHead->info[i].ulSize;
    return PLCCOM_OK;
}

/* ---- reading ---- */

long V3VarLists::ReadPass(V3VarList *pHead, V3VarRead &read, bool bSelected)
{
    // Each part is read by its own requests until the controller announces no more. A selected
    // pass asks for single handles the caller flagged; the other pass asks for the list as a whole
    // and lets the controller decide how much fits a reply.
    for (V3VarList *pPart = pHead; pPart != nullptr && pPart->ulListId != kNoId; pPart = pPart->pNext) {
        const RTS_UI64 ulEnd = pPart->ulFirst + pPart->ulPartCount;
        // Position and piece offset live outside the request loop, because a reply may stop
        // between two variables or in the middle of one.
        RTS_UI64 i = pPart->ulFirst;       /* next variable to fill */
        RTS_UI64 ulPieceOffset = 0;        /* offset of the value of i being read in pieces */
        RTS_UI64 ulSelCursor = pPart->ulFirst;
        for (;;) {
            /* The variables asked for in the selected pass. */
            std::vector<RTS_UI64> asked;
            bool bDropped = false;
            // Chosen anew for each request: wanted (0x1), not yet delivered (0x2) and not refused.
            // Values that arrived with an earlier reply therefore drop out by themselves.
            if (bSelected) {
                for (RTS_UI64 k = ulSelCursor; k < ulEnd; k++)
                    if ((read.pulVarFlags[k] & 0x1) && !(read.pulVarFlags[k] & 0x2) && !pHead->info[k].Refused())
                        asked.push_back(k);
                if (asked.empty())
                    break;
            }
            RTS_UI64 ulFlags = pHead->ulFlags;
            if (read.bFirstRequest && (pHead->ulFlags & kFlagConsistent2))
                ulFlags |= kFlagFirstRequest;
            // Selected values are wanted whether changed or not, so change detection is switched
            // off for them. It is also off for a full read, which would otherwise miss unchanged
            // variables.
            if (bSelected)
                ulFlags = (ulFlags | kFlagSelected) & ~kFlagDataChange;
            else if (!read.bChanged)
                ulFlags &= ~kFlagDataChange;
            size_t nAsked = 0;
            const RTS_UI64 iBefore = i, ulPieceBefore = ulPieceOffset;
            long r = m_link.Exchange(kGroupVars, 3, [&](BTAG_WRITER *w) {
                RTS_RESULT x = ERR_OK;
                // The flags tag is left out when the request uses the flags given at definition.
                if (ulFlags != pHead->ulFlags)
                    x = m_link.PutU32(w, 0x13, static_cast<RTS_UI32>(ulFlags));
                if (x != ERR_OK)
                    return x;
                if (!bSelected) {
                    // A follow-up request names the variable to resume with. If 40000 bytes of a
                    // large value have arrived, the offset tag carries 40000; the first request
                    // for a part contains neither tag.
                    if (i != pPart->ulFirst && i < ulEnd) {
                        x = m_link.PutU32(w, 0x25, static_cast<RTS_UI32>(pHead->info[i].ulHandle));
                        if (x == ERR_OK && ulPieceOffset != 0)
                            x = m_link.PutU32(w, 0x45, static_cast<RTS_UI32>(ulPieceOffset));
                    }
                    return x == ERR_OK ? m_link.PutU32(w, 0x10, static_cast<RTS_UI32>(pPart->ulListId)) : x;
                }
                x = m_link.PutU32(w, 0x10, static_cast<RTS_UI32>(pPart->ulListId));
                // nAsked ends as the number of handles that fitted. The first one that did not is
                // rolled back, and bDropped forces another request even if the controller
                // announces no more.
                for (; x == ERR_OK && nAsked < asked.size(); nAsked++) {
                    BTAG_WRITER_SAVEPOINT sp;
                    BTagWriterCreateSavepoint(w, &sp);
                    const RTS_UI64 k = asked[nAsked];
                    RTS_RESULT y = m_link.PutU32(w, 0x1F, static_cast<RTS_UI32>(pHead->info[k].ulHandle));
                    if (y == ERR_OK && k == i && ulPieceOffset != 0)
                        y = m_link.PutU32(w, 0x45, static_cast<RTS_UI32>(ulPieceOffset));
                    if (y != ERR_OK) {
                        BTagWriterRestoreSavepoint(w, &sp);
                        bDropped = true;
                        break;
                    }
                }
                return x;
            });
            read.bFirstRequest = false;
            if (r != 0 && !m_c.ReplyRejected())
                return PLCCOM_FAILED;
            if (r != 0)
                break; /* not decoded; the part counts as done */
            // From here asked holds what was really sent, since values in the reply are matched
            // against it. If not one handle fitted there is nothing to wait for.
            if (bSelected) {
                asked.resize(nAsked);
                if (asked.empty())
                    return PLCCOM_FAILED;
                if (i < asked.front())
                    i = asked.front();
            }
            size_t nNextAsked = 0;
            RTS_I32 iState = 0;
            bool bAnnounced = false;
            RTS_UI64 ulPiece = 0;
            // Refused variables do not appear in replies, so the position must jump over them or
            // the next value would land in the wrong entry. Counting them as filled lets 9 values
            // and 1 refused variable satisfy a list of 10.
            auto skipRefused = [&] {
                while (i < ulEnd && pHead->info[i].Refused()) {
                    if (pHead->values[i] != nullptr)
                        pHead->values[i]->byValid = 0;
                    i++;
                    read.ulFilled++;
                }
            };
            // Marks the value valid once its bytes are complete. The caller's bit 0x2 is set just
            // for variables the reply named by handle.
            auto complete = [&](RTS_UI64 k) {
                VarValue *v = pHead->values[k];
                v->byValid = 1;
                v->ulTimeStamp = read.ulTimeStamp;
                if (read.pulVarFlags != nullptr && k < read.marked.size() && read.marked[k])
                    read.pulVarFlags[k] |= 0x2;
                read.ulFilled++;
            };
            auto invalidate = [&](RTS_UI64 k) {
                if (k < ulEnd && pHead->values[k] != nullptr)
                    pHead->values[k]->byValid = 0;
            };
            // Taken here only if Send does not already hold it. The lambda's returns leave the
            // walk and not this block, and errors are evaluated after SysSemLeave, so no path
            // keeps the semaphore.
            const bool bCopyLocked = !read.bHoldSem && RtsHandleValid(read.hSem);
            if (bCopyLocked)
                SysSemEnter(read.hSem);
            m_link.Walk([&](const ReplyTag3 &t) {
                if (t.ulParent != kTop || t.bNested)
                    return;
                skipRefused();
                if ((t.ulTag == 0x14 || t.ulTag == 0x1C) && t.ulSize >= 2) {
                    const RTS_I32 res = static_cast<RTS_I16>(m_link.ReadU16(t));
                    if (res == 0)
                        return;
                    // Recorded rather than acted on, so that the rest of the reply is still
                    // processed; a later non-zero result replaces it.
                    iState = res;
                    if (res == 34)
                        m_link.Log(LOG_WARNING, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_RESULT] failed: Result=%d, consistency timeout expired", res);
                    else if (res == 2307)
                        m_link.Log(LOG_WARNING, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_RESULT] failed: Result=%d, sync consistency not allowed by all applications", res);
                    else if (res != kMore)
                        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_RESULT] failed: Result=%d", res);
                } else if (t.ulTag == 0x22 && t.ulSize >= 4) {
                    // Bit 0x10000 says that a second u32 with the time stamp follows. It applies
                    // to the values after it, also in later replies, until another one arrives.
                    if ((m_link.ReadU32(t) & 0x10000) && t.ulSize >= 8)
                        read.ulTimeStamp = m_link.ReadU32(t, 4);
                } else if (t.ulTag == 0x46 && t.ulSize >= 4) {
                    ulPiece = m_link.ReadU32(t);
                    bAnnounced = true;
                } else if (t.ulTag == 0x1F && t.ulSize >= 4) {
                    const RTS_UI64 h = m_link.ReadU32(t);
                    // Searched forward from the current position, so the controller has to name
                    // variables in list order. An unknown handle gives state 16, which is reported
                    // as a changed project.
                    RTS_UI64 k = i;
                    while (k < ulEnd && pHead->info[k].ulHandle != h)
                        k++;
                    if (k >= ulEnd) {
                        iState = 16;
                        return;
                    }
                    i = k;
                    // Without caller flags the index goes into the list's changed array. With
                    // flags it is just marked, and GetChanged builds the array from the flags
                    // later.
                    if (read.pulVarFlags == nullptr) {
                        if (pHead->bHasChanged && pHead->ulChangedCount < pHead->changed.size())
                            pHead->changed[pHead->ulChangedCount++] = k;
                    } else if (k < read.marked.size())
                        read.marked[k] = true;
                } else if (t.ulTag == 0x1D && t.ulSize >= 4) {
                    // In a selected pass the value belongs to the first asked variable at or
                    // behind the current position. With 2, 5, 9 asked and 2 done, the position is
                    // 3 and moves on to 5.
                    if (bSelected) {
                        while (nNextAsked < asked.size() && asked[nNextAsked] < i)
                            nNextAsked++;
                        if (nNextAsked < asked.size())
                            i = asked[nNextAsked];
                        else
                            i = ulEnd;
                    }
                    if (i >= ulEnd)
                        return;
                    const RTS_UI32 q = m_link.ReadU32(t);
                    const RTS_UI64 ulSize = pHead->info[i].ulSize;
                    VarValue *v = pHead->values[i];
                    const RTS_UI64 ulHave = t.ulSize - 4;
                    // The value tag begins with a u32 quality, which is why 4 bytes are taken off
                    // its size. A bad quality invalidates this variable and moves on, so the
                    // values behind it still reach their own entries, but the read ends as failed.
                    if (q != 0) {
                        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_VAR_READ] failed: Quality=%ld", static_cast<long>(q));
                        invalidate(i);
                        i++;
                        ulPieceOffset = 0;
                        iState = 1;
                    } else if (!bAnnounced && ulPieceOffset == 0) {
                        if (ulHave < ulSize) {
                            m_link.Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList: value of %lu bytes in %lu",
                                static_cast<unsigned long>(ulSize), static_cast<unsigned long>(ulHave));
                            invalidate(i);
                            iState = 1;
                            return;
                        }
                        // Exactly the defined size is copied, so surplus bytes in the tag are
                        // ignored; a shorter tag was turned away above before anything was
                        // touched.
                        memcpy(v->byData, t.pData + 4, ulSize);
                        complete(i);
                        // A piece needs an announced size above zero that fits both the rest of
                        // the variable and the bytes in the tag. These conditions keep the copy
                        // below within the buffer and within the reply.
                        i++;
                    } else if (!bAnnounced || ulPiece == 0 || ulPieceOffset + ulPiece > ulSize || ulHave < ulPiece) {
                        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList split read failed: Symbol size=%ld, Piece size=%ld, Piece offset=%ld",
                            static_cast<long>(ulSize), static_cast<long>(ulPiece), static_cast<long>(ulPieceOffset));
                        invalidate(i);
                        ulPieceOffset = 0;
                        bAnnounced = false;
                        iState = 1;
                    } else {
                        memcpy(v->byData + ulPieceOffset, t.pData + 4, ulPiece);
                        ulPieceOffset += ulPiece;
                        bAnnounced = false;
                        // A value of 10 bytes in pieces of 8 and 2 moves the offset to 8, then
                        // completes at 10 and resets it to 0. In between it is marked invalid,
                        // because the semaphore may be free between the requests and the buffer
                        // then holds old and new bytes.
                        if (ulPieceOffset < ulSize) {
                            v->byValid = 0;
                            iState = kMore;
                        } else {
                            ulPieceOffset = 0;
                            complete(i);
                            i++;
                        }
                    }
                } else if (t.ulTag == 0x20 && t.ulSize >= 2) {
                    // The tag stands in for a value, so the position advances whatever the result
                    // is. Codes 1 and 16 fail the read; other errors just invalidate the variable,
                    // which is then not counted as filled.
                    const RTS_I32 res = static_cast<RTS_I16>(m_link.ReadU16(t));
                    if (res != 0 && i < ulEnd) {
                        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList[TAG_IECVARACC_VAR_RESULT] failed: Result=%d", res);
                        invalidate(i);
                        if (res == 16 || res == 1)
                            iState = res;
                    }
                    i++;
                }
            });
            // Refused variables at the end of a part have no tag behind them that would trigger
            // the skip, so they are counted here.
            skipRefused();
            if (bCopyLocked)
                SysSemLeave(read.hSem);
            if (iState != 0 && iState != kMore) {
                switch (iState) {
                case 16:
                case 20: return PLCCOM_PROJECT_CHANGED;
                case 34: return -528;
                case 2307: return -529;
                default: return PLCCOM_FAILED;
                }
            }
            if (bSelected) {
                // Continues at the first handle that was not sent, or behind the last one. If the
                // controller announced more, it falls back to the position reached: 2, 5, 9 sent
                // and just 2 delivered gives min(10, 3) = 3, and 5 and 9 are asked again.
                ulSelCursor = nAsked < asked.size() ? asked[nAsked] : (asked.empty() ? ulEnd : asked.back() + 1);
                if (iState == kMore && i < ulEnd)
                    ulSelCursor = std::min(ulSelCursor, i);
            }
            if (iState == kMore || bDropped) {
                // A further request is sensible only if the position or the piece offset moved, or
                // if handles were left out for lack of room.
                if (i == iBefore && ulPieceOffset == ulPieceBefore && !bDropped) {
                    m_link.Log(LOG_ERROR, 0, "CPLCComBase3: SendVarList: more values announced without progress");
                    return PLCCOM_FAILED;
                }
                if (!bSelected && i >= ulEnd)
                    break;
                continue;
            }
            break;
        }
    }
    return PLCCOM_OK;
}

long V3VarLists::Send(void *pVarList, RTS_HANDLE hSem, RTS_I32 *piDone, RTS_I32 bGetChangedValues, RTS_UI64 *pulVarFlags)
{
    V3VarList *pHead = static_cast<V3VarList *>(pVarList);
    if (pHead == nullptr) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-SendVarList() failed: pMasterList = NULL, Result=%ld", static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    // The read finishes within this call, so it is reported as done from the start, also when it
    // then fails.
    if (piDone != nullptr)
        *piDone = 1;
    V3VarRead read;
    // The first read is a full one even if changes were asked for, so that each value has been
    // filled once before changes are applied to it.
    read.bChanged = bGetChangedValues != 0 && pHead->bFirstRead == 0;
    read.pulVarFlags = pulVarFlags;
    read.hSem = hSem;
    if (read.bChanged) {
        // A list defined without change detection has no changed array and cannot be read for
        // changes.
        if (!pHead->bHasChanged) {
            m_link.Log(LOG_COM, 1, "CPLCComBase3: <-SendVarList failed: (No memory for ChangedVarIndexList) Result=%ld",
                static_cast<long>(PLCCOM_NO_MEMORY));
            return PLCCOM_NO_MEMORY;
        }
        std::fill(pHead->changed.begin(), pHead->changed.end(), 0);
        pHead->ulChangedCount = 0;
    }
    if (pulVarFlags != nullptr)
        read.marked.assign(pHead->ulTotalCount, false);
    // For consistent lists the semaphore covers all requests, so another holder of it cannot see
    // values from two halves of one read. Every path below must reach SysSemLeave.
    read.bHoldSem = (pHead->ulFlags & (kFlagConsistent2 | kFlagConsistent)) != 0 && RtsHandleValid(hSem);
    if (read.bHoldSem)
        SysSemEnter(hSem);
    long lResult = 0;
    // Variables the caller asked for by flag are fetched first, unchanged ones included; the
    // ordinary pass then brings the changes of the whole list.
    if (read.bChanged && pulVarFlags != nullptr)
        lResult = ReadPass(pHead, read, true);
    read.ulFilled = 0;
    const long lWhole = ReadPass(pHead, read, false);
    // An error of the whole pass takes precedence, but an error of the selected pass is not hidden
    // by a successful whole pass.
    if (lWhole != 0 || lResult == 0)
        lResult = lWhole;
    if (!read.bChanged)
        pHead->ulChangedCount = kAll;
    pHead->bFirstRead = 0;
    // After a consistency timeout the buffers may mix old and new values, so all of them are
    // invalidated and the next read is forced to be a full one.
    if (lResult == -528) {
        for (VarValue *v : pHead->values)
            if (v != nullptr)
                v->byValid = 0;
        pHead->bFirstRead = 1;
        pHead->ulChangedCount = kAll;
    }
    if (read.bHoldSem)
        SysSemLeave(hSem);
    if (lResult != 0) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-SendVarList failed: Result=%ld", lResult);
        return lResult;
    }
    // Applies to full reads, where each variable must have been delivered or refused; a read for
    // changes normally brings fewer.
    if (!read.bChanged && read.ulFilled < pHead->ulTotalCount) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-SendVarList failed, only %d of %d symbols read: Result=%ld", static_cast<int>(read.ulFilled),
            static_cast<int>(pHead->ulTotalCount), static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-SendVarList successful=%ld", 0L);
    return PLCCOM_OK;
}

long V3VarLists::GetValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    V3VarList *pHead = static_cast<V3VarList *>(pVarList);
    // A list the controller did not accept is rejected. What is handed out is the list's own
    // array, not a copy.
    if (pHead == nullptr || pHead->ulListId == kNoId || pppValues == nullptr || pulCount == nullptr)
        return PLCCOM_FAILED;
    *pppValues = pHead->values.data();
    *pulCount = pHead->ulTotalCount;
    return PLCCOM_OK;
}

long V3VarLists::GetChanged(void *pVarList, RTS_UI64 *pulVarFlags, VarValue ***pppValues, RTS_UI64 *pulCount,
                            RTS_UI64 **ppulChanged, RTS_UI64 *pulNumChanged)
{
    V3VarList *pHead = static_cast<V3VarList *>(pVarList);
    if (pHead == nullptr || pHead->ulListId == kNoId || !pHead->bHasChanged || pppValues == nullptr || pulCount == nullptr ||
        ppulChanged == nullptr || pulNumChanged == nullptr)
        return PLCCOM_FAILED;
    // After a full read each variable counts as changed. The placeholder is replaced by real
    // indices and a real count; the caller's flags stay as they are on this path.
    if (pHead->ulChangedCount == kAll) {
        for (RTS_UI64 k = 0; k < pHead->ulTotalCount; k++)
            pHead->changed[k] = k;
        pHead->ulChangedCount = pHead->ulTotalCount;
    } else if (pulVarFlags != nullptr) {
        // The index list is rebuilt from the delivered bits, and both bits of these entries are
        // cleared, so a variable must be flagged again to be asked for again. Flags 1, 3, 2 give
        // the indices 1 and 2 and become 1, 0, 0.
        pHead->ulChangedCount = 0;
        for (RTS_UI64 k = 0; k < pHead->ulTotalCount; k++)
            if (pulVarFlags[k] & 0x2) {
                pHead->changed[pHead->ulChangedCount++] = k;
                pulVarFlags[k] &= ~static_cast<RTS_UI64>(0x3);
            }
    }
    *pppValues = pHead->values.data();
    *pulCount = pHead->ulTotalCount;
    *ppulChanged = pHead->changed.data();
    *pulNumChanged = pHead->ulChangedCount;
    return PLCCOM_OK;
}

/* ---- writing ---- */

long V3VarLists::WriteRun(V3VarWrite &run, const char *pszOperation)
{
    // Sends the values in order, as many as fit per request, splitting one that is too large. pos
    // is the next value and off the number of its bytes already taken. Returns 0, the controller's
    // result code, or 1 when a request fails.
    const size_t n = run.values.size();
    size_t pos = 0;
    RTS_UI64 off = 0;
    while (pos < n) {
        // Worked on as copies while the request is built; they become the new position after the
        // reply, which may still move them back.
        size_t k = pos;
        RTS_UI64 o = off;
        size_t splitIndex = n; /* the value sent as a piece in this request, if any */
        RTS_UI64 ulPiece = 0;
        long r = m_link.Exchange(kGroupVars, 4, [&](BTAG_WRITER *w) {
            RTS_UI8 *pFlags = nullptr;
            RTS_RESULT x = ReserveU32(w, 0x13, &pFlags);
            if (x == ERR_OK && run.head)
                x = run.head(w, pos);
            if (x != ERR_OK)
                return x;
            for (bool bFirst = true; k < n; bFirst = false) {
                BTAG_WRITER_SAVEPOINT sp;
                BTagWriterCreateSavepoint(w, &sp);
                RTS_RESULT y = run.name ? run.name(w, k) : static_cast<RTS_RESULT>(ERR_OK);
                const RTS_UI64 s = run.sizes[k];
                // Measured after the name tag, so what is left is what the value itself can use.
                const RTS_UI64 f = BTagWriterGetAvailableBuffer(w);
                if (y == ERR_OK && o == 0 && s + 14 < f) {
                    y = PutValue(m_link, w, run.values[k], static_cast<RTS_UI32>(s));
                    if (y == ERR_OK) {
                        k++;
                        continue;
                    }
                }
                // A value is split only at the start of a request, where waiting for a new one
                // would gain no room. Anywhere else it is rolled back and opens the next request.
                // The limit of 32 also keeps the subtraction of 24 below from wrapping and leaves
                // at least 8 bytes.
                if (y != ERR_OK || !bFirst || f < 32) {
                    BTagWriterRestoreSavepoint(w, &sp);
                    break;
                }
                // Pieces are multiples of 8 except for the last. With 100 bytes to send and 100
                // free, (100 - 24) / 8 * 8 gives 72, and the remaining 28 follow in the next
                // request.
                const RTS_UI64 piece = std::min<RTS_UI64>(s - o, ((f - 24) / 8) * 8);
                y = m_link.PutU32(w, 0x45, static_cast<RTS_UI32>(o));
                if (y == ERR_OK)
                    y = PutValue(m_link, w, run.values[k] + o, static_cast<RTS_UI32>(piece));
                if (y != ERR_OK || piece == 0) {
                    BTagWriterRestoreSavepoint(w, &sp);
                    break;
                }
                splitIndex = k;
                ulPiece = piece;
                o += piece;
                // An unfinished value closes the request. If the piece was the rest of the value,
                // the offset returns to 0 and whole values may follow in the same request.
                if (o < s)
                    break;
                o = 0;
                k++;
            }
            // Written last, because it is known only now whether the request reaches the end of
            // the run.
            const RTS_UI32 flags = m_link.Order32(static_cast<RTS_UI32>(run.ulFlags | (k == n ? run.ulLastFlag : 0)));
            memcpy(pFlags, &flags, 4);
            return static_cast<RTS_RESULT>(ERR_OK);
        });
        // No value and no byte was placed, so another round would change nothing.
        if (r == 0 && k == pos && o == off) {
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3: %s: value %ld does not fit into a request", pszOperation, static_cast<long>(pos));
            return 1;
        }
        if (r != 0)
            return 1;
        RTS_I32 iState = 0;
        size_t replyPos = pos; /* each variable result moves it to the next value */
        const std::string op = std::string("CPLCComBase3: ") + pszOperation;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop || t.bNested || iState != 0)
                return;
            // An address tag arriving before a value's result therefore belongs to that value, and
            // one arriving after it to the next.
            if (t.ulTag == 0x20)
                replyPos++;
            if (t.ulTag == 0x26) {
                if (run.address && replyPos < n)
                    run.address(replyPos, t);
            } else if ((t.ulTag == 0x14 || t.ulTag == 0x20 || t.ulTag == kTagError) && t.ulSize >= 2) {
                const RTS_I32 res = static_cast<RTS_I16>(m_link.ReadU16(t));
                if (res == 0 || res == kMore)
                    return;
                iState = res;
                if (t.ulTag == 0x20)
                    m_link.Log(LOG_ERROR, 0, res == 15 ? "%s[TAG_IECVARACC_VAR_RESULT] failed: Result=%d, symbol size did not match"
                                                : "%s[TAG_IECVARACC_VAR_RESULT] failed: Result=%d", op.c_str(), res);
                else if (t.ulTag == kTagError)
                    m_link.Log(LOG_ERROR, 0, "%s[TAG_ERROR] failed: Result=%d", op.c_str(), res);
                else if (res == 34)
                    m_link.Log(LOG_WARNING, 0, "%s[TAG_IECVARACC_RESULT] failed: Result=%d, consistency timeout expired", op.c_str(), res);
                else if (res == 2307)
                    m_link.Log(LOG_WARNING, 0, "%s[TAG_IECVARACC_RESULT] failed: Result=%d, sync consistency not allowed by all applications",
                        op.c_str(), res);
                else
                    m_link.Log(LOG_ERROR, 0, "%s[TAG_IECVARACC_RESULT] failed: Result=%d", op.c_str(), res);
            } else if (t.ulTag == 0x46 && t.ulSize >= 4 && splitIndex < n) {
                // The controller may take less than the piece sent. If 72 bytes went out from
                // offset 0 and 64 were taken, o becomes 64. If the piece had completed a 100-byte
                // value with 28 bytes and 16 were taken, k returns to that value and o becomes 100
                // - 12 = 88; values placed behind it are then sent again.
                const RTS_UI64 taken = m_link.ReadU32(t);
                if (taken == 0) {
                    m_link.Log(LOG_ERROR, 0, "%s[TAG_IECVARACC_VAR_PIECE_SIZE] failed, PLC has 0 bytes written", op.c_str());
                    iState = 1;
                } else if (taken < ulPiece) {
                    /* The next piece starts where the controller stopped. */
                    if (k > splitIndex) {
                        k = splitIndex;
                        o = run.sizes[splitIndex];
                    }
                    o -= ulPiece - taken;
                }
            }
        });
        if (iState != 0)
            return iState;
        pos = k;
        off = o;
    }
    return 0;
}

namespace {

// Codes 34 and 2307 become the same -528 and -529 that reading returns, so callers can treat
// consistency errors alike in both directions.
long WriteResult(RTS_I32 iState)
{
    switch (iState) {
    case 0: return PLCCOM_OK;
    case 15: return PLCCOM_SIZE_MISMATCH;
    case 34: return -528;
    case 2307: return -529;
    default: return PLCCOM_FAILED;
    }
}

} // namespace

long V3VarLists::Write(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->WriteVarList()");
    V3VarList *pHead = static_cast<V3VarList *>(pVarList);
    if (pHead == nullptr || ppValues == nullptr) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-WriteVarList() failed: Result=%ld", static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    /* Counts and sizes are checked before anything is sent. */
    bool bMismatch = ulCount != pHead->ulTotalCount;
    // Sizes are optional. A refused variable has no real size and is not compared, though it still
    // occupies its position in the caller's arrays.
    for (RTS_UI64 k = 0; !bMismatch && pulSizes != nullptr && k < ulCount; k++)
        bMismatch = !pHead->info[k].Refused() && pulSizes[k] != pHead->info[k].ulSize;
    if (bMismatch) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-WriteVarList() failed: Result=%ld", static_cast<long>(PLCCOM_SIZE_MISMATCH));
        return PLCCOM_SIZE_MISMATCH;
    }
    RTS_I32 iState = 0;
    // Each part has its own list id, so it needs its own run. The first error stops the chain, and
    // parts written before it stay written.
    for (V3VarList *pPart = pHead; pPart != nullptr && pPart->ulListId != kNoId && iState == 0; pPart = pPart->pNext) {
        V3VarWrite run;
        // Owns the converted texts while the run points into them, so it must outlive WriteRun.
        // Growing it moves the inner vectors but not their contents, so pointers taken earlier
        // stay valid.
        std::vector<std::vector<RTS_UI8>> texts;
        // Maps a position in the run to the index in the list. With variable 1 of 0 to 3 refused
        // it holds 0, 2, 3, so run position 1 is variable 2.
        std::vector<RTS_UI64> index;
        /* Refused variables are not known to the controller: they are not written. */
        for (RTS_UI64 k = pPart->ulFirst; k < pPart->ulFirst + pPart->ulPartCount; k++) {
            const V3VarInfo &vi = pHead->info[k];
            if (vi.Refused())
                continue;
            index.push_back(k);
            if (vi.ulTypeClass == kClassString || vi.ulTypeClass == kClassWString) {
                texts.push_back(TextValue(ppValues[k], vi.ulSize, vi.ulTypeClass == kClassWString));
                run.values.push_back(texts.back().data());
            } else
                run.values.push_back(static_cast<const RTS_UI8 *>(ppValues[k]));
            run.sizes.push_back(vi.ulSize);
        }
        if (index.empty())
            continue;
        run.ulFlags = pHead->ulFlags;
        run.ulLastFlag = (pHead->ulFlags & kFlagLastMark) ? kFlagLastValues : 0;
        // A request names the list and the handle of its first value; the values behind it follow
        // in list order without a handle each. After a split or a full request the handle is that
        // of the value to resume with.
        run.head = [&](BTAG_WRITER *w, size_t first) {
            RTS_RESULT x = m_link.PutU32(w, 0x10, static_cast<RTS_UI32>(pPart->ulListId));
            return x == ERR_OK ? m_link.PutU32(w, 0x1F, static_cast<RTS_UI32>(pHead->info[index[first]].ulHandle)) : x;
        };
        iState = WriteRun(run, "WriteVarList");
    }
    const long lResult = WriteResult(iState);
    if (lResult == 0)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-WriteVarList() successful");
    else
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-WriteVarList() failed: iResult=%ld", static_cast<long>(iState));
    return lResult;
}

long V3VarLists::WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->WriteVars(): ulNumOfSymbols=%ld", static_cast<long>(ulCount));
    if (ppszNames == nullptr || ppValues == nullptr || ulCount == 0) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-WriteVars() failed: iResult=%ld", static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    V3VarWrite run;
    // Sized up front, one slot per name, since the run keeps pointers to the contents.
    std::vector<std::vector<RTS_UI8>> texts(ulCount);
    std::vector<V3SymbolRecord *> recalled(ulCount, nullptr);
    std::vector<V3SymbolRecord *> symbols(ulCount, nullptr);
    for (RTS_UI64 k = 0; k < ulCount; k++) {
        const char *pszName = ppszNames[k];
        if (pszName == nullptr) {
            m_link.Log(LOG_COM, 1, "CPLCComBase3: <-WriteVars() failed: iResult=%ld", static_cast<long>(PLCCOM_FAILED));
            return PLCCOM_FAILED;
        }
        RTS_UI64 ulSize = 0;
        // Set by the symbol lookup alone. With sizes given by the caller, or for a name starting
        // with %, no type is known here and the bytes are sent without text conversion.
        RTS_UI64 ulCode = 0;
        if (pulSizes != nullptr)
            ulSize = pulSizes[k];
        else if (pszName[0] == '%' && strlen(pszName) > 3) {
            // The third character gives the width: "%MW10" has W and is written with 2 bytes,
            // "%MX0.1" has X and is written with 1. Other letters leave the size at 0.
            switch (pszName[2]) {
            case 'B': case 'b': case 'X': case 'x': ulSize = 1; break;
            case 'W': case 'w': ulSize = 2; break;
            case 'D': case 'd': ulSize = 4; break;
            case 'L': case 'l': ulSize = 8; break;
            default: ulSize = 0; break;
            }
        } else {
            SymbolEntry e;
            // If the symbol is not found the size stays 0, and the name goes out with an empty
            // value.
            if (m_c.GetSymbol(pszName, &e) == 0) {
                ulSize = e.ulSize;
                ulCode = e.ulTypeId;
            }
        }
        if (ulCode == IEC_TYPE_STRING || ulCode == IEC_TYPE_WSTRING) {
            texts[k] = TextValue(ppValues[k], ulSize, ulCode == IEC_TYPE_WSTRING);
            run.values.push_back(texts[k].data());
        } else
            run.values.push_back(static_cast<const RTS_UI8 *>(ppValues[k]));
        // A null value is acceptable for size 0, where it is not read. A text given as null passes
        // as well, since it was converted to a buffer of zeros.
        if (ulSize > 0 && run.values.back() == nullptr) {
            m_link.Log(LOG_COM, 1, "CPLCComBase3: <-WriteVars() failed: iResult=%ld", static_cast<long>(PLCCOM_FAILED));
            return PLCCOM_FAILED;
        }
        run.sizes.push_back(ulSize);
        if (m_bRecallAddressInformation) {
            // Two arrays because they serve two directions: symbols says where an address from the
            // reply is stored, recalled which names already have one to send in this call.
            symbols[k] = m_symbols.FindRecord(pszName);
            if (symbols[k] != nullptr && !symbols[k]->recalled.empty())
                recalled[k] = symbols[k];
        }
    }
    run.ulFlags = (m_bRecallAddressInformation ? kFlagRecalled : 0) | (m_iHostBigEndian ? kFlagBigEndian : 0);
    run.head = [&](BTAG_WRITER *w, size_t) {
        return m_bRecallAddressInformation ? m_link.PutU32(w, 0x3A, m_symbols.SymbolSetId()) : static_cast<RTS_RESULT>(ERR_OK);
    };
    run.name = [&](BTAG_WRITER *w, size_t k) {
        // Sends the stored address bytes unchanged, or the name when there are none. It is called
        // again for each request in which a split value continues.
        if (recalled[k] != nullptr)
            return V3ServiceLink::PutBytes(w, 0x26, recalled[k]->recalled.data(), static_cast<RTS_UI32>(recalled[k]->recalled.size()), BTAG_ALIGN_4);
        return V3ServiceLink::PutString(w, 0x21, ppszNames[k], BTAG_ALIGN_4);
    };
    /* The controller's address information is kept in the symbol: the next write sends it
       instead of the name. */
    if (m_bRecallAddressInformation)
        run.address = [&](size_t k, const ReplyTag3 &t) {
            if (symbols[k] != nullptr)
                symbols[k]->recalled.assign(t.pData, t.pData + t.ulSize);
        };
    const RTS_I32 iState = WriteRun(run, "WriteVars");
    if (iState != 0) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-WriteVars() failed: iResult=%ld", static_cast<long>(iState));
        // Only the size mismatch is kept apart. Unlike Write, the consistency codes 34 and 2307
        // end here as a general failure.
        return iState == 15 ? PLCCOM_SIZE_MISMATCH : PLCCOM_FAILED;
    }
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-WriteVars() successful");
    return PLCCOM_OK;
}
