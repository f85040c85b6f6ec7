// Checking name-service replies and converting their node information into the three forms the
// resolve callbacks take. Every length in a reply is checked against its size before it is used.
#include "CmpNameServiceClient.h"
#include "ResultCodes.h"
#include "wire/LittleEndian.h"

#include <string.h>

namespace {

/* The node information of any reply version, as views into the reply. */
struct Parsed {
    RTS_UI16 a = 0;
    RTS_UI8 b = 0, depth = 0, g = 0, serialLen = 0, extraCount = 0;
    RTS_UI32 c = 0, d = 0, e = 0, f = 0;
    RTS_UI16 n = 0;
    const RTS_UI8 *parent = nullptr;
    RTS_UI16 nameLen[3] = {0, 0, 0};
    const RTS_UI8 *name[3] = {nullptr, nullptr, nullptr}; /* UTF-16, without NUL */
    const RTS_UI8 *serial = nullptr;
    const RTS_UI8 *extra = nullptr;
};

RTS_UI32 FixedPart(RTS_UI16 v)
{
    return v == NS_VERSION_1 ? 22u : v == NS_VERSION_4 ? 48u : 32u;
}

/* Reads a checked reply. */
void Parse(const RTS_UI8 *p, RTS_UI16 v, Parsed &out)
{
    int names = 3;
    if (v == NS_VERSION_1) {
        out.c = LeGet32(p + 8);
        out.a = LeGet16(p + 12);
        out.b = p[14];
        out.depth = p[15];
        out.n = LeGet16(p + 16);
        out.nameLen[0] = LeGet16(p + 18);
        out.nameLen[1] = LeGet16(p + 20);
        names = 2;
    } else {
        out.a = LeGet16(p + 8);
        out.b = p[10];
        out.depth = p[11];
        out.n = LeGet16(p + 12);
        out.nameLen[0] = LeGet16(p + 14);
        out.nameLen[1] = LeGet16(p + 16);
        out.nameLen[2] = LeGet16(p + 18);
        out.d = LeGet32(p + 20);
        out.c = LeGet32(p + 24);
        out.e = LeGet32(p + 28);
        if (v == NS_VERSION_4) {
            out.f = LeGet32(p + 32);
            out.serialLen = p[36];
            out.extraCount = p[37];
            out.g = p[38];
        }
    }
    const RTS_UI8 *q = p + FixedPart(v);
    out.parent = q;
    q += 2u * out.n;
    for (int i = 0; i < names; i++) {
        out.name[i] = q;
        q += 2u * (out.nameLen[i] + 1u);
    }
    if (v == NS_VERSION_4) {
        out.serial = q;
        q += out.serialLen + 1u;
        out.extra = q;
    }
}

struct Writer {
    RTS_UI8 *p;
    RTS_UI32 pos = 0;
    void Put(const void *src, RTS_UI32 n)
    {
        if (n != 0)
            memcpy(p + pos, src, n);
        pos += n;
    }
    void Zero(RTS_UI32 n)
    {
        memset(p + pos, 0, n);
        pos += n;
    }
    void Name(const Parsed &r, int i)
    {
        Put(r.name[i], 2u * r.nameLen[i]);
        Zero(2);
    }
};

} // namespace

RTS_RESULT NSCheckReply(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI16 *pusVersion)
{
    if (pData == nullptr || ulSize < sizeof(NS_PACKET))
        return ERR_NS_MALFORMED;
    RTS_UI16 v = LeGet16(pData + 2);
    if (v == 0x0201)
        v = NS_VERSION_2;
    else if (v == 0x0301)
        v = NS_VERSION_3;
    if (v != NS_VERSION_1 && v != NS_VERSION_2 && v != NS_VERSION_3 && v != NS_VERSION_4)
        return ERR_NS_VERSION;
    if (LeGet16(pData) != NS_KIND_REPLY)
        return ERR_NS_NO_HANDLER;
    const RTS_UI32 minSize = v == NS_VERSION_1 ? 24u : v == NS_VERSION_4 ? 50u : 34u;
    if (ulSize < minSize)
        return ERR_NS_MALFORMED;
    if (v == NS_VERSION_4 && (pData[39] != 0 || LeGet32(pData + 40) != 0 || LeGet32(pData + 44) != 0))
        return ERR_NS_MALFORMED;
    Parsed r;
    RTS_UI32 names = v == NS_VERSION_1 ? 2 : 3;
    /* Sizes first, from the fixed part only. */
    RTS_UI16 n = LeGet16(pData + (v == NS_VERSION_1 ? 16 : 12));
    if (n >= 16)
        return ERR_NS_MALFORMED;
    RTS_UI32 expected = FixedPart(v) + 2u * n;
    for (RTS_UI32 i = 0; i < names; i++)
        expected += 2u * (LeGet16(pData + (v == NS_VERSION_1 ? 18 : 14) + 2 * i) + 1u);
    if (v == NS_VERSION_4)
        expected += pData[36] + 1u + pData[37];
    if (expected != ulSize)
        return ERR_NS_MALFORMED;
    Parse(pData, v, r);
    for (RTS_UI32 i = 0; i < names; i++) {
        for (RTS_UI32 k = 0; k < r.nameLen[i]; k++)
            if (LeGet16(r.name[i] + 2 * k) == 0)
                return ERR_NS_MALFORMED;
        if (LeGet16(r.name[i] + 2u * r.nameLen[i]) != 0)
            return ERR_NS_MALFORMED;
    }
    if (v == NS_VERSION_4 && r.serial[r.serialLen] != 0)
        return ERR_NS_MALFORMED;
    if (pusVersion != nullptr)
        *pusVersion = v;
    return ERR_OK;
}

RTS_UI32 NSConvertReply(const RTS_UI8 *pData, RTS_UI32, RTS_UI16 usVersion, int form, const RTS_UI16 *pSenderWords,
                        RTS_UI32 nSenderCount, RTS_UI8 *pOut)
{
    Parsed r;
    Parse(pData, usVersion, r);
    /* The parent address as this system sees it: the answering node's address shortened by depth. */
    const RTS_UI8 *parent = r.parent;
    RTS_UI16 n = r.n;
    if (form != 1 && (usVersion == NS_VERSION_3 || usVersion == NS_VERSION_4) && r.n != 0 && r.depth != 0 &&
        pSenderWords != nullptr && r.depth < nSenderCount) {
        /* a depth beyond the answering node's address leaves no shorter address: the reply's own stays */
        const RTS_UI32 k = nSenderCount - r.depth;
        if (k >= 1 && k <= 13) {
            parent = reinterpret_cast<const RTS_UI8 *>(pSenderWords);
            n = static_cast<RTS_UI16>(k);
        }
    }
    Writer w{pOut};
    if (form == 1) {
        NS_NODE_INFO1 h = {r.c, r.a, r.b, 0, n, r.nameLen[0], r.nameLen[1]};
        w.Put(&h, sizeof(h));
        w.Put(parent, 2u * n);
        w.Name(r, 0);
        w.Name(r, 1);
        return w.pos;
    }
    NS_NODE_INFO h = {};
    h.usValueA = r.a;
    h.byValueB = r.b;
    h.usParentCount = n;
    h.usNodeNameLength = r.nameLen[0];
    h.usDeviceNameLength = r.nameLen[1];
    h.usVendorNameLength = r.nameLen[2];
    h.ulValueD = r.d;
    h.ulValueC = r.c;
    h.ulValueE = r.e;
    h.ulValueF = r.f;
    h.bySerialLength = r.serialLen;
    h.byExtraCount = r.extraCount;
    h.byValueG = r.g;
    w.Put(&h, form == 2 ? sizeof(NS_NODE_INFO2) : sizeof(NS_NODE_INFO));
    w.Put(parent, 2u * n);
    w.Name(r, 0);
    w.Name(r, 1);
    if (r.name[2] != nullptr)
        w.Name(r, 2);
    else
        w.Zero(2);
    if (form == 3) {
        if (r.serial != nullptr) {
            w.Put(r.serial, r.serialLen);
            w.Zero(1);
            w.Put(r.extra, r.extraCount);
        } else {
            w.Zero(1);
        }
    }
    return w.pos;
}
