// The UDP block driver: carries router datagrams over UDP/IPv4 on the ports 1740..1743. One router
// interface per usable network adapter, and "ether local" on 127.0.0.1 while no adapter is usable.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "wire/NodeAddress.h"

#define BLKDRVUDP_COMPONENT_NAME "CmpBlkDrvUdp"
#define BLKDRVUDP_BASE_PORT 1740u
#define BLKDRVUDP_MAX_SLOTS 15
/* Interfaces served when MaxInterfaces is not set. */
#define BLKDRVUDP_DEFAULT_INTERFACES 10
/* Seconds between looks for changed network interfaces when UdpSysSocketUpdateCycleTime is not set. */
#define BLKDRVUDP_UPDATE_CYCLE_DEFAULT_S 5
#define BLKDRVUDP_MAX_BLOCK 512u

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpBlkDrvUdp)

/* The send function registered with the router (hDriver = slot index). 0 sent; 2 unknown or free
   slot, or a destination length other than 0 (broadcast) or the slot's; 6 a socket send would
   block; 1 any other send error or a short send. */
RTS_RESULT BlkDrvUdpSend(RTS_UI64 hDriver, NETWORK_ADDRESS addrTo, const RTS_UI8 *pData, RTS_UI32 ulSize);

#ifdef __cplusplus
}
#endif
