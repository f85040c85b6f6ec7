// Delivery of the node records of a resolve reply: each record is checked against the received
// data (sizes, counts, terminators) before one of the caller's node callbacks sees it.
#include "GwClientInternal.h"

#include <string.h>

#include <vector>

namespace {

enum class Layout { V0_5, V1_0, V2_0 };

Layout LayoutFor(RTS_I32 type, RTS_UI32 dwVersion)
{
    if (GwIsVersion2(dwVersion))
        return Layout::V2_0;
    if (type == GWREQ_RESOLVE_NAME)
        return Layout::V0_5;
    if (type == GWREQ_RESOLVE_ALL && dwVersion < GW_VERSION_1_0)
        return Layout::V0_5;
    return Layout::V1_0;
}

RTS_UI32 FixedSize(Layout l)
{
    return l == Layout::V0_5 ? GW_NODE_RECORD_0_5_FIXED : l == Layout::V1_0 ? GW_NODE_RECORD_1_0_FIXED : GW_NODE_RECORD_2_0_FIXED;
}

/* A UTF-16 string of n characters at p whose terminator sits exactly at n. */
bool WideStringOk(const RTS_UI8 *p, RTS_UI64 n)
{
    for (RTS_UI64 i = 0; i < n; i++)
        if (LeGet16(p + 2 * i) == 0)
            return false;
    return LeGet16(p + 2 * n) == 0;
}

bool ByteStringOk(const RTS_UI8 *p, RTS_UI64 n)
{
    return memchr(p, 0, static_cast<size_t>(n)) == nullptr && p[n] == 0;
}

RTS_WCHAR s_emptyW[1] = {0};
char s_emptyA[1] = {0};

/* One checked record (rec: aligned copy or the record in place, len bytes inside the data). */
bool DeliverOne(const GwNodeDelivery &d, Layout l, RTS_UI8 *rec, RTS_UI32 len)
{
    const RTS_UI16 nAddr = LeGet16(rec + 8);
    const RTS_UI16 nParent = LeGet16(rec + 40);
    if (nAddr > GW_MAX_ADDRESS_WORDS || nParent > GW_MAX_ADDRESS_WORDS)
        return false;
    RTS_UI64 nNode, nDevice, nVendor = 0, nSerial = 0, nAdd = 0, need;
    RTS_UI32 namesAt = FixedSize(l);
    if (l == Layout::V0_5) {
        nNode = LeGet32(rec + 76);
        nDevice = LeGet32(rec + 80);
        need = GwNodeRecordSize0_5(static_cast<RTS_UI32>(nNode), static_cast<RTS_UI32>(nDevice));
        if (len < need)
            return false;
    } else {
        nNode = LeGet32(rec + 84);
        nDevice = LeGet32(rec + 88);
        nVendor = LeGet32(rec + 92);
        if (l == Layout::V1_0) {
            need = GwNodeRecordSize1_0(static_cast<RTS_UI32>(nNode), static_cast<RTS_UI32>(nDevice), static_cast<RTS_UI32>(nVendor));
        } else {
            nSerial = LeGet32(rec + 96);
            nAdd = LeGet32(rec + 100);
            need = GwNodeRecordSize2_0(static_cast<RTS_UI32>(nNode), static_cast<RTS_UI32>(nDevice), static_cast<RTS_UI32>(nVendor),
                                       static_cast<RTS_UI32>(nSerial), static_cast<RTS_UI32>(nAdd));
        }
        if (len != need)
            return false;
    }
    RTS_UI8 *pNode = rec + namesAt;
    RTS_UI8 *pDevice = pNode + 2 * (nNode + 1);
    RTS_UI8 *pVendor = pDevice + 2 * (nDevice + 1);
    if (!WideStringOk(pNode, nNode) || !WideStringOk(pDevice, nDevice))
        return false;
    RTS_UI8 *pSerial = nullptr;
    RTS_UI8 *pAdd = nullptr;
    if (l != Layout::V0_5 && !WideStringOk(pVendor, nVendor))
        return false;
    if (l == Layout::V2_0) {
        pSerial = pVendor + 2 * (nVendor + 1);
        if (!ByteStringOk(pSerial, nSerial))
            return false;
        pAdd = nAdd > 0 ? pSerial + nSerial + 1 : nullptr;
    }
    auto *addr = reinterpret_cast<RTS_UI16 *>(rec + 10);
    auto *parent = reinterpret_cast<RTS_UI16 *>(rec + 42);
    auto *wNode = reinterpret_cast<RTS_WCHAR *>(pNode);
    auto *wDevice = reinterpret_cast<RTS_WCHAR *>(pDevice);
    RTS_WCHAR *wVendor = l == Layout::V0_5 ? s_emptyW : reinterpret_cast<RTS_WCHAR *>(pVendor);
    const RTS_UI32 first = LeGet32(rec + 4);
    const RTS_UI32 targetId = LeGet32(rec + (l == Layout::V0_5 ? 72 : 76));
    const RTS_UI32 targetType = l == Layout::V0_5 ? 0 : LeGet32(rec + 72);
    const RTS_UI32 targetVersion = l == Layout::V0_5 ? 0 : LeGet32(rec + 80);
    if (d.cb.pf3 != nullptr) {
        GW_NODE_INFO info = {};
        info.dwNodeInfoField = first;
        info.dwTargetType = targetType;
        info.dwTargetId = targetId;
        info.dwTargetVersion = targetVersion;
        info.byFlags = 0xFF;
        if (l == Layout::V2_0) {
            info.dwAttributes = LeGet32(rec + 104);
            info.byFlags = rec[108] != 0 ? 1 : 0;
            info.wExtra = LeGet16(rec + 110);
            info.wBlkDrvType = LeGet16(rec + 112);
            info.wNsReplyVersion = LeGet16(rec + 114);
        }
        info.dwGatewayVersion = d.dwGatewayVersion;
        d.cb.pf3(d.cb.pUser, addr, nAddr, parent, nParent, &info, wNode, wDevice, wVendor,
                 pSerial != nullptr ? reinterpret_cast<char *>(pSerial) : s_emptyA, pAdd, static_cast<RTS_UI32>(nAdd));
    } else if (d.cb.pf2 != nullptr) {
        d.cb.pf2(d.cb.pUser, addr, nAddr, parent, nParent, first, targetType, targetId, targetVersion, wNode, wDevice, wVendor);
    } else if (d.cb.pf1 != nullptr) {
        d.cb.pf1(d.cb.pUser, addr, nAddr, parent, nParent, first, targetId, wNode, wDevice);
    }
    return true;
}

} // namespace

void GwDeliverNodes(const GwNodeDelivery &d, RTS_UI8 *pData, RTS_UI32 dwSize)
{
    if (pData == nullptr || dwSize < 4)
        return;
    const Layout l = LayoutFor(d.type, d.dwGatewayVersion);
    const RTS_UI32 count = LeGet32(pData);
    RTS_UI64 off = 4;
    std::vector<RTS_UI32> aligned;
    for (RTS_UI32 i = 0; i < count; i++) {
        if (off >= dwSize || dwSize - off < FixedSize(l))
            return;
        RTS_UI8 *rec = pData + off;
        RTS_UI32 len = LeGet32(rec);
        if (len > 0xFFFFu) {
            /* a record length in the other byte order */
            len = __builtin_bswap32(len);
            LePut32(rec, len);
        }
        if (len < FixedSize(l) || len > dwSize - off)
            return;
        /* the callbacks receive word and string pointers: hand them an aligned record */
        RTS_UI8 *pRec = rec;
        if ((reinterpret_cast<RTS_UINTPTR>(rec) & 3u) != 0) {
            aligned.assign((len + 3u) / 4u + 1u, 0);
            memcpy(aligned.data(), rec, len);
            pRec = reinterpret_cast<RTS_UI8 *>(aligned.data());
        }
        if (!DeliverOne(d, l, pRec, len))
            return;
        off += len;
    }
}
