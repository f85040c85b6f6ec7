// Entry of CmpTiqCanL2: export table and hooks (settings at start, nets left over at the end).
#include "CanL2Internal.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CL2_MAX_NETS", CL2_MAX_NETS,
     "a net number beyond it is refused with CL2_ERR_NET_ID"},
    {"CL2_DEFAULT_TX_QUEUE", CL2_DEFAULT_TX_QUEUE,
     "messages of a net when its driver names no count"},
};

// One list feeds the table below: the macro it is given is applied to each name in turn. A
// function added to the header can be reached through s_exports only once it is also named here.
#define CL2_EXPORTS(X) \
    X(CL2_CmdRegister) X(CL2_CmdRegister2) X(CL2_CmdUnRegister) X(CL2_GetTxQueueLength) X(CL2_MsgAlloc) \
    X(CL2_FdMsgAlloc) X(CL2_MsgGetData) X(CL2_MsgFree) X(CL2_MsgSendAcknIRQ) X(CL2_MsgSendAcknNoIRQ) \
    X(CL2_MsgPutRQueue) X(CL2_MsgClone) X(CL2_GetSupplierVersion) X(CL2_DriverGetSize) X(CL2_DriverOpenH) \
    X(CL2_DriverOpenP) X(CL2_FdDriverGetSize) X(CL2_FdDriverOpenH) X(CL2_FdDriverOpenP) X(CL2_DriverClose) \
    X(CL2_CreateMessage) X(CL2_CreateFdMessage) X(CL2_FreeMessage) X(CL2_CloneMessage) \
    X(CL2_GetMessageDataPointer) X(CL2_GetMessageDataPointer2) X(CL2_GetMessageId) X(CL2_GetMessageLength) \
    X(CL2_GetTimeStamp) X(CL2_IsFdMessage) X(CL2_IsBitrateSwitchingBitEnabled) \
    X(CL2_IsErrorStateIndicatorBitEnabled) X(CL2_Is29BitIdMessage) X(CL2_IsRTRMessage) X(CL2_IsTransmitMessage) \
    X(CL2_GetNetId) X(CL2_Write) X(CL2_IsSendingActive) X(CL2_EnableSyncService) X(CL2_DisableSyncService) \
    X(CL2_EnableTimeService) X(CL2_UpdateTimeService) X(CL2_DisableTimeService) X(CL2_CstCycleOpen) \
    X(CL2_CstCycleUpdate) X(CL2_CstCycleClose) X(CL2_CstCycleStart) X(CL2_CstCycleStop) X(CL2_GetBaudrate) \
    X(CL2_GetBusload) X(CL2_GetBusState) X(CL2_GetBusAlarm) X(CL2_GetTransmitCounter) \
    X(CL2_GetTransmitErrorCounter) X(CL2_GetReceiveCounter) X(CL2_GetReceiveErrorCounter) X(CL2_GetLostCounter) \
    X(CL2_GetTransmitQueueLength) X(CL2_GetReceiveQueueLength) X(CL2_GetReceivePoolSize) \
    X(CL2_GetTransmitPoolSize) X(CL2_GetDiagnosis) X(CL2_ResetBusAlarm) X(CL2_GetCiAState) X(CL2_SetCiAState) \
    X(CL2_GetProperty) X(CL2_CreateSingleIdReceiver) X(CL2_CreateMaskReceiver) X(CL2_CreateIdAreaReceiver) \
    X(CL2_CreateIdAreaReceiverEx) X(CL2_RegisterIdArea) X(CL2_UnregisterIdArea) X(CL2_CreateArrayReceiver) \
    X(CL2_Read) X(CL2_ReadArrayReceiver) X(CL2_GetMsgCount) X(CL2_LostMessages) X(CL2_DeleteReceiver)

extern "C" {

// The list puts nothing but a space between its entries, so the row macro has to bring its own
// separator. The end marker must stay last, as the table carries no count.
static const EXPORT_TABLE_ROW s_exports[] = {CL2_EXPORTS(EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};
// The list for this table stands in the header, beside the parameter records of the functions it
// names.
static const EXPORT_TABLE_ROW s_appExports[] = {CL2_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};

// Hooks other than the two handled here pass through and get ERR_OK as well.
static RTS_RESULT CmpTiqCanL2Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    // The setting is read at this one hook, so changing it later has no effect here until the next
    // initialisation.
    if (ulHook == CH_INIT2) {
        // Starts at 0, so the flag stays off if the call leaves the variable untouched; its result
        // is not checked.
        RTS_I32 v = 0;
        SettgGetIntValue("CmpTiqCanL2", "PersistentBaudrate", &v, 0, 0);
        // Every value other than 0, negative ones included, switches the flag on.
        cl2::g_bPersistentBaudrate = v != 0;
    } else if (ulHook == CH_EXIT) {
        /* Nets whose driver did not unregister them are removed with their queues and pools. */
        for (RTS_UI8 i = 0; i < CL2_MAX_NETS; i++)
            if (cl2::g_nets[i] != nullptr)
                CL2_CmdUnRegister(i);
    }
    // The results of the setting call and of CL2_CmdUnRegister are not passed on to the caller of
    // the hook.
    return ERR_OK;
}

// Has to follow the tables and the hook, because it names these static objects.
COMPONENT_FRAME(CmpTiqCanL2, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpTiqCanL2Hook);

} // extern "C"
