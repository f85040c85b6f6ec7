// Monitoring variable lists: host-only lists of monitoring symbols, read and written by direct
// address with the monitoring service group under the application session and DataGUID; a read
// that does not fit one request (or that the controller cuts with result 8) goes on from the
// first entry not delivered.
#include "PLCComBase3Monitoring.h"
#include "LogClasses.h"
#include "PlcConfig.h"
#include "SysTimeRtc.h"
#include "wire/MonitoringAddress.h"
#include "wire/TagContent.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

constexpr RTS_UI32 kTagSession = 1;
constexpr RTS_UI32 kTagReadItems = 2;
constexpr RTS_UI32 kTagWriteItems = 3;
constexpr RTS_UI32 kTagValues = 0x40;
constexpr RTS_UI32 kTagResult = 0x41;
constexpr RTS_UI32 kListFlagsFixed = 0x18 | 0x10000;
// This bit is contained in kListFlagsFixed (0x18), so a list made by MONIDefineVarList accepts
// added and removed entries.
constexpr RTS_UI32 kListFlagEditable = 0x10;
/* Room the end of a tag needs beyond an item: its fill to 4 and the closing of the tag. */
constexpr RTS_UI32 kTagTail = 16;

constexpr RTS_UI8 kWriteFixed[19] = {0x17, 0x0C, 0x09, 0x04, 0x1B, 0x06, 0x00, 0x01, 0x00, 0x00,
                                     0x17, 0x04, 0x09, 0x04, 0x17, 0x08, 0x09, 0x04, 0x04};

// Code for the top two bits of an item head: 1, 2 and 3 stand for sizes of 1, 2 and 4 bytes. Any
// other size gives 0, and the read item then carries the size in four bytes of its own.
RTS_UI16 SizeCode(RTS_UI64 ulSize) { return ulSize == 1 ? 1 : ulSize == 2 ? 2 : ulSize == 4 ? 3 : 0; }

// Result 8 reaches this mapping as an error only when MoniRead cannot go on behind the last
// delivered entry; otherwise it just starts the next request.
long MapResult(RTS_UI32 ulResult)
{
    switch (ulResult) {
    case 0: return PLCCOM_OK;
    case 7: return -528;
    case 8: return PLCCOM_BUFFER_SMALL;
    case 11: return PLCCOM_OPMODE_CHANGE_REFUSED;
    default: return PLCCOM_FAILED;
    }
}

// Resizes the four parallel arrays together or not at all: on failure the list is unchanged. Value
// buffers and descriptors are carried over by pointer and keep their addresses, but the ppValues
// array itself is replaced, so a pointer to it handed out earlier is no longer valid. New slots
// are zeroed, which means no symbol and no buffers.
bool Grow(MoniVarList *l, RTS_UI64 ulNew)
{
    auto *pValues = new (std::nothrow) VarValue *[ulNew]();
    auto *pEntries = new (std::nothrow) MoniEntry[ulNew]();
    auto *pLengths = new (std::nothrow) RTS_UI64[ulNew]();
    auto *pDescs = new (std::nothrow) RTS_UI8 *[ulNew]();
    if (pValues == nullptr || pEntries == nullptr || pLengths == nullptr || pDescs == nullptr) {
        delete[] pValues;
        delete[] pEntries;
        delete[] pLengths;
        delete[] pDescs;
        return false;
    }
    for (RTS_UI64 i = 0; i < l->ulCount && i < ulNew; i++) {
        pValues[i] = l->ppValues[i];
        pEntries[i] = l->pEntries[i];
        pLengths[i] = l->pulDescLengths[i];
        pDescs[i] = l->ppDescriptors[i];
    }
    delete[] l->ppValues;
    delete[] l->pEntries;
    delete[] l->pulDescLengths;
    delete[] l->ppDescriptors;
    l->ppValues = pValues;
    l->pEntries = pEntries;
    l->pulDescLengths = pLengths;
    l->ppDescriptors = pDescs;
    l->ulCount = ulNew;
    return true;
}

// The value was allocated as an RTS_UI8 array and has to be deleted as one, hence the cast. A slot
// that was never filled holds null pointers, for which delete[] does nothing.
void FreeEntry(MoniVarList *l, RTS_UI64 i)
{
    delete[] reinterpret_cast<RTS_UI8 *>(l->ppValues[i]);
    delete[] l->ppDescriptors[i];
    l->ppValues[i] = nullptr;
    l->ppDescriptors[i] = nullptr;
}

RTS_UI32 RightsOf(const SymbolEntry &s)
{
    switch (s.cAccess) {
    case 'n': return 0;
    case 'r': return MONI_RIGHT_READ;
    case 'w': return MONI_RIGHT_WRITE;
    // 'b' arrives here, and so does any letter not listed above.
    default: return MONI_RIGHT_READ | MONI_RIGHT_WRITE;
    }
}

} // namespace

RTS_UI32 MoniAddressBytes(const SymbolEntry &s, RTS_UI8 *pOut, size_t capacity)
{
    return static_cast<RTS_UI32>(EncodeMonitoringAddress(pOut, capacity, s.ulOffset, s.usArea));
}

// Binary search that ignores case. It relies on pSymbols being sorted in the order of
// StrCmpNoCase. The result points into that array, and list entries keep it, so a list depends on
// the symbol array staying in place.
const SymbolEntry *CPLCComBase3::MoniFindSymbol(const char *pszName)
{
    if (m_pMoni == nullptr || m_pMoni->pSymbols == nullptr || pszName == nullptr)
        return nullptr;
    RTS_UI64 lo = 0, hi = m_pMoni->ulNumSymbols;
    while (lo < hi) {
        const RTS_UI64 mid = lo + (hi - lo) / 2;
        const RTS_I32 c = StrCmpNoCase(m_pMoni->pSymbols[mid].pszName, pszName);
        if (c == 0)
            return &m_pMoni->pSymbols[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Fills the slots from ulFirst on, which Grow must have created empty. A bad name does not end the
// loop: each one is logged, its slot stays without symbol, and the last failure is the one
// returned.
long CPLCComBase3::MoniDefineEntries(MoniVarList *l, const char **ppszNames, RTS_UI64 ulFirst, RTS_UI64 ulCount)
{
    long result = PLCCOM_OK;
    // An empty itemEnds no longer matches ulCount, which makes MoniEncodeReadItems build the items
    // anew before the next read.
    l->itemEnds.clear();
    for (RTS_UI64 k = 0; k < ulCount; k++) {
        const RTS_UI64 i = ulFirst + k;
        const SymbolEntry *s = MoniFindSymbol(ppszNames[k]);
        if (s == nullptr) {
            Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarListInternal() Symbol = %s not found",
                ppszNames[k] != nullptr ? ppszNames[k] : "");
            result = 16;
            continue;
        }
        // A value as large as the whole buffer is refused too, since the request or reply needs
        // room for more than the value.
        if (s->ulSize >= m_ulBufferSize) {
            l->pEntries[i].pSymbol = nullptr;
            Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarListInternal() Invalid size of Symbol = %s, size = %ld",
                s->pszName, static_cast<long>(s->ulSize));
            result = PLCCOM_BUFFER_SMALL;
            continue;
        }
        // The extra bytes are for the VarValue fields kept beside the value. The buffer starts
        // zeroed, so byValid is 0 until a read delivers the entry.
        auto *pValue = new (std::nothrow) RTS_UI8[s->ulSize + 15]();
        auto *pDesc = new (std::nothrow) RTS_UI8[kMoniAddrMax + 1]();
        if (pValue == nullptr || pDesc == nullptr) {
            delete[] pValue;
            delete[] pDesc;
            result = PLCCOM_NO_MEMORY;
            continue;
        }
        l->pEntries[i] = MoniEntry{s->ulTypeId, static_cast<RTS_UI32>(s->ulSize), s->bySwapSize, s};
        l->ppValues[i] = reinterpret_cast<VarValue *>(pValue);
        RTS_UI32 n = MoniAddressBytes(*s, pDesc, kMoniAddrMax);
        // Descriptors are filled up to an even length: an address of 5 bytes becomes 6, one of 7
        // becomes 8. The allocation has one byte beyond kMoniAddrMax for this fill.
        if ((n & 1u) != 0)
            pDesc[n++] = 0;
        l->ppDescriptors[i] = pDesc;
        l->pulDescLengths[i] = n;
        // The list keeps only the rights that all its symbols share. One symbol with 'r' and one
        // with 'w' leave 0x1 & 0x2 = 0, and the list is refused below.
        l->ulRights &= RightsOf(*s);
    }
    if (result == PLCCOM_OK && l->ulRights == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarListInternal() No access rights");
        result = PLCCOM_APPLICATION_LIST_DENIED;
    }
    return result;
}

// Returns the list as an opaque handle, or null with the reason in *plResult. The definition is
// all or nothing: a single name that fails discards the whole list, unlike MONIAddVarsToVarList.
// The caller frees the handle with MONIDeleteVarList.
void *CPLCComBase3::MONIDefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32, RTS_UI64 ulFlags,
                                      RTS_I64 *plResult)
{
    auto setResult = [&](long r) {
        if (plResult != nullptr)
            *plResult = r;
    };
    if (ppszNames == nullptr || ulCount == 0 || ulCount > MONI_MAX_ENTRIES) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarList() Invalid Parameters, pszSymbols = 0x%p, ulNumOfSymbols = 0x%ld",
            static_cast<const void *>(ppszNames), static_cast<long>(ulCount));
        setResult(PLCCOM_INVALID_PARAMETER);
        return nullptr;
    }
    auto *l = new (std::nothrow) MoniVarList{};
    // When Grow fails it has attached nothing to the record, so deleting the record alone is
    // enough.
    if (l == nullptr || !Grow(l, ulCount)) {
        delete l;
        setResult(PLCCOM_NO_MEMORY);
        return nullptr;
    }
    l->ulFlags = kListFlagsFixed;
    if (ulFlags & 0x8)
        l->ulFlags |= 0x100;
    // Of the bits 0x4 and 0x2 the first wins: a request of 0x6 sets only 0x80, while 0xA sets
    // 0x100 and 0x2.
    if (ulFlags & 0x4)
        l->ulFlags |= 0x80;
    else if (ulFlags & 0x2)
        l->ulFlags |= 0x2;
    // Has to start with both rights, because MoniDefineEntries can only take rights away.
    l->ulRights = MONI_RIGHT_READ | MONI_RIGHT_WRITE;
    long r = MoniDefineEntries(l, ppszNames, 0, ulCount);
    // Bit 0x1 of the request demands that every entry be writable, so one read-only symbol refuses
    // the list.
    if (r == PLCCOM_OK && (ulFlags & 0x1) != 0 && (l->ulRights & MONI_RIGHT_WRITE) == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarList() No access rights");
        r = PLCCOM_APPLICATION_LIST_DENIED;
    }
    setResult(r);
    if (r != PLCCOM_OK) {
        MONIDeleteVarList(l, 0);
        return nullptr;
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-MONIDefineVarList() successful, hVarlist = 0x%p", static_cast<void *>(l));
    return l;
}

// Frees the value buffers along with the list, so the handle and each VarValue pointer obtained
// from it are invalid afterwards.
long CPLCComBase3::MONIDeleteVarList(void *pVarList, RTS_I32)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDeleteVarList() iResult = %ld", static_cast<long>(PLCCOM_INVALID_PARAMETER));
        return PLCCOM_INVALID_PARAMETER;
    }
    for (RTS_UI64 i = 0; i < l->ulCount; i++)
        FreeEntry(l, i);
    delete[] l->ppValues;
    delete[] l->pEntries;
    delete[] l->pulDescLengths;
    delete[] l->ppDescriptors;
    delete l;
    Log(LOG_COM, 0, "CPLCComBase3: <-MONIDeleteVarList() successful");
    return PLCCOM_OK;
}

// Appends entries behind the existing ones, whose indexes and value buffers stay the same. If a
// name fails, the list nevertheless remains enlarged: the failed name keeps its slot without
// symbol and with a null value pointer, so the k-th new name is at the old count plus k either
// way.
long CPLCComBase3::MONIAddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr || ppszNames == nullptr || ulCount == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIAddVarsToVarList(): invalid parameters");
        return PLCCOM_FAILED;
    }
    if ((l->ulFlags & kListFlagEditable) == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIAddVarsToVarList(): AddVarsToVarList called, but this is not supported by the PLC");
        return PLCCOM_NOT_SUPPORTED;
    }
    const RTS_UI64 first = l->ulCount;
    if (first + ulCount > MONI_MAX_ENTRIES || !Grow(l, first + ulCount))
        return PLCCOM_FAILED;
    long r = MoniDefineEntries(l, ppszNames, first, ulCount);
    if (r == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-MONIAddVarsToVarList(): AddVarsToVarList successfully done");
    // Handed out even when a name failed, because Grow has already freed the array the caller
    // knew.
    if (pppValues != nullptr)
        *pppValues = l->ppValues;
    return r;
}

// pulIndices must be ascending and refers to the list as it was before the call. The remaining
// entries close up, so their indexes change while their value buffers stay where they are.
long CPLCComBase3::MONIRemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount,
                                             VarValue ***pppValues)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr || pulIndices == nullptr || ulCount == 0)
        return PLCCOM_FAILED;
    if ((l->ulFlags & kListFlagEditable) == 0)
        return PLCCOM_NOT_SUPPORTED;
    // Runs from the highest index down, so a removal never shifts an entry still to be removed.
    // With {1, 3} in a list of five, 3 goes first, then 1, and the former entries 0, 2 and 4
    // remain. With {3, 3} the second element is skipped and the first one removes the entry.
    for (RTS_UI64 k = ulCount; k-- > 0;) {
        const RTS_UI64 i = pulIndices[k];
        /* indexes beyond the list, or not ascending, are skipped rather than trusted */
        if (i >= l->ulCount || (k > 0 && pulIndices[k - 1] >= i))
            continue;
        FreeEntry(l, i);
        l->itemEnds.clear();
        for (RTS_UI64 j = i; j + 1 < l->ulCount; j++) {
            l->ppValues[j] = l->ppValues[j + 1];
            l->pEntries[j] = l->pEntries[j + 1];
            l->pulDescLengths[j] = l->pulDescLengths[j + 1];
            l->ppDescriptors[j] = l->ppDescriptors[j + 1];
        }
        // The arrays are not shrunk. The slot behind the new end still repeats the pointers of the
        // entry moved down, so nothing may be read or freed at or beyond ulCount.
        l->ulCount--;
    }
    // Computed anew from the remaining symbols, because dropping a restrictive one can give a
    // right back: without its only 'r' entry, a list of 'b' entries becomes writable again.
    l->ulRights = MONI_RIGHT_READ | MONI_RIGHT_WRITE;
    for (RTS_UI64 i = 0; i < l->ulCount; i++)
        if (l->pEntries[i].pSymbol != nullptr)
            l->ulRights &= RightsOf(*l->pEntries[i].pSymbol);
    if (pppValues != nullptr)
        *pppValues = l->ppValues;
    // The entries are already gone at this point; the error only tells that what remains can be
    // neither read nor written in common.
    if (l->ulRights == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-RemoveVarsFromVarList(): No access rights");
        return PLCCOM_APPLICATION_LIST_DENIED;
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-RemoveVarsFromVarList(): RemoveVarsFromVarList successfully done");
    return PLCCOM_OK;
}

// Copies the sizes of the entries, with 0 for one without symbol. ulFlags is the first index and
// ulSize the number of entries, and each size goes to the position of its list index: with ulFlags
// 2 and ulSize 3, elements 2 to 4 of pulArray are written.
long CPLCComBase3::MONICopyVarListIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr || pulArray == nullptr)
        return PLCCOM_FAILED;
    for (RTS_UI64 i = ulFlags; i < ulFlags + ulSize && i < l->ulCount; i++)
        pulArray[i] = l->pEntries[i].pSymbol != nullptr ? l->pEntries[i].ulSize : 0;
    return PLCCOM_OK;
}

// Hands out the list's own array, not a copy. A later read overwrites the values in place, and
// adding entries replaces the array.
long CPLCComBase3::MONIGetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr || pppValues == nullptr || pulCount == nullptr)
        return PLCCOM_FAILED;
    *pppValues = l->ppValues;
    *pulCount = l->ulCount;
    return PLCCOM_OK;
}

long CPLCComBase3::MONIGetChangedVarList(void *, RTS_UI64 *, VarValue ***, RTS_UI64 *, RTS_UI64 **, RTS_UI64 *)
{
    return PLCCOM_NOT_SUPPORTED;
}

long CPLCComBase3::MONISendVarList(void *pVarList, RTS_HANDLE, RTS_HANDLE, RTS_I32 *piDone, RTS_I32, RTS_UI64 *)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    long r;
    if (l == nullptr || l->ulCount == 0)
        r = PLCCOM_INVALID_PARAMETER;
    else if ((l->ulRights & MONI_RIGHT_READ) == 0)
        r = PLCCOM_APPLICATION_LIST_DENIED;
    else {
        // Set before the read starts, so it is 1 even when the read then fails; a call refused
        // above leaves it alone.
        if (piDone != nullptr)
            *piDone = 1;
        r = MoniRead(l);
    }
    if (r == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-SendVarList successful=%ld", r);
    else
        Log(LOG_ERROR, 0, "CPLCComBase3: <-SendVarList failed: Result=%ld", r);
    return r;
}

// Writes the session tag and leaves the items tag open; the caller appends its items and ends the
// tag. The 20 bytes are the session number in the controller's order followed by the 16 bytes of
// the DataGUID as stored, or all zero when there is no monitoring state.
RTS_RESULT CPLCComBase3::MoniStartItems(BTAG_WRITER *w, RTS_UI32 ulItemsTag)
{
    /* Tag 1: the application session and the DataGUID the requests are made under. */
    RTS_UI8 session[20] = {};
    if (m_pMoni != nullptr) {
        const RTS_UI32 ulSession = Swap32(m_pMoni->ulAppSession);
        memcpy(session, &ulSession, 4);
        memcpy(session + 4, &m_pMoni->dataGuid, 16);
    }
    RTS_RESULT r = PutBytes(w, kTagSession, session, sizeof(session), BTAG_ALIGN_4);
    return r == ERR_OK ? BTagWriterStartTag(w, ulItemsTag, BTAG_ALIGN_4, 0) : r;
}

// Builds the read items of the whole list once, so that MoniRead can send any run of entries as
// one block of bytes. The result is reused while the entry count and the byte order still match.
void CPLCComBase3::MoniEncodeReadItems(MoniVarList *l)
{
    // Both flags are reduced to true or false first, so different non-zero values count as the
    // same order.
    const bool bSwapped = (m_lMotorola != 0) != (m_iHostMotorola != 0);
    if (l->itemEnds.size() == l->ulCount && l->bItemsSwapped == bSwapped)
        return;
    l->readItems.clear();
    l->itemEnds.assign(l->ulCount, 0);
    l->bItemsSwapped = bSwapped;
    for (RTS_UI64 i = 0; i < l->ulCount; i++) {
        const MoniEntry &e = l->pEntries[i];
        if (e.pSymbol != nullptr) {
            const RTS_UI16 code = SizeCode(e.ulSize);
            // Large enough for the longest item: head 2, explicit size 4, descriptor length 2 and
            // a descriptor of 8 bytes.
            RTS_UI8 item[2 + 4 + 2 + 8];
            // Index in the low 14 bits, size code in the top two. Entry 5 with 4 bytes gives
            // 0xC005; with 10 bytes it gives 0x0005 and the size follows. This is why a list is
            // limited to MONI_MAX_ENTRIES.
            const RTS_UI16 head = Swap16(static_cast<RTS_UI16>((i & 0x3FFF) | (code << 14)));
            memcpy(item, &head, 2);
            RTS_UI32 n = 2;
            if (code == 0) {
                const RTS_UI32 size = Swap32(e.ulSize);
                memcpy(item + n, &size, 4);
                n += 4;
            }
            const RTS_UI16 len = Swap16(static_cast<RTS_UI16>(l->pulDescLengths[i]));
            memcpy(item + n, &len, 2);
            n += 2;
            memcpy(item + n, l->ppDescriptors[i], l->pulDescLengths[i]);
            n += static_cast<RTS_UI32>(l->pulDescLengths[i]);
            l->readItems.insert(l->readItems.end(), item, item + n);
        }
        // An entry without symbol repeats the end before it. Items of 10 and 14 bytes with such an
        // entry between them give the ends 10, 10, 24, so the values never decrease, as the binary
        // search in MoniRead requires.
        l->itemEnds[i] = static_cast<RTS_UI32>(l->readItems.size());
    }
}

// Reads the list with as many requests as it takes. The next request starts either at the first
// entry that did not fit the request or behind the last one the controller delivered. On an error,
// entries from earlier replies keep their new values.
long CPLCComBase3::MoniRead(MoniVarList *l)
{
    // Invalidated up front, so that after a failed or partial read only the entries delivered by
    // this call count as valid.
    for (RTS_UI64 i = 0; i < l->ulCount; i++)
        if (l->ppValues[i] != nullptr) {
            l->ppValues[i]->byValid = 0;
            l->ppValues[i]->ulTimeStamp = 0;
        }
    /* The items are encoded once; each request takes those of a run of entries that fits. */
    MoniEncodeReadItems(l);
    const bool bSwapped = l->bItemsSwapped;
    RTS_UI64 start = 0;
    RTS_UI64 lastOverflow = ~0ull;
    for (;;) {
        bool bMore = false, bStuck = false;
        RTS_UI64 next = 0;
        long r = ExchangeService(MONI_GROUP, MONI_SERVICE_READ, [&](BTAG_WRITER *w) {
            RTS_RESULT rw = MoniStartItems(w, kTagReadItems);
            if (rw != ERR_OK)
                return rw;
            /* The first entry whose item leaves less than the tag's tail free ends the request
               (entries without symbol have no item and never end it). */
            const RTS_UI64 base = start == 0 ? 0 : l->itemEnds[start - 1];
            // Adding base turns the free space into an offset within readItems, comparable with
            // itemEnds. With base 100 and 80 bytes free the limit is 180, and the first entry
            // ending above 180 - 16 = 164 stays out of this request.
            const RTS_UI64 room = BTagWriterGetAvailableBuffer(w) + base;
            RTS_UI64 i = static_cast<RTS_UI64>(
                std::upper_bound(l->itemEnds.begin() + static_cast<long>(start), l->itemEnds.end(), room,
                                 [](RTS_UI64 limit, RTS_UI32 end) { return limit < end + static_cast<RTS_UI64>(kTagTail); }) -
                l->itemEnds.begin());
            while (i < l->ulCount && l->pEntries[i].pSymbol == nullptr)
                i++;
            const RTS_UI64 end = i == start ? base : l->itemEnds[i - 1];
            if (end > base)
                BTagWriterAppendBlob(w, l->readItems.data() + base, static_cast<RTS_UI32>(end - base));
            if (i < l->ulCount) {
                next = i;
                /* no progress (the first item of a request does not fit): nothing is sent */
                bMore = i != 0 && i != lastOverflow && i != start;
                bStuck = !bMore;
                lastOverflow = i;
            }
            BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
            return bStuck ? static_cast<RTS_RESULT>(ERR_BUFFERSIZE) : BTagWriterEndTag(w, kTagReadItems);
        });
        // Tested before r, since the writer's error would otherwise be reported only as a general
        // failure of the exchange.
        if (bStuck)
            return PLCCOM_BUFFER_SMALL;
        if (r != 0)
            return r == PLCCOM_BUFFER_SMALL ? r : PLCCOM_FAILED;
        if (!ReplyIs(MONI_GROUP, MONI_SERVICE_READ))
            return PLCCOM_FAILED;
        RTS_UI32 ulResult = 0;
        bool bAny = false;
        RTS_UI64 lastIndex = 0;
        long swapResult = PLCCOM_OK;
        RTS_RESULT rtc = ERR_OK;
        // Taken once per reply, so all values of one reply carry the same time stamp.
        const RTS_UI64 now = SysTimeRtcGet(&rtc);
        WalkReply([&](const ReplyTag3 &t) {
            if (t.bNested || t.ulParent != 0xFFFFFFFFu)
                return;
            if (t.ulTag == kTagResult) {
                ulResult = ReadU32(t);
                return;
            }
            if (t.ulTag != kTagValues)
                return;
            RTS_UI32 pos = 0;
            /* the last two bytes of the content never start an item */
            while (t.ulSize >= 2 && pos + 2 < t.ulSize) {
                const RTS_UI16 head = TagContentU16(t.pData, t.ulSize, pos, bSwapped);
                const RTS_UI64 idx = head & 0x3FFFu;
                const RTS_UI16 code = head >> 14;
                // Index 0 is accepted only as the first item. Later on it ends the walk, so that
                // zero bytes behind the items are not taken for a new value of entry 0.
                if ((idx == 0 && bAny) || idx >= l->ulCount)
                    break;
                const MoniEntry &e = l->pEntries[idx];
                // The reverse of SizeCode. Code 0 carries no length in the reply, so the size of
                // the entry itself applies.
                const RTS_UI32 len = code == 1 ? 1 : code == 2 ? 2 : code == 3 ? 4 : e.ulSize;
                // The length must fit both the rest of the tag and the value buffer: code 3 for an
                // entry of 2 bytes would copy 4 and ends the walk instead.
                if (pos + 2 + len > t.ulSize || len > e.ulSize)
                    break;
                VarValue *v = l->ppValues[idx];
                if (v != nullptr) {
                    memcpy(v->byData, t.pData + pos + 2, len);
                    /* Values in the host's order stay as they came; a type without known layout is
                       refused either way. */
                    if (e.bySwapSize > 1 && (bSwapped || !MoniSwapKnown(e.ulTypeId))) {
                        // A refused conversion does not stop the walk; it is remembered, and the
                        // items behind it still reach their buffers.
                        long rs = MONISwapBytes(v->byData, e.ulTypeId, len, e.bySwapSize);
                        if (rs != 0)
                            swapResult = rs;
                    }
                    v->byValid = 1;
                    v->ulTimeStamp = now;
                }
                bAny = true;
                lastIndex = idx;
                pos += 2 + len;
            }
        });
        long result = swapResult != PLCCOM_OK ? swapResult : MapResult(ulResult);
        // The controller cut its reply: if the request began at 0 and entry 59 came last, the next
        // one starts at 60. The index must pass start, so each round makes progress and the loop
        // ends. With no value delivered, result 8 is returned as PLCCOM_BUFFER_SMALL.
        if (ulResult == 8 && bAny && lastIndex + 1 < l->ulCount && lastIndex + 1 > start) {
            start = lastIndex + 1;
            continue;
        }
        if (result != PLCCOM_OK)
            return result;
        if (!bMore)
            return PLCCOM_OK;
        start = next;
    }
}

// Writes the values in as many requests as needed; the three arrays run in parallel and a null
// symbol is passed over. pulSizes may be null, which omits the size check. Entries are checked
// while their request is being built, so values of earlier requests have already been sent when a
// later entry is refused.
long CPLCComBase3::MoniWrite(RTS_UI64 ulCount, const SymbolEntry *const *ppSymbols, const void *const *ppValues,
                             const RTS_UI64 *pulSizes)
{
    RTS_UI64 start = 0;
    RTS_UI64 lastOverflow = ~0ull;
    std::vector<RTS_UI8> scratch;
    for (;;) {
        bool bMore = false;
        RTS_UI64 next = 0;
        long error = PLCCOM_OK;
        long r = ExchangeService(MONI_GROUP, MONI_SERVICE_WRITE, [&](BTAG_WRITER *w) {
            RTS_RESULT rw = MoniStartItems(w, kTagWriteItems);
            if (rw != ERR_OK)
                return rw;
            for (RTS_UI64 i = start; i < ulCount; i++) {
                const SymbolEntry *s = ppSymbols[i];
                if (s == nullptr)
                    continue;
                if (pulSizes != nullptr && pulSizes[i] != s->ulSize) {
                    error = PLCCOM_SIZE_MISMATCH;
                    break;
                }
                if (s->ulSize >= m_ulBufferSize) {
                    error = PLCCOM_BUFFER_SMALL;
                    break;
                }
                // Checked for each symbol because MONIWriteVars comes here without a list whose
                // rights could have been tested.
                if (s->cAccess != 'b' && s->cAccess != 'w') {
                    error = PLCCOM_APPLICATION_LIST_DENIED;
                    break;
                }
                // Enough for the longest case: 3 lead bytes, an address of 7 and the 19 fixed
                // bytes make 29, filled up to 30.
                RTS_UI8 desc[32];
                RTS_UI32 d = 0;
                desc[d++] = 0x15;
                desc[d++] = 0x0C;
                desc[d++] = 0x00;
                d += MoniAddressBytes(*s, desc + d, sizeof(desc) - d);
                memcpy(desc + d, kWriteFixed, sizeof(kWriteFixed));
                d += sizeof(kWriteFixed);
                if ((d & 1u) != 0)
                    desc[d++] = 0;
                const RTS_UI32 size = static_cast<RTS_UI32>(s->ulSize);
                // The whole item is measured before any of it is appended, so a request never ends
                // in half an item. A value of 4 bytes with a descriptor of 30 needs 2 + 4 + 4 + 2
                // + 30 + 16 = 58 bytes.
                if (BTagWriterGetAvailableBuffer(w) < 2 + 4 + size + 2 + d + kTagTail) {
                    next = i;
                    // The entry opens the next request, unless it was already the first of this
                    // one: then it would never fit, and the call fails instead of looping.
                    bMore = i != 0 && i != lastOverflow && i != start;
                    if (!bMore)
                        error = PLCCOM_BUFFER_SMALL;
                    lastOverflow = i;
                    break;
                }
                /* The value is converted in a copy: the caller's buffer stays as it was given. */
                scratch.assign(static_cast<const RTS_UI8 *>(ppValues[i]), static_cast<const RTS_UI8 *>(ppValues[i]) + size);
                long rs = MONISwapBytes(scratch.data(), s->ulTypeId, size, s->bySwapSize);
                if (rs != 0) {
                    error = rs;
                    break;
                }
                // Unlike a read item, a write item has no index and no size code: a zero word, the
                // size in full, the value, then the descriptor with its length.
                const RTS_UI16 zero = 0;
                const RTS_UI32 sizeOut = Swap32(size);
                const RTS_UI16 len = Swap16(static_cast<RTS_UI16>(d));
                BTagWriterAppendBlob(w, &zero, 2);
                BTagWriterAppendBlob(w, &sizeOut, 4);
                if (size != 0)
                    BTagWriterAppendBlob(w, scratch.data(), size);
                BTagWriterAppendBlob(w, &len, 2);
                BTagWriterAppendBlob(w, desc, d);
            }
            BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
            // With an error noted, the items tag stays open and the failure is returned to
            // ExchangeService in place of a finished request.
            return error == PLCCOM_OK ? BTagWriterEndTag(w, kTagWriteItems) : static_cast<RTS_RESULT>(ERR_FAILED);
        });
        // The reason noted in the callback comes first, as r knows only that building the request
        // failed.
        if (error != PLCCOM_OK)
            return error;
        if (r != 0)
            return r == PLCCOM_BUFFER_SMALL ? r : PLCCOM_FAILED;
        if (!ReplyIs(MONI_GROUP, MONI_SERVICE_WRITE))
            return PLCCOM_FAILED;
        RTS_UI32 ulResult = 0;
        WalkReply([&](const ReplyTag3 &t) {
            if (!t.bNested && t.ulParent == 0xFFFFFFFFu && t.ulTag == kTagResult)
                ulResult = ReadU32(t);
        });
        const long result = MapResult(ulResult);
        if (result != PLCCOM_OK || !bMore)
            return result;
        start = next;
    }
}

// Takes one value per list entry, matched by index, so ulCount must equal the list's count
// exactly. Entries without symbol still need their place in ppValues and pulSizes, though nothing
// is written for them.
long CPLCComBase3::MONIWriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    long r;
    if (l == nullptr || ppValues == nullptr)
        r = PLCCOM_INVALID_PARAMETER;
    else if (l->ulCount != ulCount)
        r = PLCCOM_SIZE_MISMATCH;
    else if ((l->ulRights & MONI_RIGHT_WRITE) == 0)
        r = PLCCOM_APPLICATION_LIST_DENIED;
    else {
        std::vector<const SymbolEntry *> symbols(ulCount);
        for (RTS_UI64 i = 0; i < ulCount; i++)
            symbols[i] = l->pEntries[i].pSymbol;
        r = MoniWrite(ulCount, symbols.data(), ppValues, pulSizes);
    }
    if (r == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-MONIWriteVarList() successful");
    else
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIWriteVarList() failed: Result=%ld", r);
    return r;
}

// Writes by name without a list, looking up each name on every call. A name that is not found
// becomes a null symbol, which MoniWrite passes over, so it does not by itself make the call fail.
long CPLCComBase3::MONIWriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                                 const RTS_UI64 *pulSizes)
{
    long r;
    if (ppszNames == nullptr || ppValues == nullptr) {
        r = PLCCOM_INVALID_PARAMETER;
    } else {
        std::vector<const SymbolEntry *> symbols(ulCount);
        for (RTS_UI64 i = 0; i < ulCount; i++)
            symbols[i] = MoniFindSymbol(ppszNames[i]);
        r = MoniWrite(ulCount, symbols.data(), ppValues, pulSizes);
    }
    if (r == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-MONIWriteVars() successful");
    else
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIWriteVars() failed: iResult=%ld", r);
    return r;
}
