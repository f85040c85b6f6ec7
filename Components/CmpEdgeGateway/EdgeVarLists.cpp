// Variable list records, the tags of the define and write requests, value lengths and the value
// packets of a list split over the connection's send size.
#include "EdgeVarLists.h"
#include "EdgeGatewayInternal.h"
#include "EdgeSession.h"
#include "wire/EdgePacketHeader.h"

#include <cstring>

namespace {

constexpr RTS_UI16 kGroup = EDGE_SG_VAR_ACCESS;
// Applies to both the tags written below and the fill bytes that close a values tag, so the two
// stay in step.
constexpr RTS_UI32 kAlign = 4;
/* Room a run's tag 69 and the start of its tag 70 need at least */
constexpr RTS_UI32 kRunStartRoom = 24;

/* Entries of tag 68: u32 type, u32 size, counted name; false when one runs past the tag. */
bool ParseEntries(const EdgeTag &t, RTS_UI32 n, EdgeVarRequest &q)
{
    /* a count the tag cannot hold fails before anything is sized by it */
    if (n > t.ulSize / EDGE_VALUE_VAR_ENTRY_MIN_LEN)
        return false;
    EdgeTagCursor c(t);
    q.types.resize(n);
    q.sizes.resize(n);
    q.names.resize(n);
    for (RTS_UI32 i = 0; i < n; ++i) {
        char *psz = nullptr;
        if (!c.U32(&q.types[i]) || !c.U32(&q.sizes[i]) || !c.String(&psz) || psz == nullptr)
            return false;
        q.names[i] = psz;
    }
    return true;
}

/* Values of tag 71: u32 length, then that many bytes (at least one). */
bool ParseValues(const EdgeTag &t, RTS_UI32 n, EdgeVarRequest &q)
{
    // Dividing the tag size, rather than multiplying n, keeps a huge count from wrapping round in
    // 32 bits and passing.
    if (n > t.ulSize / EDGE_VALUE_WRITE_VALUE_MIN_LEN)
        return false;
    EdgeTagCursor c(t);
    q.values.resize(n);
    q.valueLengths.resize(n);
    for (RTS_UI32 i = 0; i < n; ++i) {
        RTS_UI32 ulLen = 0;
        RTS_UI8 *p = nullptr;
        if (!c.U32(&ulLen) || ulLen == 0 || !c.Bytes(&p, ulLen))
            return false;
        q.values[i] = p;
        q.valueLengths[i] = ulLen;
    }
    return true;
}

// Both ends are inclusive, so a single variable has equal ends. They are positions, not variable
// numbers: with the index list {3, 4, 5, 9} the runs are 0 to 2 and 3 to 3.
struct Run {
    RTS_UI64 ulFirstPos; /* position in the index list (or value index without one) */
    RTS_UI64 ulLastPos;
};

} // namespace

// Handles the tags in the order they arrive; an id not listed here is skipped once its size has
// passed the check. The flags in q are only ever set, so q must come in cleared, and after an
// error it may be partly filled.
RTS_RESULT EdgeParseVarRequest(const std::vector<EdgeTag> &tags, bool bWrite, EdgeVarRequest &q)
{
    try {
        for (const EdgeTag &t : tags) {
            if (!EdgeTagSizeOk(kGroup, t))
                return ERR_EDGE_TAG;
            switch (t.ulId) {
            case EDGE_TAG_VAR_PLC:
                q.bPlc = true;
                EdgeTagU64(t, &q.ullPlc);
                break;
            case EDGE_TAG_VARLIST:
                q.bList = true;
                EdgeTagU64(t, &q.ullList);
                break;
            case EDGE_TAG_UPDATE_RATE:
                EdgeTagU32(t, &q.ulRate);
                break;
            case EDGE_TAG_LIST_FLAGS:
                EdgeTagU32(t, &q.ulFlags);
                break;
            case EDGE_TAG_VAR_COUNT:
                q.bCount = true;
                // A repeated count tag replaces the earlier one even after entries were read by
                // it, hence the comparison after the loop: count 2, two entries, then count 3 ends
                // in ERR_EDGE_TAG.
                EdgeTagU32(t, &q.ulCount);
                break;
            case EDGE_TAG_VAR_ENTRIES:
                // The count must come first because the entries are read by it. A second entries
                // tag is refused in a write, while in a define it replaces the first.
                if (!q.bCount || q.ulCount == 0 || (bWrite && q.bEntries))
                    return ERR_EDGE_TAG;
                if (!ParseEntries(t, q.ulCount, q))
                    return bWrite ? ERR_FAILED : ERR_EDGE_TAG;
                q.bEntries = true;
                break;
            case EDGE_TAG_WRITE_VALUES:
                // A define request carries no values, so the tag is passed over without being
                // parsed.
                if (!bWrite)
                    break;
                if (!q.bCount || q.ulCount == 0 || q.bValues)
                    return ERR_EDGE_TAG;
                if (!ParseValues(t, q.ulCount, q))
                    return ERR_FAILED;
                q.bValues = true;
                break;
            default:
                break;
            }
        }
        /* entries and values must describe the same variables */
        if ((q.bEntries && q.names.size() != q.ulCount) || (q.bValues && q.values.size() != q.ulCount))
            return ERR_EDGE_TAG;
        return ERR_OK;
    } catch (const std::bad_alloc &) {
        return ERR_NOMEMORY;
    }
}

// Gives the number of bytes to send for a value. Strings end after their terminator instead of
// filling the declared size: "abc" in a STRING of 81 bytes gives 4. Other types use the full size,
// and a null value gives 0.
RTS_UI32 EdgeValueLength(RTS_UI32 ulType, RTS_UI32 ulSize, const RTS_UI8 *pValue)
{
    if (pValue == nullptr)
        return 0;
    if (ulType == EDGE_TYPE_STRING) {
        const RTS_UI32 n = static_cast<RTS_UI32>(strnlen(reinterpret_cast<const char *>(pValue), ulSize));
        return n < ulSize ? n + 1 : ulSize;
    }
    if (ulType == EDGE_TYPE_WSTRING) {
        RTS_UI32 n = 0;
        // Testing the second byte of the character against the size keeps both reads inside the
        // value, also when the size is odd.
        while (2 * n + 1 < ulSize && (pValue[2 * n] != 0 || pValue[2 * n + 1] != 0))
            ++n;
        // Two characters in 162 bytes give 6 with the terminator; two characters filling 4 bytes
        // leave no room for one, so 4 is returned.
        return 2 * (n + 1) <= ulSize ? 2 * (n + 1) : ulSize;
    }
    return ulSize;
}

// Releases what the record owns but not the record itself. The pointers are nulled, so clearing it
// again deletes nothing twice.
void EdgeVarListClear(EdgeVarList *pList)
{
    if (pList == nullptr)
        return;
    delete[] pList->VariableSizes;
    delete[] pList->VariableTypes;
    pList->VarListReference = 0;
    pList->Handler = nullptr;
    pList->ListHandle = nullptr;
    pList->ListFlags = 0;
    pList->VariableCount = 0;
    pList->VariableSizes = nullptr;
    pList->VariableTypes = nullptr;
    pList->RequestId = 0;
    pList->Session = nullptr;
    pList->Capacity = 0;
    pList->Charge.Give(pList->Charge.Held());
}

// Sends the values in as many packets as needed. Each packet starts with the list reference,
// followed per run by an optional first index and a values tag. With a count of 0 one packet with
// just the reference goes out. If a later packet fails, the earlier ones are already queued.
RTS_RESULT SendValueList(RTS_UI16 usService, EdgeVarList *pList, const RTS_UI64 *pIndexes, VarValue **ppValues, RTS_UI64 ulCount,
                         RTS_UI32 bKeep)
{
    if (pList == nullptr || pList->Session == nullptr || ppValues == nullptr)
        return ERR_PARAMETER;
    EdgeSession *pSession = pList->Session;
    const RTS_UI32 ulSendSize = pSession->pConnection != nullptr ? pSession->pConnection->ulSendSize : 0;
    const RTS_UI16 usKind = usService == EDGE_SV_DATA_CHANGE ? EDGE_KIND_NOTIFICATION : EDGE_KIND_RESPONSE;
    /* the variable a position names */
    auto index = [&](RTS_UI64 pos) { return pIndexes != nullptr ? pIndexes[pos] : pos; };
    RTS_UI64 ulRestart = 0;
    // A value that still does not fit at the start of a fresh packet is an error; without this
    // mark the loop would cut at it forever. The initial value matches no real position.
    RTS_UI64 ulStoppedAt = ~0ull; /* the value a previous packet was cut at */
    for (;;) {
        RTS_RESULT r = ERR_OK;
        EdgePacket *pPacket = EdgePacketGet(ulSendSize, &r);
        if (pPacket == nullptr)
            return r != ERR_OK ? r : ERR_NOMEMORY;
        BTAG_WRITER w;
        r = EdgePacketPrepareSending(pPacket, EDGE_SG_VAR_ACCESS, usKind, usService, pSession->ulSessionId, 0, 0, pList->RequestId, &w);
        if (r == ERR_OK) {
            RTS_UI8 ab[EDGE_VALUE_U64_LEN];
            EdgeTagValueEncodeU64(ab, sizeof(ab), pList->VarListReference);
            r = BTagWriteSingleTag(&w, EDGE_TAG_VARLIST, kAlign, 0, ab, sizeof(ab));
        }
        bool bCut = false;
        const RTS_UI64 ulPacketStart = ulRestart;
        RTS_UI64 pos = ulRestart;
        while (r == ERR_OK && !bCut && pos < ulCount) {
            /* the run from pos on: consecutive variables */
            Run run = {pos, pos};
            if (pIndexes == nullptr)
                run.ulLastPos = ulCount - 1;
            else
                while (run.ulLastPos + 1 < ulCount && pIndexes[run.ulLastPos + 1] == pIndexes[run.ulLastPos] + 1)
                    ++run.ulLastPos;
            // Taken ahead of both tags of the run, so that a run without a single value can be
            // removed completely.
            BTAG_WRITER_SAVEPOINT runStart;
            BTagWriterCreateSavepoint(&w, &runStart);
            const RTS_UI64 ulFirst = index(run.ulFirstPos);
            // A missing first index stands for 0. A run resumed after a cut gets one too: without
            // an index list, a cut at 7 makes the next packet start with first index 7.
            if (ulFirst != 0) {
                if (BTagWriterGetAvailableBuffer(&w) < kRunStartRoom) {
                    if (run.ulFirstPos == ulPacketStart) {
                        r = ERR_BUFFERSIZE; /* not even an empty packet has room for it */
                        break;
                    }
                    bCut = true;
                    ulRestart = run.ulFirstPos;
                    EdgeLog(EDGE_LOG_VAR_ACCESS, LOG_DEBUG, ERR_OK, "SendValueList: low buffer at pos %ld", static_cast<long>(run.ulFirstPos));
                    break;
                }
                RTS_UI8 ab[EDGE_VALUE_U32_LEN];
                EdgeTagValueEncodeU32(ab, sizeof(ab), static_cast<RTS_UI32>(ulFirst));
                r = BTagWriteSingleTag(&w, EDGE_TAG_FIRST_INDEX, kAlign, 0, ab, sizeof(ab));
            }
            if (r == ERR_OK)
                r = BTagWriterStartTag(&w, EDGE_TAG_VALUES, kAlign, 4);
            for (RTS_UI64 p = run.ulFirstPos; r == ERR_OK && p <= run.ulLastPos; ++p) {
                BTAG_WRITER_SAVEPOINT sp;
                BTagWriterCreateSavepoint(&w, &sp);
                const RTS_UI64 v = index(p);
                // An unknown index or a null value still gets a zeroed head of length 0. Values
                // are placed by counting from the first index, so leaving one out would shift
                // those behind it.
                const VarValue *pValue = v < pList->VariableCount ? ppValues[v] : nullptr;
                EdgeVarValueHead h = {};
                if (pValue != nullptr) {
                    h.ulTimeStamp = pValue->ulTimeStamp;
                    h.byValid = pValue->byValid;
                    h.ulLength = EdgeValueLength(pList->VariableTypes[v], pList->VariableSizes[v], pValue->byData);
                }
                const RTS_UI32 ulLen = h.ulLength;
                RTS_UI8 head[EDGE_VALUE_VAR_HEAD_LEN];
                EdgeVarValueHeadEncode(h, head, sizeof(head));
                r = BTagWriterAppendBlob(&w, head, sizeof(head));
                if (r == ERR_OK && ulLen != 0)
                    r = BTagWriterAppendBlob(&w, pValue->byData, ulLen);
                if (r != ERR_OK) {
                    // Position 0 has nothing before it to send, so a failure there is final.
                    if (p != 0 && p != ulStoppedAt) {
                        /* cut the packet before this value; the next one starts with it */
                        if (p == run.ulFirstPos)
                            BTagWriterRestoreSavepoint(&w, &runStart);
                        else
                            BTagWriterRestoreSavepoint(&w, &sp);
                        bCut = true;
                        ulRestart = p;
                        ulStoppedAt = p;
                        r = ERR_OK;
                        EdgeLog(EDGE_LOG_VAR_ACCESS, LOG_DEBUG, ERR_OK, "SendValueList: no buffer at pos %ld", static_cast<long>(p));
                        break;
                    }
                }
            }
            // When the cut fell on the run's first value, its tag was rolled back and there is
            // nothing to close. A later cut leaves the tag open with the values that fitted, so it
            // is filled and ended here.
            if (r == ERR_OK && !(bCut && ulRestart == run.ulFirstPos)) {
                r = BTagWriterAppendFillBytes(&w, 0, kAlign);
                if (r == ERR_OK)
                    r = BTagWriterEndTag(&w, EDGE_TAG_VALUES);
            }
            if (!bCut)
                pos = run.ulLastPos + 1;
        }
        // Done after a failure as well, so the packet is completed with the error and still
        // queued.
        const RTS_RESULT rFinish = EdgePacketFinish(pPacket, &w, static_cast<RTS_UI16>(r));
        if (r == ERR_OK)
            r = rFinish;
        pPacket->bKeep = bKeep;
        const RTS_RESULT rQueue = EdgeSessionAddPacketToTransmitPool(pSession, pPacket);
        // A packet the pool did not take still belongs to this function and must be freed here.
        if (rQueue != ERR_OK) {
            EdgePacketFree(pPacket);
            return rQueue;
        }
        if (!bCut || r != ERR_OK)
            return r;
    }
}
