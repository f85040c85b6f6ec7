// SDO client of the CAN stack: reads and writes entries of a remote object dictionary with expedited,
// segmented and block transfers over a CAN layer-2 handle. A transfer is a caller-owned record that
// the caller passes again and again until it ends; each call advances it without blocking. Also the
// node-set methods (a 128-bit set of node numbers with an optional lock) for application code.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpTiqSdoClient)

/* Result codes */
#define SDO_OK 0
#define SDO_ERR_TIMEOUT 10401
#define SDO_ERR_WRITE 10407        /* a request could not be written; unknown local index */
#define SDO_ERR_PARAMETER 10408    /* null record, no data, no handle, invalid node */
#define SDO_ERR_RECEIVER 10411     /* receiver could not be created or read; read request not written */
#define SDO_ERR_BUFFER 10412       /* the data does not fit the buffer */
#define SDO_ERR_ABORTED 10413      /* the server aborted (its code in the record) */
#define SDO_ERR_SEQUENCE 10414     /* block upload: sequence number */
#define SDO_ERR_BLOCKSIZE 10415    /* block upload: block size */
#define SDO_ERR_CRC 10416          /* block upload: CRC */

/* Transfer states */
#define SDO_STATE_START 0
#define SDO_STATE_WAIT 5
#define SDO_STATE_EVALUATE 10
#define SDO_STATE_BLOCK 15
#define SDO_STATE_FINISH 20
#define SDO_STATE_ABORT 30
#define SDO_STATE_DONE 100
#define SDO_STATE_TIMEOUT 33

/* Write modes (usMode) */
#define SDO_MODE_AUTO 0
#define SDO_MODE_EXPEDITED 1
#define SDO_MODE_SEGMENTED 2
#define SDO_MODE_BLOCK 3

/* Step flags */
#define SDO_STEP_EXPEDITED 0x0002u
#define SDO_STEP_ABORT 0x0004u
#define SDO_STEP_SEGMENTS 0x0008u
#define SDO_STEP_LAST_SEGMENT 0x0010u
#define SDO_STEP_SEG_INITIATE 0x0020u
#define SDO_STEP_BLOCK_INITIATE 0x0040u
#define SDO_STEP_BLOCK_SEGMENTS 0x0080u
#define SDO_STEP_BLOCK_ACK_DUE 0x0100u
#define SDO_STEP_BLOCK_END 0x0200u
#define SDO_STEP_SERVER_CRC 0x0400u
#define SDO_STEP_TOGGLE 0x8000u

/* Abort codes the client sends */
#define SDO_ABORT_TOGGLE 0x05030000u
#define SDO_ABORT_GENERAL 0x05040000u
#define SDO_ABORT_COMMAND 0x05040001u
#define SDO_ABORT_BLOCK_SIZE 0x05040002u
#define SDO_ABORT_SEQUENCE 0x05040003u
#define SDO_ABORT_CRC 0x05040004u
#define SDO_ABORT_NO_OBJECT 0x06020000u

/* Local configuration index (node 0): changes a node set. */
#define SDO_LOCAL_NODESET_INDEX 0x2005u

typedef struct tagSDOTransfer {
    RTS_UI8 byNodeId;        /* 1..127; 0 for the local configuration write */
    RTS_UI8 byReserved;
    RTS_UI16 usIndex;
    RTS_UI8 bySubIndex;
    RTS_UI8 byUseTimeout;    /* 0: one second */
    union {
        RTS_UI16 usMode;          /* write: SDO_MODE_* */
        RTS_UI8 abyReadMode[2];   /* read: [0] block upload, [1] protocol switch threshold */
    };
    RTS_UI16 usState;
    RTS_UI8 byCrcVariant;    /* 0: CRC of CiA 301; other: the shifting variant */
    RTS_UI32 ulDataLength;   /* write: bytes to send; read: buffer size in, bytes received out */
    RTS_UI8 *pData;
    RTS_UI32 ulAbortCode;
    void *hCan;              /* layer-2 handle of an open net */
    void *hReceiver;         /* response receiver while the transfer runs */
    RTS_I32 iResponseId;
    RTS_I32 iRequestId;
    RTS_UI32 ulCounter;      /* read: bytes still expected; block write: last sequence number sent */
    RTS_UI32 ulBytesDone;
    RTS_UI64 ullLastActivity;
    RTS_UI8 byTimerArmed;
    RTS_UI8 byBlockValue;    /* block write: block size granted; block read: last sequence acknowledged */
    RTS_UI16 usStepFlags;
    RTS_UI64 ullTimeoutTicks;
    RTS_UI64 ullTimeoutUs;
} SDOTransfer;

/* The older record: the data length is a u16 where the CRC variant is. */
typedef struct tagSDOTransferOld {
    RTS_UI8 byNodeId;
    RTS_UI8 byReserved;
    RTS_UI16 usIndex;
    RTS_UI8 bySubIndex;
    RTS_UI8 byUseTimeout;
    union {
        RTS_UI16 usMode;
        RTS_UI8 abyReadMode[2];
    };
    RTS_UI16 usState;
    RTS_UI16 usDataLength;
    RTS_UI32 ulUnused;
    RTS_UI8 *pData;
    RTS_UI32 ulAbortCode;
    void *hCan;
    void *hReceiver;
    RTS_I32 iResponseId;
    RTS_I32 iRequestId;
    RTS_UI32 ulCounter;
    RTS_UI32 ulBytesDone;
    RTS_UI64 ullLastActivity;
    RTS_UI8 byTimerArmed;
    RTS_UI8 byBlockValue;
    RTS_UI16 usStepFlags;
    RTS_UI64 ullTimeoutTicks;
    RTS_UI64 ullTimeoutUs;
} SDOTransferOld;

RTS_UI16 SDO_Write2(SDOTransfer *pTransfer, RTS_UI16 usEvent);
RTS_UI16 SDO_Read2(SDOTransfer *pTransfer, RTS_UI16 usEvent);
RTS_UI16 SDO_Read(SDOTransferOld *pTransfer);
RTS_UI16 SDO_ReadEx(SDOTransferOld *pTransfer, RTS_UI16 usEvent);
RTS_UI16 SDO_Write(SDOTransferOld *pTransfer);
RTS_UI16 SDO_WriteEx(SDOTransferOld *pTransfer, RTS_UI16 usEvent);

/* The block CRC of a transfer: variant 0 the CRC of CiA 301, any other the shifting variant. */
RTS_UI16 SdoBlockCrc(RTS_UI8 byVariant, const RTS_UI8 *pData, RTS_UI32 ulLength);

/* A node set: nodes 1..128, node n is bit (n - 1) % 16 of word (n - 1) / 16. */
typedef struct tagSDO_NODESET {
    RTS_UI16 ausMembers[8];
    RTS_UI8 byUseLock;
    RTS_HANDLE hLock;
    RTS_UI8 byLimit;         /* most members counted, 0: none */
    RTS_UI8 byCount;         /* members other than the special node */
    RTS_UI16 usSpecialNode;
} SDO_NODESET;

/* The record of a local write to index 0x2005 (node 0). */
typedef struct tagSDO_NODESET_CONFIG {
    SDO_NODESET *pNodeSet;
    RTS_UI16 usSpecialNode;
    RTS_UI8 byLimit;
} SDO_NODESET_CONFIG;

/* Functions for controller application code: one parameter record each, the result in its last
   field (named after the C function). */
typedef struct { SDOTransferOld *pTransfer; RTS_UI16 SDO_Read; } sdo_read_struct;
typedef struct { SDOTransferOld *pTransfer; RTS_UI16 SDO_Write; } sdo_write_struct;
typedef struct { SDOTransfer *pTransfer; RTS_UI16 SDO_Read2; } sdo_read2_struct;
typedef struct { SDOTransfer *pTransfer; RTS_UI16 SDO_Write2; } sdo_write2_struct;
/* Node-set methods: the node set first, then the method's inputs and outputs. */
typedef struct { SDO_NODESET *pInstance; } nodeset_main_struct;
typedef struct { SDO_NODESET *pInstance; RTS_UI8 bInitRetains; RTS_UI8 bInCopyCode; RTS_UI8 bUseLock; } nodeset_fb_init_struct;
typedef struct { SDO_NODESET *pInstance; RTS_UI8 bInCopyCode; } nodeset_fb_reinit_struct;
typedef struct { SDO_NODESET *pInstance; RTS_UI8 bInCopyCode; } nodeset_fb_exit_struct;
typedef struct { SDO_NODESET *pInstance; RTS_UI8 byNode; RTS_UI8 bDone; } nodeset_node_struct;

void sdo_read(sdo_read_struct *p);
void sdo_write(sdo_write_struct *p);
void sdo_read2(sdo_read2_struct *p);
void sdo_write2(sdo_write2_struct *p);
void nodeset__main(nodeset_main_struct *p);
void nodeset__fb_init(nodeset_fb_init_struct *p);
void nodeset__fb_reinit(nodeset_fb_reinit_struct *p);
void nodeset__fb_exit(nodeset_fb_exit_struct *p);
void nodeset__activate(nodeset_node_struct *p);
void nodeset__deactivate(nodeset_node_struct *p);
void nodeset__isactive(nodeset_node_struct *p);

#ifdef __cplusplus
}
static_assert(sizeof(SDOTransfer) == 96);
static_assert(offsetof(SDOTransfer, usState) == 8 && offsetof(SDOTransfer, byCrcVariant) == 10);
static_assert(offsetof(SDOTransfer, ulDataLength) == 12 && offsetof(SDOTransfer, pData) == 16);
static_assert(offsetof(SDOTransfer, hCan) == 32 && offsetof(SDOTransfer, ullLastActivity) == 64);
static_assert(offsetof(SDOTransfer, usStepFlags) == 74 && offsetof(SDOTransfer, ullTimeoutUs) == 88);
static_assert(sizeof(SDOTransferOld) == sizeof(SDOTransfer) && offsetof(SDOTransferOld, usDataLength) == 10);
static_assert(offsetof(SDO_NODESET, hLock) == 24 && offsetof(SDO_NODESET, usSpecialNode) == 34);
static_assert(sizeof(sdo_read_struct) == 16 && offsetof(sdo_read_struct, SDO_Read) == 8);
static_assert(offsetof(sdo_write2_struct, SDO_Write2) == 8);
static_assert(offsetof(nodeset_fb_init_struct, bUseLock) == 10 && offsetof(nodeset_node_struct, bDone) == 9);
#endif
