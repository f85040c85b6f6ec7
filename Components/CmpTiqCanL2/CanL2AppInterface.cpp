// Functions of the CAN layer 2 for controller application code: each takes its parameter record,
// calls the C function with the record's fields and stores the result in the record.
#include "CmpTiqCanL2.h"

extern "C" {

// The record carries two results: the new handle goes into CL2_DriverOpenH, while the error code
// is written through p->pResult to a variable the caller owns. p is used without a null test, so
// it must point to a filled record. usIgnored reaches a parameter that CL2_DriverOpenH leaves
// unnamed and does not read.
void cl2_driveropenh(cl2_driveropenh_struct *p) { p->CL2_DriverOpenH = CL2_DriverOpenH(p->byNet, p->usBaud, p->usIgnored, p->ulTxMessages, p->pResult); }
// The handle and its message pool are built inside pMemory, so that memory has to stay in place
// after the call, and even after the close for as long as messages of the handle are still out.
void cl2_driveropenp(cl2_driveropenp_struct *p) { p->CL2_DriverOpenP = CL2_DriverOpenP(p->byNet, p->usBaud, p->usIgnored, p->ulMemLength, p->pMemory, p->pResult); }
// Gives the byte count to use as ulMemLength of cl2_driveropenp. A buffer that does not start on
// an 8-byte boundary needs up to 7 bytes more, because the open skips to the next boundary.
void cl2_drivergetsize(cl2_drivergetsize_struct *p) { p->CL2_DriverGetSize = CL2_DriverGetSize(p->byNet, p->byIgnored, p->ulTxMessages, p->pResult); }
// Ends with a null handle and CL2_ERR_FD whatever the arguments are, since CL2_FdDriverOpenH opens
// no FD handles.
void cl2_fddriveropenh(cl2_fddriveropenh_struct *p) { p->CL2_FdDriverOpenH = CL2_FdDriverOpenH(p->byNet, p->usBaud, p->usDataBaud, p->ulTxMessages, p->pResult); }
void cl2_fddriveropenp(cl2_fddriveropenp_struct *p) { p->CL2_FdDriverOpenP = CL2_FdDriverOpenP(p->byNet, p->usBaud, p->usDataBaud, p->ulMemLength, p->pMemory, p->pResult); }
// Yields size 0 together with CL2_ERR_FD, so the 0 is an error value and not a buffer size that
// would do.
void cl2_fddrivergetsize(cl2_fddrivergetsize_struct *p) { p->CL2_FdDriverGetSize = CL2_FdDriverGetSize(p->byNet, p->byIgnored, p->ulTxMessages, p->pResult); }
// Once this has returned CL2_OK the handle must not be used again: it is either freed already or
// waits on the net's closed list until its messages are back.
void cl2_driverclose(cl2_driverclose_struct *p) { p->CL2_DriverClose = CL2_DriverClose(p->hHandle); }
void cl2_createmessage(cl2_createmessage_struct *p) { p->CL2_CreateMessage = CL2_CreateMessage(p->hHandle, p->ulId, p->byLength, p->byRtr, p->by29Bit, p->pResult); }
// Returns null with CL2_ERR_HANDLE even for an open handle.
void cl2_createfdmessage(cl2_createfdmessage_struct *p) { p->CL2_CreateFdMessage = CL2_CreateFdMessage(p->hHandle, p->ulId, p->byLength, p->by29Bit, p->byBrs, p->pResult); }
// Gives up the caller's hold on the message, so pMsg must not be used afterwards. A null pMsg is
// answered with CL2_ERR_MESSAGE.
void cl2_freemessage(cl2_freemessage_struct *p) { p->CL2_FreeMessage = CL2_FreeMessage(p->pMsg); }
void cl2_clonemessage(cl2_clonemessage_struct *p) { p->CL2_CloneMessage = CL2_CloneMessage(p->pMsg, p->pResult); }
void cl2_createsingleidreceiver(cl2_createsingleidreceiver_struct *p) { p->CL2_CreateSingleIdReceiver = CL2_CreateSingleIdReceiver(p->hHandle, p->ulId, p->byRtr, p->by29Bit, p->byTransmit, p->byNewestOnly, p->usEvent, p->byTag, p->pResult); }
// Uses the Ex function as well, with 0 fixed in the place where cl2_createidareareceiverex passes
// byNewestFirst; the two calls differ in that argument alone.
void cl2_createidareareceiver(cl2_createidareareceiver_struct *p) { p->CL2_CreateIdAreaReceiver = CL2_CreateIdAreaReceiverEx(p->hHandle, p->byMode, 0, p->usEvent, p->byTag, p->pResult); }
void cl2_createidareareceiverex(cl2_createidareareceiverex_struct *p) { p->CL2_CreateIdAreaReceiverEx = CL2_CreateIdAreaReceiverEx(p->hHandle, p->byMode, p->byNewestFirst, p->usEvent, p->byTag, p->pResult); }
void cl2_registeridarea(cl2_registeridarea_struct *p) { p->CL2_RegisterIdArea = CL2_RegisterIdArea(p->hReceiver, p->ulFirst, p->ulLast, p->byRtr, p->byCheckRtr, p->by29Bit, p->byCheck29Bit, p->byTransmit, p->byCheckTransmit); }
void cl2_unregisteridarea(cl2_unregisteridarea_struct *p) { p->CL2_UnregisterIdArea = CL2_UnregisterIdArea(p->hReceiver, p->ulFirst, p->ulLast, p->b1, p->b2, p->b3, p->b4, p->b5); }
void cl2_createmaskreceiver(cl2_createmaskreceiver_struct *p) { p->CL2_CreateMaskReceiver = CL2_CreateMaskReceiver(p->hHandle, p->ulId, p->ulIdMask, p->byRtr, p->byRtrMask, p->by29Bit, p->by29BitMask, p->byTransmit, p->byTransmitMask, p->byNewestOnly, p->usEvent, p->byTag, p->pResult); }
void cl2_createarrayreceiver(cl2_createarrayreceiver_struct *p) { p->CL2_CreateArrayReceiver = CL2_CreateArrayReceiver(p->hHandle, p->pEntries, p->ulEntries, p->usEvent, p->byTag, p->pResult); }
void cl2_deletereceiver(cl2_deletereceiver_struct *p) { p->CL2_DeleteReceiver = CL2_DeleteReceiver(p->hReceiver); }
void cl2_read(cl2_read_struct *p) { p->CL2_Read = CL2_Read(p->hReceiver, p->pulCount, p->pResult); }
void cl2_readarrayreceiver(cl2_readarrayreceiver_struct *p) { p->CL2_ReadArrayReceiver = CL2_ReadArrayReceiver(p->hReceiver, p->ulIndex, p->pulCount, p->pResult); }
// CL2_OK means sent or queued, and the message then belongs to the layer. When the message itself
// is refused, for example for byPrio 8, the caller still owns it and has to free it or write it
// again.
void cl2_write(cl2_write_struct *p) { p->CL2_Write = CL2_Write(p->hHandle, p->pMsg, p->byPrio, p->byIgnored); }
// Gives null with CL2_ERR_HANDLE for each call, so there is no cycle handle to pass to the four
// functions below; those answer CL2_ERR_CYCLIC.
void cl2_cstcycleopen(cl2_cstcycleopen_struct *p) { p->CL2_CstCycleOpen = CL2_CstCycleOpen(p->hHandle, p->pResult); }
void cl2_cstcycleupdate(cl2_cstcycleupdate_struct *p) { p->CL2_CstCycleUpdate = CL2_CstCycleUpdate(p->hCycle, p->pResult); }
void cl2_cstcyclestart(cl2_cstcyclestart_struct *p) { p->CL2_CstCycleStart = CL2_CstCycleStart(p->hCycle); }
void cl2_cstcyclestop(cl2_cstcyclestop_struct *p) { p->CL2_CstCycleStop = CL2_CstCycleStop(p->hCycle); }
void cl2_cstcycleclose(cl2_cstcycleclose_struct *p) { p->CL2_CstCycleClose = CL2_CstCycleClose(p->hCycle, p->pResult); }
// The values go to the caller's pDiag, not into the record. A null pDiag is answered with
// CL2_ERR_RANGE.
void cl2_getdiagnosis(cl2_getdiagnosis_struct *p) { p->CL2_GetDiagnosis = CL2_GetDiagnosis(p->hHandle, p->pDiag); }
// A rate of 0 with CL2_OK means that the net is registered but not running.
void cl2_getbaudrate(cl2_getbaudrate_struct *p) { p->CL2_GetBaudrate = CL2_GetBaudrate(p->hHandle, p->pResult); }
void cl2_getbusload(cl2_getbusload_struct *p) { p->CL2_GetBusload = CL2_GetBusload(p->hHandle, p->pResult); }
void cl2_getbusstate(cl2_getbusstate_struct *p) { p->CL2_GetBusState = CL2_GetBusState(p->hHandle, p->pResult); }
void cl2_getreceivecounter(cl2_getreceivecounter_struct *p) { p->CL2_GetReceiveCounter = CL2_GetReceiveCounter(p->hHandle, p->pResult); }
void cl2_getlostcounter(cl2_getlostcounter_struct *p) { p->CL2_GetLostCounter = CL2_GetLostCounter(p->hHandle, p->pResult); }
void cl2_gettransmitcounter(cl2_gettransmitcounter_struct *p) { p->CL2_GetTransmitCounter = CL2_GetTransmitCounter(p->hHandle, p->pResult); }
void cl2_gettransmiterrorcounter(cl2_gettransmiterrorcounter_struct *p) { p->CL2_GetTransmitErrorCounter = CL2_GetTransmitErrorCounter(p->hHandle, p->pResult); }
void cl2_getreceiveerrorcounter(cl2_getreceiveerrorcounter_struct *p) { p->CL2_GetReceiveErrorCounter = CL2_GetReceiveErrorCounter(p->hHandle, p->pResult); }
void cl2_getbusalarm(cl2_getbusalarm_struct *p) { p->CL2_GetBusAlarm = CL2_GetBusAlarm(p->hHandle, p->pResult); }
// Also throws away the messages waiting for transmission on the net, including those of other
// handles.
void cl2_resetbusalarm(cl2_resetbusalarm_struct *p) { p->CL2_ResetBusAlarm = CL2_ResetBusAlarm(p->hHandle); }
void cl2_issendingactive(cl2_issendingactive_struct *p) { p->CL2_IsSendingActive = CL2_IsSendingActive(p->hHandle, p->pResult); }
void cl2_gettransmitqueuelength(cl2_gettransmitqueuelength_struct *p) { p->CL2_GetTransmitQueueLength = CL2_GetTransmitQueueLength(p->hHandle, p->pResult); }
void cl2_getreceivequeuelength(cl2_getreceivequeuelength_struct *p) { p->CL2_GetReceiveQueueLength = CL2_GetReceiveQueueLength(p->hHandle, p->pResult); }
// Counts the messages of the handle's pool that are free now, not the pool's capacity: with 10
// messages opened and 3 still out, the result is 7.
void cl2_gettransmitpoolsize(cl2_gettransmitpoolsize_struct *p) { p->CL2_GetTransmitPoolSize = CL2_GetTransmitPoolSize(p->hHandle, p->pResult); }
void cl2_getreceivepoolsize(cl2_getreceivepoolsize_struct *p) { p->CL2_GetReceivePoolSize = CL2_GetReceivePoolSize(p->hHandle, p->pResult); }
// Only ulSyncId and ulCycle take effect; the four ignored fields fill parameters that the function
// leaves unnamed.
void cl2_enablesyncservice(cl2_enablesyncservice_struct *p) { p->CL2_EnableSyncService = CL2_EnableSyncService(p->hHandle, p->ulSyncId, p->byIgnored1, p->byIgnored2, p->ulCycle, p->ulIgnored3, p->ulIgnored4); }
void cl2_disablesyncservice(cl2_disablesyncservice_struct *p) { p->CL2_DisableSyncService = CL2_DisableSyncService(p->hHandle); }
// Answers CL2_ERR_HANDLE for each handle, as the disable and update calls below do.
void cl2_enabletimeservice(cl2_enabletimeservice_struct *p) { p->CL2_EnableTimeService = CL2_EnableTimeService(p->hHandle); }
void cl2_disabletimeservice(cl2_disabletimeservice_struct *p) { p->CL2_DisableTimeService = CL2_DisableTimeService(p->hHandle); }
void cl2_updatetimeservice(cl2_updatetimeservice_struct *p) { p->CL2_UpdateTimeService = CL2_UpdateTimeService(p->hHandle); }
void cl2_getmessagedatapointer(cl2_getmessagedatapointer_struct *p) { p->CL2_GetMessageDataPointer = CL2_GetMessageDataPointer(p->pMsg, p->pResult); }
void cl2_getmessageid(cl2_getmessageid_struct *p) { p->CL2_GetMessageId = CL2_GetMessageId(p->pMsg, p->pResult); }
// For a classic message the priority bits kept in the same byte are masked off, so the result is
// the bare length.
void cl2_getmessagelength(cl2_getmessagelength_struct *p) { p->CL2_GetMessageLength = CL2_GetMessageLength(p->pMsg, p->pResult); }
void cl2_gettimestamp(cl2_gettimestamp_struct *p) { p->CL2_GetTimeStamp = CL2_GetTimeStamp(p->pMsg, p->pResult); }
void cl2_isrtrmessage(cl2_isrtrmessage_struct *p) { p->CL2_IsRTRMessage = CL2_IsRTRMessage(p->pMsg, p->pResult); }
void cl2_is29bitidmessage(cl2_is29bitidmessage_struct *p) { p->CL2_Is29BitIdMessage = CL2_Is29BitIdMessage(p->pMsg, p->pResult); }
// Tells a message of this node that came back as an echo (1) from a received frame (0).
void cl2_istransmitmessage(cl2_istransmitmessage_struct *p) { p->CL2_IsTransmitMessage = CL2_IsTransmitMessage(p->pMsg, p->pResult); }
void cl2_getnetid(cl2_getnetid_struct *p) { p->CL2_GetNetId = CL2_GetNetId(p->pMsg, p->pResult); }
void cl2_lostmessages(cl2_lostmessages_struct *p) { p->CL2_LostMessages = CL2_LostMessages(p->hReceiver, p->pResult); }
void cl2_getmsgcount(cl2_getmsgcount_struct *p) { p->CL2_GetMsgCount = CL2_GetMsgCount(p->hReceiver, p->pResult); }
// This read can change the stored state and call the driver, because the bus status is worked into
// the state at this moment.
void cl2_getciastate(cl2_getciastate_struct *p) { p->CL2_GetCiAState = CL2_GetCiAState(p->hHandle, p->pResult); }
// byState 255 is no state but switches the CiA handling off.
void cl2_setciastate(cl2_setciastate_struct *p) { p->CL2_SetCiAState = CL2_SetCiAState(p->hHandle, p->byState); }
void cl2_getproperty(cl2_getproperty_struct *p) { p->CL2_GetProperty = CL2_GetProperty(p->ulIgnored); }
void cl2_getsupplierversion(cl2_getsupplierversion_struct *p) { p->CL2_GetSupplierVersion = CL2_GetSupplierVersion(p->ulIgnored); }

} // extern "C"
