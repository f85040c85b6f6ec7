// Module state of the serial block driver and the steps the task (or the communication cycle) runs.
#pragma once

#include "CmpBlkDrvCom.h"
#include "SysTask.h"

#include <atomic>

typedef RTS_RESULT (*PF_NODE_NAME)(RTS_WCHAR *pwszName, RTS_SIZE *pnLength);

typedef struct tagBLKDRVCOM {
    COM_PORT ports[BLKDRVCOM_MAX_PORTS];
    RTS_UI32 nPorts;
    RTS_HANDLE hLock;
    RTS_HANDLE hTask;
    /* Tasks that raised an exception and were replaced: ended with the driver. */
    RTS_HANDLE faultedTasks[4];
    RTS_UI32 nFaultedTasks;
    std::atomic<RTS_UI32> bRunning;
    std::atomic<RTS_UI32> ulLastActivity;
    PF_NODE_NAME pfGetNodeName;
} BLKDRVCOM;

extern BLKDRVCOM g_com;

void ComReadSettings();
/* The driver lock; the task's exception handler leaves it when the faulting thread held it. */
void ComEnter();
void ComLeave();
/* Leaves the lock when the calling thread holds it; true when it did. */
bool ComLeaveIfHeld();
/* Exception handler of the task "BlkDrvCom": logs, frees the lock the faulting thread held and
   starts the task again. */
RTS_RESULT ComTaskException(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext);
void ComReceiveStep();
void ComSendStep();
void ComPortMachine();
void ComCloseAll();
/* Marks activity for datagrams above the address and name services. */
void ComMarkActivity(const RTS_UI8 *pData, RTS_UI32 ulSize);
