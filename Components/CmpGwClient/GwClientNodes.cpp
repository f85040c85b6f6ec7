// Delivery of the node records of a resolve reply: each record is decoded and checked against the
// received data (sizes, counts, terminators) before one of the caller's node callbacks sees it.
#include "GwClientInternal.h"

#include <string.h>

#include <vector>

namespace {

GW_NODE_LAYOUT LayoutFor(RTS_I32 type, RTS_UI32 dwVersion)
{
    return GwNodeLayoutFor(type == GWREQ_RESOLVE_NAME  ? GW_SUBCMD_RESOLVE_NAME
                           : type == GWREQ_RESOLVE_ALL ? GW_SUBCMD_RESOLVE_ALL
                                                       : GW_SUBCMD_RESOLVE_ADDRESS,
                           dwVersion);
}

RTS_WCHAR s_emptyW[1] = {0};
char s_emptyA[1] = {0};

/* One decoded record; its names point into the record, which the caller keeps 4-byte aligned. */
void DeliverOne(const GwNodeDelivery &d, GW_NODE_LAYOUT l, GW_NODE_RECORD &rec)
{
    auto *wNode = reinterpret_cast<RTS_WCHAR *>(const_cast<RTS_UI8 *>(rec.pNodeName));
    auto *wDevice = reinterpret_cast<RTS_WCHAR *>(const_cast<RTS_UI8 *>(rec.pDeviceName));
    RTS_WCHAR *wVendor = rec.pVendorName == nullptr ? s_emptyW : reinterpret_cast<RTS_WCHAR *>(const_cast<RTS_UI8 *>(rec.pVendorName));
    if (d.cb.pf3 != nullptr) {
        GW_NODE_INFO info = {};
        info.dwNodeInfoField = rec.ulFirstField;
        info.dwTargetType = rec.ulTargetType;
        info.dwTargetId = rec.ulTargetId;
        info.dwTargetVersion = rec.ulTargetVersion;
        info.byFlags = 0xFF;
        if (l == GW_NODE_LAYOUT_2_0) {
            info.dwAttributes = rec.ulAttributes;
            info.byFlags = rec.byFlags != 0 ? 1 : 0;
            info.wExtra = rec.usExtra;
            info.wBlkDrvType = rec.usBlkDrvType;
            info.wNsReplyVersion = rec.usReplyVersion;
        }
        info.dwGatewayVersion = d.dwGatewayVersion;
        char *pSerial = rec.pSerialNumber != nullptr ? reinterpret_cast<char *>(const_cast<RTS_UI8 *>(rec.pSerialNumber)) : s_emptyA;
        d.cb.pf3(d.cb.pUser, rec.ausAddress, rec.usAddressWords, rec.ausParent, rec.usParentWords, &info, wNode, wDevice, wVendor, pSerial,
                 const_cast<RTS_UI8 *>(rec.pAdditionalData), rec.ulAdditionalDataLength);
    } else if (d.cb.pf2 != nullptr) {
        d.cb.pf2(d.cb.pUser, rec.ausAddress, rec.usAddressWords, rec.ausParent, rec.usParentWords, rec.ulFirstField, rec.ulTargetType,
                 rec.ulTargetId, rec.ulTargetVersion, wNode, wDevice, wVendor);
    } else if (d.cb.pf1 != nullptr) {
        d.cb.pf1(d.cb.pUser, rec.ausAddress, rec.usAddressWords, rec.ausParent, rec.usParentWords, rec.ulFirstField, rec.ulTargetId, wNode,
                 wDevice);
    }
}

/* The pointer p of a record at from, moved to the same place in its copy at to. */
const RTS_UI8 *Moved(const RTS_UI8 *p, const RTS_UI8 *from, const RTS_UI8 *to) { return p == nullptr ? nullptr : to + (p - from); }

} // namespace

void GwDeliverNodes(const GwNodeDelivery &d, RTS_UI8 *pData, RTS_UI32 dwSize)
{
    RTS_UI32 count = 0;
    if (GwDecodeResolveReplyCount(pData, dwSize, &count) != GwWireResult::Ok)
        return;
    const GW_NODE_LAYOUT l = LayoutFor(d.type, d.dwGatewayVersion);
    RTS_UI32 off = GW_RESOLVE_REPLY_COUNT_SIZE;
    std::vector<RTS_UI32> aligned;
    for (RTS_UI32 i = 0; i < count && off < dwSize; i++) {
        const RTS_UI8 *rec = pData + off;
        GW_NODE_RECORD r;
        if (GwDecodeNodeRecord(l, rec, dwSize - off, &r) != GwWireResult::Ok)
            return;
        /* the callbacks receive string pointers: hand them an aligned record */
        if ((reinterpret_cast<RTS_UINTPTR>(rec) & 3u) != 0) {
            aligned.assign((r.ulSize + 3u) / 4u + 1u, 0);
            auto *to = reinterpret_cast<const RTS_UI8 *>(aligned.data());
            memcpy(aligned.data(), rec, r.ulSize);
            r.pNodeName = Moved(r.pNodeName, rec, to);
            r.pDeviceName = Moved(r.pDeviceName, rec, to);
            r.pVendorName = Moved(r.pVendorName, rec, to);
            r.pSerialNumber = Moved(r.pSerialNumber, rec, to);
            r.pAdditionalData = Moved(r.pAdditionalData, rec, to);
        }
        DeliverOne(d, l, r);
        off += r.ulSize;
    }
}
