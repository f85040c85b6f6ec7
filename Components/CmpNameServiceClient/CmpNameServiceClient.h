// Name-service client: finds controllers by node name, node address, block-driver address or all at
// once. Requests go out as router datagrams of service 3; replies (service 4) arrive through
// NSClientHandleData, which the router binds by name.
//
// Every request that a resolve function registered (every result but 11 and 1, and 17 for a
// block-driver resolve) and that its caller did not cancel gets exactly one final callback with last = 1: the answer that ends it, or
// the time-out (result 5). This holds also when the request datagram could not be sent: the
// resolve function then returns the router's error and the request still ends with its time-out
// callback, so callers that wait for the last callback are never left hanging.
//
// Answers may come from any node: by protocol anyone may answer a broadcast, so a reply is matched
// by its request id alone.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "wire/NodeAddress.h"
#include "wire/NameServiceWire.h"

#define NS_MAX_PENDING_REQUESTS 80
#define NS_DEFAULT_SCAN_TIME_S 10

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*NS_RESOLVE_CALLBACK)(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO1 *pInfo, RTS_UI16 usVersion,
                                    void *pUser, RTS_UI32 bLast);
typedef void (*NS_RESOLVE_CALLBACK2)(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO2 *pInfo, RTS_UI16 usVersion,
                                     void *pUser, RTS_UI32 bLast);
typedef void (*NS_RESOLVE_CALLBACK3)(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO *pInfo, RTS_UI16 usVersion,
                                     RTS_UI8 byBlkDrvType, void *pUser, RTS_UI32 bLast);

COMPONENT_FRAME_DECLARE(CmpNameServiceClient)

/* Results: the router's send result (0: sent); 1 no router instance, the name does not fit or the
   node address cannot be computed; 11 table full (or not initialised); 17 no memory. */
RTS_RESULT NSResolveName(const RTS_WCHAR *pwszName, void *pUser, NS_RESOLVE_CALLBACK pfCallback);
RTS_RESULT NSResolveName3(const RTS_WCHAR *pwszName, RTS_UI32 ulTimeoutMs, RTS_UI32 bStopAtFirst, void *pUser,
                          NS_RESOLVE_CALLBACK3 pfCallback);
RTS_RESULT NSResolveAddress(NODE_ADDRESS addr, void *pUser, NS_RESOLVE_CALLBACK pfCallback);
RTS_RESULT NSResolveAddress2(NODE_ADDRESS addr, void *pUser, NS_RESOLVE_CALLBACK2 pfCallback);
RTS_RESULT NSResolveAddress3(NODE_ADDRESS addr, RTS_UI32 ulTimeoutMs, void *pUser, NS_RESOLVE_CALLBACK3 pfCallback);
RTS_RESULT NSResolveBlkDrvAddress2(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddrBits, NETWORK_ADDRESS *pLinkAddr,
                                   void *pUser, NS_RESOLVE_CALLBACK2 pfCallback);
RTS_RESULT NSResolveBlkDrvAddress3(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddrBits, NETWORK_ADDRESS *pLinkAddr,
                                   RTS_UI32 ulTimeoutMs, void *pUser, NS_RESOLVE_CALLBACK3 pfCallback);
RTS_RESULT NSResolveAll(void *pUser, NS_RESOLVE_CALLBACK pfCallback);
RTS_RESULT NSResolveAll2(void *pUser, NS_RESOLVE_CALLBACK2 pfCallback);
RTS_RESULT NSResolveAll3(RTS_UI32 ulTimeoutMs, void *pUser, NS_RESOLVE_CALLBACK3 pfCallback);
/* 0, or 16 when no pending request has the user pointer; the first one then times out ulTimeoutMs
   from now. */
RTS_RESULT NSAdjustResolveTimeout(RTS_UI32 ulTimeoutMs, void *pUser);
/* 0, or 16 when no pending request has the user pointer; the first one is removed at once, without
   a callback: its caller answers for it. A callback already under way for it may still arrive. */
RTS_RESULT NSCancelResolve(void *pUser);
/* The router's receiver of service 4 (called with the router lock held). 1 before initialisation,
   289 another service or kind, 288 malformed, 290 unknown version, else 0 (unknown ids included). */
RTS_RESULT NSClientHandleData(RTS_HANDLE hRouter, RTS_UI64 hNetwork, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                              PEER_ADDRESS *pSender, PEER_ADDRESS *pReceiver, const RTS_UI8 *pData, RTS_UI32 ulSize,
                              RTS_UI32 ulValue);

#ifdef __cplusplus
}

/* Checks a reply and returns the version it is read as (0x0201/0x0301 as 0x0102/0x0103) in *pusVersion:
   0, 288, 289 or 290. */
RTS_RESULT NSCheckReply(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI16 *pusVersion);
/* Converts a checked reply to one of the three forms (1, 2, 3) into pOut, which holds ulOutSize
   bytes (NS_INFO_BUFFER holds every reply of up to 512 bytes); pSenderWords/nSenderCount is the
   answering node's address (for the parent recompute). Returns the number of bytes written, or 0
   when the converted form does not fit in ulOutSize (pOut then holds nothing to use). */
#define NS_INFO_BUFFER 600u
RTS_UI32 NSConvertReply(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI16 usVersion, int form, const RTS_UI16 *pSenderWords,
                        RTS_UI32 nSenderCount, RTS_UI8 *pOut, RTS_UI32 ulOutSize);
/* Decodes a reply once (0, 288, 289 or 290), and converts a decoded one. */
RTS_RESULT NSReadReply(const RTS_UI8 *pData, RTS_UI32 ulSize, NS_REPLY *pOut);
RTS_UI32 NSConvertReply(const NS_REPLY &reply, int form, const RTS_UI16 *pSenderWords, RTS_UI32 nSenderCount, RTS_UI8 *pOut,
                        RTS_UI32 ulOutSize);
#endif
