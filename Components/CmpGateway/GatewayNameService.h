// The name-service manager of the gateway server (command group 0x101): the decoded form of a
// resolve request, the node-record layouts, and the byte work shared by the manager and its tests.
#pragma once

#include "GatewayInternal.h"
#include "CmpNameServiceClient.h"

typedef struct tagGW_NS_REQUEST {
    RTS_UI16 usSubCmd;
    RTS_UI8 byFlags;
    RTS_UI8 byBlkDrvType;
    RTS_UI8 byAddressBits;
    RTS_UI32 ulTimeout;
    RTS_UI32 ulTargetRequestId;             /* adjust: the client's pending resolve */
    NODE_ADDRESS address;
    NETWORK_ADDRESS link;
    RTS_WCHAR wszName[GW_MAX_NAME_CHARS + 1]; /* cut at 255 characters, always terminated */
} GW_NS_REQUEST;

/* Checks and decodes request data by the client's version word: 0, 288 malformed, 452 unknown
   subcommand. */
RTS_RESULT GwParseResolveRequest(RTS_UI16 usSubCmd, RTS_UI32 ulVersion, const RTS_UI8 *pData, RTS_UI32 ulSize, GW_NS_REQUEST *pOut);
/* The node-record layout of an answer for the subcommand and the client's version word. */
GW_NODE_LAYOUT GwNodeLayout(RTS_UI16 usSubCmd, RTS_UI32 ulVersion);
RTS_UI32 GwNodeRecordSize(GW_NODE_LAYOUT layout, const NS_NODE_INFO *pInfo);
/* Writes GW_RESOLVE_REPLY (count 1 and the record) into pOut, which holds the record size plus 4;
   returns the bytes written. */
RTS_UI32 GwWriteResolveReply(GW_NODE_LAYOUT layout, const NODE_ADDRESS *pNode, const NS_NODE_INFO *pInfo, RTS_UI16 usReplyVersion,
                             RTS_UI8 byBlkDrvType, RTS_UI8 *pOut);
