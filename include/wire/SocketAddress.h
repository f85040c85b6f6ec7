// SOCKET_ADDRESS: the 16-byte IPv4 socket address, byte-compatible with the Linux one.
#pragma once

#include "RtsTypes.h"

#define SOCKET_AF_INET 2

typedef struct tagSOCKET_ADDRESS {
    RTS_I16 sin_family;  /* 2 = IPv4; only the low byte is used towards the system */
    RTS_UI16 sin_port;   /* network byte order */
    RTS_UI32 sin_addr;   /* network byte order */
    RTS_UI8 sin_zero[8]; /* copied unchanged; callers set 0 */
} SOCKET_ADDRESS;

#ifdef __cplusplus
static_assert(sizeof(SOCKET_ADDRESS) == 16);
static_assert(offsetof(SOCKET_ADDRESS, sin_port) == 2);
static_assert(offsetof(SOCKET_ADDRESS, sin_addr) == 4);
static_assert(offsetof(SOCKET_ADDRESS, sin_zero) == 8);
#endif
