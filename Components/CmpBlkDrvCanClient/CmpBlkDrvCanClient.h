// CAN client block driver: carries router datagrams (at most 512 bytes) over CAN nets as SDO
// transfers of object 0x1F50:1. One router interface per configured channel; peers are found from
// their notification frames and this node announces itself every 10 seconds.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpBlkDrvCanClient)

#define CANCLIENT_MAX_DATAGRAM 512u
#define CANCLIENT_MAX_CHANNELS 100
#define CANCLIENT_NAME_MAX 20
/* Callback-library event posted for notification frames and SDO responses of the driver. */
#define CANCLIENT_EVENT 8001
#define CANCLIENT_ANNOUNCE_INTERVAL_MS 10000u
#define CANCLIENT_PEER_TIMEOUT_MS 15000u
/* The driver task's pause while a channel is busy ("CycleTimeMs": default and largest value) and
   while all are idle. */
#define CANCLIENT_CYCLE_TIME_DEFAULT_MS 1
#define CANCLIENT_CYCLE_TIME_MAX_MS 15000
#define CANCLIENT_IDLE_CYCLE_MS 100u
/* Datagrams above this go as SDO block transfers (when on); also the upload's switch threshold. */
#define CANCLIENT_BLOCK_THRESHOLD 21u
#define CANCLIENT_OBJECT_INDEX 0x1F50u
#define CANCLIENT_OBJECT_SUBINDEX 1u

#ifdef __cplusplus
}
#endif
