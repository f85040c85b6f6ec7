// Legacy variable lists: direct addresses, building the read and write blocks, sending them,
// storing the replies into the value records, and deleting lists.
#include "SymYOVAVarList.h"

#include "SysSem.h"
#include "YOVAClientApi.h"
#include "wire/LegacyServiceReplies.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

// Turns a set of symbols into ready-made read and write messages, exchanges them with the
// controller block by block, and moves values between messages and value records or caller
// buffers. Defining a list resolves names to descriptor indexes, fixes a transfer size per
// variable and packs records into blocks bounded by the comm buffer size. A read alternates
// VarSendReadBlock and VarReceiveReadBlock until the read index reaches the block count; a write
// alternates VarSendWriteBlock and VarReceiveWriteReply in the same way. The symbol list shared by
// the variable lists holds pPendingRead and pPendingWrite, which mark whose exchange is
// outstanding.
constexpr RTS_UI64 kHeader = yovawire::kVarHead;
constexpr RTS_UI64 kRecord = yovawire::kVarRecord;
constexpr RTS_UI64 kProjectId = yovawire::kVarProjectId;
// Extra zeroed bytes allocated behind each value in its record.
constexpr RTS_UI64 kValueSlack = 15;

/* Size of a record of one of our own request blocks. */
RTS_UI64 RecordSize(const RTS_UI8 *pRecord, bool be)
{
    yovawire::VarRecord r;
    yovawire::DecodeVarRecord(pRecord, kRecord, be, &r);
    // A size of 0 stands for a single bit. Such a value still occupies one byte in the message, so
    // the callers turn 0 into 1 before they step on.
    return r.ulSize;
}

/* Record count of one of our own request blocks. */
RTS_UI64 RecordCount(const RTS_UI8 *pBlock, bool be)
{
    RTS_UI64 records = 0;
    yovawire::DecodeVarCount(pBlock, kHeader, be, &records);
    return records;
}

/* Byte-swaps each element in place; false when n is no multiple of the element size. */
bool SwapElements(RTS_UI8 *p, RTS_UI64 n, RTS_UI8 element)
{
    // Sizes 0 and 1 have no byte order, so there is nothing to swap.
    if (element <= 1)
        return true;
    // Checked before the first swap, so a refused buffer is left unchanged: 6 bytes with element
    // size 4 leave a remainder of 2 and fail.
    if (n % element != 0)
        return false;
    // With element size 2, the bytes 01 02 03 04 become 02 01 04 03.
    for (RTS_UI64 at = 0; at < n; at += element)
        std::reverse(p + at, p + at + element);
    return true;
}

// Keeps a split value from being cut inside an element, which could not be swapped on its own: 10
// bytes of room with element size 4 give 8. Room for less than one element gives 0, and the block
// builders then start a new block.
RTS_UI64 RoundDown(RTS_UI64 n, RTS_UI8 element) { return element > 1 ? n - n % element : n; }

/* A growable zeroed buffer; whoever takes the buffer owns it (the destructor forgets it). */
class SysMemBuffered {
public:
    explicit SysMemBuffered(RTS_UI64 step) : m_step(step) {}
    virtual ~SysMemBuffered() = default;
    /* n more bytes in use; the start of the whole buffer (it may move), null without memory. */
    virtual RTS_UI8 *Reserve(RTS_UI64 n)
    {
        // The first buffer is allocated on first use, so an instance that was never reserved from
        // has a null Buffer().
        if (m_pBuf == nullptr) {
            m_pBuf = static_cast<RTS_UI8 *>(calloc(1, m_step));
            if (m_pBuf == nullptr)
                return nullptr;
            m_capacity = m_step;
        }
        if (m_capacity - m_used < n) {
            // Rounds up to a multiple of the step that is strictly larger than the need. With step
            // 12, 8 bytes used and 8 more wanted, this gives 12 * (16 / 12 + 1) = 24.
            const RTS_UI64 grown = m_step * ((m_used + n) / m_step + 1);
            // A fresh calloc rather than realloc keeps the unused tail zeroed. If it fails, the
            // old buffer and its contents stay intact.
            auto *p = static_cast<RTS_UI8 *>(calloc(1, grown));
            if (p == nullptr)
                return nullptr;
            memcpy(p, m_pBuf, m_used);
            free(m_pBuf);
            m_pBuf = p;
            m_capacity = grown;
        }
        m_used += n;
        return m_pBuf;
    }
    virtual RTS_UI8 *Buffer() { return m_pBuf; }
    virtual RTS_UI64 Size() { return m_capacity; }
    RTS_UI64 Used() const { return m_used; }

private:
    RTS_UI64 m_capacity = 0, m_used = 0, m_step;
    RTS_UI8 *m_pBuf = nullptr;
};

/* Appends one u64 to a buffer of u64 values. */
bool Append(SysMemBuffered &b, RTS_UI64 v)
{
    // Reserve has already counted the new bytes, so the value belongs at Used() minus its own
    // size. The pointer must be taken from this call because the buffer may have moved.
    RTS_UI8 *p = b.Reserve(sizeof v);
    if (p == nullptr)
        return false;
    memcpy(p + b.Used() - sizeof v, &v, sizeof v);
    return true;
}

// For a direct address, size 0 means a single bit and offset is then a bit number; with any other
// size, offset counts bytes.
struct Address {
    RTS_UI16 area = 0;
    RTS_UI64 offset = 0, size = 0;
};

// A name that is a sized direct address determines the location itself, because VarMakeDirectDesc
// leaves area and offset at 0 in the descriptor. Other names, including unsized forms such as
// %M3.5, use the descriptor's fields.
Address AddressOf(const SYMYOVA_SYMBOL_DESC &d)
{
    Address a;
    bool sized = false;
    if (d.pszName == nullptr || !VarParseDirectAddress(d.pszName, &a.area, &a.offset, &a.size, &sized) || !sized)
        a = {d.usArea, d.ulOffset, d.ulSize};
    return a;
}

// The copy comes from new[], so it must be released with delete[]. The text must not be null; the
// result is null without memory.
char *Dup(const char *s)
{
    const size_t n = strlen(s) + 1;
    char *p = new (std::nothrow) char[n];
    if (p != nullptr)
        memcpy(p, s, n);
    return p;
}

// Also releases a half-built list, hence the null checks on the arrays. Blocks, sizes and values
// come from calloc and need free, while the index, size and element arrays come from new[]. The
// symbol list is shared and stays untouched.
void FreeList(SYMYOVA_VAR_LIST *l)
{
    if (l == nullptr)
        return;
    for (RTS_UI64 i = 0; l->ppReadBlocks != nullptr && i < l->ulReadBlocks; i++)
        free(l->ppReadBlocks[i]);
    for (RTS_UI64 i = 0; l->ppWriteBlocks != nullptr && i < l->ulWriteBlocks; i++)
        free(l->ppWriteBlocks[i]);
    // Entries not reached by a failed build are still null from calloc, which free accepts.
    for (RTS_UI64 i = 0; l->ppValues != nullptr && i < l->ulVars; i++)
        free(l->ppValues[i]);
    free(l->ppReadBlocks);
    free(l->ppWriteBlocks);
    free(l->pulReadSizes);
    free(l->pulWriteSizes);
    free(l->pulReplySizes);
    free(l->ppValues);
    free(l->pReceive);
    delete[] l->pulIndexes;
    delete[] l->pulVarSizes;
    delete[] l->pbyElementSizes;
    if (l->hLock != RTS_INVALID_HANDLE && l->hLock != nullptr)
        SysSemDelete(l->hLock);
    delete l;
}

/* The block arrays as they grow: request messages, request sizes, expected reply sizes. */
struct BlockSet {
    SysMemBuffered messages{12}, sizes{12}, replies{12};
    SysMemBuffered *current = nullptr;
    // count is the number of closed blocks. req and reply are the byte lengths of the open request
    // and of the reply it will cause, and records is the number of variable records in it.
    RTS_UI64 count = 0, req = 0, reply = 0, records = 0;
    bool be = false;
    ~BlockSet()
    {
        // The buffer class does not free its memory, so the open block's buffer has to be released
        // before its wrapper.
        if (current != nullptr)
            free(current->Buffer());
        delete current;
        /* Blocks not taken over are freed here. */
        auto **pp = reinterpret_cast<RTS_UI8 **>(messages.Buffer());
        for (RTS_UI64 i = 0; pp != nullptr && i < count; i++)
            free(pp[i]);
        free(messages.Buffer());
        free(sizes.Buffer());
        free(replies.Buffer());
    }
    bool Open(RTS_UI16 service)
    {
        // The previous block must have been closed first, since this overwrites the pointer to it.
        current = new (std::nothrow) SysMemBuffered(1280);
        RTS_UI8 *p = current != nullptr ? current->Reserve(kHeader) : nullptr;
        if (p == nullptr)
            return false;
        yovawire::EncodeVarHead(p, kHeader, service);
        req = reply = kHeader;
        records = 0;
        return true;
    }
    RTS_UI8 *Add(RTS_UI64 n)
    {
        // The result points at the n new bytes, not at the start of the message. It is valid until
        // the next Add, which may move the buffer.
        RTS_UI8 *p = current->Reserve(n);
        return p != nullptr ? p + current->Used() - n : nullptr;
    }
    bool Close(RTS_I64 projectId)
    {
        RTS_UI8 *p = Add(kProjectId);
        if (p == nullptr)
            return false;
        // The project id ends each request, and room for it must have been left by the size checks
        // of the builders.
        yovawire::EncodeVarProjectId(p, kProjectId, projectId, be);
        // The record count in the header is known only now. Buffer() is read again because the Add
        // above may have moved the message.
        yovawire::EncodeVarCount(current->Buffer(), current->Used(), records, be);
        req += kProjectId;
        RTS_UI8 *msg = current->Buffer();
        if (!Append(messages, reinterpret_cast<RTS_UI64>(msg)) || !Append(sizes, req) || !Append(replies, reply)) {
            return false;
        }
        // Counted only after all three arrays hold the block. Until then current still owns the
        // message, and the destructor would free it twice if it were counted earlier.
        count++;
        // Deletes the wrapper alone; the message itself lives on through the pointer stored in
        // messages.
        delete current;
        current = nullptr;
        return true;
    }
    /* The list takes the arrays over. */
    void Take(RTS_UI8 ***pppMessages, RTS_UI64 **ppSizes, RTS_UI64 **ppReplies, RTS_UI64 *pCount)
    {
        *pppMessages = reinterpret_cast<RTS_UI8 **>(messages.Buffer());
        *ppSizes = reinterpret_cast<RTS_UI64 *>(sizes.Buffer());
        // Write lists keep no reply sizes, so their array is released here instead of being handed
        // over.
        if (ppReplies != nullptr)
            *ppReplies = reinterpret_cast<RTS_UI64 *>(replies.Buffer());
        else
            free(replies.Buffer());
        *pCount = count;
        // Resetting the count and the buffers leaves the destructor nothing to free of what the
        // list now owns.
        count = 0;
        messages = SysMemBuffered(12);
        sizes = SysMemBuffered(12);
        replies = SysMemBuffered(12);
    }
};

// Offset and size are passed apart from the address because a part of a split variable has its
// own; just the area is taken from a.
void PutRecord(RTS_UI8 *p, const Address &a, RTS_UI64 offset, RTS_UI64 size, bool be)
{
    yovawire::VarRecord r;
    r.usArea = a.area;
    r.ulOffset = offset;
    r.ulSize = size;
    yovawire::EncodeVarRecord(p, kRecord, r, be);
}

// C limits the request and the expected reply alike. A read request carries records without
// values, so many small variables fill the request first, while large ones fill the reply. On
// failure the BlockSet frees the blocks, and the caller frees the list with the value records made
// so far.
RTS_I64 BuildReadBlocks(SYMYOVA_VAR_LIST *l, const SYMYOVA_SYMBOL_DESC *pDescs, RTS_UI64 C)
{
    SYMYOVA_SYMBOL_LIST *s = l->pSymbolList;
    BlockSet b;
    b.be = s->bBigEndian != 0;
    if (!b.Open(YOVA_SVC_VAR_READ))
        return YOVA_ERR_MEMORY;
    for (RTS_UI64 v = 0; v < l->ulVars; v++) {
        const Address a = AddressOf(pDescs[l->pulIndexes[v]]);
        const RTS_UI64 xfer = l->pulVarSizes[v];
        const RTS_UI8 element = l->pbyElementSizes[v];
        // True when the value does not fit a reply even on its own, with its validity byte and the
        // reserve for the project id. Just such variables are cut into parts; others move whole to
        // the next block.
        const bool split = kHeader + 1 + xfer + kProjectId > C;
        for (RTS_UI64 done = 0; done < xfer;) {
            // Ensures that the request can take one more record and the closing project id.
            if (b.req + kRecord + kProjectId > C && (!b.Close(s->lProjectId) || !b.Open(YOVA_SVC_VAR_READ)))
                return YOVA_ERR_MEMORY;
            RTS_UI64 part = xfer;
            if (split) {
                // Value bytes still free in the reply. The comparison comes first because the
                // unsigned subtraction would wrap to a huge number.
                const RTS_UI64 room = C > b.reply + 1 + kProjectId ? C - b.reply - 1 - kProjectId : 0;
                // With 50 bytes still to do, 10 bytes of room and element size 4, the part is 8
                // bytes.
                part = std::min(xfer - done, RoundDown(room, element));
                if (part == 0) {
                    /* No room left in this block: the part starts in a new one. */
                    if (b.records == 0)
                        return YOVA_ERR_FAILED;
                    if (!b.Close(s->lProjectId) || !b.Open(YOVA_SVC_VAR_READ))
                        return YOVA_ERR_MEMORY;
                    continue;
                }
            } else if (b.reply + 1 + part + kProjectId > C) {
                if (!b.Close(s->lProjectId) || !b.Open(YOVA_SVC_VAR_READ))
                    return YOVA_ERR_MEMORY;
            }
            RTS_UI8 *p = b.Add(kRecord);
            if (p == nullptr)
                return YOVA_ERR_MEMORY;
            // A bit is requested with size 0 although its reply takes one byte. For a split
            // variable, the offset advances by the bytes already covered.
            PutRecord(p, a, a.offset + done, a.size == 0 ? 0 : part, b.be);
            b.req += kRecord;
            // The extra byte is the validity flag that precedes each value in the reply.
            b.reply += 1 + part;
            b.records++;
            done += part;
            // The next part of a split variable starts in a new block, while the block with the
            // last part stays open for the variables after it.
            if (done < xfer && (!b.Close(s->lProjectId) || !b.Open(YOVA_SVC_VAR_READ)))
                return YOVA_ERR_MEMORY;
        }
        // One record per variable, not per part. It is zeroed, so the value reads as invalid until
        // a reply has been stored.
        l->ppValues[v] = static_cast<PlcVarValue *>(calloc(1, sizeof(PlcVarValue) + xfer + kValueSlack));
        if (l->ppValues[v] == nullptr)
            return YOVA_ERR_MEMORY;
    }
    if (!b.Close(s->lProjectId))
        return YOVA_ERR_MEMORY;
    RTS_UI64 largest = 0;
    const auto *replies = reinterpret_cast<const RTS_UI64 *>(b.replies.Buffer());
    for (RTS_UI64 i = 0; i < b.count; i++)
        largest = std::max(largest, replies[i]);
    // One receive buffer serves the replies to all blocks, so it takes the size of the largest.
    l->pReceive = static_cast<RTS_UI8 *>(calloc(1, largest));
    if (l->pReceive == nullptr)
        return YOVA_ERR_MEMORY;
    b.Take(&l->ppReadBlocks, &l->pulReadSizes, &l->pulReplySizes, &l->ulReadBlocks);
    return 0;
}

// Here the request carries the values, so only its length matters. Value bytes stay zero until
// VarSendWriteList fills them in, which lets the same blocks be sent again with other values.
RTS_I64 BuildWriteBlocks(SYMYOVA_VAR_LIST *l, const SYMYOVA_SYMBOL_DESC *pDescs, RTS_UI64 C, unsigned consistency)
{
    SYMYOVA_SYMBOL_LIST *s = l->pSymbolList;
    const bool consistent = (consistency & CF_WRITE_CONSISTENCE) != 0;
    BlockSet b;
    b.be = s->bBigEndian != 0;
    if (!b.Open(YOVA_SVC_VAR_WRITE))
        return YOVA_ERR_MEMORY;
    auto next = [&]() -> RTS_I64 {
        // A consistent write must fit one message, so needing a second block is an error rather
        // than a reason to open one.
        if (consistent)
            return SYMYOVA_MULTI_BLOCK;
        return b.Close(s->lProjectId) && b.Open(YOVA_SVC_VAR_WRITE) ? 0 : YOVA_ERR_MEMORY;
    };
    for (RTS_UI64 v = 0; v < l->ulVars; v++) {
        const Address a = AddressOf(pDescs[l->pulIndexes[v]]);
        const RTS_UI64 xfer = l->pulVarSizes[v];
        const RTS_UI8 element = l->pbyElementSizes[v];
        const bool split = kHeader + kRecord + xfer + kProjectId > C;
        // Distinguishes a single variable too large for any block from several that merely do not
        // fit together, which next() reports as SYMYOVA_MULTI_BLOCK.
        if (split && consistent)
            return SYMYOVA_NOT_CONSISTENT;
        for (RTS_UI64 done = 0; done < xfer;) {
            RTS_UI64 part = xfer - done;
            if (split) {
                // Unlike in a read, the record itself also takes space beside the value and is
                // subtracted too.
                const RTS_UI64 room = C > b.req + kRecord + kProjectId ? C - b.req - kRecord - kProjectId : 0;
                part = std::min(part, RoundDown(room, element));
                if (part == 0) {
                    if (b.records == 0)
                        return YOVA_ERR_FAILED;
                    if (const RTS_I64 r = next(); r != 0)
                        return r;
                    continue;
                }
            } else if (b.req + kRecord + part + kProjectId > C) {
                if (const RTS_I64 r = next(); r != 0)
                    return r;
            }
            // Record and value space are reserved together, because VarSendWriteList expects each
            // value directly behind its record.
            RTS_UI8 *p = b.Add(kRecord + part);
            if (p == nullptr)
                return YOVA_ERR_MEMORY;
            PutRecord(p, a, a.offset + done, a.size == 0 ? 0 : part, b.be);
            b.req += kRecord + part;
            b.records++;
            done += part;
            if (done < xfer) {
                if (const RTS_I64 r = next(); r != 0)
                    return r;
            }
        }
    }
    if (!b.Close(s->lProjectId))
        return YOVA_ERR_MEMORY;
    b.Take(&l->ppWriteBlocks, &l->pulWriteSizes, nullptr, &l->ulWriteBlocks);
    return 0;
}

// Stores the error and returns false, so that a caller can report and leave in one statement.
bool Fail(RTS_I64 channel, RTS_I64 code)
{
    SymYOVASetLastError(channel, code);
    return false;
}

/* The project check before a request: true when the request may go. */
bool ProjectAllows(RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_SYMBOL_LIST *s)
{
    // Without the check no state query is made and the request goes out directly.
    if (!s->bProjectCheck)
        return true;
    switch (SymbolListMan::ProjectState(channel, timeout, s)) {
    case SYMYOVA_STATE_MATCHES:
        return true;
    case SYMYOVA_STATE_NO_PROJECT:
        return Fail(channel, SYMYOVA_NO_PROJECT);
    case SYMYOVA_STATE_CHANGED:
        return Fail(channel, SYMYOVA_SYMBOLS_CHANGED);
    default:
        // No code is stored here, so the channel's last error stays as ProjectState left it.
        return false;
    }
}

// bSync is a set of flag bits in the low byte, not a plain boolean: VarUpdateReadBlocks passes
// YOVA_FLAG_SYNCHRONOUS through it.
RTS_UI64 Flags(RTS_UI8 bSync, const SYMYOVA_SYMBOL_LIST *s)
{
    return (bSync & 0xFFu) | (s->bBigEndian ? YOVA_FLAG_BIG_ENDIAN : 0);
}

/* Descriptor arrays replaced by a longer copy stay until the symbols are released. */
struct Retired {
    std::vector<SYMYOVA_SYMBOL_DESC *> arrays;
};

} // namespace

bool VarParseDirectAddress(const char *pszText, RTS_UI16 *pArea, RTS_UI64 *pOffset, RTS_UI64 *pSize, bool *pbSized)
{
    if (pszText == nullptr || pszText[0] != '%')
        return false;
    const char *p = pszText + 1;
    RTS_UI16 area = 0;
    switch (*p) {
    case 'M': area = 0; break;
    case 'I': area = 1; break;
    case 'Q': area = 2; break;
    default: return false;
    }
    p++;
    RTS_UI64 size = 0;
    bool sized = true;
    switch (*p) {
    case 'X': size = 0; break;
    case 'B': size = 1; break;
    case 'W': size = 2; break;
    case 'D': size = 4; break;
    default: sized = false; break;
    }
    // Without a size letter the character already belongs to the number and must not be skipped.
    if (sized)
        p++;
    const bool bit = !sized || size == 0;
    auto number = [&](RTS_UI64 &out) {
        if (*p < '0' || *p > '9')
            return false;
        out = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            // Tested before the next digit is added, so that the decimal step cannot wrap around.
            if (out > (~0ull - 9) / 10 / 16)
                return false;
            out = out * 10 + static_cast<RTS_UI64>(*p - '0');
        }
        return true;
    };
    RTS_UI64 n = 0;
    if (!number(n))
        return false;
    RTS_UI64 offset = n * (size == 0 ? 1 : size);
    if (bit) {
        RTS_UI64 b = 0;
        if (*p++ != '.' || !number(b) || b >= 16)
            return false;
        // Bits are numbered in units of 16, so %MX3.5 is bit 3 * 16 + 5 = 53. A bit number of 16
        // or more has been refused above.
        offset = n * 16 + b;
    }
    // Text left after the address makes the whole name invalid, as in %MW4.1.
    if (*p != '\0')
        return false;
    *pArea = area;
    *pOffset = offset;
    *pSize = size;
    *pbSized = sized;
    return true;
}

bool VarMakeDirectDesc(const char *pszText, SYMYOVA_SYMBOL_DESC *pDesc)
{
    RTS_UI16 area = 0;
    RTS_UI64 offset = 0, size = 0;
    bool sized = false;
    if (!VarParseDirectAddress(pszText, &area, &offset, &size, &sized) || !sized)
        return false;
    // Indexed by the size in bytes. The parser yields 0, 1, 2 or 4, so entry 3 just fills the gap.
    static const char *const kTypes[] = {"BOOL", "BYTE", "WORD", "WORD", "WORD"};
    SYMYOVA_SYMBOL_DESC d = {};
    d.pszName = Dup(pszText);
    d.pszTypeName = Dup(kTypes[size]);
    if (d.pszName == nullptr || d.pszTypeName == nullptr) {
        delete[] d.pszName;
        delete[] d.pszTypeName;
        return false;
    }
    // Together with the leading %, this marks the descriptor as a direct address, by which
    // VarDefineByNames finds it again.
    d.ulTypeId = SYMYOVA_NO_TYPE;
    d.ulSize = size;
    // The whole value is one element for the byte swap; a bit gets 0 and is not swapped.
    d.byElementSize = static_cast<RTS_UI8>(size);
    d.usAccess = 'b';
    *pDesc = d;
    return true;
}

// Deletes the arrays but not the strings in them, because the longer copies share the same name
// pointers. It may run only when no pointer into an old array is in use any more. A repeated call
// finds null and does nothing.
void VarReleaseRetired(SYMYOVA_SYMBOL_LIST *pSymbols)
{
    auto *r = static_cast<Retired *>(pSymbols->pRetired);
    if (r != nullptr)
        for (SYMYOVA_SYMBOL_DESC *p : r->arrays)
            delete[] p;
    delete r;
    pSymbols->pRetired = nullptr;
}

// Builds a list from descriptor indexes, with read blocks, write blocks or both according to
// kinds. The caller owns the result and releases it through VarDeleteList. On failure it returns
// null with the channel's last error set.
SYMYOVA_VAR_LIST *VarDefineByIndexes(SYMYOVA_SYMBOL_LIST *pSymbols, RTS_I64 channel, const RTS_UI64 *pIndexes, RTS_UI64 count,
                                     unsigned kinds, unsigned consistency)
{
    if (pIndexes == nullptr || count == 0) {
        Fail(channel, SYMYOVA_BAD_COMM);
        return nullptr;
    }
    if (pSymbols == nullptr || pSymbols->pSymbols == nullptr) {
        Fail(channel, SYMYOVA_NO_SYMBOLS);
        return nullptr;
    }
    const RTS_I64 current = YOVAGetCommBufferSize(channel);
    // The stored size can shrink here but not grow: with 1000 stored and 500 reported it becomes
    // 500, and a later 1000 leaves it at 500. Results of 0 or less are ignored.
    if (current > 0 && static_cast<RTS_UI64>(current) < pSymbols->ulCommBufferSize)
        pSymbols->ulCommBufferSize = static_cast<RTS_UI64>(current);
    const RTS_UI64 C = pSymbols->ulCommBufferSize;
    auto *l = new (std::nothrow) SYMYOVA_VAR_LIST{};
    if (l == nullptr) {
        Fail(channel, YOVA_ERR_MEMORY);
        return nullptr;
    }
    // Set before the semaphore is created, so that FreeList can tell a list without a lock.
    l->hLock = RTS_INVALID_HANDLE;
    l->pSymbolList = pSymbols;
    l->ulVars = count;
    RTS_RESULT sr = ERR_OK;
    l->hLock = SysSemCreate(&sr);
    l->pulIndexes = new (std::nothrow) RTS_UI64[count];
    l->pulVarSizes = new (std::nothrow) RTS_UI64[count];
    l->pbyElementSizes = new (std::nothrow) RTS_UI8[count];
    RTS_I64 r = l->pulIndexes != nullptr && l->pulVarSizes != nullptr && l->pbyElementSizes != nullptr && sr == ERR_OK ? 0 : YOVA_ERR_MEMORY;
    for (RTS_UI64 i = 0; r == 0 && i < count; i++) {
        // Only indexes inside the symbol array are accepted, since the descriptor is read right
        // below.
        if (pIndexes[i] >= pSymbols->ulSymbols) {
            r = SYMYOVA_EOT;
            break;
        }
        l->pulIndexes[i] = pIndexes[i];
        const SYMYOVA_SYMBOL_DESC &d = pSymbols->pSymbols[pIndexes[i]];
        const Address a = AddressOf(d);
        // A bit is transferred as one byte, so its transfer size is 1 although its address size
        // remains 0.
        l->pulVarSizes[i] = a.size == 0 ? 1 : a.size;
        l->pbyElementSizes[i] = d.byElementSize;
    }
    // Value records exist just for lists with the read kind. A list without the write kind keeps
    // ppWriteBlocks null, which VarSendWriteList rejects.
    if (r == 0 && (kinds & SYMYOVA_KIND_READ) != 0) {
        l->ppValues = static_cast<PlcVarValue **>(calloc(count, sizeof(PlcVarValue *)));
        r = l->ppValues != nullptr ? BuildReadBlocks(l, pSymbols->pSymbols, C) : YOVA_ERR_MEMORY;
    }
    if (r == 0 && (kinds & SYMYOVA_KIND_WRITE) != 0)
        r = BuildWriteBlocks(l, pSymbols->pSymbols, C, consistency);
    if (r != 0) {
        FreeList(l);
        Fail(channel, r);
        return nullptr;
    }
    return l;
}

// Resolves each name to an index and passes the indexes to VarDefineByIndexes. Direct addresses
// without a descriptor get one appended to the symbol list, and it stays there even if a later
// name fails.
SYMYOVA_VAR_LIST *VarDefineByNames(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 timeout, const char *const *ppNames,
                                   RTS_UI64 count, unsigned kinds, unsigned consistency)
{
    SYMYOVA_SYMBOL_LIST *s = pMan != nullptr ? pMan->GetSymbolList() : nullptr;
    auto log = [&](const std::string &text) {
        if (s != nullptr && s->bLog)
            pMan->LogErrorText(text);
    };
    if (s == nullptr) {
        Fail(channel, SYMYOVA_NO_SYMBOLS);
        // Without a symbol list there is no bLog to ask, so this message goes out regardless of
        // the logging setting.
        if (pMan != nullptr)
            pMan->LogErrorText("   SymYOVADefineVarListExtMP(): -> pSymTableMan->GetSymbolList() failed");
        return nullptr;
    }
    if (ppNames == nullptr) {
        Fail(channel, SYMYOVA_BAD_COMM);
        return nullptr;
    }
    auto stateFails = [&]() {
        switch (SymbolListMan::ProjectState(channel, timeout, s)) {
        case SYMYOVA_STATE_NO_PROJECT:
            log("   SymYOVADefineVarListExtMP(): -> no project");
            // The comma operator stores the error through Fail and then yields true, which here
            // means that defining must stop.
            return Fail(channel, SYMYOVA_NO_PROJECT), true;
        case SYMYOVA_STATE_CHANGED:
            log("   SymYOVADefineVarListExtMP(): -> symbols changed");
            return Fail(channel, SYMYOVA_SYMBOLS_CHANGED), true;
        case SYMYOVA_STATE_FAILED:
            log("   SymYOVADefineVarListExtMP(): -> failed");
            return true;
        default:
            return false;
        }
    };
    if (stateFails())
        return nullptr;
    std::vector<RTS_UI64> indexes(count);
    for (RTS_UI64 i = 0; i < count; i++) {
        // A null name is looked up as an empty one, so it takes the ordinary path for unknown
        // names.
        const char *name = ppNames[i] != nullptr ? ppNames[i] : "";
        RTS_UI64 at = SymbolListMan::Find(name, s->pSymbols, s->ulSymbols);
        if (at < s->ulSymbols) {
            indexes[i] = at;
            continue;
        }
        if (name[0] == '%') {
            /* An appended descriptor of the same name is used again. */
            for (RTS_UI64 k = s->ulSymbols; k-- > 0;)
                if (s->pSymbols[k].ulTypeId == SYMYOVA_NO_TYPE && s->pSymbols[k].pszName != nullptr && s->pSymbols[k].pszName[0] == '%' &&
                    strcmp(s->pSymbols[k].pszName, name) == 0) {
                    // The search runs backwards because appended descriptors sit at the end of the
                    // array.
                    at = k;
                    break;
                }
            SYMYOVA_SYMBOL_DESC d;
            if (at < s->ulSymbols) {
                indexes[i] = at;
                continue;
            }
            if (VarMakeDirectDesc(name, &d)) {
                auto *retired = static_cast<Retired *>(s->pRetired);
                if (retired == nullptr)
                    s->pRetired = retired = new (std::nothrow) Retired;
                // The array grows by one for each new direct address. Existing entries keep their
                // positions, so the indexes stored in older variable lists remain valid.
                auto *grown = new (std::nothrow) SYMYOVA_SYMBOL_DESC[s->ulSymbols + 1];
                if (retired == nullptr || grown == nullptr) {
                    delete[] grown;
                    delete[] d.pszName;
                    delete[] d.pszTypeName;
                    Fail(channel, YOVA_ERR_MEMORY);
                    return nullptr;
                }
                /* The old array keeps serving pointers handed out before. */
                std::copy(s->pSymbols, s->pSymbols + s->ulSymbols, grown);
                // The copied entries share their strings with the old array; the new entry takes
                // over the strings of d.
                grown[s->ulSymbols] = d;
                try {
                    // Done before the new array is put in place: if push_back throws, the symbol
                    // list is still unchanged and the new pieces can simply be deleted.
                    retired->arrays.push_back(s->pSymbols);
                } catch (const std::bad_alloc &) {
                    delete[] grown;
                    delete[] d.pszName;
                    delete[] d.pszTypeName;
                    Fail(channel, YOVA_ERR_MEMORY);
                    return nullptr;
                }
                s->pSymbols = grown;
                // The new descriptor's index is the old count, which is then raised.
                indexes[i] = s->ulSymbols++;
                continue;
            }
        }
        // The state is asked again before a name is reported as missing, so that a project lost or
        // changed in the meantime is reported as that instead.
        if (stateFails())
            return nullptr;
        log(std::string("   SymYOVADefineVarListExtMP(): -> symbol ") + name + " not found");
        Fail(channel, SYMYOVA_NOT_FOUND);
        return nullptr;
    }
    SYMYOVA_VAR_LIST *l = VarDefineByIndexes(s, channel, indexes.data(), count, kinds, consistency);
    if (l == nullptr)
        log("   SymYOVADefineVarListExtMP(): -> SymYOVADefineVarListByIndexExtMP() failed");
    return l;
}

bool VarDeleteList(RTS_I64 channel, SYMYOVA_VAR_LIST *pList)
{
    // A list can be deleted only through the channel its symbol list belongs to.
    if (pList == nullptr || pList->pSymbolList == nullptr || pList->pSymbolList->lChannel != channel)
        return Fail(channel, SYMYOVA_BAD_COMM);
    SYMYOVA_SYMBOL_LIST *s = pList->pSymbolList;
    // The symbol list outlives the variable list, so its references must be cleared before the
    // memory goes, or a later call would follow a dangling pointer.
    for (void **place : {&s->pPendingRead, &s->pPendingWrite, &s->pLastWrite})
        if (*place == pList)
            *place = nullptr;
    FreeList(pList);
    return true;
}

// Sends the block at ulReadIndex without advancing it; VarReceiveReadBlock does that once the
// reply has been stored.
bool VarSendReadBlock(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList)
{
    if (pList == nullptr || pList->pSymbolList == nullptr || pList->pSymbolList->lChannel != channel)
        return Fail(channel, SYMYOVA_BAD_COMM);
    SYMYOVA_SYMBOL_LIST *s = pList->pSymbolList;
    if (pList->ulReadBlocks == 0 || pList->ulReadIndex >= pList->ulReadBlocks)
        return Fail(channel, SYMYOVA_BAD_COMM);
    if (!ProjectAllows(channel, timeout, s))
        return false;
    // Marks the read as outstanding with its first block; for the following blocks the mark is
    // already set.
    if (s->pPendingRead == nullptr)
        s->pPendingRead = pList;
    const RTS_I64 r = YOVASendData(channel, pList->ppReadBlocks[pList->ulReadIndex], pList->pulReadSizes[pList->ulReadIndex],
                                   Flags(bSync, s), timeout);
    if (r < 0) {
        // A failed send ends the whole read, so that another list can start one.
        s->pPendingRead = nullptr;
        return Fail(channel, r);
    }
    return true;
}

bool VarSendReadList(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList)
{
    if (pList == nullptr || pList->pSymbolList == nullptr)
        return Fail(channel, SYMYOVA_BAD_COMM);
    // One read per symbol list may be outstanding. The same list may start again, which resets its
    // progress.
    if (pList->pSymbolList->pPendingRead != nullptr && pList->pSymbolList->pPendingRead != pList)
        return Fail(channel, SYMYOVA_READ_PENDING);
    // Back to the first block and first variable; the remaining blocks follow from
    // VarUpdateReadBlocks or from the caller's own send and receive calls.
    pList->ulReadIndex = 0;
    pList->ulValuesReceived = 0;
    pList->ulReserved = 0;
    return VarSendReadBlock(channel, bSync, timeout, pList);
}

// Takes the reply to the block at ulReadIndex and spreads it over the value records. The reply
// names no variables, so the sizes come from our request block and the position from
// ulValuesReceived, which requires the replies to arrive in block order.
bool VarReceiveReadBlock(RTS_I64 channel, SYMYOVA_VAR_LIST *l)
{
    if (l == nullptr || l->pSymbolList == nullptr || l->pSymbolList->lChannel != channel)
        return Fail(channel, SYMYOVA_BAD_COMM);
    SYMYOVA_SYMBOL_LIST *s = l->pSymbolList;
    // The first block starts a new pass, so what remains of an interrupted split is dropped.
    if (l->ulReadIndex == 0) {
        l->bSplitting = 0;
        l->ulSplitFill = 0;
    }
    if (l->ulReadIndex >= l->ulReadBlocks)
        return true;
    const RTS_UI64 expected = l->pulReplySizes[l->ulReadIndex];
    const RTS_I64 got = YOVAGetReply(channel, l->pReceive, expected);
    if (got < 0) {
        s->pPendingRead = nullptr;
        return Fail(channel, got);
    }
    const bool be = s->bBigEndian != 0;
    yovawire::VarReadReply head;
    const yovawire::ReplyResult decoded = yovawire::DecodeVarReadReply(l->pReceive, static_cast<size_t>(got), be, &head);
    // Too short even for the status word, so there is no status to evaluate.
    if (decoded == yovawire::ReplyResult::Truncated && got < static_cast<RTS_I64>(yovawire::kStatusBytes)) {
        s->pPendingRead = nullptr;
        return Fail(channel, SYMYOVA_READ_STATUS);
    }
    if (head.sStatus != 0) {
        s->pPendingRead = nullptr;
        return Fail(channel, head.sStatus == YOVA_VAR_STATUS_CHANGED ? SYMYOVA_SYMBOLS_CHANGED : SYMYOVA_READ_STATUS);
    }
    // A reply of unexpected length with a good status is not an error: its values become invalid,
    // while their old bytes and time stamps remain.
    const bool complete = static_cast<RTS_UI64>(got) == expected;
    const RTS_UI64 stamp = complete ? head.ulStamp : 0;
    const RTS_UI8 *req = l->ppReadBlocks[l->ulReadIndex];
    const RTS_UI64 records = RecordCount(req, be);
    // Held while the value records and the progress counters change; each way out below has to
    // release it.
    SysSemEnter(l->hLock);
    RTS_UI64 var = l->ulValuesReceived;
    RTS_UI64 at = kHeader;
    for (RTS_UI64 k = 0; k < records && var < l->ulVars; k++) {
        const RTS_UI64 size = RecordSize(req + kHeader + k * kRecord, be);
        const RTS_UI64 part = size == 0 ? 1 : size;
        yovawire::VarValue value;
        const bool valid = complete && yovawire::DecodeVarValue(static_cast<size_t>(expected), at, part, l->pReceive, &value) ==
                                           yovawire::ReplyResult::Ok && value.bValid;
        // Steps over the validity byte to the value.
        at++;
        PlcVarValue *v = l->ppValues[var];
        // Continues behind the earlier parts when this record belongs to a variable begun in a
        // previous block.
        const RTS_UI64 fill = l->bSplitting ? l->ulSplitFill : 0;
        if (valid) {
            // The swap is done in the receive buffer, so a record receives bytes already in host
            // order.
            if (be && !SwapElements(l->pReceive + at, part, l->pbyElementSizes[var])) {
                s->pPendingRead = nullptr;
                SysSemLeave(l->hLock);
                return Fail(channel, SYMYOVA_ELEMENT_SIZE);
            }
            // Keeps a part from writing beyond the value size the record was allocated for.
            if (fill + part <= l->pulVarSizes[var])
                memcpy(v->byData + fill, l->pReceive + at, static_cast<size_t>(part));
            v->ulTimeStamp = stamp;
        }
        // A record of more than one byte whose size differs from the variable's is a first part.
        // For a 300-byte variable read as 200 and 100, the fill is 200 after this block, and the
        // next part is copied behind it.
        if (!l->bSplitting && part > 1 && part != l->pulVarSizes[var]) {
            l->bSplitting = 1;
            l->ulSplitFill = part;
            l->bSplitValid = valid;
            v->bValid = 0;
        } else if (l->bSplitting) {
            l->ulSplitFill += part;
            // One invalid part makes the whole value invalid.
            l->bSplitValid = l->bSplitValid && valid;
            // The variable is finished when its parts add up to its size; only then is its
            // validity published and the next variable taken.
            if (l->ulSplitFill >= l->pulVarSizes[var]) {
                v->bValid = l->bSplitValid;
                l->bSplitting = 0;
                l->ulSplitFill = 0;
                var++;
            }
        } else {
            v->bValid = valid;
            var++;
        }
        // Skips the value even if it was invalid, because it still occupies its place in the
        // reply.
        at += part;
    }
    l->ulValuesReceived = var;
    l->ulReadIndex++;
    // Clearing the mark ends the read, and with it the loop in VarUpdateReadBlocks.
    if (l->ulReadIndex >= l->ulReadBlocks)
        s->pPendingRead = nullptr;
    SysSemLeave(l->hLock);
    return true;
}

bool VarUpdateReadBlocks(RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_SYMBOL_LIST *s)
{
    // Expects the first block to have been sent already. Each pass receives one reply and sends
    // the next block while the read is still pending, and without a pending read it succeeds at
    // once.
    while (s != nullptr && s->pPendingRead != nullptr) {
        auto *l = static_cast<SYMYOVA_VAR_LIST *>(s->pPendingRead);
        if (!VarReceiveReadBlock(channel, l))
            return false;
        if (s->pPendingRead != nullptr && !VarSendReadBlock(channel, YOVA_FLAG_SYNCHRONOUS, timeout, l))
            return false;
    }
    return true;
}

bool VarSendWriteBlock(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *l)
{
    if (l == nullptr || l->pSymbolList == nullptr || l->pSymbolList->lChannel != channel || l->ulWriteIndex >= l->ulWriteBlocks)
        return Fail(channel, SYMYOVA_BAD_COMM);
    SYMYOVA_SYMBOL_LIST *s = l->pSymbolList;
    if (!ProjectAllows(channel, timeout, s))
        return false;
    // Set with the first block. pLastWrite stays set after the write has finished, and a status
    // kept from an earlier list is no longer marked as valid.
    if (s->pPendingWrite == nullptr) {
        s->pPendingWrite = l;
        s->pLastWrite = l;
        s->bLastWriteKept = 0;
    }
    const RTS_I64 r = YOVASendData(channel, l->ppWriteBlocks[l->ulWriteIndex], l->pulWriteSizes[l->ulWriteIndex], Flags(bSync, s), timeout);
    if (r < 0) {
        s->pPendingWrite = nullptr;
        return Fail(channel, r);
    }
    return true;
}

// Copies the caller's values into the prepared blocks and sends the first one. The other blocks
// are left to the caller, alternating VarReceiveWriteReply and VarSendWriteBlock. Values are
// copied before anything is sent, so they need not outlive the call.
bool VarSendWriteList(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *l, const void *const *ppValues,
                      unsigned consistency)
{
    if (l == nullptr || ppValues == nullptr || l->pSymbolList == nullptr || l->ppWriteBlocks == nullptr)
        return Fail(channel, SYMYOVA_BAD_COMM);
    SYMYOVA_SYMBOL_LIST *s = l->pSymbolList;
    // Stricter than for reads: even the same list is refused, because its blocks are about to be
    // overwritten while their write is still running.
    if (s->pPendingWrite != nullptr)
        return Fail(channel, SYMYOVA_READ_PENDING);
    // Checked again here, since the list may have been defined without the consistency flag.
    if ((consistency & CF_WRITE_CONSISTENCE) != 0 && l->ulWriteBlocks > 1)
        return Fail(channel, SYMYOVA_MULTI_BLOCK);
    const bool be = s->bBigEndian != 0;
    // Both run on across blocks: within is the number of bytes of the current variable already
    // copied, so a split value continues in the next block.
    RTS_UI64 var = 0, within = 0;
    for (RTS_UI64 b = 0; b < l->ulWriteBlocks; b++) {
        RTS_UI8 *msg = l->ppWriteBlocks[b];
        const RTS_UI64 records = RecordCount(msg, be);
        RTS_UI64 at = kHeader;
        for (RTS_UI64 k = 0; k < records && var < l->ulVars; k++) {
            const RTS_UI64 size = RecordSize(msg + at, be);
            const RTS_UI64 part = size == 0 ? 1 : size;
            at += kRecord;
            if (ppValues[var] == nullptr)
                return Fail(channel, SYMYOVA_BAD_COMM);
            memcpy(msg + at, static_cast<const RTS_UI8 *>(ppValues[var]) + within, static_cast<size_t>(part));
            // Swapped in the message, so the caller's buffer stays unchanged. With element size 2,
            // the bytes 34 12 go out as 12 34.
            if (be && !SwapElements(msg + at, part, l->pbyElementSizes[var]))
                return Fail(channel, SYMYOVA_ELEMENT_SIZE);
            at += part;
            within += part;
            if (within >= l->pulVarSizes[var]) {
                var++;
                within = 0;
            }
        }
    }
    l->ulWriteIndex = 0;
    return VarSendWriteBlock(channel, bSync, timeout, l);
}

// Evaluates the reply to one write block. On success it advances to the next block, which the
// caller has to send while pPendingWrite is still set; a failure ends the write without the
// remaining blocks.
bool VarReceiveWriteReply(RTS_I64 channel, SYMYOVA_VAR_LIST *l)
{
    if (l == nullptr || l->pSymbolList == nullptr || l->pSymbolList->lChannel != channel)
        return Fail(channel, SYMYOVA_BAD_COMM);
    SYMYOVA_SYMBOL_LIST *s = l->pSymbolList;
    if (l->ulWriteIndex == 0)
        l->lWriteStatus = 0;
    RTS_UI8 reply[2] = {};
    const RTS_I64 got = YOVAGetReply(channel, reply, sizeof reply);
    // Covers negative error returns as well as short replies; both are reported as
    // SYMYOVA_WRITE_STATUS.
    if (got < 2) {
        s->pPendingWrite = nullptr;
        l->lWriteStatus = SYMYOVA_WRITE_STATUS;
        return Fail(channel, SYMYOVA_WRITE_STATUS);
    }
    RTS_I16 status = 0;
    yovawire::DecodeStatus(reply, static_cast<size_t>(got), s->bBigEndian != 0, &status);
    if (status != 0) {
        s->pPendingWrite = nullptr;
        // The status is also kept in the list, so it remains readable after the channel's last
        // error has been overwritten.
        l->lWriteStatus = status == YOVA_VAR_STATUS_CHANGED ? SYMYOVA_SYMBOLS_CHANGED : SYMYOVA_WRITE_STATUS;
        return Fail(channel, l->lWriteStatus);
    }
    // After the last block the channel is free for another write.
    if (++l->ulWriteIndex >= l->ulWriteBlocks) {
        s->pPendingWrite = nullptr;
        l->lWriteStatus = 0;
    }
    return true;
}
