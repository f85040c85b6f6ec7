// SocketCAN mini driver of the CAN layer 2: probes the interfaces <prefix>0.. at start, registers
// each as a CAN net, sets bit rates, sends and receives frames through raw CAN sockets and turns
// error frames into log lines and status counters.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "CmpTiqCanL2.h"

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpSocketCanDrv)

#define SOCKETCAN_MAX_INTERFACES 12

RTS_UI16 Socket_CanMiniDriver_Setup(void);
RTS_UI16 CMD_Init(RTS_UI8 byNet, RTS_UI16 usBaud);
RTS_UI8 CMD_Send(RTS_UI8 byNet, CL2Message *pMsg, RTS_UI8 byPrio, RTS_I16 *psError);
RTS_UI16 CMD_Dispose(RTS_UI8 byNet);
RTS_UI16 CMD_ResetAlarm(RTS_UI8 byNet);
RTS_I32 setbaudrate(RTS_I32 iIndex, RTS_UI16 usBaud);
RTS_I32 openSocket(RTS_I32 iIndex);

#ifdef __cplusplus
}
#endif
