// Memory block manager of the CAN libraries: pools of fixed-size blocks, reference-counted messages
// that travel between message pools and priority queues (exchanges), flat lists of numbered entries
// and ready lists of priorities. Every object is built either in memory the manager allocates (H
// form) or in memory the caller gives (P form, never allocating); handles are addresses. Results are
// 16-bit codes, returned or written through an optional pointer to an i16.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Takes the same component name as COMPONENT_FRAME in the .cpp, so the two have to be renamed
// together.
COMPONENT_FRAME_DECLARE(CmpTiqMemBlockMan)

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
// The handle types are all aliases of void *, so the compiler accepts a block where a message or a
// list is expected. A mix-up can show only at run time, as MBM_ERR_HANDLE.
typedef void *MBM_HBLOCK;
typedef void *MBM_HXCHG;
typedef void *MBM_HMSG;
typedef void *MBM_HFLAT;
typedef void *MBM_HRLST;

/* Pools of blocks */
RTS_UI64 MBM_PoolGetSize(RTS_UI64 ulBlocks, RTS_UI64 ulBlockSize);
// A block size above kLargestBlock gives MBM_ERR_NO_MEMORY here but MBM_ERR_NO_BLOCK in the P
// form, so a caller that branches on the code has to treat the two forms apart.
MBM_HPOOL MBM_PoolCreateH(RTS_UI64 ulBlocks, RTS_UI64 ulBlockSize, RTS_UI16 usEmptyEvent, RTS_I16 *pResult);
// There is no block count; the length of the memory stands in its place. The block size comes
// first here but second in MBM_PoolCreateH, and as both leading arguments are RTS_UI64, swapped
// values still compile. Memory in which nothing fits gives MBM_ERR_NO_BLOCK.
MBM_HPOOL MBM_PoolCreateP(RTS_UI64 ulBlockSize, RTS_UI64 ulMemLength, void *pMemory, RTS_UI16 usEmptyEvent, RTS_I16 *pResult);
// Functions that return RTS_UI16 hand the result code back directly; the others that report one
// write it through pResult. The largest code, 30149, is below 32767, so it reads the same as
// RTS_UI16 and as RTS_I16.
RTS_UI16 MBM_PoolExtendH(MBM_HPOOL hPool, RTS_UI64 ulBlocks);
// An empty pool and a pool being deleted share MBM_ERR_NO_BLOCK, so the code alone does not tell
// whether a later try can succeed.
MBM_HBLOCK MBM_PoolGetBlock(MBM_HPOOL hPool, RTS_I16 *pResult);
void *MBM_BlockGetData(MBM_HBLOCK hBlock, RTS_I16 *pResult);
// No pool handle is passed, so the pool has to be found from the block. Give it the handle from
// MBM_PoolGetBlock, not the data pointer from MBM_BlockGetData.
RTS_UI16 MBM_PoolPutBlock(MBM_HBLOCK hBlock);
RTS_UI16 MBM_PoolDelete(MBM_HPOOL hPool);

/* Exchanges (message pools and queues) and messages */
RTS_UI64 MBM_XChgGetSize(RTS_UI64 ulMsgCount, RTS_UI64 ulMsgSize, RTS_UI64 ulPriorities);
// The arguments choose the kind: count and size ask for a message pool, priorities for a queue.
// (10, 64, 0) is a pool of ten 64-byte messages and (0, 0, 4) a queue with four priorities, while
// (10, 64, 4) and (0, 0, 0) give MBM_ERR_XCHG_KIND.
MBM_HXCHG MBM_XChgCreateH(RTS_UI64 ulMsgCount, RTS_UI64 ulMsgSize, RTS_UI64 ulPriorities, RTS_UI16 usArriveEvent,
                          RTS_UI16 usTakeEvent, RTS_UI16 usEmptyEvent, RTS_I16 *pResult);
// With no count to pass, the message size alone stands against the priorities when the kind is
// chosen. More than 64 priorities give MBM_ERR_TOO_MANY_PRIOS.
MBM_HXCHG MBM_XChgCreateP(RTS_UI64 ulMsgSize, RTS_UI64 ulPriorities, RTS_UI64 ulMemLength, void *pMemory,
                          RTS_UI16 usArriveEvent, RTS_UI16 usTakeEvent, RTS_UI16 usEmptyEvent, RTS_I16 *pResult);
RTS_UI16 MBM_XChgExtendH(MBM_HXCHG hXchg, RTS_UI64 ulMessages);
RTS_UI16 MBM_XChgDelete(MBM_HXCHG hXchg);
// The application function mbm_xchgdelete goes through this call with bForce 0.
RTS_UI16 MBM_XChgDelete2(MBM_HXCHG hXchg, RTS_UI8 bForce);
// The 8-bit return value has no room for a code such as 30117, so a failed call can be recognised
// only through pResult.
RTS_UI8 MBM_XChgIsEmpty(MBM_HXCHG hXchg, RTS_I16 *pResult);
RTS_UI64 MBM_XChgMsgLeft(MBM_HXCHG hXchg, RTS_I16 *pResult);
// A message pool without a free message reports MBM_ERR_NO_MESSAGE, not the MBM_ERR_NO_BLOCK of an
// empty block pool.
MBM_HMSG MBM_MsgReceive(MBM_HXCHG hXchg, RTS_UI64 *pulCount, RTS_I16 *pResult);
void *MBM_MsgGetData(MBM_HMSG hMsg, RTS_I16 *pResult);
// MBM_PRIO_URGENT is 255, well above the largest ordinary priority of 63, so it cannot collide
// with a real queue number.
RTS_UI16 MBM_MsgSend(MBM_HMSG hMsg, RTS_UI8 ucPriority, MBM_HXCHG hXchg);
// Each reference added here needs its own release before the message can become free again. A
// count that cannot grow further is reported as MBM_ERR_REF_OVERFLOW.
RTS_UI16 MBM_MsgAddRef(MBM_HMSG hMsg);
RTS_UI16 MBM_MsgRelease(MBM_HMSG hMsg);
RTS_UI16 MBM_MsgReleaseEx(MBM_HMSG hMsg, MBM_HXCHG hXchg);
// A clone that cannot be made is reported as MBM_ERR_NO_MEMORY, a code shared with several other
// conditions, so it does not prove that memory has run out.
MBM_HMSG MBM_MsgClone(MBM_HMSG hMsg, RTS_I16 *pResult);

/* Flat lists */
RTS_UI64 MBM_FlatGetSize(RTS_UI64 ulEntries);
// Both ends of the id range belong to it: 5 and 5 describe a list for one id, while 5 and 4 give
// MBM_ERR_ID_RANGE. The same code reports a later call with an id outside the range.
MBM_HFLAT MBM_FlatCreateH(RTS_UI32 ulLowestId, RTS_UI32 ulHighestId, RTS_UI64 ulEntries, RTS_UI16 usEnableEvent,
                          RTS_UI16 usDisableEvent, RTS_UI16 usUpdateEvent, RTS_UI16 usReadEvent, RTS_I16 *pResult);
// Unlike the P forms of pools and exchanges, this one takes the entry count as well as the memory
// length. MBM_FlatGetSize takes the same count, so use one value for both calls.
MBM_HFLAT MBM_FlatCreateP(RTS_UI32 ulLowestId, RTS_UI32 ulHighestId, RTS_UI64 ulEntries, RTS_UI64 ulMemLength,
                          void *pMemory, RTS_UI16 usEnableEvent, RTS_UI16 usDisableEvent, RTS_UI16 usUpdateEvent,
                          RTS_UI16 usReadEvent, RTS_I16 *pResult);
// A list with no room for another id reports MBM_ERR_NO_MEMORY, even when the list lives in the
// caller's memory.
RTS_UI16 MBM_FlatEnable(MBM_HFLAT hList, RTS_UI32 ulId);
// An id that is not enabled gives MBM_ERR_NOT_ENABLED on a direct list but MBM_ERR_HANDLE on a
// sorted one. MBM_ERR_HANDLE is therefore no proof that the list handle itself is bad.
MBM_HMSG MBM_FlatDisable(MBM_HFLAT hList, RTS_UI32 ulId, RTS_I16 *pResult);
RTS_UI8 MBM_FlatTest(MBM_HFLAT hList, RTS_UI32 ulId, RTS_I16 *pResult);
MBM_HMSG MBM_FlatUpdate(MBM_HFLAT hList, RTS_UI32 ulId, MBM_HMSG hMsg, RTS_I16 *pResult);
// MBM_ERR_NO_DATA means the id is enabled but holds no message. An id that is not enabled gives
// MBM_ERR_READ_DISABLED on a direct list and MBM_ERR_HANDLE on a sorted one.
MBM_HMSG MBM_FlatRead(MBM_HFLAT hList, RTS_UI32 ulId, RTS_I16 *pResult);
RTS_UI16 MBM_FlatDelete(MBM_HFLAT hList);

/* Ready lists */
RTS_UI64 MBM_RLstGetSize(RTS_UI64 ulIgnored);
// No priority count is passed, because the range is fixed by MBM_MAX_PRIOS.
MBM_HRLST MBM_RLstCreateH(RTS_I16 *pResult);
MBM_HRLST MBM_RLstCreateP(RTS_UI64 ulMemLength, void *pMemory, RTS_I16 *pResult);
// Priorities run from 0 to 63; 64 is already refused with MBM_ERR_PRIORITY.
RTS_UI16 MBM_RLstAddPrio(MBM_HRLST hList, RTS_UI8 ucPriority);
RTS_UI16 MBM_RLstRemovePrio(MBM_HRLST hList, RTS_UI8 ucPriority);
// An empty list is reported as MBM_ERR_READY_EMPTY through pResult. Read the code before the
// return value, since 0 is itself a legal priority.
RTS_UI8 MBM_RLstGetHighestPrio(MBM_HRLST hList, RTS_I16 *pResult);
RTS_UI8 MBM_RLstCheckPrio(MBM_HRLST hList, RTS_UI8 ucPriority, RTS_I16 *pResult);
RTS_UI16 MBM_RLstDelete(MBM_HRLST hList);

// The argument has no effect; the result is 1 for every input.
RTS_UI32 MBM_GetSupplierVersion(RTS_UI32 ulIgnored);

/* Functions for controller application code: one parameter record each, the C function's arguments
   in order and then its result, named after the function. */
typedef struct { RTS_UI64 ulBlocks; RTS_UI64 ulBlockSize; RTS_UI64 MBM_PoolGetSize; } mbm_poolgetsize_struct;
// The caller fills the leading members, passes the record's address and reads the last member
// after the return. Member names have a scope of their own, so a member called MBM_PoolGetSize
// does not clash with the function.
void mbm_poolgetsize(mbm_poolgetsize_struct *p);
// The call has two outputs in different places: the handle lands in the record, the code in the
// variable pResult points to. The record holds just that variable's address, so the variable must
// live until the call returns.
typedef struct { RTS_UI64 ulBlocks; RTS_UI64 ulBlockSize; RTS_UI16 usEmptyEvent; RTS_I16 *pResult; MBM_HPOOL MBM_PoolCreateH; } mbm_poolcreateh_struct;
void mbm_poolcreateh(mbm_poolcreateh_struct *p);
// Starts with two RTS_UI64 members like the MBM_PoolCreateH record, but with another meaning:
// block size and then memory length, instead of block count and then block size.
typedef struct { RTS_UI64 ulBlockSize; RTS_UI64 ulMemLength; void *pMemory; RTS_UI16 usEmptyEvent; RTS_I16 *pResult; MBM_HPOOL MBM_PoolCreateP; } mbm_poolcreatep_struct;
void mbm_poolcreatep(mbm_poolcreatep_struct *p);
typedef struct { MBM_HPOOL hPool; RTS_UI64 ulBlocks; RTS_UI16 MBM_PoolExtendH; } mbm_poolextendh_struct;
void mbm_poolextendh(mbm_poolextendh_struct *p);
typedef struct { MBM_HPOOL hPool; RTS_UI16 MBM_PoolDelete; } mbm_pooldelete_struct;
void mbm_pooldelete(mbm_pooldelete_struct *p);
typedef struct { MBM_HPOOL hPool; RTS_I16 *pResult; MBM_HBLOCK MBM_PoolGetBlock; } mbm_poolgetblock_struct;
void mbm_poolgetblock(mbm_poolgetblock_struct *p);
typedef struct { MBM_HBLOCK hBlock; RTS_I16 *pResult; void *MBM_BlockGetData; } mbm_blockgetdata_struct;
void mbm_blockgetdata(mbm_blockgetdata_struct *p);
typedef struct { MBM_HBLOCK hBlock; RTS_UI16 MBM_PoolPutBlock; } mbm_poolputblock_struct;
void mbm_poolputblock(mbm_poolputblock_struct *p);
typedef struct { MBM_HXCHG hXchg; RTS_UI64 *pulCount; RTS_I16 *pResult; MBM_HMSG MBM_MsgReceive; } mbm_msgreceive_struct;
void mbm_msgreceive(mbm_msgreceive_struct *p);
typedef struct { MBM_HMSG hMsg; RTS_I16 *pResult; void *MBM_MsgGetData; } mbm_msggetdata_struct;
void mbm_msggetdata(mbm_msggetdata_struct *p);
// The priority takes one byte at offset 8 and the next handle starts at 16, so seven bytes of
// padding lie between them. Code that lays out the record by hand has to leave that gap.
typedef struct { MBM_HMSG hMsg; RTS_UI8 ucPriority; MBM_HXCHG hXchg; RTS_UI16 MBM_MsgSend; } mbm_msgsend_struct;
void mbm_msgsend(mbm_msgsend_struct *p);
typedef struct { MBM_HMSG hMsg; RTS_UI16 MBM_MsgAddRef; } mbm_msgaddref_struct;
void mbm_msgaddref(mbm_msgaddref_struct *p);
typedef struct { MBM_HMSG hMsg; RTS_UI16 MBM_MsgRelease; } mbm_msgrelease_struct;
void mbm_msgrelease(mbm_msgrelease_struct *p);
typedef struct { MBM_HMSG hMsg; MBM_HXCHG hXchg; RTS_UI16 MBM_MsgReleaseEx; } mbm_msgreleaseex_struct;
void mbm_msgreleaseex(mbm_msgreleaseex_struct *p);
typedef struct { MBM_HMSG hMsg; RTS_I16 *pResult; MBM_HMSG MBM_MsgClone; } mbm_msgclone_struct;
void mbm_msgclone(mbm_msgclone_struct *p);
typedef struct { RTS_UI64 ulMsgCount; RTS_UI64 ulMsgSize; RTS_UI64 ulPriorities; RTS_UI64 MBM_XChgGetSize; } mbm_xchggetsize_struct;
void mbm_xchggetsize(mbm_xchggetsize_struct *p);
// The three events sit at offsets 24, 26 and 28. Two bytes of padding follow, so that pResult
// starts at 32 and the handle at 40.
typedef struct { RTS_UI64 ulMsgCount; RTS_UI64 ulMsgSize; RTS_UI64 ulPriorities; RTS_UI16 usArriveEvent; RTS_UI16 usTakeEvent; RTS_UI16 usEmptyEvent; RTS_I16 *pResult; MBM_HXCHG MBM_XChgCreateH; } mbm_xchgcreateh_struct;
void mbm_xchgcreateh(mbm_xchgcreateh_struct *p);
typedef struct { RTS_UI64 ulMsgSize; RTS_UI64 ulPriorities; RTS_UI64 ulMemLength; void *pMemory; RTS_UI16 usArriveEvent; RTS_UI16 usTakeEvent; RTS_UI16 usEmptyEvent; RTS_I16 *pResult; MBM_HXCHG MBM_XChgCreateP; } mbm_xchgcreatep_struct;
void mbm_xchgcreatep(mbm_xchgcreatep_struct *p);
typedef struct { MBM_HXCHG hXchg; RTS_UI64 ulMessages; RTS_UI16 MBM_XChgExtendH; } mbm_xchgextendh_struct;
void mbm_xchgextendh(mbm_xchgextendh_struct *p);
// The record has no member for a forced delete, so application code cannot ask for one through it.
typedef struct { MBM_HXCHG hXchg; RTS_UI16 MBM_XChgDelete; } mbm_xchgdelete_struct;
void mbm_xchgdelete(mbm_xchgdelete_struct *p);
typedef struct { MBM_HXCHG hXchg; RTS_I16 *pResult; RTS_UI8 MBM_XChgIsEmpty; } mbm_xchgisempty_struct;
void mbm_xchgisempty(mbm_xchgisempty_struct *p);
typedef struct { MBM_HXCHG hXchg; RTS_I16 *pResult; RTS_UI64 MBM_XChgMsgLeft; } mbm_xchgmsgleft_struct;
void mbm_xchgmsgleft(mbm_xchgmsgleft_struct *p);
typedef struct { RTS_UI64 ulEntries; RTS_UI64 MBM_FlatGetSize; } mbm_flatgetsize_struct;
void mbm_flatgetsize(mbm_flatgetsize_struct *p);
// The member sizes leave no gaps: the ids fill bytes 0 to 7, the entry count 8 to 15, the four
// events 16 to 23, and then come pResult at 24 and the handle at 32.
typedef struct { RTS_UI32 ulLowestId; RTS_UI32 ulHighestId; RTS_UI64 ulEntries; RTS_UI16 usEnableEvent; RTS_UI16 usDisableEvent; RTS_UI16 usUpdateEvent; RTS_UI16 usReadEvent; RTS_I16 *pResult; MBM_HFLAT MBM_FlatCreateH; } mbm_flatcreateh_struct;
void mbm_flatcreateh(mbm_flatcreateh_struct *p);
typedef struct { RTS_UI32 ulLowestId; RTS_UI32 ulHighestId; RTS_UI64 ulEntries; RTS_UI64 ulMemLength; void *pMemory; RTS_UI16 usEnableEvent; RTS_UI16 usDisableEvent; RTS_UI16 usUpdateEvent; RTS_UI16 usReadEvent; RTS_I16 *pResult; MBM_HFLAT MBM_FlatCreateP; } mbm_flatcreatep_struct;
void mbm_flatcreatep(mbm_flatcreatep_struct *p);
// The 16-bit result follows the 32-bit id directly at offset 12; it is not moved up to the next
// 8-byte boundary.
typedef struct { MBM_HFLAT hList; RTS_UI32 ulId; RTS_UI16 MBM_FlatEnable; } mbm_flatenable_struct;
void mbm_flatenable(mbm_flatenable_struct *p);
typedef struct { MBM_HFLAT hList; RTS_UI32 ulId; RTS_I16 *pResult; MBM_HMSG MBM_FlatDisable; } mbm_flatdisable_struct;
void mbm_flatdisable(mbm_flatdisable_struct *p);
typedef struct { MBM_HFLAT hList; RTS_UI32 ulId; RTS_I16 *pResult; RTS_UI8 MBM_FlatTest; } mbm_flattest_struct;
void mbm_flattest(mbm_flattest_struct *p);
typedef struct { MBM_HFLAT hList; RTS_UI32 ulId; MBM_HMSG hMsg; RTS_I16 *pResult; MBM_HMSG MBM_FlatUpdate; } mbm_flatupdate_struct;
void mbm_flatupdate(mbm_flatupdate_struct *p);
typedef struct { MBM_HFLAT hList; RTS_UI32 ulId; RTS_I16 *pResult; MBM_HMSG MBM_FlatRead; } mbm_flatread_struct;
void mbm_flatread(mbm_flatread_struct *p);
typedef struct { MBM_HFLAT hList; RTS_UI16 MBM_FlatDelete; } mbm_flatdelete_struct;
void mbm_flatdelete(mbm_flatdelete_struct *p);
typedef struct { RTS_UI64 ulIgnored; RTS_UI64 MBM_RLstGetSize; } mbm_rlstgetsize_struct;
void mbm_rlstgetsize(mbm_rlstgetsize_struct *p);
typedef struct { RTS_I16 *pResult; MBM_HRLST MBM_RLstCreateH; } mbm_rlstcreateh_struct;
void mbm_rlstcreateh(mbm_rlstcreateh_struct *p);
typedef struct { RTS_UI64 ulMemLength; void *pMemory; RTS_I16 *pResult; MBM_HRLST MBM_RLstCreateP; } mbm_rlstcreatep_struct;
void mbm_rlstcreatep(mbm_rlstcreatep_struct *p);
// The result sits at offset 10, as RTS_UI16 needs only 2-byte alignment after the single priority
// byte at 8.
typedef struct { MBM_HRLST hList; RTS_UI8 ucPriority; RTS_UI16 MBM_RLstAddPrio; } mbm_rlstaddprio_struct;
void mbm_rlstaddprio(mbm_rlstaddprio_struct *p);
typedef struct { MBM_HRLST hList; RTS_UI8 ucPriority; RTS_UI16 MBM_RLstRemovePrio; } mbm_rlstremoveprio_struct;
void mbm_rlstremoveprio(mbm_rlstremoveprio_struct *p);
typedef struct { MBM_HRLST hList; RTS_I16 *pResult; RTS_UI8 MBM_RLstGetHighestPrio; } mbm_rlstgethighestprio_struct;
void mbm_rlstgethighestprio(mbm_rlstgethighestprio_struct *p);
typedef struct { MBM_HRLST hList; RTS_UI8 ucPriority; RTS_I16 *pResult; RTS_UI8 MBM_RLstCheckPrio; } mbm_rlstcheckprio_struct;
void mbm_rlstcheckprio(mbm_rlstcheckprio_struct *p);
typedef struct { MBM_HRLST hList; RTS_UI16 MBM_RLstDelete; } mbm_rlstdelete_struct;
void mbm_rlstdelete(mbm_rlstdelete_struct *p);
typedef struct { RTS_UI32 ulIgnored; RTS_UI32 MBM_GetSupplierVersion; } mbm_getsupplierversion_struct;
void mbm_getsupplierversion(mbm_getsupplierversion_struct *p);
// Feeds s_appExports in the .cpp, so a new application function needs its record, its prototype,
// its body and an entry here. MBM_XChgDelete2 appears only in the C table, MBM_FUNCTIONS, and has
// no counterpart in this list.
#define MBM_APP_FUNCTIONS(X) \
    X(mbm_poolgetsize) X(mbm_poolcreateh) X(mbm_poolcreatep) X(mbm_poolextendh) X(mbm_pooldelete) \
    X(mbm_poolgetblock) X(mbm_blockgetdata) X(mbm_poolputblock) X(mbm_msgreceive) X(mbm_msggetdata) \
    X(mbm_msgsend) X(mbm_msgaddref) X(mbm_msgrelease) X(mbm_msgreleaseex) X(mbm_msgclone) X(mbm_xchggetsize) \
    X(mbm_xchgcreateh) X(mbm_xchgcreatep) X(mbm_xchgextendh) X(mbm_xchgdelete) X(mbm_xchgisempty) \
    X(mbm_xchgmsgleft) X(mbm_flatgetsize) X(mbm_flatcreateh) X(mbm_flatcreatep) X(mbm_flatenable) \
    X(mbm_flatdisable) X(mbm_flattest) X(mbm_flatupdate) X(mbm_flatread) X(mbm_flatdelete) X(mbm_rlstgetsize) \
    X(mbm_rlstcreateh) X(mbm_rlstcreatep) X(mbm_rlstaddprio) X(mbm_rlstremoveprio) X(mbm_rlstgethighestprio) \
    X(mbm_rlstcheckprio) X(mbm_rlstdelete) X(mbm_getsupplierversion)

#ifdef __cplusplus
}
// These checks pin the record layouts that application code relies on, assuming 8-byte pointers. A
// changed member type or order stops the C++ build instead of silently moving the result; C users
// of the header do not get the checks. Change a record and its assertion together.
static_assert(sizeof(mbm_poolgetsize_struct) == 24 && offsetof(mbm_poolgetsize_struct, MBM_PoolGetSize) == 16);
static_assert(sizeof(mbm_poolcreateh_struct) == 40 && offsetof(mbm_poolcreateh_struct, MBM_PoolCreateH) == 32);
static_assert(sizeof(mbm_poolcreatep_struct) == 48 && offsetof(mbm_poolcreatep_struct, MBM_PoolCreateP) == 40);
static_assert(sizeof(mbm_poolextendh_struct) == 24 && offsetof(mbm_poolextendh_struct, MBM_PoolExtendH) == 16);
static_assert(sizeof(mbm_pooldelete_struct) == 16 && offsetof(mbm_pooldelete_struct, MBM_PoolDelete) == 8);
static_assert(sizeof(mbm_poolgetblock_struct) == 24 && offsetof(mbm_poolgetblock_struct, MBM_PoolGetBlock) == 16);
static_assert(sizeof(mbm_blockgetdata_struct) == 24 && offsetof(mbm_blockgetdata_struct, MBM_BlockGetData) == 16);
// The result fills bytes 8 and 9; the other six are tail padding that rounds the size up to the
// handle's 8-byte alignment.
static_assert(sizeof(mbm_poolputblock_struct) == 16 && offsetof(mbm_poolputblock_struct, MBM_PoolPutBlock) == 8);
static_assert(sizeof(mbm_msgreceive_struct) == 32 && offsetof(mbm_msgreceive_struct, MBM_MsgReceive) == 24);
static_assert(sizeof(mbm_msggetdata_struct) == 24 && offsetof(mbm_msggetdata_struct, MBM_MsgGetData) == 16);
static_assert(sizeof(mbm_msgsend_struct) == 32 && offsetof(mbm_msgsend_struct, MBM_MsgSend) == 24);
static_assert(sizeof(mbm_msgaddref_struct) == 16 && offsetof(mbm_msgaddref_struct, MBM_MsgAddRef) == 8);
static_assert(sizeof(mbm_msgrelease_struct) == 16 && offsetof(mbm_msgrelease_struct, MBM_MsgRelease) == 8);
static_assert(sizeof(mbm_msgreleaseex_struct) == 24 && offsetof(mbm_msgreleaseex_struct, MBM_MsgReleaseEx) == 16);
static_assert(sizeof(mbm_msgclone_struct) == 24 && offsetof(mbm_msgclone_struct, MBM_MsgClone) == 16);
static_assert(sizeof(mbm_xchggetsize_struct) == 32 && offsetof(mbm_xchggetsize_struct, MBM_XChgGetSize) == 24);
// Twenty-four bytes of counts, six of events and two of padding put pResult at 32, hence the
// handle at 40 and a size of 48.
static_assert(sizeof(mbm_xchgcreateh_struct) == 48 && offsetof(mbm_xchgcreateh_struct, MBM_XChgCreateH) == 40);
static_assert(sizeof(mbm_xchgcreatep_struct) == 56 && offsetof(mbm_xchgcreatep_struct, MBM_XChgCreateP) == 48);
static_assert(sizeof(mbm_xchgextendh_struct) == 24 && offsetof(mbm_xchgextendh_struct, MBM_XChgExtendH) == 16);
static_assert(sizeof(mbm_xchgdelete_struct) == 16 && offsetof(mbm_xchgdelete_struct, MBM_XChgDelete) == 8);
static_assert(sizeof(mbm_xchgisempty_struct) == 24 && offsetof(mbm_xchgisempty_struct, MBM_XChgIsEmpty) == 16);
static_assert(sizeof(mbm_xchgmsgleft_struct) == 24 && offsetof(mbm_xchgmsgleft_struct, MBM_XChgMsgLeft) == 16);
static_assert(sizeof(mbm_flatgetsize_struct) == 16 && offsetof(mbm_flatgetsize_struct, MBM_FlatGetSize) == 8);
static_assert(sizeof(mbm_flatcreateh_struct) == 40 && offsetof(mbm_flatcreateh_struct, MBM_FlatCreateH) == 32);
static_assert(sizeof(mbm_flatcreatep_struct) == 56 && offsetof(mbm_flatcreatep_struct, MBM_FlatCreateP) == 48);
static_assert(sizeof(mbm_flatenable_struct) == 16 && offsetof(mbm_flatenable_struct, MBM_FlatEnable) == 12);
// Compared with the enable record, the added pResult has to start at 16, which moves the result
// from 12 to 24 and doubles the size to 32.
static_assert(sizeof(mbm_flatdisable_struct) == 32 && offsetof(mbm_flatdisable_struct, MBM_FlatDisable) == 24);
static_assert(sizeof(mbm_flattest_struct) == 32 && offsetof(mbm_flattest_struct, MBM_FlatTest) == 24);
static_assert(sizeof(mbm_flatupdate_struct) == 40 && offsetof(mbm_flatupdate_struct, MBM_FlatUpdate) == 32);
static_assert(sizeof(mbm_flatread_struct) == 32 && offsetof(mbm_flatread_struct, MBM_FlatRead) == 24);
static_assert(sizeof(mbm_flatdelete_struct) == 16 && offsetof(mbm_flatdelete_struct, MBM_FlatDelete) == 8);
static_assert(sizeof(mbm_rlstgetsize_struct) == 16 && offsetof(mbm_rlstgetsize_struct, MBM_RLstGetSize) == 8);
static_assert(sizeof(mbm_rlstcreateh_struct) == 16 && offsetof(mbm_rlstcreateh_struct, MBM_RLstCreateH) == 8);
static_assert(sizeof(mbm_rlstcreatep_struct) == 32 && offsetof(mbm_rlstcreatep_struct, MBM_RLstCreateP) == 24);
static_assert(sizeof(mbm_rlstaddprio_struct) == 16 && offsetof(mbm_rlstaddprio_struct, MBM_RLstAddPrio) == 10);
static_assert(sizeof(mbm_rlstremoveprio_struct) == 16 && offsetof(mbm_rlstremoveprio_struct, MBM_RLstRemovePrio) == 10);
static_assert(sizeof(mbm_rlstgethighestprio_struct) == 24 && offsetof(mbm_rlstgethighestprio_struct, MBM_RLstGetHighestPrio) == 16);
// One priority byte at 8 and one result byte at 24 each cost a full 8-byte slot, because a pointer
// lies between them.
static_assert(sizeof(mbm_rlstcheckprio_struct) == 32 && offsetof(mbm_rlstcheckprio_struct, MBM_RLstCheckPrio) == 24);
static_assert(sizeof(mbm_rlstdelete_struct) == 16 && offsetof(mbm_rlstdelete_struct, MBM_RLstDelete) == 8);
// With no member wider than four bytes, this record needs only 4-byte alignment and has no
// padding.
static_assert(sizeof(mbm_getsupplierversion_struct) == 8 && offsetof(mbm_getsupplierversion_struct, MBM_GetSupplierVersion) == 4);
#endif
