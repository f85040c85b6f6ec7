// Checking name-service replies and converting their node information into the three forms the
// resolve callbacks take. Replies are read through the name-service codec only.
#include "CmpNameServiceClient.h"
#include "ResultCodes.h"

#include <string.h>

namespace {

/* Writes within its capacity; what does not fit marks the whole conversion as refused. */
struct Writer {
    RTS_UI8 *p;
    RTS_UI32 capacity;
    RTS_UI32 pos = 0;
    bool bFull = false;
    // Compares with the space left instead of adding n to pos, which could overflow; pos never
    // exceeds capacity. Once bFull is set, later writes are refused too, even those that would
    // fit.
    bool Room(RTS_UI32 n)
    {
        if (bFull || p == nullptr || n > capacity - pos) {
            bFull = true;
            return false;
        }
        return true;
    }
    void Put(const void *src, RTS_UI32 n)
    {
        if (!Room(n))
            return;
        // memcpy must not get a null source even for zero bytes, and an absent part may come with
        // one.
        if (n != 0)
            memcpy(p + pos, src, n);
        pos += n;
    }
    void Zero(RTS_UI32 n)
    {
        if (!Room(n))
            return;
        memset(p + pos, 0, n);
        pos += n;
    }
    // 0 after a refused write, so a partly filled buffer is not taken for a result.
    RTS_UI32 Written() const { return bFull ? 0 : pos; }
    // Lengths count 16-bit characters without the terminator. A missing name becomes the
    // terminator alone, so the names after it keep their order.
    void Name(const NS_REPLY &r, RTS_UI32 i)
    {
        if (r.apName[i] != nullptr)
            Put(r.apName[i], 2u * NsReplyNameLength(r, i));
        Zero(2);
    }
};

// Decode results not named here count as malformed.
RTS_RESULT ResultOf(NS_DECODE_RESULT d)
{
    switch (d) {
    case NS_DECODE_OK:
        return ERR_OK;
    case NS_DECODE_UNKNOWN_VERSION:
        return ERR_NS_VERSION;
    case NS_DECODE_NOT_A_REPLY:
        return ERR_NS_NO_HANDLER;
    default:
        return ERR_NS_MALFORMED;
    }
}

} // namespace

RTS_RESULT NSReadReply(const RTS_UI8 *pData, RTS_UI32 ulSize, NS_REPLY *pOut)
{
    return ResultOf(NsDecodeReply(pData, ulSize, pOut));
}

// The version is written on success only; on an error the caller's variable keeps its old value.
RTS_RESULT NSCheckReply(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI16 *pusVersion)
{
    NS_REPLY r;
    const RTS_RESULT result = NSReadReply(pData, ulSize, &r);
    if (result == ERR_OK && pusVersion != nullptr)
        *pusVersion = r.usVersion;
    return result;
}

// Writes the fixed header, the parent address, then the terminated names without gaps; a reader
// finds each part from the counts in the header.
RTS_UI32 NSConvertReply(const NS_REPLY &r, int form, const RTS_UI16 *pSenderWords, RTS_UI32 nSenderCount, RTS_UI8 *pOut,
                        RTS_UI32 ulOutSize)
{
    /* The parent address as this system sees it: the answering node's address shortened by depth. */
    const RTS_UI8 *parent = r.pParent;
    RTS_UI16 n = r.info.usParentCount;
    const RTS_UI8 depth = r.info.byDepth;
    if (form != 1 && (r.usVersion == NS_VERSION_3 || r.usVersion == NS_VERSION_4) && n != 0 && depth != 0 &&
        pSenderWords != nullptr && depth < nSenderCount) {
        /* a depth beyond the answering node's address leaves no shorter address: the reply's own stays */
        const RTS_UI32 k = nSenderCount - depth;
        // An answering address of 5 words with depth 2 gives k = 3, so its first three words
        // become the parent address and n becomes 3.
        if (k >= 1 && k <= 13) {
            parent = reinterpret_cast<const RTS_UI8 *>(pSenderWords);
            n = static_cast<RTS_UI16>(k);
        }
    }
    Writer w{pOut, ulOutSize};
    if (form == 1) {
        // Form 1 skips the recompute above, so n is still the reply's own parent count.
        NS_NODE_INFO1 h = {r.info.ulValueC,         r.info.usValueA,          r.info.byValueB, 0, n,
                           r.info.usNodeNameLength, r.info.usDeviceNameLength};
        w.Put(&h, sizeof(h));
        w.Put(parent, 2u * n);
        w.Name(r, 0);
        w.Name(r, 1);
        return w.Written();
    }
    NS_NODE_INFO h = r.info;
    // The depth has been used above and is not passed on; the reserved fields are cleared too.
    h.byDepth = 0;
    h.usParentCount = n;
    h.byReserved = 0;
    h.ulReserved1 = h.ulReserved2 = 0;
    // Form 2 takes just the leading bytes of the same header, so NS_NODE_INFO2 must stay a prefix
    // of NS_NODE_INFO.
    w.Put(&h, form == 2 ? sizeof(NS_NODE_INFO2) : sizeof(NS_NODE_INFO));
    w.Put(parent, 2u * n);
    w.Name(r, 0);
    w.Name(r, 1);
    w.Name(r, 2);
    if (form == 3) {
        // Without a serial number a single zero byte stands for the empty string, and the extra
        // bytes are left out.
        if (r.pSerial != nullptr) {
            w.Put(r.pSerial, r.info.bySerialLength);
            w.Zero(1);
            w.Put(r.pExtra, r.info.byExtraCount);
        } else {
            w.Zero(1);
        }
    }
    return w.Written();
}

RTS_UI32 NSConvertReply(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI16, int form, const RTS_UI16 *pSenderWords,
                        RTS_UI32 nSenderCount, RTS_UI8 *pOut, RTS_UI32 ulOutSize)
{
    NS_REPLY r;
    // A reply that cannot be decoded gives 0, the same result as one that does not fit.
    if (NSReadReply(pData, ulSize, &r) != ERR_OK)
        return 0;
    return NSConvertReply(r, form, pSenderWords, nSenderCount, pOut, ulOutSize);
}
