// Resolve requests and answers of the name-service manager as bytes: the checks of the request
// data by the client's version, and the node record of an answer in the layout the client reads.
#include "GatewayNameService.h"

#include <string.h>

namespace {

/* The node information's variable part: parent words, three names, serial number, extra bytes. */
struct InfoParts {
    const RTS_UI8 *pParent;
    const RTS_UI8 *pNode;
    const RTS_UI8 *pDevice;
    const RTS_UI8 *pVendor;
    const RTS_UI8 *pSerial;
    const RTS_UI8 *pExtra;
};

InfoParts Parts(const NS_NODE_INFO *pInfo)
{
    InfoParts p;
    const RTS_UI8 *b = reinterpret_cast<const RTS_UI8 *>(pInfo) + sizeof(NS_NODE_INFO);
    p.pParent = b;
    p.pNode = p.pParent + 2u * pInfo->usParentCount;
    p.pDevice = p.pNode + 2u * (pInfo->usNodeNameLength + 1u);
    p.pVendor = p.pDevice + 2u * (pInfo->usDeviceNameLength + 1u);
    p.pSerial = p.pVendor + 2u * (pInfo->usVendorNameLength + 1u);
    p.pExtra = p.pSerial + pInfo->bySerialLength + 1u;
    return p;
}

RTS_UI8 *PutWords(RTS_UI8 *p, const RTS_UI8 *pWordsLe, RTS_UI32 nWords)
{
    memset(p, 0, 2 * GW_MAX_ADDRESS_WORDS);
    memcpy(p, pWordsLe, 2u * (nWords < GW_MAX_ADDRESS_WORDS ? nWords : GW_MAX_ADDRESS_WORDS));
    return p + 2 * GW_MAX_ADDRESS_WORDS;
}

/* A name of n characters with its terminator (copied as the node information holds it). */
RTS_UI8 *PutName(RTS_UI8 *p, const RTS_UI8 *pName, RTS_UI32 n)
{
    memcpy(p, pName, 2u * n);
    LePut16(p + 2u * n, 0);
    return p + 2u * (n + 1);
}

bool NameOk(const RTS_UI8 *pUnits, RTS_UI32 nUnits)
{
    if (nUnits == 0 || LeGet16(pUnits + 2 * (nUnits - 1)) != 0)
        return false;
    RTS_UI32 len = 0;
    while (LeGet16(pUnits + 2 * len) != 0)
        len++;
    return len + 1 == nUnits;
}

/* Copies a terminated name of at most GW_MAX_NAME_CHARS characters (longer ones are cut). */
void CopyName(const RTS_UI8 *pUnits, RTS_UI32 nUnits, RTS_WCHAR *pwsz)
{
    RTS_UI32 i = 0;
    for (; i < nUnits && i < GW_MAX_NAME_CHARS; i++) {
        pwsz[i] = LeGet16(pUnits + 2 * i);
        if (pwsz[i] == 0)
            break;
    }
    pwsz[i < GW_MAX_NAME_CHARS ? i : GW_MAX_NAME_CHARS] = 0;
}

bool ParseAddress(const RTS_UI8 *p, NODE_ADDRESS *pAddr)
{
    const RTS_UI32 n = LeGet32(p);
    if (n > GW_MAX_ADDRESS_WORDS)
        return false;
    memset(pAddr, 0, sizeof(*pAddr));
    pAddr->nCount = n;
    for (RTS_UI32 i = 0; i < n; i++)
        pAddr->address[i] = LeGet16(p + 4 + 2 * i);
    return true;
}

} // namespace

RTS_RESULT GwParseResolveRequest(RTS_UI16 usSubCmd, RTS_UI32 ulVersion, const RTS_UI8 *p, RTS_UI32 n, GW_NS_REQUEST *pOut)
{
    memset(pOut, 0, sizeof(*pOut));
    pOut->usSubCmd = usSubCmd;
    const bool v2 = GwIsVersion2(ulVersion);
    switch (usSubCmd) {
    case GW_SUBCMD_RESOLVE_ALL:
        if (v2 ? n != 8 : n == 0)
            return ERR_NS_MALFORMED;
        pOut->ulTimeout = v2 ? LeGet32(p + 4) : 0;
        return ERR_OK;
    case GW_SUBCMD_RESOLVE_NAME: {
        const RTS_UI32 head = v2 ? 8 : 2;
        if (n < (v2 ? 12u : 6u) || (n - head) % 2 != 0)
            return ERR_NS_MALFORMED;
        const RTS_UI32 units = (n - head) / 2;
        if (v2 ? !NameOk(p + head, units) : LeGet16(p + n - 2) != 0)
            return ERR_NS_MALFORMED;
        pOut->byFlags = v2 ? p[1] : 0;
        pOut->ulTimeout = v2 ? LeGet32(p + 4) : 0;
        CopyName(p + head, units, pOut->wszName);
        return ERR_OK;
    }
    case GW_SUBCMD_RESOLVE_ADDRESS:
        if ((v2 ? n != 40 : n < 34) || !ParseAddress(p, &pOut->address))
            return ERR_NS_MALFORMED;
        pOut->ulTimeout = v2 ? LeGet32(p + 36) : 0;
        return ERR_OK;
    case GW_SUBCMD_RESOLVE_BLKDRV_ADDRESS:
        if ((v2 ? n != 16 || p[2] != 0 : n < 12) || p[3] > GW_MAX_BLKDRV_ADDRESS_BITS)
            return ERR_NS_MALFORMED;
        pOut->byBlkDrvType = p[0];
        pOut->byFlags = p[1];
        pOut->byAddressBits = p[3];
        pOut->link.nLength = (p[3] + 7u) / 8u;
        memcpy(pOut->link.address, p + 4, pOut->link.nLength);
        pOut->ulTimeout = v2 ? LeGet32(p + 12) : 0;
        return ERR_OK;
    case GW_SUBCMD_ADJUST_RESOLVE_TIMEOUT:
        if (n != 8)
            return ERR_NS_MALFORMED;
        pOut->ulTargetRequestId = LeGet32(p);
        pOut->ulTimeout = LeGet32(p + 4);
        return ERR_OK;
    default:
        return ERR_GW_UNKNOWN_COMMAND;
    }
}

GW_NODE_LAYOUT GwNodeLayout(RTS_UI16 usSubCmd, RTS_UI32 ulVersion)
{
    if (GwIsVersion2(ulVersion))
        return GW_NODE_LAYOUT_2_0;
    switch (usSubCmd) {
    case GW_SUBCMD_RESOLVE_ALL:
        return ulVersion >= GW_VERSION_1_0 ? GW_NODE_LAYOUT_1_0 : GW_NODE_LAYOUT_0_5;
    case GW_SUBCMD_RESOLVE_NAME:
        return GW_NODE_LAYOUT_0_5;
    default:
        return GW_NODE_LAYOUT_1_0;
    }
}

RTS_UI32 GwNodeRecordSize(GW_NODE_LAYOUT layout, const NS_NODE_INFO *pInfo)
{
    switch (layout) {
    case GW_NODE_LAYOUT_0_5:
        return static_cast<RTS_UI32>(GwNodeRecordSize0_5(pInfo->usNodeNameLength, pInfo->usDeviceNameLength));
    case GW_NODE_LAYOUT_1_0:
        return static_cast<RTS_UI32>(GwNodeRecordSize1_0(pInfo->usNodeNameLength, pInfo->usDeviceNameLength, pInfo->usVendorNameLength));
    default:
        return static_cast<RTS_UI32>(GwNodeRecordSize2_0(pInfo->usNodeNameLength, pInfo->usDeviceNameLength, pInfo->usVendorNameLength,
                                                         pInfo->bySerialLength, pInfo->byExtraCount));
    }
}

RTS_UI32 GwWriteResolveReply(GW_NODE_LAYOUT layout, const NODE_ADDRESS *pNode, const NS_NODE_INFO *pInfo, RTS_UI16 usReplyVersion,
                             RTS_UI8 byBlkDrvType, RTS_UI8 *pOut)
{
    const RTS_UI32 size = GwNodeRecordSize(layout, pInfo);
    const InfoParts parts = Parts(pInfo);
    LePut32(pOut, 1);
    RTS_UI8 *r = pOut + 4;
    LePut32(r, size);
    LePut32(r + 4, pInfo->usValueA);
    const RTS_UI32 nNode = pNode != nullptr ? (pNode->nCount < GW_MAX_ADDRESS_WORDS ? pNode->nCount : GW_MAX_ADDRESS_WORDS) : 0;
    LePut16(r + 8, nNode);
    RTS_UI8 words[2 * GW_MAX_ADDRESS_WORDS] = {};
    for (RTS_UI32 i = 0; i < nNode; i++)
        LePut16(words + 2 * i, pNode->address[i]);
    PutWords(r + 10, words, nNode);
    const RTS_UI32 nParent = pInfo->usParentCount < GW_MAX_ADDRESS_WORDS ? pInfo->usParentCount : GW_MAX_ADDRESS_WORDS;
    LePut16(r + 40, nParent);
    PutWords(r + 42, parts.pParent, nParent);
    RTS_UI8 *p;
    if (layout == GW_NODE_LAYOUT_0_5) {
        LePut32(r + 72, pInfo->ulValueC);
        LePut32(r + 76, pInfo->usNodeNameLength);
        LePut32(r + 80, pInfo->usDeviceNameLength);
        p = r + GW_NODE_RECORD_0_5_FIXED;
    } else {
        LePut32(r + 72, pInfo->ulValueD);
        LePut32(r + 76, pInfo->ulValueC);
        LePut32(r + 80, pInfo->ulValueE);
        LePut32(r + 84, pInfo->usNodeNameLength);
        LePut32(r + 88, pInfo->usDeviceNameLength);
        LePut32(r + 92, pInfo->usVendorNameLength);
        p = r + GW_NODE_RECORD_1_0_FIXED;
        if (layout == GW_NODE_LAYOUT_2_0) {
            LePut32(r + 96, pInfo->bySerialLength);
            LePut32(r + 100, pInfo->byExtraCount);
            LePut32(r + 104, pInfo->ulValueF);
            r[108] = pInfo->byValueB;
            r[109] = 0;
            LePut16(r + 110, pInfo->byValueG);
            LePut16(r + 112, byBlkDrvType);
            LePut16(r + 114, usReplyVersion);
            p = r + GW_NODE_RECORD_2_0_FIXED;
        }
    }
    p = PutName(p, parts.pNode, pInfo->usNodeNameLength);
    p = PutName(p, parts.pDevice, pInfo->usDeviceNameLength);
    if (layout != GW_NODE_LAYOUT_0_5)
        p = PutName(p, parts.pVendor, pInfo->usVendorNameLength);
    if (layout == GW_NODE_LAYOUT_2_0) {
        memcpy(p, parts.pSerial, pInfo->bySerialLength);
        p[pInfo->bySerialLength] = 0;
        p += pInfo->bySerialLength + 1u;
        memcpy(p, parts.pExtra, pInfo->byExtraCount);
    }
    return size + 4;
}
