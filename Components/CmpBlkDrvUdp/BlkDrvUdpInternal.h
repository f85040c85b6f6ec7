// Module state of the UDP block driver: interface slots, excluded adapters, settings, the driver
// lock and task, and the functions the driver's files share.
#pragma once

#include "CmpBlkDrvUdp.h"
#include "SysSocket.h"

#define BLKDRVUDP_NO_MASK 0x5A5A5A5Au
#define BLKDRVUDP_NAME_UNITS 256
#define BLKDRVUDP_ITF_NAME_LEN 24
#define BLKDRVUDP_LOCALHOST 0x7F000001u

struct UDP_SLOT {
    RTS_UI32 ulOwnAddr;      /* host order; 0 free; 127.0.0.1 the local interface */
    RTS_UI32 ulHostMask;
    RTS_UI32 ulAdapterMask;
    RTS_UI16 usAddrLen;
    RTS_UI16 usHostBits;
    RTS_UI64 hNetwork;       /* ROUTER_INVALID_NETWORK: none */
    RTS_HANDLE hSocket;      /* RTS_INVALID_HANDLE: none */
    RTS_HANDLE hBcSocket;
    RTS_UI32 ulPortIndex;
    ADAPTER_INFO *pAdapter;  /* null for the local interface */
    /* configuration, kept across resets */
    RTS_UI32 ulCfgAddr;      /* host order; 0 none */
    RTS_UI32 ulCfgMask;      /* BLKDRVUDP_NO_MASK: none */
    RTS_UI32 ulRemoteAddr;   /* "PPPRemoteAddress", host order; 0 none */
    RTS_I32 iCfgPortIndex;   /* -1 none */
    RTS_WCHAR wszCfgAdapter[BLKDRVUDP_NAME_UNITS];
    char szCfgName[BLKDRVUDP_ITF_NAME_LEN];
};

struct UDP_EXCLUDED {
    RTS_UI32 ulAddr;
    RTS_UI32 ulMask;
    RTS_WCHAR wszName[BLKDRVUDP_NAME_UNITS];
};

struct UDP_DRIVER {
    UDP_SLOT *pSlots;
    RTS_I32 nSlots;          /* "MaxInterfaces" */
    RTS_I32 nConfigured;     /* slots 0..nConfigured-1 hold configured entries */
    UDP_EXCLUDED *pExcluded;
    RTS_I32 nExcluded;
    RTS_HANDLE hLock;
    RTS_HANDLE hTask;
    RTS_UI32 bMultitasking;
    volatile RTS_UI32 bRunning;
    RTS_UI32 ulLastCheckMs;
    /* settings */
    RTS_I32 iUpdateCycleS;
    RTS_I32 iSortAtStartup;
    RTS_I32 iSendGlobalBroadcast;
    RTS_I32 iDefaultPortIndex;
    RTS_I32 iBindOption;
    RTS_I32 iSortOption;
    RTS_UI32 bOpenWarningDone;   /* the "reachable from any node" warning was logged */
};

extern UDP_DRIVER g_udp;

/* Called just before a slot's socket is closed (tests check the interface is gone by then). */
extern void (*g_pfUdpBeforeSocketClose)(RTS_I32 iSlot, RTS_UI64 hFormerNetwork);

void UdpLog(RTS_UI32 ulClass, RTS_RESULT errorId, RTS_UI32 infoId, const char *pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
const char *UdpIpText(RTS_UI32 ulHostOrder, char *pszBuf, RTS_I32 iSize);

/* Settings and configured entries (CH_INIT2). */
void UdpReadSettings(void);
RTS_RESULT UdpAllocateAndReadEntries(void);
void UdpFreeTables(void);

/* Link addresses */
RTS_UI32 UdpHostBits(RTS_UI32 ulHostMask, bool *pbValid);
NETWORK_ADDRESS UdpLinkAddress(RTS_UI32 ulIp, RTS_UI32 ulHostMask, RTS_UI32 ulHostBits, RTS_UI32 ulPortIndex);

/* Slots and adapters (driver lock held in multitasking mode) */
void UdpSlotReset(UDP_SLOT *pSlot);
void UdpRegisterAdapter(RTS_UI32 ulAddr, RTS_UI32 ulMask, ADAPTER_INFO *pAdapter);
void UdpRemoveSlot(RTS_I32 i);
void UdpStartupRegister(void);
void UdpAdapterCheck(void);
bool UdpAdapterUsable(const ADAPTER_INFO *p);

/* Receiving and the task */
bool UdpReceivePass(SOCKET_FD_SET *pSelected);
RTS_RESULT UdpStartTask(void);
void UdpStopTask(void);
void UdpCheckIfDue(void);
