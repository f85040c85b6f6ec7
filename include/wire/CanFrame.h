// The 16-byte frame record of the raw CAN socket interface and its identifier flags.
#pragma once

#include <stdint.h>

#define CANFRAME_EFF_FLAG 0x80000000u /* 29-bit identifier */
#define CANFRAME_RTR_FLAG 0x40000000u /* remote frame */
#define CANFRAME_ERR_FLAG 0x20000000u /* error frame */
#define CANFRAME_EFF_MASK 0x1FFFFFFFu
#define CANFRAME_SFF_MASK 0x000007FFu

typedef struct tagCanWireFrame {
    uint32_t ulId;
    uint8_t byLength;
    uint8_t abyPad[3];
    uint8_t abyData[8];
} CanWireFrame;
static_assert(sizeof(CanWireFrame) == 16, "raw CAN frame record");
