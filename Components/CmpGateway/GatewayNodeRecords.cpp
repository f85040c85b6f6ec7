// Resolve requests and answers of the name-service manager as bytes: the checks of the request
// data by the client's version, and the node record of an answer in the layout the client reads.
#include "GatewayNameService.h"

#include <string.h>

namespace {

/* The node information's variable part: parent words, three names, serial number, extra bytes. */
struct InfoParts {
    // The pointers lead into the node information itself, so they are valid only as long as it is.
    const RTS_UI8 *pParent;
    const RTS_UI8 *pNode;
    const RTS_UI8 *pDevice;
    const RTS_UI8 *pVendor;
    const RTS_UI8 *pSerial;
    const RTS_UI8 *pExtra;
};

// Each part starts where the one before ends, so one wrong length shifts all that follow. With 2
// parent words, names of 3, 0 and 1 characters and a serial number of 4, the offsets behind the
// fixed part are 0, 4, 12, 14, 18 and 23. The added 1 is the terminator, which the lengths leave
// out; name characters take two bytes.
InfoParts Parts(const NS_NODE_INFO *pInfo)
{
    InfoParts p;
    const RTS_UI8 *b = reinterpret_cast<const RTS_UI8 *>(pInfo) + sizeof(NS_NODE_INFO);
    p.pParent = b;
    // Skips the full parent count, even where GwWriteResolveReply copies fewer words, or the names
    // would be read from the wrong place.
    p.pNode = p.pParent + 2u * pInfo->usParentCount;
    p.pDevice = p.pNode + 2u * (pInfo->usNodeNameLength + 1u);
    p.pVendor = p.pDevice + 2u * (pInfo->usDeviceNameLength + 1u);
    p.pSerial = p.pVendor + 2u * (pInfo->usVendorNameLength + 1u);
    p.pExtra = p.pSerial + pInfo->bySerialLength + 1u;
    return p;
}

RTS_RESULT Checked(GwWireResult r) { return r == GwWireResult::Ok ? ERR_OK : ERR_NS_MALFORMED; }

} // namespace

RTS_RESULT GwParseResolveRequest(RTS_UI16 usSubCmd, RTS_UI32 ulVersion, const RTS_UI8 *p, RTS_UI32 n, GW_NS_REQUEST *pOut)
{
    // Fields that a subcommand does not carry stay 0, and so do the decoded ones when its data is
    // malformed.
    memset(pOut, 0, sizeof(*pOut));
    pOut->usSubCmd = usSubCmd;
    // Selects the data format of the four resolves; the time-out adjustment is decoded without it.
    const bool v2 = GwIsVersion2(ulVersion);
    switch (usSubCmd) {
    case GW_SUBCMD_RESOLVE_ALL: {
        GW_NS_RESOLVE_ALL_DATA d;
        const GwWireResult r = GwDecodeResolveAll(p, n, v2, &d);
        // The decoded time-out is read only after success, as d is not initialised before.
        pOut->ulTimeout = r == GwWireResult::Ok ? d.ulTimeout : 0;
        return Checked(r);
    }
    case GW_SUBCMD_RESOLVE_NAME: {
        // The whole array is copied below, terminator included, so both must have the same size.
        static_assert(sizeof(GW_NS_RESOLVE_NAME_DATA::wszName) == sizeof(GW_NS_REQUEST::wszName));
        GW_NS_RESOLVE_NAME_DATA d;
        const GwWireResult r = GwDecodeResolveName(p, n, v2, &d);
        if (r != GwWireResult::Ok)
            return Checked(r);
        pOut->byFlags = d.head.byFlags;
        pOut->ulTimeout = d.head.ulTimeout;
        memcpy(pOut->wszName, d.wszName, sizeof(pOut->wszName));
        return ERR_OK;
    }
    case GW_SUBCMD_RESOLVE_ADDRESS: {
        GW_NS_RESOLVE_ADDRESS_DATA d;
        const GwWireResult r = GwDecodeResolveAddress(p, n, v2, &d);
        if (r != GwWireResult::Ok)
            return Checked(r);
        pOut->address.nCount = d.ulAddressWords;
        for (RTS_UI32 i = 0; i < d.ulAddressWords; i++)
            pOut->address.address[i] = d.ausAddress[i];
        pOut->ulTimeout = d.ulTimeout;
        return ERR_OK;
    }
    case GW_SUBCMD_RESOLVE_BLKDRV_ADDRESS: {
        GW_NS_RESOLVE_BLKDRV_DATA d;
        const GwWireResult r = GwDecodeResolveBlkDrv(p, n, v2, &d);
        if (r != GwWireResult::Ok)
            return Checked(r);
        pOut->byBlkDrvType = d.byBlkDrvType;
        pOut->byFlags = d.byFlags;
        pOut->byAddressBits = d.byAddressBits;
        // Rounds the bits up to whole bytes: 12 bits give 2 bytes, 8 give 1 and 0 gives none.
        pOut->link.nLength = (d.byAddressBits + 7u) / 8u;
        memcpy(pOut->link.address, d.abyAddress, pOut->link.nLength);
        pOut->ulTimeout = d.ulTimeout;
        return ERR_OK;
    }
    case GW_SUBCMD_ADJUST_RESOLVE_TIMEOUT: {
        GW_NS_ADJUST_TIMEOUT_DATA d;
        const GwWireResult r = GwDecodeAdjustTimeout(p, n, &d);
        if (r != GwWireResult::Ok)
            return Checked(r);
        // This is the client's own request id, not a handle; GwNameServiceHandleRequest looks it
        // up among that client's pending requests.
        pOut->ulTargetRequestId = d.ulRequestId;
        pOut->ulTimeout = d.ulTimeout;
        return ERR_OK;
    }
    default:
        // The manager returns this code to its caller with the request unfinished, while a
        // malformed request is finished with its error.
        return ERR_GW_UNKNOWN_COMMAND;
    }
}

GW_NODE_LAYOUT GwNodeLayout(RTS_UI16 usSubCmd, RTS_UI32 ulVersion) { return GwNodeLayoutFor(usSubCmd, ulVersion); }

// NameserviceCallback sizes the reply buffer with this before GwWriteResolveReply fills it, so
// both must take the lengths from the same fields. Only lengths are set here, no contents.
RTS_UI32 GwNodeRecordSize(GW_NODE_LAYOUT layout, const NS_NODE_INFO *pInfo)
{
    GW_NODE_RECORD r = {};
    r.ulNodeNameLength = pInfo->usNodeNameLength;
    r.ulDeviceNameLength = pInfo->usDeviceNameLength;
    r.ulVendorNameLength = pInfo->usVendorNameLength;
    r.ulSerialNumberLength = pInfo->bySerialLength;
    r.ulAdditionalDataLength = pInfo->byExtraCount;
    return static_cast<RTS_UI32>(GwNodeRecordSizeOf(layout, r));
}

// Works on its arguments alone, which lets NameserviceCallback call it after giving up the data
// lock.
RTS_UI32 GwWriteResolveReply(GW_NODE_LAYOUT layout, const NODE_ADDRESS *pNode, const NS_NODE_INFO *pInfo, RTS_UI16 usReplyVersion,
                             RTS_UI8 byBlkDrvType, RTS_UI8 *pOut)
{
    const InfoParts parts = Parts(pInfo);
    GW_NODE_RECORD r = {};
    r.ulFirstField = pInfo->usValueA;
    // A missing node address gives 0 words, and a longer one is cut to what the record's array
    // holds.
    const RTS_UI32 nNode = pNode != nullptr ? (pNode->nCount < GW_MAX_ADDRESS_WORDS ? pNode->nCount : GW_MAX_ADDRESS_WORDS) : 0;
    r.usAddressWords = static_cast<RTS_UI16>(nNode);
    for (RTS_UI32 i = 0; i < nNode; i++)
        r.ausAddress[i] = pNode->address[i];
    const RTS_UI32 nParent = pInfo->usParentCount < GW_MAX_ADDRESS_WORDS ? pInfo->usParentCount : GW_MAX_ADDRESS_WORDS;
    r.usParentWords = static_cast<RTS_UI16>(nParent);
    /* the parent words follow the node information as the name service received them */
    memcpy(r.ausParent, parts.pParent, 2u * nParent);
    // This layout gets the target id alone; type and version keep the 0 from the initialisation.
    if (layout == GW_NODE_LAYOUT_0_5) {
        r.ulTargetId = pInfo->ulValueC;
    } else {
        r.ulTargetType = pInfo->ulValueD;
        r.ulTargetId = pInfo->ulValueC;
        r.ulTargetVersion = pInfo->ulValueE;
    }
    r.ulNodeNameLength = pInfo->usNodeNameLength;
    r.ulDeviceNameLength = pInfo->usDeviceNameLength;
    r.ulVendorNameLength = pInfo->usVendorNameLength;
    r.ulSerialNumberLength = pInfo->bySerialLength;
    r.ulAdditionalDataLength = pInfo->byExtraCount;
    r.ulAttributes = pInfo->ulValueF;
    r.byFlags = pInfo->byValueB;
    r.usExtra = pInfo->byValueG;
    r.usBlkDrvType = byBlkDrvType;
    r.usReplyVersion = usReplyVersion;
    // The names, serial number and extra bytes are borrowed from pInfo, not copied, so the record
    // has to be encoded while pInfo is still there.
    r.pNodeName = parts.pNode;
    r.pDeviceName = parts.pDevice;
    r.pVendorName = parts.pVendor;
    r.pSerialNumber = parts.pSerial;
    r.pAdditionalData = parts.pExtra;
    // The same calculation the caller used for its buffer, so the encoder's limit matches the room
    // behind the count.
    const RTS_UI32 size = GwNodeRecordSize(layout, pInfo);
    // An answer carries one node, hence the fixed count of 1; the record follows directly behind
    // it.
    GwEncodeResolveReplyCount(1, pOut, GW_RESOLVE_REPLY_COUNT_SIZE);
    GwEncodeNodeRecord(layout, r, pOut + GW_RESOLVE_REPLY_COUNT_SIZE, size);
    return size + GW_RESOLVE_REPLY_COUNT_SIZE;
}
