// CAN layer 2: up to 12 CAN nets served by registered mini drivers; applications open handles on
// a net, create and write messages, receive through receivers and read diagnosis counters. Results
// are 16-bit codes, returned or written through an optional last pointer to an i16.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

RTS_RESULT CmpTiqCanL2__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_RESULT CmpTiqCanL2__ExportFunctions(void);
RTS_RESULT CmpTiqCanL2__ImportFunctions(void);
RTS_UI32 CmpTiqCanL2__GetVersion(void);
RTS_RESULT CmpTiqCanL2__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Result codes */
#define CL2_OK 0
#define CL2_ERR_ID 10202          /* invalid identifier or flag combination */
#define CL2_ERR_BAUDRATE 10203
#define CL2_ERR_NO_MEMORY 10204   /* also an identifier-area receiver with a mode other than 0 */
#define CL2_ERR_NET_ID 10205      /* net id above 11, net not registered or already registered */
#define CL2_ERR_PRIORITY 10206
#define CL2_ERR_HANDLE 10207      /* null handle, FD message on a classic handle, services not provided */
#define CL2_ERR_MESSAGE 10208
#define CL2_ERR_RECEIVER 10209
#define CL2_ERR_NET 10210         /* net not registered or not running, driver lacks the command or failed */
#define CL2_ERR_RANGE 10224       /* null output record, invalid identifier range or array */
#define CL2_ERR_CYCLIC 10225
#define CL2_ERR_FD 10226          /* FD opens; a default baud rate could not be written */
#define CL2_ERR_NULL_HANDLE 10249

#define CL2_MAX_NETS 12
#define CL2_PRIORITIES 8
#define CL2_DEFAULT_TX_QUEUE 100

/* Bits of the id word */
#define CL2_ID_29BIT 0x20000000u
#define CL2_ID_RTR 0x40000000u
#define CL2_ID_TRANSMIT 0x80000000u
#define CL2_ID_MASK_29 0x1FFFFFFFu
#define CL2_ID_MASK_11 0x7FFu

/* One CAN message; a classic message ends after byFdLength (20 bytes), an FD message holds 84. */
typedef struct tagCL2Message {
    RTS_UI32 ulId;
    RTS_UI8 abyData[8];
    RTS_UI32 ulTimeStamp;
    RTS_UI8 byLength;   /* bits 0..3 length, bits 4..6 transmit priority */
    RTS_UI8 byNetId;
    RTS_UI8 byFd;
    RTS_UI8 byFdLength;
    RTS_UI8 abyFdData[64];
} CL2Message;
#define CL2_CLASSIC_MSG_SIZE 20u
#define CL2_FD_MSG_SIZE 84u

/* Status of one net, written by its driver. */
typedef struct tagCL2NetStatus {
    RTS_UI32 ulTxCounter;
    RTS_UI32 ulRxCounter;
    RTS_UI32 ulRxErrCounter;
    RTS_UI32 ulTxErrCounter;
    RTS_UI32 ulLostCounter;
    RTS_I16 sBusAlarm;
    RTS_UI8 byBusState;  /* 0 none, 1 started, 2 error active, 3 warning, 4 passive, 5 bus off */
    RTS_UI8 byBusLoad;
} CL2NetStatus;

/* The command table of a mini driver, in slot order. */
typedef RTS_UI16 (*CL2_PF_REGISTER)(RTS_UI8 byNet);
typedef RTS_UI16 (*CL2_PF_INIT)(RTS_UI8 byNet, RTS_UI16 usBaud);
typedef RTS_UI8 (*CL2_PF_SEND)(RTS_UI8 byNet, CL2Message *pMsg, RTS_UI8 byPrio, RTS_I16 *psError);
typedef RTS_UI16 (*CL2_PF_RECEIVE)(RTS_UI8 byNet);
typedef RTS_UI16 (*CL2_PF_GETINFO)(RTS_UI8 byNet, RTS_UI8 *pbyInfo5);
typedef RTS_UI16 (*CL2_PF_DISPOSE)(RTS_UI8 byNet);
typedef RTS_UI16 (*CL2_PF_IDENTIFY)(RTS_UI8 byNet);
typedef CL2Message *(*CL2_PF_SETCYCLICMSG)(RTS_UI8 byNet, RTS_UI8 bySelector, CL2Message *pMsg, RTS_I16 *psError);
typedef RTS_UI16 (*CL2_PF_SETCYCLE)(RTS_UI8 byNet, RTS_UI8 bySelector, RTS_UI32 ulCycle);
typedef RTS_UI16 (*CL2_PF_SETMASK)(RTS_UI8 byNet);
typedef RTS_UI16 (*CL2_PF_RESETALARM)(RTS_UI8 byNet);
typedef RTS_UI16 (*CL2_PF_SETCIASTATE)(RTS_UI8 byNet, RTS_UI8 byState);
typedef RTS_UI16 (*CL2_PF_FDINIT)(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usDataBaud);

typedef struct tagCL2DriverCommands {
    CL2_PF_REGISTER pfRegister;
    CL2_PF_INIT pfInit;
    CL2_PF_SEND pfSend;
    CL2_PF_RECEIVE pfReceive;
    CL2_PF_GETINFO pfGetInfo;
    CL2_PF_DISPOSE pfDispose;
    CL2_PF_IDENTIFY pfIdentify;
    CL2_PF_SETCYCLICMSG pfSetCyclicMsg;
    CL2_PF_SETCYCLE pfSetCycle;
    CL2_PF_SETMASK pfSetMask;
    CL2_PF_RESETALARM pfResetAlarm;
    CL2_PF_SETCIASTATE pfSetCiAState;
} CL2DriverCommands;

typedef struct tagCL2Diagnosis {
    RTS_UI16 usBaudrate;
    RTS_UI16 usDataBaudrate;
    RTS_UI8 byFdPool;
    RTS_UI8 byBusLoad;
    RTS_UI8 byBusAlarm;
    RTS_I16 sBusState;
    RTS_UI64 ulTxCounter;
    RTS_UI64 ulTxErrCounter;
    RTS_UI64 ulRxCounter;
    RTS_UI64 ulRxErrCounter;
    RTS_UI64 ulLostCounter;
    RTS_UI64 ulRxPoolFree;
    RTS_UI64 ulRxQueueLength;
    RTS_UI64 ulTxPoolFree;
    RTS_UI64 ulTxQueueLength;
} CL2Diagnosis;

/* An array receiver entry: 11-bit identifier word and the slot's message. */
typedef struct tagCL2ArrayEntry {
    RTS_UI32 ulId;
    CL2Message *pMsg;
} CL2ArrayEntry;

typedef void *CL2_HANDLE;
typedef void *CL2_HRECEIVER;

/* Driver side */
RTS_UI16 CL2_CmdRegister(RTS_UI8 byNet, const CL2DriverCommands *pCmds, RTS_UI64 ulTxQueue, CL2NetStatus **ppStatus);
RTS_UI16 CL2_CmdRegister2(RTS_UI8 byNet, const CL2DriverCommands *pCmds, CL2_PF_FDINIT *ppfFdInit, RTS_UI64 ulTxQueue,
                          CL2NetStatus **ppStatus);
RTS_UI16 CL2_CmdUnRegister(RTS_UI8 byNet);
RTS_UI64 CL2_GetTxQueueLength(RTS_UI8 byNet, RTS_I16 *pResult);
CL2Message *CL2_MsgAlloc(RTS_UI8 byNet, RTS_I16 *pResult);
CL2Message *CL2_FdMsgAlloc(RTS_UI8 byNet, RTS_I16 *pResult);
RTS_UI8 *CL2_MsgGetData(CL2Message *pMsg);
RTS_UI16 CL2_MsgFree(RTS_UI8 byNet, CL2Message *pMsg);
RTS_UI16 CL2_MsgSendAcknIRQ(RTS_UI8 byNet, CL2Message *pMsg);
RTS_UI16 CL2_MsgSendAcknNoIRQ(RTS_UI8 byNet, CL2Message *pMsg);
RTS_UI16 CL2_MsgPutRQueue(RTS_UI8 byNet, CL2Message *pMsg);
CL2Message *CL2_MsgClone(RTS_UI8 byNet, CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI32 CL2_GetSupplierVersion(RTS_UI32 ulIgnored);

/* Handles */
RTS_UI64 CL2_DriverGetSize(RTS_UI8 byNet, RTS_UI8 byIgnored, RTS_UI64 ulTxMessages, RTS_I16 *pResult);
CL2_HANDLE CL2_DriverOpenH(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usIgnored, RTS_UI64 ulTxMessages, RTS_I16 *pResult);
CL2_HANDLE CL2_DriverOpenP(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usIgnored, RTS_UI64 ulMemLength, void *pMemory,
                           RTS_I16 *pResult);
RTS_UI64 CL2_FdDriverGetSize(RTS_UI8 byNet, RTS_UI8 byIgnored, RTS_UI64 ulTxMessages, RTS_I16 *pResult);
CL2_HANDLE CL2_FdDriverOpenH(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usDataBaud, RTS_UI64 ulTxMessages, RTS_I16 *pResult);
CL2_HANDLE CL2_FdDriverOpenP(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usDataBaud, RTS_UI64 ulMemLength, void *pMemory,
                             RTS_I16 *pResult);
RTS_UI16 CL2_DriverClose(CL2_HANDLE hHandle);

/* Messages */
CL2Message *CL2_CreateMessage(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI8 byLength, RTS_UI8 byRtr, RTS_UI8 by29Bit,
                              RTS_I16 *pResult);
CL2Message *CL2_CreateFdMessage(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI8 byLength, RTS_UI8 by29Bit, RTS_UI8 byBrs,
                                RTS_I16 *pResult);
RTS_UI16 CL2_FreeMessage(CL2Message *pMsg);
CL2Message *CL2_CloneMessage(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 *CL2_GetMessageDataPointer(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 *CL2_GetMessageDataPointer2(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI32 CL2_GetMessageId(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_GetMessageLength(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI32 CL2_GetTimeStamp(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_IsFdMessage(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_IsBitrateSwitchingBitEnabled(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_IsErrorStateIndicatorBitEnabled(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_Is29BitIdMessage(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_IsRTRMessage(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_IsTransmitMessage(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_GetNetId(CL2Message *pMsg, RTS_I16 *pResult);

/* Transmission */
RTS_UI16 CL2_Write(CL2_HANDLE hHandle, CL2Message *pMsg, RTS_UI8 byPrio, RTS_UI8 byIgnored);
RTS_UI8 CL2_IsSendingActive(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI16 CL2_EnableSyncService(CL2_HANDLE hHandle, RTS_UI32 ulSyncId, RTS_UI8 byIgnored1, RTS_UI8 byIgnored2,
                               RTS_UI32 ulCycle, RTS_UI32 ulIgnored3, RTS_UI32 ulIgnored4);
RTS_UI16 CL2_DisableSyncService(CL2_HANDLE hHandle);
RTS_UI16 CL2_EnableTimeService(CL2_HANDLE hHandle);
RTS_UI16 CL2_UpdateTimeService(CL2_HANDLE hHandle);
RTS_UI16 CL2_DisableTimeService(CL2_HANDLE hHandle);
void *CL2_CstCycleOpen(CL2_HANDLE hHandle, RTS_I16 *pResult);
void *CL2_CstCycleUpdate(void *hCycle, RTS_I16 *pResult);
void *CL2_CstCycleClose(void *hCycle, RTS_I16 *pResult);
RTS_UI16 CL2_CstCycleStart(void *hCycle);
RTS_UI16 CL2_CstCycleStop(void *hCycle);

/* Diagnosis */
RTS_UI16 CL2_GetBaudrate(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI8 CL2_GetBusload(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_I16 CL2_GetBusState(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI8 CL2_GetBusAlarm(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetTransmitCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetTransmitErrorCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetReceiveCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetReceiveErrorCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetLostCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetTransmitQueueLength(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetReceiveQueueLength(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetReceivePoolSize(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetTransmitPoolSize(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI16 CL2_GetDiagnosis(CL2_HANDLE hHandle, CL2Diagnosis *pDiag);
RTS_UI16 CL2_ResetBusAlarm(CL2_HANDLE hHandle);
RTS_UI8 CL2_GetCiAState(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI16 CL2_SetCiAState(CL2_HANDLE hHandle, RTS_UI8 byState);
RTS_UI32 CL2_GetProperty(RTS_UI32 ulIgnored);

/* Receivers */
CL2_HRECEIVER CL2_CreateSingleIdReceiver(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI8 byRtr, RTS_UI8 by29Bit,
                                         RTS_UI8 byTransmit, RTS_UI8 byNewestOnly, RTS_UI16 usEvent, RTS_UI8 byTag,
                                         RTS_I16 *pResult);
CL2_HRECEIVER CL2_CreateMaskReceiver(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI32 ulIdMask, RTS_UI8 byRtr,
                                     RTS_UI8 byRtrMask, RTS_UI8 by29Bit, RTS_UI8 by29BitMask, RTS_UI8 byTransmit,
                                     RTS_UI8 byTransmitMask, RTS_UI8 byNewestOnly, RTS_UI16 usEvent, RTS_UI8 byTag,
                                     RTS_I16 *pResult);
CL2_HRECEIVER CL2_CreateIdAreaReceiver(CL2_HANDLE hHandle, RTS_UI8 byMode, RTS_UI16 usEvent, RTS_UI8 byTag,
                                       RTS_I16 *pResult);
CL2_HRECEIVER CL2_CreateIdAreaReceiverEx(CL2_HANDLE hHandle, RTS_UI8 byMode, RTS_UI8 byNewestFirst, RTS_UI16 usEvent,
                                         RTS_UI8 byTag, RTS_I16 *pResult);
RTS_UI16 CL2_RegisterIdArea(CL2_HRECEIVER hReceiver, RTS_UI32 ulFirst, RTS_UI32 ulLast, RTS_UI8 byRtr,
                            RTS_UI8 byCheckRtr, RTS_UI8 by29Bit, RTS_UI8 byCheck29Bit, RTS_UI8 byTransmit,
                            RTS_UI8 byCheckTransmit);
RTS_UI16 CL2_UnregisterIdArea(CL2_HRECEIVER hReceiver, RTS_UI32 ulFirst, RTS_UI32 ulLast, RTS_UI8 b1, RTS_UI8 b2,
                              RTS_UI8 b3, RTS_UI8 b4, RTS_UI8 b5);
CL2_HRECEIVER CL2_CreateArrayReceiver(CL2_HANDLE hHandle, CL2ArrayEntry *pEntries, RTS_UI64 ulEntries,
                                      RTS_UI16 usEvent, RTS_UI8 byTag, RTS_I16 *pResult);
CL2Message *CL2_Read(CL2_HRECEIVER hReceiver, RTS_UI64 *pulCount, RTS_I16 *pResult);
CL2Message *CL2_ReadArrayReceiver(CL2_HRECEIVER hReceiver, RTS_UI64 ulIndex, RTS_UI64 *pulCount, RTS_I16 *pResult);
RTS_UI64 CL2_GetMsgCount(CL2_HRECEIVER hReceiver, RTS_I16 *pResult);
RTS_UI64 CL2_LostMessages(CL2_HRECEIVER hReceiver, RTS_I16 *pResult);
RTS_UI16 CL2_DeleteReceiver(CL2_HRECEIVER hReceiver);

/* Event class of the identifier events posted when a watched standard frame is queued. */
#define CL2_ID_EVENT_CLASS 16

#ifdef __cplusplus
}
#endif
