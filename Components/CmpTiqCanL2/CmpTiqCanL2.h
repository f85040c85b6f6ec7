// CAN layer 2: up to 12 CAN nets served by registered mini drivers; applications open handles on
// a net, create and write messages, receive through receivers and read diagnosis counters. Results
// are 16-bit codes, returned or written through an optional last pointer to an i16.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Stands inside the extern "C" block, as does COMPONENT_FRAME in the source file; both must name
// the same component.
COMPONENT_FRAME_DECLARE(CmpTiqCanL2)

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
    // Identifier in bits 0..28, flags in bits 29..31. A 29-bit identifier 0x123 is stored as
    // 0x20000123, an 11-bit remote request for 0x123 as 0x40000123. Mask with CL2_ID_MASK_29 or
    // CL2_ID_MASK_11 before comparing plain identifiers.
    RTS_UI32 ulId;
    // Starts at offset 4 and is present in both message sizes.
    RTS_UI8 abyData[8];
    RTS_UI32 ulTimeStamp;
    // Two values share this byte, so it must be masked: 0x38 means length 8 and priority 3. The
    // three priority bits give 0..7, which matches CL2_PRIORITIES. Four length bits end at 15, so
    // 64 data bytes cannot be stated here as a plain byte count.
    RTS_UI8 byLength;   /* bits 0..3 length, bits 4..6 transmit priority */
    // Valid numbers are 0..11, below CL2_MAX_NETS. Functions that take only a message have no
    // other source for the net.
    RTS_UI8 byNetId;
    RTS_UI8 byFd;
    // Offset 19, the last byte that a classic message owns.
    RTS_UI8 byFdLength;
    // Starts at offset 20, exactly where a classic message ends. Touching it in a classic message
    // reaches into memory behind that message, so find out the kind first.
    RTS_UI8 abyFdData[64];
} CL2Message;
// The sum of the fields up to byFdLength: 4 + 8 + 4 + 4 single bytes = 20. The number is written
// out by hand and must follow any change of the fields.
#define CL2_CLASSIC_MSG_SIZE 20u
// 20 + 64 = 84, which is also sizeof(CL2Message). A plain structure assignment or a memcpy of
// sizeof therefore moves 84 bytes even when the message is a classic one; copy by the size of its
// kind instead.
#define CL2_FD_MSG_SIZE 84u

/* Status of one net, written by its driver. */
typedef struct tagCL2NetStatus {
    // The counters have 32 bits and go from 4294967295 back to 0. Compare two readings by unsigned
    // subtraction, which stays correct across one wrap.
    RTS_UI32 ulTxCounter;
    RTS_UI32 ulRxCounter;
    RTS_UI32 ulRxErrCounter;
    RTS_UI32 ulTxErrCounter;
    RTS_UI32 ulLostCounter;
    // Signed and 16 bits wide here, while CL2_GetBusAlarm and CL2Diagnosis give the alarm as 8
    // bits.
    RTS_I16 sBusAlarm;
    // One byte here, but CL2_GetBusState and CL2Diagnosis report it as a signed 16-bit value.
    RTS_UI8 byBusState;  /* 0 none, 1 started, 2 error active, 3 warning, 4 passive, 5 bus off */
    RTS_UI8 byBusLoad;
} CL2NetStatus;

/* The command table of a mini driver, in slot order. */
typedef RTS_UI16 (*CL2_PF_REGISTER)(RTS_UI8 byNet);
// Carries a single baud rate. The variant with a second rate for the data phase is CL2_PF_FDINIT.
typedef RTS_UI16 (*CL2_PF_INIT)(RTS_UI8 byNet, RTS_UI16 usBaud);
// The returned byte and the error code are separate: the error goes through psError, whereas the
// slots returning RTS_UI16 have no such pointer.
typedef RTS_UI8 (*CL2_PF_SEND)(RTS_UI8 byNet, CL2Message *pMsg, RTS_UI8 byPrio, RTS_I16 *psError);
typedef RTS_UI16 (*CL2_PF_RECEIVE)(RTS_UI8 byNet);
// The type carries no length for pbyInfo5, so the buffer size is an agreement between the caller
// and the driver that the compiler cannot check.
typedef RTS_UI16 (*CL2_PF_GETINFO)(RTS_UI8 byNet, RTS_UI8 *pbyInfo5);
typedef RTS_UI16 (*CL2_PF_DISPOSE)(RTS_UI8 byNet);
typedef RTS_UI16 (*CL2_PF_IDENTIFY)(RTS_UI8 byNet);
// The one slot that returns a message pointer; as in the send slot, the error code takes the way
// through psError.
typedef CL2Message *(*CL2_PF_SETCYCLICMSG)(RTS_UI8 byNet, RTS_UI8 bySelector, CL2Message *pMsg, RTS_I16 *psError);
// Uses the same net and selector pair as CL2_PF_SETCYCLICMSG, but passes the cycle on its own.
typedef RTS_UI16 (*CL2_PF_SETCYCLE)(RTS_UI8 byNet, RTS_UI8 bySelector, RTS_UI32 ulCycle);
typedef RTS_UI16 (*CL2_PF_SETMASK)(RTS_UI8 byNet);
typedef RTS_UI16 (*CL2_PF_RESETALARM)(RTS_UI8 byNet);
// Drivers are addressed by net number, applications by handle; CL2_SetCiAState takes a handle with
// the same state byte.
typedef RTS_UI16 (*CL2_PF_SETCIASTATE)(RTS_UI8 byNet, RTS_UI8 byState);
// Not a slot of CL2DriverCommands. It is passed separately to CL2_CmdRegister2, which keeps the
// table the same for classic and FD drivers.
typedef RTS_UI16 (*CL2_PF_FDINIT)(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usDataBaud);

// Twelve pointers without a size or version field, 96 bytes with 8-byte pointers. Layer and driver
// rely on the position alone, so reordering or removing a slot makes a driver built with the old
// order receive the wrong calls. A command that the driver lacks is reported to the caller as
// CL2_ERR_NET.
typedef struct tagCL2DriverCommands {
    CL2_PF_REGISTER pfRegister;
    CL2_PF_INIT pfInit;
    // Third slot, at offset 16. Its signature differs from its neighbours, so a shifted table
    // would call a function with the wrong arguments.
    CL2_PF_SEND pfSend;
    CL2_PF_RECEIVE pfReceive;
    CL2_PF_GETINFO pfGetInfo;
    CL2_PF_DISPOSE pfDispose;
    CL2_PF_IDENTIFY pfIdentify;
    CL2_PF_SETCYCLICMSG pfSetCyclicMsg;
    CL2_PF_SETCYCLE pfSetCycle;
    CL2_PF_SETMASK pfSetMask;
    CL2_PF_RESETALARM pfResetAlarm;
    // Last slot, at offset 88. A table from a driver built before a further slot was added would
    // end here, and nothing in it tells the reader so.
    CL2_PF_SETCIASTATE pfSetCiAState;
} CL2DriverCommands;

// Filled by CL2_GetDiagnosis in memory of the caller. With 8-byte alignment the small fields take
// offsets 0..9, padding follows up to 16, and nine 64-bit values bring the record to 88 bytes. The
// assertions at the end of the header do not cover it, so a changed layout raises no compile
// error.
typedef struct tagCL2Diagnosis {
    RTS_UI16 usBaudrate;
    // The second rate, as given to the FD opens in usDataBaud; the classic opens have no such
    // parameter.
    RTS_UI16 usDataBaudrate;
    RTS_UI8 byFdPool;
    RTS_UI8 byBusLoad;
    RTS_UI8 byBusAlarm;
    // At offset 8: byte 7 is padding, because the three single bytes before it end at 6.
    RTS_I16 sBusState;
    // 64 bits wide, while CL2NetStatus counts in 32 bits. A number that comes from there still
    // wraps at 4294967296, so the wider type does not promise a count without wraps.
    RTS_UI64 ulTxCounter;
    RTS_UI64 ulTxErrCounter;
    RTS_UI64 ulRxCounter;
    RTS_UI64 ulRxErrCounter;
    RTS_UI64 ulLostCounter;
    // This and the three fields after it have no counterpart in CL2NetStatus: they describe pools
    // and queues, not what a driver writes into its status record.
    RTS_UI64 ulRxPoolFree;
    RTS_UI64 ulRxQueueLength;
    RTS_UI64 ulTxPoolFree;
    RTS_UI64 ulTxQueueLength;
} CL2Diagnosis;

/* An array receiver entry: 11-bit identifier word and the slot's message. */
typedef struct tagCL2ArrayEntry {
    // Standard identifiers end at 0x7FF, the value of CL2_ID_MASK_11.
    RTS_UI32 ulId;
    // With 8-byte pointers this sits at offset 8, so one entry takes 16 bytes and an array of 10
    // takes 160.
    CL2Message *pMsg;
} CL2ArrayEntry;

// Both handle types are plain void pointers. The compiler accepts a receiver where a net handle is
// expected, and a message for either, so mixing them up shows no error when building.
typedef void *CL2_HANDLE;
typedef void *CL2_HRECEIVER;

/* Driver side */
RTS_UI16 CL2_CmdRegister(RTS_UI8 byNet, const CL2DriverCommands *pCmds, RTS_UI64 ulTxQueue, CL2NetStatus **ppStatus);
// Differs from CL2_CmdRegister by ppfFdInit, the way for a driver to offer the FD initialisation.
// ppStatus is a pointer to a pointer: the driver gets the record there that it then updates
// through CL2StatusSet and CL2StatusAdd. A net number above 11 or one already registered gives
// CL2_ERR_NET_ID.
RTS_UI16 CL2_CmdRegister2(RTS_UI8 byNet, const CL2DriverCommands *pCmds, CL2_PF_FDINIT *ppfFdInit, RTS_UI64 ulTxQueue,
                          CL2NetStatus **ppStatus);
// Also called by the exit hook for each net still registered. The queues and pools go with the
// net, so a driver must have stopped using its messages before.
RTS_UI16 CL2_CmdUnRegister(RTS_UI8 byNet);
RTS_UI64 CL2_GetTxQueueLength(RTS_UI8 byNet, RTS_I16 *pResult);
CL2Message *CL2_MsgAlloc(RTS_UI8 byNet, RTS_I16 *pResult);
// Needed when abyFdData will be used; a classic message has room for just the first 20 bytes.
CL2Message *CL2_FdMsgAlloc(RTS_UI8 byNet, RTS_I16 *pResult);
// Has no result pointer, unlike CL2_GetMessageDataPointer, so the returned pointer is all the
// caller learns.
RTS_UI8 *CL2_MsgGetData(CL2Message *pMsg);
// The net is passed beside the message; CL2_FreeMessage takes the message alone.
RTS_UI16 CL2_MsgFree(RTS_UI8 byNet, CL2Message *pMsg);
RTS_UI16 CL2_MsgSendAcknIRQ(RTS_UI8 byNet, CL2Message *pMsg);
RTS_UI16 CL2_MsgSendAcknNoIRQ(RTS_UI8 byNet, CL2Message *pMsg);
RTS_UI16 CL2_MsgPutRQueue(RTS_UI8 byNet, CL2Message *pMsg);
// The driver names the net itself. CL2_CloneMessage has no such argument, which leaves byNetId as
// the only net number it is given.
CL2Message *CL2_MsgClone(RTS_UI8 byNet, CL2Message *pMsg, RTS_I16 *pResult);
// The argument is unused by its name, but it stays part of the signature and of the application
// record, where it places the result at offset 4.
RTS_UI32 CL2_GetSupplierVersion(RTS_UI32 ulIgnored);

/* Handles */
RTS_UI64 CL2_DriverGetSize(RTS_UI8 byNet, RTS_UI8 byIgnored, RTS_UI64 ulTxMessages, RTS_I16 *pResult);
CL2_HANDLE CL2_DriverOpenH(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usIgnored, RTS_UI64 ulTxMessages, RTS_I16 *pResult);
// Takes the length of the caller's memory instead of a message count, so ask CL2_DriverGetSize for
// the bytes that a count needs before providing the memory. CL2_DriverOpenH takes the count
// directly and no memory.
CL2_HANDLE CL2_DriverOpenP(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usIgnored, RTS_UI64 ulMemLength, void *pMemory,
                           RTS_I16 *pResult);
// Use this one for FD handles, not the classic query. For 100 messages the message bodies alone
// take 8400 bytes instead of 2000.
RTS_UI64 CL2_FdDriverGetSize(RTS_UI8 byNet, RTS_UI8 byIgnored, RTS_UI64 ulTxMessages, RTS_I16 *pResult);
// usDataBaud stands where the classic open has usIgnored. The two signatures are otherwise equal,
// so calling the wrong one compiles without complaint.
CL2_HANDLE CL2_FdDriverOpenH(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usDataBaud, RTS_UI64 ulTxMessages, RTS_I16 *pResult);
// Pairs with CL2_FdDriverGetSize in the way the classic open pairs with CL2_DriverGetSize.
CL2_HANDLE CL2_FdDriverOpenP(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16 usDataBaud, RTS_UI64 ulMemLength, void *pMemory,
                             RTS_I16 *pResult);
// The same call closes handles from all four opens, as there is no separate one for FD or for
// memory given by the caller.
RTS_UI16 CL2_DriverClose(CL2_HANDLE hHandle);

/* Messages */
CL2Message *CL2_CreateMessage(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI8 byLength, RTS_UI8 byRtr, RTS_UI8 by29Bit,
                              RTS_I16 *pResult);
// The flags are not in the order of CL2_CreateMessage: by29Bit comes directly after the length,
// and byBrs takes the last place. There is no byRtr, since CAN FD has no remote frames. All are
// single bytes, so swapped arguments go unnoticed. A classic handle is refused with
// CL2_ERR_HANDLE.
CL2Message *CL2_CreateFdMessage(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI8 byLength, RTS_UI8 by29Bit, RTS_UI8 byBrs,
                                RTS_I16 *pResult);
RTS_UI16 CL2_FreeMessage(CL2Message *pMsg);
CL2Message *CL2_CloneMessage(CL2Message *pMsg, RTS_I16 *pResult);
// The data may lie in abyData or in abyFdData, so callers should take this pointer and not pick a
// field themselves.
RTS_UI8 *CL2_GetMessageDataPointer(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 *CL2_GetMessageDataPointer2(CL2Message *pMsg, RTS_I16 *pResult);
// The flags in the upper three bits of the id word have their own queries: CL2_Is29BitIdMessage,
// CL2_IsRTRMessage and CL2_IsTransmitMessage.
RTS_UI32 CL2_GetMessageId(CL2Message *pMsg, RTS_I16 *pResult);
// Preferable to reading byLength directly, which also holds the priority: a raw 0x38 would read as
// 56 instead of 8.
RTS_UI8 CL2_GetMessageLength(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI32 CL2_GetTimeStamp(CL2Message *pMsg, RTS_I16 *pResult);
// In these queries the answer is the return value and the code goes to pResult. A caller that
// passes no pResult sees just the byte and cannot learn about an error from a code.
RTS_UI8 CL2_IsFdMessage(CL2Message *pMsg, RTS_I16 *pResult);
// The bitrate switch and the error state indicator are bits of CAN FD frames; classic frames do
// not have them.
RTS_UI8 CL2_IsBitrateSwitchingBitEnabled(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_IsErrorStateIndicatorBitEnabled(CL2Message *pMsg, RTS_I16 *pResult);
// Corresponds to CL2_ID_29BIT, bit 29 of the id word.
RTS_UI8 CL2_Is29BitIdMessage(CL2Message *pMsg, RTS_I16 *pResult);
// Corresponds to CL2_ID_RTR, bit 30 of the id word.
RTS_UI8 CL2_IsRTRMessage(CL2Message *pMsg, RTS_I16 *pResult);
// Corresponds to CL2_ID_TRANSMIT, bit 31 of the id word.
RTS_UI8 CL2_IsTransmitMessage(CL2Message *pMsg, RTS_I16 *pResult);
RTS_UI8 CL2_GetNetId(CL2Message *pMsg, RTS_I16 *pResult);

/* Transmission */
RTS_UI16 CL2_Write(CL2_HANDLE hHandle, CL2Message *pMsg, RTS_UI8 byPrio, RTS_UI8 byIgnored);
// A state at the moment of the call; another thread can change it before the caller acts on it.
RTS_UI8 CL2_IsSendingActive(CL2_HANDLE hHandle, RTS_I16 *pResult);
// Just the handle, the identifier and the cycle have meaningful names; the ignored parameters keep
// their places in the call and in the record. Where services are not provided the code is
// CL2_ERR_HANDLE, so that code does not prove a bad handle.
RTS_UI16 CL2_EnableSyncService(CL2_HANDLE hHandle, RTS_UI32 ulSyncId, RTS_UI8 byIgnored1, RTS_UI8 byIgnored2,
                               RTS_UI32 ulCycle, RTS_UI32 ulIgnored3, RTS_UI32 ulIgnored4);
RTS_UI16 CL2_DisableSyncService(CL2_HANDLE hHandle);
RTS_UI16 CL2_EnableTimeService(CL2_HANDLE hHandle);
RTS_UI16 CL2_UpdateTimeService(CL2_HANDLE hHandle);
RTS_UI16 CL2_DisableTimeService(CL2_HANDLE hHandle);
// Cycle handles are a third kind of void pointer, besides net handles and receivers, and are
// equally unchecked by the compiler.
void *CL2_CstCycleOpen(CL2_HANDLE hHandle, RTS_I16 *pResult);
void *CL2_CstCycleUpdate(void *hCycle, RTS_I16 *pResult);
// Returns a pointer and gives its code through pResult, unlike CL2_DriverClose and
// CL2_DeleteReceiver, which return the code.
void *CL2_CstCycleClose(void *hCycle, RTS_I16 *pResult);
RTS_UI16 CL2_CstCycleStart(void *hCycle);
RTS_UI16 CL2_CstCycleStop(void *hCycle);

/* Diagnosis */
RTS_UI16 CL2_GetBaudrate(CL2_HANDLE hHandle, RTS_I16 *pResult);
// The getters of a single value share one form: value returned, code through the optional pResult.
// Pass pResult wherever a value such as 0 must be told apart from a failed call.
RTS_UI8 CL2_GetBusload(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_I16 CL2_GetBusState(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI8 CL2_GetBusAlarm(CL2_HANDLE hHandle, RTS_I16 *pResult);
// Returned as 64 bits although the driver counts in 32, so see the wrap described at CL2NetStatus.
RTS_UI64 CL2_GetTransmitCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetTransmitErrorCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetReceiveCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetReceiveErrorCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetLostCounter(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetTransmitQueueLength(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetReceiveQueueLength(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetReceivePoolSize(CL2_HANDLE hHandle, RTS_I16 *pResult);
RTS_UI64 CL2_GetTransmitPoolSize(CL2_HANDLE hHandle, RTS_I16 *pResult);
// A null pDiag gives CL2_ERR_RANGE. The status fields are read one by one while the driver keeps
// writing, so the record is no snapshot: a transmit count and an error count in it may belong to
// slightly different moments.
RTS_UI16 CL2_GetDiagnosis(CL2_HANDLE hHandle, CL2Diagnosis *pDiag);
// Needs support from the driver; the command table has pfResetAlarm for it, and a driver without
// the command leads to CL2_ERR_NET.
RTS_UI16 CL2_ResetBusAlarm(CL2_HANDLE hHandle);
RTS_UI8 CL2_GetCiAState(CL2_HANDLE hHandle, RTS_I16 *pResult);
// The driver's counterpart is the pfSetCiAState slot, the last in the command table.
RTS_UI16 CL2_SetCiAState(CL2_HANDLE hHandle, RTS_UI8 byState);
// Takes neither a handle nor a result pointer, so it cannot refer to a particular net.
RTS_UI32 CL2_GetProperty(RTS_UI32 ulIgnored);

/* Receivers */
CL2_HRECEIVER CL2_CreateSingleIdReceiver(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI8 byRtr, RTS_UI8 by29Bit,
                                         RTS_UI8 byTransmit, RTS_UI8 byNewestOnly, RTS_UI16 usEvent, RTS_UI8 byTag,
                                         RTS_I16 *pResult);
// Identifier, remote, 29-bit and transmit flag each come with a mask directly behind them. Six of
// these arguments are neighbouring bytes, so a value and its mask can be swapped without a
// warning.
CL2_HRECEIVER CL2_CreateMaskReceiver(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI32 ulIdMask, RTS_UI8 byRtr,
                                     RTS_UI8 byRtrMask, RTS_UI8 by29Bit, RTS_UI8 by29BitMask, RTS_UI8 byTransmit,
                                     RTS_UI8 byTransmitMask, RTS_UI8 byNewestOnly, RTS_UI16 usEvent, RTS_UI8 byTag,
                                     RTS_I16 *pResult);
// Takes no identifiers; the ranges are added afterwards with CL2_RegisterIdArea. Modes other than
// 0 are refused with CL2_ERR_NO_MEMORY, which then says nothing about memory.
CL2_HRECEIVER CL2_CreateIdAreaReceiver(CL2_HANDLE hHandle, RTS_UI8 byMode, RTS_UI16 usEvent, RTS_UI8 byTag,
                                       RTS_I16 *pResult);
// byNewestFirst is inserted before usEvent. It is a different option from byNewestOnly of the
// single and mask receivers.
CL2_HRECEIVER CL2_CreateIdAreaReceiverEx(CL2_HANDLE hHandle, RTS_UI8 byMode, RTS_UI8 byNewestFirst, RTS_UI16 usEvent,
                                         RTS_UI8 byTag, RTS_I16 *pResult);
// Each flag is followed by the byte that says whether it is checked. An invalid range gives
// CL2_ERR_RANGE.
RTS_UI16 CL2_RegisterIdArea(CL2_HRECEIVER hReceiver, RTS_UI32 ulFirst, RTS_UI32 ulLast, RTS_UI8 byRtr,
                            RTS_UI8 byCheckRtr, RTS_UI8 by29Bit, RTS_UI8 byCheck29Bit, RTS_UI8 byTransmit,
                            RTS_UI8 byCheckTransmit);
// Takes five bytes after the range, not the six of CL2_RegisterIdArea, so the argument list of the
// registration cannot simply be reused.
RTS_UI16 CL2_UnregisterIdArea(CL2_HRECEIVER hReceiver, RTS_UI32 ulFirst, RTS_UI32 ulLast, RTS_UI8 b1, RTS_UI8 b2,
                              RTS_UI8 b3, RTS_UI8 b4, RTS_UI8 b5);
// ulEntries counts entries, not bytes. An invalid array gives CL2_ERR_RANGE.
CL2_HRECEIVER CL2_CreateArrayReceiver(CL2_HANDLE hHandle, CL2ArrayEntry *pEntries, RTS_UI64 ulEntries,
                                      RTS_UI16 usEvent, RTS_UI8 byTag, RTS_I16 *pResult);
// Three outputs: the message as return value, a count through pulCount and the code through
// pResult.
CL2Message *CL2_Read(CL2_HRECEIVER hReceiver, RTS_UI64 *pulCount, RTS_I16 *pResult);
// For array receivers, where ulIndex is needed in addition; otherwise it has the outputs of
// CL2_Read.
CL2Message *CL2_ReadArrayReceiver(CL2_HRECEIVER hReceiver, RTS_UI64 ulIndex, RTS_UI64 *pulCount, RTS_I16 *pResult);
RTS_UI64 CL2_GetMsgCount(CL2_HRECEIVER hReceiver, RTS_I16 *pResult);
RTS_UI64 CL2_LostMessages(CL2_HRECEIVER hReceiver, RTS_I16 *pResult);
RTS_UI16 CL2_DeleteReceiver(CL2_HRECEIVER hReceiver);

/* Event class of the identifier events posted when a watched standard frame is queued. */
#define CL2_ID_EVENT_CLASS 16

/* Functions for controller application code: one parameter record each, the C function's arguments
   in order and then its result, named after the function. */
typedef struct { RTS_UI8 byNet; RTS_UI16 usBaud; RTS_UI16 usIgnored; RTS_UI64 ulTxMessages; RTS_I16 *pResult; CL2_HANDLE CL2_DriverOpenH; } cl2_driveropenh_struct;
// The function returns nothing: the caller fills the record, passes its address and finds the
// result in the last member. That member has the name of the C function, which is legal because
// members have their own scope.
void cl2_driveropenh(cl2_driveropenh_struct *p);
typedef struct { RTS_UI8 byNet; RTS_UI16 usBaud; RTS_UI16 usIgnored; RTS_UI64 ulMemLength; void *pMemory; RTS_I16 *pResult; CL2_HANDLE CL2_DriverOpenP; } cl2_driveropenp_struct;
void cl2_driveropenp(cl2_driveropenp_struct *p);
typedef struct { RTS_UI8 byNet; RTS_UI8 byIgnored; RTS_UI64 ulTxMessages; RTS_I16 *pResult; RTS_UI64 CL2_DriverGetSize; } cl2_drivergetsize_struct;
void cl2_drivergetsize(cl2_drivergetsize_struct *p);
// Same member types in the same order as cl2_driveropenh_struct, so the two layouts are equal and
// only the function called decides what the third member means.
typedef struct { RTS_UI8 byNet; RTS_UI16 usBaud; RTS_UI16 usDataBaud; RTS_UI64 ulTxMessages; RTS_I16 *pResult; CL2_HANDLE CL2_FdDriverOpenH; } cl2_fddriveropenh_struct;
void cl2_fddriveropenh(cl2_fddriveropenh_struct *p);
typedef struct { RTS_UI8 byNet; RTS_UI16 usBaud; RTS_UI16 usDataBaud; RTS_UI64 ulMemLength; void *pMemory; RTS_I16 *pResult; CL2_HANDLE CL2_FdDriverOpenP; } cl2_fddriveropenp_struct;
void cl2_fddriveropenp(cl2_fddriveropenp_struct *p);
typedef struct { RTS_UI8 byNet; RTS_UI8 byIgnored; RTS_UI64 ulTxMessages; RTS_I16 *pResult; RTS_UI64 CL2_FdDriverGetSize; } cl2_fddrivergetsize_struct;
void cl2_fddrivergetsize(cl2_fddrivergetsize_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI16 CL2_DriverClose; } cl2_driverclose_struct;
void cl2_driverclose(cl2_driverclose_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI32 ulId; RTS_UI8 byLength; RTS_UI8 byRtr; RTS_UI8 by29Bit; RTS_I16 *pResult; CL2Message *CL2_CreateMessage; } cl2_createmessage_struct;
void cl2_createmessage(cl2_createmessage_struct *p);
// by29Bit is at offset 13 and byBrs at 14, where cl2_createmessage_struct has byRtr and by29Bit.
// Both records have 32 bytes, so a mix-up would be read as other flags and not be noticed by size.
typedef struct { CL2_HANDLE hHandle; RTS_UI32 ulId; RTS_UI8 byLength; RTS_UI8 by29Bit; RTS_UI8 byBrs; RTS_I16 *pResult; CL2Message *CL2_CreateFdMessage; } cl2_createfdmessage_struct;
void cl2_createfdmessage(cl2_createfdmessage_struct *p);
typedef struct { CL2Message *pMsg; RTS_UI16 CL2_FreeMessage; } cl2_freemessage_struct;
void cl2_freemessage(cl2_freemessage_struct *p);
typedef struct { CL2Message *pMsg; RTS_I16 *pResult; CL2Message *CL2_CloneMessage; } cl2_clonemessage_struct;
void cl2_clonemessage(cl2_clonemessage_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI32 ulId; RTS_UI8 byRtr; RTS_UI8 by29Bit; RTS_UI8 byTransmit; RTS_UI8 byNewestOnly; RTS_UI16 usEvent; RTS_UI8 byTag; RTS_I16 *pResult; CL2_HRECEIVER CL2_CreateSingleIdReceiver; } cl2_createsingleidreceiver_struct;
void cl2_createsingleidreceiver(cl2_createsingleidreceiver_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI8 byMode; RTS_UI16 usEvent; RTS_UI8 byTag; RTS_I16 *pResult; CL2_HRECEIVER CL2_CreateIdAreaReceiver; } cl2_createidareareceiver_struct;
void cl2_createidareareceiver(cl2_createidareareceiver_struct *p);
// byNewestFirst falls on offset 9, a padding byte in cl2_createidareareceiver_struct. All other
// members keep their offsets, hence the equal sizes of both records.
typedef struct { CL2_HANDLE hHandle; RTS_UI8 byMode; RTS_UI8 byNewestFirst; RTS_UI16 usEvent; RTS_UI8 byTag; RTS_I16 *pResult; CL2_HRECEIVER CL2_CreateIdAreaReceiverEx; } cl2_createidareareceiverex_struct;
void cl2_createidareareceiverex(cl2_createidareareceiverex_struct *p);
typedef struct { CL2_HRECEIVER hReceiver; RTS_UI32 ulFirst; RTS_UI32 ulLast; RTS_UI8 byRtr; RTS_UI8 byCheckRtr; RTS_UI8 by29Bit; RTS_UI8 byCheck29Bit; RTS_UI8 byTransmit; RTS_UI8 byCheckTransmit; RTS_UI16 CL2_RegisterIdArea; } cl2_registeridarea_struct;
void cl2_registeridarea(cl2_registeridarea_struct *p);
typedef struct { CL2_HRECEIVER hReceiver; RTS_UI32 ulFirst; RTS_UI32 ulLast; RTS_UI8 b1; RTS_UI8 b2; RTS_UI8 b3; RTS_UI8 b4; RTS_UI8 b5; RTS_UI16 CL2_UnregisterIdArea; } cl2_unregisteridarea_struct;
void cl2_unregisteridarea(cl2_unregisteridarea_struct *p);
// Seven single bytes fill offsets 16..22, one padding byte follows, and usEvent comes at 24.
typedef struct { CL2_HANDLE hHandle; RTS_UI32 ulId; RTS_UI32 ulIdMask; RTS_UI8 byRtr; RTS_UI8 byRtrMask; RTS_UI8 by29Bit; RTS_UI8 by29BitMask; RTS_UI8 byTransmit; RTS_UI8 byTransmitMask; RTS_UI8 byNewestOnly; RTS_UI16 usEvent; RTS_UI8 byTag; RTS_I16 *pResult; CL2_HRECEIVER CL2_CreateMaskReceiver; } cl2_createmaskreceiver_struct;
void cl2_createmaskreceiver(cl2_createmaskreceiver_struct *p);
typedef struct { CL2_HANDLE hHandle; CL2ArrayEntry *pEntries; RTS_UI64 ulEntries; RTS_UI16 usEvent; RTS_UI8 byTag; RTS_I16 *pResult; CL2_HRECEIVER CL2_CreateArrayReceiver; } cl2_createarrayreceiver_struct;
void cl2_createarrayreceiver(cl2_createarrayreceiver_struct *p);
typedef struct { CL2_HRECEIVER hReceiver; RTS_UI16 CL2_DeleteReceiver; } cl2_deletereceiver_struct;
void cl2_deletereceiver(cl2_deletereceiver_struct *p);
typedef struct { CL2_HRECEIVER hReceiver; RTS_UI64 *pulCount; RTS_I16 *pResult; CL2Message *CL2_Read; } cl2_read_struct;
void cl2_read(cl2_read_struct *p);
typedef struct { CL2_HRECEIVER hReceiver; RTS_UI64 ulIndex; RTS_UI64 *pulCount; RTS_I16 *pResult; CL2Message *CL2_ReadArrayReceiver; } cl2_readarrayreceiver_struct;
void cl2_readarrayreceiver(cl2_readarrayreceiver_struct *p);
typedef struct { CL2_HANDLE hHandle; CL2Message *pMsg; RTS_UI8 byPrio; RTS_UI8 byIgnored; RTS_UI16 CL2_Write; } cl2_write_struct;
void cl2_write(cl2_write_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; void *CL2_CstCycleOpen; } cl2_cstcycleopen_struct;
void cl2_cstcycleopen(cl2_cstcycleopen_struct *p);
typedef struct { void *hCycle; RTS_I16 *pResult; void *CL2_CstCycleUpdate; } cl2_cstcycleupdate_struct;
void cl2_cstcycleupdate(cl2_cstcycleupdate_struct *p);
typedef struct { void *hCycle; RTS_UI16 CL2_CstCycleStart; } cl2_cstcyclestart_struct;
void cl2_cstcyclestart(cl2_cstcyclestart_struct *p);
typedef struct { void *hCycle; RTS_UI16 CL2_CstCycleStop; } cl2_cstcyclestop_struct;
void cl2_cstcyclestop(cl2_cstcyclestop_struct *p);
typedef struct { void *hCycle; RTS_I16 *pResult; void *CL2_CstCycleClose; } cl2_cstcycleclose_struct;
void cl2_cstcycleclose(cl2_cstcycleclose_struct *p);
// Holds a pointer to the diagnosis data, not the data itself, so the caller provides two records:
// this one and a CL2Diagnosis.
typedef struct { CL2_HANDLE hHandle; CL2Diagnosis *pDiag; RTS_UI16 CL2_GetDiagnosis; } cl2_getdiagnosis_struct;
void cl2_getdiagnosis(cl2_getdiagnosis_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI16 CL2_GetBaudrate; } cl2_getbaudrate_struct;
void cl2_getbaudrate(cl2_getbaudrate_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI8 CL2_GetBusload; } cl2_getbusload_struct;
void cl2_getbusload(cl2_getbusload_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_I16 CL2_GetBusState; } cl2_getbusstate_struct;
void cl2_getbusstate(cl2_getbusstate_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI64 CL2_GetReceiveCounter; } cl2_getreceivecounter_struct;
void cl2_getreceivecounter(cl2_getreceivecounter_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI64 CL2_GetLostCounter; } cl2_getlostcounter_struct;
void cl2_getlostcounter(cl2_getlostcounter_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI64 CL2_GetTransmitCounter; } cl2_gettransmitcounter_struct;
void cl2_gettransmitcounter(cl2_gettransmitcounter_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI64 CL2_GetTransmitErrorCounter; } cl2_gettransmiterrorcounter_struct;
void cl2_gettransmiterrorcounter(cl2_gettransmiterrorcounter_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI64 CL2_GetReceiveErrorCounter; } cl2_getreceiveerrorcounter_struct;
void cl2_getreceiveerrorcounter(cl2_getreceiveerrorcounter_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI8 CL2_GetBusAlarm; } cl2_getbusalarm_struct;
void cl2_getbusalarm(cl2_getbusalarm_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI16 CL2_ResetBusAlarm; } cl2_resetbusalarm_struct;
void cl2_resetbusalarm(cl2_resetbusalarm_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI8 CL2_IsSendingActive; } cl2_issendingactive_struct;
void cl2_issendingactive(cl2_issendingactive_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI64 CL2_GetTransmitQueueLength; } cl2_gettransmitqueuelength_struct;
void cl2_gettransmitqueuelength(cl2_gettransmitqueuelength_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI64 CL2_GetReceiveQueueLength; } cl2_getreceivequeuelength_struct;
void cl2_getreceivequeuelength(cl2_getreceivequeuelength_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI64 CL2_GetTransmitPoolSize; } cl2_gettransmitpoolsize_struct;
void cl2_gettransmitpoolsize(cl2_gettransmitpoolsize_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI64 CL2_GetReceivePoolSize; } cl2_getreceivepoolsize_struct;
void cl2_getreceivepoolsize(cl2_getreceivepoolsize_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI32 ulSyncId; RTS_UI8 byIgnored1; RTS_UI8 byIgnored2; RTS_UI32 ulCycle; RTS_UI32 ulIgnored3; RTS_UI32 ulIgnored4; RTS_UI16 CL2_EnableSyncService; } cl2_enablesyncservice_struct;
void cl2_enablesyncservice(cl2_enablesyncservice_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI16 CL2_DisableSyncService; } cl2_disablesyncservice_struct;
void cl2_disablesyncservice(cl2_disablesyncservice_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI16 CL2_EnableTimeService; } cl2_enabletimeservice_struct;
void cl2_enabletimeservice(cl2_enabletimeservice_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI16 CL2_DisableTimeService; } cl2_disabletimeservice_struct;
void cl2_disabletimeservice(cl2_disabletimeservice_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI16 CL2_UpdateTimeService; } cl2_updatetimeservice_struct;
void cl2_updatetimeservice(cl2_updatetimeservice_struct *p);
typedef struct { CL2Message *pMsg; RTS_I16 *pResult; RTS_UI8 *CL2_GetMessageDataPointer; } cl2_getmessagedatapointer_struct;
void cl2_getmessagedatapointer(cl2_getmessagedatapointer_struct *p);
typedef struct { CL2Message *pMsg; RTS_I16 *pResult; RTS_UI32 CL2_GetMessageId; } cl2_getmessageid_struct;
void cl2_getmessageid(cl2_getmessageid_struct *p);
typedef struct { CL2Message *pMsg; RTS_I16 *pResult; RTS_UI8 CL2_GetMessageLength; } cl2_getmessagelength_struct;
void cl2_getmessagelength(cl2_getmessagelength_struct *p);
typedef struct { CL2Message *pMsg; RTS_I16 *pResult; RTS_UI32 CL2_GetTimeStamp; } cl2_gettimestamp_struct;
void cl2_gettimestamp(cl2_gettimestamp_struct *p);
typedef struct { CL2Message *pMsg; RTS_I16 *pResult; RTS_UI8 CL2_IsRTRMessage; } cl2_isrtrmessage_struct;
void cl2_isrtrmessage(cl2_isrtrmessage_struct *p);
typedef struct { CL2Message *pMsg; RTS_I16 *pResult; RTS_UI8 CL2_Is29BitIdMessage; } cl2_is29bitidmessage_struct;
void cl2_is29bitidmessage(cl2_is29bitidmessage_struct *p);
typedef struct { CL2Message *pMsg; RTS_I16 *pResult; RTS_UI8 CL2_IsTransmitMessage; } cl2_istransmitmessage_struct;
void cl2_istransmitmessage(cl2_istransmitmessage_struct *p);
typedef struct { CL2Message *pMsg; RTS_I16 *pResult; RTS_UI8 CL2_GetNetId; } cl2_getnetid_struct;
void cl2_getnetid(cl2_getnetid_struct *p);
typedef struct { CL2_HRECEIVER hReceiver; RTS_I16 *pResult; RTS_UI64 CL2_LostMessages; } cl2_lostmessages_struct;
void cl2_lostmessages(cl2_lostmessages_struct *p);
typedef struct { CL2_HRECEIVER hReceiver; RTS_I16 *pResult; RTS_UI64 CL2_GetMsgCount; } cl2_getmsgcount_struct;
void cl2_getmsgcount(cl2_getmsgcount_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_I16 *pResult; RTS_UI8 CL2_GetCiAState; } cl2_getciastate_struct;
void cl2_getciastate(cl2_getciastate_struct *p);
typedef struct { CL2_HANDLE hHandle; RTS_UI8 byState; RTS_UI16 CL2_SetCiAState; } cl2_setciastate_struct;
void cl2_setciastate(cl2_setciastate_struct *p);
typedef struct { RTS_UI32 ulIgnored; RTS_UI32 CL2_GetProperty; } cl2_getproperty_struct;
void cl2_getproperty(cl2_getproperty_struct *p);
typedef struct { RTS_UI32 ulIgnored; RTS_UI32 CL2_GetSupplierVersion; } cl2_getsupplierversion_struct;
void cl2_getsupplierversion(cl2_getsupplierversion_struct *p);
// The source file builds the application export table from this list. A new function needs its
// record, its prototype, an entry here and an assertion below. Not every C function has an
// application form: CL2_IsFdMessage and the driver's message calls, for example, have none.
#define CL2_APP_FUNCTIONS(X) \
    X(cl2_driveropenh) X(cl2_driveropenp) X(cl2_drivergetsize) X(cl2_fddriveropenh) X(cl2_fddriveropenp) \
    X(cl2_fddrivergetsize) X(cl2_driverclose) X(cl2_createmessage) X(cl2_createfdmessage) X(cl2_freemessage) \
    X(cl2_clonemessage) X(cl2_createsingleidreceiver) X(cl2_createidareareceiver) X(cl2_createidareareceiverex) \
    X(cl2_registeridarea) X(cl2_unregisteridarea) X(cl2_createmaskreceiver) X(cl2_createarrayreceiver) \
    X(cl2_deletereceiver) X(cl2_read) X(cl2_readarrayreceiver) X(cl2_write) X(cl2_cstcycleopen) \
    X(cl2_cstcycleupdate) X(cl2_cstcyclestart) X(cl2_cstcyclestop) X(cl2_cstcycleclose) X(cl2_getdiagnosis) \
    X(cl2_getbaudrate) X(cl2_getbusload) X(cl2_getbusstate) X(cl2_getreceivecounter) X(cl2_getlostcounter) \
    X(cl2_gettransmitcounter) X(cl2_gettransmiterrorcounter) X(cl2_getreceiveerrorcounter) X(cl2_getbusalarm) \
    X(cl2_resetbusalarm) X(cl2_issendingactive) X(cl2_gettransmitqueuelength) X(cl2_getreceivequeuelength) \
    X(cl2_gettransmitpoolsize) X(cl2_getreceivepoolsize) X(cl2_enablesyncservice) X(cl2_disablesyncservice) \
    X(cl2_enabletimeservice) X(cl2_disabletimeservice) X(cl2_updatetimeservice) X(cl2_getmessagedatapointer) \
    X(cl2_getmessageid) X(cl2_getmessagelength) X(cl2_gettimestamp) X(cl2_isrtrmessage) X(cl2_is29bitidmessage) \
    X(cl2_istransmitmessage) X(cl2_getnetid) X(cl2_lostmessages) X(cl2_getmsgcount) X(cl2_getciastate) \
    X(cl2_setciastate) X(cl2_getproperty) X(cl2_getsupplierversion)

#ifdef __cplusplus
}
/* A net's status record is written by its driver's threads and read by the layer's callers: every
   field is accessed atomically (relaxed), never through a plain read or write. */
template <typename T>
inline T CL2StatusGet(const T &field)
{
    // Relaxed order makes the read of this one field whole but says nothing about others: a reader
    // may see a new counter together with an older bus state. Do not use a status field to signal
    // that other data is ready.
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
// The templates stand after the end of the extern "C" block, because a template cannot have C
// linkage. The value has its own type parameter, so a plain int can be stored in a narrower field
// without a cast by the caller.
template <typename T, typename V>
inline void CL2StatusSet(T &field, V value)
{
    // The cast cuts off what does not fit: 300 stored in the 8-bit byBusLoad becomes 44. Limit the
    // value before the call if that matters.
    __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}
// For counters use this and not CL2StatusGet followed by CL2StatusSet: with two threads in
// between, one of the increments could be lost.
template <typename T, typename V>
inline T CL2StatusAdd(T &field, V value)
{
    // Returns the value after the addition. A 32-bit counter at 4294967295 plus 1 gives 0.
    return __atomic_add_fetch(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}
// From here on the size and the result offset of each application record are fixed at compile
// time, since callers built separately depend on them. The numbers assume 8-byte pointers, so a
// build with 4-byte pointers stops here. C sources skip these checks, as they stand in the C++
// part.
static_assert(sizeof(cl2_driveropenh_struct) == 32 && offsetof(cl2_driveropenh_struct, CL2_DriverOpenH) == 24);
// byNet 0, usBaud 2, usIgnored 4, ulMemLength 8, pMemory 16, pResult 24, and the handle at 32 ends
// the record at 40.
static_assert(sizeof(cl2_driveropenp_struct) == 40 && offsetof(cl2_driveropenp_struct, CL2_DriverOpenP) == 32);
static_assert(sizeof(cl2_drivergetsize_struct) == 32 && offsetof(cl2_drivergetsize_struct, CL2_DriverGetSize) == 24);
static_assert(sizeof(cl2_fddriveropenh_struct) == 32 && offsetof(cl2_fddriveropenh_struct, CL2_FdDriverOpenH) == 24);
static_assert(sizeof(cl2_fddriveropenp_struct) == 40 && offsetof(cl2_fddriveropenp_struct, CL2_FdDriverOpenP) == 32);
static_assert(sizeof(cl2_fddrivergetsize_struct) == 32 && offsetof(cl2_fddrivergetsize_struct, CL2_FdDriverGetSize) == 24);
// The 2-byte result ends at 10, and the pointer's alignment rounds the size up to 16.
static_assert(sizeof(cl2_driverclose_struct) == 16 && offsetof(cl2_driverclose_struct, CL2_DriverClose) == 8);
static_assert(sizeof(cl2_createmessage_struct) == 32 && offsetof(cl2_createmessage_struct, CL2_CreateMessage) == 24);
static_assert(sizeof(cl2_createfdmessage_struct) == 32 && offsetof(cl2_createfdmessage_struct, CL2_CreateFdMessage) == 24);
static_assert(sizeof(cl2_freemessage_struct) == 16 && offsetof(cl2_freemessage_struct, CL2_FreeMessage) == 8);
static_assert(sizeof(cl2_clonemessage_struct) == 24 && offsetof(cl2_clonemessage_struct, CL2_CloneMessage) == 16);
// Four flag bytes fill 12..15, usEvent is at 16 and byTag at 18; the gap up to 24 comes from the
// alignment of pResult.
static_assert(sizeof(cl2_createsingleidreceiver_struct) == 40 && offsetof(cl2_createsingleidreceiver_struct, CL2_CreateSingleIdReceiver) == 32);
static_assert(sizeof(cl2_createidareareceiver_struct) == 32 && offsetof(cl2_createidareareceiver_struct, CL2_CreateIdAreaReceiver) == 24);
static_assert(sizeof(cl2_createidareareceiverex_struct) == 32 && offsetof(cl2_createidareareceiverex_struct, CL2_CreateIdAreaReceiverEx) == 24);
// Two range words end at 16 and six flag bytes at 22, so the 2-byte result follows without a gap.
static_assert(sizeof(cl2_registeridarea_struct) == 24 && offsetof(cl2_registeridarea_struct, CL2_RegisterIdArea) == 22);
// With five bytes the flags end at 21, and one padding byte moves the result to 22. The numbers
// thus equal those of the registration, although the members differ.
static_assert(sizeof(cl2_unregisteridarea_struct) == 24 && offsetof(cl2_unregisteridarea_struct, CL2_UnregisterIdArea) == 22);
static_assert(sizeof(cl2_createmaskreceiver_struct) == 48 && offsetof(cl2_createmaskreceiver_struct, CL2_CreateMaskReceiver) == 40);
static_assert(sizeof(cl2_createarrayreceiver_struct) == 48 && offsetof(cl2_createarrayreceiver_struct, CL2_CreateArrayReceiver) == 40);
static_assert(sizeof(cl2_deletereceiver_struct) == 16 && offsetof(cl2_deletereceiver_struct, CL2_DeleteReceiver) == 8);
static_assert(sizeof(cl2_read_struct) == 32 && offsetof(cl2_read_struct, CL2_Read) == 24);
static_assert(sizeof(cl2_readarrayreceiver_struct) == 40 && offsetof(cl2_readarrayreceiver_struct, CL2_ReadArrayReceiver) == 32);
// There is no pResult here: two pointers and two bytes end at 18, where the 2-byte result fits
// directly.
static_assert(sizeof(cl2_write_struct) == 24 && offsetof(cl2_write_struct, CL2_Write) == 18);
static_assert(sizeof(cl2_cstcycleopen_struct) == 24 && offsetof(cl2_cstcycleopen_struct, CL2_CstCycleOpen) == 16);
static_assert(sizeof(cl2_cstcycleupdate_struct) == 24 && offsetof(cl2_cstcycleupdate_struct, CL2_CstCycleUpdate) == 16);
static_assert(sizeof(cl2_cstcyclestart_struct) == 16 && offsetof(cl2_cstcyclestart_struct, CL2_CstCycleStart) == 8);
static_assert(sizeof(cl2_cstcyclestop_struct) == 16 && offsetof(cl2_cstcyclestop_struct, CL2_CstCycleStop) == 8);
static_assert(sizeof(cl2_cstcycleclose_struct) == 24 && offsetof(cl2_cstcycleclose_struct, CL2_CstCycleClose) == 16);
static_assert(sizeof(cl2_getdiagnosis_struct) == 24 && offsetof(cl2_getdiagnosis_struct, CL2_GetDiagnosis) == 16);
static_assert(sizeof(cl2_getbaudrate_struct) == 24 && offsetof(cl2_getbaudrate_struct, CL2_GetBaudrate) == 16);
// Records made of a handle, pResult and a result have 24 bytes whether the result is 1, 2, 4 or 8
// bytes wide, because the end is padded. A changed result type would therefore pass these checks
// and must be watched by hand.
static_assert(sizeof(cl2_getbusload_struct) == 24 && offsetof(cl2_getbusload_struct, CL2_GetBusload) == 16);
static_assert(sizeof(cl2_getbusstate_struct) == 24 && offsetof(cl2_getbusstate_struct, CL2_GetBusState) == 16);
static_assert(sizeof(cl2_getreceivecounter_struct) == 24 && offsetof(cl2_getreceivecounter_struct, CL2_GetReceiveCounter) == 16);
static_assert(sizeof(cl2_getlostcounter_struct) == 24 && offsetof(cl2_getlostcounter_struct, CL2_GetLostCounter) == 16);
static_assert(sizeof(cl2_gettransmitcounter_struct) == 24 && offsetof(cl2_gettransmitcounter_struct, CL2_GetTransmitCounter) == 16);
static_assert(sizeof(cl2_gettransmiterrorcounter_struct) == 24 && offsetof(cl2_gettransmiterrorcounter_struct, CL2_GetTransmitErrorCounter) == 16);
static_assert(sizeof(cl2_getreceiveerrorcounter_struct) == 24 && offsetof(cl2_getreceiveerrorcounter_struct, CL2_GetReceiveErrorCounter) == 16);
static_assert(sizeof(cl2_getbusalarm_struct) == 24 && offsetof(cl2_getbusalarm_struct, CL2_GetBusAlarm) == 16);
static_assert(sizeof(cl2_resetbusalarm_struct) == 16 && offsetof(cl2_resetbusalarm_struct, CL2_ResetBusAlarm) == 8);
static_assert(sizeof(cl2_issendingactive_struct) == 24 && offsetof(cl2_issendingactive_struct, CL2_IsSendingActive) == 16);
static_assert(sizeof(cl2_gettransmitqueuelength_struct) == 24 && offsetof(cl2_gettransmitqueuelength_struct, CL2_GetTransmitQueueLength) == 16);
static_assert(sizeof(cl2_getreceivequeuelength_struct) == 24 && offsetof(cl2_getreceivequeuelength_struct, CL2_GetReceiveQueueLength) == 16);
static_assert(sizeof(cl2_gettransmitpoolsize_struct) == 24 && offsetof(cl2_gettransmitpoolsize_struct, CL2_GetTransmitPoolSize) == 16);
static_assert(sizeof(cl2_getreceivepoolsize_struct) == 24 && offsetof(cl2_getreceivepoolsize_struct, CL2_GetReceivePoolSize) == 16);
// The two ignored bytes at 12 and 13 are followed by padding up to 16; three words then end at 28.
// Dropping an ignored member would move the result.
static_assert(sizeof(cl2_enablesyncservice_struct) == 32 && offsetof(cl2_enablesyncservice_struct, CL2_EnableSyncService) == 28);
static_assert(sizeof(cl2_disablesyncservice_struct) == 16 && offsetof(cl2_disablesyncservice_struct, CL2_DisableSyncService) == 8);
static_assert(sizeof(cl2_enabletimeservice_struct) == 16 && offsetof(cl2_enabletimeservice_struct, CL2_EnableTimeService) == 8);
static_assert(sizeof(cl2_disabletimeservice_struct) == 16 && offsetof(cl2_disabletimeservice_struct, CL2_DisableTimeService) == 8);
static_assert(sizeof(cl2_updatetimeservice_struct) == 16 && offsetof(cl2_updatetimeservice_struct, CL2_UpdateTimeService) == 8);
static_assert(sizeof(cl2_getmessagedatapointer_struct) == 24 && offsetof(cl2_getmessagedatapointer_struct, CL2_GetMessageDataPointer) == 16);
static_assert(sizeof(cl2_getmessageid_struct) == 24 && offsetof(cl2_getmessageid_struct, CL2_GetMessageId) == 16);
static_assert(sizeof(cl2_getmessagelength_struct) == 24 && offsetof(cl2_getmessagelength_struct, CL2_GetMessageLength) == 16);
static_assert(sizeof(cl2_gettimestamp_struct) == 24 && offsetof(cl2_gettimestamp_struct, CL2_GetTimeStamp) == 16);
static_assert(sizeof(cl2_isrtrmessage_struct) == 24 && offsetof(cl2_isrtrmessage_struct, CL2_IsRTRMessage) == 16);
static_assert(sizeof(cl2_is29bitidmessage_struct) == 24 && offsetof(cl2_is29bitidmessage_struct, CL2_Is29BitIdMessage) == 16);
static_assert(sizeof(cl2_istransmitmessage_struct) == 24 && offsetof(cl2_istransmitmessage_struct, CL2_IsTransmitMessage) == 16);
static_assert(sizeof(cl2_getnetid_struct) == 24 && offsetof(cl2_getnetid_struct, CL2_GetNetId) == 16);
static_assert(sizeof(cl2_lostmessages_struct) == 24 && offsetof(cl2_lostmessages_struct, CL2_LostMessages) == 16);
static_assert(sizeof(cl2_getmsgcount_struct) == 24 && offsetof(cl2_getmsgcount_struct, CL2_GetMsgCount) == 16);
static_assert(sizeof(cl2_getciastate_struct) == 24 && offsetof(cl2_getciastate_struct, CL2_GetCiAState) == 16);
// The state byte is at 8, and the 16-bit result needs an even offset, hence 10 and not 9.
static_assert(sizeof(cl2_setciastate_struct) == 16 && offsetof(cl2_setciastate_struct, CL2_SetCiAState) == 10);
// This record and the next have no pointer, so 4-byte alignment is enough and the size stays at 8.
static_assert(sizeof(cl2_getproperty_struct) == 8 && offsetof(cl2_getproperty_struct, CL2_GetProperty) == 4);
static_assert(sizeof(cl2_getsupplierversion_struct) == 8 && offsetof(cl2_getsupplierversion_struct, CL2_GetSupplierVersion) == 4);
#endif
