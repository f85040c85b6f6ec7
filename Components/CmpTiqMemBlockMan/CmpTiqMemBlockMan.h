// Memory block manager of the CAN libraries: pools of fixed-size blocks, reference-counted messages
// that travel between message pools and priority queues (exchanges), flat lists of numbered entries
// and ready lists of priorities. Every object is built either in memory the manager allocates (H
// form) or in memory the caller gives (P form, never allocating); handles are addresses. Results are
// 16-bit codes, returned or written through an optional pointer to an i16.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

RTS_RESULT CmpTiqMemBlockMan__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_RESULT CmpTiqMemBlockMan__ExportFunctions(void);
RTS_RESULT CmpTiqMemBlockMan__ImportFunctions(void);
RTS_UI32 CmpTiqMemBlockMan__GetVersion(void);
RTS_RESULT CmpTiqMemBlockMan__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Result codes */
#define MBM_OK 0
#define MBM_ERR_NO_MEMORY 30103       /* out of memory, memory too small, list full, delete pending, no clone */
#define MBM_ERR_PRIORITY 30104        /* priority out of range */
#define MBM_ERR_READY_EMPTY 30105     /* no priority set */
#define MBM_ERR_PRIO_NOT_SET 30106
#define MBM_ERR_PRIO_SET 30107
#define MBM_ERR_TOO_MANY_PRIOS 30108  /* more than 64 priorities */
#define MBM_ERR_BLOCK_SIZE 30110      /* block size 0 */
#define MBM_ERR_NO_BLOCK 30111        /* pool empty or being deleted, nothing fits, zero blocks */
#define MBM_ERR_NO_MESSAGE 30112      /* no free message in a message pool */
#define MBM_ERR_REF_OVERFLOW 30115
#define MBM_ERR_ID_RANGE 30116        /* id outside lowest..highest, or highest below lowest */
#define MBM_ERR_HANDLE 30117          /* null handle or memory, wrong kind, id not enabled (sorted) */
#define MBM_ERR_NO_ENTRIES 30119
#define MBM_ERR_LENGTH 30120          /* memory length with the sign bit set */
#define MBM_ERR_NOT_ENABLED 30121     /* disable of an id that is not enabled (direct list) */
#define MBM_ERR_READ_DISABLED 30124   /* read of an id that is not enabled (direct list) */
#define MBM_ERR_NO_DATA 30125         /* read of an enabled id that holds no message */
#define MBM_ERR_XCHG_KIND 30149       /* both or neither of (count and size) and priorities */

/* Priority that puts a message at the very front of priority queue 0. */
#define MBM_PRIO_URGENT 255
/* Largest number of priorities of a queue or a ready list. */
#define MBM_MAX_PRIOS 64

typedef void *MBM_HPOOL;
typedef void *MBM_HBLOCK;
typedef void *MBM_HXCHG;
typedef void *MBM_HMSG;
typedef void *MBM_HFLAT;
typedef void *MBM_HRLST;

/* Pools of blocks */
RTS_UI64 MBM_PoolGetSize(RTS_UI64 ulBlocks, RTS_UI64 ulBlockSize);
MBM_HPOOL MBM_PoolCreateH(RTS_UI64 ulBlocks, RTS_UI64 ulBlockSize, RTS_UI16 usEmptyEvent, RTS_I16 *pResult);
MBM_HPOOL MBM_PoolCreateP(RTS_UI64 ulBlockSize, RTS_UI64 ulMemLength, void *pMemory, RTS_UI16 usEmptyEvent, RTS_I16 *pResult);
RTS_UI16 MBM_PoolExtendH(MBM_HPOOL hPool, RTS_UI64 ulBlocks);
MBM_HBLOCK MBM_PoolGetBlock(MBM_HPOOL hPool, RTS_I16 *pResult);
void *MBM_BlockGetData(MBM_HBLOCK hBlock, RTS_I16 *pResult);
RTS_UI16 MBM_PoolPutBlock(MBM_HBLOCK hBlock);
RTS_UI16 MBM_PoolDelete(MBM_HPOOL hPool);

/* Exchanges (message pools and queues) and messages */
RTS_UI64 MBM_XChgGetSize(RTS_UI64 ulMsgCount, RTS_UI64 ulMsgSize, RTS_UI64 ulPriorities);
MBM_HXCHG MBM_XChgCreateH(RTS_UI64 ulMsgCount, RTS_UI64 ulMsgSize, RTS_UI64 ulPriorities, RTS_UI16 usArriveEvent,
                          RTS_UI16 usTakeEvent, RTS_UI16 usEmptyEvent, RTS_I16 *pResult);
MBM_HXCHG MBM_XChgCreateP(RTS_UI64 ulMsgSize, RTS_UI64 ulPriorities, RTS_UI64 ulMemLength, void *pMemory,
                          RTS_UI16 usArriveEvent, RTS_UI16 usTakeEvent, RTS_UI16 usEmptyEvent, RTS_I16 *pResult);
RTS_UI16 MBM_XChgExtendH(MBM_HXCHG hXchg, RTS_UI64 ulMessages);
RTS_UI16 MBM_XChgDelete(MBM_HXCHG hXchg);
RTS_UI16 MBM_XChgDelete2(MBM_HXCHG hXchg, RTS_UI8 bForce);
RTS_UI8 MBM_XChgIsEmpty(MBM_HXCHG hXchg, RTS_I16 *pResult);
RTS_UI64 MBM_XChgMsgLeft(MBM_HXCHG hXchg, RTS_I16 *pResult);
MBM_HMSG MBM_MsgReceive(MBM_HXCHG hXchg, RTS_UI64 *pulCount, RTS_I16 *pResult);
void *MBM_MsgGetData(MBM_HMSG hMsg, RTS_I16 *pResult);
RTS_UI16 MBM_MsgSend(MBM_HMSG hMsg, RTS_UI8 ucPriority, MBM_HXCHG hXchg);
RTS_UI16 MBM_MsgAddRef(MBM_HMSG hMsg);
RTS_UI16 MBM_MsgRelease(MBM_HMSG hMsg);
RTS_UI16 MBM_MsgReleaseEx(MBM_HMSG hMsg, MBM_HXCHG hXchg);
MBM_HMSG MBM_MsgClone(MBM_HMSG hMsg, RTS_I16 *pResult);

/* Flat lists */
RTS_UI64 MBM_FlatGetSize(RTS_UI64 ulEntries);
MBM_HFLAT MBM_FlatCreateH(RTS_UI32 ulLowestId, RTS_UI32 ulHighestId, RTS_UI64 ulEntries, RTS_UI16 usEnableEvent,
                          RTS_UI16 usDisableEvent, RTS_UI16 usUpdateEvent, RTS_UI16 usReadEvent, RTS_I16 *pResult);
MBM_HFLAT MBM_FlatCreateP(RTS_UI32 ulLowestId, RTS_UI32 ulHighestId, RTS_UI64 ulEntries, RTS_UI64 ulMemLength,
                          void *pMemory, RTS_UI16 usEnableEvent, RTS_UI16 usDisableEvent, RTS_UI16 usUpdateEvent,
                          RTS_UI16 usReadEvent, RTS_I16 *pResult);
RTS_UI16 MBM_FlatEnable(MBM_HFLAT hList, RTS_UI32 ulId);
MBM_HMSG MBM_FlatDisable(MBM_HFLAT hList, RTS_UI32 ulId, RTS_I16 *pResult);
RTS_UI8 MBM_FlatTest(MBM_HFLAT hList, RTS_UI32 ulId, RTS_I16 *pResult);
MBM_HMSG MBM_FlatUpdate(MBM_HFLAT hList, RTS_UI32 ulId, MBM_HMSG hMsg, RTS_I16 *pResult);
MBM_HMSG MBM_FlatRead(MBM_HFLAT hList, RTS_UI32 ulId, RTS_I16 *pResult);
RTS_UI16 MBM_FlatDelete(MBM_HFLAT hList);

/* Ready lists */
RTS_UI64 MBM_RLstGetSize(RTS_UI64 ulIgnored);
MBM_HRLST MBM_RLstCreateH(RTS_I16 *pResult);
MBM_HRLST MBM_RLstCreateP(RTS_UI64 ulMemLength, void *pMemory, RTS_I16 *pResult);
RTS_UI16 MBM_RLstAddPrio(MBM_HRLST hList, RTS_UI8 ucPriority);
RTS_UI16 MBM_RLstRemovePrio(MBM_HRLST hList, RTS_UI8 ucPriority);
RTS_UI8 MBM_RLstGetHighestPrio(MBM_HRLST hList, RTS_I16 *pResult);
RTS_UI8 MBM_RLstCheckPrio(MBM_HRLST hList, RTS_UI8 ucPriority, RTS_I16 *pResult);
RTS_UI16 MBM_RLstDelete(MBM_HRLST hList);

RTS_UI32 MBM_GetSupplierVersion(RTS_UI32 ulIgnored);

#ifdef __cplusplus
}
#endif
