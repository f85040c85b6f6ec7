// Module state of the serial block driver and the steps the task (or the communication cycle) runs.
#pragma once

#include "CmpBlkDrvCom.h"

#include <atomic>

typedef RTS_RESULT (*PF_NODE_NAME)(RTS_WCHAR *pwszName, RTS_SIZE *pnLength);

typedef struct tagBLKDRVCOM {
    COM_PORT ports[BLKDRVCOM_MAX_PORTS];
    RTS_UI32 nPorts;
    RTS_HANDLE hLock;
    RTS_HANDLE hTask;
    std::atomic<RTS_UI32> bRunning;
    std::atomic<RTS_UI32> ulLastActivity;
    PF_NODE_NAME pfGetNodeName;
} BLKDRVCOM;

extern BLKDRVCOM g_com;

void ComReadSettings();
void ComReceiveStep();
void ComSendStep();
void ComPortMachine();
void ComCloseAll();
/* Marks activity for datagrams above the address and name services. */
void ComMarkActivity(const RTS_UI8 *pData, RTS_UI32 ulSize);
