// Functions of the memory block manager for controller application code: each takes its parameter record,
// calls the C function with the record's fields and stores the result in the record.
#include "CmpTiqMemBlockMan.h"

extern "C" {

// p is used without a check, so it must point to a complete record. The arguments are read before
// the result member is written, and that member is the one thing the wrapper itself changes. The
// functions below keep to the same pattern.
void mbm_poolgetsize(mbm_poolgetsize_struct *p) { p->MBM_PoolGetSize = MBM_PoolGetSize(p->ulBlocks, p->ulBlockSize); }
// pResult is handed on as it stands and the C function writes the code through it; the wrapper
// neither reads nor copies that code into the record.
void mbm_poolcreateh(mbm_poolcreateh_struct *p) { p->MBM_PoolCreateH = MBM_PoolCreateH(p->ulBlocks, p->ulBlockSize, p->usEmptyEvent, p->pResult); }
void mbm_poolcreatep(mbm_poolcreatep_struct *p) { p->MBM_PoolCreateP = MBM_PoolCreateP(p->ulBlockSize, p->ulMemLength, p->pMemory, p->usEmptyEvent, p->pResult); }
void mbm_poolextendh(mbm_poolextendh_struct *p) { p->MBM_PoolExtendH = MBM_PoolExtendH(p->hPool, p->ulBlocks); }
// The handle stays in the record after the call. Once the pool is deleted it is a stale address,
// so refill the member before the record is used again.
void mbm_pooldelete(mbm_pooldelete_struct *p) { p->MBM_PoolDelete = MBM_PoolDelete(p->hPool); }
void mbm_poolgetblock(mbm_poolgetblock_struct *p) { p->MBM_PoolGetBlock = MBM_PoolGetBlock(p->hPool, p->pResult); }
void mbm_blockgetdata(mbm_blockgetdata_struct *p) { p->MBM_BlockGetData = MBM_BlockGetData(p->hBlock, p->pResult); }
void mbm_poolputblock(mbm_poolputblock_struct *p) { p->MBM_PoolPutBlock = MBM_PoolPutBlock(p->hBlock); }
// Both pointers are passed through unchanged, so whatever is stored through pulCount lands outside
// the record, next to the code and not beside the returned message.
void mbm_msgreceive(mbm_msgreceive_struct *p) { p->MBM_MsgReceive = MBM_MsgReceive(p->hXchg, p->pulCount, p->pResult); }
void mbm_msggetdata(mbm_msggetdata_struct *p) { p->MBM_MsgGetData = MBM_MsgGetData(p->hMsg, p->pResult); }
void mbm_msgsend(mbm_msgsend_struct *p) { p->MBM_MsgSend = MBM_MsgSend(p->hMsg, p->ucPriority, p->hXchg); }
void mbm_msgaddref(mbm_msgaddref_struct *p) { p->MBM_MsgAddRef = MBM_MsgAddRef(p->hMsg); }
void mbm_msgrelease(mbm_msgrelease_struct *p) { p->MBM_MsgRelease = MBM_MsgRelease(p->hMsg); }
void mbm_msgreleaseex(mbm_msgreleaseex_struct *p) { p->MBM_MsgReleaseEx = MBM_MsgReleaseEx(p->hMsg, p->hXchg); }
void mbm_msgclone(mbm_msgclone_struct *p) { p->MBM_MsgClone = MBM_MsgClone(p->hMsg, p->pResult); }
void mbm_xchggetsize(mbm_xchggetsize_struct *p) { p->MBM_XChgGetSize = MBM_XChgGetSize(p->ulMsgCount, p->ulMsgSize, p->ulPriorities); }
// The three events share one type, so the compiler would not notice two of them swapped here. Keep
// the order arrive, take, empty in the record, the prototype and this call.
void mbm_xchgcreateh(mbm_xchgcreateh_struct *p) { p->MBM_XChgCreateH = MBM_XChgCreateH(p->ulMsgCount, p->ulMsgSize, p->ulPriorities, p->usArriveEvent, p->usTakeEvent, p->usEmptyEvent, p->pResult); }
void mbm_xchgcreatep(mbm_xchgcreatep_struct *p) { p->MBM_XChgCreateP = MBM_XChgCreateP(p->ulMsgSize, p->ulPriorities, p->ulMemLength, p->pMemory, p->usArriveEvent, p->usTakeEvent, p->usEmptyEvent, p->pResult); }
void mbm_xchgextendh(mbm_xchgextendh_struct *p) { p->MBM_XChgExtendH = MBM_XChgExtendH(p->hXchg, p->ulMessages); }
// Calls the two-argument delete with the force flag fixed at 0, where the other wrappers call the
// function they are named after. A change made only in MBM_XChgDelete would therefore not reach
// application code.
void mbm_xchgdelete(mbm_xchgdelete_struct *p) { p->MBM_XChgDelete = MBM_XChgDelete2(p->hXchg, 0); }
void mbm_xchgisempty(mbm_xchgisempty_struct *p) { p->MBM_XChgIsEmpty = MBM_XChgIsEmpty(p->hXchg, p->pResult); }
void mbm_xchgmsgleft(mbm_xchgmsgleft_struct *p) { p->MBM_XChgMsgLeft = MBM_XChgMsgLeft(p->hXchg, p->pResult); }
void mbm_flatgetsize(mbm_flatgetsize_struct *p) { p->MBM_FlatGetSize = MBM_FlatGetSize(p->ulEntries); }
// The two ids and the four events are neighbours of equal type, so a wrong order compiles without
// complaint and has to be checked by eye against the prototype.
void mbm_flatcreateh(mbm_flatcreateh_struct *p) { p->MBM_FlatCreateH = MBM_FlatCreateH(p->ulLowestId, p->ulHighestId, p->ulEntries, p->usEnableEvent, p->usDisableEvent, p->usUpdateEvent, p->usReadEvent, p->pResult); }
void mbm_flatcreatep(mbm_flatcreatep_struct *p) { p->MBM_FlatCreateP = MBM_FlatCreateP(p->ulLowestId, p->ulHighestId, p->ulEntries, p->ulMemLength, p->pMemory, p->usEnableEvent, p->usDisableEvent, p->usUpdateEvent, p->usReadEvent, p->pResult); }
void mbm_flatenable(mbm_flatenable_struct *p) { p->MBM_FlatEnable = MBM_FlatEnable(p->hList, p->ulId); }
void mbm_flatdisable(mbm_flatdisable_struct *p) { p->MBM_FlatDisable = MBM_FlatDisable(p->hList, p->ulId, p->pResult); }
void mbm_flattest(mbm_flattest_struct *p) { p->MBM_FlatTest = MBM_FlatTest(p->hList, p->ulId, p->pResult); }
// The returned message goes into a member of its own, so hMsg still holds the handle that was
// passed in and both can be compared after the call.
void mbm_flatupdate(mbm_flatupdate_struct *p) { p->MBM_FlatUpdate = MBM_FlatUpdate(p->hList, p->ulId, p->hMsg, p->pResult); }
void mbm_flatread(mbm_flatread_struct *p) { p->MBM_FlatRead = MBM_FlatRead(p->hList, p->ulId, p->pResult); }
void mbm_flatdelete(mbm_flatdelete_struct *p) { p->MBM_FlatDelete = MBM_FlatDelete(p->hList); }
void mbm_rlstgetsize(mbm_rlstgetsize_struct *p) { p->MBM_RLstGetSize = MBM_RLstGetSize(p->ulIgnored); }
void mbm_rlstcreateh(mbm_rlstcreateh_struct *p) { p->MBM_RLstCreateH = MBM_RLstCreateH(p->pResult); }
void mbm_rlstcreatep(mbm_rlstcreatep_struct *p) { p->MBM_RLstCreateP = MBM_RLstCreateP(p->ulMemLength, p->pMemory, p->pResult); }
void mbm_rlstaddprio(mbm_rlstaddprio_struct *p) { p->MBM_RLstAddPrio = MBM_RLstAddPrio(p->hList, p->ucPriority); }
void mbm_rlstremoveprio(mbm_rlstremoveprio_struct *p) { p->MBM_RLstRemovePrio = MBM_RLstRemovePrio(p->hList, p->ucPriority); }
// The priority arrives in the record and the code through pResult. Application code should look at
// the code first, because MBM_ERR_READY_EMPTY is reported only there.
void mbm_rlstgethighestprio(mbm_rlstgethighestprio_struct *p) { p->MBM_RLstGetHighestPrio = MBM_RLstGetHighestPrio(p->hList, p->pResult); }
void mbm_rlstcheckprio(mbm_rlstcheckprio_struct *p) { p->MBM_RLstCheckPrio = MBM_RLstCheckPrio(p->hList, p->ucPriority, p->pResult); }
void mbm_rlstdelete(mbm_rlstdelete_struct *p) { p->MBM_RLstDelete = MBM_RLstDelete(p->hList); }
// Stores 1 whatever ulIgnored holds, so the member need not be set to a particular value.
void mbm_getsupplierversion(mbm_getsupplierversion_struct *p) { p->MBM_GetSupplierVersion = MBM_GetSupplierVersion(p->ulIgnored); }

} // extern "C"
