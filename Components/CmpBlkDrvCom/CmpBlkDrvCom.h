// Serial block driver: carries router datagrams over up to three serial lines, one router interface
// per line. Datagrams travel as '#'-delimited frames with a CRC16; two extensions are negotiated on
// the line: auto addressing (both ends agree on distinct one-byte addresses) and half duplex (a
// token decides which end may send).
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "wire/NodeAddress.h"
#include "wire/SerialFrame.h"

#define BLKDRVCOM_MAX_PORTS 3
#define BLKDRVCOM_MAX_CONTENT 514    /* datagram of 512 bytes and its CRC */
#define BLKDRVCOM_SEND_BUFFER 1040
#define BLKDRVCOM_NAME_LEN 20
#define BLKDRVCOM_IDENTITY_LEN 30

/* Port machine states */
#define COM_STATE_OPEN_FAILED 0u
#define COM_STATE_TO_OPEN 1u
#define COM_STATE_TO_CLOSE 2u
#define COM_STATE_CHANGED 3u
#define COM_STATE_RUNNING 4u
#define COM_STATE_HD_NEGOTIATING 5u
#define COM_STATE_HD_ANSWERED 6u
#define COM_STATE_HD_CONFIRMING 7u
#define COM_STATE_HD_TOKEN_HELD 9u
#define COM_STATE_HD_TOKEN_PASSED 10u
#define COM_STATE_NOT_CONFIGURED 11u

/* Modes */
#define COM_MODE_BASIC 0u
#define COM_MODE_AUTO_ADDRESSING 1u
#define COM_MODE_HALF_DUPLEX 2u

/* Frame kinds of the receive buffer */
#define COM_FRAME_DATA SERIAL_FRAME_KIND_DATA
#define COM_FRAME_ADDRESS SERIAL_FRAME_KIND_ADDRESS
#define COM_FRAME_HALF_DUPLEX SERIAL_FRAME_KIND_HALF_DUPLEX

typedef struct tagCOM_SEND_BUFFER {
    RTS_I32 iLength; /* 0: empty */
    RTS_I32 iSent;
    RTS_UI8 data[BLKDRVCOM_SEND_BUFFER];
} COM_SEND_BUFFER;

typedef struct tagCOM_RECEIVE_BUFFER {
    RTS_I32 iCount; /* -1: outside a frame */
    RTS_I32 iLeftover;
    RTS_I32 bEscape;
    RTS_I32 iKind;
    RTS_UI8 data[BLKDRVCOM_MAX_CONTENT];
    RTS_UI8 leftover[2];
} COM_RECEIVE_BUFFER;

typedef struct tagCOM_PORT {
    RTS_HANDLE hPort; /* RTS_INVALID_HANDLE: closed */
    RTS_UI32 ulPort;
    RTS_UI32 ulBaudrate;
    RTS_UI32 ulState;
    RTS_UI64 hNetwork;
    COM_SEND_BUFFER send;
    COM_RECEIVE_BUFFER receive;
    RTS_UI32 ulTimer;
    RTS_UI32 ulTimeLimit;
    RTS_UI32 bNoPrefix;
    RTS_UI32 bReplyDue;
    RTS_UI32 bSwitchedFromBasic;
    RTS_UI32 ulTimeout;
    RTS_UI32 ulMode;
    RTS_UI32 ulAutoAddressing;
    RTS_UI32 ulHalfDuplex;
    RTS_UI32 ulRtsToggle;
    RTS_UI16 usRandom;
    RTS_UI8 byRole;
    RTS_UI8 byPeerAddress;
    RTS_UI8 byLocalAddress;
    RTS_UI8 byParity;
    RTS_UI8 byStopBits;
    RTS_UI8 byRetry;
    char szName[BLKDRVCOM_NAME_LEN];
    RTS_UI8 identity[BLKDRVCOM_IDENTITY_LEN];
    RTS_I32 iEntry; /* the Com.<n> entry the record came from */
} COM_PORT;

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpBlkDrvCom)

/* The router's send function: 2 bad handle, 1 port closed, 6 busy (send buffer full, or half duplex
   without the token), else 0 with the frame waiting in the send buffer. The destination is not
   looked at: everything goes to the one peer on the line. */
RTS_RESULT BlkDrvComSend(RTS_UI64 hDriver, NETWORK_ADDRESS addrTo, const RTS_UI8 *pData, RTS_UI32 ulSize);
/* Reads bytes up to the end of a frame: 0 a frame is complete, 10 not yet, 1 misuse, or the read error. */
RTS_RESULT ReadToReceiveBuffer(COM_RECEIVE_BUFFER *pBuffer, RTS_HANDLE hPort);
void EvaluateAddrRequestHeader(COM_PORT *pPort);
void EvaluateHalfDuplexHeader(COM_PORT *pPort);

#ifdef __cplusplus
}

/* Encodes one frame ('#' start, escaped content, '#' end) into pOut (room for 2 x size + 4 bytes);
   returns the encoded length. */
RTS_UI32 ComEncodeFrame(RTS_UI8 startChar, RTS_UI8 endChar, const RTS_UI8 *pContent, RTS_UI32 ulSize, RTS_UI8 *pOut);
/* A data frame: datagram and its CRC16, high byte first. */
RTS_UI32 ComEncodeDataFrame(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI8 *pOut);
#endif
