// The block engine of the channel layer: the per-channel record (CHANNEL_BUFFER) that the client
// and server tables allocate, the functions that send and receive messages as numbered blocks, the
// receiver of router service 64, and the result codes of the channel layer.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "OnlineServiceFrame.h"
#include "wire/NodeAddress.h"
#include "wire/L4Packets.h"

/* Result codes of the channel layer (server / client pairs) */
#define ERR_L4_SRV_TIMEOUT 386u
#define ERR_L4_SRV_REFUSED 387u
#define ERR_L4_SRV_CRC 388u
#define ERR_L4_SRV_BUSY 389u
#define ERR_L4_OPEN_REFUSED 391u
#define ERR_L4_SRV_TOO_BIG 393u
#define ERR_L4_SRV_REQUEST_FAILED 394u
#define ERR_L4_SRV_SHUTDOWN 395u
#define ERR_L4_SRV_NOT_READY 396u
#define ERR_L4_OPEN_REFUSED2 400u
#define ERR_L4_UNKNOWN_CHANNEL 417u
#define ERR_L4_CLT_TIMEOUT 418u
#define ERR_L4_CLT_BUFFER 419u
#define ERR_L4_CLT_CRC 420u
#define ERR_L4_CLT_BUSY 421u
#define ERR_L4_CLT_TOO_BIG 425u
#define ERR_L4_CLT_NOMEMORY 426u
#define ERR_L4_MALFORMED 288u
#define ERR_L4_CALL_AGAIN 55u

/* CHANNEL_BUFFER.usFlags */
#define CHF_SERVER 0x01u
#define CHF_SENDMODE 0x02u
#define CHF_RELATIVE 0x04u
#define CHF_SENDING 0x08u
#define CHF_DELIVERY_PENDING 0x10u
#define CHB_SENDING 3

/* BLOCK_RECORD.usFlags */
#define BRF_SENT 1u
#define BRF_RECEIVED 2u
#define BRF_RETRANSMITTED 4u

#define L4_FIXED_SIZE 152u
#define L4_RECORD_SIZE 16u
#define L4_WINDOW_FROZEN 0xFFFFu

typedef struct tagBLOCK_RECORD {
    RTS_UI32 ulTime;
    RTS_UI32 ulStartByte;
    RTS_UI32 ulBlockNr;
    RTS_UI16 usLength;
    RTS_UI16 usFlags;
} BLOCK_RECORD;

/* One channel: this fixed part, then the ring of block records, then the receive buffer. */
typedef struct tagCHANNEL_BUFFER {
    RTS_UI8 byRelOffset;
    RTS_UI8 byAddrWords;
    RTS_UI16 peerAddress[MAX_NODEADDR_LEN];
    RTS_UI16 usChannelId;
    RTS_HANDLE hRouter;
    RTS_UI32 ulBufferSize;
    RTS_UI16 usRingSize;
    RTS_UI16 usMaxBlockSize;
    RTS_UI16 usFlags;
    RTS_UI16 usWindow;
    RTS_UI16 usWindowCounter;
    RTS_UI16 usPrevWindow;
    RTS_UI16 usLossWindow;
    RTS_UI16 usWindowState;
    RTS_UI32 ulFreezeTime;
    RTS_UI32 ulRtt;
    RTS_UI32 ulRto;
    RTS_UI8 *pRecvBuffer;
    const RTS_UI8 *pSendMessage;
    RTS_UI32 ulBytesSent;
    RTS_UI32 ulOldestUnacked;
    RTS_UI32 ulNextBlock;
    RTS_UI32 ulSendSize;
    RTS_UI32 ulSendCrc;
    RTS_UI32 ulLastSend;
    RTS_UI32 ulBytesStored;
    RTS_UI32 ulLastAcked;
    RTS_UI32 ulLastInOrder;
    RTS_UI32 ulRecvSize;
    RTS_UI32 ulRecvCrc;
    RTS_UI32 ulLastReceive;
    RTS_UI16 usVersion;
    RTS_UI32 ulSessionId;
} CHANNEL_BUFFER;

#define L4_CHANNEL_INFO_SIZE 160u

#ifdef __cplusplus
static_assert(sizeof(BLOCK_RECORD) == L4_RECORD_SIZE);
static_assert(sizeof(CHANNEL_BUFFER) == L4_FIXED_SIZE);
static_assert(offsetof(CHANNEL_BUFFER, usChannelId) == 32);
static_assert(offsetof(CHANNEL_BUFFER, hRouter) == 40);
static_assert(offsetof(CHANNEL_BUFFER, usVersion) == 144);
extern "C" {
#endif

typedef RTS_RESULT (*PF_CHANNEL_VISIT)(CHANNEL_BUFFER *pChBuffer, void *pUser);

COMPONENT_FRAME_DECLARE(CmpChannelMgr)

/* Initialises a channel in pMemory; the communication buffer size, or 0 on failure. A block size
   of 0 asks the router. */
RTS_UI32 NetworkInitChannelBuffer(void *pMemory, RTS_HANDLE hRouter, RTS_UI32 ulMemSize, RTS_UI16 usChannelId,
                                  const PEER_ADDRESS *pPeer, RTS_UI8 byFlags, RTS_UI32 ulRequestedSize,
                                  RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion, RTS_UI32 ulSessionId);
/* Memory a channel with this buffer size needs; the ring size is stored when piRing is given. */
RTS_UI32 NetworkGetChBufferSize(RTS_UI32 ulBufferSize, RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion, RTS_I32 *piRing);
/* 0; busy 389/421; too big 393/425. The data must stay unchanged until completely acknowledged. */
RTS_RESULT NetworkSendMessage(CHANNEL_BUFFER *pChBuffer, DATA_SPAN message);
RTS_RESULT NetworkGetStatus(CHANNEL_BUFFER *pChBuffer, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone,
                            RTS_UI32 *pulTotal);
RTS_RESULT NetworkGetChannelInfo(CHANNEL_BUFFER *pChBuffer, void *pBuffer, RTS_UI64 *pulSize);
/* Sets the packet's CRC32 field and sends it (service 64, queued when the driver is busy). */
RTS_RESULT NetworkSendMetaPkg(RTS_HANDLE hRouter, const PEER_ADDRESS *pPeer, RTS_UI8 *pPacket, RTS_UI32 ulSize);
RTS_RESULT ChannelMgrHandleData(RTS_HANDLE hRouter, RTS_UI64 hNetwork, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                                PEER_ADDRESS *pSender, PEER_ADDRESS *pReceiver, const RTS_UI8 *pData, RTS_UI32 ulSize,
                                RTS_UI32 ulValue);

/* 1 when the channel's peer is this address (word count, words, absolute). */
int ChannelBufferMatchesAddress(const CHANNEL_BUFFER *pChBuffer, const PEER_ADDRESS *pAddr);
/* The channel's peer as a view into the record. */
PEER_ADDRESS ChannelBufferPeer(const CHANNEL_BUFFER *pChBuffer);
/* The checksum of a meta packet as it travels (field at offset 4 taken as 0). */
RTS_UI32 L4MetaChecksum(const RTS_UI8 *pPacket, RTS_UI32 ulSize);

/* ---- what the engine calls in the tables (CmpChannelServer, CmpChannelClient) ---- */
RTS_RESULT NetServerGetChannel(PEER_ADDRESS *pSender, RTS_UI16 usChannelId, CHANNEL_BUFFER **ppChBuffer);
RTS_RESULT NetServerReleaseChannel(CHANNEL_BUFFER *pChBuffer);
RTS_RESULT NetServerForEachChannel(PF_CHANNEL_VISIT pfVisit, void *pUser);
RTS_RESULT NetServerMessageReceived(CHANNEL_BUFFER *pChBuffer, DATA_SPAN request, RTS_UI32 bFirstDelivery);
RTS_RESULT NetServerChannelError(CHANNEL_BUFFER *pChBuffer, RTS_UI32 ulReason);
RTS_RESULT NetServerHandleMetaRequest(RTS_HANDLE hRouter, PEER_ADDRESS *pSender, const RTS_UI8 *pPacket, RTS_UI32 ulSize);
RTS_RESULT NetClientGetChannel(PEER_ADDRESS *pSender, RTS_UI16 usChannelId, CHANNEL_BUFFER **ppChBuffer);
RTS_RESULT NetClientReleaseChannel(CHANNEL_BUFFER *pChBuffer);
void NetClientForEachChannel(PF_CHANNEL_VISIT pfVisit, void *pUser);
RTS_RESULT NetClientMessageReceived(CHANNEL_BUFFER *pChBuffer, DATA_SPAN message);
RTS_RESULT NetClientChannelError(CHANNEL_BUFFER *pChBuffer, RTS_UI32 ulError);
RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE hRouter, PEER_ADDRESS *pSender, const RTS_UI8 *pPacket, RTS_UI32 ulSize);

#ifdef __cplusplus
}
#endif
